/*
 * Tests the ZIP record layer: fixed headers packed to and unpacked from little-endian bytes at
 * fixed offsets, records written and read through a TMemoryStream32, signatures classified, extra
 * areas searched for the 64-bit field and the ZIP64 0x0001 field, names kept as raw bytes,
 * enciphered headers recovered, and data descriptors read with or without their signature. Each
 * test builds its bytes in memory, rewinds the stream, reads them back and compares field by
 * field, byte by byte, or by stream position.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "archive/core/Qblstreams.h"
#include "archive/format/Qblziprec.h"

using namespace corvaline;

namespace {

// Appends the text's bytes with no length prefix or terminator, as names and comments appear after
// a header.
void Put(TMemoryStream32& s, const std::string& text) {
    s.WriteBuffer(text.data(), static_cast<int64_t>(text.size()));
}

// Writes the low width bytes of v in little-endian order. Width must not exceed 4, the size of the
// buffer; PutLE(s, 10, 4) writes 0A 00 00 00.
void PutLE(TMemoryStream32& s, uint32_t v, int width) {
    uint8_t b[4];
    PutLE32(b, v);
    s.WriteBuffer(b, width);
}

}  // namespace

// Every multi-byte field must appear little-endian at its own offset; for example, DateTime
// 0x5A3C6B21 lands at bytes 10..13 as 21 6B 3C 5A. Unpack of the packed bytes must equal the
// original, so Pack and Unpack are inverses.
TEST(ZipRecords, FieldsLandAtTheirOffsets) {
    TLocalFileHeader l;
    l.VersionNeeded = 20;
    l.Flags = 0x0809;
    l.CompressMethod = 8;
    l.DateTime = 0x5A3C6B21u;
    l.Crc32 = 0x352441C2u;
    l.PackedSize = 0x01020304u;
    l.UnpackedSize = 0x0A0B0C0Du;
    l.FileNameLength = 7;
    l.ExtraFieldLength = 8;
    uint8_t b[TLocalFileHeader::Size];
    l.Pack(b);
    const std::vector<uint8_t> expected = {0x50, 0x4B, 0x03, 0x04, 20,   0,    0x09, 0x08, 8,    0,
                                           0x21, 0x6B, 0x3C, 0x5A, 0xC2, 0x41, 0x24, 0x35, 0x04, 0x03,
                                           0x02, 0x01, 0x0D, 0x0C, 0x0B, 0x0A, 7,    0,    8,    0};
    EXPECT_EQ(std::vector<uint8_t>(b, b + 30), expected);
    EXPECT_EQ(TLocalFileHeader::Unpack(b), l);

    // The zero-byte archive: the end record alone, 18 zero bytes behind
    // its signature.
    TEndOfCentralDir empty;
    uint8_t e[TEndOfCentralDir::Size];
    empty.Pack(e);
    std::vector<uint8_t> zero = {0x50, 0x4B, 0x05, 0x06};
    zero.resize(22, 0);
    EXPECT_EQ(std::vector<uint8_t>(e, e + 22), zero);
}

// Three records are written back to back and read back in the same order. The stream size of 46 +
// 22 + 26 shows that each writer emits exactly its record's fixed size, so each reader starts
// where the previous one stopped.
TEST(ZipRecords, RoundTripThroughAStream) {
    TCentralFileHeader c;
    c.VersionMadeBy = 20;
    c.VersionNeeded = 20;
    c.Flags = 1;
    c.CompressMethod = 8;
    c.DateTime = 0x11223344u;
    c.Crc32 = 0xDEADBEEFu;
    c.PackedSize = 15;
    c.UnpackedSize = 3;
    c.FileNameLength = 14;
    c.ExtraFieldLength = 10;
    c.FileCommentLength = 2;
    c.DiskNumberStart = 3;
    c.InternalAttributes = 1;
    c.ExternalAttributes = 0x20;
    c.RelativeOffset = 0x87654321u;
    TEndOfCentralDir e;
    e.EntriesOnThisDisk = e.TotalEntries = 2;
    e.CentralDirSize = 92;
    e.CentralDirOffset = 1000;
    e.CommentLength = 10;
    TEndOfCentralDir64 e64;
    e64.EntriesOnThisDisk = e64.TotalEntries = 2;
    e64.CentralDirOffset = 0x123456789ABull;
    e64.CommentLength = 4;

    TMemoryStream32 s;
    ASSERT_TRUE(WriteCentralHeader(s, c));
    ASSERT_TRUE(WriteEndOfCentralDir(s, e));
    ASSERT_TRUE(WriteEndOfCentralDir64(s, e64));
    EXPECT_EQ(s.Size(), 46 + 22 + 26);
    s.SetPosition(0);
    TCentralFileHeader c2;
    TEndOfCentralDir e2;
    TEndOfCentralDir64 e642;
    ASSERT_TRUE(ReadCentralHeader(s, c2));
    ASSERT_TRUE(ReadEndOfCentralDir(s, e2));
    ASSERT_TRUE(ReadEndOfCentralDir64(s, e642));
    EXPECT_EQ(c2, c);
    EXPECT_EQ(e2, e);
    EXPECT_EQ(e642, e64);
    TLocalFileHeader l;
    // The stream is now at its end, so the read must fail rather than yield a zero-filled header.
    EXPECT_FALSE(ReadLocalHeader(s, l));
}

// Only the fields from Flags through FileNameLength are compared. The local ExtraFieldLength of 8
// is not carried over, because the second argument, 10, replaces it.
TEST(ZipRecords, CentralHeaderCopiesTheLocalOne) {
    TLocalFileHeader l;
    l.VersionNeeded = 20;
    l.Flags = 1;
    l.CompressMethod = 0;
    l.DateTime = 7;
    l.Crc32 = 0x352441C2u;
    l.PackedSize = 15;
    l.UnpackedSize = 3;
    l.FileNameLength = 5;
    l.ExtraFieldLength = 8;
    uint8_t lb[30], cb[46];
    l.Pack(lb);
    TCentralFileHeader::FromLocal(l, 10).Pack(cb);
    // Bytes 8..29 of the central header are bytes 6..27 of the local one;
    // bytes 30-31 carry the central extra length.
    EXPECT_EQ(std::vector<uint8_t>(cb + 8, cb + 30), std::vector<uint8_t>(lb + 6, lb + 28));
    EXPECT_EQ(GetLE16(cb + 30), 10);
}

// VerSig returns the expected type when the signature fits it and htNone otherwise, and it reports
// through marked whether the marked form was seen. The marked forms have 0x4C instead of 0x4B in
// their second byte. An ending is accepted with 0x4B, 0x5B, 0x4C or 0x5C in that byte. A central
// signature asked for as local yields htNone.
TEST(ZipRecords, SignatureTests) {
    struct Case {
        uint32_t sig;
        THeaderType type;
        THeaderType result;
        bool marked;
    } cases[] = {
        {0x04034B50u, htLocal, htLocal, false},    {0x04034C50u, htLocal, htLocal, true},
        {0x02014B50u, htCentral, htCentral, false}, {0x02014C50u, htCentral, htCentral, true},
        {0x06054B50u, htEnding, htEnding, false},  {0x06055B50u, htEnding, htEnding, false},
        {0x06054C50u, htEnding, htEnding, true},   {0x06055C50u, htEnding, htEnding, true},
        {0x02014B50u, htLocal, htNone, false},     {0x08074B50u, htNone, htNone, false},
    };
    for (const Case& c : cases) {
        // Starts opposite to the expected value, so a VerSig that never writes it fails the check
        // below.
        bool marked = !c.marked;
        EXPECT_EQ(VerSig(c.sig, c.type, marked), c.result) << std::hex << c.sig;
        // For htNone the test makes no claim about marked.
        if (c.result != htNone) {
            EXPECT_EQ(marked, c.marked) << std::hex << c.sig;
        }
    }
    // For htEnding the marked flag leaves the plain signature. The signature DefSig gives for
    // htNone is the one the last case classifies as htNone.
    EXPECT_EQ(DefSig(htLocal, false), 0x04034B50u);
    EXPECT_EQ(DefSig(htCentral, true), 0x02014C50u);
    EXPECT_EQ(DefSig(htEnding, true), 0x06054B50u);
    EXPECT_EQ(DefSig(htNone, false), 0x08074B50u);
    EXPECT_TRUE(is64BitEndingHdr(0x06055C50u));
    EXPECT_FALSE(is64BitEndingHdr(0x06054B50u));
    EXPECT_TRUE(IsZipCompatible(0x02014C50u));
    EXPECT_FALSE(IsZipCompatible(0x06054B50u));
    EXPECT_TRUE(IsHeaderEncrypted(0x06055C50u));
    EXPECT_FALSE(IsHeaderEncrypted(0x04034B50u));
}

// Read64BitFieldHdr walks the extra area from the current position for the field whose first bytes
// are 0x64 0 and returns an empty field when none is found. In every case it must leave the stream
// just behind the area. An earlier field whose declared size overruns the area stops the walk,
// even though a valid field follows it. Trailing bytes too few for a field header are skipped.
TEST(ZipRecords, ExtraFieldWalk) {
    struct Case {
        const char* what;
        std::vector<uint8_t> area;
        THeaderType type;
        T64BitField expected;
    } cases[] = {
        {"absent", {}, htLocal, {}},
        {"local form", {0x64, 0, 4, 0, 1, 0, 2, 0}, htLocal, {1, 2, 0}},
        {"central form", {0x64, 0, 6, 0, 1, 0, 2, 0, 3, 0}, htCentral, {1, 2, 3}},
        {"other field first", {0x55, 0x54, 5, 0, 9, 9, 9, 9, 9, 0x64, 0, 4, 0, 7, 0, 8, 0}, htLocal, {7, 8, 0}},
        {"declared size beyond the area", {0x55, 0x54, 50, 0, 1, 2, 0x64, 0, 4, 0, 7, 0, 8, 0}, htLocal, {}},
        {"stray bytes", {0x64, 0, 4, 0, 5, 0, 6, 0, 1, 2}, htLocal, {5, 6, 0}},
    };
    for (const Case& c : cases) {
        TMemoryStream32 s;
        // The bytes before and after the area bracket it, so the position check catches a reader
        // that stops short or reads on.
        s.WriteBuffer("name", 4);
        if (!c.area.empty()) s.WriteBuffer(c.area.data(), static_cast<int64_t>(c.area.size()));
        s.WriteBuffer("DATA", 4);
        s.SetPosition(4);
        EXPECT_EQ(Read64BitFieldHdr(s, static_cast<int64_t>(c.area.size()), c.type), c.expected) << c.what;
        EXPECT_EQ(s.Position(), 4 + static_cast<int64_t>(c.area.size())) << c.what;  // just behind the area
    }
    // The written forms read back.
    T64BitField f = Make64BitField((int64_t{3} << 32) + 5, (int64_t{4} << 32), int64_t{1} << 33);
    EXPECT_EQ(f, (T64BitField{3, 4, 2}));
    TMemoryStream32 s;
    // The central form takes 10 bytes and the local form 8. The local form drops the third value,
    // so it reads back as 0.
    ASSERT_TRUE(Write64BitField(s, f, htCentral));
    ASSERT_TRUE(Write64BitField(s, f, htLocal));
    s.SetPosition(0);
    EXPECT_EQ(Read64BitFieldHdr(s, 10, htCentral), f);
    EXPECT_EQ(Read64BitFieldHdr(s, 8, htLocal), (T64BitField{3, 4, 0}));
    // A 64-bit field is needed once either size reaches 2^32; 2^32 - 1 still fits.
    EXPECT_TRUE(Needs64BitField(int64_t{1} << 32, 0));
    EXPECT_TRUE(Needs64BitField(0, int64_t{1} << 32));
    EXPECT_FALSE(Needs64BitField((int64_t{1} << 32) - 1, (int64_t{1} << 32) - 1));
}

// The name is 13 raw bytes flagged as UTF-8, so the data begins at 30 + 13 + 8 = 51, and
// ReadLocalRecord must leave the stream there.
TEST(ZipRecords, LocalAndCentralRecordsKeepRawNamesAndFlags) {
    const std::string utf8Name = "Caf\xc3\xa9/\xe2\x82\xac.url";  // "Café/€.url"
    TMemoryStream32 s;
    TLocalFileHeader l;
    l.VersionNeeded = 20;
    l.Flags = gpfUtf8;
    l.PackedSize = l.UnpackedSize = 3;
    l.FileNameLength = static_cast<uint16_t>(utf8Name.size());
    l.ExtraFieldLength = 8;
    WriteLocalHeader(s, l);
    Put(s, utf8Name);
    // Matches ExtraFieldLength 8, the local form of the 64-bit field.
    Write64BitField(s, T64BitField{0, 0, 0}, htLocal);
    Put(s, "abc");
    const int64_t centralAt = s.Position();
    // Built with no extra area; the comment length of 4 covers the "note" written after the name.
    TCentralFileHeader c = TCentralFileHeader::FromLocal(l, 0);
    c.FileCommentLength = 4;
    WriteCentralHeader(s, c);
    Put(s, utf8Name);
    Put(s, "note");

    TLocalRecord r;
    ASSERT_TRUE(ReadLocalRecord(s, 0, r));
    EXPECT_EQ(r.RawName, utf8Name);
    EXPECT_TRUE(r.IsUtf8());
    EXPECT_EQ(r.DataOffset, 30 + static_cast<int64_t>(utf8Name.size()) + 8);
    EXPECT_EQ(s.Position(), r.DataOffset);
    EXPECT_EQ(r.PackedSize(), 3);

    s.SetPosition(centralAt);
    TCentralRecord cr;
    ASSERT_TRUE(ReadCentralRecord(s, cr));
    EXPECT_EQ(cr.RawName, utf8Name);
    EXPECT_EQ(cr.Comment, "note");
    EXPECT_TRUE(cr.IsUtf8());
    // Reading the central record consumes its name and its comment.
    EXPECT_EQ(s.Position(), s.Size());

    // Not a local header; a header cut short.
    EXPECT_FALSE(ReadLocalRecord(s, centralAt, r));
    // Fewer than 30 bytes remain here, so the header is cut short.
    EXPECT_FALSE(ReadLocalRecord(s, s.Size() - 10, r));
    EXPECT_FALSE(ReadLocalRecord(s, -1, r));
}

// The signature stays plain and marked, so the reader can classify it before deciphering. The 26
// bytes after it and the name are enciphered, and ReadLocalRecord must flag the header and recover
// DateTime and the name.
TEST(ZipRecords, EncipheredHeadersAreReadBack) {
    TMemoryStream32 s;
    TLocalFileHeader l;
    l.Signature = DefSig(htLocal, true);
    l.VersionNeeded = 20;
    l.DateTime = 0x12345678u;
    l.FileNameLength = 5;
    uint8_t b[30];
    l.Pack(b);
    std::string name = "x.url";
    qblEncodeHeader(b + 4, 26);
    qblEncodeRunning(name.data(), 5);
    s.WriteBuffer(b, 30);
    Put(s, name);
    TLocalRecord r;
    ASSERT_TRUE(ReadLocalRecord(s, 0, r));
    EXPECT_TRUE(r.HeaderEncrypted);
    EXPECT_EQ(r.Header.DateTime, 0x12345678u);
    EXPECT_EQ(r.RawName, "x.url");
}

// The first descriptor has a signature and three 32-bit values; only its Crc32 and UnpackedSize
// are checked. The second starts with a word that is not the signature, which is taken as Crc32.
// The 28 bytes are then used up, so a third read fails.
TEST(ZipRecords, DataDescriptorWithAndWithoutSignature) {
    TMemoryStream32 s;
    PutLE(s, DATA_DESCRIPTOR_SIGNATURE, 4);
    PutLE(s, 0xAABBCCDDu, 4);
    PutLE(s, 10, 4);
    PutLE(s, 20, 4);
    PutLE(s, 0x11111111u, 4);  // no signature
    PutLE(s, 30, 4);
    PutLE(s, 40, 4);
    s.SetPosition(0);
    TDataDescriptor d;
    ASSERT_TRUE(ReadDataDescriptor(s, d));
    EXPECT_TRUE(d.HasSignature);
    EXPECT_EQ(d.Crc32, 0xAABBCCDDu);
    EXPECT_EQ(d.UnpackedSize, 20u);
    ASSERT_TRUE(ReadDataDescriptor(s, d));
    EXPECT_FALSE(d.HasSignature);
    EXPECT_EQ(d.Crc32, 0x11111111u);
    EXPECT_EQ(d.PackedSize, 30u);
    EXPECT_EQ(d.UnpackedSize, 40u);
    EXPECT_FALSE(ReadDataDescriptor(s, d));
}

// The standard ZIP64 records other programs write: fields at their offsets,
// and a 0x0001 field read for exactly the slots the header marks.
TEST(ZipRecords, Zip64RecordsAndField) {
    // The record's size field at offset 4 holds 44; the total entries sit at offset 32 and the
    // directory offset at offset 48.
    TZip64EndOfCentralDir e;
    e.TotalEntries = e.EntriesOnThisDisk = 70000;
    e.CentralDirSize = 0x123456789ull;
    e.CentralDirOffset = 0x1'4000'0000ull;
    uint8_t b[TZip64EndOfCentralDir::Size];
    e.Pack(b);
    EXPECT_EQ(GetLE32(b), 0x06064B50u);
    EXPECT_EQ(GetLE64(b + 4), 44u);
    EXPECT_EQ(GetLE64(b + 32), 70000u);
    EXPECT_EQ(GetLE64(b + 48), 0x1'4000'0000ull);
    EXPECT_EQ(TZip64EndOfCentralDir::Unpack(b), e);

    TZip64EndLocator l;
    l.Zip64EndOffset = 0x1'0000'0010ull;
    uint8_t lb[TZip64EndLocator::Size];
    l.Pack(lb);
    EXPECT_EQ(GetLE32(lb), 0x07064B50u);
    EXPECT_EQ(GetLE64(lb + 8), 0x1'0000'0010ull);
    // The disk count was never set, yet it packs as 1.
    EXPECT_EQ(GetLE32(lb + 16), 1u);
    EXPECT_EQ(TZip64EndLocator::Unpack(lb), l);

    struct Case {
        bool u, p, o, d;
    };
    for (const Case c : {Case{true, true, true, true}, Case{false, true, false, false}, Case{true, false, true, false},
                         Case{false, false, true, true}}) {
        TZip64Field f;
        f.HasUnpacked = c.u, f.HasPacked = c.p, f.HasOffset = c.o, f.HasDisk = c.d;
        f.UnpackedSize = c.u ? 5ull << 30 : 0;
        f.PackedSize = c.p ? 0x1'0000'0001ull : 0;
        f.LocalOffset = c.o ? 0x2'0000'0000ull : 0;
        f.DiskNumber = c.d ? 3 : 0;
        // An unrelated field with 9 data bytes takes 13 bytes, so the ZIP64 field starts at 13 and
        // its length sits at offsets 15..16.
        std::vector<uint8_t> extra(4 + 9);  // an unrelated field first
        PutLE16(extra.data(), 0x5455);
        PutLE16(extra.data() + 2, 9);
        extra.resize(extra.size() + 4 + static_cast<size_t>(f.DataSize()));
        ASSERT_EQ(f.Pack(extra.data() + 13), 4 + f.DataSize());
        TZip64Field g;
        // The four flags tell which slots to expect. A return of 1 means found; the cases below
        // give -1 for a field too short and 0 for an absent one.
        EXPECT_EQ(FindZip64Field(extra.data(), static_cast<int>(extra.size()), c.u, c.p, c.o, c.d, g), 1);
        EXPECT_EQ(g, f);
        // One byte short: refused, never read past the area.
        std::vector<uint8_t> cut(extra.begin(), extra.end() - 1);
        // The last byte is dropped and the declared size lowered by one, so the field fits the
        // area but is short of the slots that were asked for.
        PutLE16(cut.data() + 15, static_cast<uint16_t>(f.DataSize() - 1));
        EXPECT_EQ(FindZip64Field(cut.data(), static_cast<int>(cut.size()), c.u, c.p, c.o, c.d, g), -1);
        // Absent.
        EXPECT_EQ(FindZip64Field(extra.data(), 13, c.u, c.p, c.o, c.d, g), 0);
    }
}
