// The FTP client behind the store interface: the folder it changes into,
// the replies it turns into the store's errors, the listing it reads from
// STAT, and Unix listings as servers write them.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "ftp_script.h"
#include "net/FtpStore.h"

using namespace corvaline;
using namespace ftpscript;
using nettest::ScriptedServer;

namespace {

// Only plain files are kept: the total line, directory, link, truncated and garbage lines are
// dropped; a leading space or a "213-" prefix is still read, a name keeps its spaces as written,
// and a size that is not a number becomes -1.
TEST(FtpStoreListing, ReadsThePlainFilesOfUnixListings) {
    const std::vector<std::string> lines = {
        "total 12",
        "-rw-r--r--   1 owner    group         445 Dec 13 19:22 qor.bak",
        "-rw-------    1 1000     1000       123456 Jan 01  2025 qor-20250101-000000.bak",
        "drwxr-xr-x   2 owner    group        4096 Dec 13 19:22 sub",
        "lrwxrwxrwx   1 owner    group          7 Dec 13 19:22 link -> qor.bak",
        "-rw-r--r--   1 owner    group          3 Dec 13 19:22 name with  spaces.bak",
        " -rw-r--r--   1 o g 9 Dec 13 19:22 indented",
        "213--rw-r--r--   1 o g 10 Dec 13 19:22 prefixed",
        "-rw-r--r--   1 o g notanumber Dec 13 19:22 oddsize",
        "-rw-r--r-- 1 o g 5 Dec",
        "garbage",
        "",
    };
    const std::vector<TRemoteFile> files = ParseUnixListing(lines);
    std::vector<std::pair<std::string, int64_t>> got;
    for (const TRemoteFile& f : files) got.emplace_back(f.Name, f.Size);
    const std::vector<std::pair<std::string, int64_t>> want = {
        {"qor.bak", 445},  {"qor-20250101-000000.bak", 123456}, {"name with  spaces.bak", 3},
        {"indented", 9},   {"prefixed", 10},                    {"oddsize", -1},
    };
    // The expected files come in listing order.
    EXPECT_EQ(got, want);
}

// A login, then the script's commands with their answers.
void Connect(TIdFTP& ftp, int port) {
    // Only sets up the client; the 5 s time-outs bound every wait if client and script fall out of
    // step.
    ftp.SetHost("127.0.0.1");
    ftp.SetPort(port);
    ftp.SetUser("anna");
    ftp.SetPassword("pw");
    ftp.SetConnectTimeout(5000);
    ftp.SetReadTimeout(5000);
}

TEST(FtpStore, MapsRepliesToTheStoresErrors) {
    Log log;
    ScriptedServer server([&](Peer& p) {
        Login(p, log);
        Answer(p, log, "250 Folder changed");         // CWD
        Answer(p, log, "200 PORT ok");                // PORT
        Answer(p, log, "552 Quota exceeded");         // STOR
        Answer(p, log, "550 No such file");           // SIZE
        Answer(p, log, "200 PORT ok");                // PORT
        Answer(p, log, "550 No such file");           // RETR
        Answer(p, log, "550 Already gone");           // DELE
        log.push_back(p.Line());                      // STAT .
        p.Send("213-Status of \"/bak\":\r\n"
               "-rw-r--r-- 1 o g 12 Dec 13 19:22 qor.bak\r\n"
               "drwxr-xr-x 2 o g 4096 Dec 13 19:22 old\r\n"
               "213 End of status\r\n");
        Answer(p, log, "");                           // QUIT
    });
    TIdFTP ftp;
    Connect(ftp, server.Port());
    // With the root "/bak/", connecting sends "CWD bak"; log[0] to log[3] are the login's
    // commands, so CWD is log[4], PORT log[5] and STOR log[6].
    TFtpStore store(ftp, "/bak/");
    store.Connect();
    ASSERT_TRUE(store.Connected());
    EXPECT_EQ(store.Security(), "");

    nettest::TempDir dir;
    const std::string local = dir / "f";
    std::ofstream(local) << "data";
    try {
        store.Put(local, "qor.bak.part");
        ADD_FAILURE() << "no exception";
    } catch (const ERemoteNoSpace& e) {
        EXPECT_NE(e.Message.find("Quota exceeded"), std::string::npos) << e.Message;
    }
    // The 550 on RETR becomes ERemoteNotFound.
    EXPECT_THROW(store.Get("qor.bak", dir / "back"), ERemoteNotFound);
    // A 550 on DELE raises nothing: a file already gone counts as deleted.
    EXPECT_NO_THROW(store.Delete("qor-20250101-000000.bak"));
    const std::vector<TRemoteFile> files = store.List();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].Name, "qor.bak");
    EXPECT_EQ(files[0].Size, 12);
    store.Disconnect();
    server.Join();
    ASSERT_GE(log.size(), 6u);
    EXPECT_EQ(log[4], "CWD bak");
    EXPECT_EQ(log[6], "STOR qor.bak.part");
    EXPECT_NE(std::find(log.begin(), log.end(), "DELE qor-20250101-000000.bak"), log.end());
    EXPECT_NE(std::find(log.begin(), log.end(), "STAT ."), log.end());
}

TEST(FtpStore, ANameWithALineBreakIsNeverSent) {
    Log log;
    ScriptedServer server([&](Peer& p) {
        Login(p, log);
        Answer(p, log, "");  // QUIT
    });
    TIdFTP ftp;
    Connect(ftp, server.Port());
    // Without a root no CWD is sent, so the script answers only the login and QUIT.
    TFtpStore store(ftp);
    store.Connect();
    // The line break makes the call raise before anything goes out, so no logged command may hold
    // DELE, neither for "a" nor the "DELE b" that follows the break.
    EXPECT_THROW(store.Delete("a\r\nDELE b"), EIdException);
    store.Disconnect();
    server.Join();
    for (const std::string& l : log) EXPECT_EQ(l.find("DELE"), std::string::npos) << l;
}

}  // namespace
