// corvaline-cli zip, unzip and test take their password from the same
// sources as backup and restore (-P, --password-file, CORVALINE_PASSWORD,
// a terminal), and Info-ZIP opens what zip encrypted with each of them.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "support/reader_util.h"
#include "support/shell_util.h"

using namespace shelltest;
namespace fs = std::filesystem;

namespace {

void Write(const fs::path& p, const std::string& data) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << data;
}

}  // namespace

TEST(CliPassword, ZipUnzipAndTestTakeEverySource) {
    if (!HaveTool("unzip") || !HaveTool("script")) GTEST_SKIP() << "unzip or script missing";
    ::unsetenv("CORVALINE_PASSWORD");
    readertest::TempDir dir;
    const fs::path root = dir.Path;
    Write(root / "src" / "a.url", "[InternetShortcut]\r\nURL=https://a.example/\r\n");
    Write(root / "pw.txt", "from file\nnot this line\n");
    // Typed slowly, as a person would: nothing is sent before the prompt.
    const std::string typed = "(sleep 1; printf 'typed pw\\n'; sleep 0.5; printf 'typed pw\\n'; sleep 1) | ";
    struct Case {
        const char* Name;
        std::string Zip;       // the shell command that writes x.zip
        std::string Password;  // what Info-ZIP must open it with
        std::string Reader;    // how our reader gets the same password
    } cases[] = {
        {"-P", Quote(kCli) + " zip -P 'p w' x.zip src", "p w", "-P 'p w'"},
        {"file", Quote(kCli) + " zip --password-file pw.txt x.zip src", "from file", "--password-file pw.txt"},
        {"environment", "CORVALINE_PASSWORD=envpw " + Quote(kCli) + " zip x.zip src", "envpw",
         "--password-file env.txt"},
        {"prompt", typed + "script -qec " + Quote(kCli + " zip -e x.zip src") + " /dev/null", "typed pw",
         "-P 'typed pw'"},
    };
    Write(root / "env.txt", "envpw\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        fs::remove(root / "x.zip");
        RunResult r = Sh(c.Zip, root);
        ASSERT_EQ(r.Status, 0) << r.Output;
        EXPECT_FALSE(Contains(r.Output, "typed pw")) << "a typed password is not echoed";
        r = Sh("unzip -P " + Quote(c.Password) + " -tq x.zip", root);
        EXPECT_EQ(r.Status, 0) << r.Output;
        r = Sh("unzip -P wrong -tq x.zip", root);
        EXPECT_NE(r.Status, 0) << "encrypted: " << r.Output;

        r = Cli("test " + c.Reader + " x.zip", root);
        EXPECT_EQ(r.Status, 0) << r.Output;
        fs::remove_all(root / "out");
        r = Cli("unzip " + c.Reader + " -d out x.zip", root);
        EXPECT_EQ(r.Status, 0) << r.Output;
        EXPECT_TRUE(fs::exists(root / "out" / "a.url"));
    }

    // The environment opens it too; nothing at all fails without writing.
    RunResult r = Sh("CORVALINE_PASSWORD='typed pw' " + Quote(kCli) + " test x.zip", root);
    EXPECT_EQ(r.Status, 0) << r.Output;
    r = Cli("test x.zip", root);
    EXPECT_EQ(r.Status, 2) << r.Output;
    EXPECT_TRUE(Contains(r.Output, "no valid password")) << r.Output;
    // -e with no terminal to ask on does nothing.
    r = Cli("zip -e y.zip src", root);
    EXPECT_EQ(r.Status, 2) << r.Output;
    EXPECT_FALSE(fs::exists(root / "y.zip"));
    // An unreadable password file is named, and nothing is written.
    r = Cli("zip --password-file missing.txt y.zip src", root);
    EXPECT_EQ(r.Status, 2) << r.Output;
    EXPECT_TRUE(Contains(r.Output, "missing.txt")) << r.Output;
    EXPECT_FALSE(fs::exists(root / "y.zip"));
}
