// The walk a new user takes, driven from outside with the keyboard (xdotool)
// on a virtual X display (Xvfb): the real program in a fresh home with a
// Firefox profile, import of its bookmarks, a backup with AES-256, a backup
// to and a restore from the service over FTPS (pinned certificate), and a
// failure that is told in a message box while the status says "FTP
// disconnected!". What the program did is read from the disk and the
// server, not from the window.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "gui/CommandsFixture.h"
#include "net/tls_support.h"
#include "platform/IniFiles.h"

using namespace corvaline;
using namespace corvaline::test;

namespace {

using namespace std::chrono_literals;

// A child process in its own group, stopped with the object.
class TChild {
public:
    TChild(const std::vector<std::string>& args, const std::vector<std::string>& env, int outFd = -1) {
        FPid = ::fork();
        if (FPid != 0) return;
        ::setpgid(0, 0);
        for (const std::string& e : env) ::putenv(const_cast<char*>(e.c_str()));
        if (outFd >= 0) ::dup2(outFd, 1);
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    ~TChild() { Stop(); }
    TChild(const TChild&) = delete;
    TChild& operator=(const TChild&) = delete;
    // True when the process has ended by itself within `wait`.
    bool Ended(std::chrono::milliseconds wait) {
        const auto end = std::chrono::steady_clock::now() + wait;
        while (FPid > 0) {
            if (::waitpid(FPid, nullptr, WNOHANG) == FPid) {
                FPid = -1;
                return true;
            }
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(50ms);
        }
        return true;
    }
    void Stop() {
        if (FPid <= 0) return;
        ::kill(-FPid, SIGTERM);
        if (!Ended(3s)) {
            ::kill(-FPid, SIGKILL);
            ::waitpid(FPid, nullptr, 0);
        }
        FPid = -1;
    }

private:
    pid_t FPid = -1;
};

template <typename Pred>
bool WaitFor(Pred pred, std::chrono::seconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(100ms);
    }
    return true;
}

class WindowWalkTest : public CommandsTest {
protected:
    void SetUp() override {
        CommandsTest::SetUp();
        for (const char* tool : {"xdotool", "Xvfb"})
            if (Shell(std::string("command -v ") + tool) != 0) GTEST_SKIP() << tool << " is not installed";
        if (!nettest::TlsPeersAvailable()) GTEST_SKIP() << "needs python3-pyftpdlib and python3-openssl";
        Program = std::string(CORVALINE_BINARY_DIR) + "/app/corvaline";
        if (!fs::exists(Program)) GTEST_SKIP() << "the corvaline program is not built";
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        Xvfb = std::make_unique<TChild>(std::vector<std::string>{"Xvfb", "-displayfd", std::to_string(fds[1]),
                                                                 "-screen", "0", "1024x768x24", "-nolisten", "tcp"},
                                        std::vector<std::string>{});
        ::close(fds[1]);
        std::string number;
        char c;
        while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
        ::close(fds[0]);
        ASSERT_FALSE(number.empty()) << "Xvfb did not start";
        Display = ":" + number;
    }
    void TearDown() override {
        Window.reset();
        Xvfb.reset();
        CommandsTest::TearDown();
    }

    // xdotool on the virtual display; its output.
    std::string X(const std::string& args) {
        std::string out;
        Shell("DISPLAY=" + Display + " timeout 30 xdotool " + args, &out);
        return out;
    }
    // Waits for a window of that title and gives it the keyboard.
    bool Focus(const std::string& title) {
        std::string id;
        const bool found = WaitFor([&] {
            id = X("search --onlyvisible --name '^" + title + "$'");
            return !id.empty() && id.find_first_not_of("0123456789\n") == std::string::npos;
        });
        if (!found) return false;
        id = id.substr(0, id.find('\n'));
        X("windowfocus --sync " + id);
        std::this_thread::sleep_for(300ms);
        return true;
    }
    size_t WindowsNamed(const std::string& title) {
        const std::string out = X("search --onlyvisible --name '^" + title + "$'");
        return static_cast<size_t>(std::count(out.begin(), out.end(), '\n'));
    }
    void Keys(const std::string& keys) {
        X("key --delay 80 " + keys);
        std::this_thread::sleep_for(300ms);
    }
    void Type(const std::string& text) { X("type --delay 20 " + Quote(fs::path(text))); }

    size_t FavoriteCount() const {
        size_t n = 0;
        if (!fs::exists(Favorites())) return 0;
        for (const auto& e : fs::recursive_directory_iterator(Favorites()))
            if (e.is_regular_file() && e.path().extension() == ".url") ++n;
        return n;
    }

    std::string Program;
    std::string Display;
    std::unique_ptr<TChild> Xvfb;
    std::unique_ptr<TChild> Window;
};

}  // namespace

TEST_F(WindowWalkTest, ANewUserImportsBacksUpAndRestoresThroughTheRealWindow) {
    // A Firefox profile with three bookmarks.
    const fs::path profile = Root / "home/.mozilla/firefox/abcd.default-esr";
    WriteFile(Root / "home/.mozilla/firefox/profiles.ini",
              "[Profile0]\nName=default-esr\nIsRelative=1\nPath=abcd.default-esr\nDefault=1\n");
    fs::create_directories(profile);
    const std::string script = R"PY(
import sqlite3, sys
d = sqlite3.connect(sys.argv[1])
d.executescript("""
CREATE TABLE moz_places (id INTEGER PRIMARY KEY, url LONGVARCHAR, title LONGVARCHAR, rev_host LONGVARCHAR,
  visit_count INTEGER DEFAULT 0, hidden INTEGER DEFAULT 0 NOT NULL, typed INTEGER DEFAULT 0 NOT NULL,
  frecency INTEGER DEFAULT -1 NOT NULL, last_visit_date INTEGER, guid TEXT, foreign_count INTEGER DEFAULT 0 NOT NULL,
  url_hash INTEGER DEFAULT 0 NOT NULL, description TEXT, preview_image_url TEXT, site_name TEXT, origin_id INTEGER,
  recalc_frecency INTEGER NOT NULL DEFAULT 0, alt_frecency INTEGER, recalc_alt_frecency INTEGER NOT NULL DEFAULT 0);
CREATE TABLE moz_bookmarks (id INTEGER PRIMARY KEY, type INTEGER, fk INTEGER DEFAULT NULL, parent INTEGER,
  position INTEGER, title LONGVARCHAR, keyword_id INTEGER, folder_type TEXT, dateAdded INTEGER,
  lastModified INTEGER, guid TEXT, syncStatus INTEGER NOT NULL DEFAULT 0,
  syncChangeCounter INTEGER NOT NULL DEFAULT 1);
INSERT INTO moz_bookmarks(id,type,parent,position,title,guid,dateAdded) VALUES
  (1,2,0,0,'','root________',0),(2,2,1,0,'menu','menu________',0),(3,2,1,1,'toolbar','toolbar_____',0),
  (4,2,1,2,'tags','tags________',0),(5,2,1,3,'unfiled','unfiled_____',0),(6,2,1,4,'mobile','mobile______',0);
INSERT INTO moz_places(id,url,title) VALUES (1,'https://www.debian.org/','Debian'),
  (2,'https://lwn.net/','LWN'),(3,'https://kernel.org/','Kernel');
INSERT INTO moz_bookmarks(type,fk,parent,position,title,dateAdded,guid) VALUES
  (1,1,3,0,'Debian',1500000000000000,'b1'),(1,2,3,1,'LWN',1500000000000000,'b2'),
  (1,3,2,0,'Kernel',1500000000000000,'b3');
""")
d.commit()
)PY";
    WriteFile(Root / "places.py", script);
    ASSERT_EQ(Shell("/usr/bin/python3 " + Quote(Root / "places.py") + " " + Quote(profile / "places.sqlite")), 0);

    // The service over FTPS, its certificate pinned.
    nettest::Certs certs;
    std::vector<std::string> args = {"--user", "alice@localhost", "--password", "0123456789"};
    for (const auto& a : certs.ServerArgs("selfsigned")) args.push_back(a);
    auto server = std::make_unique<nettest::FtpServer>(180, args);
    const fs::path serverHome = server->Home();
    TServiceAccount account;
    account.Account = "alice-0123456789";
    account.Host = "localhost";
    account.Port = server->Port();
    account.Timeout = 10;
    account.Fingerprint = certs.Fingerprint("selfsigned");
    SaveServiceAccount(account);

    // The program in a folder of its own (its settings go beside it), with
    // a password and AES-256 chosen.
    fs::copy_file(Program, Root / "bin/corvaline");
    {
        TIniFile ini((Root / "bin/corvaline.INI").string(), 0600, true);
        ini.WriteString("Form", "le1", "walk secret");
        ini.WriteBool("Form", "aes", true);
    }
    std::vector<std::string> env{"DISPLAY=" + Display, "QT_QPA_PLATFORM=xcb", "HOME=" + (Root / "home").string(),
                                 "XDG_CONFIG_HOME=" + (Root / "config").string(), "TMPDIR=" + (Root / "tmp").string(),
                                 "XDG_RUNTIME_DIR=", "QT_ACCESSIBILITY=0"};
    // In the sanitizer build: libxkbcommon-x11 hands strndup a length past
    // its buffer's end (it stops at the NUL), which the strict string check
    // reports inside the X keyboard set-up; our own code stays checked.
    if (const char* asan = std::getenv("ASAN_OPTIONS"))
        env.push_back(std::string("ASAN_OPTIONS=") + asan + ":strict_string_checks=0");
    Window = std::make_unique<TChild>(std::vector<std::string>{(Root / "bin/corvaline").string()}, env);
    const std::string title = "Corvaline Pro 1.0";
    ASSERT_TRUE(Focus(title)) << "the window did not open";

    // File > Import bookmarks…: the profile is offered, Import takes it.
    Keys("alt+f i");
    ASSERT_TRUE(Focus("Import bookmarks"));
    Keys("Return");
    ASSERT_TRUE(WaitFor([&] { return FavoriteCount() == 3; })) << FavoriteCount() << " favorites imported";

    // Backup with AES-256 into a file chosen in the save dialog.
    ASSERT_TRUE(Focus(title));
    Keys("alt+b");
    ASSERT_TRUE(Focus("Save the backup as"));
    const fs::path archive = Root / "walk.zip";
    Type(archive.string());
    Keys("Return");
    ASSERT_TRUE(WaitFor([&] { return fs::exists(archive); })) << "no backup written";
    std::string out;
    ASSERT_TRUE(WaitFor([&] {
        Shell("/usr/bin/python3 -c \"import sys, zipfile\n"
              "print(sorted(set(i.compress_type for i in zipfile.ZipFile(sys.argv[1]).infolist())))\" " +
                  Quote(archive),
              &out);
        return out == "[99]\n";
    })) << out;

    // "Use network": backup to the service, then a restore from it into an
    // emptied Favorites folder.
    ASSERT_TRUE(Focus(title));
    Keys("alt+n alt+b");
    ASSERT_TRUE(WaitFor([&] { return fs::exists(serverHome / "qor.bak"); })) << "nothing uploaded";
    std::this_thread::sleep_for(500ms);
    fs::remove_all(Favorites());
    ASSERT_TRUE(Focus(title));
    Keys("alt+r");
    ASSERT_TRUE(WaitFor([&] { return FavoriteCount() == 3; })) << FavoriteCount() << " favorites restored";
    EXPECT_EQ(WindowsNamed(title), 1u) << "a message box came up where none was due";

    // The service goes away: the backup fails with its reason in a message
    // box, and nothing on the disk claims otherwise.
    server.reset();
    const auto before = fs::last_write_time(archive);
    ASSERT_TRUE(Focus(title));
    Keys("alt+b");
    EXPECT_TRUE(WaitFor([&] { return WindowsNamed(title) == 2; })) << "no message box with the reason";
    Keys("Return");
    EXPECT_TRUE(WaitFor([&] { return WindowsNamed(title) == 1; }));
    EXPECT_EQ(fs::last_write_time(archive), before);

    // Ctrl+Q ends the program, which writes its settings.
    ASSERT_TRUE(Focus(title));
    Keys("ctrl+q");
    EXPECT_TRUE(Window->Ended(10s));
    const TIniFile ini((Root / "bin/corvaline.INI").string());
    EXPECT_EQ(ini.ReadString("Form", "checkbox1", "?"), "1");
}
