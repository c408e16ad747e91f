// The writer deflating its large file on several threads: a cancel and a
// disk that fills up in the middle of that file leave the archive, the
// temporary folder and the reports as the one-thread run leaves them.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <string>

#include "archive/codecs/Qblpardeflate.h"
#include "archive/core/Err_msgs.h"
#include "archive/writer/Qblzip.h"
#include "platform/FileSys.h"
#include "tests/archive/writer_fixture.h"

using namespace corvaline;
using namespace writer_test;

namespace {

// Small blocks: the 9 MiB file below (beyond what pack-ahead takes, so the
// writer deflates it itself) is cut into 36 blocks.
[[maybe_unused]] const bool kSmallBlocks = (qblParDeflateBlockSize = 256 << 10, qblParDeflateMinInput = 0, true);

// Packed stays -1 unless Compress returns. Errors keeps the reported codes in order.
struct TOutcome {
    int Packed = -1;
    std::vector<int> Errors;
    int Reports = 0;
};

// Builds the writer on out.zip with tmp as its work folder and every file under R. Existing
// entries are always replaced and duplicates never renamed. setup runs last, so it can add
// handlers before Compress.
TOutcome Compress(const TempDir& t, int threads, const std::function<void(TZip&, TOutcome&)>& setup) {
    TOutcome o;
    TZip z(nullptr);
    z.SetArchiveFile(t.Path("out.zip"));
    z.SetTempDir(t.Path("tmp"));
    z.SetThreads(threads);
    z.FileSpec().Add(t.Path("R/*"));
    z.OnError = [&o](TComponent*, const std::string&, const std::string&, const std::string&, int code) {
        o.Errors.push_back(code);
    };
    z.OnReplaceFile = [](TComponent*, const std::string&, const std::string&, double, double, int64_t, int64_t,
                         uint32_t, uint32_t, bool& replace) { replace = true; };
    z.OnRenameDupeFile = [](TComponent*, const std::string&, std::string&, bool& rename) { rename = false; };
    setup(z, o);
    o.Packed = z.Compress();
    return o;
}

std::vector<std::string> WorkFiles(const TempDir& t) {
    std::vector<std::string> left;
    // An empty list means the writer left no work files behind.
    for (auto& e : fs::directory_iterator(t.Path("tmp"))) left.push_back(e.path().filename().string());
    return left;
}

// A tree whose large file comes first (the writer packs it itself) and an
// archive of an older version of it.
void MakeTree(const TempDir& t) {
    t.Mkdir("tmp");
    // The first 3 MiB are random and the 6 MiB after them repeat one byte.
    t.Write("R/a-large.bin", RandomBytes(3 << 20, 1) + std::string(6 << 20, 'x'));
    t.Write("R/b.url", "URL=http://b.example/");
}

}  // namespace

TEST(ParDeflateWriter, CancelInTheLargeFileLeavesTheArchiveAsOneThreadDoes) {
    TOutcome outcome[2];
    for (int threads : {1, 2}) {
        SCOPED_TRACE(threads);
        TempDir t;
        MakeTree(t);
        t.Write("R/c.txt", "old");
        // The first run, on one thread, packs the three files a-large.bin, b.url and c.txt, and
        // gives the archive the cancel must leave intact.
        ASSERT_EQ(Compress(t, 1, [](TZip&, TOutcome&) {}).Packed, 3);
        const std::string before = ReadAll(t.Path("out.zip"));
        // New contents and fixed file times for the large file, so the second run packs it again.
        t.Write("R/a-large.bin", RandomBytes(3 << 20, 2) + std::string(6 << 20, 'y'));
        struct utimbuf later{1900000000, 1900000000};
        ::utime(t.Path("R/a-large.bin").c_str(), &later);
        const TOutcome o = Compress(t, threads, [](TZip& z, TOutcome& o) {
            z.OnProgress = [&z, &o](TComponent*, uint8_t, uint8_t byArchive) {
                ++o.Reports;
                // The cancel is raised from the progress report once its third argument reaches
                // 30.
                if (byArchive >= 30) z.SetCancel(true);
            };
        });
        EXPECT_EQ(o.Packed, 0);
        EXPECT_GT(o.Reports, 0);
        // After the cancel the archive must match the first run's bytes exactly.
        EXPECT_EQ(ReadAll(t.Path("out.zip")), before);
        EXPECT_EQ(WorkFiles(t), std::vector<std::string>{});
        outcome[threads - 1] = o;
    }
    // The two-thread run must return the same count and error codes as the one-thread run.
    EXPECT_EQ(outcome[1].Packed, outcome[0].Packed);
    EXPECT_EQ(outcome[1].Errors, outcome[0].Errors);
}

TEST(ParDeflateWriter, AFullDiskInTheLargeFileLeavesWhatOneThreadLeaves) {
    // In a child: the file-size limit stands for the full disk.
    TOutcome outcome[2];
    for (int threads : {1, 2}) {
        SCOPED_TRACE(threads);
        TempDir t;
        MakeTree(t);
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        // The child sets a 1 MiB file-size limit. SIGXFSZ is ignored so that an oversized write
        // fails instead of killing the process, and alarm ends a hung child. The result goes back
        // over the pipe as the packed count followed by the error codes.
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(fds[0]);
            ::signal(SIGXFSZ, SIG_IGN);
            rlimit rl{1 << 20, 1 << 20};
            ::setrlimit(RLIMIT_FSIZE, &rl);
            ::alarm(60);
            const TOutcome o = Compress(t, threads, [](TZip&, TOutcome&) {});
            std::string line = std::to_string(o.Packed);
            for (int e : o.Errors) line += " " + std::to_string(e);
            // The child exits with 1 if the pipe took less than the whole line. _exit skips the
            // test framework's teardown in the forked copy.
            const bool sent = ::write(fds[1], line.data(), line.size()) == static_cast<ssize_t>(line.size());
            ::_exit(sent ? 0 : 1);
        }
        ::close(fds[1]);
        std::string line;
        char buf[256];
        // The parent closed its own write end, so this read loop ends when the child exits.
        for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) line.append(buf, static_cast<size_t>(n));
        ::close(fds[0]);
        int status = 0;
        ::waitpid(pid, &status, 0);
        // A child killed by the alarm or a signal, or one whose line was cut short, fails here.
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        std::istringstream in(line);
        TOutcome o;
        in >> o.Packed;
        for (int e; in >> e;) o.Errors.push_back(e);
        EXPECT_EQ(o.Packed, 0) << line;
        EXPECT_NE(std::find(o.Errors.begin(), o.Errors.end(), ecDiskFull), o.Errors.end()) << line;
        // This is the first run, so a failed one must not create the archive.
        EXPECT_FALSE(fs::exists(t.Path("out.zip")));
        EXPECT_EQ(WorkFiles(t), std::vector<std::string>{});
        outcome[threads - 1] = o;
    }
    EXPECT_EQ(outcome[1].Packed, outcome[0].Packed);
    EXPECT_EQ(outcome[1].Errors, outcome[0].Errors);
}
