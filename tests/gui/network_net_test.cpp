// The window's commands through the service: a real FTP server (Debian's
// pyftpdlib on loopback) with the account the login is built from, the
// upload of "qor.bak", the download and restore, and the failures a user
// can meet. The command line's network commands run against it too.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "gui/CommandsFixture.h"
#include "net/IdFTP.h"
#include "widgets/Cgauges.h"

using namespace corvaline;
using namespace corvaline::test;

namespace {

// scripts/ftpserver on a free loopback port with one user, stopped (its
// whole process group) with the object; it also stops by itself after two
// minutes should this process die first.
class TServiceServer {
public:
    // Forks a child that becomes its own process-group leader, asks for SIGTERM when the parent
    // dies, sends its stdout into a pipe and runs the server script. The parent reads the first
    // line, which is taken as the port. On any failure FPort stays 0, which the fixture's
    // ASSERT_GT reports.
    TServiceServer(const fs::path& home, const std::string& user, const std::string& password)
        : FHome(home) {
        fs::create_directories(home);
        int out[2];
        // If the pipe cannot be made, FPid stays -1, so the destructor does nothing.
        if (::pipe2(out, O_CLOEXEC) != 0) return;
        const std::string script = std::string(CORVALINE_SOURCE_DIR) + "/scripts/ftpserver";
        const pid_t parent = ::getpid();
        FPid = ::fork();
        if (FPid == 0) {
            ::setpgid(0, 0);
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            // If the parent died before prctl took effect, no death signal would ever arrive, so
            // the child leaves at once.
            if (::getppid() != parent) ::_exit(1);
            ::dup2(out[1], 1);
            const char* argv[] = {"/usr/bin/python3", script.c_str(), "--home", home.c_str(),
                                  "--user", user.c_str(), "--password", password.c_str(),
                                  "--max-seconds", "120", nullptr};
            ::execv(argv[0], const_cast<char* const*>(argv));
            ::_exit(127);
        }
        ::close(out[1]);
        // When fork fails, no child exists to read from, so the read end is closed and the port
        // stays 0.
        if (FPid < 0) {
            ::close(out[0]);
            return;
        }
        std::string line;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // Stops at the first newline, at EOF, or after 20 s, polling in 200 ms steps so the
        // deadline is rechecked even while the server is silent.
        while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd p{out[0], POLLIN, 0};
            if (::poll(&p, 1, 200) <= 0) continue;
            char buf[64];
            const ssize_t n = ::read(out[0], buf, sizeof buf);
            if (n <= 0) break;
            line.append(buf, static_cast<size_t>(n));
        }
        ::close(out[0]);
        // atoi reads the leading digits, so "2121\n" gives 2121, and an empty or non-numeric line
        // gives 0.
        FPort = std::atoi(line.c_str());
    }
    // Sends SIGTERM to the whole group through the negative pid, waits up to 100 × 50 ms = 5 s for
    // the child to be reaped, then sends SIGKILL to the group in case anything is left.
    ~TServiceServer() {
        if (FPid <= 0) return;
        ::kill(-FPid, SIGTERM);
        for (int i = 0; i < 100 && ::waitpid(FPid, nullptr, WNOHANG) != FPid; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ::kill(-FPid, SIGKILL);
        ::waitpid(FPid, nullptr, WNOHANG);
    }
    // Copying is deleted because two objects holding the same pid would each signal and reap the
    // same group.
    TServiceServer(const TServiceServer&) = delete;
    TServiceServer& operator=(const TServiceServer&) = delete;

    int Port() const { return FPort; }
    fs::path File(const std::string& name) const { return FHome / name; }

private:
    fs::path FHome;
    pid_t FPid = -1;
    int FPort = 0;
};

bool PyftpdlibAvailable() {
    // std::system returns 0 only when the import succeeds and python3 exits cleanly.
    return std::system("/usr/bin/python3 -c 'import pyftpdlib' >/dev/null 2>&1") == 0;
}

}  // namespace

class NetworkTest : public CommandsTest {
protected:
    void SetUp() override {
        CommandsTest::SetUp();
        // Without the library the test is skipped rather than failed, before any server is
        // started.
        if (!PyftpdlibAvailable()) GTEST_SKIP() << "python3-pyftpdlib is not installed";
        // The login: "NAME@" + host, and the first 10 characters of the key.
        Server = std::make_unique<TServiceServer>(Root / "server", "alice@127.0.0.1", "0123456789");
        ASSERT_GT(Server->Port(), 0) << "the FTP server did not start";
        // The account text must produce the user and password the server was started with; per the
        // rule above, the characters after the first ten of the key are not part of the password.
        StoreAccount("alice-0123456789XYZ");
    }
    void TearDown() override {
        // The form goes first so any open connection is dropped before the server it talks to is
        // stopped.
        Form.reset();
        Server.reset();
        CommandsTest::TearDown();
    }

    void StoreAccount(const std::string& text) {
        TServiceAccount account;
        account.Account = text;
        account.Host = "127.0.0.1";
        // The stored port is whatever the server reported, so each run uses its own loopback port.
        account.Port = Server->Port();
        SaveServiceAccount(account);
    }

    TMainForm& OpenOnNetwork() {
        TMainForm& f = OpenWatched();
        f.CheckBox1->setChecked(true);
        // Network on with the password option off and empty, so the login comes only from the
        // stored service account.
        SetPassword(f, false, "");
        return f;
    }

    std::unique_ptr<TServiceServer> Server;
};

TEST_F(NetworkTest, BackupUploadsQorBakAndRestoreDownloadsIt) {
    MakeFavorites();
    TMainForm& f = OpenOnNetwork();
    int uploadPercent = -1;
    Application->OnProcessMessages = [&] {
        // Records the percentage each time messages are processed while the gauge is visible, so
        // the last value seen is the one at the end of the upload.
        if (!f.CGauge1->isHidden()) uploadPercent = f.CGauge1->PercentDone();
    };

    f.btnBackup->click();
    ASSERT_TRUE(Exceptions.empty()) << Exceptions[0];
    std::vector<std::string> expected{"Start Backup...", "FTP connected!"};
    // One "Backup..." per favorite, because the archive events post once per entry.
    for (size_t i = 0; i < Links.size(); ++i) {
        expected.push_back("Backup...");
    }
    expected.insert(expected.end(), {"Start transfers...", "Transfers complete!", "backup complete!"});
    EXPECT_EQ(Seen, expected);
    EXPECT_EQ(uploadPercent, 100);
    EXPECT_TRUE(Dialogs->Asked.empty());

    // "tmp.zip" in the user's own folder below the temporary folder, and
    // the same bytes on the server.
    const fs::path tmpZip = f.ArchiveName;
    EXPECT_EQ(tmpZip.filename(), "tmp.zip");
    // (in a working folder of this run's own)
    EXPECT_EQ(tmpZip.parent_path().parent_path().parent_path(), Root / "tmp");
    EXPECT_EQ(fs::status(tmpZip.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
    ASSERT_TRUE(fs::exists(Server->File("qor.bak")));
    EXPECT_EQ(ReadFile(Server->File("qor.bak")), ReadFile(tmpZip));
    EXPECT_EQ(EntryNames(Server->File("qor.bak")), LinkNames());
    // unzip -tq exits 0 only when every entry in the uploaded archive tests as intact.
    EXPECT_EQ(Shell("unzip -tq " + Quote(Server->File("qor.bak"))), 0);

    // A second backup in the same run logs in again and replaces qor.bak.
    WriteFile(Favorites() / "Later.url", "added later");
    // The same window logs in again, and the new qor.bak lists the added file alongside the
    // earlier ones.
    f.btnBackup->click();
    EXPECT_TRUE(Exceptions.empty());
    EXPECT_EQ(f.Status(), "backup complete!");
    std::vector<std::string> names = LinkNames();
    names.push_back("Later.url");
    std::sort(names.begin(), names.end());
    EXPECT_EQ(EntryNames(Server->File("qor.bak")), names);

    EmptyFavorites();
    // Removing the local archive makes the restore depend on the download rather than on a
    // leftover copy.
    fs::remove(tmpZip);
    Seen.clear();
    f.btnRestore->click();
    ASSERT_TRUE(Exceptions.empty()) << Exceptions[0];
    EXPECT_TRUE(Dialogs->Asked.empty());
    EXPECT_TRUE(Dialogs->Messages.empty());
    EXPECT_EQ(ReadFile(tmpZip), ReadFile(Server->File("qor.bak")));
    TFileMap restored = Links;
    restored["Later.url"] = "added later";
    EXPECT_EQ(ReadFavorites(), restored);
    expected = {"Start Restore...", "FTP connected!", "Start transfers...", "Transfers complete!"};
    // One "Restore..." per extracted entry, which now includes Later.url.
    for (size_t i = 0; i < restored.size(); ++i) {
        expected.push_back("Restore...");
    }
    expected.push_back("Restore Complete!");
    EXPECT_EQ(Seen, expected);
}

TEST_F(NetworkTest, NoBackupOnTheServerShowsItsReplyAndExtractsNothing) {
    TMainForm& f = OpenOnNetwork();
    WriteFile(Favorites() / "Mine.url", "mine");
    // With no qor.bak on the server, the restore must stop after connecting and leave the existing
    // favorite untouched.
    f.btnRestore->click();
    EXPECT_TRUE(Exceptions.empty());
    EXPECT_EQ(Seen, (std::vector<std::string>{"Start Restore...", "FTP connected!",
                                              "There is no backup on the server yet"}));
    EXPECT_EQ(ReadFavorites(), (TFileMap{{"Mine.url", "mine"}}));
    ASSERT_EQ(Dialogs->Messages.size(), 1u);
    // The message carries the server's own reply text rather than a generic error.
    EXPECT_NE(Dialogs->Messages[0].find("No such file"), std::string::npos) << Dialogs->Messages[0];
}

TEST_F(NetworkTest, RefusedLoginShowsFtpDisconnectedAndTheReason) {
    MakeFavorites();
    // The key no longer matches the server password, so every login is refused.
    StoreAccount("alice-9999999999");
    TMainForm& f = OpenOnNetwork();
    struct Case {
        QPushButton* button;
        const char* start;
    } cases[] = {{f.btnBackup, "Start Backup..."}, {f.btnRestore, "Start Restore..."}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.start);
        Seen.clear();
        Dialogs->Messages.clear();
        c.button->click();
        EXPECT_EQ(Seen, (std::vector<std::string>{c.start, "FTP disconnected!"}));
        ASSERT_EQ(Dialogs->Messages.size(), 1u);
        // 530 is the FTP reply code for a refused login, and it is passed through to the user.
        EXPECT_NE(Dialogs->Messages[0].find("530"), std::string::npos) << Dialogs->Messages[0];
    }
    EXPECT_TRUE(Exceptions.empty());
    EXPECT_TRUE(Dialogs->Asked.empty());
    EXPECT_FALSE(fs::exists(Server->File("qor.bak")));
    // The favorites count is unchanged from what MakeFavorites created, so neither command touched
    // the folder.
    EXPECT_EQ(ReadFavorites().size(), Links.size() + 3);
}

TEST_F(NetworkTest, CommandLineBackupAndRestoreThroughTheService) {
    MakeFavorites();
    const std::string cli = std::string(CORVALINE_BINARY_DIR) + "/tools/corvaline-cli";
    std::string out;
    // The command-line tool reads the same stored account and prints the same status lines, one
    // per line.
    ASSERT_EQ(Shell(cli + " backup --network", &out), 0) << out;
    EXPECT_NE(out.find("FTP connected!\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Transfers complete!\nbackup complete!\n"), std::string::npos) << out;
    EXPECT_EQ(EntryNames(Server->File("qor.bak")), LinkNames());

    EmptyFavorites();
    ASSERT_EQ(Shell(cli + " restore --network", &out), 0) << out;
    EXPECT_EQ(ReadFavorites(), Links);

    StoreAccount("alice-wrong");
    // A refused login makes the tool exit with status 1.
    EXPECT_EQ(Shell(cli + " restore --network", &out), 1);
    EXPECT_NE(out.find("FTP disconnected!"), std::string::npos) << out;
}

TEST_F(NetworkTest, ClosingTheWindowDuringATransferAbortsIt) {
    MakeFavorites();
    TMainForm& f = OpenOnNetwork();
    // A first complete backup puts qor.bak on the server, so the download case has something to
    // fetch.
    f.btnBackup->click();
    ASSERT_TRUE(fs::exists(Server->File("qor.bak")));

    struct Case {
        const char* name;
        QPushButton* button;
    } cases[] = {{"upload", f.btnBackup}, {"download", f.btnRestore}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.button == f.btnRestore) EmptyFavorites();
        const TFileMap before = ReadFavorites();
        bool closed = false;
        f.OnStatusChange = [&](const std::string& s) {
            Seen.push_back(s);
            // The window closes only once a data channel is open, so the abort happens
            // mid-transfer, and the flag keeps a later status change from closing it again.
            if (s == "Start transfers..." && f.IdFTP1->DataChannel() && !closed) {
                closed = true;
                f.close();
            }
        };
        c.button->click();
        EXPECT_TRUE(closed);
        EXPECT_TRUE(f.Commands().Cancelled());
        EXPECT_FALSE(f.Commands().Running());
        EXPECT_TRUE(Exceptions.empty()) << Exceptions[0];
        EXPECT_TRUE(Dialogs->Messages.empty());
        // The aborted transfer leaves the favorites as they were, with no partial restore.
        EXPECT_EQ(ReadFavorites(), before);
    }
}
