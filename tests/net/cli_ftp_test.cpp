// corvaline-cli put / get against the real FTP server.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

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

// The FTP password need not be in the URL (where every account can read it
// in the process list): a file, a netrc file or the environment; no
// message ever shows it.
TEST_F(CliFtpTest, PasswordsOffTheCommandLineAndNeverInAMessage) {
    std::string source = FLocal / "s.bin";
    nettest::WriteRandomFile(source, 70001, 9);
    const std::string port = std::to_string(FServer->Port());
    const std::string userUrl = "'ftp://" + std::string(FtpServer::User) + "@127.0.0.1:" + port + "/up.bin'";
    const std::string bareUrl = "'ftp://127.0.0.1:" + port + "/up.bin'";
    nettest::WriteFile(FLocal / "pw", std::string(FtpServer::Password) + "\nignored\n");
    nettest::WriteFile(FLocal / "wrong", "Secret-Wrong-1\n");
    nettest::WriteFile(FLocal / "netrc", "machine other.example login x password y\n"
                                         "machine 127.0.0.1 login " + std::string(FtpServer::User) +
                                             " password " + FtpServer::Password + "\n");
    struct Case {
        std::string Args;
        int Status;
        std::string Says;
    } cases[] = {
        {"put --password-file " + (FLocal / "pw") + " " + source + " " + userUrl, 0, ""},
        {"put --netrc-file " + (FLocal / "netrc") + " " + source + " " + userUrl, 0, ""},
        {"put --netrc-file " + (FLocal / "netrc") + " " + source + " " + bareUrl, 0, ""},
        {"put " + source + " " + userUrl, 2, "no password for tester"},
        {"put --password-file " + (FLocal / "wrong") + " " + source + " " + userUrl, 1, "530 "},
        {"get 'ftp://tester:Secret-Wrong-2@127.0.0.1:" + port + "/up.bin' " + (FLocal / "x"), 1, "530 "},
        {"get 'ftp://tester:Secret%zzWrong-3@127.0.0.1/up.bin' " + (FLocal / "x"), 2, "***"},
        {"get 'ftp://tester:Secret-Wrong-4@127.0.0.1:99999/up.bin' " + (FLocal / "x"), 2, "***"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Args);
        std::filesystem::remove(FServer->Home() / "up.bin");
        Result r = Cli(c.Args);
        EXPECT_EQ(r.Status, c.Status) << r.Output;
        EXPECT_NE(r.Output.find(c.Says), std::string::npos) << r.Output;
        EXPECT_EQ(r.Output.find("Secret"), std::string::npos) << r.Output;
        if (c.Status == 0) {
            EXPECT_EQ(nettest::Sha256((FServer->Home() / "up.bin").string()), nettest::Sha256(source));
        }
    }
    // The environment, for put and get alike.
    ::setenv("CORVALINE_FTP_PASSWORD", FtpServer::Password, 1);
    Result put = Cli("put " + source + " " + userUrl);
    Result get = Cli("get " + userUrl + " " + (FLocal / "via-env.bin"));
    ::unsetenv("CORVALINE_FTP_PASSWORD");
    EXPECT_EQ(put.Status, 0) << put.Output;
    EXPECT_EQ(get.Status, 0) << get.Output;
    EXPECT_TRUE(nettest::ReadFile(FLocal / "via-env.bin") == nettest::ReadFile(source));
}

// As curl -O users expect, a folder receives the file under its remote
// name; a download that is interrupted (killed even) leaves no partial
// file behind and an older file as it was.
TEST_F(CliFtpTest, GetIntoAFolderAndNothingLeftByAnInterruptedGet) {
    std::string big = (FServer->Home() / "big.bin").string();
    nettest::WriteRandomFile(big, 64 << 20, 3);
    std::filesystem::create_directories(FLocal.Path() / "in");
    Result r = Cli("get '" + FServer->Url("big.bin") + "' " + (FLocal / "in"));
    EXPECT_EQ(r.Status, 0) << r.Output;
    EXPECT_EQ(nettest::Sha256(FLocal / "in/big.bin"), nettest::Sha256(big));

    const std::string cli = std::string(CORVALINE_BINARY_DIR) + "/tools/corvaline-cli";
    const std::string target = FLocal / "old.bin";
    for (int sig : {SIGTERM, SIGKILL}) {
        SCOPED_TRACE(sig);
        nettest::WriteFile(target, "an older file");
        const std::string url = FServer->Url("big.bin");
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::execl(cli.c_str(), cli.c_str(), "get", url.c_str(), target.c_str(),
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        ::kill(pid, sig);
        ::waitpid(pid, nullptr, 0);
        const std::string now = nettest::ReadFile(target);
        EXPECT_TRUE(now == "an older file" || now.size() == (64u << 20));
        for (auto& e : std::filesystem::directory_iterator(FLocal.Path()))
            EXPECT_EQ(e.path().filename().string().find(".part"), std::string::npos) << e.path();
    }
}

// A server that greets and then says nothing more: --timeout ends the wait
// with the reason.
TEST_F(CliFtpTest, TimeoutEndsTheWaitForASilentServer) {
    nettest::ScriptedServer silent([](nettest::Peer& p) {
        p.Send("220 hello\r\n");
        p.Line();
        std::this_thread::sleep_for(std::chrono::seconds(4));
    });
    const auto start = std::chrono::steady_clock::now();
    Result r = Cli("get --timeout 1 'ftp://a:b@127.0.0.1:" + std::to_string(silent.Port()) + "/f' " +
                   (FLocal / "f"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
    EXPECT_EQ(r.Status, 1) << r.Output;
    EXPECT_NE(r.Output.find("Connection timed out."), std::string::npos) << r.Output;
    EXPECT_EQ(Cli("get --timeout x 'ftp://a:b@127.0.0.1/f' f").Status, 2);
}
