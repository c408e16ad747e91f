// Scheduled backups: the units `corvaline-cli schedule` writes, their
// quoting, the password file rules, and the unit's own command line run as
// systemd would run it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "jobs/Schedule.h"
#include "support/shell_util.h"

namespace fs = std::filesystem;
using namespace corvaline;
using namespace shelltest;

namespace {

// The stream is read in binary, so the unit text comes back byte for byte. A file that is missing
// or cannot be opened yields an empty string, and the Contains checks below then simply fail.
std::string ReadAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The words cover a space, %, $, ${}, both quote kinds, a backslash, a tab, a newline, an empty
// word, a lone ;, control bytes and non-ASCII text. They are joined with single spaces, so
// SystemdSplit has to return exactly 16 words. That is only possible if SystemdQuote gives the
// empty word a visible form.
TEST(ScheduleQuoting, WordsSurviveTheRoundTrip) {
    const std::vector<std::string> words = {
        "/usr/bin/corvaline-cli", "backup", "--", "/home/u/My Backups/fav.zip", "100%", "$HOME", "${X}",
        "a\"b", "back\\slash", "it's", "tab\there", "new\nline", "", ";", "\x01\x7f", "ünïcödé",
    };
    std::string line;
    for (const auto& w : words) line += (line.empty() ? "" : " ") + SystemdQuote(w);
    std::vector<std::string> back;
    std::string error;
    ASSERT_TRUE(SystemdSplit(line, back, error)) << error;
    EXPECT_EQ(back, words);
    // Nothing systemd would expand is left bare.
    EXPECT_EQ(SystemdQuote("100%"), "100%%");
    EXPECT_EQ(SystemdQuote("$HOME"), "$$HOME");
    EXPECT_EQ(SystemdQuote("plain/path.zip"), "plain/path.zip");
}

// Each input breaks one rule: an unterminated quote, a bare %h specifier, a bare $HOME, an unknown
// \q escape, and a blank line that yields no words.
TEST(ScheduleQuoting, TheParserRefusesWhatItCannotRead) {
    std::vector<std::string> w;
    std::string error;
    for (const char* bad : {"/bin/x \"open", "/bin/x %h", "/bin/x $HOME", "/bin/x \\q", "   "})
        EXPECT_FALSE(SystemdSplit(bad, w, error)) << bad;
}

class ScheduleCli : public ::testing::Test {
protected:
    void SetUp() override {
        std::string t = (fs::temp_directory_path() / "sched-XXXXXX").string();
        // mkdtemp writes the created name back into t's buffer in place of XXXXXX, which is why t
        // is read only after the call.
        ASSERT_NE(::mkdtemp(t.data()), nullptr);
        Dir = t;
        // A folder name systemd would otherwise read as a specifier, a
        // variable and two words.
        Out = Dir / "out dir %h $USER";
        fs::create_directories(Out);
        fs::create_directories(Dir / "home/Favorites/News");
        // Two shortcuts are made, one in a subfolder. The round trip later expects exactly "2 OK,
        // 0 failed" from them.
        std::ofstream(Dir / "home/Favorites/a.url") << "[InternetShortcut]\r\nURL=http://a.example/\r\n";
        std::ofstream(Dir / "home/Favorites/News/b.url") << "[InternetShortcut]\r\nURL=http://b.example/\r\n";
        PasswordFile = Dir / "pw";
        std::ofstream(PasswordFile) << "s3cret-Pass\n";
        // This sets owner read/write only, the mode the password file rules accept. The refusal
        // test adds group read to get 0640.
        fs::permissions(PasswordFile, fs::perms::owner_read | fs::perms::owner_write);
        // The CLI writes user units under XDG_CONFIG_HOME/systemd/user, and Cli points
        // XDG_CONFIG_HOME at Dir/cfg.
        Units = Dir / "cfg/systemd/user";
    }
    void TearDown() override { fs::remove_all(Dir); }

    // corvaline-cli with HOME and XDG_CONFIG_HOME inside the scratch folder
    // and no user bus, as on a headless machine.
    RunResult Cli(const std::string& args) {
        // Unsetting XDG_RUNTIME_DIR and DBUS_SESSION_BUS_ADDRESS leaves no user manager to reach.
        // Pointing HOME and XDG_CONFIG_HOME inside Dir keeps the account's real units untouched.
        return Sh("env -u XDG_RUNTIME_DIR -u DBUS_SESSION_BUS_ADDRESS HOME=" + Quote((Dir / "home").string()) +
                  " XDG_CONFIG_HOME=" + Quote((Dir / "cfg").string()) + " " + Quote(kCli) + " " + args);
    }

    fs::path Dir, Out, PasswordFile, Units;
};

TEST_F(ScheduleCli, WritesValidUnitsWhoseCommandMakesTheArchive) {
    const fs::path archive = Out / "fav.zip";
    RunResult r = Cli("schedule daily --password-file " + Quote(PasswordFile.string()) + " " +
                      Quote(archive.string()));
    // Without a user manager the units are written and the command says the
    // timer is not running.
    EXPECT_EQ(r.Status, 1) << r.Output;
    EXPECT_TRUE(Contains(r.Output, "NOT started")) << r.Output;
    const std::string timer = ReadAll(Units / kScheduleTimer), service = ReadAll(Units / kScheduleService);
    EXPECT_TRUE(Contains(timer, "OnCalendar=daily\n")) << timer;
    EXPECT_TRUE(Contains(timer, "Persistent=true\n")) << timer;
    // The service refers to the password file and must never embed the password itself.
    EXPECT_FALSE(Contains(service, "s3cret")) << service;

    if (HaveTool("systemd-analyze")) {
        fs::create_directories(Dir / "run");
        // The runtime directory is given mode 0700 (owner_all) before systemd-analyze is pointed
        // at it.
        fs::permissions(Dir / "run", fs::perms::owner_all);
        const RunResult v = Sh("XDG_RUNTIME_DIR=" + Quote((Dir / "run").string()) +
                               " systemd-analyze verify --man=no --user " + Quote((Units / kScheduleTimer).string()) +
                               " " + Quote((Units / kScheduleService).string()));
        EXPECT_EQ(v.Status, 0) << v.Output;
    }

    // Run the service's own command line, split as systemd splits it.
    std::vector<std::string> argv;
    std::string error;
    // ServiceExecStart pulls out the ExecStart= value, and SystemdSplit applies systemd's word
    // rules to it. The argv checked here is therefore what systemd would run.
    ASSERT_TRUE(SystemdSplit(ServiceExecStart(service), argv, error)) << error;
    ASSERT_GE(argv.size(), 2u);
    // The unit names the program by its canonical path, so the comparison is made against
    // fs::canonical(kCli).
    EXPECT_EQ(fs::path(argv[0]), fs::canonical(kCli));
    EXPECT_EQ(argv.back(), archive.string());
    // Only HOME is set, so the password has to come from the --password-file argument inside the
    // unit's own command line.
    std::string cmd = "env HOME=" + Quote((Dir / "home").string());
    for (const auto& w : argv) cmd += " " + Quote(w);
    r = Sh(cmd);
    ASSERT_EQ(r.Status, 0) << r.Output;
    ASSERT_TRUE(fs::exists(archive));
    r = Sh(Quote(kCli) + " test --password-file " + Quote(PasswordFile.string()) + " " + Quote(archive.string()));
    EXPECT_EQ(r.Status, 0) << r.Output;
    EXPECT_TRUE(Contains(r.Output, "2 OK, 0 failed")) << r.Output;
    // With an empty CORVALINE_PASSWORD and no password file, test must fail. Success here would
    // mean the archive was written unencrypted.
    r = Sh("CORVALINE_PASSWORD= " + Quote(kCli) + " test " + Quote(archive.string()));
    EXPECT_NE(r.Status, 0) << "the scheduled archive is not encrypted: " << r.Output;

    // `schedule` shows it; `schedule off` removes both units.
    r = Cli("schedule");
    EXPECT_EQ(r.Status, 0) << r.Output;
    EXPECT_TRUE(Contains(r.Output, "schedule: daily")) << r.Output;
    EXPECT_TRUE(Contains(r.Output, "OnCalendar=daily")) << r.Output;
    r = Cli("schedule off");
    EXPECT_EQ(r.Status, 0) << r.Output;
    EXPECT_FALSE(fs::exists(Units / kScheduleTimer));
    EXPECT_FALSE(fs::exists(Units / kScheduleService));
    EXPECT_TRUE(Contains(Cli("schedule").Output, "no backup is scheduled"));
}

TEST_F(ScheduleCli, WeeklyNetworkWithKeepAndAesIsWrittenAsAsked) {
    RunResult r = Cli("schedule weekly --keep 4 --aes --password-file " + Quote(PasswordFile.string()) + " " +
                      Quote((Out / "f.zip").string()));
    // Status 1 again, because no user manager is reachable.
    EXPECT_EQ(r.Status, 1) << r.Output;
    std::vector<std::string> argv;
    std::string error;
    ASSERT_TRUE(SystemdSplit(ServiceExecStart(ReadAll(Units / kScheduleService)), argv, error)) << error;
    // argv[0] is the program path and is skipped. The options come before "--", and the archive
    // name follows it.
    const std::vector<std::string> tail(argv.begin() + 1, argv.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"backup", "--keep", "4", "--aes", "--password-file",
                                              PasswordFile.string(), "--", (Out / "f.zip").string()}));
    EXPECT_TRUE(Contains(ReadAll(Units / kScheduleTimer), "OnCalendar=weekly\n"));

    // Scheduling again replaces the earlier unit. With --network and no archive name, the command
    // ends with --network and has no "--".
    r = Cli("schedule daily --network");
    EXPECT_EQ(r.Status, 1) << r.Output;
    ASSERT_TRUE(SystemdSplit(ServiceExecStart(ReadAll(Units / kScheduleService)), argv, error)) << error;
    EXPECT_EQ(argv.back(), "--network");

    // The server keeps dated copies of its own.
    r = Cli("schedule daily --keep 3 --network");
    EXPECT_EQ(r.Status, 1) << r.Output;
    ASSERT_TRUE(SystemdSplit(ServiceExecStart(ReadAll(Units / kScheduleService)), argv, error)) << error;
    EXPECT_EQ(std::vector<std::string>(argv.begin() + 1, argv.end()),
              (std::vector<std::string>{"backup", "--keep", "3", "--network"}));
}

TEST_F(ScheduleCli, RefusesUnsafeOrIncompleteRequestsAndWritesNothing) {
    const std::string pw = Quote(PasswordFile.string()), arc = Quote((Out / "f.zip").string());
    // Adding group read gives mode 0640, which only the first case uses. The remaining cases fail
    // for their own stated reasons.
    fs::permissions(PasswordFile, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    struct Case {
        std::string args, why;
    } cases[] = {
        {"schedule daily --password-file " + pw + " " + arc, "mode 0640"},
        {"schedule daily --aes " + arc, "--aes needs a password"},
        {"schedule daily --keep 0 " + arc, "--keep takes"},
        {"schedule daily " + Quote((Dir / "missing/f.zip").string()), "does not exist"},
        {"schedule daily", "no archive name"},
        {"schedule monthly " + arc, "daily, weekly or off"},
        {"schedule daily --network " + arc, "not both"},
        {"schedule off --keep 2", "no options"},
    };
    // Every case must exit with status 2, name its reason in the output, and leave no service unit
    // behind.
    for (const Case& c : cases) {
        const RunResult r = Cli(c.args);
        EXPECT_EQ(r.Status, 2) << c.args << "\n" << r.Output;
        EXPECT_TRUE(Contains(r.Output, c.why)) << c.args << "\n" << r.Output;
        EXPECT_FALSE(fs::exists(Units / kScheduleService)) << c.args;
    }
    // A password file of another account, as root can make one.
    if (::geteuid() == 0) {
        fs::permissions(PasswordFile, fs::perms::owner_read | fs::perms::owner_write);
        ASSERT_EQ(::chown(PasswordFile.c_str(), 65534, 65534), 0);
        const RunResult r = Cli("schedule daily --password-file " + pw + " " + arc);
        EXPECT_EQ(r.Status, 2) << r.Output;
        EXPECT_TRUE(Contains(r.Output, "belongs to another user")) << r.Output;
    }
}

}  // namespace
