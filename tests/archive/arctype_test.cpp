/*
 * Tests archive-type detection. ZipBuilder writes stored ZIP archives byte by byte, with optional
 * bytes in front, a trailing comment and either end-record form. Detect runs a fresh TProbe over
 * those bytes in memory and collects the type, the central-directory start, the offset adjustment
 * and the header kinds that were found. The cases cover plain and prefixed archives, the smallest
 * inputs, comments too long for the end-record search, damaged end records, executable stubs,
 * other archive families and a JAR recognised from its file name.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "archive/common/Qblbase.h"
#include "archive/format/Qblziprec.h"

using namespace corvaline;

namespace {

// Inherits TRegisterQuorbel's constructors unchanged, so the tests can create a detector of their
// own.
class TProbe : public TRegisterQuorbel {
public:
    using TRegisterQuorbel::TRegisterQuorbel;
};

// A stored-entry ZIP archive built byte by byte.
struct ZipBuilder {
    std::vector<std::pair<std::string, std::string>> Entries;
    // Offsets in the records stay relative to the archive's own start, so the detector has to find
    // an adjustment equal to Prefix's length.
    std::string Prefix;       // bytes in front (offsets not adjusted)
    std::string Comment;
    // Selects the 64-bit end record instead of the classic one.
    bool Use64BitEnd = false;

    std::string Build() const {
        TMemoryStream32 s;
        if (!Prefix.empty()) s.WriteBuffer(Prefix.data(), static_cast<int64_t>(Prefix.size()));
        std::vector<TCentralFileHeader> central;
        for (const auto& [name, data] : Entries) {
            TLocalFileHeader l;
            l.VersionNeeded = 20;
            l.DateTime = 0x5A000000u;
            // The CRC starts from CRC_MASK and is inverted with it at the end, which gives the
            // usual CRC-32 of the data.
            uint32_t crc = CRC_MASK;
            Crc32_buf(data.data(), static_cast<int64_t>(data.size()), crc);
            l.Crc32 = crc ^ CRC_MASK;
            // The entries are stored, so the packed and unpacked sizes are equal.
            l.PackedSize = l.UnpackedSize = static_cast<uint32_t>(data.size());
            l.FileNameLength = static_cast<uint16_t>(name.size());
            TCentralFileHeader c = TCentralFileHeader::FromLocal(l, 0);
            c.VersionMadeBy = 20;
            // Taken before the local header is written, less the prefix, so it points at this
            // entry's header.
            c.RelativeOffset = static_cast<uint32_t>(s.Position() - static_cast<int64_t>(Prefix.size()));
            central.push_back(c);
            WriteLocalHeader(s, l);
            s.WriteBuffer(name.data(), static_cast<int64_t>(name.size()));
            if (!data.empty()) s.WriteBuffer(data.data(), static_cast<int64_t>(data.size()));
        }
        // The directory offset, and the size below, are also counted from the archive's start
        // rather than the file's.
        const int64_t dirAt = s.Position() - static_cast<int64_t>(Prefix.size());
        for (size_t i = 0; i < central.size(); ++i) {
            WriteCentralHeader(s, central[i]);
            s.WriteBuffer(Entries[i].first.data(), static_cast<int64_t>(Entries[i].first.size()));
        }
        const auto dirSize = static_cast<uint32_t>(s.Position() - static_cast<int64_t>(Prefix.size()) - dirAt);
        if (Use64BitEnd) {
            TEndOfCentralDir64 e;
            e.EntriesOnThisDisk = e.TotalEntries = static_cast<uint16_t>(Entries.size());
            e.CentralDirSize = dirSize;
            e.CentralDirOffset = static_cast<uint64_t>(dirAt);
            e.CommentLength = static_cast<uint16_t>(Comment.size());
            WriteEndOfCentralDir64(s, e);
        } else {
            TEndOfCentralDir e;
            e.EntriesOnThisDisk = e.TotalEntries = static_cast<uint16_t>(Entries.size());
            e.CentralDirSize = dirSize;
            e.CentralDirOffset = static_cast<uint32_t>(dirAt);
            e.CommentLength = static_cast<uint16_t>(Comment.size());
            WriteEndOfCentralDir(s, e);
        }
        if (!Comment.empty()) s.WriteBuffer(Comment.data(), static_cast<int64_t>(Comment.size()));
        // Returns the whole stream, prefix included.
        return std::string(reinterpret_cast<char*>(s.Memory()), static_cast<size_t>(s.Size()));
    }
};

struct Detected {
    TArcType Type;
    int64_t Start;
    int64_t Adjust;
    THeaderTypeState State;
};

Detected Detect(const std::string& bytes) {
    TMemoryStream32 s;
    if (!bytes.empty()) s.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
    // Rewinds after the write so that detection starts at byte 0.
    s.SetPosition(0);
    TProbe p;
    TArcType t = p.GetArcType(s);
    // Start comes from CentralDirOffset, which the tests compare with the file position of the
    // first central-header signature.
    return {t, p.CentralDirOffset(), p.OffsetAdjust(), p.HeaderState()};
}

// kAll means all three header kinds were found. kLocalOnly is the state when the archive was
// recognised by a local header alone.
const THeaderTypeState kAll{htEnding, htCentral, htLocal};
const THeaderTypeState kLocalOnly{htLocal};

ZipBuilder TwoEntries() {
    ZipBuilder b;
    b.Entries = {{"a.url", "[InternetShortcut]\r\nURL=http://a/\r\n"}, {"Links/b.lnk", "L\0\0\0binary"}};
    return b;
}

std::string Text(size_t n, char c = 'x') { return std::string(n, c); }

}  // namespace

TEST(ArcTypeDetection, PlainArchivesFindTheirCentralDirectory) {
    ZipBuilder b = TwoEntries();
    const std::string zip = b.Build();
    Detected d = Detect(zip);
    EXPECT_EQ(d.Type, atZip);
    EXPECT_EQ(d.State, kAll);
    EXPECT_EQ(d.Adjust, 0);
    // The start is an absolute file position, so it equals where the first central-header
    // signature lies in the built bytes.
    EXPECT_EQ(d.Start, static_cast<int64_t>(zip.find("PK\x01\x02")));

    b.Use64BitEnd = true;
    const std::string zip64 = b.Build();
    d = Detect(zip64);
    EXPECT_EQ(d.Type, atZip);
    EXPECT_EQ(d.State, kAll);
    EXPECT_EQ(d.Start, static_cast<int64_t>(zip64.find("PK\x01\x02")));
}

TEST(ArcTypeDetection, PrependedDataIsCoveredByTheOffsetAdjustment) {
    // Three 1000-byte prefixes: text, zeros, and four header bytes followed by text.
    for (const std::string& prefix : {Text(1000, 'x'), std::string(1000, '\0'), std::string("\x7f" "ELF") + Text(996)}) {
        ZipBuilder b = TwoEntries();
        b.Prefix = prefix;
        const std::string zip = b.Build();
        Detected d = Detect(zip);
        EXPECT_EQ(d.Type, atZip);
        // Each prefix is 1000 bytes long, so the adjustment is 1000 every time.
        EXPECT_EQ(d.Adjust, 1000);
        EXPECT_EQ(d.State, kAll);
        EXPECT_EQ(d.Start, static_cast<int64_t>(zip.find("PK\x01\x02")));
    }
}

TEST(ArcTypeDetection, EdgeSizesAndTheEmptyArchive) {
    // The shortest input taken as a local header is 20 bytes; one byte less gives atNA.
    EXPECT_EQ(Detect(std::string("PK\x03\x04") + Text(15, '\0')).Type, atNA);  // 19 bytes
    EXPECT_EQ(Detect(std::string("PK\x03\x04") + Text(16, '\0')).Type, atZip);  // 20 bytes
    EXPECT_EQ(Detect("").Type, atNA);

    // The 22-byte archive: its end record sits where the scan never looks.
    std::string empty = std::string("PK\x05\x06") + Text(18, '\0');
    // Still recognised, but only by its leading signature, so the state is local-only and the
    // start is 0.
    Detected d = Detect(empty);
    EXPECT_EQ(d.Type, atZip);
    EXPECT_EQ(d.State, kLocalOnly);
    EXPECT_EQ(d.Start, 0);

    // With a comment the end record is found; the directory is empty.
    ZipBuilder b;
    b.Comment = "note";
    // An archive with no entries consists of the end record and a 4-byte comment, so the directory
    // starts at 0.
    d = Detect(b.Build());
    EXPECT_EQ(d.Type, atZip);
    EXPECT_EQ(d.Start, 0);
}

TEST(ArcTypeDetection, CommentsBeyondTheSearchWindowFallBackToLocalHeaders) {
    ZipBuilder b = TwoEntries();
    b.Comment = Text(32000);  // still inside the window
    Detected d = Detect(b.Build());
    EXPECT_EQ(d.State, kAll);

    // At 40000 bytes the end record lies outside the search window, so detection falls back to the
    // local header at the start.
    b.Comment = Text(40000);
    d = Detect(b.Build());
    EXPECT_EQ(d.Type, atZip);
    EXPECT_EQ(d.State, kLocalOnly);
    EXPECT_EQ(d.Start, 0);

    b.Comment = Text(65535);
    // With 500 prefix bytes and the longest possible comment, the start is the first local
    // header's position, 500.
    b.Prefix = Text(500);
    d = Detect(b.Build());
    EXPECT_EQ(d.Type, atZip);
    EXPECT_EQ(d.State, kLocalOnly);
    EXPECT_EQ(d.Start, 500);
}

TEST(ArcTypeDetection, BrokenRecordsNeverCrashTheLocator) {
    ZipBuilder b = TwoEntries();
    std::string zip = b.Build();
    const size_t end = zip.rfind("PK\x05\x06");
    // Directory size and offset pointing far outside the file.
    std::string broken = zip;
    // Bytes 12 and 16 of the end record hold the directory size and the directory offset.
    PutLE32(reinterpret_cast<uint8_t*>(&broken[end + 12]), 0xFFFFFFF0u);
    PutLE32(reinterpret_cast<uint8_t*>(&broken[end + 16]), 0xFFFFFFF0u);
    Detected d = Detect(broken);
    EXPECT_EQ(d.Type, atZip);
    // An end record cut off by the end of the file.
    d = Detect(zip.substr(0, zip.size() - 5));
    // Dropping the last 5 bytes cuts into the end record, but the local header at the start still
    // names the type.
    EXPECT_EQ(d.Type, atZip);
    EXPECT_EQ(d.State, kLocalOnly);

    // An end record whose directory is nowhere, and no local signature in
    // the first four windows: -1; the byte search finds nothing either.
    TMemoryStream32 s;
    std::string junk = Text(200000, 'j') + "PK\x05\x06" + std::string(18, '\0');
    // Byte 12 is the low byte of the directory size, so the directory would begin 100 bytes before
    // the record, inside the junk.
    junk[200000 + 12] = 100;  // directory size: its supposed start holds junk
    s.WriteBuffer(junk.data(), static_cast<int64_t>(junk.size()));
    // The same probe is used for both calls; the empty state after the second call shows that each
    // call resets it.
    TProbe p;
    EXPECT_EQ(p.GetCentralDirOffset(s), -1);
    EXPECT_EQ(p.HeaderState(), THeaderTypeState{htEnding});
    EXPECT_EQ(p.GetArcType(s), atNA);
    // Without any end record the locator reports 0 and nothing found.
    TMemoryStream32 plain;
    plain.WriteBuffer(junk.data(), 1000);
    // Only the first 1000 junk bytes, which contain no end record.
    EXPECT_EQ(p.GetCentralDirOffset(plain), 0);
    EXPECT_TRUE(p.HeaderState().Empty());
}

TEST(ArcTypeDetection, ExecutableStubs) {
    const std::string zip = TwoEntries().Build();
    // A stub of known size: the archive starts at 7612.
    std::string stub = "MZ" + std::string(7610, '\0') + zip;
    // The archive is built without a prefix, so its recorded offsets do not count the stub; the
    // local-only state shows it was found by its local header.
    Detected d = Detect(stub);
    EXPECT_EQ(d.Type, atZipExe);
    EXPECT_EQ(d.Start, 7612);
    EXPECT_EQ(d.State, kLocalOnly);

    // Any other stub: the end record finds the archive.
    std::string other = "MZ" + std::string(3000, '\x90');
    other[2] = 0;
    other[3] = 0;
    other[4] = 0;
    other[5] = 0;  // no DOS image length
    ZipBuilder b = TwoEntries();
    b.Prefix = other;
    d = Detect(b.Build());
    EXPECT_EQ(d.Type, atZipExe);
    // The adjustment is the stub's full length, 3002 bytes.
    EXPECT_EQ(d.Adjust, static_cast<int64_t>(other.size()));
    EXPECT_EQ(d.State, kAll);
}

TEST(ArcTypeDetection, OtherFamiliesAreNamed) {
    struct Case {
        std::string bytes;
        TArcType type;
    } cases[] = {
        {std::string("Rar!\x1a\x07\x00", 7) + Text(30), atRar},
        {std::string("MSCF\0\0\0\0", 8) + Text(30), atCab},
        {std::string("\x1f\x8b\x08\x00", 4) + Text(30), atGZip},
        {std::string("\x20\x5a-lh5-", 7) + Text(30), atLha},
        {"begin 644 file.txt\nM" + Text(60) + "\n", atUUE},
        {Text(100, 'q'), atNA},
    };
    // On failure the message shows the case's first six bytes.
    for (const Case& c : cases) EXPECT_EQ(Detect(c.bytes).Type, c.type) << c.bytes.substr(0, 6);

    // A tar header with a valid checksum.
    std::string tar(1024, '\0');
    tar.replace(0, 5, "a.txt");
    tar.replace(100, 7, "0000644");
    tar.replace(124, 11, "00000000000");
    tar.replace(257, 5, "ustar");
    unsigned sum = 0;
    // The eight checksum bytes are counted as spaces while summing, as tar requires.
    for (int i = 0; i < 512; ++i) sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(tar[i]);
    char chk[8];
    std::snprintf(chk, sizeof chk, "%06o", sum);
    // The checksum is written as six octal digits and a NUL; byte 155 stays NUL from the initial
    // fill.
    tar.replace(148, 7, std::string(chk, 6) + '\0');
    EXPECT_EQ(Detect(tar).Type, atTar);
}

TEST(ArcTypeDetection, ArchiveFileNamedJarIsAJar) {
    const std::string name = "/tmp/cvarc_" + std::to_string(::getpid()) + ".JAR";
    {
        // The inner scope closes the stream, so the bytes are on disk before TZipCommon opens the
        // file.
        TFileStream32 f(name, fmCreate);
        const std::string zip = TwoEntries().Build();
        f.WriteBuffer(zip.data(), static_cast<int64_t>(zip.size()));
    }
    TZipCommon z;
    z.SetArchiveFile(name);
    // The name ends in upper-case ".JAR" and still gives atJar.
    EXPECT_EQ(z.ArcType(), atJar);
    EXPECT_NE(z.ArcDate(), 0u);
    // The archive size equals the number of bytes written.
    EXPECT_EQ(z.ArcSize(), static_cast<int64_t>(TwoEntries().Build().size()));
    ::unlink(name.c_str());
}
