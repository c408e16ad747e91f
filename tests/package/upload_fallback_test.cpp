// A server that cannot rename: the backup is written straight over
// qor.bak, checked like the upload under its own name, and the verified
// qor.bak.part stays on the server until the direct upload is verified too.
#include <algorithm>

#include "commands_display.h"
#include "gui/TestFtpServer.h"
#include "net/IdException.h"

using namespace corvaline;
using namespace commandstest;

namespace {

bool PyftpdlibAvailable() {
    return std::system("/usr/bin/python3 -c 'import pyftpdlib' >/dev/null 2>&1") == 0;
}

class UploadFallback : public TScratch {
protected:
    void Prepare(TFavoritesCommands& c, int Port) { PointAtLocalServer(c, Port); }
};

}  // namespace

TEST_F(UploadFallback, ADirectUploadTheServerCutIsNotCalledComplete) {
    if (!PyftpdlibAvailable()) GTEST_SKIP() << "python3-pyftpdlib is not installed";
    test::TTestFtpServer server(Root / "server", "alice@127.0.0.1", "0123456789", {"--no-rename", "--cut-direct"});
    ASSERT_GT(server.Port(), 0);
    TTestDisplay d;
    d.Network = true;
    TFavoritesCommands c(d);
    Prepare(c, server.Port());
    try {
        c.Backup();
        ADD_FAILURE() << "no exception";
    } catch (const EIdException& e) {
        EXPECT_NE(e.Message.find("bytes written to qor.bak"), std::string::npos) << e.Message;
    }
    EXPECT_EQ(d.Count("backup complete! (qor.bak was written directly: the server cannot rename)"), 0);
    // The verified upload is still there, whole.
    ASSERT_TRUE(fs::exists(server.File("qor.bak.part")));
    EXPECT_EQ(fs::file_size(server.File("qor.bak.part")), fs::file_size(c.ArchiveName));
    const auto commands = server.Commands();
    EXPECT_EQ(std::count(commands.begin(), commands.end(), "DELE"), 0);
}

TEST_F(UploadFallback, AWholeDirectUploadIsVerifiedThenThePartGoes) {
    if (!PyftpdlibAvailable()) GTEST_SKIP() << "python3-pyftpdlib is not installed";
    test::TTestFtpServer server(Root / "server", "alice@127.0.0.1", "0123456789", {"--no-rename"});
    ASSERT_GT(server.Port(), 0);
    TTestDisplay d;
    d.Network = true;
    TFavoritesCommands c(d);
    Prepare(c, server.Port());
    EXPECT_EQ(c.Backup(), crDone);
    EXPECT_EQ(d.Statuses.back(), "backup complete! (qor.bak was written directly: the server cannot rename)");
    EXPECT_EQ(fs::file_size(server.File("qor.bak")), fs::file_size(c.ArchiveName));
    EXPECT_FALSE(fs::exists(server.File("qor.bak.part")));
    // The direct upload was checked with SIZE before the part went.
    const auto commands = server.Commands();
    const auto stor = std::find(commands.rbegin(), commands.rend(), "STOR");
    const auto dele = std::find(commands.rbegin(), commands.rend(), "DELE");
    ASSERT_NE(dele, commands.rend());
    EXPECT_NE(std::find(stor.base(), dele.base(), "SIZE"), dele.base());
}
