// The FTP client against a real server (Debian's pyftpdlib on loopback), in
// active and passive mode, and against curl on the same server.
#include <gtest/gtest.h>

#include "net/IdFTP.h"
#include "net/IdFileStream.h"
#include "net_support.h"

using namespace corvaline;
using nettest::FtpServer;
using nettest::TempDir;

namespace {

// What the window's work handlers would see.
struct WorkLog {
    // Begins and Ends count the OnWorkBegin and OnWorkEnd calls; Max holds the size the begin
    // announced and stays -1 until a begin arrives, so a transfer that never begins fails the Max
    // check.
    int Begins = 0, Ends = 0;
    int64_t Max = -1;
    // Every OnWork position is kept in order, so ExpectTransfer can check that the positions only
    // grow and that the last one is the transfer's total.
    std::vector<int64_t> Counts;
    TWorkMode Mode = wmRead;
    TComponent* Sender = nullptr;

    // The handlers replace any set before, and they capture this, so a WorkLog must stay alive
    // while ftp may report work; the loop below attaches a fresh one before each transfer.
    void Attach(TIdFTP& ftp) {
        ftp.OnWorkBegin = [this](TComponent* s, TWorkMode m, int64_t max) {
            ++Begins;
            Max = max;
            Mode = m;
            Sender = s;
        };
        // Each progress call must carry the mode and sender the begin reported, so progress from
        // another source within one transfer fails the test.
        ftp.OnWork = [this](TComponent* s, TWorkMode m, int64_t n) {
            EXPECT_EQ(m, Mode);
            EXPECT_EQ(s, Sender);
            Counts.push_back(n);
        };
        ftp.OnWorkEnd = [this](TComponent*, TWorkMode m) {
            EXPECT_EQ(m, Mode);
            ++Ends;
        };
    }
    // Takes exactly one begin and one end, strictly rising positions and a last position equal to
    // total; with total 0 no OnWork call may come at all, as for the empty file, which still
    // reports its begin and end.
    void ExpectTransfer(TWorkMode mode, int64_t announced, int64_t total) const {
        EXPECT_EQ(Begins, 1);
        EXPECT_EQ(Ends, 1);
        EXPECT_EQ(Mode, mode);
        EXPECT_EQ(Max, announced);
        for (size_t i = 1; i < Counts.size(); ++i) EXPECT_GT(Counts[i], Counts[i - 1]);
        if (total > 0) {
            ASSERT_FALSE(Counts.empty());
            EXPECT_EQ(Counts.back(), total);
        } else {
            EXPECT_TRUE(Counts.empty());
        }
    }
};

// The parameter is the passive setting: true runs each test over PASV, false over PORT.
class FtpServerTest : public ::testing::TestWithParam<bool> {
protected:
    // GTEST_SKIP returns from SetUp, so without pyftpdlib FServer stays null and the test body
    // never runs.
    void SetUp() override {
        if (!nettest::PyftpdlibAvailable())
            GTEST_SKIP() << "python3-pyftpdlib is not installed (apt-get install python3-pyftpdlib)";
        FServer = std::make_unique<FtpServer>();
    }
    // Connect(true) also logs in, which is why the wrong-password test below gets its 530 from
    // Connect.
    void Login(TIdFTP& ftp) {
        ftp.SetHost("127.0.0.1");
        ftp.SetPort(FServer->Port());
        ftp.SetUser(FtpServer::User);
        ftp.SetPassword(FtpServer::Password);
        ftp.SetPassive(GetParam());
        ftp.Connect(true);
    }
    // Gives the path of a remote name in the server's home folder, so tests can read or check on
    // disk what the server stored.
    std::string OnServer(const std::string& name) { return (FServer->Home() / name).string(); }
    std::string CurlMode() const { return GetParam() ? "--ftp-pasv" : "--ftp-port 127.0.0.1"; }

    std::unique_ptr<FtpServer> FServer;
    TempDir FLocal;
};

}  // namespace

TEST_P(FtpServerTest, LoginAndByteExactTransfers) {
    TIdFTP ftp;
    Login(ftp);
    EXPECT_TRUE(ftp.Connected());
    // The leading space is kept from the text that follows the 215 code.
    EXPECT_EQ(ftp.SystemDesc(), " UNIX Type: L8");
    EXPECT_EQ(ftp.TransferType(), ftBinary);

    // Sizes 0, 1 and 100,000,000 bytes cover an empty transfer, a single byte and one that spans
    // many buffers; the seed size + 7 gives each file its own content.
    for (int64_t size : {int64_t{0}, int64_t{1}, int64_t{100} * 1000 * 1000}) {
        SCOPED_TRACE(size);
        std::string name = "file" + std::to_string(size) + ".bin";
        std::string local = FLocal / name;
        nettest::WriteRandomFile(local, size, static_cast<uint64_t>(size) + 7);

        WorkLog up;
        up.Attach(ftp);
        // The third argument false asks for a store, not an append.
        ftp.Put(local, name, false);
        up.ExpectTransfer(wmWrite, size, size);
        EXPECT_NE(up.Sender, &ftp);  // the data connection reports
        EXPECT_EQ(nettest::Sha256(OnServer(name)), nettest::Sha256(local));

        WorkLog down;
        down.Attach(ftp);
        std::string back = FLocal / (name + ".back");
        // true lets Get overwrite an existing local file; with false it raises
        // EIdFTPFileAlreadyExists, as LocalFileErrors shows.
        ftp.Get(name, back, true);
        // The download announces the size the server gave for the file.
        down.ExpectTransfer(wmRead, size, size);
        EXPECT_EQ(nettest::Sha256(back), nettest::Sha256(local));
        std::filesystem::remove(local);
        std::filesystem::remove(back);
        std::filesystem::remove(OnServer(name));
    }
    // The second Quit, on a closed session, must raise nothing.
    ftp.Quit();
    EXPECT_FALSE(ftp.Connected());
    ftp.Quit();
}

TEST_P(FtpServerTest, StoreReplacesAppendExtendsStreamsWork) {
    TIdFTP ftp;
    Login(ftp);
    nettest::MemoryStream first, second, more;
    first.Data = "the first, longer version";
    second.Data = "second";
    more.Data = "+more";
    ftp.Put(&first, "qor.bak");
    // The shorter second store must cut the file: writing "second" over the old 25 bytes in place
    // would leave "secondrst, longer version".
    ftp.Put(&second, "qor.bak");
    EXPECT_EQ(nettest::ReadFile(OnServer("qor.bak")), "second");
    // Appending "+more" to the 6 stored bytes gives "second+more".
    ftp.Put(&more, "qor.bak", true);
    nettest::MemoryStream back;
    ftp.Get("qor.bak", &back);
    EXPECT_EQ(back.Data, "second+more");
}

TEST_P(FtpServerTest, MissingRemoteFileLeavesTheSessionUsable) {
    TIdFTP ftp;
    Login(ftp);
    nettest::MemoryStream dest;
    try {
        ftp.Get("missing.bin", &dest);
        FAIL() << "no exception";
    } catch (const EIdProtocolReplyError& e) {
        EXPECT_EQ(e.ReplyErrorCode, 550);
        EXPECT_EQ(e.Message.rfind("550 ", 0), 0u) << e.Message;
        // The exception message is the last line of the reply the client kept.
        EXPECT_EQ(e.Message, ftp.ReplyLines()[ftp.ReplyLines().Count() - 1]);
    }
    // After the failed Get no data connection may remain, and the control session must still carry
    // transfers.
    EXPECT_EQ(ftp.DataChannel(), nullptr);
    EXPECT_TRUE(ftp.Connected());
    nettest::MemoryStream data;
    data.Data = "still fine";
    ftp.Put(&data, "after.txt");
    nettest::MemoryStream back;
    ftp.Get("after.txt", &back);
    EXPECT_EQ(back.Data, "still fine");
}

TEST_P(FtpServerTest, SizeAndRename) {
    TIdFTP ftp;
    Login(ftp);
    nettest::MemoryStream old, fresh;
    old.Data = "the old backup";
    fresh.Data = std::string(12345, 'n');
    ftp.Put(&old, "qor.bak");
    ftp.Put(&fresh, "qor.bak.part");
    EXPECT_EQ(ftp.Size("qor.bak.part"), 12345);
    // A missing file gives -1 instead of an exception.
    EXPECT_EQ(ftp.Size("missing.bin"), -1);

    // The upload under a temporary name takes the place of the old file.
    ftp.Rename("qor.bak.part", "qor.bak");
    EXPECT_EQ(nettest::ReadFile(OnServer("qor.bak")), fresh.Data);
    EXPECT_FALSE(std::filesystem::exists(OnServer("qor.bak.part")));
    EXPECT_EQ(ftp.Size("qor.bak"), 12345);

    try {
        ftp.Rename("missing.bin", "other.bin");
        FAIL() << "no exception";
    } catch (const EIdProtocolReplyError& e) {
        EXPECT_EQ(e.ReplyErrorCode, 550);
        EXPECT_EQ(e.Message.rfind("550 ", 0), 0u) << e.Message;
    }
    // The server gives no byte count in ASCII mode.
    ftp.SetTransferType(ftASCII);
    EXPECT_EQ(ftp.Size("qor.bak"), -1);
    EXPECT_TRUE(ftp.Connected());
}

TEST_P(FtpServerTest, LocalFileErrors) {
    TIdFTP ftp;
    Login(ftp);
    std::string existing = FLocal / "exists.txt";
    nettest::WriteFile(existing, "keep me");
    nettest::WriteFile(OnServer("remote.txt"), "remote");
    try {
        ftp.Get("remote.txt", existing, false);
        FAIL() << "no exception";
    } catch (const EIdFTPFileAlreadyExists& e) {
        EXPECT_EQ(e.Message, "Destination file already exists.");
    }
    // The refusal comes before anything is written, so the local file keeps its content.
    EXPECT_EQ(nettest::ReadFile(existing), "keep me");
    std::string missing = FLocal / "missing.txt";
    try {
        ftp.Put(missing, "x");
        FAIL() << "no exception";
    } catch (const EFOpenError& e) {
        // The message names the local path that could not be opened.
        EXPECT_EQ(e.Message, "Cannot open file " + missing);
    }
    ftp.Get("remote.txt", existing, true);
    EXPECT_EQ(nettest::ReadFile(existing), "remote");
}

TEST_P(FtpServerTest, WrongPasswordRaisesFromConnectAndCloses) {
    TIdFTP ftp;
    ftp.SetHost("127.0.0.1");
    ftp.SetPort(FServer->Port());
    ftp.SetUser(FtpServer::User);
    ftp.SetPassword("wrong");
    try {
        ftp.Connect(true);
        FAIL() << "no exception";
    } catch (const EIdProtocolReplyError& e) {
        EXPECT_EQ(e.ReplyErrorCode, 530);
        EXPECT_EQ(e.Message, "530 Authentication failed.");
    }
    // A rejected login leaves the client disconnected.
    EXPECT_FALSE(ftp.Connected());
    ftp.Quit();  // nothing to do, nothing raised
}

TEST_P(FtpServerTest, CurlReadsOursAndWeReadCurls) {
    TIdFTP ftp;
    Login(ftp);
    std::string ours = FLocal / "ours.bin";
    // The odd sizes 3,000,017 and 2,000,003 end on a partial block, and a lost or added tail would
    // change the hash.
    nettest::WriteRandomFile(ours, 3 * 1000 * 1000 + 17, 1);
    ftp.Put(ours, "ours.bin");
    std::string viaCurl = FLocal / "via-curl.bin";
    int rc = -1;
    // Paths and URL are single-quoted for the shell; rc receives curl's exit status, 0 on success.
    nettest::Run("curl -sS " + CurlMode() + " -o '" + viaCurl + "' '" + FServer->Url("ours.bin") +
                     "'",
                 &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(nettest::Sha256(viaCurl), nettest::Sha256(ours));

    std::string theirs = FLocal / "theirs.bin";
    nettest::WriteRandomFile(theirs, 2 * 1000 * 1000 + 3, 2);
    nettest::Run("curl -sS " + CurlMode() + " -T '" + theirs + "' '" + FServer->Url("theirs.bin") +
                     "'",
                 &rc);
    EXPECT_EQ(rc, 0);
    std::string back = FLocal / "theirs.back";
    ftp.Get("theirs.bin", back, false);
    EXPECT_EQ(nettest::Sha256(back), nettest::Sha256(theirs));
}

TEST_P(FtpServerTest, ErrorPathsLeakNoDescriptors) {
    // Runs the four failure paths: a refused connect, a rejected login, a missing remote file and
    // a local file that cannot be created in a missing folder.
    auto failures = [&] {
        {
            TIdFTP ftp;
            ftp.SetHost("127.0.0.1");
            ftp.SetPort(nettest::ClosedPort());
            EXPECT_THROW(ftp.Connect(true), EIdSocketError);
        }
        {
            TIdFTP ftp;
            ftp.SetHost("127.0.0.1");
            ftp.SetPort(FServer->Port());
            ftp.SetUser(FtpServer::User);
            ftp.SetPassword("wrong");
            EXPECT_THROW(ftp.Connect(true), EIdProtocolReplyError);
        }
        TIdFTP ftp;
        Login(ftp);
        nettest::MemoryStream dest;
        EXPECT_THROW(ftp.Get("missing", &dest), EIdProtocolReplyError);
        EXPECT_THROW(ftp.Get("missing", FLocal / "no-dir/x", true), EFCreateError);
        ftp.Quit();
    };
    failures();  // first run: lazily created process-wide state settles
    int before = nettest::OpenFdCount();
    // Only the second run is compared, so any descriptor a failure path keeps open shows as a
    // difference.
    failures();
    EXPECT_EQ(nettest::OpenFdCount(), before);
}

INSTANTIATE_TEST_SUITE_P(Modes, FtpServerTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) {
                             // Names the instances Active and Passive after the parameter.
                             return i.param ? "Passive" : "Active";
                         });
