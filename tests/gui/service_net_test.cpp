// The commands against servers that fail the way real ones do: a backup
// interrupted during its upload (killed, or the window closed), a server
// without rename, a silent server, a refused passive mode, another user
// holding the temporary folder's name. Window and corvaline-cli alike.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "gui/CommandsFixture.h"
#include "gui/TestFtpServer.h"
#include "net/IdFTP.h"
#include "widgets/Cgauges.h"

using namespace corvaline;
using namespace corvaline::test;

namespace {

const std::string kCli = std::string(CORVALINE_BINARY_DIR) + "/tools/corvaline-cli";
const char* const kUser = "alice@127.0.0.1";
const char* const kKey = "0123456789";

bool PyftpdlibAvailable() {
    return std::system("/usr/bin/python3 -c 'import pyftpdlib' >/dev/null 2>&1") == 0;
}

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// A loopback port that takes connections (the kernel completes them) and
// never says a word.
class TSilentServer {
public:
    TSilentServer() {
        FSocket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(FSocket, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(FSocket, 8);
        socklen_t len = sizeof a;
        ::getsockname(FSocket, reinterpret_cast<sockaddr*>(&a), &len);
        FPort = ntohs(a.sin_port);
    }
    ~TSilentServer() { ::close(FSocket); }
    int Port() const { return FPort; }

private:
    int FSocket = -1;
    int FPort = 0;
};

}  // namespace

class ServiceTest : public CommandsTest {
protected:
    void SetUp() override {
        CommandsTest::SetUp();
        if (!PyftpdlibAvailable()) GTEST_SKIP() << "python3-pyftpdlib is not installed";
    }
    void TearDown() override {
        Form.reset();
        Server.reset();
        CommandsTest::TearDown();
    }

    TTestFtpServer& StartServer(const std::vector<std::string>& flags = {}) {
        Server = std::make_unique<TTestFtpServer>(Root / "server", kUser, kKey, flags);
        EXPECT_GT(Server->Port(), 0) << "the FTP server did not start";
        StoreAccount("127.0.0.1", Server->Port());
        return *Server;
    }

    void StoreAccount(const std::string& host, int port, TDataMode mode = dmAuto, int timeout = 0,
                      const std::string& text = std::string("alice-") + kKey) {
        TServiceAccount account;
        account.Account = text;
        account.Host = host;
        account.Port = port;
        account.Mode = mode;
        account.Timeout = timeout;
        SaveServiceAccount(account);
    }

    TMainForm& OpenOnNetwork() {
        TMainForm& f = OpenWatched();
        f.CheckBox1->setChecked(true);
        SetPassword(f, false, "");
        return f;
    }

    int Cli(const std::string& args, std::string* out = nullptr) {
        return Shell(kCli + " " + args + " </dev/null", out);
    }

    // A previous backup on the server: a sound archive of two favorites.
    TFileMap PutPreviousBackup() {
        const TFileMap old{{"Old.url", "the previous favorite"}, {"Sub/Older.url", "another one"}};
        const fs::path src = Root / "old-favorites";
        for (const auto& [name, data] : old) WriteFile(src / name, data);
        EXPECT_EQ(Shell("cd " + Quote(src) + " && zip -qr " + Quote(Server->File("qor.bak")) + " ."), 0);
        return old;
    }

    // Favorites whose archive takes a while to upload through a throttled
    // server: incompressible data.
    void MakeBigFavorites() {
        MakeFavorites();
        std::string noise(3 << 20, '\0');
        uint64_t x = 88172645463325252ull;
        for (char& c : noise) {
            x ^= x << 13, x ^= x >> 7, x ^= x << 17;
            c = static_cast<char>(x);
        }
        WriteFile(Favorites() / "Noise.url", noise);
    }

    std::unique_ptr<TTestFtpServer> Server;
};

// Killed in the middle of its upload, or stopped by closing the window,
// a backup leaves the server's previous "qor.bak" byte for byte, and a
// restore afterwards brings back exactly the previous favorites.
TEST_F(ServiceTest, AnInterruptedUploadLeavesThePreviousBackupWhole) {
    StartServer({"--throttle=200000"});
    const TFileMap old = PutPreviousBackup();
    const std::string previous = ReadFile(Server->File("qor.bak"));
    MakeBigFavorites();

    // corvaline-cli killed once the upload has begun.
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execl(kCli.c_str(), kCli.c_str(), "backup", "--network", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    const fs::path part = Server->File("qor.bak.part");
    for (int i = 0; i < 1500; ++i) {
        std::error_code ec;
        if (fs::exists(part) && fs::file_size(part, ec) > 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(fs::exists(part)) << "the upload did not start";
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(ReadFile(Server->File("qor.bak")), previous);

    // The window closed during the upload.
    TMainForm& f = OpenOnNetwork();
    bool closed = false;
    Application->OnProcessMessages = [&] {
        if (!closed && f.IdFTP1->DataChannel() && f.CGauge1->Progress() > 0) {
            closed = true;
            f.close();
        }
    };
    f.btnBackup->click();
    Application->OnProcessMessages = nullptr;
    EXPECT_TRUE(closed);
    EXPECT_TRUE(f.Commands().Cancelled());
    EXPECT_TRUE(Exceptions.empty()) << Exceptions[0];
    EXPECT_NE(f.Status(), "backup complete!");
    EXPECT_EQ(ReadFile(Server->File("qor.bak")), previous);

    EmptyFavorites();
    std::string out;
    EXPECT_EQ(Cli("restore --network", &out), 0) << out;
    EXPECT_EQ(ReadFavorites(), old);
}

// A complete upload replaces the backup and leaves no upload file; a
// server without rename gets the backup written directly, and the status
// line says so.
TEST_F(ServiceTest, TheUploadIsRenamedIntoPlaceOrWrittenDirectlyWhereTheServerCannotRename) {
    struct Case {
        const char* name;
        std::vector<std::string> flags;
        bool renamed;
    } cases[] = {
        {"rename", {}, true},
        {"no rename", {"--no-rename"}, false},
        {"no SIZE", {"--no-size"}, true},
    };
    MakeFavorites();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Form.reset();
        Server.reset();
        fs::remove_all(Root / "server");
        StartServer(c.flags);
        PutPreviousBackup();
        TMainForm& f = OpenOnNetwork();
        Seen.clear();
        f.btnBackup->click();
        ASSERT_TRUE(Exceptions.empty()) << Exceptions[0];
        EXPECT_EQ(EntryNames(Server->File("qor.bak")), LinkNames());
        EXPECT_FALSE(fs::exists(Server->File("qor.bak.part")));
        const std::vector<std::string> commands = Server->Commands();
        const bool renamed = std::find(commands.begin(), commands.end(), "RNTO") != commands.end();
        EXPECT_EQ(renamed, c.renamed);
        if (c.renamed) {
            EXPECT_EQ(f.Status(), "backup complete!");
            EXPECT_EQ(std::count(commands.begin(), commands.end(), "STOR"), 1);
        } else {
            EXPECT_TRUE(Contains(f.Status(), "directly")) << f.Status();
            EXPECT_TRUE(Contains(f.Status(), "backup complete!")) << f.Status();
        }
    }
}

// The tracker's case: a cut "qor.bak" on the server (from an earlier
// program's interrupted upload) restores nothing silently no more.
TEST_F(ServiceTest, ACutBackupOnTheServerIsReportedAsDamaged) {
    StartServer();
    MakeBigFavorites();
    std::string out;
    ASSERT_EQ(Cli("backup --network", &out), 0) << out;
    fs::resize_file(Server->File("qor.bak"), fs::file_size(Server->File("qor.bak")) * 6 / 10);
    TFileMap before = ReadFavorites();
    EmptyFavorites();
    EXPECT_EQ(Cli("restore --network", &out), 1) << out;
    EXPECT_TRUE(Contains(out, "damaged")) << out;
    EXPECT_TRUE(ReadFavorites().empty());
    EXPECT_EQ(Cli("restore --network --salvage", &out), 1) << out;
    const TFileMap salvaged = ReadFavorites();
    EXPECT_FALSE(salvaged.empty());
    for (const auto& [name, data] : salvaged) EXPECT_TRUE(data == before[name]) << name;
}

// The server stores less than was sent (its SIZE says so): the upload is
// not put in the place of the previous backup, and the user is told.
TEST_F(ServiceTest, AnUploadTheServerDidNotStoreWholeKeepsThePreviousBackup) {
    StartServer({"--short-size"});
    PutPreviousBackup();
    const std::string previous = ReadFile(Server->File("qor.bak"));
    MakeFavorites();
    TMainForm& f = OpenOnNetwork();
    f.btnBackup->click();
    ASSERT_EQ(Exceptions.size(), 1u);
    EXPECT_TRUE(Contains(Exceptions[0], "was kept")) << Exceptions[0];
    EXPECT_EQ(ReadFile(Server->File("qor.bak")), previous);
    const std::vector<std::string> commands = Server->Commands();
    EXPECT_EQ(std::find(commands.begin(), commands.end(), "RNFR"), commands.end());
    std::string out;
    EXPECT_EQ(Cli("backup --network", &out), 1) << out;
    EXPECT_TRUE(Contains(out, "was kept")) << out;
    EXPECT_EQ(ReadFile(Server->File("qor.bak")), previous);
}

// Passive first; active when PASV is refused; the account store can pin
// either mode.
TEST_F(ServiceTest, PassiveFirstActiveAsFallbackAndTheStoreCanPinEither) {
    struct Case {
        const char* name;
        std::vector<std::string> flags;
        TDataMode mode;
        bool works;
        bool pasv, port;
    } cases[] = {
        {"auto", {}, dmAuto, true, true, false},
        {"auto, PASV refused", {"--refuse-pasv"}, dmAuto, true, true, true},
        {"active", {}, dmActive, true, false, true},
        {"passive, PASV refused", {"--refuse-pasv"}, dmPassive, false, true, false},
    };
    MakeFavorites();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Server.reset();
        StartServer(c.flags);
        StoreAccount("127.0.0.1", Server->Port(), c.mode);
        std::string out;
        EXPECT_EQ(Cli("backup --network", &out), c.works ? 0 : 1) << out;
        const std::vector<std::string> commands = Server->Commands();
        auto has = [&](const char* cmd) {
            return std::find(commands.begin(), commands.end(), cmd) != commands.end();
        };
        EXPECT_EQ(has("PASV"), c.pasv);
        EXPECT_EQ(has("PORT"), c.port);
        if (c.works) {
            EXPECT_EQ(EntryNames(Server->File("qor.bak")), LinkNames());
        }
    }
}

// A server that never answers: the CLI gives up after --timeout (or the
// store's time-out) with the reason; the window shows "FTP disconnected!"
// as for any failed login; closing the window while it waits ends the
// command at once.
TEST_F(ServiceTest, ASilentServerTimesOutAndClosingTheWindowEndsTheWait) {
    MakeFavorites();
    TSilentServer silent;
    StoreAccount("127.0.0.1", silent.Port());
    std::string out;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Cli("backup --network --timeout 1", &out), 1) << out;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    EXPECT_TRUE(Contains(out, "FTP disconnected!\n")) << out;
    EXPECT_TRUE(Contains(out, "Connection timed out.")) << out;
    EXPECT_EQ(Cli("backup --network --timeout 0", &out), 2) << out;

    StoreAccount("127.0.0.1", silent.Port(), dmAuto, 1);
    TMainForm& f = OpenOnNetwork();
    f.btnRestore->click();
    EXPECT_EQ(Seen, (std::vector<std::string>{"Start Restore...", "FTP disconnected!"}));
    EXPECT_TRUE(Exceptions.empty());

    // The default time-outs are long; the close must not wait for them.
    Form.reset();
    StoreAccount("127.0.0.1", silent.Port());
    TMainForm& g = OpenOnNetwork();
    bool closed = false;
    Application->OnProcessMessages = [&] {
        if (!closed && g.Commands().Running()) {
            closed = true;
            g.close();
        }
    };
    start = std::chrono::steady_clock::now();
    g.btnBackup->click();
    Application->OnProcessMessages = nullptr;
    EXPECT_TRUE(closed);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_TRUE(g.Commands().Cancelled());
    EXPECT_FALSE(g.Commands().Running());
    EXPECT_TRUE(Exceptions.empty());
}

// After "FTP disconnected!" the CLI prints the reason the client has.
TEST_F(ServiceTest, TheCommandLineSaysWhyTheLoginFailed) {
    StartServer();
    TSilentServer unused;
    struct Case {
        const char* name;
        std::string host;
        int port;
        std::string account;
        const char* reason;
    } cases[] = {
        {"wrong key", "127.0.0.1", Server->Port(), "alice-9999999999", "530 "},
        {"refused", "127.0.0.1", 1, "alice-0123456789", "Connection refused."},
        {"no such host", "no-such-host.invalid", 21, "alice-0123456789", "Host not found."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StoreAccount(c.host, c.port, dmAuto, 5, c.account);
        std::string out;
        EXPECT_EQ(Cli("restore --network", &out), 1) << out;
        const size_t disconnected = out.find("FTP disconnected!\n");
        ASSERT_NE(disconnected, std::string::npos) << out;
        EXPECT_NE(out.find(c.reason, disconnected), std::string::npos) << out;
        EXPECT_FALSE(Contains(out, "0123456789")) << "no message shows the key";
    }
}

// The gauge follows a download as it follows an upload.
TEST_F(ServiceTest, TheGaugeFollowsTheDownload) {
    StartServer();
    MakeBigFavorites();
    std::string out;
    ASSERT_EQ(Cli("backup --network", &out), 0) << out;
    EmptyFavorites();
    TMainForm& f = OpenOnNetwork();
    std::vector<int> percents;
    Application->OnProcessMessages = [&] {
        if (f.IdFTP1->DataChannel() && !f.CGauge1->isHidden()) percents.push_back(f.CGauge1->PercentDone());
    };
    f.btnRestore->click();
    Application->OnProcessMessages = nullptr;
    ASSERT_TRUE(Exceptions.empty()) << Exceptions[0];
    ASSERT_FALSE(percents.empty());
    EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
    EXPECT_EQ(percents.back(), 100);
    EXPECT_LT(percents.front(), 100);

    // The command line's percentage (shown on a terminal) too.
    EmptyFavorites();
    ASSERT_EQ(Shell("script -qec '" + kCli + " restore --network' /dev/null", &out), 0) << out;
    const size_t transfer = out.find("Start transfers...");
    ASSERT_NE(transfer, std::string::npos) << out;
    const size_t full = out.find("Start transfers... 100%", transfer);
    EXPECT_NE(full, std::string::npos) << out;
    EXPECT_LT(full, out.find("Transfers complete!")) << out;
}

// Another account holding the usual name of the private temporary folder
// does not stop a network backup; a per-user runtime folder is used first.
TEST_F(ServiceTest, ASquattedTemporaryFolderDoesNotStopABackup) {
    StartServer();
    MakeFavorites();
    const fs::path usual = Root / "tmp" / ("corvaline-" + std::to_string(::geteuid()));
    if (::geteuid() == 0) {
        fs::create_directories(usual);
        ASSERT_EQ(::chown(usual.c_str(), 65534, 65534), 0);
        ::chmod(usual.c_str(), 0777);
    } else {
        fs::create_directories(Root / "elsewhere");
        fs::create_directory_symlink(Root / "elsewhere", usual);
    }
    std::string out;
    ASSERT_EQ(Cli("backup --network", &out), 0) << out;
    EXPECT_EQ(EntryNames(Server->File("qor.bak")), LinkNames());
    EXPECT_TRUE(fs::is_empty(usual)) << "nothing was written into the other account's folder";

    TMainForm& f = OpenOnNetwork();
    f.btnBackup->click();
    ASSERT_TRUE(Exceptions.empty()) << Exceptions[0];
    const fs::path tmpZip = f.ArchiveName;
    EXPECT_NE(tmpZip.parent_path().parent_path(), usual);
    struct stat st {};
    ASSERT_EQ(::lstat(tmpZip.parent_path().parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // $XDG_RUNTIME_DIR, when it is the user's, comes first.
    Form.reset();
    fs::create_directories(Root / "run");
    ::chmod((Root / "run").c_str(), 0700);
    SaveEnv("XDG_RUNTIME_DIR", (Root / "run").string());
    TMainForm& g = OpenOnNetwork();
    g.btnBackup->click();
    EXPECT_EQ(fs::path(g.ArchiveName).parent_path().parent_path(), Root / "run" / "corvaline");
    EXPECT_EQ(fs::path(g.ArchiveName).filename(), "tmp.zip");
    EXPECT_EQ(EntryNames(Server->File("qor.bak")), LinkNames());
}
