// TZip: the ZIP records of the writer (local and central headers, the
// 64-bit field, the central directory and end record), the reading of an
// existing archive, the copying of kept entries and comment editing.
#include "archive/writer/Qblzip.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <ctime>

#include "archive/codecs/Qblcodec.h"
#include "archive/common/Qblfileio.h"
#include "archive/core/Err_msgs.h"
#include "archive/crypto/Qblcrypt.h"
#include "archive/crypto/Qblwzaes.h"
#include "archive/writer/Qblzipout.h"
#include "platform/CodePage.h"
#include "platform/DosTime.h"
#include "platform/FileSys.h"

namespace corvaline {

namespace {

// Version-needed values for the headers: 20 is the base. FillHeaderData and RefreshHeader raise it
// to 45 when ZIP64 marks or fields are used, and to 51 for AES entries. The larger value wins, so
// an AES entry with ZIP64 still says 51.
constexpr uint16_t kVersion20 = 20;
constexpr uint16_t kVersion45 = 45;  // needed to read ZIP64 records
constexpr uint16_t kVersion51 = 51;  // needed to read WinZip AES entries
// The end record with the longest comment it can announce.
constexpr int kEndWindow = TEndOfCentralDir::Size + 0xFFFF;
// Size of the buffer CopyBytes allocates on first use and reuses for every later copy.
constexpr int64_t kCopyChunk = 1 << 20;

// High16 gives bits 32 to 47 of a value and Low32 its low 32 bits. For example, 0x123456789 splits
// into High16 1 and Low32 0x23456789. The engine's own field thus carries values of up to 48 bits.
uint16_t High16(int64_t v) { return static_cast<uint16_t>(static_cast<uint64_t>(v) >> 32); }
uint32_t Low32(int64_t v) { return static_cast<uint32_t>(static_cast<uint64_t>(v)); }

// Finds the engine's 64-bit field in an extra area: its data offset, or
// std::string::npos.
size_t Find64Field(const std::string& extra) {
    // Walks the extra area as records: a 16-bit id, a 16-bit length, then that many data bytes. A
    // record whose length runs past the area's end stops the walk, and the result is then npos.
    size_t p = 0;
    while (p + 4 <= extra.size()) {
        const auto* b = reinterpret_cast<const uint8_t*>(extra.data()) + p;
        const uint16_t id = GetLE16(b);
        const uint16_t len = GetLE16(b + 2);
        if (p + 4 + len > extra.size()) break;
        // The returned offset points past the 4-byte record header, at the first data word;
        // callers read the record's length from the two bytes before it.
        if (id == qbl64BitFieldID) return p + 4;
        p += 4 + len;
    }
    return std::string::npos;
}

// High words of the 64-bit field in an extra area (local form: two words,
// central form: three).
T64BitField Parse64Field(const std::string& extra, THeaderType type) {
    // Words the record's length does not cover keep their default-constructed values. The offset
    // word is read only for central records, since the local form has two words.
    T64BitField f;
    size_t p = Find64Field(extra);
    if (p == std::string::npos) return f;
    const auto* b = reinterpret_cast<const uint8_t*>(extra.data());
    const uint16_t len = GetLE16(b + p - 2);
    if (len >= 2) f.PackedHigh = GetLE16(b + p);
    if (len >= 4) f.UnpackedHigh = GetLE16(b + p + 2);
    if (type == htCentral && len >= 6) f.OffsetHigh = GetLE16(b + p + 4);
    return f;
}

// Sets the high words of an entry's central 64-bit field, adding the
// field when a high word is needed and it is missing.
void SetCentral64Field(TCompFileInfo& info, const T64BitField& f) {
    size_t p = Find64Field(info.Extra);
    if (p == std::string::npos) {
        // With no field present and every high word zero, the extra area is left as it is, so
        // entries whose values fit in 32 bits get no engine field.
        if (f.PackedHigh == 0 && f.UnpackedHigh == 0 && f.OffsetHigh == 0) return;
        uint8_t b[T64BitField::CentralSize];
        f.PackCentral(b);
        info.Extra.append(reinterpret_cast<const char*>(b), sizeof b);
    } else {
        // With a field present, only the words its length covers are overwritten in place; the
        // area's size does not change on this path.
        auto* b = reinterpret_cast<uint8_t*>(info.Extra.data());
        const uint16_t len = GetLE16(b + p - 2);
        if (len >= 2) PutLE16(b + p, f.PackedHigh);
        if (len >= 4) PutLE16(b + p + 2, f.UnpackedHigh);
        if (len >= 6) PutLE16(b + p + 4, f.OffsetHigh);
    }
    // ExtraLen follows the area's actual size on both paths.
    info.ExtraLen = static_cast<uint16_t>(info.Extra.size());
}

// Replaces (or adds) the standard ZIP64 field of an entry's central extra
// area.
void SetZip64Field(TCompFileInfo& info, const TZip64Field& z) {
    // Rebuilds the area. Every record other than the ZIP64 one is copied in order, and trailing
    // bytes that do not form a whole record are kept after them. The new ZIP64 field is put in
    // front of all of them.
    std::string out;
    const std::string& extra = info.Extra;
    size_t p = 0;
    while (p + 4 <= extra.size()) {
        const auto* b = reinterpret_cast<const uint8_t*>(extra.data()) + p;
        const size_t len = GetLE16(b + 2);
        if (p + 4 + len > extra.size()) break;
        if (GetLE16(b) != zip64ExtraFieldID) out.append(extra, p, 4 + len);
        p += 4 + len;
    }
    out.append(extra, p, std::string::npos);
    // Room for the 4-byte record header and the largest standard ZIP64 body: three 64-bit values
    // and a 32-bit disk number, 28 bytes. Pack returns how many bytes it used.
    uint8_t f[4 + 28];
    const int n = z.Pack(f);
    info.Extra = std::string(reinterpret_cast<const char*>(f), static_cast<size_t>(n)) + out;
    info.ExtraLen = static_cast<uint16_t>(info.Extra.size());
}

// A count of zero or less succeeds without reading; any other count succeeds only when the stream
// delivers exactly that many bytes.
bool ReadExact(TStream& s, void* buf, int64_t n) { return n <= 0 || s.Read(buf, n) == n; }

// The string is sized before the read, to zero for a negative count. After a short read it keeps
// its full length, with the unread tail left as zero bytes.
bool ReadString(TStream& s, std::string& out, int64_t n) {
    out.assign(static_cast<size_t>(std::max<int64_t>(n, 0)), '\0');
    return ReadExact(s, out.data(), n);
}

}  // namespace

// ------------------------------------------------------------------- TZip

TZip::TZip(TComponent* AOwner) : TCompBase(AOwner) { FArcType = atZip; }

TZip::~TZip() = default;

// The argument is ignored: this class always keeps the ZIP archive type.
void TZip::SetArcType(TArcType) { FArcType = atZip; }

// ------------------------------------------------------------ local header

void TZip::InitializeHeader(const THeaderInfo& HI) {
    // The header is reset for each entry. Method 8 (Deflate) and version 20 are provisional;
    // FillHeaderData sets the final method, version and flags once the data are written.
    FLocalHeader = TLocalFileHeader{};
    FLocalHeader.Signature = LOCAL_FILE_HEADER_SIGNATURE;
    FLocalHeader.VersionNeeded = kVersion20;
    FLocalHeader.CompressMethod = 8;
    // daMaxFileDate uses FNewestDate when it is nonzero, and the file's own date when it is zero.
    // A value outside the three cases leaves the date zero from the reset.
    switch (FDateAttribute) {
        case daFileDate: FLocalHeader.DateTime = HI.FileDate; break;
        case daSysDate: FLocalHeader.DateTime = UnixToDosDateTime(std::time(nullptr)); break;
        case daMaxFileDate: FLocalHeader.DateTime = FNewestDate ? FNewestDate : HI.FileDate; break;
    }
    // Only the low 32 bits are put here; the full size is kept by SetLocalUnpackedSize and
    // FillHeaderData.
    FLocalHeader.UnpackedSize = Low32(HI.UnpackedSize);
}

bool TZip::PackFile(TQblWriteBuffer& Out, int Index, TCompHeaderObj& List) {
    // The header must be initialised first. EntryUnixTime reads FLocalHeader.DateTime when it
    // falls back to the DOS date, so the extended time field then matches the date just chosen.
    InitializeHeader(GetHeaderInfo(List.Header(Index), List.FileLocationData(Index)));
    FCurTimeField = ExtTimeField(EntryUnixTime(List.FileName(Index)));
    // When storing is chosen, the deflate type is forced to dtDeflateS before the shared packing
    // path runs.
    if (FCompressMethod == cmStore) FDeflateType = dtDeflateS;
    return TCompBase::PackFile(Out, Index, List);
}

int64_t TZip::EntryUnixTime(const std::string& Path) const {
    // The same moment as the DOS date beside it, to the second and in UTC:
    // the file's own time when the entry takes it, else the DOS date read
    // as local time.
    struct stat st;
    // Only daFileDate reads the file, and only a successful stat is used; a failed stat falls
    // through to the DOS date below.
    if (FDateAttribute == daFileDate && ::stat(Path.c_str(), &st) == 0) return st.st_mtime;
    if (FDateAttribute == daSysDate) return std::time(nullptr);
    // daMaxFileDate and failed stats end here. A conversion result of -1 means no valid time, and
    // the current time is used instead.
    const time_t t = DosDateTimeToUnix(FLocalHeader.DateTime);
    return t == static_cast<time_t>(-1) ? std::time(nullptr) : t;
}

void TZip::FillHeaderData(int64_t UnpackedSize, int64_t PackedSize) {
    // For an empty entry whose running CRC still holds the initial CRC_MASK value, the stored CRC
    // is 0, not that mask.
    if (UnpackedSize == 0 && Crc32Val == CRC_MASK) Crc32Val = 0;
    // The counted bytes start behind the local extra field.
    const int extraLen = LocalExtraLength();
    // For example, a PackedSize of 1000 with a 36-byte local extra area becomes 964, the length of
    // the entry's data alone.
    PackedSize -= extraLen;
    FLocalHeader.ExtraFieldLength = static_cast<uint16_t>(extraLen);
    FLocalHeader.FileNameLength = static_cast<uint16_t>(FCurArchiveName.size());
    FLocalHeader.UnpackedSize = Low32(UnpackedSize);
    // AE-2: the authentication code stands in for the CRC-32, which is
    // not stored (it would tell about the plain data).
    FLocalHeader.Crc32 = FCurAes ? 0 : Crc32Val;
    FLocalHeader.PackedSize = Low32(PackedSize);
    FLocalUnpacked = UnpackedSize;
    FLocalPacked = PackedSize;
    // For a ZIP64 entry, both slots hold the mark, and the real sizes go into the ZIP64 field that
    // LocalRecordBytes appends. Without ZIP64 room, a size reaching the 32-bit mark cannot be
    // written and aborts the entry with EStreamError.
    if (FCurZip64) {
        // The sizes are in the local ZIP64 field.
        FLocalHeader.UnpackedSize = FLocalHeader.PackedSize = ZIP64_MARK32;
        FLocalHeader.VersionNeeded = kVersion45;
    } else if (PackedSize >= ZIP64_MARK32 || UnpackedSize >= ZIP64_MARK32) {
        throw EStreamError("an entry grew beyond the room kept for its sizes");
    }
    FLocalField = T64BitField{};
    // The engine's own field takes bits 32 to 47 of both sizes and of the entry's offset.
    // LocalRecordBytes writes it only when FCurNeeds64 is set.
    FLocalField.PackedHigh = High16(PackedSize);
    FLocalField.UnpackedHigh = High16(UnpackedSize);
    FLocalField.OffsetHigh = High16(FCurOffset);
    // Classic encryption and AES both set the encrypted flag; the deflate-level flags are added
    // only for Deflate entries.
    uint16_t flags = FCurEncrypted || FCurAes ? gpfEncrypted : 0;
    if (FCurMethodDeflate) {
        FLocalHeader.CompressMethod = 8;
        if (FDeflateType == dtDeflateX) flags |= gpfDeflateX;
        if (FDeflateType == dtDeflateF) flags |= gpfDeflateF;
    } else {
        FLocalHeader.CompressMethod = 0;
    }
    if (FCurAes) {
        // The real method goes to the AES extra record.
        FLocalHeader.CompressMethod = static_cast<uint16_t>(zmWinZipAES);
        // The result is 51 whether or not ZIP64 set 45 just above.
        FLocalHeader.VersionNeeded = std::max(FLocalHeader.VersionNeeded, kVersion51);
    }
    if (FCurUtf8) flags |= gpfUtf8;
    FLocalHeader.Flags = flags;
}

// The shared size step sets the local header's unpacked slot before the data are written and
// resets the packed size to zero until FillHeaderData sets it.
void TCompBase::InitializeSize(int64_t Size) { SetLocalUnpackedSize(Size); }

// Header, name and (when needed) the 64-bit field, as one piece.
std::string TZip::LocalRecordBytes() const {
    // The pieces after the name are appended in the order in which LocalExtraLength sums them.
    // FLocalHeader.ExtraFieldLength must already equal that sum, so a new piece has to be added in
    // both places.
    std::string rec(TLocalFileHeader::Size, '\0');
    FLocalHeader.Pack(reinterpret_cast<uint8_t*>(rec.data()));
    rec += FCurArchiveName;
    // Scrambling is applied in place to the packed header and the name, before any extra piece is
    // appended, so the extra bytes are never changed by it.
    if (FCurHeadersEncrypted) {
        auto* h = reinterpret_cast<uint8_t*>(rec.data());
        // Encrypted-headers mode: marked signature, the fixed part and the
        // name scrambled with the header cipher (the extra field stays plain).
        PutLE32(h, DefSig(htLocal, true));
        qblEncodeHeader(h + 4, TLocalFileHeader::Size - 4);
        qblEncodeRunning(rec.data() + TLocalFileHeader::Size, static_cast<int64_t>(FCurArchiveName.size()));
    }
    if (FCurNeeds64) {
        uint8_t f[T64BitField::LocalSize];
        FLocalField.PackLocal(f);
        rec.append(reinterpret_cast<const char*>(f), sizeof f);
    }
    // The local ZIP64 field carries both sizes and no offset, matching the marks FillHeaderData
    // put in the two size slots.
    if (FCurZip64) {
        TZip64Field z;
        z.HasUnpacked = z.HasPacked = true;
        z.UnpackedSize = static_cast<uint64_t>(FLocalUnpacked);
        z.PackedSize = static_cast<uint64_t>(FLocalPacked);
        // Pack fills f and returns its length, which bounds the append.
        uint8_t f[4 + 16];
        rec.append(reinterpret_cast<const char*>(f), static_cast<size_t>(z.Pack(f)));
    }
    rec += FCurUnicodeField;
    rec += FCurTimeField;
    rec += AesExtraRecord();
    return rec;
}

std::string TZip::AesExtraRecord() const {
    // Entries without AES get no record. AES entries carry vendor version 2, AES-256 and the real
    // method: 8 for Deflate, 0 for stored.
    if (!FCurAes) return {};
    return WzAesExtraRecord(TWzAesField{2, wzAes256, static_cast<uint16_t>(FCurMethodDeflate ? 8 : 0)});
}

int64_t TZip::WriteLocalRecord(TQblWriteBuffer& Out, int64_t Position) {
    // Provisional: the sizes and the CRC follow once the data are written.
    FLocalHeader.FileNameLength = static_cast<uint16_t>(FCurArchiveName.size());
    FLocalHeader.ExtraFieldLength = static_cast<uint16_t>(LocalExtraLength());
    // The offset's high word goes into the engine's field, so a record written beyond 4 GiB still
    // says where it lies.
    FLocalField.OffsetHigh = High16(Position);
    const std::string rec = LocalRecordBytes();
    Out.Seek(Position, soBeginning);
    Out.WriteBuffer(rec.data(), static_cast<int64_t>(rec.size()));
    return Position + static_cast<int64_t>(rec.size());
}

void TZip::RewriteLocalRecord(TQblWriteBuffer& Out, int64_t Position) {
    // Overwrites the bytes at Position with a freshly built record. Its length must equal that of
    // the record written there before, which holds while the name and the extra pieces are
    // unchanged.
    const std::string rec = LocalRecordBytes();
    Out.WriteAt(Position, rec.data(), static_cast<int64_t>(rec.size()));
}

int TZip::LocalExtraLength() const {
    // Sums the pieces LocalRecordBytes puts after the name: the engine field, the ZIP64 field
    // (4-byte header plus two 64-bit sizes), the Unicode and time fields, and the AES record with
    // its 4-byte header.
    return (FCurNeeds64 ? T64BitField::LocalSize : 0) + (FCurZip64 ? 4 + 16 : 0) +
           static_cast<int>(FCurUnicodeField.size() + FCurTimeField.size()) +
           (FCurAes ? 4 + wzAesFieldSize : 0);
}

void TZip::SetLocalUnpackedSize(int64_t Size) {
    // The packed size is reset to zero. With ZIP64, both slots hold the mark; otherwise the
    // unpacked slot gets the low 32 bits, and the packed slot keeps its value.
    FLocalUnpacked = Size;
    FLocalPacked = 0;
    FLocalHeader.UnpackedSize = FCurZip64 ? ZIP64_MARK32 : Low32(Size);
    if (FCurZip64) FLocalHeader.PackedSize = ZIP64_MARK32;
}

// For AES entries this is 0, as FillHeaderData stores no CRC for them.
uint32_t TZip::CurrentHeaderCrc() const { return FLocalHeader.Crc32; }

void TZip::RefreshHeader(int Index, uint32_t ExtAttr, TCompHeaderObj& List) {
    // The central header is built from the finished local header. The list's extra bytes, extra
    // length and raw name for this entry are all replaced, so nothing stored there before
    // survives.
    TCompFileInfo& info = List.FileLocationData(Index);
    TCentralFileHeader h = TCentralFileHeader::FromLocal(FLocalHeader, 0);
    h.Signature = CENTRAL_FILE_HEADER_SIGNATURE;
    h.VersionMadeBy = kVersion20;
    h.InternalAttributes = 1;
    h.ExternalAttributes = ExtAttr;
    h.RelativeOffset = Low32(FCurOffset);
    h.DiskNumberStart = 0;
    info.Offset = FCurOffset;
    info.PackedHigh = FLocalField.PackedHigh;
    info.UnpackedHigh = FLocalField.UnpackedHigh;
    info.Extra.clear();
    info.ExtraLen = 0;
    // An empty RawName makes CentralName derive the stored name from the list name again.
    info.RawName.clear();
    // Values beyond 32 bits go to the standard ZIP64 field that every
    // peer reads; the header slot then holds the mark.
    TZip64Field z;
    // Only values at or past the mark go into the ZIP64 field. For example, an entry of 5 GiB
    // unpacked and 3 GiB packed at offset 100 gets only HasUnpacked. Its unpacked slot holds the
    // mark, while the packed size and the offset keep their plain 32-bit values.
    z.HasUnpacked = FLocalUnpacked >= ZIP64_MARK32;
    z.HasPacked = FLocalPacked >= ZIP64_MARK32;
    z.HasOffset = FCurOffset >= ZIP64_MARK32;
    if (z.HasUnpacked || z.HasPacked || z.HasOffset) {
        z.UnpackedSize = static_cast<uint64_t>(FLocalUnpacked);
        z.PackedSize = static_cast<uint64_t>(FLocalPacked);
        z.LocalOffset = static_cast<uint64_t>(FCurOffset);
        h.UnpackedSize = z.HasUnpacked ? ZIP64_MARK32 : Low32(FLocalUnpacked);
        h.PackedSize = z.HasPacked ? ZIP64_MARK32 : Low32(FLocalPacked);
        if (z.HasOffset) h.RelativeOffset = ZIP64_MARK32;
        h.VersionNeeded = std::max(h.VersionNeeded, kVersion45);
        uint8_t f[4 + 24];
        info.Extra.assign(reinterpret_cast<const char*>(f), static_cast<size_t>(z.Pack(f)));
    } else if (FCurZip64) {
        // The local header marks its sizes; the directory gives them plainly.
        h.UnpackedSize = Low32(FLocalUnpacked);
        h.PackedSize = Low32(FLocalPacked);
    }
    // The engine's central field follows the ZIP64 field, then the same Unicode, time and AES
    // pieces as the local record.
    if (FCurNeeds64) {
        uint8_t f[T64BitField::CentralSize];
        FLocalField.PackCentral(f);
        info.Extra.append(reinterpret_cast<const char*>(f), sizeof f);
    }
    info.Extra += FCurUnicodeField;
    info.Extra += FCurTimeField;
    info.Extra += AesExtraRecord();
    // Both the list's length and the header's length come from the finished area.
    info.ExtraLen = static_cast<uint16_t>(info.Extra.size());
    h.ExtraFieldLength = info.ExtraLen;
    h.FileCommentLength = static_cast<uint16_t>(info.CommentLen);
    List.Header(Index) = h;
}

void TZip::WriteZeroByteZipHeader(TQblWriteBuffer& Out) {
    // An end record that is all zero past its signature: no entries, no directory and no comment.
    uint8_t rec[TEndOfCentralDir::Size] = {};
    PutLE32(rec, END_OF_CENTRAL_DIR_SIGNATURE);
    Out.WriteBuffer(rec, sizeof rec);
}

// ----------------------------------------------------- central directory

// The name bytes of an entry as the central record stores them.
std::string TZip::CentralName(const TCompHeaderObj& List, int Index, bool& Utf8) const {
    // The stored name has three sources. It is the kept raw bytes when the list has them, the list
    // name converted back for kept entries, or, for other entries, the archive-name conversion,
    // which also decides Utf8.
    const TCompFileInfo& info = List.FileLocationData(Index);
    if (!info.RawName.empty()) {
        Utf8 = (List.Header(Index).Flags & gpfUtf8) != 0;
        return info.RawName;
    }
    // For hsCopy and hsSkip entries, the existing UTF-8 flag decides. Without that flag and with
    // FTranslateOemChar set, the name is converted back to the OEM code page.
    if (info.Status == hsCopy || info.Status == hsSkip) {
        // Kept as it was read: the flag decides how it is stored.
        Utf8 = (List.Header(Index).Flags & gpfUtf8) != 0;
        std::string n = DOSToUnixFilename(List.FileName(Index));
        if (!Utf8 && FTranslateOemChar) n = AnsiToOem(n);
        return n;
    }
    return ArchiveName(List.FileName(Index), Utf8);
}

bool TZip::WriteCentralDirectory(TQblWriteBuffer& Out, TCompHeaderObj& List) {
    // The directory starts at the output's size, which is where the seek to the end places the
    // records that follow.
    FCentralOffset = Out.Size();
    Out.Seek(0, soEnd);
    int written = 0;
    std::string rec;
    // Entries marked hsSkip get no central record. Every other entry is written in list order from
    // its stored header, with the name, extra and comment lengths taken from the bytes actually
    // written.
    for (int i = 0; i < List.Count(); ++i) {
        const TCompFileInfo& info = List.FileLocationData(i);
        if (info.Status == hsSkip) continue;
        bool utf8 = false;
        const std::string name = CentralName(List, i, utf8);
        TCentralFileHeader h = List.Header(i);
        h.Signature = CENTRAL_FILE_HEADER_SIGNATURE;
        h.FileNameLength = static_cast<uint16_t>(name.size());
        h.ExtraFieldLength = static_cast<uint16_t>(info.Extra.size());
        // Comments longer than the 16-bit length field allows are cut at 0xFFFF bytes, and only
        // that many bytes are appended.
        h.FileCommentLength = static_cast<uint16_t>(std::min<size_t>(info.Comment.size(), 0xFFFF));
        // The UTF-8 flag is set or cleared to match CentralName's decision.
        h.Flags = static_cast<uint16_t>(utf8 ? (h.Flags | gpfUtf8) : (h.Flags & ~gpfUtf8));
        rec.assign(TCentralFileHeader::Size, '\0');
        h.Pack(reinterpret_cast<uint8_t*>(rec.data()));
        rec += name;
        rec += info.Extra;
        rec.append(info.Comment, 0, h.FileCommentLength);
        // For encrypted-headers entries, the signature is marked, and the fixed part, the name and
        // the comment are scrambled in place. The extra area between the name and the comment
        // stays plain.
        if (info.EncryptedHeaders) {
            auto* p = reinterpret_cast<uint8_t*>(rec.data());
            PutLE32(p, DefSig(htCentral, true));
            qblEncodeHeader(p + 4, TCentralFileHeader::Size - 4);
            char* tail = rec.data() + TCentralFileHeader::Size;
            qblEncodeRunning(tail, static_cast<int64_t>(name.size()));
            qblEncodeRunning(tail + name.size() + info.Extra.size(), h.FileCommentLength);
        }
        Out.WriteBuffer(rec.data(), static_cast<int64_t>(rec.size()));
        ++written;
    }
    FCentralSize = Out.Size() - FCentralOffset;
    // The result is false when every entry was skipped, which doCleanUp turns into the empty
    // archive.
    return written > 0;
}

bool TZip::doCleanUp(TQblWriteBuffer& Out, TCompHeaderObj& List) {
    // The progress callback gets zeros once, before the directory is written.
    if (OnProgress) OnProgress(this, 0, 0);
    Out.Seek(0, soEnd);
    // Deleting every entry ends here, without writing a directory or an end record.
    if (FSwitch == swDelete && FLeftOutCount == List.Count()) return true;
    if (!WriteCentralDirectory(Out, List)) {
        // Every entry is gone: the archive is the empty archive.
        WriteZeroByteZipHeader(Out);
        return true;
    }
    int64_t count = 0;
    for (int i = 0; i < List.Count(); ++i)
        if (List.FileLocationData(i).Status != hsSkip) ++count;
    // Beyond a 32-bit limit the standard ZIP64 end record and locator come
    // first (every peer reads them), and the end record marks what they
    // hold. The engine's own 64-bit end record is not written any more:
    // no peer reads it, and a peer finds nothing behind it.
    const bool zip64 = WriteZip64End(Out, count);
    const std::string& comment = List.ArchiveComment;
    const auto commentLen = static_cast<uint16_t>(std::min<size_t>(comment.size(), 0xFFFF));
    TEndOfCentralDir e;
    // Counts from ZIP64_MARK16 up and sizes or offsets from ZIP64_MARK32 up are written as marks.
    // A reader then takes the exact values from the ZIP64 end record written just before.
    e.EntriesOnThisDisk = e.TotalEntries = count >= ZIP64_MARK16 ? ZIP64_MARK16 : static_cast<uint16_t>(count);
    e.CentralDirSize = FCentralSize >= ZIP64_MARK32 ? ZIP64_MARK32 : Low32(FCentralSize);
    e.CentralDirOffset = zip64 && FCentralOffset >= ZIP64_MARK32 ? ZIP64_MARK32 : Low32(FCentralOffset);
    e.CommentLength = commentLen;
    std::string rec(TEndOfCentralDir::Size, '\0');
    e.Pack(reinterpret_cast<uint8_t*>(rec.data()));
    rec.append(comment, 0, commentLen);
    Out.WriteBuffer(rec.data(), static_cast<int64_t>(rec.size()));
    return true;
}

bool TZip::WriteZip64End(TQblWriteBuffer& Out, int64_t Count) {
    // The pair is written only when the count, the directory's size or its offset reaches its
    // mark. The result tells the caller whether the end record may mark the offset.
    if (Count < ZIP64_MARK16 && FCentralOffset < ZIP64_MARK32 && FCentralSize < ZIP64_MARK32) return false;
    uint8_t rec[TZip64EndOfCentralDir::Size + TZip64EndLocator::Size];
    TZip64EndOfCentralDir e;
    e.EntriesOnThisDisk = e.TotalEntries = static_cast<uint64_t>(Count);
    e.CentralDirSize = static_cast<uint64_t>(FCentralSize);
    e.CentralDirOffset = static_cast<uint64_t>(FCentralOffset);
    e.Pack(rec);
    TZip64EndLocator l;
    // The locator points at the ZIP64 end record's own position, the output's size before the pair
    // is written. The record and then the locator go out as one buffer.
    l.Zip64EndOffset = static_cast<uint64_t>(Out.Size());
    l.Pack(rec + TZip64EndOfCentralDir::Size);
    Out.WriteBuffer(rec, sizeof rec);
    return true;
}

void TZip::doFinish(TCompHeaderObj& List) {
    // Totals cover every entry that is not skipped, kept entries included.
    for (int i = 0; i < List.Count(); ++i) {
        const TCompFileInfo& info = List.FileLocationData(i);
        if (info.Status == hsSkip) continue;
        const THeaderInfo hi = GetHeaderInfo(List.Header(i), info);
        FTotalPacked += hi.PackedSize;
        FTotalUnpacked += hi.UnpackedSize;
    }
    // For deletions only the totals are made. Otherwise OnRead gets each added entry's offset and
    // index, and no call is made at all when OnRead is unset.
    if (FSwitch == swDelete) return;
    for (int i = 0; i < List.Count(); ++i) {
        const TCompFileInfo& info = List.FileLocationData(i);
        if (info.Status != hsAdd) continue;
        if (!OnRead) break;
        FFileName = List.FileName(i);
        OnRead(this, info.Offset, i);
    }
}

// ------------------------------------------------ reading an existing archive

bool TZip::ReadArchive(TQblReadBuffer& Arc, const std::function<bool(const TArcEntry&)>& Take,
                       std::string* Comment) {
    // Reading state is reset first, so no prefix, problem text or limits remain from an earlier
    // archive.
    const int64_t size = Arc.GetSize();
    FPrefixLength = 0;
    FReadProblem.clear();
    FOldLimits.clear();
    if (size <= 0) return false;

    // The end record, searched backward over the largest comment an end
    // record can announce. A record whose comment reaches exactly to the
    // end of the file wins over one met earlier (inside a comment).
    const int64_t n = std::min<int64_t>(size, kEndWindow);
    std::vector<uint8_t> win(static_cast<size_t>(n));
    Arc.Seek(size - n, soBeginning);
    if (!ReadExact(Arc, win.data(), n)) return false;
    int64_t endPos = -1;
    bool is64 = false;
    // There are two passes. The first accepts only a record whose announced comment ends exactly
    // at the end of the file. When none does, the second takes the last record signature met
    // scanning backward. For example, with n 1000, a record at index i with comment length c
    // passes the first test only when i plus its size plus c is 1000.
    for (int pass = 0; pass < 2 && endPos < 0; ++pass) {
        for (int64_t i = n - TEndOfCentralDir::Size; i >= 0; --i) {
            bool enc = false;
            const uint8_t* r = win.data() + i;
            if (r[0] != 0x50 || VerSig(GetLE32(r), htEnding, enc) != htEnding) continue;
            // The signature tells the 64-bit form from the short one, and a candidate too close to
            // the window's end for its form is skipped.
            const bool wide = is64BitEndingHdr(GetLE32(r));
            const int recLen = wide ? TEndOfCentralDir64::Size : TEndOfCentralDir::Size;
            if (i + recLen > n) continue;
            if (pass == 0) {
                // The comment length sits in the last two bytes of either form.
                uint8_t copy[TEndOfCentralDir64::Size];
                std::memcpy(copy, r, static_cast<size_t>(recLen));
                // An encrypted end record is decoded in a copy before its comment length is read,
                // so the window itself stays as read.
                if (enc) qblDecodeHeader(copy + 4, recLen - 4);
                if (i + recLen + GetLE16(copy + recLen - 2) != n) continue;
            }
            is64 = wide;
            // Converts the window index to a position in the file.
            endPos = size - n + i;
            break;
        }
    }

    if (endPos >= 0) {
        const uint8_t* rec = win.data() + (endPos - (size - n));
        bool enc = false;
        // enc is found again here, since the search loop's variable does not reach this block.
        VerSig(GetLE32(rec), htEnding, enc);
        uint8_t copy[TEndOfCentralDir64::Size];
        const int recLen = is64 ? TEndOfCentralDir64::Size : TEndOfCentralDir::Size;
        std::memcpy(copy, rec, static_cast<size_t>(recLen));
        if (enc) qblDecodeHeader(copy + 4, recLen - 4);
        int64_t cdOffset, cdSize;
        uint64_t entries;
        uint16_t commentLen;
        // Where the central directory ends: the end record, or the standard
        // ZIP64 end record in front of it.
        int64_t cdEnd = endPos;
        bool zip64 = false;  // counts and sizes are exact (not 16/32-bit)
        // The 64-bit form gives exact values directly. The short form looks for a standard ZIP64
        // end record, and only when the end record is not encrypted.
        if (is64) {
            const TEndOfCentralDir64 e = TEndOfCentralDir64::Unpack(copy);
            cdOffset = static_cast<int64_t>(e.CentralDirOffset);
            cdSize = e.CentralDirSize;
            entries = e.TotalEntries;
            commentLen = e.CommentLength;
        } else {
            const TEndOfCentralDir e = TEndOfCentralDir::Unpack(copy);
            cdOffset = e.CentralDirOffset;
            cdSize = e.CentralDirSize;
            entries = e.TotalEntries;
            commentLen = e.CommentLength;
            // When ReadZip64End finds the record, it replaces the offset, size, count and
            // directory end with its exact values.
            if (!enc && ReadZip64End(Arc, endPos, cdOffset, cdSize, entries, cdEnd)) {
                zip64 = true;
            } else if (!FReadProblem.empty()) {
                // A locator whose record cannot be found.
            } else if (e.CentralDirOffset == ZIP64_MARK32 || e.CentralDirSize == ZIP64_MARK32) {
                // A marked offset or size with no ZIP64 record behind it is recorded as a problem,
                // and reading goes on with the marked values.
                FReadProblem = "its end record points at a ZIP64 record that is missing";
            }
        }
        // The comment is cut to the bytes actually left after the record, so a length larger than
        // the file holds gives a shorter comment.
        if (Comment != nullptr) {
            Arc.Seek(endPos + recLen, soBeginning);
            const int64_t avail = std::min<int64_t>(commentLen, size - endPos - recLen);
            ReadString(Arc, *Comment, avail);
        }
        // Data in front of an archive whose offsets were not adjusted: the
        // directory then ends right at the end record.
        int64_t adjust = 0;
        const int64_t actual = cdEnd - cdSize;
        // The adjustment applies only when no central record starts at the recorded offset but one
        // starts at the directory end minus its size. For example, a recorded offset of 5000, a
        // size of 300 and a directory end of 6300 point at 6000. A central record found there, and
        // not at 5000, sets the adjustment to 1000, which is added to every local offset below.
        if (actual >= 0 && actual != cdOffset && cdSize > 0) {
            uint8_t sig[4];
            Arc.Seek(cdOffset, soBeginning);
            bool enc2 = false;
            const bool atRecorded = ReadExact(Arc, sig, 4) && VerSig(GetLE32(sig), htCentral, enc2) == htCentral;
            Arc.Seek(actual, soBeginning);
            if (!atRecorded && ReadExact(Arc, sig, 4) && VerSig(GetLE32(sig), htCentral, enc2) == htCentral)
                adjust = actual - cdOffset;
        }
        FOffsetAdjust = static_cast<int32_t>(adjust);
        // The directory's real start is kept for CentralStart, which the comment rewriting copies
        // up to.
        FLastCentralStart = cdOffset + adjust;
        Arc.Seek(cdOffset + adjust, soBeginning);
        // Every entry's local record must lie in front of the directory,
        // apart from the others (an entry shared by several central records
        // would be copied once for each).
        std::vector<std::pair<int64_t, int64_t>> spans;  // local offset, minimal length
        // read counts the records handed to Take; the count check below compares it with the
        // announced count.
        uint64_t read = 0;
        bool stopped = false;
        // Records are read until the directory end, or until the first record that cannot be read
        // whole or lacks a central signature. Such a stop leaves read short, which the count check
        // reports.
        for (;;) {
            const int64_t start = Arc.Position();
            if (start >= cdEnd) break;
            TArcEntry e;
            uint8_t h[TCentralFileHeader::Size];
            if (!ReadExact(Arc, h, sizeof h)) break;
            bool henc = false;
            if (VerSig(GetLE32(h), htCentral, henc) != htCentral) break;
            if (henc) qblDecodeHeader(h + 4, TCentralFileHeader::Size - 4);
            e.Header = TCentralFileHeader::Unpack(h);
            e.HeaderEncrypted = henc;
            if (!ReadString(Arc, e.RawName, e.Header.FileNameLength)) break;
            if (henc) qblDecodeRunning(e.RawName.data(), static_cast<int64_t>(e.RawName.size()));
            if (!ReadString(Arc, e.Extra, e.Header.ExtraFieldLength)) break;
            if (!ReadString(Arc, e.Comment, e.Header.FileCommentLength)) break;
            if (henc) qblDecodeRunning(e.Comment.data(), static_cast<int64_t>(e.Comment.size()));
            // The offset and the packed size are first joined from the 32-bit slots and the engine
            // field's high words. They are then replaced by the standard ZIP64 values where that
            // field holds them, with the top bit masked off so the values stay non-negative.
            e.Field = Parse64Field(e.Extra, htCentral);
            int64_t local = Join64(e.Header.RelativeOffset, e.Field.OffsetHigh);
            int64_t packed = Join64(e.Header.PackedSize, e.Field.PackedHigh);
            TZip64Field z;
            const int z64 = CentralZip64Field(e.Header, e.Extra, z);
            // A negative result means marks without the matching ZIP64 values; only the first
            // problem found is kept.
            if (z64 < 0 && FReadProblem.empty()) FReadProblem = "an entry lacks its ZIP64 sizes or position";
            if (z64 > 0) {
                if (z.HasOffset) local = static_cast<int64_t>(z.LocalOffset & 0x7FFFFFFFFFFFFFFF);
                if (z.HasPacked) packed = static_cast<int64_t>(z.PackedSize & 0x7FFFFFFFFFFFFFFF);
            }
            e.LocalOffset = local + adjust;
            e.NextPosition = Arc.Position();
            // The span's length counts only the fixed local header and the packed data, without
            // name, extra or descriptor, so it is a lower bound for the overlap check.
            spans.emplace_back(e.LocalOffset, TLocalFileHeader::Size + packed);
            ++read;
            // A false from Take ends reading, and the whole read then fails.
            if (!Take(e)) {
                stopped = true;
                break;
            }
        }
        if (stopped) return false;
        const int64_t consumed = Arc.Position() - (cdOffset + adjust);
        // Without the ZIP64 end record the count has 16 bits and the size
        // 32 (this engine wrote larger values cut to them).
        const bool countOk = zip64 ? read == entries : (read & 0xFFFF) == (entries & 0xFFFF);
        const bool sizeOk = zip64 ? consumed == cdSize : (consumed & 0xFFFFFFFF) == (cdSize & 0xFFFFFFFF);
        // The field that disagrees is named: a wrong count, or a size that
        // differs from the records read.
        if (FReadProblem.empty() && !countOk)
            FReadProblem = "its central directory announces " + std::to_string(entries) +
                           " entries and " + std::to_string(read) + " can be read";
        else if (FReadProblem.empty() && !sizeOk)
            FReadProblem = "the central directory's size in the end record (" + std::to_string(cdSize) +
                           " bytes) differs from what its " + std::to_string(read) +
                           (read == 1 ? " entry takes (" : " entries take (") + std::to_string(consumed) +
                           " bytes)";
        // Overlaps found here are reported only when no earlier problem was recorded.
        CheckSpans(spans, cdOffset + adjust);
        if (!spans.empty()) {
            // The prefix is whatever lies before the first local record or the directory,
            // whichever comes first, and it is never negative. CopyPrefix copies that many bytes
            // unchanged.
            FPrefixLength = cdOffset + adjust;
            for (const auto& sp : spans) FPrefixLength = std::min(FPrefixLength, sp.first);
            FPrefixLength = std::max<int64_t>(FPrefixLength, 0);
        }
        // The result is true even with a recorded problem; callers decide from FReadProblem
        // whether to go on.
        return true;
    }

    // No end record: walk the chain of local records from the start.
    int64_t pos = 0;
    bool any = false;
    // Each step reads a local header at pos and moves past its name, its extra field and its
    // packed data. The walk stops at the first short read, a foreign signature, open
    // data-descriptor sizes or ZIP64 marks.
    while (pos + TLocalFileHeader::Size <= size) {
        Arc.Seek(pos, soBeginning);
        uint8_t h[TLocalFileHeader::Size];
        if (!ReadExact(Arc, h, sizeof h)) break;
        bool henc = false;
        if (VerSig(GetLE32(h), htLocal, henc) != htLocal) break;
        if (henc) qblDecodeHeader(h + 4, TLocalFileHeader::Size - 4);
        const TLocalFileHeader l = TLocalFileHeader::Unpack(h);
        // Sizes left open for a data descriptor cannot be followed.
        if ((l.Flags & 0x0008) != 0 && l.PackedSize == 0) break;
        TArcEntry e;
        e.HeaderEncrypted = henc;
        if (!ReadString(Arc, e.RawName, l.FileNameLength)) break;
        if (henc) qblDecodeRunning(e.RawName.data(), static_cast<int64_t>(e.RawName.size()));
        std::string localExtra;
        if (!ReadString(Arc, localExtra, l.ExtraFieldLength)) break;
        const T64BitField lf = Parse64Field(localExtra, htLocal);
        // The central header is built from the local one. The engine's field is added only when
        // one of its high words is nonzero.
        e.Header = TCentralFileHeader::FromLocal(l, 0);
        e.Header.Signature = CENTRAL_FILE_HEADER_SIGNATURE;
        e.Header.RelativeOffset = Low32(pos);
        e.Field.PackedHigh = lf.PackedHigh;
        e.Field.UnpackedHigh = lf.UnpackedHigh;
        e.Field.OffsetHigh = High16(pos);
        if (e.Field.PackedHigh || e.Field.UnpackedHigh || e.Field.OffsetHigh) {
            uint8_t f[T64BitField::CentralSize];
            e.Field.PackCentral(f);
            e.Extra.assign(reinterpret_cast<const char*>(f), sizeof f);
            e.Header.ExtraFieldLength = T64BitField::CentralSize;
        }
        if (HasZip64Marks(e.Header)) break;  // a local ZIP64 form this walk does not rebuild
        e.LocalOffset = pos;
        e.NextPosition = Arc.Position();
        if (!Take(e)) return false;
        any = true;
        // The next record is expected right after the packed data. A data descriptor after the
        // data would break the chain, which is why open sizes stop the walk above.
        pos += TLocalFileHeader::Size + l.FileNameLength + l.ExtraFieldLength +
               Join64(l.PackedSize, lf.PackedHigh);
        // Each entry's limit is where the next record is expected, capped at the file's end, for
        // CheckKeptRecord.
        FOldLimits.push_back(std::min(pos, size));
    }
    // Where the chain stopped, capped at the file's size, stands in for the directory's start.
    FLastCentralStart = std::min(pos, size);
    // Without a directory, the chain is all there is only when it ends
    // exactly at the end of the file.
    if (any && pos != size)
        FReadProblem = "it has no central directory and its entries cannot all be found";
    return any;
}

bool TZip::ReadZip64End(TQblReadBuffer& Arc, int64_t EndPos, int64_t& CdOffset, int64_t& CdSize,
                        uint64_t& Entries, int64_t& CdEnd) {
    // The locator must sit right in front of the end record. Without its signature there, no ZIP64
    // record is used and no problem is recorded.
    if (EndPos < TZip64EndLocator::Size) return false;
    uint8_t lb[TZip64EndLocator::Size];
    Arc.Seek(EndPos - TZip64EndLocator::Size, soBeginning);
    if (!ReadExact(Arc, lb, sizeof lb)) return false;
    const TZip64EndLocator loc = TZip64EndLocator::Unpack(lb);
    if (loc.Signature != ZIP64_END_LOCATOR_SIGNATURE) return false;
    // The record normally sits right in front of the locator; an archive
    // with data in front of it has its recorded position shifted.
    const int64_t before = EndPos - TZip64EndLocator::Size - TZip64EndOfCentralDir::Size;
    // Two positions are tried in order: the recorded offset with its top bit masked, then the
    // position right in front of the locator. A position beyond that second one is skipped.
    for (int64_t at : {static_cast<int64_t>(loc.Zip64EndOffset & 0x7FFFFFFFFFFFFFFF), before}) {
        if (at < 0 || at > before) continue;
        uint8_t rb[TZip64EndOfCentralDir::Size];
        Arc.Seek(at, soBeginning);
        if (!ReadExact(Arc, rb, sizeof rb)) continue;
        const TZip64EndOfCentralDir e = TZip64EndOfCentralDir::Unpack(rb);
        if (e.Signature != ZIP64_END_OF_CENTRAL_DIR_SIGNATURE) continue;
        // A record that places the directory's offset or size beyond the record's own position
        // ends the search, and the record counts as not found.
        if (e.CentralDirOffset > static_cast<uint64_t>(at) || e.CentralDirSize > static_cast<uint64_t>(at)) break;
        CdOffset = static_cast<int64_t>(e.CentralDirOffset);
        CdSize = static_cast<int64_t>(e.CentralDirSize);
        Entries = e.TotalEntries;
        // The directory then ends at the ZIP64 record, not at the end record.
        CdEnd = at;
        return true;
    }
    // With a locator present but no usable record, this problem is kept, and ReadArchive does not
    // replace it with the missing-record message.
    FReadProblem = "its ZIP64 end record cannot be found";
    return false;
}

void TZip::CheckSpans(std::vector<std::pair<int64_t, int64_t>> Spans, int64_t CentralStart) {
    // Limits in reading order: where the next local record (or the
    // directory) starts after each entry's own.
    std::vector<size_t> order(Spans.size());
    // Spans are sorted by local offset through an index, so FOldLimits stays indexed in reading
    // order. The limit of the k-th record read is found at index k.
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return Spans[a].first < Spans[b].first; });
    FOldLimits.assign(Spans.size(), CentralStart);
    bool overlap = false;
    for (size_t k = 0; k < order.size(); ++k) {
        const auto& sp = Spans[order[k]];
        const int64_t limit = k + 1 < order.size() ? Spans[order[k + 1]].first : CentralStart;
        FOldLimits[order[k]] = limit;
        // A span overlaps when it starts below zero or its minimal length runs past its limit. For
        // example, a span at 1000 of length 600 with the next entry at 1500 overlaps. Two central
        // records pointing at one local record give the first a limit equal to its own start, so
        // it is flagged too.
        if (sp.first < 0 || sp.second > limit - sp.first) overlap = true;
    }
    if (overlap && FReadProblem.empty()) FReadProblem = "its entries overlap or lie outside its data";
}

bool TZip::ArcToList(TQblReadBuffer& Arc, TCompHeaderObj& List) {
    return ReadArchive(
        Arc,
        [&](const TArcEntry& e) {
            // Each central record becomes a list entry with status hsCopy; returning true lets
            // reading go on.
            const bool utf8 = (e.Header.Flags & gpfUtf8) != 0;
            std::string name = UnixToDosFilename(NameFromArchive(e.RawName, utf8, FTranslateOemChar));
            TCompFileInfo info;
            info.Status = hsCopy;
            info.Offset = e.LocalOffset;
            info.UnpackedHigh = e.Field.UnpackedHigh;
            info.PackedHigh = e.Field.PackedHigh;
            info.EncryptedHeaders = e.HeaderEncrypted;
            info.Comment = e.Comment;
            info.CommentLen = static_cast<uint32_t>(e.Comment.size());
            info.Extra = e.Extra;
            info.ExtraLen = static_cast<uint16_t>(e.Extra.size());
            // Names whose stored bytes the conversion would not give back
            // are kept as they were.
            std::string again = DOSToUnixFilename(name);
            if (!utf8 && FTranslateOemChar) again = AnsiToOem(again);
            // The raw bytes are kept only when converting the name back does not reproduce them,
            // so such names are stored again exactly as read.
            if (again != e.RawName) info.RawName = e.RawName;
            // In delete mode, matching entries are marked hsSkip and counted, so they get no
            // central record.
            if (FSwitch == swDelete && CheckWildCard1(name, FFileSpec, &FExcludeSpec)) {
                info.Status = hsSkip;
                ++FSelectedForRemoval;
            }
            List.AddItem(info, name, 0, e.Header);
            return true;
        },
        &List.ArchiveComment);
}

void TCompBase::CopyPrefix(TQblReadBuffer& Old, TQblWriteBuffer& Out) {
    const int64_t n = PrefixLength();
    // Nothing is copied when there is no prefix.
    if (n <= 0) return;
    Old.Seek(0, soBeginning);
    CopyBytes(Old, Out, n);
}

void TCompBase::CopyBytes(TQblReadBuffer& From, TQblWriteBuffer& To, int64_t Count) {
    // The buffer is allocated once per object, on the first copy.
    if (FCopyBuf.empty()) FCopyBuf.resize(static_cast<size_t>(kCopyChunk));
    while (Count > 0) {
        const int64_t n = std::min<int64_t>(Count, static_cast<int64_t>(FCopyBuf.size()));
        // A short read throws EReadError; bytes already written stay in the output.
        if (From.Read(FCopyBuf.data(), n) != n) throw EReadError();
        To.WriteBuffer(FCopyBuf.data(), n);
        Count -= n;
    }
}

int64_t TZip::GetTotalRecordSize(TQblReadBuffer& Arc, TCompHeaderObj& List, int Index) {
    TCompFileInfo& info = List.FileLocationData(Index);
    Arc.Seek(info.Offset, soBeginning);
    uint8_t h[TLocalFileHeader::Size];
    // Any unreadable or unsigned header gives 0, which CheckKeptRecord turns into a refusal.
    if (!ReadExact(Arc, h, sizeof h)) return 0;
    bool enc = false;
    if (VerSig(GetLE32(h), htLocal, enc) != htLocal) return 0;
    if (enc) qblDecodeHeader(h + 4, TLocalFileHeader::Size - 4);
    const TLocalFileHeader l = TLocalFileHeader::Unpack(h);
    // The sizes the directory gives (with their 64-bit parts) are the
    // entry's: the local header may leave them open (a data descriptor
    // follows the data) or mark them as ZIP64.
    const THeaderInfo hi = GetHeaderInfo(List.Header(Index), info);
    const int64_t data = TLocalFileHeader::Size + l.FileNameLength + l.ExtraFieldLength;
    // The name and extra lengths come from the local header, which may differ from the central
    // ones; the packed size comes from the directory.
    int64_t len = data + hi.PackedSize;
    // With the descriptor flag, the local extra area is checked for a ZIP64 field to choose which
    // descriptor width to try first. Reading then resumes right after the data.
    if ((l.Flags & 0x0008) != 0) {
        Arc.Seek(l.FileNameLength, soCurrent);
        std::string extra;
        if (!ReadString(Arc, extra, l.ExtraFieldLength)) return 0;
        TZip64Field z;
        const bool wide = FindZip64Field(reinterpret_cast<const uint8_t*>(extra.data()),
                                         static_cast<int>(extra.size()), false, false, false, false, z) != 0;
        Arc.Seek(info.Offset + len, soBeginning);
        len += DescriptorLength(Arc, List.Header(Index).Crc32, hi, wide);
    }
    return len;
}

// Reads up to 24 bytes after the data and returns the length of the first form whose CRC and both
// sizes match the directory: 16 or 24 bytes with a signature, 12 or 20 without. When none matches
// it returns 0, and the entry is copied without a descriptor.
int TZip::DescriptorLength(TQblReadBuffer& Arc, uint32_t Crc, const THeaderInfo& HI, bool Wide) {
    uint8_t d[24];
    const int64_t got = Arc.Read(d, sizeof d);
    // Forms in order of likelihood: with signature, then without; sizes
    // 64-bit first when the entry carries a ZIP64 field.
    struct TForm {
        bool Sig;
        bool Wide;
    };
    const TForm forms[4] = {{true, Wide}, {true, !Wide}, {false, Wide}, {false, !Wide}};
    for (const TForm& f : forms) {
        const int at = f.Sig ? 4 : 0;
        const int len = at + 4 + (f.Wide ? 16 : 8);
        // A form longer than the bytes actually read, near the end of the file, is skipped.
        if (got < len) continue;
        if (f.Sig && GetLE32(d) != DATA_DESCRIPTOR_SIGNATURE) continue;
        if (GetLE32(d + at) != Crc) continue;
        const uint64_t packed = f.Wide ? GetLE64(d + at + 4) : GetLE32(d + at + 4);
        const uint64_t unpacked = f.Wide ? GetLE64(d + at + 12) : GetLE32(d + at + 8);
        if (packed == static_cast<uint64_t>(HI.PackedSize) && unpacked == static_cast<uint64_t>(HI.UnpackedSize))
            return len;
    }
    return 0;
}

// Points an entry's central header at its new position.
void TZip::MoveEntry(TCompHeaderObj& List, int Index, int64_t NewOffset) {
    TCompFileInfo& info = List.FileLocationData(Index);
    TCentralFileHeader& h = List.Header(Index);
    // When the new offset or the old one needs the ZIP64 field, the field is rebuilt with the size
    // flags the header's marks call for and the new offset. An existing field that cannot be read
    // is replaced by an empty one.
    if (NewOffset >= ZIP64_MARK32 || h.RelativeOffset == ZIP64_MARK32) {
        // The position lives in the entry's standard ZIP64 field.
        TZip64Field z;
        if (CentralZip64Field(h, info.Extra, z) < 0) z = TZip64Field{};
        z.HasUnpacked = h.UnpackedSize == ZIP64_MARK32;
        z.HasPacked = h.PackedSize == ZIP64_MARK32;
        z.HasDisk = h.DiskNumberStart == ZIP64_MARK16;
        z.HasOffset = true;
        z.LocalOffset = static_cast<uint64_t>(NewOffset);
        SetZip64Field(info, z);
        h.RelativeOffset = ZIP64_MARK32;
        if (h.VersionNeeded < kVersion45) h.VersionNeeded = kVersion45;
    } else {
        h.RelativeOffset = Low32(NewOffset);
    }
    // The engine's own field keeps its high word in step where it has one.
    if (Find64Field(info.Extra) != std::string::npos || High16(NewOffset) != 0) {
        T64BitField f;
        f.PackedHigh = info.PackedHigh;
        f.UnpackedHigh = info.UnpackedHigh;
        f.OffsetHigh = High16(NewOffset);
        SetCentral64Field(info, f);
    }
    h.ExtraFieldLength = info.ExtraLen;
    info.Offset = NewOffset;
}

bool TZip::CopyEntry(TQblReadBuffer& Arc, TQblWriteBuffer& Out, TCompHeaderObj& List, int Index) {
    // The length and the limit check come first, from the old offset, so a refused entry writes
    // nothing. The central header is then pointed at the output's end, and the record is copied
    // unchanged.
    const int64_t len = GetTotalRecordSize(Arc, List, Index);
    const int64_t from = List.FileLocationData(Index).Offset;
    CheckKeptRecord(Index, from, len);
    Out.Seek(0, soEnd);
    MoveEntry(List, Index, Out.Size());
    // GetTotalRecordSize moved the read position, so it is set back to the record's start.
    Arc.Seek(from, soBeginning);
    CopyBytes(Arc, Out, len);
    return true;
}

void TZip::CheckKeptRecord(int Index, int64_t From, int64_t Length) const {
    // For example, an entry at 4000 whose neighbour starts at 5000 may take at most 1000 bytes, so
    // a length of 1200 refuses the archive. Entries with no limit stored are not checked against
    // one.
    if (Length <= 0)
        throw EArchiveRefused("an entry's local header is missing");
    if (Index < static_cast<int>(FOldLimits.size()) && Length > FOldLimits[static_cast<size_t>(Index)] - From)
        throw EArchiveRefused("its entries overlap or lie outside its data");
}

bool TZip::doPCopy(TQblReadBuffer& Arc, TQblWriteBuffer& Out, TCompHeaderObj& List, int Index) {
    // Rewrites the local header with the entry's current name, then copies everything after the
    // old name unchanged.
    TCompFileInfo& info = List.FileLocationData(Index);
    const int64_t from = info.Offset;
    Arc.Seek(from, soBeginning);
    uint8_t h[TLocalFileHeader::Size];
    bool enc = false;
    if (!ReadExact(Arc, h, sizeof h)) {
        RaiseErrorStr(FArchiveFile, List.FileName(Index), "0", ecWriteError);
        throw EReadError();
    }
    if (VerSig(GetLE32(h), htLocal, enc) != htLocal) throw EArchiveRefused("an entry's local header is missing");
    if (enc) {
        // A scrambled local header: the entry keeps its old name.
        info.Status = hsCopy;
        return CopyEntry(Arc, Out, List, Index);
    }
    TLocalFileHeader l = TLocalFileHeader::Unpack(h);
    // This rereads the header and moves the read position, so the copy below seeks explicitly.
    const int64_t oldLen = GetTotalRecordSize(Arc, List, Index);
    CheckKeptRecord(Index, from, oldLen);
    // The old name length is read from the raw header bytes, because l's own name length is
    // replaced with the new one below.
    const uint16_t oldNameLen = GetLE16(h + 26);
    // Extra field, data and any data descriptor follow the name unchanged.
    const int64_t tail = oldLen - TLocalFileHeader::Size - oldNameLen;
    bool utf8 = false;
    const std::string name = ArchiveName(List.FileName(Index), utf8);
    // With RawName empty, CentralName builds the central name by the same ArchiveName conversion,
    // so its UTF-8 flag agrees with the one set here.
    info.RawName.clear();
    l.FileNameLength = static_cast<uint16_t>(name.size());
    l.Flags = static_cast<uint16_t>(utf8 ? (l.Flags | gpfUtf8) : (l.Flags & ~gpfUtf8));
    TCentralFileHeader& ch = List.Header(Index);
    ch.Flags = static_cast<uint16_t>(utf8 ? (ch.Flags | gpfUtf8) : (ch.Flags & ~gpfUtf8));
    // The entry is kept as a renamed copy; it now stores its new name.
    info.Status = hsAdd == info.Status ? hsAdd : hsRename;

    Out.Seek(0, soEnd);
    MoveEntry(List, Index, Out.Size());
    uint8_t nh[TLocalFileHeader::Size];
    l.Pack(nh);
    Out.WriteBuffer(nh, sizeof nh);
    Out.WriteBuffer(name.data(), static_cast<int64_t>(name.size()));
    Arc.Seek(from + TLocalFileHeader::Size + oldNameLen, soBeginning);
    // Output write failures pass straight through; other stream errors report ecWriteError for the
    // entry first and are then rethrown.
    try {
        CopyBytes(Arc, Out, tail);
    } catch (const EOutputWriteError&) {
        throw;
    } catch (const EStreamError&) {
        RaiseErrorStr(FArchiveFile, List.FileName(Index), "0", ecWriteError);
        throw;
    }
    return true;
}

// ------------------------------------------------------------------ swRead

bool TZip::ReadEntries(TQblReadBuffer& Arc, TCompHeaderObj&) {
    // n numbers the entries from 1 for OnRead. The position passed is the one just after each
    // record read.
    int n = 0;
    return ReadArchive(
        Arc,
        [&](const TArcEntry& e) {
            // A cancel makes Take return false, and the read then fails.
            if (GetCancel()) return false;
            FFileName = UnixToDosFilename(NameFromArchive(
                e.RawName, (e.Header.Flags & gpfUtf8) != 0, FTranslateOemChar));
            OnRead(this, e.NextPosition, ++n);
            return true;
        },
        nullptr);
}

void TCompBase::ReadArchiveEntries() {
    // Without OnRead, the error is reported and the archive is not opened.
    if (!OnRead) {
        RaiseErrorStr(FArchiveFile, "OnRead", "0", ecEventNotAssigned);
        return;
    }
    TFileStream32 f(FArchiveFile, fmOpenRead | fmShareDenyWrite);
    if (!f.IsOpen()) {
        RaiseErrorStr(FArchiveFile, "", "0", ecOpenError);
        return;
    }
    TQblReadBuffer arc(f);
    TCompHeaderObj none;
    ReadEntries(arc, none);
}

// ---------------------------------------------------------------- comments

int TCompBase::CommentObjInit() {
    // The base class has no comments. Each of these reports ecInvalidArcType and returns an empty
    // value, and TZip overrides them all.
    RaiseErrorStr(FArchiveFile, "", "0", ecInvalidArcType);
    return 0;
}
std::string TCompBase::GetArchiveComment() {
    RaiseErrorStr(FArchiveFile, "", "0", ecInvalidArcType);
    return "";
}
void TCompBase::SetArchiveComment(const std::string&) {
    RaiseErrorStr(FArchiveFile, "", "0", ecInvalidArcType);
}
std::string TCompBase::GetComment(int, std::string*) {
    RaiseErrorStr(FArchiveFile, "", "0", ecInvalidArcType);
    return "";
}
void TCompBase::SetComment(int, const std::string&) {
    RaiseErrorStr(FArchiveFile, "", "0", ecInvalidArcType);
}
bool TCompBase::CommentObjDone() {
    RaiseErrorStr(FArchiveFile, "", "0", ecInvalidArcType);
    return false;
}

int TZip::CommentObjInit() {
    // A fresh list is made on each call and is released again whenever the archive cannot be
    // opened, read or trusted.
    FCommentList = std::make_unique<TCompHeaderObj>();
    TFileStream32 f(FArchiveFile, fmOpenRead | fmShareDenyWrite);
    if (FArchiveFile.empty() || !f.IsOpen()) {
        RaiseErrorStr(FArchiveFile, "", "0", ecOpenError);
        FCommentList.reset();
        return 0;
    }
    TQblReadBuffer arc(f);
    const TSwitch saved = FSwitch;
    // Forcing swAdd keeps ArcToList from marking entries for deletion, so every entry appears in
    // the list.
    FSwitch = swAdd;
    const bool ok = ArcToList(arc, *FCommentList);
    FSwitch = saved;
    FCommentCentralOffset = ok ? CentralStart(arc) : 0;
    // A recorded read problem refuses comment editing even though reading succeeded.
    if (ok && !FReadProblem.empty()) {
        // Rewriting the directory would lose what could not be read.
        RaiseErrorStr(FArchiveFile, RefusalText(FReadProblem), "0", ecBadFileHeader);
        FCommentList.reset();
        return 0;
    }
    if (!ok) {
        RaiseErrorStr(FArchiveFile, "", "0", ecOpenError);
        FCommentList.reset();
        return 0;
    }
    // The list starts unmodified, so CommentObjDone writes nothing unless a setter changes a
    // comment.
    FCommentList->Modified = false;
    return FCommentList->Count();
}

std::string TZip::GetArchiveComment() { return FCommentList ? FCommentList->ArchiveComment : ""; }

void TZip::SetArchiveComment(const std::string& Comment) {
    // The comparison uses the full text and truncates after it. A text longer than 0xFFFF bytes
    // whose first 0xFFFF bytes equal the stored comment still marks the list modified.
    if (!FCommentList || FCommentList->ArchiveComment == Comment) return;
    FCommentList->ArchiveComment = Comment.substr(0, 0xFFFF);
    FCommentList->Modified = true;
}

std::string TZip::GetComment(int Index, std::string* EntryName) {
    // An index out of range, or a call without a list, gives an empty comment.
    if (!FCommentList || Index < 0 || Index >= FCommentList->Count()) return "";
    if (EntryName != nullptr) *EntryName = FCommentList->FileName(Index);
    return FCommentList->FileLocationData(Index).Comment;
}

void TZip::SetComment(int Index, const std::string& Comment) {
    if (!FCommentList || Index < 0 || Index >= FCommentList->Count()) return;
    TCompFileInfo& info = FCommentList->FileLocationData(Index);
    if (info.Comment == Comment) return;
    // The header's comment length is kept in step with the truncated text.
    info.Comment = Comment.substr(0, 0xFFFF);
    info.CommentLen = static_cast<uint32_t>(info.Comment.size());
    FCommentList->Header(Index).FileCommentLength = static_cast<uint16_t>(info.CommentLen);
    FCommentList->Modified = true;
}

int64_t TZip::CentralStart(TQblReadBuffer&) const {
    // The directory starts where the first central record was read from:
    // the recorded offset plus the adjustment for data in front.
    return FLastCentralStart;
}

bool TZip::CommentObjDone() {
    // Moving the list out releases it on every return path, so a second call finds nothing. An
    // unmodified list or a cancel returns false without touching the file.
    std::unique_ptr<TCompHeaderObj> list = std::move(FCommentList);
    if (!list || !list->Modified || GetCancel()) return false;
    bool ok = false;
    try {
        TFileStream32 f(FArchiveFile, fmOpenRead | fmShareDenyWrite);
        if (!f.IsOpen()) {
            RaiseErrorStr(FArchiveFile, "", "0", ecOpenError);
            return false;
        }
        // Output goes to a temporary file, which replaces the archive only through Finish.
        TTempFileStream temp(this, FArchiveFile, FTempDir, fmCreate);
        if (!temp.IsOpen()) {
            RaiseErrorStr(FArchiveFile, "", "0", ecOpenError);
            temp.ClearMode();
            return false;
        }
        try {
            TQblWriteBuffer out(temp);
            TQblReadBuffer arc(f);
            arc.Seek(0, soBeginning);
            // Everything before the old directory start, prefix and local records, is copied
            // unchanged. doCleanUp then writes the new directory and end record, with swAdd and
            // FLeftOutCount zero so that no entry is dropped.
            CopyBytes(arc, out, FCommentCentralOffset);
            const TSwitch saved = FSwitch;
            FSwitch = swAdd;
            FLeftOutCount = 0;
            ok = doCleanUp(out, *list);
            FSwitch = saved;
            out.Flush();
        } catch (...) {
            // On any exception, the temporary file's mode is cleared before the exception is
            // rethrown.
            temp.ClearMode();
            throw;
        }
        // Finish runs only when doCleanUp succeeded; otherwise the temporary file's mode is
        // cleared.
        if (ok) temp.Finish();
        else temp.ClearMode();
    } catch (const EOutputWriteError& e) {
        // A write failure is reported by its code, while any other standard exception only makes
        // the result false.
        ReportWriteFailure(e.Code);
        ok = false;
    } catch (const std::exception&) {
        ok = false;
    }
    return ok;
}

}  // namespace corvaline
