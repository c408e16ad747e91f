// Type detection and the end-record locator on archives written by other
// ZIP programs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "archive/common/Qblbase.h"
#include "archive/format/Qblziprec.h"
#include "support/shell_util.h"

using namespace corvaline;
using namespace shelltest;
namespace fs = std::filesystem;

namespace {

// Root ends with a slash so that Path can simply append relative names. The tree holds two
// shortcuts and a binary file.
struct Workspace {
    std::string Root;
    Workspace() {
        char tmpl[] = "/tmp/cvpeerarc_XXXXXX";
        Root = std::string(::mkdtemp(tmpl)) + "/";
        fs::create_directories(Root + "src/Links");
        std::ofstream(Root + "src/a.url", std::ios::binary) << "[InternetShortcut]\r\nURL=http://a.example/\r\n";
        std::ofstream(Root + "src/Links/b.url", std::ios::binary) << "[InternetShortcut]\r\nURL=http://b.example/\r\n";
        // 70,000 bytes is more than 64 KiB, so one entry is larger than a 16-bit size could hold.
        std::string big(70000, '\0');
        for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 13);
        std::ofstream(Root + "src/Links/c.lnk", std::ios::binary) << big;
    }
    ~Workspace() {
        std::error_code ec;
        fs::remove_all(Root, ec);
    }
    // The exit status of `cmd` run in the workspace; its output is dropped.
    int Run(const std::string& cmd) const { return Sh(cmd, Root).Status; }
    std::string Path(const std::string& rel) const { return Root + rel; }
};

// Only file entries are listed, because some tools also store a "Links/" folder entry and others
// do not.
const std::set<std::string> kNames = {"a.url", "Links/b.url", "Links/c.lnk"};

// File entries (folder entries left out) read from the central directory
// the locator found, each checked to have its local header where the
// directory says.
std::set<std::string> CentralNames(const std::string& path, const TZipCommon& z) {
    std::set<std::string> names;
    // The central scan relies on the stream position set by SetPosition. Every central record is
    // therefore collected before any local header is read at an explicit offset.
    TFileStream32 f(path, fmOpenRead);
    f.SetPosition(z.CentralDirOffset());
    TCentralRecord c;
    std::vector<TCentralRecord> all;
    while (ReadCentralRecord(f, c)) all.push_back(c);
    for (const TCentralRecord& e : all) {
        TLocalRecord l;
        // Each local header is expected at the recorded offset plus OffsetAdjust. For front.zip
        // that is the recorded offset + 1000.
        EXPECT_TRUE(ReadLocalRecord(f, e.LocalOffset() + z.OffsetAdjust(), l)) << e.RawName;
        EXPECT_EQ(l.RawName, e.RawName);
        if (!e.RawName.empty() && e.RawName.back() != '/') names.insert(e.RawName);
    }
    return names;
}

// File entries reached by walking local headers from the detected start.
std::set<std::string> LocalWalkNames(const std::string& path, const TZipCommon& z) {
    std::set<std::string> names;
    TFileStream32 f(path, fmOpenRead);
    // In htLocal mode the tests expect CentralDirOffset to be 0, which is where the walk begins.
    int64_t at = z.CentralDirOffset();
    TLocalRecord l;
    while (ReadLocalRecord(f, at, l)) {
        if (!l.RawName.empty() && l.RawName.back() != '/') names.insert(l.RawName);
        // The next local header is expected right after the packed data. The walk stops at the
        // first position where ReadLocalRecord fails.
        at = l.DataOffset + l.PackedSize();
    }
    return names;
}

void ExpectCentral(const Workspace& ws, const std::string& rel, int64_t adjust = 0) {
    SCOPED_TRACE(rel);
    TZipCommon z;
    z.SetArchiveFile(ws.Path(rel));
    ASSERT_EQ(z.ArchiveFile(), ws.Path(rel));
    EXPECT_EQ(z.ArcType(), atZip);
    // All three record kinds were found: the end record, the central directory it points to, and
    // the local headers.
    EXPECT_EQ(z.HeaderState(), (THeaderTypeState{htEnding, htCentral, htLocal}));
    EXPECT_EQ(z.OffsetAdjust(), adjust);
    EXPECT_EQ(CentralNames(ws.Path(rel), z), kNames);
}

}  // namespace

TEST(PeerArcType, CentralDirectoryOfArchivesFromEveryPeer) {
    Workspace ws;
    int checked = 0;
    if (HaveTool("zip")) {
        ASSERT_EQ(ws.Run("cd src && zip -q -r ../zip.zip a.url Links"), 0);
        ExpectCentral(ws, "zip.zip");
        ++checked;
    }
    if (HaveTool("7zz")) {
        ASSERT_EQ(ws.Run("cd src && 7zz a -tzip ../7z.zip a.url Links"), 0);
        ExpectCentral(ws, "7z.zip");
        ++checked;
    }
    if (HaveTool("bsdtar")) {
        ASSERT_EQ(ws.Run("cd src && bsdtar --format zip -cf ../bsd.zip a.url Links"), 0);
        ExpectCentral(ws, "bsd.zip");
        ++checked;
    }
    // The Python archive is always built, so checked >= 2 requires at least one of zip, 7zz or
    // bsdtar to be present as well.
    ASSERT_EQ(ws.Run(std::string(kPython) +
                     " -c \"import zipfile\n"
                     "with zipfile.ZipFile('py.zip', 'w', zipfile.ZIP_DEFLATED) as z:\n"
                     "    [z.write('src/' + n, n) for n in ('a.url', 'Links/b.url', 'Links/c.lnk')]\""),
              0);
    ExpectCentral(ws, "py.zip");
    ++checked;
    EXPECT_GE(checked, 2);
}

TEST(PeerArcType, DataInFrontOfTheArchive) {
    Workspace ws;
    // bytes(range(200)) * 5 puts 1,000 bytes of data in front of an uncompressed archive.
    ASSERT_EQ(ws.Run(std::string(kPython) +
                     " -c \"import zipfile\n"
                     "with zipfile.ZipFile('py.zip', 'w') as z:\n"
                     "    [z.write('src/' + n, n) for n in ('a.url', 'Links/b.url', 'Links/c.lnk')]\n"
                     "open('front.zip', 'wb').write(bytes(range(200)) * 5 + open('py.zip', 'rb').read())\""),
              0);
    ExpectCentral(ws, "front.zip", 1000);  // recorded offsets 1000 too small

    // An ELF stub in front (a Linux self-extractor): offsets unadjusted.
    ASSERT_EQ(ws.Run("head -c 20000 /bin/true > sfx.zip && cat py.zip >> sfx.zip"), 0);
    // head -c copies at most 20,000 bytes, or the whole file if it is shorter. The expected
    // adjustment mirrors that minimum.
    const int64_t stub = static_cast<int64_t>(std::min<std::uintmax_t>(fs::file_size("/bin/true"), 20000));
    ExpectCentral(ws, "sfx.zip", stub);
}

TEST(PeerArcType, LongCommentFallsBackToTheLocalHeaders) {
    Workspace ws;
    ASSERT_EQ(ws.Run(std::string(kPython) +
                     " -c \"import zipfile\n"
                     "with zipfile.ZipFile('long.zip', 'w', zipfile.ZIP_DEFLATED) as z:\n"
                     "    [z.write('src/' + n, n) for n in ('a.url', 'Links/b.url', 'Links/c.lnk')]\n"
                     "    z.comment = b'c' * 40000\n"
                     "with zipfile.ZipFile('short.zip', 'w') as z:\n"
                     "    z.write('src/a.url', 'a.url')\n"
                     "    z.comment = b'c' * 30000\""),
              0);
    // 40,000 bytes of comment put the end record out of the searched tail:
    // reading starts with the local header at 0.
    TZipCommon z;
    z.SetArchiveFile(ws.Path("long.zip"));
    EXPECT_EQ(z.ArcType(), atZip);
    // Only local headers are usable, so the walk relies on CentralDirOffset being 0.
    EXPECT_EQ(z.HeaderState(), THeaderTypeState{htLocal});
    EXPECT_EQ(z.CentralDirOffset(), 0);
    EXPECT_EQ(LocalWalkNames(ws.Path("long.zip"), z), kNames);

    // 30,000 bytes still leave it inside.
    z.SetArchiveFile(ws.Path("short.zip"));
    EXPECT_EQ(z.HeaderState(), (THeaderTypeState{htEnding, htCentral, htLocal}));
    EXPECT_EQ(z.EndOffset() + 30000, static_cast<int64_t>(fs::file_size(ws.Path("short.zip"))));
}

TEST(PeerArcType, EmptyArchiveAndTinyFiles) {
    Workspace ws;
    ASSERT_EQ(ws.Run(std::string(kPython) + " -c \"import zipfile; zipfile.ZipFile('empty.zip', 'w').close()\""), 0);
    // With no entries and no comment, a ZIP file is just the 22-byte end record.
    ASSERT_EQ(fs::file_size(ws.Path("empty.zip")), 22u);
    TZipCommon z;
    z.SetArchiveFile(ws.Path("empty.zip"));
    EXPECT_EQ(z.ArcType(), atZip);
    // An empty archive is still atZip but falls back to htLocal at offset 0, and the walk finds no
    // names.
    EXPECT_EQ(z.HeaderState(), THeaderTypeState{htLocal});
    EXPECT_EQ(z.CentralDirOffset(), 0);
    EXPECT_TRUE(LocalWalkNames(ws.Path("empty.zip"), z).empty());

    // At 19 bytes the file is shorter than an end record, so no type is detected. ArchiveFile
    // still reports the name that was set.
    ASSERT_EQ(ws.Run("head -c 19 empty.zip > tiny.zip"), 0);
    ASSERT_EQ(fs::file_size(ws.Path("tiny.zip")), 19u);
    z.SetArchiveFile(ws.Path("tiny.zip"));
    EXPECT_EQ(z.ArchiveFile(), ws.Path("tiny.zip"));
    EXPECT_EQ(z.ArcType(), atNA);
}
