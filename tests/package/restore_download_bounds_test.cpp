// restore --network from servers that send too much or too slowly: the
// download is broken off at its bound, and the working archive is not left
// behind.
#include <atomic>
#include <chrono>
#include <thread>

#include "commands_display.h"
#include "net/IdException.h"
#include "net/ftp_script.h"

using namespace corvaline;
using namespace commandstest;
using namespace ftpscript;
using nettest::ScriptedServer;

namespace {

// Prepare points the commands at the scripted server listening on Port.
class RestoreBounds : public TScratch {
protected:
    void Prepare(TFavoritesCommands& c, int Port) { PointAtLocalServer(c, Port); }
};

// Login, then a download whose data `send` produces.
void Serve(Peer& p, const std::string& sizeReply, const std::function<void(int)>& send) {
    // Logs in, opens the data connection after the given reply to the size request, lets send
    // write to it, and closes it so the client sees the end of the data before the closing reply.
    Log log;
    Login(p, log);
    const int data = OpenData(p, log, "150 Opening BINARY mode data connection", sizeReply);
    // With a negative descriptor nothing is sent, but the 226 reply and the final read still
    // happen.
    if (data >= 0) {
        send(data);
        ::close(data);
    }
    p.Send("226 Transfer complete.\r\n");
    p.Line();
}

// 800 chunks of 65536 bytes are 52428800 bytes; the first failed send, as when the client hangs
// up, ends the flood, and MSG_NOSIGNAL keeps the broken connection from raising SIGPIPE.
void Flood(int fd) {
    const std::string chunk(65536, 'x');
    for (int i = 0; i < 800; ++i)  // 50 MiB at most
        if (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) <= 0) return;
}

}  // namespace

TEST_F(RestoreBounds, AServerThatNeverStopsSendingMeetsTheLimitAndLeavesNothing) {
    // The size request is refused, so only MaxDownloadSize can bound the download.
    ScriptedServer server([](Peer& p) { Serve(p, "550 Could not get file size.", Flood); });
    TTestDisplay d;
    d.Network = true;
    TFavoritesCommands c(d);
    Prepare(c, server.Port());
    c.MaxDownloadSize = 200000;
    const std::string work = c.TempArchiveName();
    try {
        c.Restore();
        ADD_FAILURE() << "no exception";
    } catch (const EIdFTPTransferTooLarge& e) {
        EXPECT_EQ(e.Limit, 200000);
    }
    EXPECT_FALSE(fs::exists(work));
}

TEST_F(RestoreBounds, MoreThanTheAnnouncedSizeIsRefused) {
    // The server announces 11 bytes and then floods, so the announced size is the bound exceeded.
    ScriptedServer server([](Peer& p) { Serve(p, "213 11", Flood); });
    TTestDisplay d;
    d.Network = true;
    TFavoritesCommands c(d);
    Prepare(c, server.Port());
    const std::string work = c.TempArchiveName();
    EXPECT_THROW(c.Restore(), EIdFTPTransferTooLarge);
    EXPECT_FALSE(fs::exists(work));
}

TEST_F(RestoreBounds, ABackupBiggerThanTheFreeSpaceIsNotDownloaded) {
    // 2 to the power 50 bytes are announced, more than the free space, so the download is refused
    // before any data is read.
    ScriptedServer server([](Peer& p) { Serve(p, "213 " + std::to_string(int64_t{1} << 50), Flood); });
    TTestDisplay d;
    d.Network = true;
    TFavoritesCommands c(d);
    Prepare(c, server.Port());
    const std::string work = c.TempArchiveName();
    try {
        c.Restore();
        ADD_FAILURE() << "no exception";
    } catch (const EIdException& e) {
        EXPECT_NE(e.Message.find("more than the room in"), std::string::npos) << e.Message;
    }
    EXPECT_FALSE(fs::exists(work));
}

TEST_F(RestoreBounds, ADrippingServerIsEndedWithinTheTimeOut) {
    std::atomic<bool> stop{false};
    ScriptedServer server([&](Peer& p) {
        Serve(p, "550 Could not get file size.", [&](int fd) {
            // One byte every 400 ms is 2.5 bytes a second, up to 100 bytes over 40 s; stop ends
            // the loop early once the client has given up.
            for (int i = 0; i < 100 && !stop; ++i) {
                if (::send(fd, "x", 1, MSG_NOSIGNAL) <= 0) return;
                std::this_thread::sleep_for(std::chrono::milliseconds(400));
            }
        });
    });
    TTestDisplay d;
    d.Network = true;
    TFavoritesCommands c(d);
    Prepare(c, server.Port());
    c.Timeout = 2;  // 1 KiB/s over 2 s, the default low-speed limit
    const std::string work = c.TempArchiveName();
    EXPECT_THROW(c.Restore(), EIdTransferTooSlow);
    stop = true;
    EXPECT_FALSE(fs::exists(work));
}
