/*
 * TUnZip reads ZIP archives. ExtractIT collects the selected entries into FHeaderObj, either from
 * the central directory (BuildHeadArray) or, when the header state is htLocal, by walking local
 * headers from the front (RecoveryBuildHeadArray). ProcessList then reads each entry's local
 * header and passes it to OpenAndExtractFile. ExtractFile decodes an entry's data using the
 * FInflateRec, FDataStart and window that ProcessList and ReadLocalEntry leave, dispatching to
 * Unstore, the inflaters or the legacy decoder. ListEntries runs the same builders with FListing
 * set, which collects entry details without extracting. FHeaderObj, FWindow, FBlock and FInflaters
 * live for one run and are released at its end.
 */
#include "archive/Qblunzip.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <map>
#include <vector>

#include "archive/Qblcompstreams.h"
#include "archive/Qblcrypt.h"
#include "archive/Qblfilescan.h"
#include "archive/Qblinflate.h"
#include "archive/Qbllegacy.h"
#include "archive/Qblunread.h"
#include "platform/CodePage.h"

namespace corvaline {

namespace {

// Stored and inflated data move in blocks of this size: big writes, and
// zlib copies less of each block into its own window.
constexpr int64_t kBlock = 256 * 1024;

// The maximum of two packed DOS date/time values taken as signed 32-bit
// numbers (time in the low half, date in the high half).
uint32_t NewerDate(uint32_t a, uint32_t b) {
    // Comparing as signed 32-bit numbers with the date in the high half orders by date first, then
    // by time.
    return static_cast<int32_t>(b) > static_cast<int32_t>(a) ? b : a;
}

bool EndsWithSeparator(const std::string& s) { return !s.empty() && s.back() == '/'; }

}  // namespace

TUnZip::TUnZip(TComponent* AOwner) : TUnBase(AOwner) {}

TUnZip::~TUnZip() = default;

// ------------------------------------------------------------ names

int64_t TUnZip::ReadFilename(TStream& Stream, std::string& Name, int Length, bool Enciphered) {
    // The buffer is zeroed and at most 255 bytes are read, so strnlen always finds the end within
    // the bytes read.
    char buf[256] = {};
    // A negative length reads nothing; longer names are cut to 255 bytes.
    const int take = std::min(std::max(Length, 0), 255);
    int64_t n = take > 0 ? Stream.Read(buf, take) : 0;
    if (n < 0) n = 0;
    // An enciphered name may hold any byte, NUL included: it is deciphered
    // before a NUL may end it.
    if (Enciphered) DecodeFilename(buf, n);
    Name.assign(buf, strnlen(buf, static_cast<size_t>(n)));  // a NUL ends the name
    // The rest of a long name is skipped, so the stream ends behind the whole name. For example, a
    // Length of 300 reads 255 bytes and seeks 45 forward.
    if (Length > take) Stream.Seek(Length - take, soCurrent);
    // Returns the bytes read, not Length.
    return n;
}

std::string TUnZip::ConvertName(const std::string& Raw, uint16_t Flags, uint16_t MadeBy) const {
    // Plain ASCII reads the same in every code page.
    bool ascii = true;
    for (unsigned char c : Raw)
        if (c >= 0x80) {
            ascii = false;
            break;
        }
    // Names without bytes of 0x80 or above skip all decoding.
    if (ascii) return UnixToDosFilename(Raw);
    std::string name;
    // A high byte of 3 in "version made by" is the ZIP value for a Unix host.
    const bool fromUnix = (MadeBy >> 8) == 3;
    // The UTF-8 flag, or a Unix-made name that is valid UTF-8, decodes as UTF-8. Every other name
    // goes through the code page, with FTranslateOemChar passed along.
    if ((Flags & gpfUtf8) || (fromUnix && IsValidUtf8(Raw)))
        name = NameFromArchive(Raw, true, FTranslateOemChar);
    else
        name = NameFromArchive(Raw, false, FTranslateOemChar);
    return UnixToDosFilename(name);
}

// Methods 2 to 5 read as Reduced1 to Reduced4. Deflate and Deflate64 pass flag bits 1 and 2, the
// ZIP compression option bits. Unknown numbers give "Unk" plus the number.
std::string TUnZip::MethodName(uint16_t Method, uint16_t Flags) {
    switch (Method) {
        case 0: return "Stored";
        case 1: return "Shrunk";
        case 2: case 3: case 4: case 5: return "Reduced" + std::to_string(Method - 1);
        case 6: return "Imploded";
        case 8: return GetDeflateMethodStr(Flags & 6);
        case 9: return GetDeflateMethodStr64(Flags & 6);
        default: return "Unk" + std::to_string(Method);
    }
}

bool TUnZip::ClaimRange(int64_t Offset, int64_t Length) {
    // Ranges are half-open, and a zero length still claims one byte, so two empty entries at one
    // offset collide.
    const int64_t end = Offset + std::max<int64_t>(Length, 1);
    // Directories list their entries in file order: then the new range
    // starts behind every range claimed so far.
    if (Offset >= FClaimedEnd) {
        // The fast path appends. For example, after claiming [0,100), a claim at offset 100 is
        // past FClaimedEnd 100 and is added directly.
        FClaimed.emplace_hint(FClaimed.end(), Offset, end);
        FClaimedEnd = end;
        return true;
    }
    // lower_bound finds the first range starting at or after Offset. A clash is either that range
    // starting before end, or the range before it ending after Offset. For example, with [0,100)
    // and [200,300) claimed, [150,210) is refused. A range accepted here always ends at or before
    // an existing range's start, so FClaimedEnd stays the largest end.
    auto next = FClaimed.lower_bound(Offset);
    if (next != FClaimed.end() && next->first < end) return false;
    if (next != FClaimed.begin() && std::prev(next)->second > Offset) return false;
    FClaimed.emplace_hint(next, Offset, end);
    return true;
}

bool TUnZip::Selected(const std::string& Name) {
    // The matcher may rewrite a mask it tried (a "." appended); it works on
    // a copy, so that one entry's test cannot change what selects the next.
    if (!(FSpecScratch == FFileSpec)) FSpecScratch.Assign(FFileSpec);
    return CheckWildCard2(Name, FSpecScratch, &FExcludeSpec, FRecurseDirs);
}

void TUnZip::AddTotals(uint32_t DateTime, int64_t Packed, int64_t Unpacked, uint16_t Flags) {
    // The newest date, packed total and unpacked total accumulate over every entry added.
    FNewestDate = NewerDate(FNewestDate, DateTime);
    FTotalPacked += Packed;
    FTotalUnpacked += Unpacked;
    // Encrypted entries count qblEncryptHeaderSize fewer packed bytes, since that header precedes
    // their data.
    if (Flags & gpfEncrypted) FTotalPacked -= qblEncryptHeaderSize;
}

// ------------------------------------------------------------ entry list

void TUnZip::ExtractIT(TArchiveReadStream& ArchiveStream, TStream* /*OutStream*/) {
    // The header list and the window over the archive are created for this run only.
    FHeaderObj = std::make_unique<TUnBaseHeaderObj>();
    FWindow = std::make_unique<TArchiveWindow>(ArchiveStream);
    try {
        // With header state htLocal, entries come from a walk of local headers; otherwise they
        // come from the central directory. In either case ProcessList runs only when something was
        // selected.
        if (FHeaderState == THeaderTypeState{htLocal}) {
            if (RecoveryBuildHeadArray(ArchiveStream) > 0) ProcessList(ArchiveStream, true);
        } else {
            if (BuildHeadArray(ArchiveStream) > 0) ProcessList(ArchiveStream, false);
        }
    } catch (...) {
    }
    // Cleanup runs whether or not building or processing threw, since every exception is swallowed
    // above. Swapping FBlock with an empty vector frees its memory, which clear() would keep.
    for (auto& inflater : FInflaters) inflater.reset();
    FWindow.reset();
    std::vector<uint8_t>().swap(FBlock);
    FHeaderObj.reset();
}

int TUnZip::BuildHeadArray(TArchiveReadStream& ArchiveStream) {
    TTimerSuspend suspend(FTimer);
    // Claimed ranges start empty for each build, so a previous run cannot refuse this run's
    // entries.
    FClaimed.clear();
    FClaimedEnd = 0;
    if (FCentralDirOffset < 0) return 0;
    const bool end64 = EndRecordIs64();
    const int thisDisk = end64 ? FEndRecord64.NumberOfThisDisk : FEndRecord.NumberOfThisDisk;
    const int dirDisk = end64 ? FEndRecord64.DiskWithCentralDir : FEndRecord.DiskWithCentralDir;
    // For example, with the directory starting on disk 0 and this being disk 2, passes is 3. A
    // directory disk after this disk gives no passes at all.
    const int passes = thisDisk >= dirDisk ? thisDisk - dirDisk + 1 : 0;

    int64_t pos = FCentralDirOffset;
    uint8_t rec[TCentralFileHeader::Size];
    auto readRecord = [&]() {
        // The record is zeroed first, so a short read at the end leaves a zero signature and ends
        // the loop below.
        std::memset(rec, 0, sizeof rec);
        ArchiveStream.Seek(pos, soBeginning);
        ArchiveStream.Read(rec, sizeof rec);
    };
    for (int pass = 0; pass < passes && !GetCancel(); ++pass) {
        readRecord();
        bool marked = false;
        while (VerSig(GetLE32(rec), htCentral, marked) == htCentral && !GetCancel()) {
            // When VerSig reports the header as enciphered, everything after the 4-byte signature
            // is deciphered before unpacking.
            if (marked) DecodeHeader(rec + 4, TCentralFileHeader::Size - 4);
            const TCentralFileHeader h = TCentralFileHeader::Unpack(rec);
            std::string raw;
            ReadFilename(ArchiveStream, raw, h.FileNameLength, marked);
            // The extra field starts behind the whole name, however long.
            ArchiveStream.Seek(pos + TCentralFileHeader::Size + h.FileNameLength, soBeginning);
            // The extra field supplies the high halves of sizes and offset for Zip64 entries.
            const T64BitField field = Read64BitFieldHdr(ArchiveStream, h.ExtraFieldLength, htCentral);
            FStoredName = ConvertName(raw, h.Flags, h.VersionMadeBy);

            if (Selected(FStoredName)) {
                TUnBaseFileInfo loc;
                loc.Attr = h.ExternalAttributes;
                // DiskNum is stored 1-based; ProcessList compares it with this disk plus one.
                loc.DiskNum = static_cast<uint16_t>(h.DiskNumberStart + 1);
                // The high half of the offset is used only when the end record is Zip64.
                // FOffsetAdjust is added to every offset.
                loc.Offset = Join64(h.RelativeOffset, end64 ? field.OffsetHigh : 0) + FOffsetAdjust;
                bool keep = true;
                // For archive types atZipDS and atZipMV, the local header is not checked or
                // claimed here.
                if (FArcType != atZipDS && FArcType != atZipMV) {
                    uint8_t local[TLocalFileHeader::Size] = {};
                    bool m = false;
                    ArchiveStream.Seek(loc.Offset, soBeginning);
                    // The claimed span covers the local header plus the packed data, with a
                    // negative size counting as zero.
                    const int64_t span = TLocalFileHeader::Size + std::max<int64_t>(Join64(h.PackedSize, field.PackedHigh), 0);
                    // Any of four failures drops the entry: a negative offset, a short read, a
                    // wrong signature, or a range overlapping an earlier entry's. The error is
                    // reported and the walk moves on to the next record.
                    if (loc.Offset < 0 || ArchiveStream.Read(local, sizeof local) != sizeof local ||
                        VerSig(GetLE32(local), htLocal, m) != htLocal || !ClaimRange(loc.Offset, span)) {
                        // Not a local header, or one that another entry of
                        // the directory already uses (entries that share
                        // their data would expand a small archive without
                        // end).
                        RaiseErrorStr(FStoredName, "", "0", ecBadFileHeader);
                        keep = false;
                    }
                }
                // An entry counts toward the totals and the listing only when FHeaderObj accepts
                // it.
                if (keep && FHeaderObj->AddItem(loc, rec, TCentralFileHeader::Size)) {
                    const int64_t packed = Join64(h.PackedSize, field.PackedHigh);
                    const int64_t unpacked = Join64(h.UnpackedSize, field.UnpackedHigh);
                    AddTotals(h.DateTime, packed, unpacked, h.Flags);
                    if (FListing) {
                        TZipEntryInfo info;
                        info.Name = FStoredName;
                        info.Header = h;
                        info.PackedSize = packed;
                        info.UnpackedSize = unpacked;
                        // An entry is a folder by its directory attribute or by a name ending in
                        // "/".
                        info.IsFolder = (h.ExternalAttributes & faDirectory) || EndsWithSeparator(FStoredName);
                        FListing->push_back(std::move(info));
                    }
                }
            }
            if (GetCancel()) break;
            // The next record follows the header, name, extra field and comment.
            pos += TCentralFileHeader::Size + h.FileNameLength + h.ExtraFieldLength + h.FileCommentLength;
            readRecord();
        }
    }
    // Swapping with an empty map frees the claims' memory.
    std::map<int64_t, int64_t>().swap(FClaimed);
    return FHeaderObj->count();
}

int TUnZip::RecoveryBuildHeadArray(TArchiveReadStream& ArchiveStream) {
    TTimerSuspend suspend(FTimer);
    // The handler starts with cancel set, so it must clear cancel for the walk to go on. With no
    // handler, the walk goes on.
    if (OnCorruptZipHeader) {
        bool cancel = true;
        OnCorruptZipHeader(this, FHeaderState, cancel);
        if (cancel) return 0;
    }
    // The walk starts at FCentralDirOffset, or at 0 when that offset is negative.
    int64_t p = std::max<int64_t>(FCentralDirOffset, 0);
    uint8_t rec[TLocalFileHeader::Size];
    auto readAt = [&](int64_t at) {
        std::memset(rec, 0, sizeof rec);
        ArchiveStream.Seek(at, soBeginning);
        return ArchiveStream.Read(rec, sizeof rec) == static_cast<int64_t>(sizeof rec);
    };
    bool got = readAt(p);
    // A SPANNED_SIGNATURE at the start is skipped, so the first local header is read 4 bytes
    // later.
    if (got && GetLE32(rec) == SPANNED_SIGNATURE) {
        p += 4;
        got = readAt(p);
    }
    bool marked = false;
    while (got && VerSig(GetLE32(rec), htLocal, marked) == htLocal && !GetCancel()) {
        if (marked) DecodeHeader(rec + 4, TLocalFileHeader::Size - 4);
        const TLocalFileHeader h = TLocalFileHeader::Unpack(rec);
        std::string raw;
        ReadFilename(ArchiveStream, raw, h.FileNameLength, marked);
        ArchiveStream.Seek(p + TLocalFileHeader::Size + h.FileNameLength, soBeginning);
        const T64BitField field = Read64BitFieldHdr(ArchiveStream, h.ExtraFieldLength, htLocal);
        // A local header has no "version made by", so only the UTF-8 flag can select UTF-8 here.
        FStoredName = ConvertName(raw, h.Flags, 0);
        const int64_t packed = Join64(h.PackedSize, field.PackedHigh);
        const int64_t unpacked = Join64(h.UnpackedSize, field.UnpackedHigh);
        // Entries with empty names are skipped, but the walk still steps over their data.
        if (!FStoredName.empty() && Selected(FStoredName)) {
            TUnBaseFileInfo loc;
            loc.Attr = 0;
            loc.DiskNum = 1;
            loc.Offset = p;
            if (FHeaderObj->AddItem(loc, nullptr, 0)) {
                AddTotals(h.DateTime, packed, unpacked, h.Flags);
                if (FListing) {
                    TZipEntryInfo info;
                    info.Name = FStoredName;
                    info.Header = TCentralFileHeader::FromLocal(h, 0);
                    // The offset is cut to 32 bits to fit the central header's field.
                    info.Header.RelativeOffset = static_cast<uint32_t>(p);
                    info.PackedSize = packed;
                    info.UnpackedSize = unpacked;
                    info.IsFolder = EndsWithSeparator(FStoredName);
                    info.FromLocalHeader = true;
                    FListing->push_back(std::move(info));
                }
            }
        }
        // The next header is expected right behind this entry's data. The walk ends at the first
        // place where no local header signature is found, or where a full header cannot be read.
        p += TLocalFileHeader::Size + std::max<int64_t>(packed, 0) + h.FileNameLength + h.ExtraFieldLength;
        got = readAt(p);
    }
    return FHeaderObj->count();
}

int TUnZip::ListEntries(std::vector<TZipEntryInfo>& Entries) {
    Entries.clear();
    // Without an archive name, the error is reported and nothing is listed.
    if (FArchiveFile.empty()) {
        RaiseErrorStr("", "", "0", ecFileNotFound);
        return 0;
    }
    TFileStream32 file(FArchiveFile, fmOpenRead | fmShareDenyWrite);
    if (!file.IsOpen()) {
        RaiseErrorStr(FArchiveFile, "", "0", ecOpenError);
        return 0;
    }
    // The read stream uses the file's descriptor. It is destroyed before `file`, which closes the
    // descriptor.
    TArchiveReadStream arc(file.Handle());
    ResetRunState();
    FHeaderObj = std::make_unique<TUnBaseHeaderObj>();
    // FListing points to the caller's vector only during this call. It is cleared before
    // returning, so a later extraction never writes into it.
    FListing = &Entries;
    try {
        if (FHeaderState == THeaderTypeState{htLocal}) {
            // Listing only reads: no question about the damaged directory.
            auto saved = std::move(OnCorruptZipHeader);
            OnCorruptZipHeader = nullptr;
            try {
                RecoveryBuildHeadArray(arc);
            } catch (...) {
            }
            // The handler is restored even when the walk throws, because the inner catch swallows
            // the exception.
            OnCorruptZipHeader = std::move(saved);
        } else {
            BuildHeadArray(arc);
        }
    } catch (...) {
    }
    FListing = nullptr;
    FHeaderObj.reset();
    // Returns how many entries were listed, whatever the builders returned.
    return static_cast<int>(Entries.size());
}

// ------------------------------------------------------------ entries

bool TUnZip::ReadLocalEntry(TArchiveReadStream& ArchiveStream, int64_t Offset, TLocalFileHeader& Header,
                            std::string& RawName, T64BitField& Field, bool& SignatureOk) {
    // The record is zeroed, so a short read unpacks as zeros instead of stale bytes.
    uint8_t rec[TLocalFileHeader::Size] = {};
    ArchiveStream.Seek(Offset, soBeginning);
    const bool got = ArchiveStream.Read(rec, sizeof rec) == static_cast<int64_t>(sizeof rec);
    bool marked = false;
    // SignatureOk is false on a short read or a wrong signature. The header is still unpacked and
    // the name read, and ProcessList goes on with the entry either way.
    SignatureOk = got && VerSig(GetLE32(rec), htLocal, marked) == htLocal;
    if (marked) DecodeHeader(rec + 4, TLocalFileHeader::Size - 4);
    Header = TLocalFileHeader::Unpack(rec);
    FLocalRecord = Header;
    ReadFilename(ArchiveStream, RawName, Header.FileNameLength, marked);
    ArchiveStream.Seek(Offset + TLocalFileHeader::Size + Header.FileNameLength, soBeginning);
    Field = Read64BitFieldHdr(ArchiveStream, Header.ExtraFieldLength, htLocal);
    // FDataStart is where the entry's data begins; ExtractFile bounds the decoders' window with
    // it.
    FDataStart = Offset + TLocalFileHeader::Size + Header.FileNameLength + Header.ExtraFieldLength;
    ArchiveStream.Seek(FDataStart, soBeginning);
    // Returns whether the full fixed header was read.
    return got;
}

void TUnZip::ProcessList(TArchiveReadStream& ArchiveStream, bool LocalWalk) {
    // FBytesLeft counts down from the total unpacked size as the decoders produce data.
    FBytesLeft = FTotalUnpacked;
    bool volumeReported = false;
    for (int i = 0; i < FHeaderObj->count(); ++i) {
        if (GetCancel()) break;
        const TUnBaseFileInfo loc = FHeaderObj->FileLocationData(i);
        // Entries on another volume of a multi-volume set would need that
        // volume; this reader reads the volume it has (the one holding the
        // directory) and stops at the first entry that lives elsewhere.
        if (FArcType == atZipMV || FArcType == atZipDS) {
            const int thisDisk = EndRecordIs64() ? FEndRecord64.NumberOfThisDisk : FEndRecord.NumberOfThisDisk;
            // The local walk stored every DiskNum as 1, so it skips this check.
            if (!LocalWalk && loc.DiskNum != thisDisk + 1) {
                if (!volumeReported) {
                    RaiseErrorStr(GetNextVolumeName(FArchiveFile, loc.DiskNum), "OnNextVolume",
                                  IntToStr(loc.DiskNum), ecEventNotAssigned);
                    *FCancelPtr = 1;  // after the report, which would otherwise read "User canceled"
                    volumeReported = true;
                }
                break;
            }
        }
        TLocalFileHeader lh;
        std::string raw;
        T64BitField field;
        bool sigOk = false;
        ReadLocalEntry(ArchiveStream, loc.Offset, lh, raw, field, sigOk);

        uint16_t madeBy = 0;
        uint32_t centralCrc = 0;
        int64_t centralPacked = 0;
        if (!LocalWalk) {
            // Method, flags, date and the low halves of the sizes come from the central record
            // stored while building. The high halves come from the local header's extra field,
            // which was read just above.
            const uint8_t* c = FHeaderObj->CentralData(i);
            const TCentralFileHeader ch = TCentralFileHeader::Unpack(c);
            FCentralRecord = ch;
            FInflateRec.BitFlag = ch.Flags;
            FInflateRec.CompressType = ch.CompressMethod;
            FInflateRec.PackedSize = Join64(ch.PackedSize, field.PackedHigh);
            FInflateRec.UnpackedSize = Join64(ch.UnpackedSize, field.UnpackedHigh);
            FEntryDate = ch.DateTime;
            madeBy = ch.VersionMadeBy;
            centralCrc = ch.Crc32;
            centralPacked = FInflateRec.PackedSize;
        } else {
            // Without a central record, the local header supplies everything. madeBy and
            // centralCrc stay 0.
            FInflateRec.BitFlag = lh.Flags;
            FInflateRec.CompressType = lh.CompressMethod;
            FInflateRec.PackedSize = Join64(lh.PackedSize, field.PackedHigh);
            FInflateRec.UnpackedSize = Join64(lh.UnpackedSize, field.UnpackedHigh);
            FEntryDate = lh.DateTime;
        }
        // VerifyPassword uses these local header values.
        FLocalFlags = lh.Flags;
        FLocalCrc = lh.Crc32;
        FLocalDate = lh.DateTime;

        FStoredName = ConvertName(raw, lh.Flags, madeBy);
        // SetFilename runs for disk extraction or a local walk; other targets take the stored name
        // as it is.
        if (FExtractTarget == etDisk || LocalWalk)
            SetFilename(FStoredName);
        else
            FFileName = FStoredName;
        // Targets other than disk never mark a name as unsafe.
        if (FExtractTarget != etDisk) FNameUnsafe = false;

        // For Unix-made entries, the file type is the POSIX type field in the upper 16 bits of the
        // external attributes; 0040000 is a directory.
        const uint32_t unixType = (madeBy >> 8) == 3 ? (loc.Attr >> 16) & 0170000 : 0;
        const bool isFolder = (loc.Attr & faDirectory) != 0 || unixType == 0040000 || EndsWithSeparator(FStoredName);
        OpenAndExtractFile(ArchiveStream, loc.Attr, isFolder, lh.Crc32, centralCrc, centralPacked, madeBy);
    }
}

bool TUnZip::VerifyPassword(uint8_t* Header) {
    // The check is made against the local header's flags, CRC and date, whatever the central
    // record holds.
    return decrypt_pw(Header, FLocalFlags, FLocalCrc, FLocalDate, FPassword);
}

// ------------------------------------------------------------ decoding

void TUnZip::ExtractFile(TArchiveReadStream& ArchiveStream, TStream* OutStream) {
    TInflateRec rec = FInflateRec;
    // The running CRC is reset for each entry.
    Crc32Val = CRC_MASK;
    // The decoders see the entry's data only, never what follows it.
    TArchiveWindow& data = *FWindow;
    // ReadLocalEntry left the stream at the data start. For example, with FDataStart 1000 and a
    // packed size of 500, the decoders see offsets 1000 to 1500.
    data.SetWindow(ArchiveStream.Position(), FDataStart + std::max<int64_t>(rec.PackedSize, 0));
    // For encrypted entries, the packed size passed on excludes the encryption header, which still
    // lies inside the window.
    if (rec.BitFlag & gpfEncrypted) rec.PackedSize -= qblEncryptHeaderSize;
    try {
        switch (rec.CompressType) {
            case 0: Unstore(data, OutStream, rec); break;
            case 8: ExtractInflate32(data, OutStream, rec); break;
            case 9: ExtractInflate64(data, OutStream, rec); break;
            case 1: case 2: case 3: case 4: case 5: case 6:
                ExtractLegacy(data, OutStream, rec);
                break;
            // An unknown method reports the error and marks the entry failed.
            default:
                RaiseErrorStr(FFileName, "", "0", ecUnsupportedMethod);
                FEntryFailed = true;
                break;
        }
    } catch (...) {
        // The decoding of this entry ends; its check decides.
    }
}

uint8_t* TUnZip::BlockBuffer(int64_t Size) {
    // The request is clamped to between 1 byte and kBlock. The buffer only grows, so later entries
    // reuse it.
    const size_t want = static_cast<size_t>(std::clamp<int64_t>(Size, 1, kBlock));
    if (FBlock.size() < want) FBlock.resize(want);
    return FBlock.data();
}

int64_t TUnZip::Unstore(TStream32& Data, TStream* OutStream, const TInflateRec& Rec) {
    // Stored data is counted by its unpacked size, which for a stored entry equals the data
    // length.
    int64_t remaining = Rec.UnpackedSize;
    const bool decrypt = (Rec.BitFlag & gpfEncrypted) != 0;
    uint8_t* buf = BlockBuffer(std::min(remaining, kBlock));
    TStream* out = OutStream;
    while (remaining > 0) {
        const int64_t want = std::min(remaining, kBlock);
        // ReadProcedure reads at most one block from the window.
        const int64_t n = ReadProcedure(&Data, out, buf, false, 0, want, dtData);
        if (n <= 0) break;
        remaining -= n;
        FBytesLeft -= n;
        // The decrypt flag goes to the write step along with each block.
        const int64_t w = ExtractWriteProcedure(out, buf, decrypt, 32, n, dtData);
        doBranchProgress(Rec.UnpackedSize - remaining, Rec.UnpackedSize, FTotalPacked);
        if (w < n) break;  // a short write ends the entry
        if (GetCancel()) break;
    }
    // Returns the bytes not produced; 0 means the whole entry came through.
    return remaining;
}

void TUnZip::ExtractInflate(TStream32& Data, TStream* OutStream, const TInflateRec& Rec, bool Deflate64) {
    qbl_stream_plus plus;
    plus.encrypted = (Rec.BitFlag & gpfEncrypted) ? 1 : 0;  // deciphered as it is read
    plus.cancel = FCancelPtr;
    // One decompressing stream per kind and run, started again at the data
    // of each entry: no buffers and windows allocated per entry.
    std::unique_ptr<TDecompressStream>& slot = FInflaters[Deflate64 ? 1 : 0];
    // Window bits of -15 mean raw deflate data with no zlib header. The stream is built once per
    // kind, on the first entry that needs it.
    if (!slot) slot = std::make_unique<TDecompressStream>(Data, -15, Deflate64, plus);
    TDecompressStream& inflater = *slot;
    inflater.SetPlus(plus);
    // Seeking to 0 restarts decoding at the start of the current entry's window.
    inflater.Seek(0, soBeginning);

    int64_t remaining = Rec.UnpackedSize;
    int64_t block = std::min(remaining, kBlock);
    // The inflater gets some room beyond the entry's last bytes: with less
    // than a maximal match of room left it decodes symbol by symbol, which
    // for small entries is most of the work. Whatever it produces beyond
    // the declared size is not written.
    constexpr int64_t kFastRoom = 512;
    // For example, a 100-byte entry gets a 612-byte buffer. Up to 612 bytes are decoded, but n is
    // capped at 100.
    uint8_t* buf = BlockBuffer(std::min(block + kFastRoom, kBlock));
    TStream* out = OutStream;
    while (remaining > 0) {
        if (GetCancel()) break;
        Application->ProcessMessages();
        try {
            // Output is capped at the block, so the extra room never reaches the target.
            const int64_t n = std::min(inflater.Read(buf, std::min(block + kFastRoom, kBlock)), block);
            if (n >= 1) {
                const int64_t w = ExtractWriteProcedure(out, buf, false, 32, n, dtData);
                FBytesLeft -= n;
                // A write of nothing raises E_RAISE, which the catch below turns into the end of
                // the entry.
                if (w <= 0) RaiseError(ExceptClassOf<E_RAISE>(), FFileName, "", "0", ecWriteError);
            } else {
                // When nothing more comes, the bytes never produced still leave FBytesLeft, so the
                // overall countdown stays consistent.
                FBytesLeft -= remaining;
            }
            doBranchProgress(Rec.UnpackedSize - remaining + std::max<int64_t>(n, 0), Rec.UnpackedSize,
                             FTotalUnpacked);
            // The end of the data, corrupt data, or a source that ran out:
            // nothing more can come for this entry.
            if (n < 1) break;
        } catch (const EStreamError&) {
            break;
        } catch (const E_RAISE&) {
            break;  // a write that failed (disk full): the rest would fail too
        } catch (...) {
        }
        // remaining drops by the block asked for, not by n.
        remaining -= block;
        block = std::min(remaining, kBlock);
    }
}

void TUnZip::ExtractLegacy(TStream32& Data, TStream* OutStream, const TInflateRec& Rec) {
    const bool decrypt = (Rec.BitFlag & gpfEncrypted) != 0;
    TStream* out = OutStream;
    int64_t done = 0;
    // Here the source deciphers as it reads when the entry is encrypted; the sink writes plain
    // bytes.
    auto source = [&](uint8_t* Buffer, int64_t Count) -> int64_t {
        return ReadProcedure(&Data, out, Buffer, decrypt, 0, Count, dtData);
    };
    auto sink = [&](const uint8_t* Buffer, int64_t Count) -> bool {
        auto* p = const_cast<uint8_t*>(Buffer);
        const int64_t w = ExtractWriteProcedure(out, p, false, 32, Count, dtData);
        if (w <= 0) RaiseError(ExceptClassOf<E_RAISE>(), FFileName, "", "0", ecWriteError);
        done += Count;
        FBytesLeft -= Count;
        doBranchProgress(done, Rec.UnpackedSize, FTotalUnpacked);
        // Returning false stops the decoder, either after a short write or when cancelled.
        return w == Count && !GetCancel();
    };
    const TLegacyResult r = qblLegacyDecode(Rec.CompressType, Rec.BitFlag, Rec.UnpackedSize, source, sink);
    // Decoder failures are raised with the decoder's result code as the error number.
    if (r == lrBadBlock || r == lrAmbiguousTree || r == lrStackOverflow)
        RaiseError(ExceptClassOf<E_RAISE>(), FFileName, "", "0", static_cast<int>(r));
    else if (r == lrUnsupported) {
        RaiseErrorStr(FFileName, "", "0", ecUnsupportedMethod);
        FEntryFailed = true;
    }
}

}  // namespace corvaline
