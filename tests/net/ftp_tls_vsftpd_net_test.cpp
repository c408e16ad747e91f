// FTP over TLS against a second real server: Debian's vsftpd with
// ssl_enable=YES and its default require_ssl_reuse=YES (a data connection
// must resume the control connection's session), and curl --ssl-reqd as a
// peer that reads what we uploaded and writes what we read. Skipped when
// vsftpd is not installed or the tests do not run as root.
#include <gtest/gtest.h>

#include <filesystem>

#include "net/IdFTP.h"
#include "net_support.h"
#include "tls_support.h"

using namespace corvaline;
using nettest::Certs;
using nettest::TempDir;
using nettest::VsftpdServer;

namespace {

class Vsftpd : public ::testing::Test {
protected:
    void SetUp() override {
        if (!VsftpdServer::Available() || !nettest::TlsPeersAvailable())
            GTEST_SKIP() << "needs vsftpd (apt-get install vsftpd), python3-openssl and root";
        FCerts = std::make_unique<Certs>();
        FServer = std::make_unique<VsftpdServer>(*FCerts);
    }
    std::unique_ptr<TIdFTP> Client(bool passive) {
        auto ftp = std::make_unique<TIdFTP>();
        ftp->SetHost("localhost");
        ftp->SetPort(FServer->Port());
        ftp->SetUser("anonymous");
        ftp->SetPassword("corvaline@example.com");
        ftp->SetTLSPolicy(tpRequired);
        ftp->SetTLSCAFile(FCerts->CA());
        ftp->SetPassive(passive);
        ftp->SetReadTimeout(30000);
        ftp->SetConnectTimeout(10000);
        return ftp;
    }
    std::string Curl(const std::string& args, int* rc) {
        return nettest::Run("curl -sS --max-time 60 --ssl-reqd --cacert '" + FCerts->CA() + "' " +
                                args + " 2>&1",
                            rc);
    }
    std::string Url(const std::string& name) {
        return "ftp://localhost:" + std::to_string(FServer->Port()) + "/pub/" + name;
    }
    std::unique_ptr<Certs> FCerts;
    std::unique_ptr<VsftpdServer> FServer;
};

TEST_F(Vsftpd, TransfersResumeTheSessionAndAreByteExactInBothModes) {
    TempDir dir;
    for (bool passive : {true, false}) {
        for (int64_t size : {int64_t{0}, int64_t{1}, int64_t{5} << 20}) {
            SCOPED_TRACE((passive ? "passive " : "active ") + std::to_string(size));
            const std::string local = dir / "up.bin", back = dir / "down.bin";
            nettest::WriteRandomFile(local, size, static_cast<uint64_t>(size) * 3 + passive);
            auto ftp = Client(passive);
            ftp->Connect();
            EXPECT_EQ(ftp->TLSVersion(), "TLS 1.3");
            ftp->Put(local, "pub/file.bin");
            EXPECT_TRUE(ftp->DataTLSResumed());
            EXPECT_EQ(nettest::Sha256(FServer->Pub("file.bin")), nettest::Sha256(local));
            ftp->Get("pub/file.bin", back, true);
            EXPECT_EQ(nettest::Sha256(back), nettest::Sha256(local));
            ftp->Quit();
        }
    }
    // The server saw every transfer end cleanly (no "SSL shutdown" complaints
    // about our data connections).
    const std::string log = FServer->Log();
    EXPECT_NE(log.find("STOR pub/file.bin"), std::string::npos);
    EXPECT_EQ(log.find("without SSL shutdown"), std::string::npos) << log;
}

TEST_F(Vsftpd, CurlReadsWhatWeUploadedAndWeReadWhatCurlUploaded) {
    TempDir dir;
    const std::string ours = dir / "ours.bin", theirs = dir / "theirs.bin";
    nettest::WriteRandomFile(ours, (4 << 20) + 5, 11);
    nettest::WriteRandomFile(theirs, (3 << 20) + 1, 12);
    auto ftp = Client(false);
    ftp->Connect();
    ftp->Put(ours, "pub/ours.bin");
    ftp->Quit();
    int rc = -1;
    std::string out = Curl("-o '" + (dir / "got.bin") + "' '" + Url("ours.bin") + "'", &rc);
    ASSERT_EQ(rc, 0) << out;
    EXPECT_EQ(nettest::Sha256(dir / "got.bin"), nettest::Sha256(ours));

    out = Curl("-T '" + theirs + "' '" + Url("theirs.bin") + "'", &rc);
    ASSERT_EQ(rc, 0) << out;
    auto again = Client(true);
    again->Connect();
    again->Get("pub/theirs.bin", dir / "back.bin", true);
    EXPECT_EQ(nettest::Sha256(dir / "back.bin"), nettest::Sha256(theirs));
    again->Quit();
}

// The same server with the plain protocol: it refuses the login, and our
// client under "required" has nothing to fall back to either way.
TEST_F(Vsftpd, APlainLoginIsRefusedByTheServer) {
    auto ftp = Client(true);
    ftp->SetTLSPolicy(tpOff);
    EXPECT_THROW(ftp->Connect(), EIdProtocolReplyError);
    EXPECT_FALSE(ftp->Connected());
}

}  // namespace
