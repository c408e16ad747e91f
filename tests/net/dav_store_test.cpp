// The WebDAV store against real servers (Apache mod_dav, rclone) and
// scripted hostile ones, cross-checked with curl.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "dav_support.h"
#include "net/RemoteStore.h"
#include "support/shell_util.h"

using namespace corvaline;
using namespace nettest;
using shelltest::Quote;

namespace {

TRemoteTarget DavTarget(int port, const std::string& user, const std::string& folder = "/") {
    TRemoteTarget t;
    t.Scheme = rsDAVS;
    t.User = user;
    t.Host = "localhost";
    t.Port = port;
    t.Folder = folder;
    t.Url = "davs://" + (user.empty() ? "" : user + "@") + "localhost:" + std::to_string(port) + folder;
    return t;
}

TRemoteOptions TrustingOptions(const Certs& certs, const std::string& password = DavServer::Password) {
    TRemoteOptions o;
    o.Password = password;
    o.CAFile = certs.CA();
    o.ConnectTimeoutMs = 5000;
    o.ReadTimeoutMs = 20000;
    return o;
}

// curl against the test server with the test CA; the password through a
// config file on stdin, never on the command line.
shelltest::RunResult Curl(const Certs& certs, const std::string& args) {
    const std::string cfg = std::string("user = \"") + DavServer::User + ":" + DavServer::Password + "\"";
    return shelltest::Sh("printf '%s\\n' " + Quote(cfg) + " | curl -sS -f -K - --cacert " + Quote(certs.CA()) +
                         " " + args);
}

bool HaveCurl() { return shelltest::HaveTool("curl"); }

// --------------------------------------------------------- real servers

class DavRealServer : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        if (GetParam() == "apache" && !ApacheAvailable())
            GTEST_SKIP() << "Apache with mod_dav is not installed (apt-get install apache2 apache2-utils)";
        if (GetParam() == "rclone" && !RcloneAvailable())
            GTEST_SKIP() << "rclone is not installed (apt-get install rclone)";
        if (!TlsPeersAvailable()) GTEST_SKIP() << "needs python3-cryptography for the test certificates";
        if (!HaveCurl()) GTEST_SKIP() << "curl is not installed";
        FCerts = std::make_unique<Certs>();
        FServer = std::make_unique<DavServer>(GetParam(), *FCerts);
    }
    std::string Url(const std::string& name) const {
        return "https://localhost:" + std::to_string(FServer->Port()) + "/" + name;
    }
    std::unique_ptr<IRemoteStore> Store(const std::string& password = DavServer::Password) {
        return MakeDavStore(DavTarget(FServer->Port(), DavServer::User), TrustingOptions(*FCerts, password));
    }

    std::unique_ptr<Certs> FCerts;
    std::unique_ptr<DavServer> FServer;
    TempDir FLocal;
};

// Upload as .part, size check, rename over the old copy, list, download,
// delete; each step cross-checked with curl.
TEST_P(DavRealServer, RoundTripCrossCheckedWithCurl) {
    const int64_t size = 3 * 1024 * 1024 + 12345;  // larger than every buffer
    const std::string src = FLocal / "src.bin";
    WriteRandomFile(src, size, 27);
    // An older backup curl put there.
    WriteFile(FLocal / "old.bin", "the previous backup");
    ASSERT_EQ(Curl(*FCerts, "-T " + Quote(FLocal / "old.bin") + " " + Url("qor.bak")).Status, 0);

    auto store = Store();
    int64_t begun = -1, last = -1;
    bool ended = false;
    store->OnWorkBegin = [&](TWorkMode m, int64_t max) { if (m == wmWrite) begun = max; };
    store->OnWork = [&](TWorkMode m, int64_t n) { if (m == wmWrite) last = n; };
    store->OnWorkEnd = [&](TWorkMode m) { ended = ended || m == wmWrite; };
    store->Connect();
    EXPECT_TRUE(store->Connected());
    EXPECT_EQ(store->Security().rfind("TLS 1.", 0), 0u) << store->Security();
    EXPECT_EQ(store->Fingerprint(), FCerts->Fingerprint("server"));

    store->Put(src, "qor.bak.part");
    EXPECT_EQ(begun, size);
    EXPECT_EQ(last, size);
    EXPECT_TRUE(ended);
    EXPECT_EQ(store->Size("qor.bak.part"), size);
    // What we put, curl gets byte-exact.
    ASSERT_EQ(Curl(*FCerts, "-o " + Quote(FLocal / "curl.bin") + " " + Url("qor.bak.part")).Status, 0);
    EXPECT_EQ(Sha256(FLocal / "curl.bin"), Sha256(src));

    // MOVE over the existing file.
    store->Rename("qor.bak.part", "qor.bak");
    EXPECT_THROW(store->Size("qor.bak.part"), ERemoteNotFound);
    EXPECT_EQ(store->Size("qor.bak"), size);

    // A name that needs escaping, put there by curl.
    WriteFile(FLocal / "odd.bin", "odd name");
    ASSERT_EQ(Curl(*FCerts, "-T " + Quote(FLocal / "odd.bin") + " " + Url("qor%20%23%C3%A9.bak")).Status, 0);
    const auto now = static_cast<int64_t>(std::time(nullptr));
    std::vector<TRemoteFile> files = store->List();
    std::sort(files.begin(), files.end(), [](auto& a, auto& b) { return a.Name < b.Name; });
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0].Name, "qor #\xC3\xA9.bak");
    EXPECT_EQ(files[0].Size, 8);
    EXPECT_EQ(files[1].Name, "qor.bak");
    EXPECT_EQ(files[1].Size, size);
    EXPECT_LE(std::abs(files[1].ModTime - now), 120);

    // What curl put, we get.
    int64_t announced = -2;
    store->OnDownloadSize = [&](int64_t n) { announced = n; };
    store->Get("qor #\xC3\xA9.bak", FLocal / "odd.out");
    EXPECT_EQ(ReadFile(FLocal / "odd.out"), "odd name");
    EXPECT_EQ(announced, 8);
    store->Get("qor.bak", FLocal / "back.bin");
    EXPECT_EQ(Sha256(FLocal / "back.bin"), Sha256(src));

    // A copy on the server (the dated backups), replacing an older one.
    WriteFile(FLocal / "old.bin", "older copy");
    ASSERT_EQ(Curl(*FCerts, "-T " + Quote(FLocal / "old.bin") + " " + Url("qor-copy.bak")).Status, 0);
    ASSERT_TRUE(store->Copy("qor.bak", "qor-copy.bak"));
    ASSERT_EQ(Curl(*FCerts, "-o " + Quote(FLocal / "copy.bin") + " " + Url("qor-copy.bak")).Status, 0);
    EXPECT_EQ(Sha256(FLocal / "copy.bin"), Sha256(src));
    EXPECT_THROW(store->Copy("missing.bak", "qor-copy.bak"), ERemoteNotFound);
    store->Delete("qor-copy.bak");

    store->Delete("qor.bak");
    store->Delete("qor.bak");  // already gone: no error
    EXPECT_THROW(store->Size("qor.bak"), ERemoteNotFound);
    EXPECT_THROW(store->Get("qor.bak", FLocal / "none.bin"), ERemoteNotFound);
    EXPECT_NE(Curl(*FCerts, "-o /dev/null " + Url("qor.bak")).Status, 0);
    store->Disconnect();
    EXPECT_FALSE(store->Connected());
}

TEST_P(DavRealServer, WrongPasswordSaysSoWithoutTheSecret) {
    auto store = Store("not-the-password-42");
    try {
        store->Connect();
        FAIL() << "connected with a wrong password";
    } catch (const ERemoteAuthError& e) {
        const std::string msg = e.what();
        EXPECT_NE(msg.find("user name or password"), std::string::npos) << msg;
        EXPECT_EQ(msg.find("not-the-password-42"), std::string::npos) << msg;
    }
    EXPECT_FALSE(store->Connected());
}

// Not trusted, or not the pinned certificate: refused in the handshake,
// so no request (and no password) ever reaches the server.
TEST_P(DavRealServer, UntrustedOrWronglyPinnedCertificateSendsNothing) {
    struct Case {
        const char* Label;
        bool UseCA;
        std::string Pin;
        bool Changed;
    };
    const Case cases[] = {
        {"system trust only", false, "", false},
        {"another certificate pinned", true, FCerts->Fingerprint("otherhost"), true},
        {"another public key pinned", true, "sha256//AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Label);
        TRemoteOptions o = TrustingOptions(*FCerts);
        if (!c.UseCA) o.CAFile.clear();
        o.Pinned = c.Pin;
        auto store = MakeDavStore(DavTarget(FServer->Port(), DavServer::User), o);
        try {
            store->Connect();
            ADD_FAILURE() << "connected";
        } catch (const ERemoteIdentityError& e) {
            EXPECT_EQ(e.Fingerprint, FCerts->Fingerprint("server"));
            EXPECT_EQ(e.Changed, c.Changed);
            EXPECT_NE(std::string(e.what()).find(FCerts->Fingerprint("server")), std::string::npos) << e.what();
        }
    }
    if (GetParam() == "apache") {
        EXPECT_EQ(FServer->AccessLog(), "");
    }

    // The right pin stands in for the trust: no CA needed.
    TRemoteOptions o = TrustingOptions(*FCerts);
    o.CAFile.clear();
    o.Pinned = FCerts->Fingerprint("server");
    auto store = MakeDavStore(DavTarget(FServer->Port(), DavServer::User), o);
    EXPECT_NO_THROW(store->Connect());
}

INSTANTIATE_TEST_SUITE_P(Servers, DavRealServer, ::testing::Values("apache", "rclone"),
                         [](const auto& info) { return info.param; });

// Nextcloud's folders live under remote.php/dav/files/USER/; Apache serves
// the same folder there (an Alias), with Digest as the login.
TEST(DavApache, NextcloudStyleFolderWithDigestLogin) {
    if (!ApacheAvailable()) GTEST_SKIP() << "Apache with mod_dav is not installed";
    if (!TlsPeersAvailable()) GTEST_SKIP() << "needs python3-cryptography for the test certificates";
    Certs certs;
    DavServer server("apache", certs, "/remote.php/dav/files/alice", "digest");
    TempDir local;
    WriteFile(local / "a.bin", "backup bytes");
    auto store = MakeDavStore(DavTarget(server.Port(), DavServer::User, "/remote.php/dav/files/alice/"),
                              TrustingOptions(certs));
    store->Connect();
    store->Put(local / "a.bin", "qor.bak.part");
    store->Rename("qor.bak.part", "qor.bak");
    std::vector<TRemoteFile> files = store->List();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].Name, "qor.bak");
    EXPECT_EQ(files[0].Size, 12);
    EXPECT_EQ(ReadFile((server.Root() / "qor.bak").string()), "backup bytes");
    const std::string log = server.AccessLog();
    EXPECT_NE(log.find("MOVE /remote.php/dav/files/alice/qor.bak.part"), std::string::npos) << log;
    // Only the first request goes without the login: the upload is sent once.
    size_t refused = 0;
    for (size_t at = log.find("\" 401 "); at != std::string::npos; at = log.find("\" 401 ", at + 1)) ++refused;
    EXPECT_EQ(refused, 1u) << log;
}

// What the factory refuses before any connection: WebDAV in the clear
// without the opt-in, a pin that is neither form (it would check nothing),
// another protocol's target.
TEST(DavStore, FactoryRefusesUnsafeSettings) {
    struct Case {
        const char* Label;
        TRemoteScheme Scheme;
        bool Insecure;
        std::string Pin;
        const char* Says;  // nullptr: accepted
    };
    const Case cases[] = {
        {"dav without opt-in", rsDAV, false, "", "davs://"},
        {"dav with opt-in", rsDAV, true, "", nullptr},
        {"malformed pin", rsDAVS, false, "AB:CD", "SHA-256 fingerprint"},
        {"pin in ssh form", rsDAVS, false, "SHA256:" + std::string(64, 'a'), nullptr},
        {"public key pin", rsDAVS, false, "sha256//AAAA", nullptr},
        {"sftp target", rsSFTP, false, "", "Not a WebDAV target"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Label);
        TRemoteTarget t = DavTarget(8443, "alice");
        t.Scheme = c.Scheme;
        TRemoteOptions o;
        o.AllowInsecure = c.Insecure;
        o.Pinned = c.Pin;
        try {
            EXPECT_NE(MakeDavStore(t, o), nullptr);
            EXPECT_EQ(c.Says, nullptr) << "accepted";
        } catch (const EIdException& e) {
            ASSERT_NE(c.Says, nullptr) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.Says), std::string::npos) << e.what();
        }
    }
}

// ------------------------------------------------------- hostile servers

class DavHostile : public ::testing::Test {
protected:
    void SetUp() override {
        if (!TlsPeersAvailable()) GTEST_SKIP() << "needs python3-cryptography for the test certificates";
        FCerts = std::make_unique<Certs>();
    }
    std::unique_ptr<IRemoteStore> Connected(const HostileDavServer& server, int readTimeoutMs = 1500) {
        TRemoteOptions o = TrustingOptions(*FCerts, "");
        o.ReadTimeoutMs = readTimeoutMs;
        auto store = MakeDavStore(DavTarget(server.Port(), ""), o);
        store->Connect();
        return store;
    }
    std::unique_ptr<Certs> FCerts;
    TempDir FLocal;
};

// Downloads that go wrong: the error says what happened, and the file
// never holds more than the server announced.
TEST_F(DavHostile, BrokenDownloads) {
    struct Case {
        const char* Mode;
        std::function<void(IRemoteStore&)> Call;
        int64_t MaxOnDisk;
    };
    const std::string out = FLocal / "out.bin";
    auto get = [&](IRemoteStore& s) { s.Get("qor.bak", out); };
    const Case cases[] = {
        {"stall-body", [&](IRemoteStore& s) { EXPECT_THROW(get(s), EIdSocketError); }, HostileSize / 2},
        {"cut",
         [&](IRemoteStore& s) {
             try {
                 get(s);
                 ADD_FAILURE() << "a cut download passed";
             } catch (const EIdFTPTransferIncomplete& e) {
                 EXPECT_EQ(e.Expected, HostileSize);
                 EXPECT_EQ(e.Received, HostileSize / 2);
             }
         },
         HostileSize / 2},
        // More than announced: only what was announced is kept.
        {"overlong", [&](IRemoteStore& s) { EXPECT_NO_THROW(get(s)); }, HostileSize},
        {"chunked",
         [&](IRemoteStore& s) {
             int64_t announced = -2;
             s.OnDownloadSize = [&](int64_t n) { announced = n; };
             s.MaxDownloadSize = 5 << 20;
             EXPECT_THROW(get(s), EIdFTPTransferTooLarge);
             EXPECT_EQ(announced, -1);
         },
         5 << 20},
    };
    const int fdsBefore = OpenFdCount();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Mode);
        HostileDavServer server(c.Mode, *FCerts);
        auto store = Connected(server);
        std::remove(out.c_str());
        const auto start = std::chrono::steady_clock::now();
        c.Call(*store);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
        std::error_code ec;
        const auto onDisk = static_cast<int64_t>(fs::file_size(out, ec));
        if (!ec) {
            EXPECT_LE(onDisk, c.MaxOnDisk);
        }
        if (std::string(c.Mode) == "overlong") {
            EXPECT_EQ(ReadFile(out), std::string(HostileSize, 'A'));
        }
    }
    EXPECT_EQ(OpenFdCount(), fdsBefore) << "descriptors leaked";
}

// Basic sends the password as it is: over TLS only. Without TLS the store
// offers Digest alone and a Basic-only server gets nothing.
TEST_F(DavHostile, BasicLoginOnlyOverTls) {
    for (bool plain : {false, true}) {
        SCOPED_TRACE(plain ? "http" : "https");
        HostileDavServer server("basic", *FCerts, "server", plain);
        TRemoteTarget t = DavTarget(server.Port(), "alice");
        TRemoteOptions o = TrustingOptions(*FCerts, "cleartext-secret");
        if (plain) {
            t.Scheme = rsDAV;
            o.AllowInsecure = true;
        }
        auto store = MakeDavStore(t, o);
        if (!plain) {
            EXPECT_NO_THROW(store->Connect());
            continue;
        }
        try {
            store->Connect();
            ADD_FAILURE() << "the password went in the clear";
        } catch (const ERemoteAuthError& e) {
            EXPECT_NE(std::string(e.what()).find("in the clear"), std::string::npos) << e.what();
        }
        EXPECT_EQ(store->Security(), "");
    }
}

// Names reach no further than the folder: a listing is the server's word,
// and curl would fold "a/../.." into the server's root.
TEST_F(DavHostile, OnlyPlainNamesInTheFolder) {
    HostileDavServer server("ok", *FCerts);
    auto store = Connected(server);
    for (const char* name : {"..", ".", "", "../qor.bak", "sub/qor.bak", "a\nb"}) {
        SCOPED_TRACE(name);
        EXPECT_THROW(store->Delete(name), EIdException);
        EXPECT_THROW(store->Rename("qor.bak", name), EIdException);
    }
    EXPECT_EQ(store->Size("qor.bak"), HostileSize);
}

// A PROPFIND without the length: the size comes from HEAD.
TEST_F(DavHostile, SizeFallsBackToHead) {
    HostileDavServer server("nolength", *FCerts);
    auto store = Connected(server);
    EXPECT_EQ(store->Size("qor.bak"), HostileSize);
    EXPECT_THROW(store->Size("missing.bak"), ERemoteNotFound);
    const std::vector<TRemoteFile> files = store->List();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].Size, -1);
    EXPECT_GT(files[0].ModTime, 0);
}

// A server that trickles: the low-speed limit ends it, though bytes keep
// coming (so the silence limit never does).
TEST_F(DavHostile, DripBelowTheLowSpeedLimit) {
    HostileDavServer server("drip", *FCerts);
    TRemoteOptions o = TrustingOptions(*FCerts, "");
    o.LowSpeedBytes = 1000;
    o.LowSpeedSeconds = 2;
    auto store = MakeDavStore(DavTarget(server.Port(), ""), o);
    store->Connect();
    EXPECT_THROW(store->Get("qor.bak", FLocal / "out.bin"), EIdTransferTooSlow);
}

// A redirect is never followed: not to another host, not for an upload.
TEST_F(DavHostile, RedirectsAreNotFollowed) {
    HostileDavServer server("redirect", *FCerts);
    auto store = Connected(server);
    WriteFile(FLocal / "a.bin", "data");
    for (auto call : std::vector<std::function<void()>>{
             [&] { store->Get("qor.bak", FLocal / "out.bin"); },
             [&] { store->Put(FLocal / "a.bin", "qor.bak.part"); }}) {
        try {
            call();
            ADD_FAILURE() << "a redirect passed";
        } catch (const EIdException& e) {
            EXPECT_NE(std::string(e.what()).find("redirects"), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find("other.example"), std::string::npos) << e.what();
        }
    }
    EXPECT_FALSE(fs::exists(FLocal / "out.bin"));
}

// Certificates a trusted CA did not vouch for this host: refused in the
// handshake with the reason and the certificate's fingerprint.
TEST_F(DavHostile, CertificatesThatAreNotGood) {
    const std::pair<const char*, const char*> cases[] = {
        {"expired", "expired"}, {"otherhost", "host name"}, {"selfsigned", "self"}};
    for (const auto& [stem, reason] : cases) {
        SCOPED_TRACE(stem);
        HostileDavServer server("ok", *FCerts, stem);
        auto store = MakeDavStore(DavTarget(server.Port(), "alice"), TrustingOptions(*FCerts));
        try {
            store->Connect();
            ADD_FAILURE() << "connected";
        } catch (const ERemoteIdentityError& e) {
            EXPECT_EQ(e.Fingerprint, FCerts->Fingerprint(stem));
            EXPECT_FALSE(e.Changed);
            EXPECT_NE(std::string(e.what()).find(reason), std::string::npos) << e.what();
        }
    }
}

// PROPFIND says one size, GET announces another: the caller sees both and
// may refuse before a byte is written.
TEST_F(DavHostile, ServerLyingAboutTheSizeIsCaughtBeforeWriting) {
    HostileDavServer server("lie", *FCerts);
    auto store = Connected(server);
    const int64_t checked = store->Size("qor.bak");
    EXPECT_EQ(checked, HostileSize);
    store->OnDownloadSize = [&](int64_t announced) {
        if (announced != checked) throw EIdException("size changed: " + std::to_string(announced));
    };
    const std::string out = FLocal / "out.bin";
    try {
        store->Get("qor.bak", out);
        FAIL() << "the changed size was not refused";
    } catch (const EIdException& e) {
        EXPECT_EQ(std::string(e.what()), "size changed: " + std::to_string(3 * HostileSize));
    }
    EXPECT_FALSE(fs::exists(out) && fs::file_size(out) > 0);
    // The store is still usable afterwards.
    EXPECT_EQ(store->Size("qor.bak"), HostileSize);
}

TEST_F(DavHostile, FailedMoveLeavesBothFiles) {
    for (const char* mode : {"move-500", "move-412"}) {
        SCOPED_TRACE(mode);
        HostileDavServer server(mode, *FCerts);
        auto store = Connected(server);
        WriteFile(FLocal / "new.bin", "new backup");
        store->Put(FLocal / "new.bin", "qor.bak.part");
        try {
            store->Rename("qor.bak.part", "qor.bak");
            ADD_FAILURE() << "a refused MOVE passed";
        } catch (const EIdException& e) {
            EXPECT_NE(std::string(e.what()).find(std::string(mode).substr(5)), std::string::npos) << e.what();
        }
        EXPECT_EQ(store->Size("qor.bak"), HostileSize);
        EXPECT_EQ(store->Size("qor.bak.part"), 10);
    }
}

TEST_F(DavHostile, FullServerSaysSo) {
    HostileDavServer server("full", *FCerts);
    auto store = Connected(server);
    WriteRandomFile(FLocal / "big.bin", 2 << 20, 1);
    try {
        store->Put(FLocal / "big.bin", "qor.bak.part");
        FAIL() << "a 507 passed";
    } catch (const ERemoteNoSpace& e) {
        EXPECT_NE(std::string(e.what()).find("507 Insufficient Storage"), std::string::npos);
    }
}

// A stalled wait ends: by the silence limit, or at once by Abort from
// another thread (then every later call until Connect raises EIdAborted).
TEST_F(DavHostile, StallsEndByTimeOutOrAbort) {
    const std::string big = FLocal / "big.bin";
    WriteRandomFile(big, 64 << 20, 2);  // more than the socket buffers take
    const std::pair<const char*, bool> modes[] = {{"stall-headers", false}, {"stall-body", false}, {"stall-put", true}};
    for (bool abort : {false, true}) {
        for (const auto& [mode, put] : modes) {
            SCOPED_TRACE(std::string(mode) + (abort ? " aborted" : " timed out"));
            HostileDavServer server(mode, *FCerts);
            // Aborted: the silence limit is a minute, far beyond the test's bound.
            auto store = Connected(server, abort ? 60000 : 1500);
            std::thread aborter([&] {
                if (!abort) return;
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
                store->Abort();
            });
            const auto start = std::chrono::steady_clock::now();
            try {
                if (put) store->Put(big, "qor.bak.part");
                else store->Get("qor.bak", FLocal / "out.bin");
                ADD_FAILURE() << "a stalled transfer passed";
            } catch (const EIdAborted&) {
                EXPECT_TRUE(abort);
            } catch (const EIdSocketError& e) {
                EXPECT_FALSE(abort) << e.what();
                EXPECT_NE(std::string(e.what()).find("timed out"), std::string::npos) << e.what();
            }
            aborter.join();
            EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
            if (abort) {
                EXPECT_THROW(store->Size("qor.bak"), EIdAborted);
                store->Connect();
                EXPECT_EQ(store->Size("qor.bak"), HostileSize);
            }
        }
    }
}

}  // namespace
