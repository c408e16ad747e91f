// Where the data connection goes and what it must bring: only to and from
// the server the control connection talks to, passive first with a fall
// back to active mode, and a download that ends short of its announced
// size is an error even when the server calls it complete.
#include <gtest/gtest.h>

#include <thread>

#include "ftp_script.h"
#include "net/IdFTP.h"

using namespace corvaline;
using namespace ftpscript;
using nettest::ScriptedServer;

namespace {

// Connects with fixed loopback credentials and a five-second read time-out; `passive` chooses the
// data-connection mode for the whole session, and individual tests may override the time-out after
// connecting.
void ConnectTo(TIdFTP& ftp, int port, bool passive) {
    ftp.SetHost("127.0.0.1");
    ftp.SetPort(port);
    ftp.SetUser("anna");
    ftp.SetPassword("pw");
    ftp.SetPassive(passive);
    ftp.SetReadTimeout(5000);
    ftp.Connect(true);
}

// A listener on `host` (a loopback address) at a port that is also free on
// 127.0.0.1, where a second listener is opened: the pair tells which of the
// two addresses a client connected to.
struct ListenerPair {
    // Other and Loopback stay -1 until a bind succeeds; Port is the number both listeners are
    // expected to share.
    int Other = -1, Loopback = -1, Port = 0;
    explicit ListenerPair(const std::string& host) {
        for (int attempt = 0; attempt < 50 && Loopback < 0; ++attempt) {
            if (Other >= 0) ::close(Other);
            Other = Listen(host, 0, Port);
            int port = Port;
            // Passing `port` as both the requested and the reported port leaves it unchanged on
            // success.
            Loopback = Listen("127.0.0.1", port, port);
        }
    }
    ~ListenerPair() {
        ::close(Other);
        ::close(Loopback);
    }
    // Returns a listening socket, or -1 when bind or listen fails; on success `bound` receives the
    // real port, which is the kernel's pick when `port` is 0.
    static int Listen(const std::string& host, int port, int& bound) {
        int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
        if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, 4) != 0) {
            ::close(s);
            return -1;
        }
        // getsockname reads the actual port back, which is needed when bind was given port 0.
        socklen_t len = sizeof a;
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
        bound = ntohs(a.sin_port);
        return s;
    }
};

// True when the peer closed (or reset) fd within two seconds; `got`
// receives whatever it sent first.
bool ClosedByPeer(int fd, std::string* got = nullptr) {
    // Polls in 100 ms slices so the two-second deadline is checked even while nothing arrives.
    pollfd p{fd, POLLIN, 0};
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < deadline) {
        if (::poll(&p, 1, 100) <= 0) continue;
        char b[4096];
        ssize_t n = ::recv(fd, b, sizeof b, 0);
        // recv returning 0 is an orderly close and -1 an error such as a reset; both count as the
        // peer having closed.
        if (n <= 0) return true;
        if (got) got->append(b, static_cast<size_t>(n));
    }
    return false;
}

}  // namespace

TEST(DataConnection, PassiveGoesToTheControlPeerWhateverHostTheReplyNames) {
    for (bool upload : {true, false}) {
        SCOPED_TRACE(upload ? "upload" : "download");
        ListenerPair listeners("127.0.0.2");
        ASSERT_GE(listeners.Loopback, 0);
        Log log;
        std::string received;
        int otherConnections = 0;
        ScriptedServer server([&](Peer& p) {
            Login(p, log);
            Command(p, log);  // PASV
            // Announces the other host on the shared port, so a client that follows the reply
            // lands on listeners.Other.
            p.Send("227 Entering Passive Mode (" + PasvAddress("127.0.0.2", listeners.Port) + ").\r\n");
            // Logs the transfer command that follows PASV.
            log.push_back(p.Line());
            // The expected connection arrives on the loopback listener; the 200 ms check on the
            // other listener then catches any connection that went to the announced host instead.
            int data = nettest::AcceptWithin(listeners.Loopback, 5000);
            int other = nettest::AcceptWithin(listeners.Other, 200);
            if (other >= 0) {
                ++otherConnections;
                ::close(other);
            }
            // 150 is sent only after the accept attempts, so the client's connect has already
            // happened by the time the transfer starts.
            p.Send("150 go\r\n");
            if (data >= 0) {
                Peer d(data);
                if (upload)
                    received = d.ReadAll();
                else
                    d.Send("from the server");
            }
            // 226 ends the transfer; the final Line waits for the client's next command or end of
            // connection before the script returns.
            p.Send("226 done\r\n");
            p.Line();
        });
        TIdFTP ftp;
        ConnectTo(ftp, server.Port(), true);
        nettest::MemoryStream stream;
        if (upload) {
            stream.Data = "our backup";
            ftp.Put(&stream, "qor.bak");
        } else {
            ftp.Get("qor.bak", &stream);
        }
        ftp.Disconnect();
        server.Join();
        // Any connection to the announced host counts as a failure, whether or not the transfer
        // itself worked.
        EXPECT_EQ(otherConnections, 0);
        EXPECT_EQ(upload ? received : stream.Data, upload ? "our backup" : "from the server");
    }
}

TEST(DataConnection, ActiveAcceptsOnlyTheServer) {
    struct Case {
        const char* Name;
        bool Upload;
        bool ServerConnects;  // after the foreign host tried
    };
    const Case cases[] = {
        {"download: a foreign host pushes its own data first", false, true},
        {"upload: a foreign host wants our data first", true, true},
        {"download: only a foreign host connects", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        std::string foreignGot;
        bool foreignClosed = false;
        std::string received;
        ScriptedServer server([&](Peer& p) {
            Log log;
            Login(p, log);
            // The PORT command is returned so its announced port can be targeted by both the
            // foreign host and the server.
            std::string port = Command(p, log);
            p.Send("200 PORT command successful\r\n");
            // Reads the transfer command and answers 150 before any data connection exists, so the
            // client is already waiting to accept.
            Answer(p, log, "150 Opening BINARY mode data connection");
            int foreign = ConnectFrom("127.0.0.2", PortOf(port));
            if (foreign >= 0) {
                // On downloads the foreign host pushes data first, so data it slipped in would
                // appear in stream.Data instead of GOOD.
                if (!c.Upload) SendAll(foreign, "EVIL");
                // Passing foreignGot records anything the client wrote to the foreign host, which
                // must stay empty on uploads.
                foreignClosed = ClosedByPeer(foreign, &foreignGot);
                ::close(foreign);
            }
            if (!c.ServerConnects) {
                // Without a server connection the script keeps the control connection open until
                // the client disconnects.
                while (p.Line() != "<eof>") {
                }
                return;
            }
            int data = nettest::ConnectLoopback(PortOf(port));
            {
                Peer d(data);
                if (c.Upload)
                    received = d.ReadAll();
                else
                    d.Send("GOOD");
            }
            p.Send("226 done\r\n");
            p.Line();
        });
        TIdFTP ftp;
        ConnectTo(ftp, server.Port(), false);
        // Overrides the connect-time time-out: 1500 ms bounds the wait in the case where the
        // server never connects.
        ftp.SetReadTimeout(c.ServerConnects ? 5000 : 1500);
        nettest::MemoryStream stream;
        stream.Data = c.Upload ? "our backup" : "";
        TResult r = Measure([&] {
            if (c.Upload)
                ftp.Put(&stream, "qor.bak");
            else
                ftp.Get("qor.bak", &stream);
        });
        ftp.Disconnect();
        server.Join();
        EXPECT_TRUE(foreignClosed);
        // Checked in every case: nothing the client sent, including upload data, may reach the
        // foreign host.
        EXPECT_EQ(foreignGot, "");
        if (c.ServerConnects) {
            EXPECT_FALSE(r.Raised) << Describe(r);
            EXPECT_EQ(c.Upload ? received : stream.Data, c.Upload ? "our backup" : "GOOD");
        } else {
            // The foreign connection is not the data: the wait goes on
            // until its time-out.
            EXPECT_EQ(r.SocketError, 10060) << Describe(r);
            EXPECT_EQ(stream.Data, "");
        }
    }
}

// A failed passive attempt is followed by PORT on the same download, and the client stays in
// active mode afterwards, so the second download sends no PASV; with the fall-back off, the
// original error class surfaces.
TEST(DataConnection, PassiveFallsBackToActiveForTheRestOfTheSession) {
    struct Case {
        const char* Name;
        std::string PasvReply;  // "" = a port on which nothing listens
        std::string Unfallen;   // the error without the fall-back
    };
    const Case cases[] = {
        {"PASV refused", "502 Command not implemented.", "EIdProtocolReplyError"},
        {"PASV reply without an address", "227 Entering Passive Mode.", "EIdException"},
        {"passive data connection refused", "", "EIdSocketError"},
        {"passive data connection never answered", "unanswered", "EIdSocketError"},
    };
    for (const Case& c : cases) {
        for (bool fallback : {true, false}) {
            SCOPED_TRACE(std::string(c.Name) + (fallback ? ", with fall-back" : ", without"));
            Log log;
            const int closedPort = nettest::ClosedPort();
            nettest::Unanswering unanswering;
            // "unanswered" announces a port whose listener never answers, and an empty reply a
            // closed port; the other cases send their reply text verbatim.
            const int deadPort = c.PasvReply == "unanswered" ? unanswering.Port() : closedPort;
            ScriptedServer server([&](Peer& p) {
                Login(p, log);
                // Two downloads; the second goes straight to PORT.
                for (int i = 0; i < 2; ++i) {
                    // Command, from the script helpers, yields the logged command; on the second
                    // download a client that remembered active mode yields PORT here directly.
                    std::string cmd = Command(p, log);
                    if (cmd == "PASV") {
                        const bool toPort = c.PasvReply.empty() || c.PasvReply == "unanswered";
                        p.Send((toPort ? "227 Entering Passive Mode (" + PasvAddress("127.0.0.1", deadPort) + ")"
                                       : c.PasvReply) +
                               "\r\n");
                        // Without the fall-back the client is expected to raise, so the script
                        // drains the control connection until it closes.
                        if (!fallback) {
                            while (p.Line() != "<eof>") {
                            }
                            return;
                        }
                        // With the fall-back the client's next command after the failed PASV must
                        // be PORT.
                        cmd = p.Line();
                        log.push_back(cmd);
                    }
                    // Any command other than PORT ends the script, which makes the test fail
                    // through the missing downloads.
                    if (cmd.rfind("PORT ", 0) != 0) return;
                    p.Send("200 PORT command successful\r\n");
                    Answer(p, log, "150 go");
                    int data = nettest::ConnectLoopback(PortOf(cmd));
                    // The index marks which download the data belongs to: first must get "file 0"
                    // and second "file 1".
                    SendAll(data, "file " + std::to_string(i));
                    ::close(data);
                    p.Send("226 done\r\n");
                }
                p.Line();
            });
            TIdFTP ftp;
            ftp.SetPassiveFallback(fallback);
            ConnectTo(ftp, server.Port(), true);
            ftp.SetReadTimeout(1500);  // bounds opening the passive data connection
            // Passive mode is configured, so active mode is not yet in use before any transfer.
            EXPECT_FALSE(ftp.UsedActive());
            nettest::MemoryStream first, second;
            TResult r = Measure([&] {
                ftp.Get("qor.bak", &first);
                ftp.Get("qor.bak", &second);
            });
            const bool usedActive = ftp.UsedActive();
            ftp.Disconnect();
            server.Join();
            if (fallback) {
                EXPECT_FALSE(r.Raised) << Describe(r);
                EXPECT_TRUE(usedActive);
                EXPECT_EQ(first.Data, "file 0");
                EXPECT_EQ(second.Data, "file 1");
                // A second PASV would mean the fall-back was not kept for the rest of the session.
                EXPECT_EQ(std::count(log.begin(), log.end(), "PASV"), 1) << "passive tried again";
            } else {
                // Each case names the exception class raised when passive fails and nothing falls
                // back.
                EXPECT_EQ(r.Class, c.Unfallen) << Describe(r);
            }
        }
    }
}

// A download that ends before its announced size raises EIdFTPTransferIncomplete even though the
// server replies 226; the size comes from the SIZE reply or, failing that, from the byte count in
// the 150 reply.
TEST(DataConnection, ADownloadShortOfItsAnnouncedSizeIsAnError) {
    struct Case {
        const char* Name;
        std::string SizeReply;
        std::string Started;
        size_t Sent;
        // Announced 0 is the case where neither reply gives a size.
        int64_t Announced;  // the work-begin maximum
        bool Short;
    };
    const Case cases[] = {
        {"SIZE, cut short", "213 100000", "150 Opening BINARY mode data connection", 60000, 100000, true},
        {"150 byte count, cut short", "550 Could not get file size.",
         "150 Opening BINARY mode data connection for qor.bak (100000 bytes).", 60000, 100000, true},
        {"SIZE, complete", "213 100000", "150 Opening BINARY mode data connection", 100000, 100000, false},
        {"no size known", "502 Command not implemented.", "150 Opening BINARY mode data connection", 60000, 0,
         false},
    };
    for (bool passive : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.Name) + (passive ? " (passive)" : " (active)"));
            Log log;
            ScriptedServer server([&](Peer& p) {
                Login(p, log);
                // OpenData, from the script helpers, answers SIZE and opens the data connection
                // with the given replies; a negative result ends the script early.
                int data = OpenData(p, log, c.Started, c.SizeReply);
                if (data < 0) return;
                // Sends Sent bytes and closes, so the client sees end of data; 60000 of 100000 is
                // the short case.
                SendAll(data, std::string(c.Sent, 'd'));
                ::close(data);
                p.Send("226 Transfer complete.\r\n");
                p.Line();
            });
            TIdFTP ftp;
            int64_t max = -1;
            // Records the maximum passed to the work-begin event, which is expected to equal the
            // announced size.
            ftp.OnWorkBegin = [&](TComponent*, TWorkMode, int64_t m) { max = m; };
            ConnectTo(ftp, server.Port(), passive);
            nettest::MemoryStream dest;
            TResult r = Measure([&] { ftp.Get("qor.bak", &dest); });
            // The short download raises but leaves the control connection open.
            EXPECT_TRUE(ftp.Connected());
            ftp.Disconnect();
            server.Join();
            // Index 4 is the first command after the four login commands, so SIZE must precede the
            // data connection.
            EXPECT_EQ(log[4], "SIZE qor.bak");
            EXPECT_EQ(max, c.Announced);
            // The received bytes are kept in the stream even when the transfer is reported
            // incomplete.
            EXPECT_EQ(dest.Data.size(), c.Sent);
            if (c.Short) {
                EXPECT_EQ(r.Class, "EIdFTPTransferIncomplete") << Describe(r);
                // The message states both counts, here 60000 received of 100000 announced.
                EXPECT_EQ(r.Message, "Transfer incomplete: 60000 of 100000 bytes received.");
            } else {
                EXPECT_FALSE(r.Raised) << Describe(r);
            }
        }
    }
}
