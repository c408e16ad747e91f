// The SFTP store against OpenSSH's sshd on 127.0.0.1 (scripts/sshd-server),
// with the `sftp` client as a peer, and against servers that stay silent,
// are cut or stopped mid-transfer, change their host key or run out of
// room. Skipped when sshd is not installed.
#include <gtest/gtest.h>
#include <pwd.h>

#include <thread>

#include "net/RemoteStore.h"
#include "sftp_support.h"
#include "support/shell_util.h"

using namespace corvaline;
using nettest::TempDir;

namespace {

std::string UserName() {
    const passwd* p = ::getpwuid(::geteuid());
    return p ? p->pw_name : "root";
}

// Client keys shared by the tests: two the server accepts (one for the
// agent), two it accepts but which are locked by a passphrase (in OpenSSH's
// format and in the PEM format, whose reader would ask on the terminal),
// one it does not know.
struct Keys {
    TempDir Dir;
    std::string Plain = Dir / "id_plain", Agent = Dir / "id_agent", Locked = Dir / "id_locked", LockedPem = Dir / "id_locked_pem",
                Other = Dir / "id_other", Authorized = Dir / "authorized_keys";
    Keys() {
        nettest::MakeKey(Plain);
        nettest::MakeKey(Agent);
        nettest::MakeKey(Locked, "locked passphrase");
        nettest::MakeKey(LockedPem, "locked passphrase", "rsa-pem");
        nettest::MakeKey(Other);
        nettest::WriteFile(Authorized, nettest::ReadFile(Plain + ".pub") + nettest::ReadFile(Agent + ".pub") +
                                           nettest::ReadFile(Locked + ".pub") + nettest::ReadFile(LockedPem + ".pub"));
    }
};

class Sftp : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (nettest::SshdAvailable()) FKeys = new Keys;
    }
    static void TearDownTestSuite() {
        delete FKeys;
        FKeys = nullptr;
    }
    void SetUp() override {
        if (!nettest::SshdAvailable()) GTEST_SKIP() << "needs OpenSSH's sshd, sftp and ssh-keygen (openssh-server)";
        StartServer();
    }
    void StartServer(nettest::SshdOptions o = {}) {
        FServer.reset();
        o.AuthorizedKeys = FKeys->Authorized;
        FServer = std::make_unique<nettest::SshdServer>(o);
        nettest::WriteFile(FKnownHosts, FServer->KnownHostsLine());
    }
    TRemoteTarget Target(int port = 0) const {
        TRemoteTarget t;
        t.Scheme = rsSFTP;
        t.User = UserName();
        t.Host = "127.0.0.1";
        t.Port = port ? port : FServer->Port();
        t.Folder = FServer ? FServer->Folder() : "/";
        t.Url = "sftp://" + t.User + "@127.0.0.1:" + std::to_string(t.Port) + t.Folder;
        return t;
    }
    TRemoteOptions Options() const {
        TRemoteOptions o;
        o.UseAgent = false;
        o.IdentityFiles = {FKeys->Plain};
        o.KnownHostsFile = FKnownHosts;
        o.ConnectTimeoutMs = 5000;
        o.ReadTimeoutMs = 10000;
        return o;
    }
    std::unique_ptr<IRemoteStore> Store(const TRemoteOptions& o) { return MakeSftpStore(Target(), o); }
    std::unique_ptr<IRemoteStore> Store() { return Store(Options()); }
    // The `sftp` client running Batch against the server; its output.
    shelltest::RunResult Peer(const std::string& Batch) {
        nettest::WriteFile(FDir / "batch", Batch);
        return shelltest::Sh("sftp -q -b " + shelltest::Quote(FDir / "batch") + " -i " +
                             shelltest::Quote(FKeys->Plain) + " -o IdentitiesOnly=yes -o BatchMode=yes" +
                             " -o UserKnownHostsFile=" + shelltest::Quote(FKnownHosts) + " -P " +
                             std::to_string(FServer->Port()) + " " + UserName() + "@127.0.0.1");
    }
    std::string Remote(const std::string& name) const { return FServer->Folder() + name; }

    static Keys* FKeys;
    TempDir FDir;
    std::string FKnownHosts = FDir / "known_hosts";
    std::unique_ptr<nettest::SshdServer> FServer;
};

Keys* Sftp::FKeys = nullptr;

// ------------------------------------------------------------- transfers

TEST_F(Sftp, RoundTripsAreByteExactAndTheSftpClientAgrees) {
    const int fds = nettest::OpenFdCount();
    auto store = Store();
    store->Connect();
    EXPECT_TRUE(store->Connected());
    EXPECT_EQ(store->Security().rfind("SSH (ssh-ed25519", 0), 0u) << store->Security();
    int64_t begun = -1, last = -1, ended = 0;
    store->OnWorkBegin = [&](TWorkMode, int64_t max) { begun = max; };
    store->OnWork = [&](TWorkMode, int64_t n) { last = n; };
    store->OnWorkEnd = [&](TWorkMode) { ++ended; };
    // Larger than every buffer and request, and not a multiple of them.
    for (int64_t size : {int64_t{0}, int64_t{1}, int64_t{(9 << 20) + 77}}) {
        SCOPED_TRACE(size);
        const std::string up = FDir / "up.bin", down = FDir / "down.bin";
        nettest::WriteRandomFile(up, size, static_cast<uint64_t>(size) + 1);
        store->Put(up, "qor.bak.part");
        EXPECT_EQ(begun, size);
        EXPECT_EQ(last, size == 0 ? last : size);
        EXPECT_EQ(store->Size("qor.bak.part"), size);
        EXPECT_EQ(nettest::Sha256(Remote("qor.bak.part")), nettest::Sha256(up));
        store->Get("qor.bak.part", down);
        EXPECT_EQ(begun, size);
        EXPECT_EQ(nettest::Sha256(down), nettest::Sha256(up));
    }
    EXPECT_EQ(ended, 6);
    // What we put, sftp gets; what sftp puts, we get.
    const std::string theirs = FDir / "theirs.bin";
    nettest::WriteRandomFile(theirs, (3 << 20) + 5, 99);
    auto r = Peer("get " + Remote("qor.bak.part") + " " + (FDir / "peer.bin") + "\nput " + theirs + " " +
                  Remote("theirs.bin") + "\n");
    ASSERT_EQ(r.Status, 0) << r.Output;
    EXPECT_EQ(nettest::Sha256(FDir / "peer.bin"), nettest::Sha256(FDir / "up.bin"));
    store->Get("theirs.bin", FDir / "back.bin");
    EXPECT_EQ(nettest::Sha256(FDir / "back.bin"), nettest::Sha256(theirs));

    // The listing: plain files with their sizes and times, no folders.
    ::mkdir(Remote("sub").c_str(), 0755);
    auto files = store->List();
    std::map<std::string, TRemoteFile> byName;
    for (const auto& f : files) byName[f.Name] = f;
    EXPECT_EQ(byName.size(), 2u);
    EXPECT_EQ(byName["theirs.bin"].Size, (3 << 20) + 5);
    EXPECT_NEAR(static_cast<double>(byName["theirs.bin"].ModTime), static_cast<double>(::time(nullptr)), 120);
    EXPECT_EQ(byName.count("sub"), 0u);
    store->Disconnect();
    EXPECT_FALSE(store->Connected());
    // A normal disconnect leaves no socket behind either.
    store->Connect();
    store.reset();
    EXPECT_EQ(nettest::OpenFdCount(), fds);
}

TEST_F(Sftp, RenameReplacesTheTargetAndMissingFilesAreReported) {
    auto store = Store();
    store->Connect();
    nettest::WriteFile(Remote("qor.bak"), "old backup");
    nettest::WriteFile(FDir / "new", "the new backup");
    store->Put(FDir / "new", "qor.bak.part");
    store->Rename("qor.bak.part", "qor.bak");
    EXPECT_EQ(nettest::ReadFile(Remote("qor.bak")), "the new backup");
    EXPECT_FALSE(std::filesystem::exists(Remote("qor.bak.part")));
    // Nothing left beside it.
    EXPECT_EQ(store->List().size(), 1u);

    EXPECT_THROW(store->Rename("missing", "qor.bak"), ERemoteNotFound);
    EXPECT_EQ(nettest::ReadFile(Remote("qor.bak")), "the new backup");
    EXPECT_THROW(store->Size("missing"), ERemoteNotFound);
    EXPECT_THROW(store->Get("missing", FDir / "x"), ERemoteNotFound);
    store->Delete("qor.bak");
    EXPECT_FALSE(std::filesystem::exists(Remote("qor.bak")));
    EXPECT_NO_THROW(store->Delete("qor.bak"));
    // A name is a name, never a path.
    EXPECT_THROW(store->Size("../etc/passwd"), EIdException);
    EXPECT_TRUE(store->Connected());
}

// A server without the atomic rename: the old copy is put aside, the new
// one renamed in, and only then the old one removed.
TEST_F(Sftp, WithoutPosixRenameTheOldCopyStaysUntilTheNewOneIsIn) {
    nettest::SshdOptions o;
    o.Subsystem = shelltest::kPython + " " + CORVALINE_SOURCE_DIR + "/tests/net/sftp_no_posix_rename.py";
    StartServer(o);
    auto store = Store();
    store->Connect();
    nettest::WriteFile(Remote("qor.bak"), "old backup");
    nettest::WriteFile(FDir / "new", "the new backup");
    store->Put(FDir / "new", "qor.bak.part");
    store->Rename("qor.bak.part", "qor.bak");
    EXPECT_EQ(nettest::ReadFile(Remote("qor.bak")), "the new backup");
    auto files = store->List();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].Name, "qor.bak");
    // A rename to a free name, and one whose source is missing: the target
    // is untouched.
    store->Rename("qor.bak", "other");
    store->Rename("other", "qor.bak");
    EXPECT_THROW(store->Rename("missing", "qor.bak"), ERemoteNotFound);
    EXPECT_EQ(nettest::ReadFile(Remote("qor.bak")), "the new backup");
    EXPECT_EQ(store->List().size(), 1u);
}

TEST_F(Sftp, DownloadsNeverExceedTheLimitOrTheAnnouncedSize) {
    auto store = Store();
    store->Connect();
    nettest::WriteRandomFile(Remote("big"), 3 << 20, 5);
    store->MaxDownloadSize = 1 << 20;
    int64_t announced = -2;
    store->OnDownloadSize = [&](int64_t n) { announced = n; };
    EXPECT_THROW(store->Get("big", FDir / "big"), EIdFTPTransferTooLarge);
    EXPECT_EQ(announced, 3 << 20);
    EXPECT_TRUE(!std::filesystem::exists(FDir / "big") || std::filesystem::file_size(FDir / "big") <= 1u << 20);
    store->MaxDownloadSize = 0;

    // The file changes on the server between its size and its data: a file
    // that grows is cut at the announced size, one that shrinks is reported
    // short. Either way the store raises instead of calling it done.
    struct Case {
        const char* Name;
        std::function<void()> Change;
        bool Grows;
    };
    const std::string file = Remote("moving");
    for (const Case& c : {Case{"grows", [&] { std::ofstream(file, std::ios::app) << "more data"; }, true},
                          Case{"shrinks", [&] { std::filesystem::resize_file(file, 1000); }, false}}) {
        SCOPED_TRACE(c.Name);
        nettest::WriteRandomFile(file, (2 << 20) + 3, 6);
        store->OnDownloadSize = [&](int64_t) { c.Change(); };
        if (c.Grows) {
            EXPECT_THROW(store->Get("moving", FDir / "moving"), EIdFTPTransferTooLarge);
            EXPECT_LE(std::filesystem::file_size(FDir / "moving"), (2u << 20) + 3);
        } else {
            try {
                store->Get("moving", FDir / "moving");
                ADD_FAILURE() << "a short download was called complete";
            } catch (const EIdFTPTransferIncomplete& e) {
                EXPECT_EQ(e.Received, 1000);
                EXPECT_EQ(e.Expected, (2 << 20) + 3);
            }
        }
    }
    // The session is still usable after each refusal.
    store->OnDownloadSize = nullptr;
    nettest::WriteFile(Remote("small"), "ok");
    store->Get("small", FDir / "small");
    EXPECT_EQ(nettest::ReadFile(FDir / "small"), "ok");
}

TEST_F(Sftp, AFullDiskOnTheServerIsReportedAsSuch) {
    if (::geteuid() != 0) GTEST_SKIP() << "the server's small disk needs root";
    nettest::SshdOptions o;
    o.SmallFolderKiB = 512;
    StartServer(o);
    auto target = Target();
    target.Folder = FServer->Folder() + "small/";
    auto store = MakeSftpStore(target, Options());
    store->Connect();
    nettest::WriteRandomFile(FDir / "big", 4 << 20, 8);
    EXPECT_THROW(store->Put(FDir / "big", "qor.bak.part"), ERemoteNoSpace);
}

// --------------------------------------------------------- authentication

TEST_F(Sftp, LogsInWithTheAgentAKeyFileOrThePasswordInThatOrder) {
    const bool root = ::geteuid() == 0;
    nettest::SshdOptions o;
    const std::string password = "s3cret pass:word";
    if (root) o.Password = password;
    StartServer(o);
    nettest::SshAgent agent;
    ASSERT_TRUE(agent.Add(FKeys->Agent));
    const char* saved = ::getenv("SSH_AUTH_SOCK");
    const std::string savedSock = saved ? saved : "";
    ::setenv("SSH_AUTH_SOCK", agent.Socket().c_str(), 1);
    struct Case {
        const char* Name;
        bool UseAgent;
        std::vector<std::string> Files;
        std::string Password;
        const char* Method;  // the server's log names the accepted method
        std::string Key;     // and the key
    };
    std::vector<Case> cases = {
        {"agent", true, {FDir / "none"}, "", "Accepted publickey", FKeys->Agent},
        {"key file", false, {FKeys->Other, FKeys->Plain}, "", "Accepted publickey", FKeys->Plain},
    };
    if (root)
        cases.push_back({"locked keys skipped, then password", false, {FKeys->Locked, FKeys->LockedPem}, password,
                         "Accepted password", ""});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        auto o2 = Options();
        o2.UseAgent = c.UseAgent;
        o2.IdentityFiles = c.Files;
        o2.Password = c.Password;
        auto store = Store(o2);
        ASSERT_NO_THROW(store->Connect());
        EXPECT_TRUE(store->Connected());
        nettest::WriteFile(FDir / "f", c.Name);
        store->Put(FDir / "f", "f");
        EXPECT_EQ(nettest::ReadFile(Remote("f")), c.Name);
        const std::string log = FServer->Log();
        const size_t last = log.rfind("Accepted ");
        ASSERT_NE(last, std::string::npos);
        const std::string line = log.substr(last, log.find('\n', last) - last);
        EXPECT_EQ(line.rfind(c.Method, 0), 0u) << line;
        if (!c.Key.empty()) {
            EXPECT_NE(line.find(nettest::KeyFingerprint(c.Key + ".pub")), std::string::npos) << line;
        }
    }

    // Everything refused: the message names what was tried, never the password.
    auto refused = Options();
    refused.UseAgent = true;
    refused.IdentityFiles = {FKeys->Other, FKeys->Locked, FKeys->LockedPem};
    refused.Password = "wrong password 123";
    ::setenv("SSH_AUTH_SOCK", (FDir / "no-agent").c_str(), 1);
    try {
        Store(refused)->Connect();
        ADD_FAILURE() << "a refused login connected";
    } catch (const ERemoteAuthError& e) {
        const std::string m = e.Message;
        EXPECT_NE(m.find("agent"), std::string::npos) << m;
        EXPECT_NE(m.find("id_other"), std::string::npos) << m;
        EXPECT_NE(m.find("id_locked "), std::string::npos) << m;
        EXPECT_NE(m.find("id_locked_pem"), std::string::npos) << m;
        EXPECT_EQ(m.find("wrong password"), std::string::npos) << m;
        if (root) {
            EXPECT_NE(m.find("password"), std::string::npos) << m;
        }
    }
    if (saved) ::setenv("SSH_AUTH_SOCK", savedSock.c_str(), 1);
    else ::unsetenv("SSH_AUTH_SOCK");
}

// ------------------------------------------------------------- host keys

TEST_F(Sftp, HostKeysAreCheckedBeforeAnyLogin) {
    // The server's key as ssh-keygen shows it.
    nettest::WriteFile(FDir / "host.pub", FServer->HostKey() + "\n");
    const std::string fingerprint = nettest::KeyFingerprint(FDir / "host.pub");
    ASSERT_EQ(fingerprint.rfind("SHA256:", 0), 0u);

    // Known: connects, and shows the fingerprint.
    auto store = Store();
    store->Connect();
    EXPECT_EQ(store->Fingerprint(), fingerprint);
    store->Disconnect();

    // Unknown (an empty or missing known-hosts file): refused with the
    // fingerprint to pin, and no file written.
    nettest::WriteFile(FKnownHosts, "");
    for (const std::string& file : {FKnownHosts, FDir / "missing_known_hosts"}) {
        auto o = Options();
        o.KnownHostsFile = file;
        try {
            Store(o)->Connect();
            ADD_FAILURE() << "an unknown server was trusted";
        } catch (const ERemoteIdentityError& e) {
            EXPECT_FALSE(e.Changed);
            EXPECT_EQ(e.Fingerprint, fingerprint);
            EXPECT_NE(e.Message.find(fingerprint), std::string::npos);
        }
    }
    EXPECT_EQ(nettest::ReadFile(FKnownHosts), "");
    EXPECT_FALSE(std::filesystem::exists(FDir / "missing_known_hosts"));
    // Pinned: the known-hosts file does not matter.
    auto pinned = Options();
    pinned.Pinned = fingerprint;
    store = Store(pinned);
    EXPECT_NO_THROW(store->Connect());
    // A pin of another key: someone may be posing as the server.
    pinned.Pinned = "SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
    try {
        Store(pinned)->Connect();
        ADD_FAILURE() << "a server with another key was trusted";
    } catch (const ERemoteIdentityError& e) {
        EXPECT_TRUE(e.Changed);
        EXPECT_EQ(e.Fingerprint, fingerprint);
    }

    // The server comes back with another key while known_hosts holds the
    // old one: refused as changed, and the server saw no login at all.
    const std::string oldLine = FServer->KnownHostsLine();
    nettest::MakeKey(FDir / "other_host_key");
    nettest::SshdOptions o;
    o.HostKey = FDir / "other_host_key";
    StartServer(o);
    const std::string old = oldLine.substr(oldLine.find(' '));
    nettest::WriteFile(FKnownHosts, "[127.0.0.1]:" + std::to_string(FServer->Port()) + old);
    auto withSecrets = Options();
    withSecrets.Password = "never sent";
    try {
        Store(withSecrets)->Connect();
        ADD_FAILURE() << "a changed host key was accepted";
    } catch (const ERemoteIdentityError& e) {
        EXPECT_TRUE(e.Changed);
        EXPECT_EQ(e.Fingerprint, nettest::KeyFingerprint(FDir / "other_host_key.pub"));
        EXPECT_NE(e.Message.find("posing"), std::string::npos) << e.Message;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::string log = FServer->Log();
    EXPECT_NE(log.find("Connection from 127.0.0.1"), std::string::npos) << log;
    EXPECT_EQ(log.find("userauth-request"), std::string::npos) << log;
    // known_hosts was left as it was.
    EXPECT_EQ(nettest::ReadFile(FKnownHosts), "[127.0.0.1]:" + std::to_string(FServer->Port()) + old);
}

// -------------------------------------------------------- hostile servers

TEST_F(Sftp, ASilentServerEndsTheConnectAtTheReadTimeOut) {
    int port = 0;
    const int listener = nettest::ListenLoopback(port);
    auto o = Options();
    o.ReadTimeoutMs = 1500;
    auto store = MakeSftpStore(Target(port), o);
    const int fds = nettest::OpenFdCount();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(store->Connect(), EIdSocketError);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(1400));
    EXPECT_LT(took, std::chrono::seconds(8));
    EXPECT_FALSE(store->Connected());
    EXPECT_EQ(nettest::OpenFdCount(), fds);
    // Abort from another thread ends the same wait at once.
    o.ReadTimeoutMs = 60000;
    auto waiting = MakeSftpStore(Target(port), o);
    std::thread aborter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        waiting->Abort();
    });
    const auto abortStart = std::chrono::steady_clock::now();
    EXPECT_THROW(waiting->Connect(), EIdAborted);
    EXPECT_LT(std::chrono::steady_clock::now() - abortStart, std::chrono::seconds(5));
    aborter.join();
    waiting.reset();
    EXPECT_EQ(nettest::OpenFdCount(), fds);
    ::close(listener);
    // Nobody listening at all.
    EXPECT_THROW(MakeSftpStore(Target(nettest::ClosedPort()), o)->Connect(), EIdSocketError);
}

// A transfer the server breaks off: its session process killed, or stopped
// (then ended by the read time-out, the low-speed limit, or by Abort from
// another thread).
TEST_F(Sftp, ATransferCutOrStalledMidWayFailsAndLeaksNothing) {
    const std::string big = FDir / "big";
    nettest::WriteRandomFile(big, 64 << 20, 3);
    nettest::WriteRandomFile(Remote("remote-big"), 64 << 20, 4);
    enum Way { Kill, StopTimeOut, StopSlow, StopAbort };
    for (Way way : {Kill, StopTimeOut, StopSlow, StopAbort}) {
        for (bool upload : {true, false}) {
            SCOPED_TRACE(std::to_string(way) + (upload ? " upload" : " download"));
            auto o = Options();
            o.ReadTimeoutMs = way == StopAbort || way == StopSlow ? 60000 : 2000;
            if (way == StopSlow) o.LowSpeedSeconds = 2;
            const int fds = nettest::OpenFdCount();
            auto store = Store(o);
            store->Connect();
            bool hit = false;
            std::thread aborter;
            store->OnWork = [&](TWorkMode, int64_t n) {
                if (hit || n < (4 << 20)) return;
                hit = true;
                FServer->SignalSessions(way == Kill ? SIGKILL : SIGSTOP);
                if (way == StopAbort)
                    aborter = std::thread([&] {
                        std::this_thread::sleep_for(std::chrono::milliseconds(500));
                        store->Abort();
                    });
            };
            const auto start = std::chrono::steady_clock::now();
            try {
                if (upload)
                    store->Put(big, "qor.bak.part");
                else
                    store->Get("remote-big", FDir / "down");
                ADD_FAILURE() << "a broken transfer was called complete";
            } catch (const EIdAborted&) {
                EXPECT_EQ(way, StopAbort);
            } catch (const EIdTransferTooSlow&) {
                EXPECT_EQ(way, StopSlow);
            } catch (const EIdSocketError& e) {
                EXPECT_EQ(way, StopTimeOut) << e.Message;
                EXPECT_EQ(e.LastError, 10060);
            } catch (const EIdException& e) {
                EXPECT_EQ(way, Kill) << e.Message;
            }
            EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
            EXPECT_TRUE(hit);
            if (aborter.joinable()) aborter.join();
            EXPECT_FALSE(store->Connected());
            FServer->SignalSessions(SIGKILL);
            if (way == StopAbort) {
                // After an Abort every call raises until the next Connect.
                EXPECT_THROW(store->Size("remote-big"), EIdAborted);
                store->Connect();
                EXPECT_EQ(store->Size("remote-big"), 64 << 20);
                store->Disconnect();
            }
            store.reset();
            EXPECT_EQ(nettest::OpenFdCount(), fds);
        }
    }
}

}  // namespace
