// Records that contradict each other, as the peers take them: a central
// CRC-32 that differs from the local header's (7-Zip and Python reject the
// entry, and so does `corvaline-cli test`), entries without a name (listed
// by unzip and Python, so by `list` too, and never passed over in silence),
// and an empty Unix file whose DOS folder bit is set (a file for every
// peer).
#include <gtest/gtest.h>

#include <string>

#include "support/reader_util.h"
#include "support/shell_util.h"

using namespace readertest;
using namespace shelltest;

namespace {

void Patch32(std::string& b, size_t at, uint32_t v) {
    // Writes v low byte first, as ZIP fields are stored. For example, 0x12345678 becomes 78 56 34
    // 12.
    for (int i = 0; i < 4; ++i) b[at + static_cast<size_t>(i)] = static_cast<char>(v >> (8 * i));
}

bool HavePeers() {
    // Any one missing peer skips the whole test, and the built CLI is checked last.
    for (const char* tool : {"unzip", "7zz", "bsdtar", kPython.c_str()})
        if (!HaveTool(tool)) return false;
    return fs::exists(kCli);
}

}  // namespace

TEST(ReaderRecordsPeers, WrongCentralCrcFailsLikeSevenZipAndPython) {
    if (!HavePeers()) GTEST_SKIP() << "corvaline-cli or a peer is missing";
    TempDir dir;
    const std::string data(2000, 'w');
    BuiltZip z = BuildZip({{"wrong.url", data}, {"fine.url", "fine"}});
    // Offset 16 of the first central record is its CRC-32. Flipping one bit makes it differ from
    // the local header's CRC and the data's, while both of those stay right.
    Patch32(z.Bytes, z.CentralOffset + 16, Crc(data) ^ 0x00010000u);
    Spit(dir.Path / "a.zip", z.Bytes);

    EXPECT_NE(Sh("7zz t a.zip", dir.Path).Status, 0);
    EXPECT_TRUE(Contains(
        Sh(kPython + " -c 'import zipfile; print(zipfile.ZipFile(\"a.zip\").testzip())'", dir.Path).Output,
        "wrong.url"));
    const RunResult t = Cli("test a.zip", dir.Path);
    EXPECT_EQ(t.Status, 1) << t.Output;
    EXPECT_TRUE(Contains(t.Output, "different CRC-32s: wrong.url")) << t.Output;
    EXPECT_TRUE(Contains(t.Output, "1 OK, 1 failed")) << t.Output;
    const RunResult u = Cli("unzip -q -d out a.zip", dir.Path);
    EXPECT_EQ(u.Status, 1) << u.Output;
    // The entry with the contradicting CRC is not written at all, while fine.url still comes out
    // and the status is 1.
    EXPECT_FALSE(fs::exists(dir.Path / "out/wrong.url"));
    EXPECT_EQ(Slurp(dir.Path / "out/fine.url"), "fine");
}

TEST(ReaderRecordsPeers, UnnamedEntriesAreListedAsThePeersListThem) {
    if (!HavePeers()) GTEST_SKIP() << "corvaline-cli or a peer is missing";
    TempDir dir;
    // The second name is six bytes starting with a NUL, so it is empty up to that byte. The
    // expected labels count positions from one, naming the first two entries.
    Spit(dir.Path / "a.zip",
         BuildZip({{"", "hidden"}, {std::string("\0x.url", 6), "x"}, {"ok.url", "fine"}}).Bytes);
    EXPECT_TRUE(Contains(Sh("unzip -l a.zip", dir.Path).Output, "3 files"));
    EXPECT_EQ(Sh(kPython + " -c 'import zipfile; print(len(zipfile.ZipFile(\"a.zip\").infolist()))'", dir.Path)
                  .Output,
              "3\n");
    const RunResult l = Cli("list a.zip", dir.Path);
    // list exits 1 but still shows both nameless entries, and test counts each of them as failed.
    EXPECT_EQ(l.Status, 1) << l.Output;
    EXPECT_TRUE(Contains(l.Output, "<entry 1 without a name>")) << l.Output;
    EXPECT_TRUE(Contains(l.Output, "<entry 2 without a name>")) << l.Output;
    const RunResult t = Cli("test a.zip", dir.Path);
    EXPECT_EQ(t.Status, 1) << t.Output;
    EXPECT_TRUE(Contains(t.Output, "1 OK, 2 failed")) << t.Output;
}

TEST(ReaderRecordsPeers, EmptyUnixFileWithTheDosFolderBitIsAFile) {
    if (!HavePeers()) GTEST_SKIP() << "corvaline-cli or a peer is missing";
    TempDir dir;
    ZipEntry e{"empty.url", ""};
    e.Method = 0;
    // The high byte 3 marks a Unix host. Attr puts the regular-file mode 0100644 in the upper 16
    // bits and the DOS folder bit 0x10 in the low byte.
    e.MadeBy = 0x031E;
    e.Attr = (0100644u << 16) | 0x10;
    Spit(dir.Path / "a.zip", BuildZip({e}).Bytes);
    // Each peer extracts into a folder named for it, which the check below reads. bsdtar needs its
    // folder made first.
    const std::string peers[] = {
        "unzip -q a.zip -d unzip",
        "mkdir bsdtar && bsdtar -xf a.zip -C bsdtar",
        kPython + " -c 'import zipfile; zipfile.ZipFile(\"a.zip\").extractall(\"python\")'",
    };
    for (const std::string& cmd : peers) EXPECT_EQ(Sh(cmd, dir.Path).Status, 0) << cmd;
    const RunResult u = Cli("unzip -q -d ours a.zip", dir.Path);
    EXPECT_EQ(u.Status, 0) << u.Output;
    for (const char* peer : {"unzip", "bsdtar", "python", "ours"})
        EXPECT_TRUE(fs::is_regular_file(dir.Path / peer / "empty.url")) << peer;
}
