// TZip: the ZIP records of the writer (local and central headers, the
// 64-bit field, the central directory and end record), the reading of an
// existing archive, the copying of kept entries and comment editing.
#include "archive/Qblzip.h"

#include <algorithm>
#include <cstring>
#include <ctime>

#include "archive/Err_msgs.h"
#include "archive/Qblcrypt.h"
#include "archive/Qblfileio.h"
#include "archive/Qblzipout.h"
#include "platform/CodePage.h"
#include "platform/DosTime.h"
#include "platform/FileSys.h"

namespace corvaline {

namespace {

constexpr int64_t k4GiB = int64_t{1} << 32;
constexpr uint16_t kVersion20 = 20;
constexpr int kEndWindow = 32768;
constexpr int64_t kCopyChunk = 1 << 20;

// Takes bits 32 to 47 of the value, and Low32 takes bits 0 to 31. For example, 0x123456789 gives a
// high word of 1 and a low part of 0x23456789. Bits above 47 are dropped by the cast.
uint16_t High16(int64_t v) { return static_cast<uint16_t>(static_cast<uint64_t>(v) >> 32); }
uint32_t Low32(int64_t v) { return static_cast<uint32_t>(static_cast<uint64_t>(v)); }

// Finds the engine's 64-bit field in an extra area: its data offset, or
// std::string::npos.
size_t Find64Field(const std::string& extra) {
    // Walks the extra area as blocks of a 16-bit id, a 16-bit length and that many data bytes. For
    // example, a block of another id with length 2 at offset 0 moves p to 6. If the field's id is
    // then found at 6, the result is 10.
    size_t p = 0;
    while (p + 4 <= extra.size()) {
        const auto* b = reinterpret_cast<const uint8_t*>(extra.data()) + p;
        const uint16_t id = GetLE16(b);
        const uint16_t len = GetLE16(b + 2);
        // A block whose declared length runs past the end of the area stops the walk, so a
        // truncated tail gives npos instead of reading out of range.
        if (p + 4 + len > extra.size()) break;
        if (id == qbl64BitFieldID) return p + 4;
        p += 4 + len;
    }
    return std::string::npos;
}

// High words of the 64-bit field in an extra area (local form: two words,
// central form: three).
T64BitField Parse64Field(const std::string& extra, THeaderType type) {
    // Returned unchanged when the area holds no 64-bit field.
    T64BitField f;
    size_t p = Find64Field(extra);
    if (p == std::string::npos) return f;
    const auto* b = reinterpret_cast<const uint8_t*>(extra.data());
    // The field's length word sits in the two bytes before its data offset. Each high word is read
    // only if that length covers it, so a short field leaves the later words at their defaults.
    const uint16_t len = GetLE16(b + p - 2);
    if (len >= 2) f.PackedHigh = GetLE16(b + p);
    if (len >= 4) f.UnpackedHigh = GetLE16(b + p + 2);
    // Only the central form carries the high word of the local header offset.
    if (type == htCentral && len >= 6) f.OffsetHigh = GetLE16(b + p + 4);
    return f;
}

// Sets the high words of an entry's central 64-bit field, adding the
// field when a high word is needed and it is missing.
void SetCentral64Field(TCompFileInfo& info, const T64BitField& f) {
    size_t p = Find64Field(info.Extra);
    if (p == std::string::npos) {
        // With no field present and all high words zero, the extra area stays as it is, so entries
        // below 4 GiB never gain the field.
        if (f.PackedHigh == 0 && f.UnpackedHigh == 0 && f.OffsetHigh == 0) return;
        uint8_t b[T64BitField::CentralSize];
        f.PackCentral(b);
        info.Extra.append(reinterpret_cast<const char*>(b), sizeof b);
    } else {
        // An existing field is overwritten in place, and only the words its current length covers
        // are written.
        auto* b = reinterpret_cast<uint8_t*>(info.Extra.data());
        const uint16_t len = GetLE16(b + p - 2);
        if (len >= 2) PutLE16(b + p, f.PackedHigh);
        if (len >= 4) PutLE16(b + p + 2, f.UnpackedHigh);
        if (len >= 6) PutLE16(b + p + 4, f.OffsetHigh);
    }
    // Kept in step with the area, because the central header's extra length is later taken from
    // ExtraLen.
    info.ExtraLen = static_cast<uint16_t>(info.Extra.size());
}

// A zero or negative count succeeds without touching the stream.
bool ReadExact(TStream& s, void* buf, int64_t n) { return n <= 0 || s.Read(buf, n) == n; }

bool ReadString(TStream& s, std::string& out, int64_t n) {
    // A negative count yields an empty string and then succeeds through ReadExact.
    out.assign(static_cast<size_t>(std::max<int64_t>(n, 0)), '\0');
    return ReadExact(s, out.data(), n);
}

}  // namespace

// ------------------------------------------------------------------- TZip

TZip::TZip(TComponent* AOwner) : TCompBase(AOwner) { FArcType = atZip; }

TZip::~TZip() = default;

// The argument is ignored, so this class only ever produces ZIP archives.
void TZip::SetArcType(TArcType) { FArcType = atZip; }

// ------------------------------------------------------------ local header

void TZip::InitializeHeader(const THeaderInfo& HI) {
    // Starts from a blank header each time. Method 8 is only a default here, because
    // FillHeaderData sets the real method and flags once the data are written.
    FLocalHeader = TLocalFileHeader{};
    FLocalHeader.Signature = LOCAL_FILE_HEADER_SIGNATURE;
    FLocalHeader.VersionNeeded = kVersion20;
    FLocalHeader.CompressMethod = 8;
    switch (FDateAttribute) {
        case daFileDate: FLocalHeader.DateTime = HI.FileDate; break;
        case daSysDate: FLocalHeader.DateTime = UnixToDosDateTime(std::time(nullptr)); break;
        // Uses the newest date seen when one is set (nonzero); otherwise it falls back to the
        // entry's own date.
        case daMaxFileDate: FLocalHeader.DateTime = FNewestDate ? FNewestDate : HI.FileDate; break;
    }
    // Only the low 32 bits fit the header; the high part is carried later in FLocalField.
    FLocalHeader.UnpackedSize = Low32(HI.UnpackedSize);
}

bool TZip::PackFile(TQblWriteBuffer& Out, int Index, TCompHeaderObj& List) {
    // The header must be prepared before the base class packs the data, because the base writes
    // the local record from FLocalHeader.
    InitializeHeader(GetHeaderInfo(List.Header(Index), List.FileLocationData(Index)));
    // Forcing dtDeflateS for stored entries keeps the deflate variant bits out of the flags built
    // in FillHeaderData.
    if (FCompressMethod == cmStore) FDeflateType = dtDeflateS;
    return TCompBase::PackFile(Out, Index, List);
}

void TZip::FillHeaderData(int64_t UnpackedSize, int64_t PackedSize) {
    // An empty entry whose CRC never left its start value CRC_MASK is stored with CRC 0.
    if (UnpackedSize == 0 && Crc32Val == CRC_MASK) Crc32Val = 0;
    // The counted bytes start behind the local extra field.
    const int extraLen = LocalExtraLength();
    // For example, a count of 1020 with a 20-byte local extra field stores a packed size of 1000.
    PackedSize -= extraLen;
    FLocalHeader.ExtraFieldLength = static_cast<uint16_t>(extraLen);
    FLocalHeader.FileNameLength = static_cast<uint16_t>(FCurArchiveName.size());
    FLocalHeader.UnpackedSize = Low32(UnpackedSize);
    FLocalHeader.Crc32 = Crc32Val;
    FLocalHeader.PackedSize = Low32(PackedSize);
    // Reset first, so high words from the previous entry never carry over. The sizes and the
    // record offset then supply this entry's high words.
    FLocalField = T64BitField{};
    FLocalField.PackedHigh = High16(PackedSize);
    FLocalField.UnpackedHigh = High16(UnpackedSize);
    FLocalField.OffsetHigh = High16(FCurOffset);
    // The flags are rebuilt from scratch, so any bits set earlier in FLocalHeader.Flags are
    // replaced.
    uint16_t flags = FCurEncrypted ? gpfEncrypted : 0;
    if (FCurMethodDeflate) {
        FLocalHeader.CompressMethod = 8;
        if (FDeflateType == dtDeflateX) flags |= gpfDeflateX;
        if (FDeflateType == dtDeflateF) flags |= gpfDeflateF;
    } else {
        FLocalHeader.CompressMethod = 0;
    }
    if (FCurUtf8) flags |= gpfUtf8;
    FLocalHeader.Flags = flags;
}

// Only the low 32 bits of the size reach the header.
void TCompBase::InitializeSize(int64_t Size) { SetLocalUnpackedSize(Size); }

// Header, name and (when needed) the 64-bit field, as one piece.
std::string TZip::LocalRecordBytes() const {
    // The layout is the fixed header, the name, the optional 64-bit field and then the unicode
    // field. The total extra length must equal LocalExtraLength, which the header's extra length
    // was set from.
    std::string rec(TLocalFileHeader::Size, '\0');
    FLocalHeader.Pack(reinterpret_cast<uint8_t*>(rec.data()));
    rec += FCurArchiveName;
    // The header is packed before scrambling, so the plain signature is overwritten by the marked
    // one and only the bytes after it are encoded.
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
    rec += FCurUnicodeField;
    return rec;
}

// Returns the position just behind the record, where the entry's data begin. For example, a record
// at 100 with an 8-byte name and no extra ends at 100 + TLocalFileHeader::Size + 8.
int64_t TZip::WriteLocalRecord(TQblWriteBuffer& Out, int64_t Position) {
    // Provisional: the sizes and the CRC follow once the data are written.
    FLocalHeader.FileNameLength = static_cast<uint16_t>(FCurArchiveName.size());
    FLocalHeader.ExtraFieldLength = static_cast<uint16_t>(LocalExtraLength());
    // The high word of the record's own position is stored in the 64-bit field, which matters only
    // when that field is written (FCurNeeds64).
    FLocalField.OffsetHigh = High16(Position);
    const std::string rec = LocalRecordBytes();
    Out.Seek(Position, soBeginning);
    Out.WriteBuffer(rec.data(), static_cast<int64_t>(rec.size()));
    return Position + static_cast<int64_t>(rec.size());
}

// Overwrites the provisional record with the final sizes and CRC. This relies on the record having
// the same length as when first written, so the name, FCurNeeds64 and the unicode field must not
// change between the two writes.
void TZip::RewriteLocalRecord(TQblWriteBuffer& Out, int64_t Position) {
    const std::string rec = LocalRecordBytes();
    Out.WriteAt(Position, rec.data(), static_cast<int64_t>(rec.size()));
}

int TZip::LocalExtraLength() const {
    // Counts only the local form of the 64-bit field and the unicode field, the same parts
    // LocalRecordBytes appends.
    return (FCurNeeds64 ? T64BitField::LocalSize : 0) + static_cast<int>(FCurUnicodeField.size());
}

void TZip::SetLocalUnpackedSize(int64_t Size) { FLocalHeader.UnpackedSize = Low32(Size); }

uint32_t TZip::CurrentHeaderCrc() const { return FLocalHeader.Crc32; }

// Builds the entry's central header from the finished local header. The entry's extra area is
// rebuilt to mirror the local one, using the central form of the 64-bit field.
void TZip::RefreshHeader(int Index, uint32_t ExtAttr, TCompHeaderObj& List) {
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
    // Extra and RawName from an earlier state of this entry are dropped. With RawName empty,
    // CentralName derives the stored name afresh.
    info.Extra.clear();
    info.ExtraLen = 0;
    info.RawName.clear();
    // The central form also carries the offset high word, which is why it is longer than the local
    // form.
    if (FCurNeeds64) {
        uint8_t f[T64BitField::CentralSize];
        FLocalField.PackCentral(f);
        info.Extra.assign(reinterpret_cast<const char*>(f), sizeof f);
    }
    info.Extra += FCurUnicodeField;
    info.ExtraLen = static_cast<uint16_t>(info.Extra.size());
    h.ExtraFieldLength = info.ExtraLen;
    // The comment length is kept from the entry info, so an existing entry comment survives the
    // refresh.
    h.FileCommentLength = static_cast<uint16_t>(info.CommentLen);
    List.Header(Index) = h;
}

void TZip::WriteZeroByteZipHeader(TQblWriteBuffer& Out) {
    // Holds only the end-record signature, with every count, size and offset zero and no comment.
    uint8_t rec[TEndOfCentralDir::Size] = {};
    PutLE32(rec, END_OF_CENTRAL_DIR_SIGNATURE);
    Out.WriteBuffer(rec, sizeof rec);
}

// ----------------------------------------------------- central directory

// The name bytes of an entry as the central record stores them.
std::string TZip::CentralName(const TCompHeaderObj& List, int Index, bool& Utf8) const {
    // Three sources in order: the raw bytes kept from reading, the stored name of a copied or
    // skipped entry rebuilt from the list name, and the engine's own conversion for new entries.
    const TCompFileInfo& info = List.FileLocationData(Index);
    // RawName is only set when converting the list name back would not reproduce the bytes read,
    // so those bytes are reused verbatim.
    if (!info.RawName.empty()) {
        Utf8 = (List.Header(Index).Flags & gpfUtf8) != 0;
        return info.RawName;
    }
    if (info.Status == hsCopy || info.Status == hsSkip) {
        // Kept as it was read: the flag decides how it is stored.
        Utf8 = (List.Header(Index).Flags & gpfUtf8) != 0;
        std::string n = DOSToUnixFilename(List.FileName(Index));
        if (!Utf8 && FTranslateOemChar) n = AnsiToOem(n);
        return n;
    }
    // ArchiveName also decides whether the name is stored as UTF-8.
    return ArchiveName(List.FileName(Index), Utf8);
}

bool TZip::WriteCentralDirectory(TQblWriteBuffer& Out, TCompHeaderObj& List) {
    // The directory starts where the entry data end, so the offset is taken from the buffer size
    // before seeking to the end.
    FCentralOffset = Out.Size();
    Out.Seek(0, soEnd);
    int written = 0;
    std::string rec;
    for (int i = 0; i < List.Count(); ++i) {
        const TCompFileInfo& info = List.FileLocationData(i);
        // Skipped entries are left out of the directory and so drop out of the archive.
        if (info.Status == hsSkip) continue;
        bool utf8 = false;
        const std::string name = CentralName(List, i, utf8);
        TCentralFileHeader h = List.Header(i);
        h.Signature = CENTRAL_FILE_HEADER_SIGNATURE;
        h.FileNameLength = static_cast<uint16_t>(name.size());
        // The extra length is taken from the entry's current extra bytes rather than the stored
        // header, since MoveEntry or RefreshHeader may have changed them.
        h.ExtraFieldLength = static_cast<uint16_t>(info.Extra.size());
        // Comments are clipped to 65535 bytes. The same clipped count is used when appending, so
        // the declared length and the written bytes agree.
        h.FileCommentLength = static_cast<uint16_t>(std::min<size_t>(info.Comment.size(), 0xFFFF));
        // The UTF-8 flag is set or cleared to match the name bytes that CentralName chose.
        h.Flags = static_cast<uint16_t>(utf8 ? (h.Flags | gpfUtf8) : (h.Flags & ~gpfUtf8));
        rec.assign(TCentralFileHeader::Size, '\0');
        h.Pack(reinterpret_cast<uint8_t*>(rec.data()));
        rec += name;
        rec += info.Extra;
        rec.append(info.Comment, 0, h.FileCommentLength);
        // Entries read with encrypted headers are written back the same way. The signature is
        // marked, and the fixed part, the name and the comment are scrambled, while the extra area
        // between them stays plain.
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
    // Together with FCentralOffset, this feeds the end record written by doCleanUp.
    FCentralSize = Out.Size() - FCentralOffset;
    // False means no entry was written, which doCleanUp turns into the empty archive.
    return written > 0;
}

bool TZip::doCleanUp(TQblWriteBuffer& Out, TCompHeaderObj& List) {
    if (OnProgress) OnProgress(this, 0, 0);
    Out.Seek(0, soEnd);
    // The choice of the 64-bit end record is made from the size before the directory is added. At
    // exactly 4 GiB of entry data, the 64-bit form is already used.
    const bool use64 = Out.Size() >= k4GiB;
    // When a delete removes every entry, nothing further is written.
    if (FSwitch == swDelete && FLeftOutCount == List.Count()) return true;
    if (!WriteCentralDirectory(Out, List)) {
        // Every entry is gone: the archive is the empty archive.
        WriteZeroByteZipHeader(Out);
        return true;
    }
    // Counts the same entries WriteCentralDirectory wrote, namely those not marked hsSkip.
    int count = 0;
    for (int i = 0; i < List.Count(); ++i)
        if (List.FileLocationData(i).Status != hsSkip) ++count;
    const std::string& comment = List.ArchiveComment;
    const auto commentLen = static_cast<uint16_t>(std::min<size_t>(comment.size(), 0xFFFF));
    std::string rec;
    if (use64) {
        TEndOfCentralDir64 e;
        e.EntriesOnThisDisk = e.TotalEntries = static_cast<uint16_t>(count);
        e.CentralDirSize = Low32(FCentralSize);
        // The 64-bit form keeps the full directory offset, which the 32-bit form would truncate
        // past 4 GiB.
        e.CentralDirOffset = static_cast<uint64_t>(FCentralOffset);
        e.CommentLength = commentLen;
        rec.assign(TEndOfCentralDir64::Size, '\0');
        e.Pack(reinterpret_cast<uint8_t*>(rec.data()));
    } else {
        TEndOfCentralDir e;
        e.EntriesOnThisDisk = e.TotalEntries = static_cast<uint16_t>(count);
        e.CentralDirSize = Low32(FCentralSize);
        e.CentralDirOffset = Low32(FCentralOffset);
        e.CommentLength = commentLen;
        rec.assign(TEndOfCentralDir::Size, '\0');
        e.Pack(reinterpret_cast<uint8_t*>(rec.data()));
    }
    // The archive comment follows the end record, clipped to the length the record declares.
    rec.append(comment, 0, commentLen);
    Out.WriteBuffer(rec.data(), static_cast<int64_t>(rec.size()));
    return true;
}

void TZip::doFinish(TCompHeaderObj& List) {
    // The totals cover every entry that stays in the archive, including the copied ones.
    for (int i = 0; i < List.Count(); ++i) {
        const TCompFileInfo& info = List.FileLocationData(i);
        if (info.Status == hsSkip) continue;
        const THeaderInfo hi = GetHeaderInfo(List.Header(i), info);
        FTotalPacked += hi.PackedSize;
        FTotalUnpacked += hi.UnpackedSize;
    }
    // Deleting reports nothing per entry.
    if (FSwitch == swDelete) return;
    for (int i = 0; i < List.Count(); ++i) {
        const TCompFileInfo& info = List.FileLocationData(i);
        if (info.Status != hsAdd) continue;
        // Without a handler the loop ends at the first added entry, since no later one could be
        // reported either.
        if (!OnRead) break;
        FFileName = List.FileName(i);
        OnRead(this, info.Offset, i);
    }
}

// ------------------------------------------------ reading an existing archive

bool TZip::ReadArchive(TQblReadBuffer& Arc, const std::function<bool(const TArcEntry&)>& Take,
                       std::string* Comment) {
    // FPrefixLength is cleared first, so a failed or empty read leaves no prefix from an earlier
    // archive.
    const int64_t size = Arc.GetSize();
    FPrefixLength = 0;
    if (size <= 0) return false;

    // The end record: the last signature in the final 32 KiB that names one.
    const int64_t n = std::min<int64_t>(size, kEndWindow);
    std::vector<uint8_t> win(static_cast<size_t>(n));
    Arc.Seek(size - n, soBeginning);
    if (!ReadExact(Arc, win.data(), n)) return false;
    int64_t endPos = -1;
    bool is64 = false;
    // Scans backward from the last position that still holds a full fixed-size record, so the
    // match nearest the end of the file wins. For example, a 100-byte file starts at 100 -
    // TEndOfCentralDir::Size.
    for (int64_t i = n - TEndOfCentralDir::Size; i >= 0; --i) {
        bool enc = false;
        const uint32_t sig = GetLE32(win.data() + i);
        // The single-byte test rejects most positions cheaply before VerSig checks the whole
        // signature.
        if ((win[static_cast<size_t>(i)] != 0x50) || VerSig(sig, htEnding, enc) != htEnding) continue;
        is64 = is64BitEndingHdr(sig);
        // A 64-bit end record needs more bytes than the short form. A match too near the end to
        // hold one is passed over, and the scan continues toward the front.
        if (is64 && i + TEndOfCentralDir64::Size > n) continue;
        endPos = size - n + i;
        break;
    }

    if (endPos >= 0) {
        const uint8_t* rec = win.data() + (endPos - (size - n));
        bool enc = false;
        // Called again only to learn whether this record is encrypted.
        VerSig(GetLE32(rec), htEnding, enc);
        uint8_t copy[TEndOfCentralDir64::Size];
        const int recLen = is64 ? TEndOfCentralDir64::Size : TEndOfCentralDir::Size;
        std::memcpy(copy, rec, static_cast<size_t>(recLen));
        // The record is decoded in a copy, so the window itself stays untouched.
        if (enc) qblDecodeHeader(copy + 4, recLen - 4);
        int64_t cdOffset, cdSize;
        uint16_t commentLen;
        if (is64) {
            const TEndOfCentralDir64 e = TEndOfCentralDir64::Unpack(copy);
            cdOffset = static_cast<int64_t>(e.CentralDirOffset);
            cdSize = e.CentralDirSize;
            commentLen = e.CommentLength;
        } else {
            const TEndOfCentralDir e = TEndOfCentralDir::Unpack(copy);
            cdOffset = e.CentralDirOffset;
            cdSize = e.CentralDirSize;
            commentLen = e.CommentLength;
        }
        if (Comment != nullptr) {
            Arc.Seek(endPos + recLen, soBeginning);
            // The comment is cut to the bytes actually present after the record, so a declared
            // length past the end of the file does not fail the read.
            const int64_t avail = std::min<int64_t>(commentLen, size - endPos - recLen);
            ReadString(Arc, *Comment, avail);
        }
        // Data in front of an archive whose offsets were not adjusted: the
        // directory then ends right at the end record.
        int64_t adjust = 0;
        // For example, with 100 bytes placed in front, a recorded offset of 5000, a size of 300
        // and the end record at 5400, the directory really starts at 5100. If no central signature
        // is at 5000 but one is at 5100, the adjustment becomes 100.
        const int64_t actual = endPos - cdSize;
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
        // CentralStart later returns this, so comment editing keeps every byte in front of the
        // directory.
        FLastCentralStart = cdOffset + adjust;
        Arc.Seek(cdOffset + adjust, soBeginning);
        bool first = true;
        for (;;) {
            const int64_t start = Arc.Position();
            // Reading stops at the end record, at the first short read, or at the first position
            // without a central signature. Entries read up to that point are kept.
            if (start >= endPos) break;
            TArcEntry e;
            uint8_t h[TCentralFileHeader::Size];
            if (!ReadExact(Arc, h, sizeof h)) break;
            bool henc = false;
            if (VerSig(GetLE32(h), htCentral, henc) != htCentral) break;
            // The fixed part is decoded before unpacking; the name and comment are decoded
            // separately after they are read.
            if (henc) qblDecodeHeader(h + 4, TCentralFileHeader::Size - 4);
            e.Header = TCentralFileHeader::Unpack(h);
            e.HeaderEncrypted = henc;
            if (!ReadString(Arc, e.RawName, e.Header.FileNameLength)) break;
            if (henc) qblDecodeRunning(e.RawName.data(), static_cast<int64_t>(e.RawName.size()));
            if (!ReadString(Arc, e.Extra, e.Header.ExtraFieldLength)) break;
            if (!ReadString(Arc, e.Comment, e.Header.FileCommentLength)) break;
            if (henc) qblDecodeRunning(e.Comment.data(), static_cast<int64_t>(e.Comment.size()));
            e.Field = Parse64Field(e.Extra, htCentral);
            // Combines the 32-bit offset with the field's high word and shifts the result by the
            // prefix adjustment.
            e.LocalOffset = Join64(e.Header.RelativeOffset, e.Field.OffsetHigh) + adjust;
            e.NextPosition = Arc.Position();
            if (first) {
                // The first listed entry's local offset is taken as the length of the data in
                // front of the archive, which CopyPrefix later copies unchanged. A negative value
                // counts as no prefix.
                FPrefixLength = std::max<int64_t>(e.LocalOffset, 0);
                first = false;
            }
            // A false from the callback aborts the whole read and makes the result false.
            if (!Take(e)) return false;
        }
        // An archive with an end record but no entries still counts as read.
        return true;
    }

    // No end record: walk the chain of local records from the start.
    int64_t pos = 0;
    bool any = false;
    // Each record's position is computed from the previous one. Entries whose local header holds
    // no real packed size therefore end the walk at the wrong position, and the next signature
    // check stops it.
    while (pos + TLocalFileHeader::Size <= size) {
        Arc.Seek(pos, soBeginning);
        uint8_t h[TLocalFileHeader::Size];
        if (!ReadExact(Arc, h, sizeof h)) break;
        bool henc = false;
        if (VerSig(GetLE32(h), htLocal, henc) != htLocal) break;
        if (henc) qblDecodeHeader(h + 4, TLocalFileHeader::Size - 4);
        const TLocalFileHeader l = TLocalFileHeader::Unpack(h);
        TArcEntry e;
        e.HeaderEncrypted = henc;
        if (!ReadString(Arc, e.RawName, l.FileNameLength)) break;
        if (henc) qblDecodeRunning(e.RawName.data(), static_cast<int64_t>(e.RawName.size()));
        std::string localExtra;
        if (!ReadString(Arc, localExtra, l.ExtraFieldLength)) break;
        const T64BitField lf = Parse64Field(localExtra, htLocal);
        // A central header is synthesized from the local one. A 64-bit field is added only when
        // some high word is nonzero.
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
        e.LocalOffset = pos;
        e.NextPosition = Arc.Position();
        if (!Take(e)) return false;
        any = true;
        // The next record follows the header, name, extra area and packed data, with the packed
        // size widened by the local field's high word.
        pos += TLocalFileHeader::Size + l.FileNameLength + l.ExtraFieldLength +
               Join64(l.PackedSize, lf.PackedHigh);
    }
    // Where the walk stopped, clamped to the file size, serves as the directory start for comment
    // editing.
    FLastCentralStart = std::min(pos, size);
    // Succeeds only if at least one local record was found.
    return any;
}

bool TZip::ArcToList(TQblReadBuffer& Arc, TCompHeaderObj& List) {
    return ReadArchive(
        Arc,
        [&](const TArcEntry& e) {
            // Every entry starts as hsCopy, so rewriting the archive keeps it unless it is marked
            // otherwise.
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
            if (again != e.RawName) info.RawName = e.RawName;
            // In delete mode, matching names are marked hsSkip and counted. WriteCentralDirectory
            // then leaves them out.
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
    // PrefixLength comes from ReadArchive, as the first entry's local offset.
    const int64_t n = PrefixLength();
    if (n <= 0) return;
    Old.Seek(0, soBeginning);
    CopyBytes(Old, Out, n);
}

void TCompBase::CopyBytes(TQblReadBuffer& From, TQblWriteBuffer& To, int64_t Count) {
    // The 1 MiB buffer is allocated on first use and reused by later copies.
    if (FCopyBuf.empty()) FCopyBuf.resize(static_cast<size_t>(kCopyChunk));
    while (Count > 0) {
        const int64_t n = std::min<int64_t>(Count, static_cast<int64_t>(FCopyBuf.size()));
        // A short read throws, so the destination never receives a partial chunk without an error.
        if (From.Read(FCopyBuf.data(), n) != n) throw EReadError();
        To.WriteBuffer(FCopyBuf.data(), n);
        Count -= n;
    }
}

// Returns the length of the whole local record with its data, or 0 when the header cannot be read
// or has no local signature. CopyEntry treats 0 as failure.
int64_t TZip::GetTotalRecordSize(TQblReadBuffer& Arc, TCompHeaderObj& List, int Index) {
    TCompFileInfo& info = List.FileLocationData(Index);
    Arc.Seek(info.Offset, soBeginning);
    uint8_t h[TLocalFileHeader::Size];
    if (!ReadExact(Arc, h, sizeof h)) return 0;
    bool enc = false;
    if (VerSig(GetLE32(h), htLocal, enc) != htLocal) return 0;
    if (enc) qblDecodeHeader(h + 4, TLocalFileHeader::Size - 4);
    TLocalFileHeader l = TLocalFileHeader::Unpack(h);
    const TCentralFileHeader& c = List.Header(Index);
    // Zero sizes in the local header are taken from the central header instead.
    if (l.PackedSize == 0) l.PackedSize = c.PackedSize;
    if (l.UnpackedSize == 0) l.UnpackedSize = c.UnpackedSize;
    Arc.Seek(l.FileNameLength, soCurrent);
    std::string extra;
    if (!ReadString(Arc, extra, l.ExtraFieldLength)) return 0;
    const T64BitField lf = Parse64Field(extra, htLocal);
    // The local 64-bit field wins when present; otherwise the high word kept from the central
    // directory is used.
    const uint16_t packedHigh = Find64Field(extra) != std::string::npos ? lf.PackedHigh : info.PackedHigh;
    return TLocalFileHeader::Size + l.FileNameLength + l.ExtraFieldLength +
           Join64(l.PackedSize, packedHigh);
}

// Points an entry's central header at its new position.
void TZip::MoveEntry(TCompHeaderObj& List, int Index, int64_t NewOffset) {
    TCompFileInfo& info = List.FileLocationData(Index);
    List.Header(Index).RelativeOffset = Low32(NewOffset);
    T64BitField f;
    f.PackedHigh = info.PackedHigh;
    f.UnpackedHigh = info.UnpackedHigh;
    f.OffsetHigh = High16(NewOffset);
    // SetCentral64Field adds the field only when a high word is needed, so the header's extra
    // length is synced from the entry info afterward.
    SetCentral64Field(info, f);
    List.Header(Index).ExtraFieldLength = info.ExtraLen;
    // info.Offset must change last, because the caller reads the old offset before calling this.
    info.Offset = NewOffset;
}

bool TZip::CopyEntry(TQblReadBuffer& Arc, TQblWriteBuffer& Out, TCompHeaderObj& List, int Index) {
    // The size is measured at the old offset before MoveEntry replaces it.
    const int64_t len = GetTotalRecordSize(Arc, List, Index);
    if (len <= 0) return false;
    const int64_t from = List.FileLocationData(Index).Offset;
    Out.Seek(0, soEnd);
    // The end of the output is where the copy lands. The record bytes themselves are copied
    // unchanged, including the old local offset high word inside a local 64-bit field.
    MoveEntry(List, Index, Out.Size());
    Arc.Seek(from, soBeginning);
    CopyBytes(Arc, Out, len);
    return true;
}

bool TZip::doPCopy(TQblReadBuffer& Arc, TQblWriteBuffer& Out, TCompHeaderObj& List, int Index) {
    TCompFileInfo& info = List.FileLocationData(Index);
    const int64_t from = info.Offset;
    Arc.Seek(from, soBeginning);
    uint8_t h[TLocalFileHeader::Size];
    bool enc = false;
    if (!ReadExact(Arc, h, sizeof h)) {
        RaiseErrorStr(FArchiveFile, List.FileName(Index), "0", ecWriteError);
        throw EReadError();
    }
    // A local header with encrypted headers, or no local header at all, cannot be rewritten here.
    // False is returned without writing anything.
    if (VerSig(GetLE32(h), htLocal, enc) != htLocal || enc) {
        // Not a plain local header here: keep the entry under its old name.
        return false;
    }
    TLocalFileHeader l = TLocalFileHeader::Unpack(h);
    const TCentralFileHeader& c = List.Header(Index);
    if (l.PackedSize == 0) l.PackedSize = c.PackedSize;
    bool utf8 = false;
    // The name is rebuilt from the list name. Clearing RawName makes CentralName produce the same
    // bytes for the central record.
    const std::string name = ArchiveName(List.FileName(Index), utf8);
    info.RawName.clear();
    l.FileNameLength = static_cast<uint16_t>(name.size());
    l.Flags = static_cast<uint16_t>(utf8 ? (l.Flags | gpfUtf8) : (l.Flags & ~gpfUtf8));
    TCentralFileHeader& ch = List.Header(Index);
    // The central flag is kept in step with the local one, so both records describe the new name
    // the same way.
    ch.Flags = static_cast<uint16_t>(utf8 ? (ch.Flags | gpfUtf8) : (ch.Flags & ~gpfUtf8));
    // The entry is kept as a renamed copy; it now stores its new name.
    info.Status = hsAdd == info.Status ? hsAdd : hsRename;

    Out.Seek(0, soEnd);
    // MoveEntry runs before any bytes are written, so the end of the output is the new record's
    // offset.
    MoveEntry(List, Index, Out.Size());
    uint8_t nh[TLocalFileHeader::Size];
    l.Pack(nh);
    Out.WriteBuffer(nh, sizeof nh);
    Out.WriteBuffer(name.data(), static_cast<int64_t>(name.size()));
    // The old name length comes from the raw header bytes, because the unpacked header now holds
    // the new name's length. It is needed to find the extra area behind the old name.
    const uint16_t oldNameLen = GetLE16(h + 26);
    Arc.Seek(from + TLocalFileHeader::Size + oldNameLen, soBeginning);
    try {
        // Copies the extra area and the packed data unchanged behind the new name.
        CopyBytes(Arc, Out, l.ExtraFieldLength + Join64(l.PackedSize, info.PackedHigh));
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
    // Entries are numbered from 1 in the order read. Each call receives the stream position just
    // behind that entry's record.
    int n = 0;
    return ReadArchive(
        Arc,
        [&](const TArcEntry& e) {
            // Cancelling makes the callback return false, which ends the read.
            if (GetCancel()) return false;
            FFileName = UnixToDosFilename(NameFromArchive(
                e.RawName, (e.Header.Flags & gpfUtf8) != 0, FTranslateOemChar));
            OnRead(this, e.NextPosition, ++n);
            return true;
        },
        nullptr);
}

void TCompBase::ReadArchiveEntries() {
    // An OnRead handler is required, because ReadEntries calls it unconditionally.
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
    // ReadEntries ignores the list, so an empty one is passed.
    TCompHeaderObj none;
    ReadEntries(arc, none);
}

// ---------------------------------------------------------------- comments

int TCompBase::CommentObjInit() {
    // The base class supports no comment editing; every comment method only raises
    // ecInvalidArcType.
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
    // A fresh list replaces any earlier one, so an unfinished edit is discarded.
    FCommentList = std::make_unique<TCompHeaderObj>();
    TFileStream32 f(FArchiveFile, fmOpenRead | fmShareDenyWrite);
    if (FArchiveFile.empty() || !f.IsOpen()) {
        RaiseErrorStr(FArchiveFile, "", "0", ecOpenError);
        FCommentList.reset();
        return 0;
    }
    TQblReadBuffer arc(f);
    const TSwitch saved = FSwitch;
    // Reading with swAdd keeps ArcToList from marking entries hsSkip, so every entry stays in the
    // rewritten directory.
    FSwitch = swAdd;
    const bool ok = ArcToList(arc, *FCommentList);
    FSwitch = saved;
    FCommentCentralOffset = ok ? CentralStart(arc) : 0;
    if (!ok) {
        RaiseErrorStr(FArchiveFile, "", "0", ecOpenError);
        FCommentList.reset();
        return 0;
    }
    // Starts as unmodified, so CommentObjDone rewrites nothing unless a comment actually changes.
    FCommentList->Modified = false;
    return FCommentList->Count();
}

std::string TZip::GetArchiveComment() { return FCommentList ? FCommentList->ArchiveComment : ""; }

void TZip::SetArchiveComment(const std::string& Comment) {
    // The comparison uses the unclipped text, so a longer text that clips to the stored comment
    // still marks the list modified.
    if (!FCommentList || FCommentList->ArchiveComment == Comment) return;
    FCommentList->ArchiveComment = Comment.substr(0, 0xFFFF);
    FCommentList->Modified = true;
}

std::string TZip::GetComment(int Index, std::string* EntryName) {
    // Without an open list or with an index out of range, the result is empty and EntryName is
    // left untouched.
    if (!FCommentList || Index < 0 || Index >= FCommentList->Count()) return "";
    if (EntryName != nullptr) *EntryName = FCommentList->FileName(Index);
    return FCommentList->FileLocationData(Index).Comment;
}

void TZip::SetComment(int Index, const std::string& Comment) {
    if (!FCommentList || Index < 0 || Index >= FCommentList->Count()) return;
    TCompFileInfo& info = FCommentList->FileLocationData(Index);
    if (info.Comment == Comment) return;
    info.Comment = Comment.substr(0, 0xFFFF);
    info.CommentLen = static_cast<uint32_t>(info.Comment.size());
    // The header length is synced, although WriteCentralDirectory recomputes it from the comment
    // itself.
    FCommentList->Header(Index).FileCommentLength = static_cast<uint16_t>(info.CommentLen);
    FCommentList->Modified = true;
}

int64_t TZip::CentralStart(TQblReadBuffer&) const {
    // The directory starts where the first central record was read from:
    // the recorded offset plus the adjustment for data in front.
    return FLastCentralStart;
}

bool TZip::CommentObjDone() {
    // Taking ownership releases the list on every return path, so each edit session ends here.
    std::unique_ptr<TCompHeaderObj> list = std::move(FCommentList);
    // Nothing is written without a list, without a change, or when cancelled.
    if (!list || !list->Modified || GetCancel()) return false;
    bool ok = false;
    try {
        TFileStream32 f(FArchiveFile, fmOpenRead | fmShareDenyWrite);
        if (!f.IsOpen()) {
            RaiseErrorStr(FArchiveFile, "", "0", ecOpenError);
            return false;
        }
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
            // Everything in front of the directory is copied byte for byte. The entry offsets
            // therefore stay valid, and only the directory and end record are rebuilt.
            CopyBytes(arc, out, FCommentCentralOffset);
            const TSwitch saved = FSwitch;
            FSwitch = swAdd;
            // swAdd and a zero FLeftOutCount keep doCleanUp's delete shortcut from firing, so the
            // directory is always written.
            FLeftOutCount = 0;
            ok = doCleanUp(out, *list);
            FSwitch = saved;
            out.Flush();
        } catch (...) {
            // On any failure while writing, ClearMode is called on the temporary file before the
            // error moves on.
            temp.ClearMode();
            throw;
        }
        // The temporary file is finished only when doCleanUp succeeded.
        if (ok) temp.Finish();
        else temp.ClearMode();
    } catch (const EOutputWriteError& e) {
        // A write failure is reported with its code. Other standard exceptions just make the
        // result false.
        ReportWriteFailure(e.Code);
        ok = false;
    } catch (const std::exception&) {
        ok = false;
    }
    return ok;
}

}  // namespace corvaline
