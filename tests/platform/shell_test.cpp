/*
 * Tests the Shell helpers inside a FakeHome, which points HOME at a scratch folder and clears the
 * XDG variables so every derived folder lands inside it. Small shell scripts stand in for the mail
 * and open tools and record their arguments in a file. This lets the tests check that arguments
 * arrive verbatim and that each call returns before the tool finishes. The trash test checks where
 * files and their info records go, and how name clashes are resolved.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/Shell.h"

using namespace corvaline;
namespace fs = std::filesystem;

namespace {

// A temporary home: HOME and the XDG folders point into it while the test
// runs.
struct FakeHome {
    std::string Root;
    FakeHome() {
        char tmpl[] = "/tmp/cvhomeXXXXXX";
        Root = mkdtemp(tmpl);
        // HOME is overwritten for the whole process, so later calls in the test see the fake home.
        setenv("HOME", Root.c_str(), 1);
        unsetenv("XDG_CONFIG_HOME");
        unsetenv("XDG_DATA_HOME");
    }
    ~FakeHome() {
        std::error_code ec;
        fs::remove_all(Root, ec);
    }
    // An executable shell script in the home.
    std::string Script(const std::string& name, const std::string& body) const {
        // The shebang line and mode 0755 let the script be executed directly as the tool.
        std::string path = Root + "/" + name;
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        chmod(path.c_str(), 0755);
        return path;
    }
};

// A file not yet written reads as empty, which the polling loops rely on.
std::string ReadAll(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace

TEST(Shell, FoldersUnderTheHome) {
    FakeHome home;
    EXPECT_EQ(GetHomeDir(), home.Root);
    // Passing false only computes the path; the default call also creates the folder.
    EXPECT_EQ(GetFavoritesFolder(false), home.Root + "/Favorites");
    EXPECT_FALSE(fs::exists(home.Root + "/Favorites"));
    EXPECT_EQ(GetFavoritesFolder(), home.Root + "/Favorites");
    EXPECT_TRUE(fs::is_directory(home.Root + "/Favorites"));

    EXPECT_EQ(GetUserConfigFolder(), home.Root + "/.config/corvaline/");
    struct stat st{};
    ASSERT_EQ(stat((home.Root + "/.config/corvaline").c_str(), &st), 0);
    // The config folder is created with mode 0700 and returned with a trailing slash.
    EXPECT_EQ(st.st_mode & 0777, 0700u) << "the account store is private";
    setenv("XDG_CONFIG_HOME", (home.Root + "/cfg").c_str(), 1);
    EXPECT_EQ(GetUserConfigFolder(false), home.Root + "/cfg/corvaline/");
    setenv("XDG_CONFIG_HOME", "relative", 1);
    // An absolute XDG_CONFIG_HOME replaces ~/.config, while a relative one falls back to it.
    EXPECT_EQ(GetUserConfigFolder(false), home.Root + "/.config/corvaline/")
        << "a relative XDG path is ignored";
}

// The mail program's compose window stays open as long as the user likes;
// the caller (the window's menu command) must not wait for it.
TEST(Shell, SendMailPassesSubjectAndBodyWithoutWaitingForTheMailProgram) {
    FakeHome home;
    std::string out = home.Root + "/args";
    // The script sleeps 3 s before recording its arguments, so a call that waited would exceed the
    // 2 s limit below.
    std::string slow = home.Script("mail-slow", "sleep 3; printf '%s|' \"$@\" > " + out + "; echo noise");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(SendMail("Hi there", "Line 1\nLine \"2\" $HOME", slow));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_FALSE(fs::exists(out)) << "the call does not wait for the mail program";
    // This polls for up to 200 × 50 ms = 10 s for the detached script to finish.
    for (int i = 0; i < 200 && ReadAll(out).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Subject and body arrive as separate arguments after "--subject" and "--body". The quotes,
    // newline and "$HOME" come through literally, so no shell expands them.
    EXPECT_EQ(ReadAll(out), "--subject|Hi there|--body|Line 1\nLine \"2\" $HOME|");
    // A program that cannot be found makes SendMail return false.
    EXPECT_FALSE(SendMail("s", "b", "corvaline-no-such-mail-tool"));
}

TEST(Shell, ShellOpenReturnsAtOnceAndTheToolRunsDetached) {
    FakeHome home;
    std::string out = home.Root + "/opened";
    std::string tool = home.Script("opener", "sleep 1; printf '%s' \"$1\" > " + out);
    // The '&' and quote characters in the URL must reach the tool unchanged as its first argument.
    // The script's 1 s sleep shows the call did not wait; polling then allows up to 100 × 50 ms =
    // 5 s.
    ASSERT_TRUE(ShellOpen("https://example.com/help?a=1&b='x'", tool));
    EXPECT_FALSE(fs::exists(out)) << "the call does not wait for the tool";
    for (int i = 0; i < 100 && ReadAll(out).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(ReadAll(out), "https://example.com/help?a=1&b='x'");
    EXPECT_FALSE(ShellOpen("x", "corvaline-no-such-opener"));
}

TEST(Shell, MoveToTrashKeepsTheFileAndRecordsWhereItCameFrom) {
    FakeHome home;
    fs::create_directories(home.Root + "/Favorites/My Links");
    std::string file = home.Root + "/Favorites/My Links/a b.url";
    std::ofstream(file) << "[InternetShortcut]";
    ASSERT_TRUE(MoveToTrash(file));
    EXPECT_FALSE(fs::exists(file));
    // With XDG_DATA_HOME unset, the trash lives under ~/.local/share/Trash.
    std::string trash = home.Root + "/.local/share/Trash/";
    EXPECT_EQ(GetTrashFolder(), trash);
    EXPECT_EQ(ReadAll(trash + "files/a b.url"), "[InternetShortcut]");
    std::string info = ReadAll(trash + "info/a b.url.trashinfo");
    // The info record holds the percent-encoded original path, with spaces as %20. Since the
    // deletion date varies, rfind at position 0 checks only the prefix.
    EXPECT_EQ(info.rfind("[Trash Info]\nPath=" + home.Root + "/Favorites/My%20Links/a%20b.url\n"
                         "DeletionDate=", 0), 0u) << info;

    // A second file of the same name gets a name of its own.
    std::ofstream(file) << "second";
    ASSERT_TRUE(MoveToTrash(file));
    // A clash on the name adds ".2" to both the stored file and its info record.
    EXPECT_EQ(ReadAll(trash + "files/a b.url.2"), "second");
    EXPECT_TRUE(fs::exists(trash + "info/a b.url.2.trashinfo"));

    // Trashing a missing file fails and leaves no info record behind.
    EXPECT_FALSE(MoveToTrash(home.Root + "/missing"));
    EXPECT_FALSE(fs::exists(trash + "info/missing.trashinfo"));
}
