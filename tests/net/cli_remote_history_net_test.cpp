// corvaline-cli with a URL target on a real FTP server (pyftpdlib on
// 127.0.0.1): the account store keeps the URL and its password, backups
// kept on the server and pruned, listed and restored by name; targets
// whose protocol this build lacks, or that would go in the clear, say so.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>
#include <thread>

#include "net/net_support.h"
#include "support/shell_util.h"

using namespace nettest;
using shelltest::kCli;
using shelltest::Quote;
using shelltest::RunResult;
using shelltest::Sh;

namespace {

class CliRemoteHistory : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(FDir.Path() / "config");
        fs::create_directories(FDir.Path() / "tmp");
        fs::create_directories(Favorites());
        for (const char* n : {"a.url", "b.url", "c.url"})
            std::ofstream(Favorites() / n) << "[InternetShortcut]\r\nURL=https://example.org/" << n << "\r\n";
        std::ofstream(FDir.Path() / "pw") << FtpServer::Password << "\n";
    }
    fs::path Favorites() const { return FDir.Path() / "fav"; }
    // corvaline-cli with its own home, configuration and temporary folders.
    RunResult RunCli(const std::string& args) {
        const std::string env = "env HOME=" + Quote(FDir.Path().string()) +
                                " XDG_CONFIG_HOME=" + Quote((FDir.Path() / "config").string()) +
                                " TMPDIR=" + Quote((FDir.Path() / "tmp").string()) +
                                " XDG_RUNTIME_DIR= CORVALINE_PASSWORD= ";
        return Sh(env + Quote(kCli) + " " + args);
    }
    std::set<std::string> ServerFiles(const fs::path& folder) const {
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
        return names;
    }
    static std::string Read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    TempDir FDir;
};

TEST_F(CliRemoteHistory, KeepTwoThreeTimesListAndRestoreByName) {
    if (!PyftpdlibAvailable()) GTEST_SKIP() << "python3-pyftpdlib is not installed";
    FtpServer server(120);
    const fs::path folder = server.Home() / "backups";
    fs::create_directories(folder);
    const std::string url = "ftp://" + std::string(FtpServer::User) + "@127.0.0.1:" +
                            std::to_string(server.Port()) + "/backups/";
    RunResult r = RunCli("account --tls off --url " + Quote(url) + " --password-file " + Quote((FDir.Path() / "pw").string()));
    ASSERT_EQ(r.Status, 0) << r.Output;
    // The store keeps the password privately; showing it never does.
    const fs::path store = FDir.Path() / "config/corvaline/account.ini";
    struct stat st {};
    ASSERT_EQ(::stat(store.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    r = RunCli("account");
    EXPECT_NE(r.Output.find(url), std::string::npos) << r.Output;
    EXPECT_EQ(r.Output.find(FtpServer::Password), std::string::npos) << r.Output;

    for (int i = 0; i < 3; ++i) {
        if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // a new name each second
        r = RunCli("backup --network --keep 2 --favorites " + Quote(Favorites().string()));
        ASSERT_EQ(r.Status, 0) << r.Output;
        EXPECT_EQ(r.Output.find(FtpServer::Password), std::string::npos);
    }
    std::set<std::string> files = ServerFiles(folder);
    std::vector<std::string> dated;
    for (const std::string& f : files)
        if (f.rfind("qor-", 0) == 0) dated.push_back(f);
    EXPECT_EQ(files.count("qor.bak"), 1u);
    ASSERT_EQ(dated.size(), 2u) << r.Output;
    EXPECT_EQ(files.size(), 3u);  // no .part left
    EXPECT_EQ(Read(folder / dated[1]), Read(folder / "qor.bak"));

    r = RunCli("restore --network --list --favorites " + Quote(Favorites().string()));
    ASSERT_EQ(r.Status, 0) << r.Output;
    const size_t atQor = r.Output.find("qor.bak  ");
    const size_t atNew = r.Output.find(dated[1]);
    const size_t atOld = r.Output.find(dated[0]);
    EXPECT_TRUE(atQor != std::string::npos && atNew != std::string::npos && atOld != std::string::npos) << r.Output;
    EXPECT_LT(atQor, atNew);
    EXPECT_LT(atNew, atOld);  // newest first

    fs::remove(Favorites() / "b.url");
    r = RunCli("restore --network --from " + dated[0] + " --favorites " + Quote(Favorites().string()));
    EXPECT_EQ(r.Status, 0) << r.Output;
    EXPECT_TRUE(fs::exists(Favorites() / "b.url"));

    r = RunCli("restore --network --from qor-20000101-000000.bak --favorites " + Quote(Favorites().string()));
    EXPECT_EQ(r.Status, 1) << r.Output;
    EXPECT_NE(r.Output.find("There is no backup qor-20000101-000000.bak on the server"), std::string::npos)
        << r.Output;
    r = RunCli("restore --network --from ../backups/qor.bak --favorites " + Quote(Favorites().string()));
    EXPECT_EQ(r.Status, 2) << r.Output;

    // Back to the service: the URL's password goes with it.
    r = RunCli("account --url ''");
    ASSERT_EQ(r.Status, 0) << r.Output;
    EXPECT_EQ(Read(store).find(FtpServer::Password), std::string::npos) << Read(store);
}

TEST_F(CliRemoteHistory, UrlsThatAreRefusedOrNotBuiltSaySo) {
    // A password in the URL is refused without being repeated.
    RunResult r = RunCli("account --url 'sftp://me:Sekr1t@127.0.0.1/x/'");
    EXPECT_EQ(r.Status, 2);
    EXPECT_NE(r.Output.find("password"), std::string::npos) << r.Output;
    EXPECT_EQ(r.Output.find("Sekr1t"), std::string::npos) << r.Output;
    EXPECT_FALSE(fs::exists(FDir.Path() / "config/corvaline/account.ini"));

    // WebDAV in the clear needs the opt-in, before any connection.
    r = RunCli("account --url dav://127.0.0.1:9/x/");
    EXPECT_EQ(r.Status, 0) << r.Output;
    r = RunCli("backup --network --favorites " + Quote(Favorites().string()));
    EXPECT_EQ(r.Status, 1) << r.Output;
    EXPECT_NE(r.Output.find("--insecure"), std::string::npos) << r.Output;

    // SFTP: a closed port is a failed login (or, in a build without SFTP,
    // a sentence saying so).
    const int closed = ClosedPort();
    r = RunCli("account --url sftp://me@127.0.0.1:" + std::to_string(closed) + "/x/ --test");
    if (r.Output.find("not supported by this build") != std::string::npos) GTEST_SKIP() << r.Output;
    EXPECT_EQ(r.Status, 1) << r.Output;
}

}  // namespace
