// FTP over explicit TLS: the client against pyftpdlib's TLS handler with a
// certificate authority and server certificates made by the test; the
// policy (off, auto, required), certificate checks and pinning; transfers
// in both modes; Python's ftplib as a peer that reads what we wrote and
// writes what we read; a handshake that stalls.
#include <gtest/gtest.h>

#include "ftp_script.h"
#include "net/IdFTP.h"
#include "net/IdFileStream.h"
#include "net_support.h"
#include "tls_support.h"

using namespace corvaline;
using nettest::Certs;
using nettest::FtpServer;
using nettest::TempDir;

namespace {

// Fixture for the tests against the real pyftpdlib server: one Certs is shared by the whole suite,
// and each test gets clients set up for TLS against it.
class FtpTls : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The certificates are made once per suite, and only when the TLS peers exist; SetUp skips
        // every test while FCerts is null, so the test bodies dereference it without a check.
        if (nettest::TlsPeersAvailable()) FCerts = new Certs();
    }
    static void TearDownTestSuite() {
        delete FCerts;
        FCerts = nullptr;
    }
    void SetUp() override {
        if (!FCerts)
            GTEST_SKIP() << "needs python3-pyftpdlib and python3-openssl "
                            "(apt-get install python3-pyftpdlib python3-openssl)";
    }
    // A client for server, policy and the test's CA; "localhost" is the
    // name the server certificates are issued for.
    std::unique_ptr<TIdFTP> Client(const FtpServer& server, TIdTLSPolicy policy = tpRequired) {
        auto ftp = std::make_unique<TIdFTP>();
        ftp->SetHost("localhost");
        ftp->SetPort(server.Port());
        ftp->SetUser(FtpServer::User);
        ftp->SetPassword(FtpServer::Password);
        ftp->SetTLSPolicy(policy);
        ftp->SetTLSCAFile(FCerts->CA());
        // The limits are 30 s per read and 10 s per connect, well inside the servers' lifetimes of
        // 120 or 600 seconds, so a hung step ends in an exception rather than outliving the
        // server.
        ftp->SetReadTimeout(30000);
        ftp->SetConnectTimeout(10000);
        return ftp;
    }
    // The scripted tests show this client sending its commands in lower case ("user u"), so both
    // spellings count as a login attempt in the command log of a server started with logging on.
    static bool SentUser(const FtpServer& server) {
        return server.Log().find("<- USER") != std::string::npos ||
               server.Log().find("<- user") != std::string::npos;
    }
    // Null until SetUpTestSuite finds the TLS peers; owned by the fixture and deleted in
    // TearDownTestSuite.
    static Certs* FCerts;
};

Certs* FtpTls::FCerts = nullptr;

TEST_F(FtpTls, LogsInOverTls13AndReportsTheCertificate) {
    // The server stops by itself after 120 seconds; "server" selects the certificate issued by the
    // test's CA for "localhost".
    FtpServer server(120, FCerts->ServerArgs("server"));
    auto ftp = Client(server);
    ftp->Connect();
    EXPECT_TRUE(ftp->TLSActive());
    EXPECT_EQ(ftp->TLSVersion(), "TLS 1.3");
    // The reported fingerprint must equal the one Certs computes for the server certificate, the
    // same form the pinning tests use.
    EXPECT_EQ(ftp->TLSFingerprint(), FCerts->Fingerprint("server"));
    EXPECT_EQ(ftp->SystemDesc(), " UNIX Type: L8");
    ftp->Quit();
    // After Quit the connection itself is closed, not only the QUIT command sent.
    EXPECT_FALSE(ftp->Connected());
}

// Byte-exact both ways, in both modes; every data connection resumes the
// control connection's session.
TEST_F(FtpTls, TransfersAreByteExactInBothModes) {
    // 600 seconds here, since 2 modes × 3 sizes give six sessions, each moving up to 100 MiB up
    // and down.
    FtpServer server(600, FCerts->ServerArgs("server"));
    TempDir dir;
    for (bool passive : {true, false}) {
        // Sizes 0, 1 and 100 MiB (100 << 20 = 104857600 bytes) cover an empty transfer, a single
        // byte and one that spans many TLS records.
        for (int64_t size : {int64_t{0}, int64_t{1}, int64_t{100} << 20}) {
            SCOPED_TRACE((passive ? "passive " : "active ") + std::to_string(size));
            const std::string local = dir / "up.bin", back = dir / "down.bin";
            // The seed mixes size and mode, e.g. 100 MiB passive uses seed 104857601 and active
            // 104857600.
            nettest::WriteRandomFile(local, size, static_cast<uint64_t>(size) + passive);
            auto ftp = Client(server);
            ftp->SetPassive(passive);
            ftp->Connect();
            ftp->Put(local, "file.bin");
            // Checked after each transfer, because each one opens a data connection of its own
            // whose TLS session must resume the control connection's.
            EXPECT_TRUE(ftp->DataTLSResumed());
            EXPECT_EQ(nettest::Sha256((server.Home() / "file.bin").string()),
                      nettest::Sha256(local));
            ftp->Get("file.bin", back, true);
            EXPECT_TRUE(ftp->DataTLSResumed());
            // The size check reports a truncated download as a byte count before the hashes are
            // compared.
            EXPECT_EQ(std::filesystem::file_size(back), static_cast<uintmax_t>(size));
            EXPECT_EQ(nettest::Sha256(back), nettest::Sha256(local));
            ftp->Quit();
        }
    }
}

TEST_F(FtpTls, AutoUsesTlsWhenOfferedAndPlainFtpOtherwise) {
    FtpServer tls(120, FCerts->ServerArgs("server", false));
    auto a = Client(tls, tpAuto);
    a->Connect();
    // Under tpAuto the server's offer is taken, so TLS 1.3 is negotiated as under tpRequired.
    EXPECT_EQ(a->TLSVersion(), "TLS 1.3");
    a->Quit();

    // Started without certificate arguments, so the client under tpAuto has to go on without TLS.
    FtpServer plain(120);
    nettest::WriteFile((plain.Home() / "f.txt").string(), "plain");
    auto b = Client(plain, tpAuto);
    b->Connect();
    EXPECT_FALSE(b->TLSActive());
    // An empty version string marks a session with no TLS.
    EXPECT_EQ(b->TLSVersion(), "");
    nettest::MemoryStream m;
    // A download in clear text shows the session is usable, not only connected.
    b->Get("f.txt", &m);
    EXPECT_EQ(m.Data, "plain");
    b->Quit();
}

TEST_F(FtpTls, RequiredLeavesAPlainServerBeforeTheUserName) {
    // The third argument turns on the command log that Log() reads back below.
    FtpServer plain(120, {}, true);
    auto ftp = Client(plain, tpRequired);
    EXPECT_THROW(ftp->Connect(), EIdFTPTLSRequired);
    EXPECT_FALSE(ftp->Connected());
    // Stopping the server first means nothing more can be appended to the log once it is searched.
    plain.Stop();
    // AUTH TLS must have arrived, and no USER may follow it.
    EXPECT_NE(plain.Log().find("AUTH TLS"), std::string::npos);
    EXPECT_FALSE(SentUser(plain));
}

// Refused certificates: the reason is named, the fingerprint told, and no
// user name goes out.
TEST_F(FtpTls, CertificatesThatAreNotAcceptedEndTheConnectionBeforeTheLogin) {
    // Stem picks the server certificate, Pinned is an optional pin (empty for none) and Reason is
    // the exact text the refusal must carry.
    struct Case {
        const char* Stem;
        std::string Pinned;
        const char* Reason;
    };
    // The last case presents the self-signed certificate while pinning the server certificate, so
    // the pin mismatch is the reason, yet the reported fingerprint is still that of the presented
    // certificate.
    const std::vector<Case> cases = {
        {"otherhost", "", "host name mismatch"},
        {"expired", "", "certificate has expired"},
        {"selfsigned", "", "self-signed certificate"},
        {"selfsigned", FCerts->Fingerprint("server"), "not the pinned certificate"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Stem + std::string(" ") + c.Reason);
        FtpServer server(120, FCerts->ServerArgs(c.Stem), true);
        // Both policies must refuse: a certificate that fails its checks gives auto no reason to
        // fall back to plain FTP.
        for (TIdTLSPolicy policy : {tpAuto, tpRequired}) {
            auto ftp = Client(server, policy);
            ftp->SetTLSPinned(c.Pinned);
            try {
                ftp->Connect();
                // Reached only if Connect returned, which is a failure here.
                ADD_FAILURE() << "connected";
            } catch (const EIdTLSVerifyError& e) {
                EXPECT_EQ(e.Reason, c.Reason);
                EXPECT_EQ(e.Fingerprint, FCerts->Fingerprint(c.Stem));
                EXPECT_NE(e.Message.find(c.Reason), std::string::npos) << e.Message;
            }
            EXPECT_FALSE(ftp->Connected());
            // The fingerprint of the refused certificate stays readable after the failed connect.
            EXPECT_EQ(ftp->TLSFingerprint(), FCerts->Fingerprint(c.Stem));
        }
        // Both policies connected to the same logging server; once it is stopped, no USER may
        // appear from either connection.
        server.Stop();
        EXPECT_FALSE(SentUser(server)) << server.Log();
    }
}

TEST_F(FtpTls, APinnedCertificateIsAcceptedWhoeverIssuedIt) {
    FtpServer server(120, FCerts->ServerArgs("selfsigned"));
    const std::string fp = FCerts->Fingerprint("selfsigned");
    // The second pin form is the same fingerprint in lower case, with its colons removed and a
    // "SHA256:" prefix, so both spellings must be accepted.
    std::string lower = fp;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    lower.erase(std::remove(lower.begin(), lower.end(), ':'), lower.end());
    for (const std::string& pin : {fp, "SHA256:" + lower}) {
        auto ftp = Client(server);
        ftp->SetTLSCAFile("");  // the system's trust store does not know it
        ftp->SetTLSPinned(pin);
        ftp->Connect();
        nettest::MemoryStream m;
        m.Data = "pinned";
        // An upload after connecting shows the pinned session carries data, not only a handshake.
        ftp->Put(&m, "p.txt");
        EXPECT_EQ(nettest::ReadFile((server.Home() / "p.txt").string()), "pinned");
        ftp->Quit();
    }
    // curl's public-key form.
    std::string spki = nettest::Run(
        "openssl x509 -in '" + FCerts->Pem("selfsigned") +
        "' -pubkey -noout | openssl pkey -pubin -outform der | openssl dgst -sha256 -binary | "
        "openssl enc -base64");
    // openssl enc ends its output with a newline, which is cut off so the pin holds only the
    // base64 text.
    spki.erase(spki.find_last_not_of("\r\n") + 1);
    auto ftp = Client(server);
    // Two pins joined by ';', the first matching nothing; the CA file is still set, but the
    // self-signed certificate is not from the test's CA, so only the second entry can accept it.
    ftp->SetTLSPinned("sha256//AAAA;sha256//" + spki);
    EXPECT_NO_THROW(ftp->Connect());
    ftp->Quit();
}

TEST_F(FtpTls, AMissingCAFileIsReportedBeforeAnythingIsSent) {
    FtpServer server(120, FCerts->ServerArgs("server"), true);
    auto ftp = Client(server);
    // The message must name the path that could not be read, and the server's log must show no
    // USER.
    ftp->SetTLSCAFile("/nonexistent/ca.pem");
    try {
        ftp->Connect();
        ADD_FAILURE() << "connected";
    } catch (const EIdTLSError& e) {
        EXPECT_NE(e.Message.find("/nonexistent/ca.pem"), std::string::npos) << e.Message;
    }
    server.Stop();
    EXPECT_FALSE(SentUser(server));
}

// Abort from a progress handler in the middle of an encrypted download:
// the transfer ends, and the session goes on over the same TLS connection.
TEST_F(FtpTls, AnAbortedDownloadLeavesTheSessionUsable) {
    FtpServer server(120, FCerts->ServerArgs("server"));
    // 64 MiB (67108864 bytes) with seed 5, far beyond the 1 MiB at which the handler aborts.
    nettest::WriteRandomFile((server.Home() / "big.bin").string(), 64 << 20, 5);
    nettest::WriteFile((server.Home() / "small.txt").string(), "still here");
    for (bool passive : {true, false}) {
        SCOPED_TRACE(passive ? "passive" : "active");
        auto ftp = Client(server);
        ftp->SetPassive(passive);
        ftp->Connect();
        bool aborted = false;
        // The third argument is a byte count; the first call past 1 MiB (1 << 20 = 1048576)
        // aborts, and the flag keeps later progress calls from calling Abort again.
        ftp->OnWork = [&](TComponent*, TWorkMode, int64_t n) {
            if (n > (1 << 20) && !aborted) {
                aborted = true;
                ftp->Abort();
            }
        };
        nettest::MemoryStream m;
        // The abort may surface as EIdAborted; the flag and the short buffer below are what the
        // test checks.
        try {
            ftp->Get("big.bin", &m);
        } catch (const EIdAborted&) {
        }
        EXPECT_TRUE(aborted);
        EXPECT_LT(m.Data.size(), size_t{64} << 20);
        // Cleared before the next transfer, since the handler captures this iteration's locals by
        // reference.
        ftp->OnWork = nullptr;
        ASSERT_TRUE(ftp->Connected());
        nettest::MemoryStream small;
        // The small file comes over the same control connection, showing that the TLS session
        // outlived the abort.
        ftp->Get("small.txt", &small);
        EXPECT_EQ(small.Data, "still here");
        ftp->Quit();
    }
}

// Python's ftplib reads what we uploaded, and we read what it uploaded,
// over a server that refuses anything in clear text.
TEST_F(FtpTls, PythonFtplibAndWeReadEachOthersFiles) {
    FtpServer server(120, FCerts->ServerArgs("server"));
    TempDir dir;
    const std::string ours = dir / "ours.bin", theirs = dir / "theirs.bin";
    // 3 MiB from us and 2 MiB + 3 bytes (2097155) from the peer, with seeds 7 and 8, so the two
    // files differ and the second size is odd.
    nettest::WriteRandomFile(ours, 3 << 20, 7);
    nettest::WriteRandomFile(theirs, (2 << 20) + 3, 8);
    auto ftp = Client(server);
    ftp->SetPassive(true);
    ftp->Connect();
    ftp->Put(ours, "ours.bin");
    ftp->Quit();

    // The peer's arguments are, in order: port, CA file, user, password, file for the download,
    // file to upload; prot_p asks for protected data connections.
    const std::string script =
        "import ftplib, ssl, sys\n"
        "c = ssl.create_default_context(cafile=sys.argv[2])\n"
        "f = ftplib.FTP_TLS(context=c, timeout=30)\n"
        "f.connect('localhost', int(sys.argv[1]))\n"
        "f.login(sys.argv[3], sys.argv[4]); f.prot_p()\n"
        "with open(sys.argv[5], 'wb') as o: f.retrbinary('RETR ours.bin', o.write)\n"
        "with open(sys.argv[6], 'rb') as i: f.storbinary('STOR theirs.bin', i)\n"
        "f.quit()\n";
    nettest::WriteFile(dir / "peer.py", script);
    int rc = -1;
    // Every path and both credentials are wrapped in single quotes for the shell.
    nettest::Run(std::string(nettest::kPython) + " '" + (dir / "peer.py") + "' " +
                     std::to_string(server.Port()) + " '" + FCerts->CA() + "' '" +
                     FtpServer::User + "' '" + FtpServer::Password + "' '" + (dir / "got.bin") +
                     "' '" + theirs + "'",
                 &rc);
    // ASSERT stops here if the peer failed, before hashing a file it may not have written.
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(nettest::Sha256(dir / "got.bin"), nettest::Sha256(ours));

    // A fresh client reads back what Python stored, closing the round trip.
    auto again = Client(server);
    again->Connect();
    again->Get("theirs.bin", dir / "back.bin", true);
    EXPECT_EQ(nettest::Sha256(dir / "back.bin"), nettest::Sha256(theirs));
    again->Quit();
}

// ---------------------------------------------------------- scripted peers

// A server that accepts AUTH TLS and then says nothing: the handshake ends
// with the connect time-out, and nothing of the login goes out.
TEST(FtpTlsScripted, AHandshakeThatStallsEndsWithinTheConnectTimeOut) {
    ftpscript::Log log;
    // The script sends the greeting, answers the first command with 234 and then only reads;
    // log[0] below must be that first command, AUTH TLS.
    nettest::ScriptedServer server([&](nettest::Peer& p) {
        p.Send("220 scripted\r\n");
        ftpscript::Answer(p, log, "234 Go ahead");
        p.ReadAll();  // the ClientHello, and silence until the client leaves
    });
    TIdFTP ftp;
    ftp.SetHost("127.0.0.1");
    ftp.SetPort(server.Port());
    ftp.SetUser("u");
    ftp.SetTLSPolicy(tpRequired);
    // With 700 ms for the connect and 5000 ms per read, ending in under 4 s shows the stalled
    // handshake is bounded by the connect time-out, not the read time-out.
    ftp.SetConnectTimeout(700);
    ftp.SetReadTimeout(5000);
    auto start = std::chrono::steady_clock::now();
    try {
        ftp.Connect();
        ADD_FAILURE() << "connected";
    } catch (const EIdSocketError& e) {
        EXPECT_EQ(e.LastError, 10060);
    }
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::seconds(4));
    EXPECT_FALSE(ftp.Connected());
    // Joined before the log is read, since the server thread writes it; the thread ends once
    // ReadAll returns.
    server.Join();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log[0], "AUTH TLS");
}

// Without a connect time-out the stalled handshake still ends at a cancel.
TEST(FtpTlsScripted, AStalledHandshakeEndsAtACancel) {
    nettest::ScriptedServer server([&](nettest::Peer& p) {
        p.Send("220 scripted\r\n");
        // The first command is read without being checked and answered with 234, after which the
        // server stays silent.
        p.Line();
        p.Send("234 Go ahead\r\n");
        p.ReadAll();
    });
    TIdFTP ftp;
    ftp.SetHost("127.0.0.1");
    ftp.SetPort(server.Port());
    ftp.SetTLSPolicy(tpAuto);
    // Zero for both time-outs, so only Cancel from another thread can end the wait.
    ftp.SetConnectTimeout(0);
    ftp.SetReadTimeout(0);
    // The canceller fires 400 ms in, while Connect is blocked in the handshake.
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        ftp.Cancel();
    });
    EXPECT_THROW(ftp.Connect(), EIdAborted);
    // Joined before ftp goes out of scope, since the thread holds a reference to it.
    canceller.join();
    EXPECT_FALSE(ftp.Connected());
}

// Plain text that arrives with the 234 reply (put there by someone on the
// way, to be read as if it came encrypted) ends the connection.
TEST(FtpTlsScripted, TextInjectedBeforeTheHandshakeIsRefused) {
    nettest::ScriptedServer server([&](nettest::Peer& p) {
        p.Send("220 scripted\r\n");
        p.Line();
        // The 230 line arrives in the same send as the 234, so it already waits in the client's
        // buffer before the handshake; the client must refuse it rather than take it as a reply.
        p.Send("234 Go ahead\r\n230 Logged in\r\n");
        p.ReadAll();
    });
    TIdFTP ftp;
    ftp.SetHost("127.0.0.1");
    ftp.SetPort(server.Port());
    ftp.SetTLSPolicy(tpRequired);
    ftp.SetConnectTimeout(5000);
    try {
        ftp.Connect();
        ADD_FAILURE() << "connected";
    } catch (const EIdTLSError& e) {
        EXPECT_NE(e.Message.find("before the handshake"), std::string::npos) << e.Message;
    }
    EXPECT_FALSE(ftp.Connected());
}

// Refusals of AUTH TLS: auto goes on in clear text, required leaves.
TEST(FtpTlsScripted, ARefusedAuthTlsFollowsThePolicy) {
    // One scripted server per policy; the log records each line the client sent, so the whole
    // conversation can be compared.
    for (TIdTLSPolicy policy : {tpOff, tpAuto, tpRequired}) {
        SCOPED_TRACE(IdTLSPolicyName(policy));
        ftpscript::Log log;
        nettest::ScriptedServer server([&](nettest::Peer& p) {
            p.Send("220 scripted\r\n");
            std::string first = p.Line();
            log.push_back(first);
            if (first == "AUTH TLS") {
                p.Send("502 Command not implemented\r\n");
                log.push_back(p.Line());
                // Under required the client closes after the 502, so the next read is "<eof>" and
                // the script ends there.
                if (log.back() == "<eof>") return;
                p.Send("331 Password required\r\n");
            } else {
                p.Send("331 Password required\r\n");
            }
            ftpscript::Answer(p, log, "230 Logged in");
            ftpscript::Answer(p, log, "200 Type set");
            ftpscript::Answer(p, log, "215 UNIX Type: L8");
            // The last line read is the client's quit command, spelled "Quit" in the expected log.
            log.push_back(p.Line());
        });
        TIdFTP ftp;
        ftp.SetHost("127.0.0.1");
        ftp.SetPort(server.Port());
        ftp.SetUser("u");
        ftp.SetPassword("p");
        ftp.SetTLSPolicy(policy);
        if (policy == tpRequired) {
            EXPECT_THROW(ftp.Connect(), EIdFTPTLSRequired);
        } else {
            ftp.Connect();
            EXPECT_FALSE(ftp.TLSActive());
            ftp.Quit();
        }
        server.Join();
        // Off never sends AUTH TLS; auto sends it, gets 502 and logs in; required sends nothing
        // after AUTH TLS, so no user name leaves the client.
        const std::vector<std::string> expected =
            policy == tpOff ? ftpscript::Log{"user u", "pass p", "type I", "syst", "Quit"}
            : policy == tpAuto
                ? ftpscript::Log{"AUTH TLS", "user u", "pass p", "type I", "syst", "Quit"}
                : ftpscript::Log{"AUTH TLS", "<eof>"};
        EXPECT_EQ(log, expected);
    }
}

TEST(FtpTlsPolicy, NamesRoundTrip) {
    for (TIdTLSPolicy p : {tpOff, tpAuto, tpRequired}) {
        // Starts at tpOff, so a parser that returned true without writing would fail for auto and
        // required.
        TIdTLSPolicy back = tpOff;
        ASSERT_TRUE(IdTLSPolicyFromName(IdTLSPolicyName(p), back));
        EXPECT_EQ(back, p);
    }
    TIdTLSPolicy x;
    EXPECT_FALSE(IdTLSPolicyFromName("maybe", x));
    // Parsing ignores case: "REQUIRED" is accepted.
    EXPECT_TRUE(IdTLSPolicyFromName("REQUIRED", x));
    // 64 hex digits form 32 pairs joined by 31 colons: 64 + 31 = 95 characters after
    // normalization.
    EXPECT_EQ(IdNormalizeFingerprint("sha256:" + std::string(64, 'a')).size(), 95u);
    // Too short for a SHA-256 fingerprint, "AB:CD" normalizes to an empty string.
    EXPECT_EQ(IdNormalizeFingerprint("AB:CD"), "");
}

}  // namespace
