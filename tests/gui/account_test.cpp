#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "jobs/Account.h"

using namespace corvaline;
namespace fs = std::filesystem;

TEST(Account, LoginFromTheAccountText) {
    struct Case {
        const char* account;
        const char* host;
        const char* user;
        const char* password;
    } cases[] = {
        {"alice-key", "", "alice@corvaline.example", "key"},
        {"alice-0123456789abc", "", "alice@corvaline.example", "0123456789"},
        {"bob-k-e-y", "", "bob@corvaline.example", "k-e-y"},
        {"nodashatallhere", "", "@corvaline.example", "nodashatal"},
        {"-", "", "@corvaline.example", ""},
        {"", "", "@corvaline.example", ""},
        {"carol-pw", "127.0.0.1", "carol@127.0.0.1", "pw"},
    };
    for (const Case& c : cases) {
        TServiceAccount a;
        a.Account = c.account;
        if (*c.host) a.Host = c.host;
        const TFtpLogin login = MakeFtpLogin(a);
        EXPECT_EQ(login.User, c.user) << c.account;
        EXPECT_EQ(login.Password, c.password) << c.account;
        EXPECT_EQ(login.Host, *c.host ? c.host : "corvaline.example");
        EXPECT_EQ(login.Port, 21);
    }
}

class AccountStore : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/corvaline-account-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        Root = pattern;
        File = (Root / "account.ini").string();
    }
    void TearDown() override { fs::remove_all(Root); }
    fs::path Root;
    std::string File;
};

TEST_F(AccountStore, MissingStoreGivesTheDefaults) {
    const TServiceAccount a = LoadServiceAccount(File);
    EXPECT_EQ(a.Account, "");
    EXPECT_EQ(a.Host, "corvaline.example");
    EXPECT_EQ(a.Port, 21);
}

TEST_F(AccountStore, SavedAccountReadsBackAndIsPrivate) {
    TServiceAccount a;
    a.Account = "dave-secretkey42";
    a.Host = "127.0.0.1";
    a.Port = 2121;
    SaveServiceAccount(a, File);
    const TServiceAccount b = LoadServiceAccount(File);
    EXPECT_EQ(b.Account, a.Account);
    EXPECT_EQ(b.Host, a.Host);
    EXPECT_EQ(b.Port, a.Port);
    struct stat st {};
    ASSERT_EQ(stat(File.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Back to the service's own host and port: the overrides go.
    a.Host = "corvaline.example";
    a.Port = 21;
    SaveServiceAccount(a, File);
    const TServiceAccount c = LoadServiceAccount(File);
    EXPECT_EQ(c.Host, "corvaline.example");
    EXPECT_EQ(c.Port, 21);
}

TEST_F(AccountStore, AnUnusablePortFallsBackToTheServicePort) {
    for (const char* port : {"0", "70000", "-3", "ftp"}) {
        std::ofstream(File) << "[Account]\naccount=e-k\nport=" << port << "\n";
        EXPECT_EQ(LoadServiceAccount(File).Port, 21) << port;
    }
}

TEST_F(AccountStore, TheDefaultStoreLivesInTheUserConfigFolder) {
    const char* old = getenv("XDG_CONFIG_HOME");
    const std::string saved = old ? old : "";
    setenv("XDG_CONFIG_HOME", Root.c_str(), 1);
    EXPECT_EQ(AccountStoreFileName(), (Root / "corvaline" / "account.ini").string());
    if (old) setenv("XDG_CONFIG_HOME", saved.c_str(), 1); else unsetenv("XDG_CONFIG_HOME");
}
