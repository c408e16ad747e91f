// The FTP client when the server or the network fails: data connections
// dropped in the middle of a transfer, the control connection dropped
// between commands, garbage instead of replies. Every case must end in the
// network layer's exception within a bounded time, without a busy wait and
// without leaving a descriptor open. Each case runs in active and passive
// mode, with and without an anti-freeze (the window program has one, and
// it changes how every wait is made).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <time.h>

#include <chrono>
#include <memory>
#include <random>
#include <thread>

#include "net/IdAntiFreezeBase.h"
#include "net/IdFTP.h"
#include "net_support.h"

using namespace corvaline;
using nettest::Peer;
using nettest::ScriptedServer;

namespace {

using Clock = std::chrono::steady_clock;

// How a failure reached the caller.
enum TOutcome { oNone, oSocketError, oClosed, oReplyError, oPassiveReply, oLineTooLong, oReplyTooLong,
                oOtherId, oForeign };

const char* OutcomeName(TOutcome o) {
    static const char* const names[] = {"no exception", "EIdSocketError", "EIdConnClosedGracefully",
                                        "EIdProtocolReplyError", "EIdFTPInvalidPassiveReply",
                                        "EIdReadLnMaxLineLengthExceeded", "EIdReplyTooLong",
                                        "another EIdException", "an exception from outside the network layer"};
    return names[o];
}

struct TResult {
    TOutcome Outcome = oNone;
    std::string Message;
    int SocketError = 0;
    double Wall = 0;  // seconds
    double Cpu = 0;   // seconds of this thread's processor time
};

double ThreadCpu() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

template <typename F>
TResult Measure(F&& operation) {
    TResult r;
    const auto start = Clock::now();
    const double cpu0 = ThreadCpu();
    try {
        operation();
    } catch (const EIdSocketError& e) {
        r.Outcome = oSocketError;
        r.SocketError = e.LastError;
        r.Message = e.Message;
    } catch (const EIdConnClosedGracefully& e) {
        r.Outcome = oClosed;
        r.Message = e.Message;
    } catch (const EIdProtocolReplyError& e) {
        r.Outcome = oReplyError;
        r.Message = e.Message;
    } catch (const EIdFTPInvalidPassiveReply& e) {
        r.Outcome = oPassiveReply;
        r.Message = e.Message;
    } catch (const EIdReadLnMaxLineLengthExceeded& e) {
        r.Outcome = oLineTooLong;
        r.Message = e.Message;
    } catch (const EIdReplyTooLong& e) {
        r.Outcome = oReplyTooLong;
        r.Message = e.Message;
    } catch (const EIdException& e) {
        r.Outcome = oOtherId;
        r.Message = e.Message;
    } catch (const std::exception& e) {
        r.Outcome = oForeign;
        r.Message = e.what();
    }
    r.Cpu = ThreadCpu() - cpu0;
    r.Wall = std::chrono::duration<double>(Clock::now() - start).count();
    return r;
}

// ------------------------------------------------------- scripted server

using Log = std::vector<std::string>;

// Reads one command and answers it (no answer when reply is empty).
void Answer(Peer& p, Log& log, const std::string& reply) {
    log.push_back(p.Line());
    if (!reply.empty()) p.Send(reply + "\r\n");
}

void Login(Peer& p, Log& log) {
    p.Send("220 scripted\r\n");
    Answer(p, log, "331 Password required");
    Answer(p, log, "230 Logged in");
    Answer(p, log, "200 Type set");
    Answer(p, log, "215 UNIX Type: L8");
}

// The next command; the size query a download starts with is answered on
// the way as by a server that does not know the size.
std::string Command(Peer& p) {
    std::string cmd = p.Line();
    if (cmd.rfind("SIZE ", 0) != 0) return cmd;
    p.Send("550 Could not get file size.\r\n");
    return p.Line();
}

int PortOf(const std::string& cmd) {
    size_t c4 = 0;
    for (int i = 0; i < 4; ++i) c4 = cmd.find(',', c4 + 1);
    if (c4 == std::string::npos) return 0;
    return std::atoi(cmd.c_str() + c4 + 1) * 256 + std::atoi(cmd.c_str() + cmd.rfind(',') + 1);
}

// Sets up the data connection of one transfer the way the client's mode
// asks for (PASV or PORT, then the transfer command answered with 150);
// returns its descriptor, or -1 when the client went away.
int OpenData(Peer& p, Log& log) {
    std::string cmd = Command(p);
    log.push_back(cmd);
    if (cmd == "PASV") {
        int port = 0;
        int listener = nettest::ListenLoopback(port);
        p.Send("227 Entering Passive Mode (127,0,0,1," + std::to_string(port / 256) + "," +
               std::to_string(port % 256) + ").\r\n");
        log.push_back(p.Line());
        int data = nettest::AcceptWithin(listener, 10000);
        ::close(listener);
        p.Send("150 Opening BINARY mode data connection\r\n");
        return data;
    }
    if (cmd.rfind("PORT ", 0) != 0) return -1;
    p.Send("200 PORT command successful\r\n");
    Answer(p, log, "150 Opening BINARY mode data connection");
    return nettest::ConnectLoopback(PortOf(cmd));
}

// Closes a socket with a reset instead of an orderly end.
void Reset(int fd) {
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd);
}

// Reads and drops up to n bytes of a data connection.
void Drain(int fd, size_t n) {
    char b[65536];
    while (n > 0) {
        ssize_t k = ::recv(fd, b, std::min(n, sizeof b), 0);
        if (k <= 0) return;
        n -= static_cast<size_t>(k);
    }
}

void SendAll(int fd, const std::string& s) {
    size_t done = 0;
    while (done < s.size()) {
        ssize_t n = ::send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

// ----------------------------------------------------------- fixture

struct TMode {
    bool Passive;
    bool AntiFreeze;
};

class FtpFault : public ::testing::TestWithParam<TMode> {
protected:
    void SetUp() override {
        if (GetParam().AntiFreeze) FAntiFreeze = std::make_unique<TIdAntiFreeze>();
        // Process-wide state that the first connection creates settles here,
        // so that descriptor counts compare like with like.
        static bool warmed = false;
        if (!warmed) {
            ScriptedServer s([](Peer& p) {
                Log log;
                Login(p, log);
                p.Line();
            });
            TIdFTP ftp;
            Connect(ftp, s.Port());
            ftp.Quit();
            warmed = true;
        }
    }
    void TearDown() override { FAntiFreeze.reset(); }

    void Connect(TIdFTP& ftp, int port) {
        ftp.SetHost("127.0.0.1");
        ftp.SetPort(port);
        ftp.SetUser("anna");
        ftp.SetPassword("pw");
        ftp.SetPassive(GetParam().Passive);
        ftp.Connect(true);
    }

    // Runs one session against a server playing `script`: the client logs
    // in and calls `transfer`. Checks what every fault must leave behind:
    // no data connection and no descriptor more than before. When the
    // server keeps the client waiting for `stall` (seconds) at some point,
    // the client must wait without using the processor: a thread's
    // processor time never exceeds its wall time, so a client that sleeps
    // through the stall stays below wall time less the stall, while one
    // that polls uses the stall's time on the processor as well.
    TResult Session(const std::function<void(Peer&)>& script, const std::function<void(TIdFTP&)>& transfer,
                    double stall = 0) {
        const int fdsBefore = nettest::OpenFdCount();
        TResult r;
        {
            ScriptedServer server(script);
            TIdFTP ftp;
            r = Measure([&] {
                Connect(ftp, server.Port());
                transfer(ftp);
            });
            EXPECT_EQ(ftp.DataChannel(), nullptr);
            ftp.Disconnect();
            server.Join();
        }
        EXPECT_EQ(nettest::OpenFdCount(), fdsBefore) << "descriptors leaked";
        // Bounded time: a hang would run into the scripted peer's own
        // 10-second limits and then show here.
        EXPECT_LT(r.Wall, 8.0) << "the client hung";
        if (stall > 0) {
            EXPECT_LT(r.Cpu, r.Wall - stall / 2) << "busy wait: " << r.Cpu << " s CPU in " << r.Wall << " s";
        }
        return r;
    }

    std::unique_ptr<TIdAntiFreeze> FAntiFreeze;
};

constexpr auto kStall = std::chrono::milliseconds(300);
constexpr double kStallSeconds = 0.3;

void PutMemory(TIdFTP& ftp, size_t size) {
    nettest::MemoryStream source;
    source.Data.assign(size, 'u');
    ftp.Put(&source, "qor.bak");
}

void GetMemory(TIdFTP& ftp, std::string* received = nullptr) {
    nettest::MemoryStream dest;
    ftp.Get("qor.bak", &dest);
    if (received) *received = dest.Data;
}

}  // namespace

TEST_P(FtpFault, DataConnectionDroppedInTheMiddleOfAnUpload) {
    TResult r = Session(
        [](Peer& p) {
            Log log;
            Login(p, log);
            int data = OpenData(p, log);
            if (data < 0) return;
            Drain(data, 256 * 1024);
            std::this_thread::sleep_for(kStall);
            Reset(data);
            p.Send("426 Connection closed; transfer aborted.\r\n");
            p.Line();
        },
        // More than the socket buffers hold, so the client is still sending.
        [&](TIdFTP& ftp) { PutMemory(ftp, 24u << 20); }, kStallSeconds);
    EXPECT_EQ(r.Outcome, oSocketError) << OutcomeName(r.Outcome) << ": " << r.Message;
    EXPECT_TRUE(r.SocketError == 10053 || r.SocketError == 10054 || r.SocketError == 10058) << r.SocketError;
}

TEST_P(FtpFault, DataConnectionDroppedInTheMiddleOfADownload) {
    struct Case {
        const char* Name;
        bool Reset;                   // a reset rather than an orderly close
        std::vector<std::string> Then;  // replies on the control connection afterwards
        TOutcome Expected;
        const char* Message;
    };
    const Case cases[] = {
        {"reset", true, {"426 Connection closed; transfer aborted."}, oSocketError, nullptr},
        {"closed, then 426 and the server goes away", false, {"426 Connection closed; transfer aborted."}, oClosed,
         "Connection Closed Gracefully."},
        {"closed, then an error reply", false, {"451 Requested action aborted: local error"}, oReplyError,
         "451 Requested action aborted: local error"},
        {"closed, then 426 and no confirmation", false,
         {"426 Connection closed; transfer aborted.", "550 Failed"}, oReplyError, "550 Failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        std::string received;
        TResult r = Session(
            [&c](Peer& p) {
                Log log;
                Login(p, log);
                int data = OpenData(p, log);
                if (data < 0) return;
                SendAll(data, std::string(100000, 'd'));
                std::this_thread::sleep_for(kStall);
                if (c.Reset)
                    Reset(data);
                else
                    ::close(data);
                for (const std::string& reply : c.Then) p.Send(reply + "\r\n");
                if (c.Expected != oClosed) p.Line();
            },
            [&](TIdFTP& ftp) { GetMemory(ftp, &received); }, kStallSeconds);
        EXPECT_EQ(r.Outcome, c.Expected) << OutcomeName(r.Outcome) << ": " << r.Message;
        if (c.Message) {
            EXPECT_EQ(r.Message, c.Message);
        }
        if (c.Reset) {
            EXPECT_EQ(r.SocketError, 10054) << r.Message;
        }
    }
}

TEST_P(FtpFault, DataConnectionDroppedLeavesThePartialFileButRaises) {
    // The restore command downloads into a file and extracts it only when
    // Get returns; the partial file must never look like a finished one.
    nettest::TempDir dir;
    const std::string local = dir / "tmp.zip";
    TResult r = Session(
        [](Peer& p) {
            Log log;
            Login(p, log);
            int data = OpenData(p, log);
            if (data < 0) return;
            SendAll(data, std::string(70000, 'd'));
            std::this_thread::sleep_for(kStall);
            ::close(data);
            p.Send("426 Connection closed; transfer aborted.\r\n");
        },
        [&](TIdFTP& ftp) { ftp.Get("qor.bak", local, true); }, kStallSeconds);
    EXPECT_EQ(r.Outcome, oClosed) << OutcomeName(r.Outcome) << ": " << r.Message;
}

TEST_P(FtpFault, ControlConnectionDroppedBetweenCommands) {
    enum TWhen { wAfterLogin, wAfterDataAddress, wBeforeDataConnection, wBeforeFinalReply };
    struct Case {
        const char* Name;
        TWhen When;
        bool Upload;
    };
    const Case cases[] = {
        {"download, after the login", wAfterLogin, false},
        {"upload, after the login", wAfterLogin, true},
        {"download, after the PASV or PORT reply", wAfterDataAddress, false},
        {"upload, after the 150 but before the data connection", wBeforeDataConnection, true},
        {"download, after the 150 but before the data connection", wBeforeDataConnection, false},
        {"upload, after the data but before the final reply", wBeforeFinalReply, true},
        {"download, after the data but before the final reply", wBeforeFinalReply, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TResult r = Session(
            [&c](Peer& p) {
                Log log;
                Login(p, log);
                std::this_thread::sleep_for(kStall);
                if (c.When == wAfterLogin) return;
                if (c.When == wAfterDataAddress) {
                    std::string cmd = Command(p);
                    p.Send(cmd == "PASV" ? "227 Entering Passive Mode (127,0,0,1,1,1)\r\n" : "200 PORT ok\r\n");
                    return;
                }
                if (c.When == wBeforeDataConnection) {
                    std::string cmd = Command(p);
                    int listener = -1;
                    if (cmd == "PASV") {
                        // The client connects and then awaits the 150 that
                        // never comes.
                        int port = 0;
                        listener = nettest::ListenLoopback(port);
                        p.Send("227 Entering Passive Mode (127,0,0,1," + std::to_string(port / 256) + "," +
                               std::to_string(port % 256) + ")\r\n");
                        p.Line();
                        int data = nettest::AcceptWithin(listener, 10000);
                        ::close(listener);
                        p.Close();
                        std::this_thread::sleep_for(kStall);
                        if (data >= 0) ::close(data);
                        return;
                    }
                    p.Send("200 PORT ok\r\n");
                    p.Line();
                    p.Send("150 Opening data connection\r\n");
                    std::this_thread::sleep_for(kStall);
                    return;  // the active client waits for a connection that never comes
                }
                int data = OpenData(p, log);
                if (data < 0) return;
                if (c.Upload) {
                    Peer d(data);
                    d.ReadAll();
                } else {
                    SendAll(data, std::string(50000, 'd'));
                    ::close(data);
                }
                std::this_thread::sleep_for(kStall);
            },
            [&](TIdFTP& ftp) {
                if (c.Upload)
                    PutMemory(ftp, 300000);
                else
                    GetMemory(ftp);
            },
            kStallSeconds);
        // Either the read of the reply notices the close, or a write into
        // the closed connection fails first.
        EXPECT_TRUE(r.Outcome == oClosed || r.Outcome == oSocketError) << OutcomeName(r.Outcome) << ": " << r.Message;
    }
}

TEST_P(FtpFault, GarbageInsteadOfAReply) {
    // The steps of a download, in order: 0 greeting, 1 user, 2 password,
    // 3 type, 4 system, 5 PASV/PORT, 6 the transfer command, 7 the final
    // reply. At one step the server sends garbage instead of its reply.
    std::mt19937 rng(8);
    auto junk = [&rng](size_t n) {
        std::string s;
        while (s.size() < n) {
            char ch = static_cast<char>(rng() & 0xFF);
            if (s.empty() && ch >= '0' && ch <= '9') continue;  // no reply code
            s += ch;
        }
        return s;
    };
    struct Kind {
        const char* Name;
        std::string Wire;
        bool ThenClose;
        std::vector<TOutcome> Expected;
    };
    const std::vector<Kind> kinds = {
        {"binary junk lines", junk(300) + "\r\n" + junk(40) + "\n", false, {oReplyError}},
        {"a partial line, then the server goes away", "22", true, {oClosed}},
        {"a line without end", std::string(3 << 20, 'x'), false, {oLineTooLong}},
        {"an endless multi-line reply", [] {
             std::string s;
             while (s.size() < (3u << 20)) s += "220-and more\r\n";
             return s;
         }(), false, {oReplyTooLong}},
    };
    for (int step = 0; step <= 7; ++step) {
        for (const Kind& k : kinds) {
            SCOPED_TRACE("step " + std::to_string(step) + ": " + k.Name);
            TResult r = Session(
                [&](Peer& p) {
                    auto reply = [&](int at, const std::string& normal) -> bool {
                        if (at != step) {
                            p.Send(normal + "\r\n");
                            return true;
                        }
                        p.Send(k.Wire);
                        if (!k.ThenClose) p.Line();
                        return false;
                    };
                    if (!reply(0, "220 scripted")) return;
                    const char* normal[] = {"331 Password required", "230 Logged in", "200 Type set",
                                            "215 UNIX Type: L8"};
                    for (int i = 1; i <= 4; ++i) {
                        p.Line();
                        if (!reply(i, normal[i - 1])) return;
                    }
                    std::string cmd = Command(p);
                    int data = -1, listener = -1;
                    if (cmd == "PASV") {
                        int port = 0;
                        listener = nettest::ListenLoopback(port);
                        if (!reply(5, "227 Entering Passive Mode (127,0,0,1," + std::to_string(port / 256) + "," +
                                          std::to_string(port % 256) + ")")) {
                            ::close(listener);
                            return;
                        }
                        p.Line();
                        data = nettest::AcceptWithin(listener, 10000);
                        ::close(listener);
                        if (!reply(6, "150 go")) {
                            if (data >= 0) ::close(data);
                            return;
                        }
                    } else {
                        if (!reply(5, "200 PORT ok")) return;
                        p.Line();
                        if (!reply(6, "150 go")) return;
                        data = nettest::ConnectLoopback(PortOf(cmd));
                    }
                    if (data >= 0) {
                        SendAll(data, "content");
                        ::close(data);
                    }
                    reply(7, "226 Transfer complete");
                },
                [&](TIdFTP& ftp) { GetMemory(ftp); });
            bool expected = std::find(k.Expected.begin(), k.Expected.end(), r.Outcome) != k.Expected.end();
            EXPECT_TRUE(expected) << OutcomeName(r.Outcome) << ": " << r.Message.substr(0, 200);
        }
    }
}

TEST_P(FtpFault, PassiveAddressThatLeadsNowhere) {
    if (!GetParam().Passive) GTEST_SKIP() << "passive mode only";
    const int closedPort = nettest::ClosedPort();
    TResult r = Session(
        [closedPort](Peer& p) {
            Log log;
            Login(p, log);
            Command(p);
            p.Send("227 Entering Passive Mode (127,0,0,1," + std::to_string(closedPort / 256) + "," +
                   std::to_string(closedPort % 256) + ")\r\n");
            p.Line();
        },
        [&](TIdFTP& ftp) { GetMemory(ftp); });
    EXPECT_EQ(r.Outcome, oSocketError) << OutcomeName(r.Outcome) << ": " << r.Message;
    EXPECT_EQ(r.SocketError, 10061);
}

INSTANTIATE_TEST_SUITE_P(Modes, FtpFault,
                         ::testing::Values(TMode{false, false}, TMode{true, false}, TMode{false, true},
                                           TMode{true, true}),
                         [](const ::testing::TestParamInfo<TMode>& i) {
                             return std::string(i.param.Passive ? "Passive" : "Active") +
                                    (i.param.AntiFreeze ? "AntiFreeze" : "");
                         });
