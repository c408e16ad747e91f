// Bulk receives over TLS (a download's data connection): the records that
// have arrived are gathered into one write of the destination. A
// Python TLS peer sends what each case scripts: records of odd sizes, a drip,
// a pause beyond the time-out, a reset right after the data.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "net/IdTCPConnection.h"
#include "net_support.h"
#include "tls_support.h"

using namespace corvaline;
using nettest::Certs;
using nettest::MemoryStream;

namespace {

// A TLS server for one connection. argv: certificate, key, then the steps:
// "send:N:W" sends the next N bytes of the pattern in writes of W bytes,
// "sleep:MS", "close" (close-notify, then close), "reset" (an abortive
// close), "hold" (waits 20 s, then closes).
const char* kPeer = R"PY(
import socket, ssl, struct, sys, time
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(sys.argv[1], sys.argv[2])
l = socket.socket()
l.bind(("127.0.0.1", 0))
l.listen(1)
print(l.getsockname()[1], flush=True)
l.settimeout(20)
c, _ = l.accept()
c.settimeout(20)
c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
s = ctx.wrap_socket(c, server_side=True)
block = bytes(range(251)) * 300
sent = 0
for step in sys.argv[3:]:
    a = step.split(":")
    if a[0] == "send":
        n, w = int(a[1]), int(a[2])
        while n > 0:
            k = min(n, w, len(block) - 251)
            s.sendall(block[sent % 251:sent % 251 + k])
            sent += k
            n -= k
    elif a[0] == "sleep":
        time.sleep(int(a[1]) / 1000)
    elif a[0] == "close":
        s.unwrap().close()
    elif a[0] == "reset":
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        s.close()
    elif a[0] == "hold":
        time.sleep(20)
        s.close()
)PY";

// The bytes the peer sends: 0, 1, ..., 250, 0, 1, ...
std::string Pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i % 251);
    return s;
}

class TlsPeer {
public:
    TlsPeer(const Certs& certs, const std::vector<std::string>& steps) {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        std::vector<std::string> args = {nettest::kPython, "-c", kPeer, certs.Pem("server"),
                                         certs.Key("server")};
        args.insert(args.end(), steps.begin(), steps.end());
        FPid = ::fork();
        if (FPid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            ::dup2(out[1], 1);
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(nettest::kPython, argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        FPort = std::atoi(nettest::ReadStartupLines(out[0], 1).c_str());
        if (FPort <= 0) throw std::runtime_error("the TLS peer did not start");
    }
    ~TlsPeer() {
        if (FPid > 0) {
            ::kill(FPid, SIGKILL);
            ::waitpid(FPid, nullptr, 0);
        }
    }
    int Port() const { return FPort; }

private:
    pid_t FPid = -1;
    int FPort = 0;
};

class TlsBulkReceive : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (nettest::TlsPeersAvailable()) FCerts = new Certs();
    }
    static void TearDownTestSuite() {
        delete FCerts;
        FCerts = nullptr;
    }
    void SetUp() override {
        if (!FCerts) GTEST_SKIP() << "needs python3-openssl and python3-cryptography";
    }
    // A client connected to peer over TLS.
    std::unique_ptr<TIdTCPClient> Connect(const TlsPeer& peer, int timeout = 10000) {
        auto c = std::make_unique<TIdTCPClient>();
        c->SetHost("127.0.0.1");
        c->SetPort(peer.Port());
        c->SetConnectTimeout(10000);
        c->SetReadTimeout(timeout);
        c->Connect();
        TIdTLSVerify verify;
        verify.Host = "127.0.0.1";
        c->StartTLS(std::make_shared<TIdSSLContext>(FCerts->CA()), verify, 10000);
        return c;
    }
    static Certs* FCerts;
};

Certs* TlsBulkReceive::FCerts = nullptr;

using Clock = std::chrono::steady_clock;

// Records of every size, one byte to the largest, in any mix: the gathered
// writes hold exactly the bytes sent, in order.
TEST_F(TlsBulkReceive, RecordsOfAnySizeArriveExactly) {
    const std::vector<std::string> steps = {"send:300:1",       "send:70001:16384", "send:5:5",
                                            "send:2000000:65536", "send:99999:7000",  "close"};
    const size_t total = 300 + 70001 + 5 + 2000000 + 99999;
    TlsPeer peer(*FCerts, steps);
    auto c = Connect(peer);
    MemoryStream in;
    c->ReadStream(&in, -1, true);
    ASSERT_EQ(in.Data.size(), total);
    EXPECT_TRUE(in.Data == Pattern(total));
}

// A count to read stops the gathering at the count: the rest stays for the
// next read.
TEST_F(TlsBulkReceive, ACountedReadTakesNoMoreThanItsCount) {
    TlsPeer peer(*FCerts, {"send:40000:40000", "hold"});
    auto c = Connect(peer);
    MemoryStream first, second;
    c->ReadStream(&first, 30000, false);
    c->ReadStream(&second, 10000, false);
    EXPECT_TRUE(first.Data == Pattern(40000).substr(0, 30000));
    EXPECT_TRUE(second.Data == Pattern(40000).substr(30000));
}

// A peer that drips small records, each within the time-out: every drop
// counts as data moving, so the transfer completes although it lasts longer
// than the time-out.
TEST_F(TlsBulkReceive, ADripKeepsTheTransferAliveBeyondTheTimeOut) {
    std::vector<std::string> steps;
    for (int i = 0; i < 8; ++i) {
        steps.push_back("send:1000:1000");
        steps.push_back("sleep:350");
    }
    steps.push_back("close");
    TlsPeer peer(*FCerts, steps);
    auto c = Connect(peer, 1000);
    MemoryStream in;
    EXPECT_NO_THROW(c->ReadStream(&in, -1, true));
    EXPECT_TRUE(in.Data == Pattern(8000));
}

// A few bytes and then silence: the bytes reach the stream, and the silence
// ends with the time-out.
TEST_F(TlsBulkReceive, APauseBeyondTheTimeOutEndsItAfterDeliveringWhatCame) {
    TlsPeer peer(*FCerts, {"send:5000:5000", "hold"});
    auto c = Connect(peer, 1000);
    MemoryStream in;
    const auto start = Clock::now();
    try {
        c->ReadStream(&in, -1, true);
        FAIL() << "the silent peer was not noticed";
    } catch (const EIdSocketError& e) {
        EXPECT_EQ(e.LastError, Id_WSAETIMEDOUT);
    }
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(8));
    EXPECT_TRUE(in.Data == Pattern(5000));
}

// A reset that arrives right behind the data: the data is delivered, then
// the reset is reported, never taken for the end of the transfer.
TEST_F(TlsBulkReceive, AResetBehindTheDataIsReportedAfterIt) {
    TlsPeer peer(*FCerts, {"send:30000:10000", "sleep:100", "reset"});
    auto c = Connect(peer);
    // Data and reset both wait in the socket before the first read.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    MemoryStream in;
    try {
        c->ReadStream(&in, -1, true);
        FAIL() << "the reset was taken for the end of the data";
    } catch (const EIdTLSError&) {  // the reset, as the TLS layer words it
    } catch (const EIdSocketError& e) {
        EXPECT_EQ(e.LastError, 10054);
    }
    EXPECT_EQ(in.Data.size(), 30000u);
    EXPECT_TRUE(in.Data == Pattern(in.Data.size()));
}

}  // namespace
