// Target URLs as the account store, the command line and the window give
// them: every scheme, default ports, IPv6 literals, escapes, and what is
// refused.
#include <gtest/gtest.h>

#include "net/RemoteStore.h"

using namespace corvaline;

namespace {

struct GoodCase {
    const char* Url;
    TRemoteScheme Scheme;
    const char* User;
    const char* Host;
    int Port;
    const char* Folder;
};

TEST(RemoteUrl, AcceptsEveryScheme) {
    const GoodCase cases[] = {
        {"ftp://example.org", rsFTP, "", "example.org", 21, "/"},
        {"FTP://Example.org/", rsFTP, "", "Example.org", 21, "/"},
        {"ftps://bob@example.org:990/backups", rsFTPS, "bob", "example.org", 990, "/backups/"},
        {"sftp://alice@host.lan/home/alice/bak/", rsSFTP, "alice", "host.lan", 22, "/home/alice/bak/"},
        {"sftp://host:2222/x", rsSFTP, "", "host", 2222, "/x/"},
        {"davs://cloud.example/remote.php/dav/files/me/", rsDAVS, "", "cloud.example", 443,
         "/remote.php/dav/files/me/"},
        {"https://me@cloud.example:8443/dav", rsDAVS, "me", "cloud.example", 8443, "/dav/"},
        {"dav://127.0.0.1/share/", rsDAV, "", "127.0.0.1", 80, "/share/"},
        {"http://127.0.0.1:8080", rsDAV, "", "127.0.0.1", 8080, "/"},
        {"sftp://[::1]:2022/b/", rsSFTP, "", "::1", 2022, "/b/"},
        {"davs://[fe80::1:2]/", rsDAVS, "", "fe80::1:2", 443, "/"},
        {"sftp://first.last%40corp@h/My%20Backups/", rsSFTP, "first.last@corp", "h", 22, "/My Backups/"},
        {"ftp://u@h/a%2Fb", rsFTP, "u", "h", 21, "/a/b/"},
    };
    for (const GoodCase& c : cases) {
        SCOPED_TRACE(c.Url);
        TRemoteTarget t;
        std::string error;
        ASSERT_TRUE(ParseRemoteUrl(c.Url, t, error)) << error;
        EXPECT_EQ(t.Scheme, c.Scheme);
        EXPECT_EQ(t.User, c.User);
        EXPECT_EQ(t.Host, c.Host);
        EXPECT_EQ(t.Port, c.Port);
        EXPECT_EQ(t.Folder, c.Folder);
        EXPECT_EQ(t.Url, c.Url);
        EXPECT_TRUE(error.empty());
    }
}

struct BadCase {
    const char* Url;
    const char* Says;  // a word the sentence must hold
};

TEST(RemoteUrl, RefusesWithASentence) {
    const BadCase cases[] = {
        {"", "No target"},
        {"example.org/backups", "not a URL"},
        {"gopher://example.org/", "Unknown protocol"},
        {"sftp://bob:secret@host/", "password"},
        {"davs://bob:@host/", "password"},
        {"sftp://@host/", "empty user"},
        {"sftp:///folder/", "no server"},
        {"sftp://:22/folder/", "no server"},
        {"sftp://host:0/", "port"},
        {"sftp://host:65536/", "port"},
        {"sftp://host:22x/", "port"},
        {"sftp://host:/", "port"},
        {"sftp://host:-1/", "port"},
        {"sftp://[::1/", "closing"},
        {"sftp://[::1]x/", "Unexpected"},
        {"sftp://[not-v6]/", "IPv6"},
        {"sftp://[::1]:/", "port"},
        {"sftp://ho st/", "server name"},
        {"sftp://host/a\nb", "control"},
        {"sftp://host/a%0Ab/", "control"},
        {"sftp://host/a%00b/", "control"},
        {"sftp://host/a%zzb/", "percent"},
        {"sftp://b%0dob@host/", "control"},
        {"davs://host/dav?x=1", "query"},
        {"davs://host/dav#frag", "query"},
    };
    for (const BadCase& c : cases) {
        SCOPED_TRACE(c.Url);
        TRemoteTarget t;
        t.Host = "untouched";
        std::string error;
        EXPECT_FALSE(ParseRemoteUrl(c.Url, t, error));
        EXPECT_NE(error.find(c.Says), std::string::npos) << error;
        EXPECT_EQ(t.Host, "untouched");
        // The refusal never repeats a password it was given.
        EXPECT_EQ(error.find("secret"), std::string::npos);
    }
}

TEST(RemoteUrl, PasswordRefusalPointsToTheSafeWays) {
    TRemoteTarget t;
    std::string error;
    ASSERT_FALSE(ParseRemoteUrl("sftp://me:hunter2@host/", t, error));
    EXPECT_NE(error.find("password prompt"), std::string::npos);
    EXPECT_NE(error.find("password file"), std::string::npos);
    EXPECT_EQ(error.find("hunter2"), std::string::npos);
}

}  // namespace
