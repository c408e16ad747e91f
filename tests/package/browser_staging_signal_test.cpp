// backup --from-browsers killed by SIGINT, SIGTERM or SIGHUP while it waits
// (here for a server that never greets): its staging folder goes with it,
// and staging folders that runs killed outright left are removed by the
// next run.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/shell_util.h"

namespace fs = std::filesystem;
using namespace shelltest;

namespace {

class StagingSignal : public ::testing::Test {
protected:
    void SetUp() override {
        // The test drives the built command-line tool and cannot run without it.
        if (!fs::exists(kCli)) GTEST_SKIP() << "corvaline-cli is not built";
        std::string t = (fs::temp_directory_path() / "stagesig-XXXXXX").string();
        ASSERT_NE(::mkdtemp(t.data()), nullptr);
        Dir = t;
        Tmp = Dir / "tmp";
        Config = Dir / "config";
        fs::create_directories(Tmp);
        fs::create_directories(Config / "chromium/Default");
        // A single Chromium profile, "Default", holds one bookmark nested two folders deep, so the
        // import has something to stage.
        std::ofstream(Config / "chromium/Local State") << R"({"profile":{"info_cache":{"Default":{"name":"P"}}}})";
        std::ofstream(Config / "chromium/Default/Bookmarks")
            << R"({"checksum":"x","roots":{"bookmark_bar":{"type":"folder","name":"Bar","children":[
               {"type":"folder","name":"Deep","children":[
               {"type":"url","name":"Debian","url":"https://www.debian.org/","date_added":"13245678901234567"}]}]},
               "other":{"type":"folder","name":"Other","children":[]},
               "synced":{"type":"folder","name":"Mobile","children":[]}},"version":1})";
        // A server that accepts connections and never says a word.
        Listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Port 0 lets the kernel choose a free port, and getsockname reads it back. accept() is
        // never called: the kernel completes connections from the backlog and no greeting is ever
        // sent, so the run waits.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(Listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(Listener, 8);
        socklen_t len = sizeof a;
        ::getsockname(Listener, reinterpret_cast<sockaddr*>(&a), &len);
        // The account points at the silent listener, which is where the network backup stalls.
        const RunResult r = Sh(Env() + Quote(kCli) + " account alice-0123456789 --host 127.0.0.1 --port " +
                               std::to_string(ntohs(a.sin_port)));
        ASSERT_EQ(r.Status, 0) << r.Output;
    }
    void TearDown() override {
        if (Listener >= 0) ::close(Listener);
        std::error_code ec;
        if (!Dir.empty()) fs::remove_all(Dir, ec);
    }
    // The same paths the forked child sets, written as a shell prefix for runs made through Sh.
    std::string Env() const {
        return "HOME=" + Quote(Dir.string()) + " TMPDIR=" + Quote(Tmp.string()) + " XDG_CONFIG_HOME=" +
               Quote(Config.string()) + " CORVALINE_PASSWORD= ";
    }
    // rfind at position 0 is a starts-with test on the folder name.
    std::vector<fs::path> Staging() const {
        std::vector<fs::path> s;
        for (const auto& e : fs::directory_iterator(Tmp))
            if (e.path().filename().string().rfind("corvaline-browsers-", 0) == 0) s.push_back(e.path());
        return s;
    }

    fs::path Dir, Tmp, Config;
    int Listener = -1;
};

}  // namespace

TEST_F(StagingSignal, EachSignalTakesTheStagingFolderWithIt) {
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(sig);
        const pid_t pid = ::fork();
        // The child execs the tool directly, with no shell in between, so pid is the tool itself
        // and kill reaches it.
        if (pid == 0) {
            ::setenv("HOME", Dir.c_str(), 1);
            ::setenv("TMPDIR", Tmp.c_str(), 1);
            ::setenv("XDG_CONFIG_HOME", Config.c_str(), 1);
            ::setenv("CORVALINE_PASSWORD", "", 1);
            // The test's own handlers must not be inherited as ignored.
            ::signal(sig, SIG_DFL);
            ::execl(kCli.c_str(), kCli.c_str(), "backup", "-q", "--from-browsers", "--network", "--timeout", "30",
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ASSERT_GT(pid, 0);
        // Wait until the staging folder holds the import, then signal.
        bool staged = false;
        // Polls for up to 200 × 50 ms = 10 s until a .url file exists under any staging folder.
        for (int i = 0; i < 200 && !staged; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            for (const fs::path& p : Staging())
                for (const auto& e : fs::recursive_directory_iterator(p))
                    if (e.path().extension() == ".url") staged = true;
        }
        EXPECT_TRUE(staged);
        // A short extra pause before the signal.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ::kill(pid, sig);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        // The run must still die by the signal it received rather than exit with a status, and its
        // staging folder must be gone afterwards.
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
        EXPECT_TRUE(Staging().empty());
    }
}

TEST_F(StagingSignal, StagingFoldersOfDeadRunsAreRemoved) {
    // A child that exits at once and is reaped gives a pid of a run that is no longer alive.
    const pid_t dead = ::fork();
    if (dead == 0) ::_exit(0);
    ::waitpid(dead, nullptr, 0);
    // The name follows the pattern prefix, pid, suffix, and the folder holds a staged .url file,
    // so it looks like a killed run's leftover.
    const fs::path stale = Tmp / ("corvaline-browsers-" + std::to_string(dead) + "-abcdef");
    fs::create_directories(stale / "Chromium/Bar");
    std::ofstream(stale / "Chromium/Bar/Old.url") << "[InternetShortcut]\r\nURL=x\r\n";
    // A local backup to a zip with no --network. Afterwards no staging folder may remain, neither
    // the stale one nor the run's own.
    const RunResult r = Sh(Env() + Quote(kCli) + " backup -q --from-browsers " + Quote((Dir / "out.zip").string()));
    EXPECT_EQ(r.Status, 0) << r.Output;
    EXPECT_TRUE(Staging().empty());
}
