// Downloads that do not end where they should: a server that sends more
// than the size it announced, one that announces nothing and never stops,
// one that drips a byte now and then (never silent for the read time-out),
// and a server reply that echoes the password.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "ftp_script.h"

using namespace corvaline;
using namespace ftpscript;
using nettest::ScriptedServer;

namespace {

void ConnectTo(TIdFTP& ftp, int port, const std::string& password = "pw") {
    ftp.SetHost("127.0.0.1");
    ftp.SetPort(port);
    ftp.SetUser("anna");
    ftp.SetPassword(password);
    ftp.SetPassive(true);
    ftp.Connect(true);
}

// The server's side of a passive download: `size` answers SIZE, then the
// data connection gets `send` (called with the data peer) until it returns.
void PassiveDownload(Peer& p, Log& log, const std::string& sizeReply, const std::function<void(Peer&)>& send) {
    Login(p, log);
    std::string cmd = p.Line();  // SIZE
    log.push_back(cmd);
    p.Send(sizeReply + "\r\n");
    int dataPort = 0;
    const int listener = nettest::ListenLoopback(dataPort);
    Answer(p, log, "227 Entering Passive Mode (" + PasvAddress("127.0.0.1", dataPort) + ")");
    log.push_back(p.Line());  // RETR
    const int data = nettest::AcceptWithin(listener, 10000);
    ::close(listener);
    p.Send("150 Opening BINARY mode data connection\r\n");
    {
        Peer d(data);
        send(d);
    }
    p.Send("226 Transfer complete.\r\n");
    p.Line();
}

// Sends chunks until the client stops reading or `limit` bytes went.
void Flood(Peer& d, size_t limit) {
    const std::string chunk(65536, 'x');
    for (size_t sent = 0; sent < limit; sent += chunk.size()) {
        if (::send(d.Fd(), chunk.data(), chunk.size(), MSG_NOSIGNAL) <= 0) return;
    }
}

}  // namespace

TEST(DownloadBounds, OneBytePastTheAnnouncedSizeEndsTheDownload) {
    Log log;
    ScriptedServer server([&](Peer& p) {
        PassiveDownload(p, log, "213 11", [](Peer& d) { Flood(d, size_t{50} << 20); });
    });
    TIdFTP ftp;
    ConnectTo(ftp, server.Port());
    nettest::MemoryStream dest;
    EXPECT_THROW(ftp.Get("qor.bak", &dest), EIdFTPTransferTooLarge);
    // Nothing past the announced size was written.
    EXPECT_LE(dest.Data.size(), 11u);
    EXPECT_FALSE(ftp.Connected());
}

TEST(DownloadBounds, WithoutAnAnnouncedSizeTheCallersLimitHolds) {
    Log log;
    ScriptedServer server([&](Peer& p) {
        PassiveDownload(p, log, "550 Could not get file size.", [](Peer& d) { Flood(d, size_t{50} << 20); });
    });
    TIdFTP ftp;
    ftp.SetMaxDownloadSize(100000);
    ConnectTo(ftp, server.Port());
    nettest::MemoryStream dest;
    try {
        ftp.Get("qor.bak", &dest);
        FAIL() << "no exception";
    } catch (const EIdFTPTransferTooLarge& e) {
        EXPECT_EQ(e.Limit, 100000);
        EXPECT_FALSE(e.Announced);
    }
    EXPECT_LE(dest.Data.size(), 100000u);
}

TEST(DownloadBounds, ExactlyTheAnnouncedSizeStillPasses) {
    Log log;
    ScriptedServer server([&](Peer& p) { PassiveDownload(p, log, "213 11", [](Peer& d) { d.Send("hello world"); }); });
    TIdFTP ftp;
    ftp.SetMaxDownloadSize(5);  // an announced size takes the place of the limit
    ConnectTo(ftp, server.Port());
    nettest::MemoryStream dest;
    ftp.Get("qor.bak", &dest);
    EXPECT_EQ(dest.Data, "hello world");
}

TEST(DownloadBounds, ADrippingServerIsEndedByTheLowSpeedLimit) {
    Log log;
    std::atomic<bool> stop{false};
    ScriptedServer server([&](Peer& p) {
        PassiveDownload(p, log, "550 Could not get file size.", [&](Peer& d) {
            // One byte every 300 ms: never silent for the read time-out.
            for (int i = 0; i < 100 && !stop; ++i) {
                if (::send(d.Fd(), "x", 1, MSG_NOSIGNAL) <= 0) return;
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
            }
        });
    });
    TIdFTP ftp;
    ftp.SetReadTimeout(2000);
    ftp.SetLowSpeedLimit(100, 1);
    ConnectTo(ftp, server.Port());
    nettest::MemoryStream dest;
    // The read time-out alone would wait for ever: a byte comes every 300 ms.
    EXPECT_THROW(ftp.Get("qor.bak", &dest), EIdTransferTooSlow);
    stop = true;
}

TEST(ReplySecrets, AReplyThatEchoesThePasswordShowsStars) {
    ScriptedServer server([](Peer& p) {
        Log log;
        p.Send("220 scripted\r\n");
        Answer(p, log, "331 Password required");
        const std::string pass = p.Line();
        p.Send("530 Login incorrect: " + pass + "\r\n");
        p.Line();
    });
    TIdFTP ftp;
    try {
        ConnectTo(ftp, server.Port(), "Top/Secret9");
        FAIL() << "no exception";
    } catch (const EIdException& e) {
        EXPECT_EQ(e.Message.find("Top/Secret9"), std::string::npos) << e.Message;
        EXPECT_NE(e.Message.find("***"), std::string::npos) << e.Message;
    }
}
