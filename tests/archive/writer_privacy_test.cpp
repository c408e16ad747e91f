// A second local account against the writer: it must not read the working
// copy at any moment of a backup, nor a private archive once replaced, and
// the next run clears what a killed one left. Needs root (to act as
// nobody through setpriv); skipped otherwise.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "archive/writer/Qblzip.h"
#include "platform/FileSys.h"
#include "support/shell_util.h"
#include "tests/archive/writer_fixture.h"

using namespace corvaline;
using namespace writer_test;

namespace {

bool CanActAsNobody() { return ::geteuid() == 0 && ::access("/usr/bin/setpriv", X_OK) == 0; }

// True when the account nobody can read the file.
bool NobodyReads(const std::string& path) {
    const std::string cmd = "/usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups cat " +
                            shelltest::Quote(path) + " >/dev/null";
    return shelltest::Sh(cmd).Status == 0;
}

std::vector<std::string> WorkFilesIn(const std::string& dir) {
    std::vector<std::string> v;
    for (auto& e : fs::directory_iterator(dir))
        if (IsWorkFileName(e.path().filename().string())) v.push_back(e.path().string());
    return v;
}

}  // namespace

TEST(WriterPrivacy, NobodyReadsTheWorkingCopyOrAPrivateArchive) {
    if (!CanActAsNobody()) GTEST_SKIP() << "needs root and setpriv";
    TempDir t;
    // Folders open to everyone: only the files' own modes protect them.
    ::chmod(t.Root.c_str(), 0755);
    for (int i = 0; i < 40; ++i) t.Write("src/f" + std::to_string(i) + ".url", RandomBytes(70000, i));
    ::chmod(t.Path("src").c_str(), 0755);
    t.Write("out.zip", "");
    ::unlink(t.Path("out.zip").c_str());

    const mode_t oldMask = ::umask(0);  // the worst case for new files
    TZip z(nullptr);
    z.SetArchiveFile(t.Path("out.zip"));
    z.FileSpec().Add(t.Path("src/*"));
    z.SetThreads(1);
    int polls = 0, readable = 0;
    z.OnProgress = [&](TComponent*, uint8_t, uint8_t) {
        if (polls >= 6) return;
        for (const std::string& w : WorkFilesIn(t.Root)) {
            ++polls;
            struct stat st {};
            if (::stat(w.c_str(), &st) == 0 && (st.st_mode & 0077) != 0) ++readable;
            if (NobodyReads(w)) ++readable;
        }
    };
    EXPECT_EQ(z.Compress(), 40);
    EXPECT_GT(polls, 0) << "the working copy was never seen";
    EXPECT_EQ(readable, 0);
    // A new archive follows the umask, as any new file does.
    struct stat st {};
    ASSERT_EQ(::stat(t.Path("out.zip").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666u);

    // A private archive stays private when it is replaced.
    ::chmod(t.Path("out.zip").c_str(), 0600);
    t.Write("src/new.url", "new");
    z.OnProgress = nullptr;
    EXPECT_EQ(z.Compress(), 1);
    ::umask(oldMask);
    ASSERT_EQ(::stat(t.Path("out.zip").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(NobodyReads(t.Path("out.zip")));
    EXPECT_TRUE(WorkFilesIn(t.Root).empty());
}

// A run killed in mid-backup leaves its working copy; the next run removes
// it, and leaves another account's file of that form alone.
TEST(WriterPrivacy, NextRunRemovesTheWorkingCopyOfAKilledRun) {
    TempDir t;
    for (int i = 0; i < 20; ++i) t.Write("src/f" + std::to_string(i) + ".url", RandomBytes(50000, i));
    pid_t pid = ::fork();
    if (pid == 0) {
        TZip z(nullptr);
        z.SetArchiveFile(t.Path("out.zip"));
        z.FileSpec().Add(t.Path("src/*"));
        z.OnProgress = [](TComponent*, uint8_t, uint8_t) { ::kill(::getpid(), SIGKILL); };
        z.Compress();
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    ASSERT_EQ(WorkFilesIn(t.Root).size(), 1u);
    std::string foreign;
    if (CanActAsNobody()) {
        foreign = t.Write(".qbl-" + std::to_string(pid) + "-Zz0000.tmp", "not ours");
        ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    }

    TZip z(nullptr);
    z.SetArchiveFile(t.Path("out.zip"));
    z.FileSpec().Add(t.Path("src/*"));
    EXPECT_EQ(z.Compress(), 20);
    const std::vector<std::string> left = WorkFilesIn(t.Root);
    if (foreign.empty())
        EXPECT_TRUE(left.empty());
    else
        EXPECT_EQ(left, std::vector<std::string>{foreign});
}
