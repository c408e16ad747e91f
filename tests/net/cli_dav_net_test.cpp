// corvaline-cli backing up to a real WebDAV server (Apache mod_dav over
// TLS on 127.0.0.1) as a user would: the account names a davs:// URL, the
// backup and its dated copies land on the server, curl reads them back
// byte-exact, what curl uploads is restored, and a refused login or a
// stopped server is a failure that writes nothing and shows no password.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "net/dav_support.h"
#include "support/shell_util.h"

using namespace nettest;
using shelltest::kCli;
using shelltest::Quote;
using shelltest::RunResult;
using shelltest::Sh;

namespace {

class CliDav : public ::testing::Test {
protected:
    void SetUp() override {
        if (!ApacheAvailable()) GTEST_SKIP() << "Apache with mod_dav is not installed";
        if (!shelltest::HaveTool("curl")) GTEST_SKIP() << "curl is not installed";
        fs::create_directories(FDir.Path() / "config");
        fs::create_directories(FDir.Path() / "tmp");
        fs::create_directories(Favorites());
        for (const char* n : {"a.url", "b.url", "c.url"})
            std::ofstream(Favorites() / n) << "[InternetShortcut]\r\nURL=https://example.org/" << n << "\r\n";
        FCerts = std::make_unique<Certs>();
        FServer = std::make_unique<DavServer>("apache", *FCerts);
    }
    fs::path Favorites() const { return FDir.Path() / "fav"; }
    std::string Url() const { return "davs://alice@127.0.0.1:" + std::to_string(FServer->Port()) + "/"; }
    // corvaline-cli with its own home, configuration and temporary folders.
    RunResult RunCli(const std::string& args) {
        const std::string env = "env HOME=" + Quote(FDir.Path().string()) +
                                " XDG_CONFIG_HOME=" + Quote((FDir.Path() / "config").string()) +
                                " TMPDIR=" + Quote((FDir.Path() / "tmp").string()) +
                                " XDG_RUNTIME_DIR= CORVALINE_PASSWORD= ";
        return Sh(env + Quote(kCli) + " " + args);
    }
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
    std::set<std::string> ServerFiles() const {
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(FServer->Root())) names.insert(e.path().filename().string());
        return names;
    }
    TempDir FDir;
    std::unique_ptr<Certs> FCerts;
    std::unique_ptr<DavServer> FServer;
};

TEST_F(CliDav, BackupKeepRestoreAndPeersReadWhatWeWrote) {
    RunResult r = Account(DavServer::Password);
    ASSERT_EQ(r.Status, 0) << r.Output;
    r = RunCli("account --test");
    EXPECT_EQ(r.Status, 0) << r.Output;
    EXPECT_NE(r.Output.find("TLS"), std::string::npos) << r.Output;

    for (int i = 0; i < 3; ++i) {
        if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // a new name each second
        r = RunCli("backup --network --keep 2 --favorites " + Quote(Favorites().string()));
        ASSERT_EQ(r.Status, 0) << r.Output;
        EXPECT_EQ(r.Output.find(DavServer::Password), std::string::npos);
    }
    std::set<std::string> files = ServerFiles();
    std::vector<std::string> dated;
    for (const std::string& f : files)
        if (f.rfind("qor-", 0) == 0) dated.push_back(f);
    EXPECT_EQ(files.count("qor.bak"), 1u);
    ASSERT_EQ(dated.size(), 2u);
    EXPECT_EQ(files.size(), 3u);  // no .part left

    // What we uploaded, curl fetches byte-exact, and Python reads as a ZIP
    // with the three favorites.
    const fs::path fetched = FDir.Path() / "fetched.zip";
    ASSERT_EQ(Curl("-o " + Quote(fetched.string()) + " " + ServerUrl("qor.bak")).Status, 0);
    EXPECT_EQ(ReadFile(fetched.string()), ReadFile((FServer->Root() / "qor.bak").string()));
    r = Sh(std::string(kPython) + " -c 'import sys,zipfile; print(sorted(zipfile.ZipFile(sys.argv[1]).namelist()))' " +
           Quote(fetched.string()));
    EXPECT_NE(r.Output.find("'a.url', 'b.url', 'c.url'"), std::string::npos) << r.Output;

    // An archive another program made and curl uploaded is what a restore brings back.
    const fs::path other = FDir.Path() / "other";
    fs::create_directories(other);
    std::ofstream(other / "from-peer.url") << "[InternetShortcut]\r\nURL=https://peer.example/\r\n";
    r = Sh("cd " + Quote(other.string()) + " && " + kPython +
           " -c 'import zipfile; z=zipfile.ZipFile(\"peer.zip\",\"w\",zipfile.ZIP_DEFLATED); "
           "z.write(\"from-peer.url\"); z.close()'");
    ASSERT_EQ(r.Status, 0) << r.Output;
    ASSERT_EQ(Curl("-T " + Quote((other / "peer.zip").string()) + " " + ServerUrl("qor.bak")).Status, 0);
    r = RunCli("restore --network --favorites " + Quote(Favorites().string()));
    EXPECT_EQ(r.Status, 0) << r.Output;
    EXPECT_TRUE(fs::exists(Favorites() / "from-peer.url"));

    // A dated copy, chosen by name.
    fs::remove(Favorites() / "b.url");
    r = RunCli("restore --network --from " + dated[0] + " --favorites " + Quote(Favorites().string()));
    EXPECT_EQ(r.Status, 0) << r.Output;
    EXPECT_TRUE(fs::exists(Favorites() / "b.url"));
}

TEST_F(CliDav, RefusedLoginAndStoppedServerAreFailures) {
    RunResult r = Account("not the password");
    ASSERT_EQ(r.Status, 0) << r.Output;
    r = RunCli("backup --network --favorites " + Quote(Favorites().string()));
    EXPECT_EQ(r.Status, 1) << r.Output;
    EXPECT_NE(r.Output.find("refused"), std::string::npos) << r.Output;
    EXPECT_EQ(r.Output.find("not the password"), std::string::npos) << r.Output;
    EXPECT_TRUE(ServerFiles().empty());

    ASSERT_EQ(Account(DavServer::Password).Status, 0);
    r = RunCli("restore --network --favorites " + Quote(Favorites().string()));
    EXPECT_EQ(r.Status, 1) << r.Output;
    EXPECT_NE(r.Output.find("There is no backup on the server yet"), std::string::npos) << r.Output;

    FServer->Stop();
    r = RunCli("backup --network --favorites " + Quote(Favorites().string()));
    EXPECT_EQ(r.Status, 1) << r.Output;
}

}  // namespace
