// The bash completion of corvaline-cli, sourced into a real bash: commands,
// options, option values, and archives where archives are expected; with
// and without the bash-completion package's helpers.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "support/shell_util.h"

namespace fs = std::filesystem;
using namespace shelltest;

namespace {

const std::string kScript = CORVALINE_SOURCE_DIR "/docs/completion/corvaline-cli";
const std::string kBashCompletion = "/usr/share/bash-completion/bash_completion";

class Completion : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        if (!HaveTool("bash")) GTEST_SKIP() << "bash is not installed";
        if (GetParam() && !fs::exists(kBashCompletion)) GTEST_SKIP() << "bash-completion is not installed";
        std::string t = (fs::temp_directory_path() / "compl-XXXXXX").string();
        ASSERT_NE(::mkdtemp(t.data()), nullptr);
        Dir = t;
        fs::create_directory(Dir / "sub");
        for (const char* f : {"a.zip", "b.txt", "c.html", "pw"}) std::ofstream(Dir / f) << "x";
    }
    void TearDown() override {
        if (!Dir.empty()) fs::remove_all(Dir);
    }

    // The completions bash offers for the words (the last one is completed).
    std::set<std::string> Complete(const std::vector<std::string>& words) {
        std::string script = GetParam() ? ". " + Quote(kBashCompletion) + "\n" : "";
        script += ". " + Quote(kScript) + "\nCOMP_WORDS=(";
        std::string line;
        for (const auto& w : words) {
            script += Quote(w) + " ";
            line += (line.empty() ? "" : " ") + w;
        }
        script += ")\nCOMP_CWORD=" + std::to_string(words.size() - 1) + "\nCOMP_LINE=" + Quote(line) +
                  "\nCOMP_POINT=${#COMP_LINE}\n_corvaline_cli\nprintf '%s\\n' \"${COMPREPLY[@]}\"\n";
        std::ofstream(Dir / "run.sh") << script;
        const RunResult r = Sh("bash --norc --noprofile run.sh", Dir);
        EXPECT_EQ(r.Status, 0) << r.Output;
        std::set<std::string> out;
        std::istringstream in(r.Output);
        for (std::string l; std::getline(in, l);)
            if (!l.empty()) out.insert(l);
        return out;
    }

    fs::path Dir;
};

TEST_P(Completion, CommandsOptionsAndValues) {
    EXPECT_EQ(Complete({"corvaline-cli", "un"}), (std::set<std::string>{"unzip"}));
    const auto unzipOptions = Complete({"corvaline-cli", "unzip", "-"});
    for (const char* o : {"-p", "-q", "-d", "-n", "-P", "--password-file"}) EXPECT_TRUE(unzipOptions.count(o)) << o;
    EXPECT_EQ(Complete({"corvaline-cli", "schedule", ""}), (std::set<std::string>{"daily", "weekly", "off"}));
    EXPECT_EQ(Complete({"corvaline-cli", "account", "--tls", ""}),
              (std::set<std::string>{"required", "auto", "off"}));
    EXPECT_EQ(Complete({"corvaline-cli", "import", "--from", "fi"}), (std::set<std::string>{"firefox"}));
    EXPECT_TRUE(Complete({"corvaline-cli", "restore", "--l"}).count("--latest"));
    EXPECT_TRUE(Complete({"corvaline-cli", "--v"}).count("--version"));
}

TEST_P(Completion, FilesWhereFilesAreExpected) {
    // An archive: ZIP files and folders to walk into, not other files.
    EXPECT_EQ(Complete({"corvaline-cli", "unzip", ""}), (std::set<std::string>{"a.zip", "sub"}));
    EXPECT_EQ(Complete({"corvaline-cli", "schedule", "daily", "--keep", "3", ""}),
              (std::set<std::string>{"a.zip", "sub"}));
    // After the archive come masks: nothing to offer.
    EXPECT_TRUE(Complete({"corvaline-cli", "unzip", "a.zip", ""}).empty());
    // A password file is any file.
    EXPECT_TRUE(Complete({"corvaline-cli", "backup", "--password-file", ""}).count("pw"));
    EXPECT_EQ(Complete({"corvaline-cli", "unzip", "-d", ""}), (std::set<std::string>{"sub"}));
    // zip's -d takes no value: the archive still comes next.
    EXPECT_EQ(Complete({"corvaline-cli", "zip", "-d", ""}), (std::set<std::string>{"a.zip", "sub"}));
    EXPECT_TRUE(Complete({"corvaline-cli", "export", ""}).count("c.html"));
}

TEST_P(Completion, EveryCommandOfTheProgramIsCompleted) {
    if (!fs::exists(kCli)) GTEST_SKIP() << "corvaline-cli is not built";
    const RunResult help = Cli("--help");
    const auto offered = Complete({"corvaline-cli", ""});
    std::istringstream in(help.Output);
    bool inCommands = false;
    int seen = 0;
    for (std::string l; std::getline(in, l);) {
        if (l == "commands:") {
            inCommands = true;
            continue;
        }
        if (!inCommands || l.rfind("  ", 0) != 0) continue;
        const std::string name = l.substr(2, l.find(' ', 2) - 2);
        EXPECT_TRUE(offered.count(name)) << name << " is not completed";
        ++seen;
    }
    EXPECT_GE(seen, 8) << help.Output;
}

INSTANTIATE_TEST_SUITE_P(BashCompletion, Completion, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "WithBashCompletion" : "Plain"; });

}  // namespace
