// corvaline-cli backing up to a real WebDAV server (Apache mod_dav over
// TLS on 127.0.0.1) as a user would: the account names a davs:// URL, the
// backup and its dated copies land on the server, curl reads them back
// byte-exact, what curl uploads is restored, and a refused login or a
// stopped server is a failure that writes nothing and shows no password.
#include <gtest/gtest.h>

#include "net/cli_target_support.h"
#include "net/dav_support.h"

using namespace nettest;
using shelltest::Quote;
using shelltest::RunResult;
using shelltest::Sh;

namespace {

class CliDav : public CliTargetTest {
protected:
    void SetUp() override {
        if (!ApacheAvailable()) GTEST_SKIP() << "Apache with mod_dav is not installed";
        if (!shelltest::HaveTool("curl")) GTEST_SKIP() << "curl is not installed";
        MakeHome();
        FCerts = std::make_unique<Certs>();
        FServer = std::make_unique<DavServer>("apache", *FCerts);
    }
    std::string Url() const { return "davs://alice@127.0.0.1:" + std::to_string(FServer->Port()) + "/"; }
    RunResult Account(const std::string& password) {
        const fs::path pw = FDir.Path() / "pw";
        std::ofstream(pw) << password << "\n";
        return RunCli("account --url " + Quote(Url()) + " --password-file " + Quote(pw.string()) +
                      " --cacert " + Quote(FCerts->CA()));
    }
    RunResult Curl(const std::string& args) {
        return Sh("curl -sS --fail --cacert " + Quote(FCerts->CA()) + " -u " +
                  Quote(std::string(DavServer::User) + ":" + DavServer::Password) + " " + args);
    }
    std::string ServerUrl(const std::string& name) const {
        return "https://127.0.0.1:" + std::to_string(FServer->Port()) + "/" + name;
    }
    bool ServerEmpty() const { return fs::is_empty(FServer->Root()); }
    std::unique_ptr<Certs> FCerts;
    std::unique_ptr<DavServer> FServer;
};

TEST_F(CliDav, BackupKeepRestoreAndPeersReadWhatWeWrote) {
    RunResult r = Account(DavServer::Password);
    ASSERT_EQ(r.Status, 0) << r.Output;
    r = RunCli("account --test");
    EXPECT_EQ(r.Status, 0) << r.Output;
    EXPECT_NE(r.Output.find("TLS"), std::string::npos) << r.Output;

    const std::vector<std::string> dated = BackUpThreeTimesKeepingTwo(FServer->Root(), DavServer::Password);
    ASSERT_EQ(dated.size(), 2u);

    // What we uploaded, curl fetches byte-exact, and Python reads as a ZIP
    // with the three favorites.
    const fs::path fetched = FDir.Path() / "fetched.zip";
    ASSERT_EQ(Curl("-o " + Quote(fetched.string()) + " " + ServerUrl("qor.bak")).Status, 0);
    EXPECT_EQ(ReadFile(fetched.string()), ReadFile((FServer->Root() / "qor.bak").string()));
    r = Sh(std::string(kPython) + " -c 'import sys,zipfile; print(sorted(zipfile.ZipFile(sys.argv[1]).namelist()))' " +
           Quote(fetched.string()));
    EXPECT_NE(r.Output.find("'a.url', 'b.url', 'c.url'"), std::string::npos) << r.Output;

    // An archive another program made and curl uploaded is what a restore
    // brings back; a dated copy restores by name.
    ASSERT_EQ(Curl("-T " + Quote(PeerArchive().string()) + " " + ServerUrl("qor.bak")).Status, 0);
    ExpectPeerAndDatedRestore(dated[0]);
}

TEST_F(CliDav, RefusedLoginAndStoppedServerAreFailures) {
    RunResult r = Account("not the password");
    ASSERT_EQ(r.Status, 0) << r.Output;
    r = RunCli("backup --network" + FavoritesArg());
    EXPECT_EQ(r.Status, 1) << r.Output;
    EXPECT_NE(r.Output.find("refused"), std::string::npos) << r.Output;
    EXPECT_EQ(r.Output.find("not the password"), std::string::npos) << r.Output;
    EXPECT_TRUE(ServerEmpty());

    ASSERT_EQ(Account(DavServer::Password).Status, 0);
    r = RunCli("restore --network" + FavoritesArg());
    EXPECT_EQ(r.Status, 1) << r.Output;
    EXPECT_NE(r.Output.find("There is no backup on the server yet"), std::string::npos) << r.Output;

    FServer->Stop();
    r = RunCli("backup --network" + FavoritesArg());
    EXPECT_EQ(r.Status, 1) << r.Output;
}

}  // namespace
