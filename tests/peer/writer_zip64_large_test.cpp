// Archives beyond the 32-bit limits, both ways: what `corvaline-cli zip`
// writes (a 5 GiB entry, 70,000 entries) every peer reads, and what the
// peers write that large, our update keeps whole. Sparse inputs and the
// stored method keep them fast; still minutes of disk traffic (label large).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "support/shell_util.h"
#include "tests/archive/writer_fixture.h"

using namespace shelltest;
using namespace writer_test;

namespace {

// Entry count and total size as Python reads them, with every CRC checked
// when `test` is set.
std::string PythonSummary(const std::string& archive, bool test) {
    const char* script = R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    bad = z.testzip() if sys.argv[2] == "1" else None
    print(len(z.infolist()), sum(i.file_size for i in z.infolist()), bad)
)";
    return Sh(kPython + " -c " + Quote(script) + " " + Quote(archive) + (test ? " 1" : " 0")).Output;
}

// Every peer tests the archive clean.
void ExpectPeersRead(const std::string& archive, const std::string& summary) {
    RunResult u = Sh("unzip -tq " + Quote(archive));
    EXPECT_EQ(u.Status, 0) << u.Output.substr(0, 2000);
    RunResult s = Sh("7zz t -bd " + Quote(archive));
    EXPECT_EQ(s.Status, 0) << s.Output.substr(0, 2000);
    RunResult b = Sh("bsdtar -tf " + Quote(archive) + " >/dev/null");
    EXPECT_EQ(b.Status, 0) << b.Output.substr(0, 2000);
    EXPECT_EQ(PythonSummary(archive, true), summary + " None\n");
}

void Sparse(const std::string& path, int64_t size) {
    int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, size - 1), 0);
    ASSERT_EQ(::pwrite(fd, "x", 1, size - 1), 1);
    ::close(fd);
}

}  // namespace

// A 5 GiB entry stored, then a file behind it at an offset beyond 4 GiB:
// the standard ZIP64 fields and end records make it readable everywhere,
// and updating it (ours, and one 7zz made) keeps every entry.
TEST(WriterZip64Large, FiveGiBEntryWrittenAndUpdated) {
    TempDir t;
    const int64_t size = int64_t{5} << 30;
    t.Mkdir("src");
    Sparse(t.Path("src/big.bin"), size);
    const std::string after = "[InternetShortcut]\r\nURL=http://after.example/\r\n";
    const std::string added = "[InternetShortcut]\r\nURL=http://new.example/\r\n";
    t.Write("src/z-after.url", after);
    t.Write("new/new.url", added);
    const int64_t small = static_cast<int64_t>(after.size()), more = static_cast<int64_t>(added.size());
    const std::string ours = t.Path("ours.zip");
    RunResult w = Sh(kCli + " zip -0 " + Quote(ours) + " " + Quote(t.Path("src")));
    ASSERT_EQ(w.Status, 0) << w.Output;
    ExpectPeersRead(ours, "2 " + std::to_string(size + small));
    RunResult up = Sh(kCli + " zip -0 " + Quote(ours) + " " + Quote(t.Path("new")));
    ASSERT_EQ(up.Status, 0) << up.Output;
    EXPECT_EQ(Sh("unzip -tq " + Quote(ours)).Status, 0);
    EXPECT_EQ(PythonSummary(ours, false), "3 " + std::to_string(size + small + more) + " None\n");
    fs::remove(ours);

    const std::string theirs = t.Path("7zz.zip");
    RunResult s = Sh("cd " + Quote(t.Path("src")) + " && 7zz a -tzip -mx0 -bd " + Quote(theirs) + " big.bin z-after.url");
    ASSERT_EQ(s.Status, 0) << s.Output;
    up = Sh(kCli + " zip -0 " + Quote(theirs) + " " + Quote(t.Path("new")));
    ASSERT_EQ(up.Status, 0) << up.Output;
    EXPECT_EQ(Sh("unzip -tq " + Quote(theirs)).Status, 0);
    EXPECT_EQ(PythonSummary(theirs, false), "3 " + std::to_string(size + small + more) + " None\n");
}

// 70,000 entries: ours carries the ZIP64 end record that the count needs;
// one Info-ZIP made updates with every entry kept.
TEST(WriterZip64Large, SeventyThousandEntriesWrittenAndUpdated) {
    TempDir t;
    const int kEntries = 70000;
    for (int d = 0; d < 70; ++d) {
        const std::string dir = t.Mkdir("src/d" + std::to_string(d)) + "/";
        for (int i = 0; i < kEntries / 70; ++i) std::ofstream(dir + std::to_string(i) + ".url") << "u";
    }
    t.Write("new/new.url", "n");
    const std::string ours = t.Path("ours.zip");
    RunResult w = Sh(kCli + " zip -0 -r " + Quote(ours) + " " + Quote(t.Path("src")));
    ASSERT_EQ(w.Status, 0) << w.Output.substr(0, 2000);
    ExpectPeersRead(ours, std::to_string(kEntries) + " " + std::to_string(kEntries));
    RunResult up = Sh(kCli + " zip -0 " + Quote(ours) + " " + Quote(t.Path("new")));
    ASSERT_EQ(up.Status, 0) << up.Output.substr(0, 2000);
    EXPECT_EQ(Sh("unzip -tq " + Quote(ours)).Status, 0);
    EXPECT_EQ(PythonSummary(ours, false), std::to_string(kEntries + 1) + " " + std::to_string(kEntries + 1) + " None\n");

    const std::string theirs = t.Path("infozip.zip");
    RunResult z = Sh("cd " + Quote(t.Path("src")) + " && zip -q -0 -r " + Quote(theirs) + " .");
    ASSERT_EQ(z.Status, 0) << z.Output.substr(0, 2000);
    const std::string before = PythonSummary(theirs, false);
    up = Sh(kCli + " zip -0 " + Quote(theirs) + " " + Quote(t.Path("new")));
    ASSERT_EQ(up.Status, 0) << up.Output.substr(0, 2000);
    EXPECT_EQ(Sh("unzip -tq " + Quote(theirs)).Status, 0);
    // Info-ZIP stores the 70 folders too.
    EXPECT_EQ(PythonSummary(theirs, false),
              std::to_string(kEntries + 70 + 1) + " " + std::to_string(kEntries + 1) + " None\n");
    EXPECT_NE(before, PythonSummary(theirs, false));
}
