// The manual pages: groff (and mandoc, when installed) find nothing to
// warn about, and corvaline-cli(1) documents every command and every option
// that the program's own --help texts show.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sstream>

#include "support/shell_util.h"

using namespace shelltest;

namespace {

const std::string kManDir = CORVALINE_SOURCE_DIR "/docs/man/";

TEST(ManPages, LintClean) {
    if (!HaveTool("groff")) GTEST_SKIP() << "groff is not installed";
    for (const char* page : {"corvaline.1", "corvaline-cli.1"}) {
        // -ww: every warning; -z: no output, only the diagnostics.
        RunResult r = Sh("groff -ww -man -z -Tutf8 " + Quote(kManDir + page));
        EXPECT_EQ(r.Status, 0) << page << "\n" << r.Output;
        EXPECT_EQ(r.Output, "") << page;
        if (HaveTool("mandoc")) {
            r = Sh("mandoc -T lint -W warning " + Quote(kManDir + page));
            EXPECT_EQ(r.Output, "") << page;
        }
        if (HaveTool("man")) {
            r = Sh("MANWIDTH=80 man --warnings -l " + Quote(kManDir + page) + " 2>&1 >/dev/null");
            EXPECT_EQ(r.Output, "") << page;
        }
    }
}

TEST(ManPages, EveryCommandAndOptionIsDocumented) {
    if (!HaveTool("groff")) GTEST_SKIP() << "groff is not installed";
    if (!std::filesystem::exists(kCli)) GTEST_SKIP() << "corvaline-cli is not built";
    const RunResult page = Sh("groff -man -Tascii -P-cbou " + Quote(kManDir + "corvaline-cli.1"));
    ASSERT_EQ(page.Status, 0) << page.Output;
    // The rendered page with its line breaks and hyphenation undone.
    std::string text = std::regex_replace(page.Output, std::regex("\\s+"), " ");

    std::istringstream help(Cli("--help").Output);
    std::vector<std::string> commands;
    bool inCommands = false;
    for (std::string l; std::getline(help, l);) {
        if (l == "commands:") inCommands = true;
        else if (inCommands && l.rfind("  ", 0) == 0) commands.push_back(l.substr(2, l.find(' ', 2) - 2));
    }
    ASSERT_GE(commands.size(), 8u);
    // Options as a usage line or an option list shows them: after "[", "|",
    // ", " or at the start of an indented line.
    const std::regex option(R"((?:^\s+|\[|\||, )(--?[A-Za-z0-9][A-Za-z0-9-]*))");
    for (const std::string& cmd : commands) {
        EXPECT_NE(text.find(" " + cmd + " "), std::string::npos) << "command " << cmd;
        const RunResult r = Cli(Quote(cmd) + " --help");
        std::istringstream lines(r.Output);
        for (std::string l; std::getline(lines, l);)
            for (std::sregex_iterator m(l.begin(), l.end(), option), end; m != end; ++m) {
                const std::string o = (*m)[1];
                // As a word of its own: "-r" inside "--ssl-reqd" does not count.
                const std::regex word("(^|[^A-Za-z0-9-])" + o + "([^A-Za-z0-9-]|$)");
                EXPECT_TRUE(std::regex_search(text, word)) << cmd << " " << o << " is not in corvaline-cli(1)";
            }
    }
    for (const char* more : {"--version", "--threads", "--latest", "--keep", "--from-browsers", "--favorites",
                             "CORVALINE_PASSWORD", "CORVALINE_FTP_PASSWORD", "TMPDIR", "XDG_RUNTIME_DIR",
                             "XDG_CONFIG_HOME", "EXIT STATUS", "EXAMPLES", "account.ini"})
        EXPECT_NE(text.find(more), std::string::npos) << more;
}

}  // namespace
