// corvaline-cli over TLS: the account store's TLS settings (policy, pinned
// fingerprint, CA file, "used TLS once"), backup and restore --network and
// account --test against pyftpdlib's TLS handler, and put/get with curl's
// --ssl, --ssl-reqd, --cacert and --pinnedpubkey.
#include <gtest/gtest.h>

#include <filesystem>

#include "net_support.h"
#include "tls_support.h"

using nettest::Certs;
using nettest::FtpServer;
using nettest::TempDir;

namespace {

struct Result {
    int Status;
    std::string Output;  // stdout and stderr
};

// The account text's login: "alice@localhost" with the key's first ten
// characters.
const char* const kAccount = "alice-secretkey123";
const std::vector<std::string> kLogin = {"--user", "alice@localhost", "--password", "secretkey1"};

class CliTls : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (nettest::TlsPeersAvailable()) FCerts = new Certs();
    }
    static void TearDownTestSuite() {
        delete FCerts;
        FCerts = nullptr;
    }
    void SetUp() override {
        if (!FCerts) GTEST_SKIP() << "needs python3-pyftpdlib and python3-openssl";
        std::filesystem::create_directories(FHome.Path() / "home" / "Favorites");
        nettest::WriteFile(FHome / "home/Favorites/site.url",
                           "[InternetShortcut]\r\nURL=https://example.com/\r\n");
    }
    // corvaline-cli with this test's own home and configuration folder.
    Result Cli(const std::string& args) {
        Result r{-1, ""};
        r.Output = nettest::Run("HOME='" + (FHome / "home") + "' XDG_CONFIG_HOME='" +
                                    (FHome / "config") + "' " + CORVALINE_BINARY_DIR +
                                    "/tools/corvaline-cli " + args + " 2>&1 </dev/null",
                                &r.Status);
        return r;
    }
    static std::unique_ptr<FtpServer> Server(const std::string& stem, bool log = false) {
        std::vector<std::string> args = kLogin;
        if (!stem.empty())
            for (const auto& a : FCerts->ServerArgs(stem)) args.push_back(a);
        return std::make_unique<FtpServer>(120, args, log);
    }
    static std::string Url(const FtpServer& s, const std::string& name) {
        return "ftp://alice%40localhost:secretkey1@localhost:" + std::to_string(s.Port()) + "/" +
               name;
    }
    static bool Has(const Result& r, const std::string& text) {
        return r.Output.find(text) != std::string::npos;
    }
    static bool SentUser(const FtpServer& s) {
        return s.Log().find("<- USER") != std::string::npos ||
               s.Log().find("<- user") != std::string::npos;
    }

    TempDir FHome;
    static Certs* FCerts;
};

Certs* CliTls::FCerts = nullptr;

TEST_F(CliTls, AccountStoresAndShowsTheTlsSettings) {
    Result r = Cli(std::string("account ") + kAccount + " --host localhost");
    ASSERT_EQ(r.Status, 0) << r.Output;
    // New accounts use TLS when offered (auto, the default, is not shown).
    EXPECT_FALSE(Has(Cli("account"), "tls:"));
    r = Cli("account --tls required --cacert '" + FCerts->CA() + "' --fingerprint sha256:" +
            std::string(64, 'a'));
    ASSERT_EQ(r.Status, 0) << r.Output;
    r = Cli("account");
    EXPECT_TRUE(Has(r, "tls: required")) << r.Output;
    EXPECT_TRUE(Has(r, "cacert: " + FCerts->CA())) << r.Output;
    EXPECT_TRUE(Has(r, "fingerprint: AA:AA:")) << r.Output;
    r = Cli("account --fingerprint '' --cacert '' --tls off");
    ASSERT_EQ(r.Status, 0) << r.Output;
    r = Cli("account");
    EXPECT_TRUE(Has(r, "tls: off")) << r.Output;
    EXPECT_FALSE(Has(r, "fingerprint:")) << r.Output;
    EXPECT_FALSE(Has(r, "cacert:")) << r.Output;
    for (const char* bad : {"--tls maybe", "--fingerprint AB:CD", "--cacert /nonexistent.pem",
                            "--tls"})
        EXPECT_EQ(Cli(std::string("account ") + bad).Status, 2) << bad;
}

// auto uses TLS when offered and, once it has, refuses a server without it
// (no silent downgrade); the backup comes back from the TLS server.
TEST_F(CliTls, NetworkBackupOverTlsAndNoDowngradeAfterwards) {
    auto tls = Server("server");
    ASSERT_EQ(Cli(std::string("account ") + kAccount + " --host localhost --port " +
                  std::to_string(tls->Port()) + " --cacert '" + FCerts->CA() + "'")
                  .Status,
              0);
    Result r = Cli("backup --network");
    ASSERT_EQ(r.Status, 0) << r.Output;
    EXPECT_TRUE(Has(r, "FTP connected! (TLS 1.3)")) << r.Output;
    EXPECT_TRUE(std::filesystem::exists(tls->Home() / "qor.bak"));
    r = Cli("account");
    EXPECT_TRUE(Has(r, "tls: required")) << r.Output;

    auto plain = Server("", true);
    ASSERT_EQ(Cli("account --port " + std::to_string(plain->Port())).Status, 0);
    r = Cli("backup --network");
    EXPECT_EQ(r.Status, 1) << r.Output;
    EXPECT_TRUE(Has(r, "does not offer TLS")) << r.Output;
    plain->Stop();
    EXPECT_FALSE(SentUser(*plain)) << plain->Log();

    ASSERT_EQ(Cli("account --port " + std::to_string(tls->Port())).Status, 0);
    std::filesystem::remove(FHome.Path() / "home/Favorites/site.url");
    r = Cli("restore --network");
    EXPECT_EQ(r.Status, 0) << r.Output;
    EXPECT_TRUE(std::filesystem::exists(FHome.Path() / "home/Favorites/site.url"));
}

// account --test tells the fingerprint of a self-signed server; pinned, the
// login succeeds.
TEST_F(CliTls, AccountTestShowsTheFingerprintToPin) {
    auto server = Server("selfsigned");
    ASSERT_EQ(Cli(std::string("account ") + kAccount + " --host localhost --port " +
                  std::to_string(server->Port()))
                  .Status,
              0);
    const std::string fp = FCerts->Fingerprint("selfsigned");
    Result r = Cli("account --test");
    EXPECT_EQ(r.Status, 1) << r.Output;
    EXPECT_TRUE(Has(r, "self-signed certificate")) << r.Output;
    EXPECT_TRUE(Has(r, fp)) << r.Output;
    r = Cli("account --fingerprint " + fp + " --test");
    EXPECT_EQ(r.Status, 0) << r.Output;
    EXPECT_TRUE(Has(r, "Logged in over TLS 1.3.")) << r.Output;
}

TEST_F(CliTls, PutAndGetFollowCurlsOptions) {
    auto tls = Server("server");
    auto self = Server("selfsigned");
    auto expired = Server("expired");
    auto plain = Server("", true);
    const std::string source = FHome / "source.bin", back = FHome / "back.bin";
    nettest::WriteRandomFile(source, 300001, 3);
    const std::string ca = " --cacert '" + FCerts->CA() + "' ";

    Result r = Cli("put --ssl-reqd" + ca + source + " '" + Url(*tls, "up.bin") + "'");
    ASSERT_EQ(r.Status, 0) << r.Output;
    EXPECT_EQ(nettest::Sha256((tls->Home() / "up.bin").string()), nettest::Sha256(source));
    r = Cli("get --ssl --passive" + ca + "'" + Url(*tls, "up.bin") + "' " + back);
    ASSERT_EQ(r.Status, 0) << r.Output;
    EXPECT_EQ(nettest::Sha256(back), nettest::Sha256(source));

    r = Cli("put --ssl-reqd --pinnedpubkey " + FCerts->Fingerprint("selfsigned") + " " + source +
            " '" + Url(*self, "p.bin") + "'");
    EXPECT_EQ(r.Status, 0) << r.Output;
    r = Cli("put --ssl-reqd --pinnedpubkey " + FCerts->Fingerprint("server") + " " + source +
            " '" + Url(*self, "q.bin") + "'");
    EXPECT_EQ(r.Status, 1) << r.Output;
    EXPECT_TRUE(Has(r, "not the pinned certificate")) << r.Output;
    r = Cli("put --ssl-reqd" + ca + source + " '" + Url(*expired, "e.bin") + "'");
    EXPECT_EQ(r.Status, 1) << r.Output;
    EXPECT_TRUE(Has(r, "certificate has expired")) << r.Output;

    r = Cli("put --ssl-reqd" + ca + source + " '" + Url(*plain, "x.bin") + "'");
    EXPECT_EQ(r.Status, 1) << r.Output;
    EXPECT_TRUE(Has(r, "does not offer TLS")) << r.Output;
    plain->Stop();
    EXPECT_FALSE(SentUser(*plain)) << plain->Log();
    EXPECT_FALSE(std::filesystem::exists(plain->Home() / "x.bin"));
    EXPECT_EQ(Cli("get --pinnedpubkey nonsense '" + Url(*tls, "up.bin") + "' " + back).Status, 2);
}

}  // namespace
