// corvaline-cli put / get against the real FTP server.
#include <gtest/gtest.h>

#include "net_support.h"

using nettest::FtpServer;
using nettest::TempDir;

namespace {

struct Result {
    int Status;
    std::string Output;  // stdout and stderr
};

Result Cli(const std::string& args) {
    Result r{-1, ""};
    r.Output = nettest::Run(std::string(CORVALINE_BINARY_DIR) + "/tools/corvaline-cli " + args +
                                " 2>&1 </dev/null",
                            &r.Status);
    return r;
}

class CliFtpTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!nettest::PyftpdlibAvailable())
            GTEST_SKIP() << "python3-pyftpdlib is not installed (apt-get install python3-pyftpdlib)";
        FServer = std::make_unique<FtpServer>();
    }
    std::unique_ptr<FtpServer> FServer;
    TempDir FLocal;
};

}  // namespace

TEST_F(CliFtpTest, PutAndGetInBothModes) {
    std::string source = FLocal / "source.bin";
    nettest::WriteRandomFile(source, 1000003, 5);
    for (std::string mode : {"", "--passive "}) {
        SCOPED_TRACE(mode);
        Result put = Cli("put " + mode + source + " '" + FServer->Url("up.bin") + "'");
        EXPECT_EQ(put.Status, 0) << put.Output;
        EXPECT_EQ(nettest::Sha256((FServer->Home() / "up.bin").string()), nettest::Sha256(source));
        std::string back = FLocal / "back.bin";
        nettest::WriteFile(back, "an older file is replaced");
        Result get = Cli("get " + mode + "'" + FServer->Url("up.bin") + "' " + back);
        EXPECT_EQ(get.Status, 0) << get.Output;
        EXPECT_EQ(nettest::Sha256(back), nettest::Sha256(source));
    }
}

TEST_F(CliFtpTest, ErrorsAndTheirStatus) {
    std::string source = FLocal / "s.txt";
    nettest::WriteFile(source, "x");
    std::string keep = FLocal / "keep.txt";
    nettest::WriteFile(keep, "keep");
    std::string wrongPassword =
        "ftp://" + std::string(FtpServer::User) + ":nope@127.0.0.1:" + std::to_string(FServer->Port()) + "/f";
    std::string refused = "ftp://a:b@127.0.0.1:" + std::to_string(nettest::ClosedPort()) + "/f";
    struct Case {
        std::string Args;
        int Status;
        std::string Says;
    };
    const Case cases[] = {
        {"get '" + FServer->Url("missing.bin") + "' " + keep, 1, "550 "},
        {"put " + source + " '" + wrongPassword + "'", 1, "530 Authentication failed."},
        {"get '" + refused + "' " + keep, 1, "Socket Error # 10061\nConnection refused."},
        {"put " + (FLocal / "absent.txt") + " '" + FServer->Url("f") + "'", 2, "Cannot open file"},
        {"get http://127.0.0.1/f " + keep, 2, "not an ftp:// URL"},
        {"get ftp://a:b@127.0.0.1:99999/f " + keep, 2, "bad port"},
        {"get ftp://a:%zz@127.0.0.1/f " + keep, 2, "percent"},
        {"get ftp://a:b@127.0.0.1/ " + keep, 2, "no remote file"},
        {"put " + source, 2, "usage:"},
        {"get --active x y", 2, "unknown option"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Args);
        Result r = Cli(c.Args);
        EXPECT_EQ(r.Status, c.Status) << r.Output;
        EXPECT_NE(r.Output.find(c.Says), std::string::npos) << r.Output;
    }
    // The failed downloads left the local file as it was, and nothing beside it.
    EXPECT_EQ(nettest::ReadFile(keep), "keep");
    int files = 0;
    for (auto& e : std::filesystem::directory_iterator(FLocal.Path())) (void)e, ++files;
    EXPECT_EQ(files, 2);
}
