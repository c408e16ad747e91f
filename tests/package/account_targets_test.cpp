// The account store with a URL target: what it keeps (and leaves out when
// unset), host key pins as ssh-keygen prints them, and the store a target
// makes, refusing clear-text WebDAV without the opt-in.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "jobs/Account.h"
#include "net/IdFTP.h"

using namespace corvaline;
namespace fs = std::filesystem;

namespace {

class AccountTargets : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the trailing XXXXXX in place, so the string must be writable; data() on
        // a non-const std::string gives such a buffer.
        std::string t = (fs::temp_directory_path() / "acct-XXXXXX").string();
        ASSERT_NE(::mkdtemp(t.data()), nullptr);
        Dir = t;
        Store = (Dir / "account.ini").string();
    }
    // Every test gets its own folder, so stores never leak from one test into another.
    void TearDown() override { fs::remove_all(Dir); }
    // Returns the store's raw text, so a test can check which keys were written and not only what
    // loads back.
    std::string Text() const {
        std::ifstream in(Store);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    fs::path Dir;
    std::string Store;
};

TEST_F(AccountTargets, KeepsTheTargetPrivatelyAndOnlyWhatIsSet) {
    TServiceAccount a;
    a.Url = "sftp://me@nas.lan:2222/backups/";
    // Space, '=', ';' and '#' all appear here, so the round trip shows that a password with
    // characters an INI line could split on or treat as a comment comes back whole.
    a.Password = "pa ss=word;#";
    a.HostKey = "SHA256:nThbg6kXUpJWGl7E1IGOCspRomTxdCARLviKw6E5SY8";
    a.AllowInsecure = true;
    SaveServiceAccount(a, Store);
    struct stat st {};
    ASSERT_EQ(::stat(Store.c_str(), &st), 0);
    // Only the owner may read or write a store that holds a password.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const TServiceAccount b = LoadServiceAccount(Store);
    EXPECT_EQ(b.Url, a.Url);
    EXPECT_EQ(b.Password, a.Password);
    EXPECT_EQ(b.HostKey, a.HostKey);
    EXPECT_TRUE(b.AllowInsecure);

    // Without a target the store is what it always was.
    SaveServiceAccount(TServiceAccount{}, Store);
    // Saving a default account rewrites the file, and none of the four target keys may appear in
    // it once unset.
    for (const char* key : {"url", "password", "hostkey", "insecure"})
        EXPECT_EQ(Text().find(std::string(key) + "="), std::string::npos) << key << "\n" << Text();
    const TServiceAccount c = LoadServiceAccount(Store);
    EXPECT_TRUE(c.Url.empty());
    EXPECT_FALSE(c.AllowInsecure);
}

// A pin is the "SHA256:" prefix and 43 characters, as ssh-keygen prints them. A lower-case prefix
// or a trailing '=' is normalized. A bare key, an empty body, 42 characters, an MD5 prefix, a bad
// character at position 43 and 44 characters all give "".
TEST_F(AccountTargets, HostKeyPinsAsSshKeygenPrintsThem) {
    const std::string key = "nThbg6kXUpJWGl7E1IGOCspRomTxdCARLviKw6E5SY8";
    EXPECT_EQ(NormalizeHostKey("SHA256:" + key), "SHA256:" + key);
    EXPECT_EQ(NormalizeHostKey("sha256:" + key + "="), "SHA256:" + key);
    for (const std::string& bad : std::vector<std::string>{key, "SHA256:", "SHA256:" + key.substr(1), "MD5:" + key,
                                  "SHA256:" + key.substr(0, 42) + "!", "SHA256:" + key + "A"})
        EXPECT_EQ(NormalizeHostKey(bad), "") << bad;
    // A hand-edited store with a broken pin loads without one.
    std::ofstream(Store) << "[Account]\nurl=sftp://h/\nhostkey=SHA256:short\n";
    EXPECT_EQ(LoadServiceAccount(Store).HostKey, "");
}

TEST_F(AccountTargets, TheTargetMakesItsStore) {
    TIdFTP ftp;
    std::string protocol;
    TServiceAccount a;
    a.Url = "ftps://bob@127.0.0.1:2121/deep/er/";
    a.Password = "pw";
    // The ftps URL fills the FTP client's host, port, user and password and requires TLS, and
    // reports the protocol as plain "FTP".
    std::unique_ptr<IRemoteStore> store = MakeUrlStore(a, ftp, protocol, RemoteOptionsFor(a));
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(protocol, "FTP");
    EXPECT_EQ(ftp.Host(), "127.0.0.1");
    EXPECT_EQ(ftp.Port(), 2121);
    EXPECT_EQ(ftp.User(), "bob");
    EXPECT_EQ(ftp.Password(), "pw");
    EXPECT_EQ(ftp.TLSPolicy(), tpRequired);

    // Clear-text WebDAV without AllowInsecure throws, and the message names the opt-in flag.
    a.Url = "dav://127.0.0.1/share/";
    try {
        MakeUrlStore(a, ftp, protocol, RemoteOptionsFor(a));
        ADD_FAILURE() << "no exception";
    } catch (const Exception& e) {
        EXPECT_NE(e.Message.find("--insecure"), std::string::npos) << e.Message;
    }
    // A password inside the URL is refused.
    a.Url = "sftp://me:pw@host/";
    EXPECT_THROW(MakeUrlStore(a, ftp, protocol, RemoteOptionsFor(a)), Exception);

    // The connection test never pretends: a target it cannot reach is not Ok.
    a.Url = "sftp://me@127.0.0.1:1/x/";
    a.Timeout = 2;
    const TConnectionTest t = TestServiceConnection(a);
    EXPECT_FALSE(t.Ok);
    EXPECT_FALSE(t.Result.empty());
}

}  // namespace
