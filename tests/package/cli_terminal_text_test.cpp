// What corvaline-cli prints: a server's or an archive's words with their
// control characters shown, not obeyed; passwords masked wherever a URL
// shows up, a "/" in them included; one final status line for a backup.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "support/shell_util.h"
#include "tools/cli_secret.cpp"

namespace fs = std::filesystem;
using namespace corvaline::cli;
using namespace shelltest;

TEST(TerminalText, ControlCharactersAreShownNotObeyed) {
    // An OSC 52 clipboard write, a cursor movement, a window title.
    EXPECT_EQ(TerminalText("550 \x1b]52;c;ZWNobyBoaQ==\x07 no"), "550 ^[]52;c;ZWNobyBoaQ==^G no");
    EXPECT_EQ(TerminalText("a\x1b[2Ab"), "a^[[2Ab");
    EXPECT_EQ(TerminalText("x\xc2\x9b" "31mred"), "x\\x9b31mred");
    EXPECT_EQ(TerminalText("del\x7f"), "del^?");
    // Line breaks stay (CR LF as LF), a lone CR does not.
    EXPECT_EQ(TerminalText("one\r\ntwo\nthree\rfour\tfive"), "one\ntwo\nthree^Mfour\tfive");
    EXPECT_EQ(TerminalText("Grüße"), "Grüße");
}

TEST(TerminalText, APasswordWithASlashIsMasked) {
    EXPECT_EQ(HidePasswords("bad port in ftp://bob:pa/ss@host:99999/x"), "bad port in ftp://bob:***@host:99999/x");
    EXPECT_EQ(HidePasswords("ftp://bob:plain@host/dir/file"), "ftp://bob:***@host/dir/file");
    EXPECT_EQ(HidePasswords("ftp://host/dir/file"), "ftp://host/dir/file");
}

TEST(CliOutput, TheBadPortErrorHidesAPasswordHoldingASlash) {
    if (!fs::exists(kCli)) GTEST_SKIP() << "corvaline-cli is not built";
    const RunResult r = Cli("get " + Quote("ftp://bob:Top/Secret9@127.0.0.1:99999/x") + " /dev/null");
    EXPECT_EQ(r.Status, 2) << r.Output;
    EXPECT_EQ(r.Output.find("Secret9"), std::string::npos) << r.Output;
}

TEST(CliOutput, ABackupEndsWithOneStatusLine) {
    if (!fs::exists(kCli)) GTEST_SKIP() << "corvaline-cli is not built";
    std::string t = (fs::temp_directory_path() / "cliout-XXXXXX").string();
    ASSERT_NE(::mkdtemp(t.data()), nullptr);
    const fs::path dir = t;
    fs::create_directories(dir / "Favorites");
    for (int i = 0; i < 5; ++i)
        std::ofstream(dir / "Favorites" / ("f" + std::to_string(i) + ".url")) << "[InternetShortcut]\r\nURL=x\r\n";
    const RunResult r = Sh("HOME=" + Quote(dir.string()) + " TMPDIR=" + Quote(dir.string()) +
                           " CORVALINE_PASSWORD= " + Quote(kCli) + " backup " + Quote((dir / "out.zip").string()));
    EXPECT_EQ(r.Status, 0) << r.Output;
    size_t count = 0;
    for (size_t at = r.Output.find("Backup Complete!"); at != std::string::npos;
         at = r.Output.find("Backup Complete!", at + 1))
        ++count;
    EXPECT_EQ(count, 1u) << r.Output;
    // After the archive is in place: nothing but the file's name follows.
    EXPECT_LT(r.Output.find("Backup Complete!"), r.Output.find("written: ")) << r.Output;
    // A new archive of favorites is the user's alone.
    struct stat st {};
    ASSERT_EQ(::stat((dir / "out.zip").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    fs::remove_all(dir);
}

TEST(CliOutput, MaxSizeGoesWithNetworkRestores) {
    if (!fs::exists(kCli)) GTEST_SKIP() << "corvaline-cli is not built";
    RunResult r = Cli("restore --max-size 10M /nonexistent.zip");
    EXPECT_EQ(r.Status, 2);
    EXPECT_NE(r.Output.find("--max-size bounds the download"), std::string::npos) << r.Output;
    r = Cli("restore --network --max-size 10Q");
    EXPECT_EQ(r.Status, 2);
    EXPECT_NE(r.Output.find("--max-size takes"), std::string::npos) << r.Output;
}
