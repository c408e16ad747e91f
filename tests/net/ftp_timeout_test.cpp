// Silent servers: every wait of the FTP client ends. A server that never
// greets, goes quiet after the login, announces a data connection and
// never opens it, opens it and sends nothing, drips a reply a byte at a
// time, or stops reading an upload ends the call with the time-out error
// within its time-out, without a busy wait, without a leaked descriptor,
// and (with an anti-freeze) with the window served all along. And every
// wait can be ended at once: by Abort from a window handler or by Cancel
// from another thread.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "ftp_script.h"
#include "net/IdAntiFreezeBase.h"
#include "net/IdFTP.h"

using namespace corvaline;
using namespace ftpscript;
using nettest::ScriptedServer;
using nettest::Unanswering;

namespace {

constexpr int kTimeout = 1000;  // ms, for both time-outs
const char* const kTimedOut = "Socket Error # 10060\r\nConnection timed out.";

// An anti-freeze that counts how often it served the window and can play a
// window handler.
class TestAntiFreeze : public TIdAntiFreezeBase {
public:
    int Calls = 0;
    std::function<void(int)> Handler;
    void Process() override {
        ++Calls;
        if (Handler) Handler(Calls);
    }
};

struct TMode {
    bool Passive;
    bool AntiFreeze;
};

void Connect(TIdFTP& ftp, int port, bool passive) {
    ftp.SetHost("127.0.0.1");
    ftp.SetPort(port);
    ftp.SetUser("anna");
    ftp.SetPassword("pw");
    ftp.SetPassive(passive);
    ftp.Connect(true);
}

void GetMemory(TIdFTP& ftp) {
    nettest::MemoryStream dest;
    ftp.Get("qor.bak", &dest);
}

void PutMemory(TIdFTP& ftp) {
    // Far more than the socket buffers hold.
    nettest::MemoryStream source;
    source.Data.assign(64u << 20, 'u');
    ftp.Put(&source, "qor.bak");
}

// Waits until the client closes the control connection.
void UntilClosed(Peer& p) {
    while (p.Line() != "<eof>") {
    }
}

class SilentServer : public ::testing::TestWithParam<TMode> {
protected:
    void SetUp() override {
        if (GetParam().AntiFreeze) FAntiFreeze = std::make_unique<TestAntiFreeze>();
    }

    // Runs one session with both time-outs at kTimeout and checks what every
    // silent server must leave: no data connection and no descriptor more.
    TResult Session(const std::function<void(Peer&)>& script,
                    const std::function<void(TIdFTP&)>& operation) {
        const int fdsBefore = nettest::OpenFdCount();
        TResult r;
        {
            ScriptedServer server(script);
            TIdFTP ftp;
            ftp.SetReadTimeout(kTimeout);
            ftp.SetConnectTimeout(kTimeout);
            r = Measure([&] {
                Connect(ftp, server.Port(), GetParam().Passive);
                operation(ftp);
            });
            EXPECT_EQ(ftp.DataChannel(), nullptr);
            ftp.Disconnect();
            server.Join();
        }
        EXPECT_EQ(nettest::OpenFdCount(), fdsBefore) << "descriptors leaked";
        return r;
    }

    std::unique_ptr<TestAntiFreeze> FAntiFreeze;
};

enum TOnly { oBoth, oActive, oPassive };

struct Shape {
    const char* Name;
    TOnly Only;
    std::function<void(Peer&)> Script;
    std::function<void(TIdFTP&)> Operation;
};

const std::vector<Shape>& Shapes() {
    static const std::vector<Shape> shapes = {
        {"never greets", oBoth, [](Peer& p) { UntilClosed(p); }, [](TIdFTP&) {}},
        {"silent after the login", oBoth,
         [](Peer& p) {
             Log log;
             Login(p, log);
             UntilClosed(p);
         },
         GetMemory},
        {"150, then no data connection", oActive,
         [](Peer& p) {
             Log log;
             Login(p, log);
             std::string cmd = Command(p, log);
             p.Send("200 PORT command successful\r\n");
             Answer(p, log, "150 Opening BINARY mode data connection");
             UntilClosed(p);
         },
         GetMemory},
        {"data connection open and silent", oBoth,
         [](Peer& p) {
             Log log;
             Login(p, log);
             int data = OpenData(p, log);
             UntilClosed(p);
             if (data >= 0) ::close(data);
         },
         GetMemory},
        {"no final reply", oBoth,
         [](Peer& p) {
             Log log;
             Login(p, log);
             int data = OpenData(p, log);
             if (data >= 0) {
                 SendAll(data, "content");
                 ::close(data);
             }
             UntilClosed(p);
         },
         GetMemory},
        {"greeting dripped a byte at a time", oBoth,
         [](Peer& p) {
             // A byte every 100 ms: each byte, and each line of the
             // multi-line reply, comes within the time-out; the whole reply
             // does not.
             std::string greeting;
             for (int i = 0; i < 10; ++i) greeting += "220-x\r\n";
             greeting += "220 ready\r\n";
             for (char c : greeting) {
                 if (::send(p.Fd(), &c, 1, MSG_NOSIGNAL) != 1) return;
                 std::this_thread::sleep_for(std::chrono::milliseconds(100));
             }
             UntilClosed(p);
         },
         [](TIdFTP&) {}},
        {"stops reading during an upload", oBoth,
         [](Peer& p) {
             Log log;
             Login(p, log);
             int data = OpenData(p, log);
             UntilClosed(p);
             if (data >= 0) ::close(data);
         },
         PutMemory},
    };
    return shapes;
}

}  // namespace

TEST_P(SilentServer, EveryWaitEndsWithTheTimeOutError) {
    for (const Shape& s : Shapes()) {
        if ((s.Only == oActive && GetParam().Passive) || (s.Only == oPassive && !GetParam().Passive))
            continue;
        SCOPED_TRACE(s.Name);
        if (FAntiFreeze) FAntiFreeze->Calls = 0;
        TResult r = Session(s.Script, s.Operation);
        EXPECT_EQ(r.Class, "EIdSocketError") << Describe(r);
        EXPECT_EQ(r.SocketError, 10060) << Describe(r);
        EXPECT_EQ(r.Message, kTimedOut);
        // Ends with its time-out (generous bounds: the machine is shared).
        EXPECT_GE(r.Wall, kTimeout / 1000.0 * 0.9) << Describe(r);
        EXPECT_LT(r.Wall, kTimeout / 1000.0 + 4.0) << Describe(r);
        // A client that sleeps through the silence uses next to no
        // processor time; one that polls would use most of the second.
        EXPECT_LT(r.Cpu, 0.5) << Describe(r);
        if (FAntiFreeze) {
            // The window was served through the silence (idle slices of
            // 250 ms), also while an upload could not go on.
            EXPECT_GE(FAntiFreeze->Calls, 2) << Describe(r);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, SilentServer,
                         ::testing::Values(TMode{false, false}, TMode{true, false}, TMode{false, true},
                                           TMode{true, true}),
                         [](const ::testing::TestParamInfo<TMode>& i) {
                             return std::string(i.param.Passive ? "Passive" : "Active") +
                                    (i.param.AntiFreeze ? "AntiFreeze" : "");
                         });

TEST(ConnectTimeout, AHostThatNeverAnswersEndsWithTheTimeOutError) {
    Unanswering host;
    const int fdsBefore = nettest::OpenFdCount();
    TResult r;
    {
        TIdFTP ftp;
        ftp.SetConnectTimeout(kTimeout);
        ftp.SetHost("127.0.0.1");
        ftp.SetPort(host.Port());
        r = Measure([&] { ftp.Connect(true); });
        EXPECT_FALSE(ftp.Connected());
    }
    EXPECT_EQ(r.Class, "EIdSocketError") << Describe(r);
    EXPECT_EQ(r.Message, kTimedOut);
    EXPECT_GE(r.Wall, 0.9) << Describe(r);
    EXPECT_LT(r.Wall, 5.0) << Describe(r);
    EXPECT_LT(r.Cpu, 0.5) << Describe(r);
    EXPECT_EQ(nettest::OpenFdCount(), fdsBefore);
}

TEST(Timeouts, Defaults) {
    TIdFTP ftp;
    EXPECT_EQ(ftp.ConnectTimeout(), 30000);
    EXPECT_EQ(ftp.ReadTimeout(), 60000);
    ftp.SetReadTimeout(-5);
    EXPECT_EQ(ftp.ReadTimeout(), 0);
}

TEST(Timeouts, ZeroMeansNoLimit) {
    // With no limit the reply that comes after two seconds is still read.
    ScriptedServer server([](Peer& p) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        p.Send("220 late but fine\r\n");
        UntilClosed(p);
    });
    TIdFTP ftp;
    ftp.SetReadTimeout(0);
    ftp.SetHost("127.0.0.1");
    ftp.SetPort(server.Port());
    EXPECT_NO_THROW(ftp.Connect(false));
    EXPECT_EQ(ftp.ResultNo(), 220);
    ftp.Disconnect();
}

// ------------------------------------------------------------ cancelling

namespace {

enum TWait { wConnect, wGreeting, wAccept, wDataSilent, wUploadStalled };

struct CancelCase {
    const char* Name;
    TWait Wait;
};

const CancelCase kCancelCases[] = {
    {"connect", wConnect},
    {"greeting", wGreeting},
    {"accepting the data connection", wAccept},
    {"download, no data", wDataSilent},
    {"upload, server not reading", wUploadStalled},
};

// A server for the case; a connect case needs none (the Unanswering host).
std::unique_ptr<ScriptedServer> ServerFor(TWait w) {
    if (w == wConnect) return nullptr;
    return std::make_unique<ScriptedServer>([w](Peer& p) {
        Log log;
        if (w == wGreeting) {
            UntilClosed(p);
            return;
        }
        Login(p, log);
        if (w == wAccept) {
            Command(p, log);
            p.Send("200 PORT command successful\r\n");
            Answer(p, log, "150 Opening BINARY mode data connection");
            UntilClosed(p);
            return;
        }
        int data = OpenData(p, log);
        // ABOR is not answered either.
        UntilClosed(p);
        if (data >= 0) ::close(data);
    });
}

// Runs the case's operation with long time-outs; `arm` starts whatever
// will end the wait.
TResult RunCancelCase(const CancelCase& c, const std::function<void(TIdFTP&)>& arm) {
    Unanswering host;
    auto server = ServerFor(c.Wait);
    const int fdsBefore = nettest::OpenFdCount();
    TResult r;
    {
        TIdFTP ftp;
        ftp.SetReadTimeout(30000);
        ftp.SetConnectTimeout(30000);
        ftp.SetHost("127.0.0.1");
        ftp.SetPort(server ? server->Port() : host.Port());
        ftp.SetUser("anna");
        ftp.SetPassword("pw");
        ftp.SetPassive(false);
        r = Measure([&] {
            if (c.Wait == wConnect || c.Wait == wGreeting) {
                arm(ftp);
                ftp.Connect(true);
                return;
            }
            ftp.Connect(true);
            arm(ftp);
            if (c.Wait == wUploadStalled)
                PutMemory(ftp);
            else
                GetMemory(ftp);
        });
        EXPECT_EQ(ftp.DataChannel(), nullptr);
        ftp.Disconnect();
        if (server) server->Join();
    }
    EXPECT_EQ(nettest::OpenFdCount(), fdsBefore) << "descriptors leaked";
    return r;
}

}  // namespace

TEST(Cancel, AbortFromAWindowHandlerEndsEveryWaitPromptly) {
    for (const CancelCase& c : kCancelCases) {
        SCOPED_TRACE(c.Name);
        TestAntiFreeze antiFreeze;
        TResult r = RunCancelCase(c, [&](TIdFTP& ftp) {
            // The user closes the window about half a second into the wait.
            antiFreeze.Calls = 0;
            antiFreeze.Handler = [&ftp](int calls) {
                if (calls == 2) ftp.Abort();
            };
        });
        // A transfer that moves data asks the server to confirm the abort
        // and waits for that only briefly; every other wait ends at once.
        EXPECT_EQ(r.Class, "EIdAborted") << Describe(r);
        EXPECT_EQ(r.SocketError, 10004);
        EXPECT_LT(r.Wall, c.Wait == wDataSilent || c.Wait == wUploadStalled ? 6.0 : 3.0) << Describe(r);
        EXPECT_LT(r.Cpu, 1.0) << Describe(r);
    }
}

TEST(Cancel, CancelFromAnotherThreadEndsEveryWaitPromptly) {
    for (const CancelCase& c : kCancelCases) {
        SCOPED_TRACE(c.Name);
        std::thread canceller;
        TResult r = RunCancelCase(c, [&](TIdFTP& ftp) {
            canceller = std::thread([&ftp] {
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
                ftp.Cancel();
            });
        });
        canceller.join();
        EXPECT_EQ(r.Class, "EIdAborted") << Describe(r);
        EXPECT_LT(r.Wall, 3.0) << Describe(r);
        EXPECT_LT(r.Cpu, 1.0) << Describe(r);
    }
}

TEST(Cancel, DisconnectFromAWindowHandlerEndsTheConnect) {
    // What a window did before Abort could end a connect.
    Unanswering host;
    TestAntiFreeze antiFreeze;
    TIdFTP ftp;
    ftp.SetHost("127.0.0.1");
    ftp.SetPort(host.Port());
    antiFreeze.Handler = [&ftp](int calls) {
        if (calls == 2) ftp.Disconnect();
    };
    TResult r = Measure([&] { ftp.Connect(true); });
    EXPECT_EQ(r.Class, "EIdAborted") << Describe(r);
    EXPECT_LT(r.Wall, 3.0) << Describe(r);
    EXPECT_FALSE(ftp.Connected());
}
