// corvaline-cli backing up to OpenSSH's sshd over SFTP (127.0.0.1) as a
// user would: the first contact shows the host key to pin, the backup and
// its dated copies land on the server, the `sftp` client reads them back
// byte-exact, what `sftp` uploads is restored, and a server whose host key
// changed gets no login and no backup.
#include <gtest/gtest.h>
#include <pwd.h>

#include "net/cli_target_support.h"
#include "net/sftp_support.h"

using namespace nettest;
using shelltest::Quote;
using shelltest::RunResult;
using shelltest::Sh;

namespace {

std::string UserName() {
    const passwd* p = ::getpwuid(::geteuid());
    return p ? p->pw_name : "root";
}

class CliSftp : public CliTargetTest {
protected:
    void SetUp() override {
        if (!SshdAvailable()) GTEST_SKIP() << "needs OpenSSH's sshd, sftp and ssh-keygen (openssh-server)";
        MakeHome();
        // The user's own key, where ssh keeps it.
        MakeKey((Home() / ".ssh/id_ed25519").string());
        FAuthorized = (FDir.Path() / "authorized_keys").string();
        WriteFile(FAuthorized, ReadFile((Home() / ".ssh/id_ed25519.pub").string()));
        Start();
    }
    void Start(const std::string& hostKey = "") {
        FServer.reset();
        SshdOptions o;
        o.AuthorizedKeys = FAuthorized;
        o.HostKey = hostKey;
        FServer = std::make_unique<SshdServer>(o);
    }
    std::string Url() const {
        return "sftp://" + UserName() + "@127.0.0.1:" + std::to_string(FServer->Port()) + FServer->Folder();
    }
    std::string HostKeyFingerprint() const {
        const fs::path pub = FDir.Path() / "host.pub";
        WriteFile(pub.string(), FServer->HostKey() + "\n");
        return KeyFingerprint(pub.string());
    }
    // OpenSSH's sftp client with the same key, trusting this server only.
    RunResult SftpBatch(const std::string& commands) {
        const fs::path known = FDir.Path() / "peer_known_hosts";
        WriteFile(known.string(), FServer->KnownHostsLine());
        const fs::path batch = FDir.Path() / "batch";
        WriteFile(batch.string(), commands);
        return Sh("sftp -q -b " + Quote(batch.string()) + " -P " + std::to_string(FServer->Port()) +
                  " -i " + Quote((Home() / ".ssh/id_ed25519").string()) + " -o BatchMode=yes" +
                  " -o UserKnownHostsFile=" + Quote(known.string()) + " -o GlobalKnownHostsFile=/dev/null " +
                  Quote(UserName() + "@127.0.0.1"));
    }
    bool ServerEmpty() const { return fs::is_empty(FServer->Folder()); }
    std::string FAuthorized;
    std::unique_ptr<SshdServer> FServer;
};

TEST_F(CliSftp, PinBackupKeepRestoreAndTheSftpClientAgrees) {
    RunResult r = RunCli("account --url " + Quote(Url()));
    ASSERT_EQ(r.Status, 0) << r.Output;
    // First contact: not trusted yet, and the fingerprint to check and pin is shown.
    const std::string fingerprint = HostKeyFingerprint();
    r = RunCli("account --test");
    EXPECT_NE(r.Status, 0) << r.Output;
    EXPECT_NE(r.Output.find(fingerprint), std::string::npos) << r.Output;
    r = RunCli("backup --network" + FavoritesArg());
    EXPECT_EQ(r.Status, 1) << r.Output;
    EXPECT_TRUE(ServerEmpty());

    ASSERT_EQ(RunCli("account --host-key " + Quote(fingerprint)).Status, 0);
    r = RunCli("account --test");
    EXPECT_EQ(r.Status, 0) << r.Output;

    const std::vector<std::string> dated = BackUpThreeTimesKeepingTwo(FServer->Folder(), "");
    ASSERT_EQ(dated.size(), 2u);

    // The sftp client fetches what we uploaded byte-exact ...
    const fs::path fetched = FDir.Path() / "fetched.zip";
    r = SftpBatch("get " + FServer->Folder() + "qor.bak " + fetched.string() + "\n");
    ASSERT_EQ(r.Status, 0) << r.Output;
    EXPECT_EQ(ReadFile(fetched.string()), ReadFile(FServer->Folder() + "qor.bak"));
    // ... and what it uploads (an archive Python made) is what a restore
    // brings back; a dated copy restores by name.
    r = SftpBatch("put " + PeerArchive().string() + " " + FServer->Folder() + "qor.bak\n");
    ASSERT_EQ(r.Status, 0) << r.Output;
    ExpectPeerAndDatedRestore(dated[0]);
}

TEST_F(CliSftp, AChangedHostKeyGetsNoLoginAndNoBackup) {
    const std::string pinned = HostKeyFingerprint();
    ASSERT_EQ(RunCli("account --url " + Quote(Url()) + " --host-key " + Quote(pinned)).Status, 0);
    ASSERT_EQ(RunCli("backup --network" + FavoritesArg()).Status, 0);

    // The server answers with another host key (it comes back on another
    // port and folder: the account follows it, keeping its pin).
    const fs::path otherKey = FDir.Path() / "other_host_key";
    MakeKey(otherKey.string());
    Start(otherKey.string());
    ASSERT_NE(HostKeyFingerprint(), pinned);
    ASSERT_EQ(RunCli("account --url " + Quote(Url()) + " --host-key " + Quote(pinned)).Status, 0);
    RunResult r = RunCli("backup --network" + FavoritesArg());
    EXPECT_EQ(r.Status, 1) << r.Output;
    EXPECT_NE(r.Output.find("posing"), std::string::npos) << r.Output;
    const std::string log = FServer->Log();
    EXPECT_EQ(log.find("userauth-request"), std::string::npos) << log;
    EXPECT_TRUE(ServerEmpty());
}

}  // namespace
