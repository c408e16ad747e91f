#include "archive/reader/Qblunzip.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <iterator>
#include <map>
#include <vector>

#include "archive/codecs/Qblcompstreams.h"
#include "archive/codecs/Qblinflate.h"
#include "archive/codecs/Qbllegacy.h"
#include "archive/core/Err_msgs.h"
#include "archive/core/Qblfilescan.h"
#include "archive/crypto/Qblcrypt.h"
#include "archive/reader/Qblunread.h"
#include "platform/CodePage.h"

namespace corvaline {

namespace {

// Stored and inflated data move in blocks of this size: big writes, and
// zlib copies less of each block into its own window.
constexpr int64_t kBlock = 256 * 1024;

// The maximum of two packed DOS date/time values taken as signed 32-bit
// numbers (time in the low half, date in the high half).
uint32_t NewerDate(uint32_t a, uint32_t b) {
    return static_cast<int32_t>(b) > static_cast<int32_t>(a) ? b : a;
}

bool EndsWithSeparator(const std::string& s) { return !s.empty() && s.back() == '/'; }

}  // namespace

TUnZip::TUnZip(TComponent* AOwner) : TUnBase(AOwner) {}

TUnZip::~TUnZip() = default;

// ------------------------------------------------------------ names

int64_t TUnZip::ReadFilename(TStream& Stream, std::string& Name, int Length, bool Enciphered) {
    Name.resize(static_cast<size_t>(std::clamp(Length, 0, 65535)));
    int64_t n = Name.empty() ? 0 : Stream.Read(Name.data(), static_cast<int64_t>(Name.size()));
    if (n < 0) n = 0;
    Name.resize(static_cast<size_t>(n));
    // An enciphered name may hold any byte, NUL included: it is deciphered
    // before a NUL may end it.
    if (Enciphered) DecodeFilename(Name.data(), n);
    const size_t nul = Name.find('\0');
    if (nul != std::string::npos) Name.resize(nul);  // a NUL ends the name
    return n;
}

TUnZip::TExtraInfo TUnZip::ParseExtra(const uint8_t* Extra, int Length, THeaderType HeaderType) {
    TExtraInfo x;
    x.Area = Extra;
    x.AreaLength = Length;
    int at = 0;
    while (Length - at >= 4) {
        const uint16_t id = GetLE16(Extra + at);
        const int size = GetLE16(Extra + at + 2);
        at += 4;
        if (size > Length - at) break;  // declared size beyond the area: the rest is skipped
        const uint8_t* data = Extra + at;
        if (id == qbl64BitFieldID) {
            const int want = HeaderType == htCentral ? 6 : HeaderType == htLocal ? 4 : 0;
            uint8_t words[6] = {};
            std::memcpy(words, data, static_cast<size_t>(std::min(want, size)));
            x.Field.PackedHigh = GetLE16(words);
            x.Field.UnpackedHigh = GetLE16(words + 2);
            if (HeaderType == htCentral) x.Field.OffsetHigh = GetLE16(words + 4);
        } else if (id == zip64ExtraFieldID && !x.Zip64) {
            x.Zip64 = data;
            x.Zip64Length = size;
        } else if (id == 0x7075 && !x.UnicodePath) {
            x.UnicodePath = data;
            x.UnicodePathLength = size;
        } else if (id == wzAesExtraID && !x.HasAes) {
            x.HasAes = ParseWzAesField(data, size, x.Aes);
        }
        at += size;
    }
    return x;
}

TUnZip::TExtraInfo TUnZip::ReadExtra(TArchiveReadStream& ArchiveStream, int Length, THeaderType HeaderType) {
    if (Length <= 0) return TExtraInfo{};
    if (FExtra.size() < static_cast<size_t>(Length)) FExtra.resize(static_cast<size_t>(Length));
    int64_t n = ArchiveStream.Read(FExtra.data(), Length);
    if (n < 0) n = 0;
    return ParseExtra(FExtra.data(), static_cast<int>(n), HeaderType);
}

std::string TUnZip::EntryName(const std::string& Raw, uint16_t Flags, uint16_t MadeBy, const TExtraInfo& Extra) const {
    // The Unicode path field (version 1, CRC-32 of the stored name, UTF-8
    // name) counts only while it belongs to the name beside it: a tool
    // that renamed the entry without knowing the field leaves a stale one.
    if (Extra.UnicodePath && Extra.UnicodePathLength > 5 && Extra.UnicodePath[0] == 1) {
        uint32_t crc = CRC_MASK;
        Crc32_buf(Raw.data(), static_cast<int64_t>(Raw.size()), crc);
        if ((crc ^ CRC_MASK) == GetLE32(Extra.UnicodePath + 1)) {
            std::string utf8(reinterpret_cast<const char*>(Extra.UnicodePath + 5),
                             static_cast<size_t>(Extra.UnicodePathLength - 5));
            const size_t nul = utf8.find('\0');
            if (nul != std::string::npos) utf8.resize(nul);
            if (!utf8.empty() && IsValidUtf8(utf8)) return ConvertName(utf8, gpfUtf8, MadeBy);
        }
    }
    return ConvertName(Raw, Flags, MadeBy);
}

std::string TUnZip::ConvertName(const std::string& Raw, uint16_t Flags, uint16_t MadeBy) const {
    // Plain ASCII reads the same in every code page.
    bool ascii = true;
    for (unsigned char c : Raw)
        if (c >= 0x80) {
            ascii = false;
            break;
        }
    if (ascii) return UnixToDosFilename(Raw);
    std::string name;
    const bool fromUnix = (MadeBy >> 8) == 3;
    if ((Flags & gpfUtf8) || (fromUnix && IsValidUtf8(Raw)))
        name = NameFromArchive(Raw, true, FTranslateOemChar);
    else
        name = NameFromArchive(Raw, false, FTranslateOemChar);
    return UnixToDosFilename(name);
}

std::string TUnZip::MethodName(uint16_t Method, uint16_t Flags) {
    switch (Method) {
        case 0: return "Stored";
        case 1: return "Shrunk";
        case 2: case 3: case 4: case 5: return "Reduced" + std::to_string(Method - 1);
        case 6: return "Imploded";
        case 8: return GetDeflateMethodStr(Flags & 6);
        case 9: return GetDeflateMethodStr64(Flags & 6);
        default:
            if (const char* name = CodecMethodName(Method)) return name;
            return "Unk" + std::to_string(Method);
    }
}

std::string TUnZip::MethodName(const TZipEntryInfo& Entry) {
    const uint16_t method = Entry.Header.CompressMethod;
    if (method != zmWinZipAES || !Entry.HasAes) return MethodName(method, Entry.Header.Flags);
    return MethodName(Entry.Aes.Method, Entry.Header.Flags) + " AES-" + std::to_string(WzAesBits(Entry.Aes.Strength));
}

bool TUnZip::ClaimRange(int64_t Offset, int64_t Length) {
    const int64_t end = Offset + std::max<int64_t>(Length, 1);
    // Directories list their entries in file order: then the new range
    // starts behind every range claimed so far.
    if (Offset >= FClaimedEnd) {
        FClaimed.emplace_hint(FClaimed.end(), Offset, end);
        FClaimedEnd = end;
        return true;
    }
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

void TUnZip::AddTotals(uint32_t DateTime, int64_t Packed, int64_t Unpacked, uint16_t Flags, uint16_t Method,
                       const TExtraInfo& Extra) {
    FNewestDate = NewerDate(FNewestDate, DateTime);
    FTotalPacked += Packed;
    FTotalUnpacked += Unpacked;
    // What the cipher adds to the data does not count as packed data.
    if (Method == zmWinZipAES && Extra.HasAes)
        FTotalPacked -= WzAesOverhead(Extra.Aes.Strength);
    else if (Flags & gpfEncrypted)
        FTotalPacked -= qblEncryptHeaderSize;
}

std::string TUnZip::UnnamedEntry(int Index) {
    return "<entry " + std::to_string(Index + 1) + " without a name>";
}

void TUnZip::ListEntry(const std::string& Name, const TCentralFileHeader& Header, const TExtraInfo& Extra,
                       int64_t Packed, int64_t Unpacked, bool FromLocalHeader, bool IsFolder) {
    if (!FListing) return;
    TZipEntryInfo info;
    info.Name = Name;
    info.Header = Header;
    info.HasAes = Extra.HasAes;
    info.Aes = Extra.Aes;
    info.PackedSize = Packed;
    info.UnpackedSize = Unpacked;
    info.IsFolder = IsFolder;
    info.FromLocalHeader = FromLocalHeader;
    FListing->push_back(std::move(info));
}

bool TUnZip::IsFolderRecord(uint32_t Attr, uint16_t MadeBy, int64_t Unpacked) {
    // Made on Unix with a mode: the mode says what the entry is (tools set
    // the DOS folder bit on files too).
    if ((MadeBy >> 8) == 3 && (Attr >> 16) != 0) return ((Attr >> 16) & 0170000) == 0040000;
    return (Attr & faDirectory) && Unpacked == 0;
}

// ------------------------------------------------------------ entry list

void TUnZip::ExtractIT(TArchiveReadStream& ArchiveStream, TStream* /*OutStream*/) {
    FHeaderObj = std::make_unique<TUnBaseHeaderObj>();
    FWindow = std::make_unique<TArchiveWindow>(ArchiveStream);
    FLeftOut.clear();
    FCentralRaw.clear();
    try {
        const bool walk = FHeaderState == THeaderTypeState{htLocal};
        const int count = walk ? RecoveryBuildHeadArray(ArchiveStream) : BuildHeadArray(ArchiveStream);
        // Selected entries the list could not take fail, each by name.
        for (const std::string& name : FLeftOut) EntryLeftOut(name);
        if (count > 0) ProcessList(ArchiveStream, walk);
    } catch (...) {
    }
    FAhead.reset();
    for (auto& inflater : FInflaters) inflater.reset();
    FCodecs.clear();
    std::vector<uint8_t>().swap(FCodecInput);
    FWindow.reset();
    std::vector<uint8_t>().swap(FBlock);
    std::vector<uint8_t>().swap(FExtra);
    std::vector<std::string>().swap(FLeftOut);
    std::vector<std::string>().swap(FCentralRaw);
    FHeaderObj.reset();
}

namespace {

// The 64-bit values of a ZIP64 field replace the 32-bit slots that hold the
// mark; false when the field the slots call for is too short (or a value
// does not fit a file offset).
bool ApplyZip64(const uint8_t* Data, int Length, bool WantUnpacked, bool WantPacked, bool WantOffset,
                bool WantDisk, int64_t& Unpacked, int64_t& Packed, int64_t& Offset, uint32_t& Disk) {
    TZip64Field z;
    if (!ParseZip64Field(Data, Length, WantUnpacked, WantPacked, WantOffset, WantDisk, z)) return false;
    constexpr uint64_t kMax = static_cast<uint64_t>(INT64_MAX);
    if (z.UnpackedSize > kMax || z.PackedSize > kMax || z.LocalOffset > kMax) return false;
    if (WantUnpacked) Unpacked = static_cast<int64_t>(z.UnpackedSize);
    if (WantPacked) Packed = static_cast<int64_t>(z.PackedSize);
    if (WantOffset) Offset = static_cast<int64_t>(z.LocalOffset);
    if (WantDisk) Disk = z.DiskNumber;
    return true;
}

}  // namespace

int TUnZip::BuildHeadArray(TArchiveReadStream& ArchiveStream) {
    TTimerSuspend suspend(FTimer);
    FDirectoryIndex = 0;
    FClaimed.clear();
    FClaimedEnd = 0;
    if (FCentralDirOffset < 0) return 0;
    const bool end64 = EndRecordIs64();
    int64_t thisDisk = end64 ? FEndRecord64.NumberOfThisDisk : FEndRecord.NumberOfThisDisk;
    int64_t dirDisk = end64 ? FEndRecord64.DiskWithCentralDir : FEndRecord.DiskWithCentralDir;
    if (FHasZip64End) {
        thisDisk = FZip64End.NumberOfThisDisk;
        dirDisk = FZip64End.DiskWithCentralDir;
    }
    const int64_t passes = thisDisk >= dirDisk ? std::min<int64_t>(thisDisk - dirDisk + 1, 65536) : 0;

    int64_t pos = FCentralDirOffset;
    uint8_t rec[TCentralFileHeader::Size];
    auto readRecord = [&]() {
        std::memset(rec, 0, sizeof rec);
        ArchiveStream.Seek(pos, soBeginning);
        ArchiveStream.Read(rec, sizeof rec);
    };
    for (int64_t pass = 0; pass < passes && !GetCancel(); ++pass) {
        readRecord();
        bool marked = false;
        while (VerSig(GetLE32(rec), htCentral, marked) == htCentral && !GetCancel()) {
            if (marked) DecodeHeader(rec + 4, TCentralFileHeader::Size - 4);
            const TCentralFileHeader h = TCentralFileHeader::Unpack(rec);
            std::string raw;
            ReadFilename(ArchiveStream, raw, h.FileNameLength, marked);
            // The extra field starts behind the whole name.
            ArchiveStream.Seek(pos + TCentralFileHeader::Size + h.FileNameLength, soBeginning);
            const TExtraInfo x = ReadExtra(ArchiveStream, h.ExtraFieldLength, htCentral);

            int64_t packed = Join64(h.PackedSize, x.Field.PackedHigh);
            int64_t unpacked = Join64(h.UnpackedSize, x.Field.UnpackedHigh);
            int64_t offset = Join64(h.RelativeOffset, end64 ? x.Field.OffsetHigh : 0);
            uint32_t disk = h.DiskNumberStart;
            // Standard ZIP64: the slots holding the mark are in the 0x0001
            // field. Without the field the slots are taken as they stand.
            const bool wantU = h.UnpackedSize == ZIP64_MARK32, wantP = h.PackedSize == ZIP64_MARK32;
            const bool wantO = h.RelativeOffset == ZIP64_MARK32, wantD = h.DiskNumberStart == ZIP64_MARK16;
            bool zip64 = false, zip64Bad = false;
            if (x.Zip64 && (wantU || wantP || wantO || wantD)) {
                zip64 = ApplyZip64(x.Zip64, x.Zip64Length, wantU, wantP, wantO, wantD, unpacked, packed, offset, disk);
                zip64Bad = !zip64;
            }
            std::string name = EntryName(raw, h.Flags, h.VersionMadeBy, x);
            // A folder marked only by its attributes (old DOS tools write
            // no trailing slash) is a folder; the Unix mode, where there is
            // one, decides over the DOS bit.
            if (IsFolderRecord(h.ExternalAttributes, h.VersionMadeBy, unpacked) && !name.empty() &&
                !EndsWithSeparator(name))
                name += '/';
            const bool unnamed = name.empty();
            FStoredName = unnamed ? UnnamedEntry(FDirectoryIndex) : name;
            ++FDirectoryIndex;

            if (unnamed && Selected(FStoredName)) {
                // Nothing can be written for it, but it is not hidden either:
                // listed, reported, and counted as failed.
                ++FSelectedCount;
                RaiseErrorStr(FStoredName, "", "0", ecNoName);
                FLeftOut.push_back(FStoredName);
                ListEntry(FStoredName, h, x, packed, unpacked, false, false);
            } else if (Selected(FStoredName)) {
                ++FSelectedCount;
                TUnBaseFileInfo loc;
                loc.Attr = h.ExternalAttributes;
                loc.DiskNum = static_cast<uint16_t>(disk + 1);
                loc.Offset = offset + FOffsetAdjust;
                loc.PackedSize = packed;
                loc.UnpackedSize = unpacked;
                loc.Crc32 = h.Crc32;
                loc.Zip64 = zip64;
                bool keep = !zip64Bad;
                if (keep && FArcType != atZipDS && FArcType != atZipMV) {
                    uint8_t local[TLocalFileHeader::Size] = {};
                    bool m = false;
                    ArchiveStream.Seek(loc.Offset, soBeginning);
                    const int64_t span = TLocalFileHeader::Size + std::max<int64_t>(packed, 0);
                    keep = loc.Offset >= 0 && ArchiveStream.Read(local, sizeof local) == sizeof local &&
                           VerSig(GetLE32(local), htLocal, m) == htLocal && ClaimRange(loc.Offset, span);
                    // Otherwise: not a local header, or one that another
                    // entry of the directory already uses (entries that
                    // share their data would expand a small archive without
                    // end).
                }
                if (!keep) RaiseErrorStr(FStoredName, "", "0", ecBadFileHeader);
                if (keep && FHeaderObj->AddItem(loc, rec, TCentralFileHeader::Size, FStoredName)) {
                    if (!FListing) FCentralRaw.push_back(std::move(raw));
                    AddTotals(h.DateTime, packed, unpacked, h.Flags, h.CompressMethod, x);
                    ListEntry(FStoredName, h, x, packed, unpacked, false, EndsWithSeparator(FStoredName));
                } else {
                    FLeftOut.push_back(FStoredName);
                }
            }
            if (GetCancel()) break;
            pos += TCentralFileHeader::Size + h.FileNameLength + h.ExtraFieldLength + h.FileCommentLength;
            readRecord();
        }
    }
    std::map<int64_t, int64_t>().swap(FClaimed);
    return FHeaderObj->count();
}

bool TUnZip::FindDataDescriptor(TArchiveReadStream& ArchiveStream, int64_t DataStart, bool Zip64,
                                TDescriptorFound& D) {
    // Blocks grow from small (most entries are small) to kMaxScan.
    constexpr int64_t kMaxScan = 64 * 1024;
    constexpr int64_t kOverlap = 24;  // a signed descriptor with 8-byte sizes
    int64_t scan = 4096;
    std::vector<uint8_t>& buf = FBlock;
    const int64_t size = ArchiveStream.GetSize();
    auto readAt = [&](int64_t at, uint8_t* p, int64_t n) {
        if (at < 0 || ArchiveStream.Seek(at, soBeginning) != at) return false;
        return ArchiveStream.Read(p, n) == n;
    };
    // Whether a record signature (or the end of the archive) follows At.
    auto recordFollows = [&](int64_t At) {
        if (At == size) return true;
        uint8_t b[4];
        if (!readAt(At, b, 4)) return false;
        const uint32_t sig = GetLE32(b);
        bool m = false;
        return VerSig(sig, htLocal, m) == htLocal || VerSig(sig, htCentral, m) == htCentral ||
               sig == ZIP64_END_OF_CENTRAL_DIR_SIGNATURE || VerSig(sig, htEnding, m) == htEnding ||
               sig == DATA_DESCRIPTOR_SIGNATURE;
    };
    // A descriptor at At (its CRC-32 field at Body) whose packed size is
    // the data's length; Wide: 8-byte sizes.
    auto tryAt = [&](int64_t At, int64_t Body, bool Wide, int Length, bool NeedRecord) {
        const int64_t packed = At - DataStart;
        uint8_t b[20];
        if (packed < 0 || !readAt(Body, b, Wide ? 20 : 12)) return false;
        const uint64_t recorded = Wide ? GetLE64(b + 4) : GetLE32(b + 4);
        if (recorded != static_cast<uint64_t>(packed)) return false;
        if (NeedRecord && !recordFollows(At + Length)) return false;
        D.Crc32 = GetLE32(b);
        D.PackedSize = packed;
        const uint64_t unpacked = Wide ? GetLE64(b + 12) : GetLE32(b + 8);
        if (unpacked > static_cast<uint64_t>(INT64_MAX)) return false;
        D.UnpackedSize = static_cast<int64_t>(unpacked);
        D.Length = Length;
        return true;
    };
    // The widths in the order to try: the one the header suggests first.
    const bool order[2] = {Zip64, !Zip64};
    for (int64_t block = DataStart; block < size && !GetCancel();
         block += scan, scan = std::min(scan * 2, kMaxScan)) {
        const int64_t want = std::min<int64_t>(scan + kOverlap, size - block);
        if (buf.size() < static_cast<size_t>(want)) buf.resize(static_cast<size_t>(want));
        if (!readAt(block, buf.data(), want)) return false;
        const int64_t last = std::min<int64_t>(scan, want - 3);
        for (int64_t i = 0; i < last; ++i) {
            const uint8_t* hit = static_cast<const uint8_t*>(
                std::memchr(buf.data() + i, 'P', static_cast<size_t>(last - i)));
            if (!hit) break;
            i = hit - buf.data();
            if (hit[1] != 'K') continue;
            const uint32_t sig = GetLE32(hit);
            const int64_t at = block + i;
            if (sig == DATA_DESCRIPTOR_SIGNATURE) {
                // The width after which a record follows; the suggested one
                // when neither is followed by one (a cut archive).
                for (int k = 0; k < 2; ++k)
                    if (tryAt(at, at + 4, order[k], order[k] ? 24 : 16, true)) return true;
                if (tryAt(at, at + 4, order[0], order[0] ? 24 : 16, false)) return true;
                continue;
            }
            bool m = false;
            const bool record = VerSig(sig, htLocal, m) == htLocal || VerSig(sig, htCentral, m) == htCentral ||
                                sig == ZIP64_END_OF_CENTRAL_DIR_SIGNATURE || VerSig(sig, htEnding, m) == htEnding;
            if (!record) continue;
            // A descriptor without signature ends where the next record
            // starts.
            for (int k = 0; k < 2; ++k) {
                const int len = order[k] ? 20 : 12;
                if (tryAt(at - len, at - len, order[k], len, false)) return true;
            }
        }
    }
    return false;
}

int TUnZip::RecoveryBuildHeadArray(TArchiveReadStream& ArchiveStream) {
    TTimerSuspend suspend(FTimer);
    FCentralDirMissing = true;
    FDirectoryIndex = 0;
    if (OnCorruptZipHeader) {
        bool cancel = true;
        OnCorruptZipHeader(this, FHeaderState, cancel);
        if (cancel) return 0;
    }
    int64_t p = std::max<int64_t>(FCentralDirOffset, 0);
    uint8_t rec[TLocalFileHeader::Size];
    auto readAt = [&](int64_t at) {
        std::memset(rec, 0, sizeof rec);
        ArchiveStream.Seek(at, soBeginning);
        return ArchiveStream.Read(rec, sizeof rec) == static_cast<int64_t>(sizeof rec);
    };
    bool got = readAt(p);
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
        const TExtraInfo x = ReadExtra(ArchiveStream, h.ExtraFieldLength, htLocal);
        const std::string name = EntryName(raw, h.Flags, 0, x);
        int64_t packed = Join64(h.PackedSize, x.Field.PackedHigh);
        int64_t unpacked = Join64(h.UnpackedSize, x.Field.UnpackedHigh);
        int64_t unusedOffset = 0;
        uint32_t unusedDisk = 0;
        const bool wantU = h.UnpackedSize == ZIP64_MARK32, wantP = h.PackedSize == ZIP64_MARK32;
        bool bad = x.Zip64 && (wantU || wantP) &&
                   !ApplyZip64(x.Zip64, x.Zip64Length, wantU, wantP, false, false, unpacked, packed, unusedOffset,
                               unusedDisk);
        const int64_t dataStart = p + TLocalFileHeader::Size + h.FileNameLength + h.ExtraFieldLength;
        uint32_t crc = h.Crc32;
        // Sizes and CRC behind the data: the descriptor tells where the
        // data end and what they must check against.
        const bool descriptor = (h.Flags & gpfDataDescriptor) != 0;
        TDescriptorFound d;
        bool lost = false;
        if (descriptor && !bad) {
            lost = !FindDataDescriptor(ArchiveStream, dataStart, x.Zip64 != nullptr, d);
            if (!lost) {
                packed = d.PackedSize;
                unpacked = d.UnpackedSize;
                crc = d.Crc32;
            }
        }
        const bool unnamed = name.empty();
        const std::string shown = unnamed ? UnnamedEntry(FDirectoryIndex) : name;
        ++FDirectoryIndex;
        const bool selected = Selected(shown);
        // Reported also when not selected: the walk ends here, and the
        // entries behind it are not seen.
        if (lost || bad) RaiseErrorStr(shown, "", "0", lost ? ecDataEndNotFound : ecBadFileHeader);
        if (selected && unnamed) {
            ++FSelectedCount;
            if (!lost && !bad) RaiseErrorStr(shown, "", "0", ecNoName);
            FLeftOut.push_back(shown);
            TCentralFileHeader ch = TCentralFileHeader::FromLocal(h, 0);
            ch.RelativeOffset = static_cast<uint32_t>(p);
            ch.Crc32 = crc;
            ListEntry(FStoredName, ch, x, packed, unpacked, true, false);
        } else if (selected) {
            ++FSelectedCount;
            TUnBaseFileInfo loc;
            loc.Attr = 0;
            loc.DiskNum = 1;
            loc.Offset = p;
            loc.PackedSize = packed;
            loc.UnpackedSize = unpacked;
            loc.Crc32 = crc;
            loc.Zip64 = true;  // the sizes are final as they stand
            loc.Descriptor = descriptor;
            if (!bad && !lost && FHeaderObj->AddItem(loc, nullptr, 0, name)) {
                AddTotals(h.DateTime, packed, unpacked, h.Flags, h.CompressMethod, x);
                if (FListing) {
                    TCentralFileHeader central = TCentralFileHeader::FromLocal(h, 0);
                    central.RelativeOffset = static_cast<uint32_t>(p);
                    central.Crc32 = crc;
                    ListEntry(name, central, x, packed, unpacked, true, EndsWithSeparator(name));
                }
            } else {
                FLeftOut.push_back(name);
            }
        }
        // Where the next entry starts is unknown behind an entry that
        // cannot be delimited.
        if (bad || lost) break;
        p = dataStart + std::max<int64_t>(packed, 0) + (descriptor ? d.Length : 0);
        got = readAt(p);
    }
    return FHeaderObj->count();
}

int TUnZip::ListEntries(std::vector<TZipEntryInfo>& Entries) {
    Entries.clear();
    if (FArchiveFile.empty()) {
        RaiseErrorStr("", "", "0", ecFileNotFound);
        return 0;
    }
    TFileStream32 file(FArchiveFile, fmOpenRead | fmShareDenyWrite);
    if (!file.IsOpen()) {
        RaiseErrorStr(FArchiveFile, "", "0", ecOpenError);
        return 0;
    }
    TArchiveReadStream arc(file.Handle());
    ResetRunState();
    FSelectedCount = FPassedCount = FSkippedCount = 0;
    FFailedCount = FPasswordFailedCount = FEncryptedPassedCount = 0;
    FCentralDirMissing = false;
    FHeaderObj = std::make_unique<TUnBaseHeaderObj>();
    FListing = &Entries;
    FLeftOut.clear();
    try {
        if (FHeaderState == THeaderTypeState{htLocal}) {
            // Listing only reads: no question about the damaged directory.
            auto saved = std::move(OnCorruptZipHeader);
            OnCorruptZipHeader = nullptr;
            try {
                RecoveryBuildHeadArray(arc);
            } catch (...) {
            }
            OnCorruptZipHeader = std::move(saved);
        } else {
            BuildHeadArray(arc);
        }
    } catch (...) {
    }
    // Entries the listing could not read are not listed; they were
    // reported, and they count as failed.
    FFailedCount = static_cast<int>(FLeftOut.size());
    FListing = nullptr;
    FHeaderObj.reset();
    std::vector<uint8_t>().swap(FExtra);
    std::vector<std::string>().swap(FLeftOut);
    return static_cast<int>(Entries.size());
}

// ------------------------------------------------------------ entries

bool TUnZip::ReadLocalEntry(TArchiveReadStream& ArchiveStream, int64_t Offset, TLocalFileHeader& Header,
                            std::string& RawName, TExtraInfo& Extra, bool& SignatureOk) {
    uint8_t rec[TLocalFileHeader::Size] = {};
    ArchiveStream.Seek(Offset, soBeginning);
    const bool got = ArchiveStream.Read(rec, sizeof rec) == static_cast<int64_t>(sizeof rec);
    bool marked = false;
    SignatureOk = got && VerSig(GetLE32(rec), htLocal, marked) == htLocal;
    if (marked) DecodeHeader(rec + 4, TLocalFileHeader::Size - 4);
    Header = TLocalFileHeader::Unpack(rec);
    FLocalRecord = Header;
    ReadFilename(ArchiveStream, RawName, Header.FileNameLength, marked);
    ArchiveStream.Seek(Offset + TLocalFileHeader::Size + Header.FileNameLength, soBeginning);
    Extra = ReadExtra(ArchiveStream, Header.ExtraFieldLength, htLocal);
    FDataStart = Offset + TLocalFileHeader::Size + Header.FileNameLength + Header.ExtraFieldLength;
    ArchiveStream.Seek(FDataStart, soBeginning);
    return got;
}

void TUnZip::ProcessList(TArchiveReadStream& ArchiveStream, bool LocalWalk) {
    FBytesLeft = FTotalUnpacked;
    bool volumeReported = false;
    if (!LocalWalk && FArcType != atZipMV && FArcType != atZipDS) StartInflateAhead(ArchiveStream);
    for (int i = 0; i < FHeaderObj->count(); ++i) {
        if (GetCancel()) break;
        FEntryIndex = i;
        const TUnBaseFileInfo loc = FHeaderObj->FileLocationData(i);
        // Entries on another volume of a multi-volume set would need that
        // volume; this reader reads the volume it has (the one holding the
        // directory) and stops at the first entry that lives elsewhere.
        if (FArcType == atZipMV || FArcType == atZipDS) {
            const int thisDisk = EndRecordIs64() ? FEndRecord64.NumberOfThisDisk : FEndRecord.NumberOfThisDisk;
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
        TExtraInfo local;
        bool sigOk = false;
        ReadLocalEntry(ArchiveStream, loc.Offset, lh, raw, local, sigOk);

        uint16_t madeBy = 0;
        uint32_t centralCrc = 0;
        int64_t centralPacked = 0;
        bool haveCentral = !LocalWalk;
        FInflateRec.PackedSize = loc.PackedSize;
        FInflateRec.UnpackedSize = loc.UnpackedSize;
        if (!LocalWalk) {
            const uint8_t* c = FHeaderObj->CentralData(i);
            const TCentralFileHeader ch = TCentralFileHeader::Unpack(c);
            FCentralRecord = ch;
            FInflateRec.BitFlag = ch.Flags;
            FInflateRec.CompressType = ch.CompressMethod;
            // The engine's own 64-bit field: the local high words count.
            if (!loc.Zip64 && (local.Field.PackedHigh || local.Field.UnpackedHigh)) {
                FInflateRec.PackedSize = Join64(ch.PackedSize, local.Field.PackedHigh);
                FInflateRec.UnpackedSize = Join64(ch.UnpackedSize, local.Field.UnpackedHigh);
            }
            FEntryDate = ch.DateTime;
            madeBy = ch.VersionMadeBy;
            centralCrc = ch.Crc32;
            centralPacked = FInflateRec.PackedSize;
        } else {
            FInflateRec.BitFlag = lh.Flags;
            FInflateRec.CompressType = lh.CompressMethod;
            FEntryDate = lh.DateTime;
            if (loc.Descriptor) {
                centralCrc = loc.Crc32;
                centralPacked = loc.PackedSize;
                haveCentral = true;
            }
        }
        FLocalFlags = lh.Flags;
        FLocalCrc = lh.Crc32;
        FLocalDate = lh.DateTime;
        int64_t utc = 0;
        FLocalUnixTime = FindExtTimeField(local.Area, local.AreaLength, utc) ? utc : kNoUnixTime;
        // WinZip AES: the field of the local header describes the data
        // that follow it.
        FAesValid = local.HasAes;
        FAes = local.Aes;

        // The name the listing showed is the name written (the central
        // directory's, as other programs use it); a local header that says
        // otherwise is reported.
        FStoredName = FHeaderObj->StoredName(i);
        if (!LocalWalk && sigOk && static_cast<size_t>(i) < FCentralRaw.size() && raw != FCentralRaw[static_cast<size_t>(i)])
            RaiseErrorStr(FStoredName, EntryName(raw, lh.Flags, madeBy, local), "0", ecNameMismatch);
        if (FExtractTarget == etDisk || LocalWalk)
            SetFilename(FStoredName);
        else
            FFileName = FStoredName;
        if (FExtractTarget != etDisk) FNameUnsafe = false;

        const bool isFolder =
            EndsWithSeparator(FStoredName) || IsFolderRecord(loc.Attr, madeBy, FInflateRec.UnpackedSize);
        OpenAndExtractFile(ArchiveStream, loc.Attr, isFolder, lh.Crc32, centralCrc, centralPacked, haveCentral,
                           madeBy);
    }
    FAhead.reset();
    FEntryIndex = -1;
}

void TUnZip::StartInflateAhead(TArchiveReadStream& ArchiveStream) {
    FAhead.reset();
    if (ArchiveStream.Handle() < 0 || !TInflateAhead::Worthwhile()) return;
    std::vector<TInflateAhead::TJob> jobs;
    std::vector<TInflateAhead::TAesJob> aes;  // their keys are derived ahead
    // With the password the run tries first: its own, else the first of its list.
    const std::string aesPassword = !FPassword.empty() ? FPassword : FPasswords.Count() > 0 ? FPasswords[0] : "";
    int64_t end = 0;  // where the last queued entry ends at the least (its name and extra field unknown)
    for (int i = 0; i < FHeaderObj->count(); ++i) {
        const uint8_t* c = FHeaderObj->CentralData(i);
        if (c == nullptr) continue;
        const TCentralFileHeader ch = TCentralFileHeader::Unpack(c);
        const TUnBaseFileInfo& loc = FHeaderObj->FileLocationData(i);
        if (EndsWithSeparator(FHeaderObj->StoredName(i))) continue;
        if (ch.CompressMethod == zmWinZipAES && (ch.Flags & gpfEncrypted) && !aesPassword.empty())
            aes.push_back({i, loc.Offset});
        if (loc.Offset < end ||
            !TInflateAhead::Eligible(ch.CompressMethod, ch.Flags, loc.PackedSize, loc.UnpackedSize))
            continue;
        jobs.push_back({i, loc.Offset, loc.PackedSize, loc.UnpackedSize});
        end = loc.Offset + TLocalFileHeader::Size + loc.PackedSize;
    }
    // One entry alone gains nothing from a second thread.
    if (jobs.size() < 2) jobs.clear();
    if (jobs.empty() && aes.size() < 2) return;
    try {
        FAhead = std::make_unique<TInflateAhead>(ArchiveStream.Handle(), ArchiveStream.GetSize(), std::move(jobs));
        FAhead->StartAesKeys(aesPassword, std::move(aes));
    } catch (...) {
        FAhead.reset();  // no thread to be had: the entries are decoded here
    }
}

bool TUnZip::MethodSupported(uint32_t Method, std::string& Why, int& Code) {
    switch (Method) {
        case 0: case 1: case 2: case 3: case 4: case 5: case 6: case 8: case 9:
        case zmBZip2: case zmLZMA: case zmZstd: case zmXZ:
            return true;
        case zmPPMd:
            Why = "PPMd";
            return false;
        case zmWinZipAES:
            // The real method is named by the AES field; an entry without a
            // usable field cannot be deciphered.
            if (!FAesValid) {
                Why = "WinZip AES encryption without a valid AES extra field";
                return false;
            }
            if (FAes.Method == zmWinZipAES) {
                Why = "WinZip AES encryption naming itself as its method";
                return false;
            }
            if (!(FInflateRec.BitFlag & gpfEncrypted)) {
                Why = "WinZip AES entry not marked as encrypted";
                return false;
            }
            // Too short for its salt, verifier and code: damaged, and no
            // password is asked for it.
            if (FInflateRec.PackedSize < WzAesOverhead(FAes.Strength)) {
                Code = ecBadFileHeader;
                return false;
            }
            return MethodSupported(FAes.Method, Why, Code);
        default:
            Why = "method " + std::to_string(Method);
            return false;
    }
}

int TUnZip::PasswordHeaderSize() {
    if (FInflateRec.CompressType == zmWinZipAES && FAesValid)
        return WzAesSaltSize(FAes.Strength) + wzAesVerifierSize;
    return qblEncryptHeaderSize;
}

bool TUnZip::VerifyPassword(uint8_t* Header) {
    if (FInflateRec.CompressType == zmWinZipAES) {
        // The header (salt, verifier) stands in the second half.
        if (!FAesValid || FPassword.empty()) return false;
        const uint8_t* salt = Header + PasswordHeaderSize();
        const uint8_t* verifier = salt + WzAesSaltSize(FAes.Strength);
        // Keys derived ahead from this very salt, or the run's HMAC key.
        if (FAhead) {
            TWzAesKeys keys;
            if (FAhead->TakeAesKeys(FEntryIndex, FPassword, FAes.Strength, salt, keys))
                return FAesCipher.Start(keys, verifier);
            if (const THmacSha1Key* key = FAhead->AesKey(FPassword))
                return FAesCipher.Start(*key, FAes.Strength, salt, verifier);
        }
        return FAesCipher.Start(FPassword, FAes.Strength, salt, verifier);
    }
    return decrypt_pw(Header, FLocalFlags, FLocalCrc, FLocalDate, FPassword);
}

// ------------------------------------------------------------ decoding

void TUnZip::ExtractFile(TArchiveReadStream& ArchiveStream, TStream* OutStream) {
    TInflateRec rec = FInflateRec;
    Crc32Val = CRC_MASK;
    if (rec.CompressType == zmWinZipAES) {
        ExtractAes(ArchiveStream, OutStream, rec);
        return;
    }
    // The decoders see the entry's data only, never what follows it.
    TArchiveWindow& data = *FWindow;
    data.SetWindow(ArchiveStream.Position(), FDataStart + std::max<int64_t>(rec.PackedSize, 0));
    if (rec.BitFlag & gpfEncrypted) rec.PackedSize -= qblEncryptHeaderSize;
    DecodeMethod(data, OutStream, rec);
}

void TUnZip::DecodeMethod(TStream32& Data, TStream* OutStream, const TInflateRec& Rec) {
    try {
        switch (Rec.CompressType) {
            case 0: Unstore(Data, OutStream, Rec); break;
            case 8: ExtractInflate32(Data, OutStream, Rec); break;
            case 9: ExtractInflate64(Data, OutStream, Rec); break;
            case 1: case 2: case 3: case 4: case 5: case 6:
                ExtractLegacy(Data, OutStream, Rec);
                break;
            case zmBZip2: case zmLZMA: case zmZstd: case zmXZ:
                ExtractCodec(Data, OutStream, Rec);
                break;
            default:  // MethodSupported refused it before; kept for safety
                RaiseErrorStr(FFileName, "", "0", ecUnsupportedMethod);
                FEntryFailed = true;
                break;
        }
    } catch (...) {
        // The decoding of this entry ends; its check decides.
    }
}

void TUnZip::ExtractAes(TArchiveReadStream& ArchiveStream, TStream* OutStream, TInflateRec Rec) {
    // The password check read the salt and the verifier and left the
    // cipher ready; the enciphered data end 10 bytes before the entry's.
    const int64_t dataEnd = FDataStart + std::max<int64_t>(Rec.PackedSize, 0);
    const int64_t macAt = dataEnd - wzAesMacSize;
    const int64_t start = ArchiveStream.Position();
    if (!FAesValid || macAt < start) {
        RaiseErrorStr(FFileName, "", "0", ecBadFileHeader);
        FEntryFailed = true;
        return;
    }
    TArchiveWindow& window = *FWindow;
    window.SetWindow(start, macAt);
    TWzAesDecryptStream plain(window, FAesCipher);
    Rec.CompressType = FAes.Method;
    Rec.BitFlag &= static_cast<uint16_t>(~gpfEncrypted);
    Rec.PackedSize = macAt - start;
    DecodeMethod(plain, OutStream, Rec);
    if (GetCancel()) return;
    // The code covers every enciphered byte, also those a decoder left.
    if (!plain.Drain(FCancelPtr)) return;
    uint8_t stored[wzAesMacSize] = {}, computed[wzAesMacSize] = {};
    const bool got = ArchiveStream.Seek(macAt, soBeginning) == macAt &&
                     ArchiveStream.Read(stored, wzAesMacSize) == wzAesMacSize;
    const bool macOk = FAesCipher.Finish(computed) && got && std::memcmp(stored, computed, wzAesMacSize) == 0;
    if (!macOk) {
        RaiseErrorStr(FFileName, "", "0", ecAuthFailed);
        FEntryFailed = true;
        return;
    }
    // AE-2 keeps no CRC-32: the code vouches for the data, and the data
    // must have unpacked to the size the header declares.
    if (FAes.Version == 2) {
        FNoCrc = true;
        if (FEntryOut != Rec.UnpackedSize && !FEntryFailed && !FWriteFailed) {
            RaiseErrorStr(FFileName, "data end before or after the declared size", "0", ecBadBlock);
            FEntryFailed = true;
        }
    }
}

uint8_t* TUnZip::BlockBuffer(int64_t Size) {
    const size_t want = static_cast<size_t>(std::clamp<int64_t>(Size, 1, kBlock));
    if (FBlock.size() < want) FBlock.resize(want);
    return FBlock.data();
}

int64_t TUnZip::Unstore(TStream32& Data, TStream* OutStream, const TInflateRec& Rec) {
    int64_t remaining = Rec.UnpackedSize;
    const bool decrypt = (Rec.BitFlag & gpfEncrypted) != 0;
    uint8_t* buf = BlockBuffer(std::min(remaining, kBlock));
    TStream* out = OutStream;
    while (remaining > 0) {
        const int64_t want = std::min(remaining, kBlock);
        const int64_t n = ReadProcedure(&Data, out, buf, false, 0, want, dtData);
        if (n <= 0) break;
        remaining -= n;
        FBytesLeft -= n;
        const int64_t w = ExtractWriteProcedure(out, buf, decrypt, 32, n, dtData);
        doBranchProgress(Rec.UnpackedSize - remaining, Rec.UnpackedSize, FTotalPacked);
        if (w < n) break;  // a short write ends the entry
        if (GetCancel()) break;
    }
    return remaining;
}

bool TUnZip::InflateWhole(TStream32& Data, TStream* OutStream, const TInflateRec& Rec) {
    // Small plain entries of the archive: read whole, inflated in one call.
    // Anything unusual (enciphered data, sizes beyond a block, a stream
    // that does not give exactly the declared size) goes the streaming way,
    // which decodes and reports it as before.
    if ((Rec.BitFlag & gpfEncrypted) || &Data != FWindow.get() || Rec.UnpackedSize <= 0 ||
        Rec.UnpackedSize > kBlock || Rec.PackedSize <= 0 || Rec.PackedSize > kBlock + kBlock / 8 || GetCancel())
        return false;
    if (FPacked.size() < static_cast<size_t>(Rec.PackedSize)) FPacked.resize(static_cast<size_t>(Rec.PackedSize));
    uint8_t* buf = BlockBuffer(Rec.UnpackedSize);
    const bool ok = Data.Read(FPacked.data(), Rec.PackedSize) == Rec.PackedSize &&
                    qblInflateWhole(FPacked.data(), Rec.PackedSize, buf, Rec.UnpackedSize);
    Data.Seek(0, soBeginning);
    if (!ok) return false;
    WriteDecoded(OutStream, buf, Rec.UnpackedSize);
    return true;
}

bool TUnZip::TakeInflatedAhead(TStream32& Data, TStream* OutStream, const TInflateRec& Rec) {
    if (!FAhead || &Data != FWindow.get() || (Rec.BitFlag & gpfEncrypted) || GetCancel()) return false;
    std::unique_ptr<uint8_t[]> decoded;
    if (!FAhead->Take(FEntryIndex, FDataStart, Rec.PackedSize, Rec.UnpackedSize, decoded)) return false;
    WriteDecoded(OutStream, decoded.get(), Rec.UnpackedSize);
    return true;
}

void TUnZip::WriteDecoded(TStream* OutStream, uint8_t* Buffer, int64_t Count) {
    int64_t done = 0;
    try {
        while (done < Count) {
            Application->ProcessMessages();
            if (GetCancel()) break;
            const int64_t n = std::min(Count - done, kBlock);
            const int64_t w = ExtractWriteProcedure(OutStream, Buffer + done, false, 32, n, dtData);
            FBytesLeft -= n;
            done += n;
            if (w <= 0) RaiseError(ExceptClassOf<E_RAISE>(), FFileName, "", "0", ecWriteError);
            doBranchProgress(done, Count, FTotalUnpacked);
        }
    } catch (const E_RAISE&) {
        // a write that failed (disk full): reported, and the entry's check fails
    }
}

void TUnZip::ExtractInflate(TStream32& Data, TStream* OutStream, const TInflateRec& Rec, bool Deflate64) {
    if (!Deflate64 && (TakeInflatedAhead(Data, OutStream, Rec) || InflateWhole(Data, OutStream, Rec))) return;
    qbl_stream_plus plus;
    plus.encrypted = (Rec.BitFlag & gpfEncrypted) ? 1 : 0;  // deciphered as it is read
    plus.cancel = FCancelPtr;
    // One decompressing stream per kind and run, started again at the data
    // of each entry: no buffers and windows allocated per entry.
    // Data other than the run's window (deciphered AES data) get a stream
    // of their own.
    std::unique_ptr<TDecompressStream> own;
    std::unique_ptr<TDecompressStream>& slot = &Data == FWindow.get() ? FInflaters[Deflate64 ? 1 : 0] : own;
    if (!slot) slot = std::make_unique<TDecompressStream>(Data, -15, Deflate64, plus);
    TDecompressStream& inflater = *slot;
    inflater.SetPlus(plus);
    inflater.Seek(0, soBeginning);

    int64_t remaining = Rec.UnpackedSize;
    int64_t block = std::min(remaining, kBlock);
    // The inflater gets some room beyond the entry's last bytes: with less
    // than a maximal match of room left it decodes symbol by symbol, which
    // for small entries is most of the work. Whatever it produces beyond
    // the declared size is not written.
    constexpr int64_t kFastRoom = 512;
    uint8_t* buf = BlockBuffer(std::min(block + kFastRoom, kBlock));
    TStream* out = OutStream;
    while (remaining > 0) {
        if (GetCancel()) break;
        Application->ProcessMessages();
        try {
            const int64_t n = std::min(inflater.Read(buf, std::min(block + kFastRoom, kBlock)), block);
            if (n >= 1) {
                const int64_t w = ExtractWriteProcedure(out, buf, false, 32, n, dtData);
                FBytesLeft -= n;
                if (w <= 0) RaiseError(ExceptClassOf<E_RAISE>(), FFileName, "", "0", ecWriteError);
            } else {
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
        remaining -= block;
        block = std::min(remaining, kBlock);
    }
}

void TUnZip::ExtractLegacy(TStream32& Data, TStream* OutStream, const TInflateRec& Rec) {
    const bool decrypt = (Rec.BitFlag & gpfEncrypted) != 0;
    TStream* out = OutStream;
    int64_t done = 0;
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
        return w == Count && !GetCancel();
    };
    const TLegacyResult r = qblLegacyDecode(Rec.CompressType, Rec.BitFlag, Rec.UnpackedSize, source, sink);
    if (r == lrBadBlock || r == lrAmbiguousTree || r == lrStackOverflow)
        RaiseError(ExceptClassOf<E_RAISE>(), FFileName, "", "0", static_cast<int>(r));
    else if (r == lrUnsupported) {
        RaiseErrorStr(FFileName, "", "0", ecUnsupportedMethod);
        FEntryFailed = true;
    }
}

void TUnZip::ExtractCodec(TStream32& Data, TStream* OutStream, const TInflateRec& Rec) {
    const char* method = CodecMethodName(Rec.CompressType);
    std::unique_ptr<TMethodDecoder>& decoder = FCodecs[Rec.CompressType];
    if (!decoder) decoder = NewMethodDecoder(Rec.CompressType);
    // Fails the entry with a report; Code and the decoder's reason.
    auto fail = [&](int Code, const std::string& Why) {
        RaiseErrorStr(FFileName, Why, "0", Code);
        FEntryFailed = true;
    };
    auto failStatus = [&](TCodecStatus Status) {
        fail(Status == ctTooLarge || Status == ctNoMemory ? ecMemoryLimit
             : Status == ctCutShort                       ? ecDataEndNotFound
                                                          : ecBadBlock,
             decoder->Why());
    };
    if (!decoder) return fail(ecUnsupportedMethod, method ? method : "");
    if (const TCodecStatus s = decoder->Start(Rec.UnpackedSize, Rec.BitFlag); s != ctOk) return failStatus(s);

    constexpr int64_t kInput = 64 * 1024;
    if (FCodecInput.size() < static_cast<size_t>(kInput)) FCodecInput.resize(static_cast<size_t>(kInput));
    uint8_t* const input = FCodecInput.data();
    uint8_t* const buf = BlockBuffer(kBlock);
    const bool decrypt = (Rec.BitFlag & gpfEncrypted) != 0;
    const uint8_t* in = input;
    size_t inLeft = 0;
    bool inputEnd = false;
    int64_t done = 0;
    int stuck = 0;
    TStream* out = OutStream;
    for (;;) {
        if (GetCancel()) return;
        Application->ProcessMessages();
        if (inLeft == 0 && !inputEnd) {
            const int64_t n = ReadProcedure(&Data, out, input, decrypt, 0, kInput, dtData);
            in = input;
            inLeft = n > 0 ? static_cast<size_t>(n) : 0;
            inputEnd = n <= 0;
        }
        const size_t inBefore = inLeft;
        uint8_t* o = buf;
        size_t room = static_cast<size_t>(kBlock);
        const TCodecStatus s = decoder->Decode(in, inLeft, o, room, inputEnd);
        int64_t made = kBlock - static_cast<int64_t>(room);
        // Never more than the entry declares: a stream that would go on is
        // damaged (or built to fill the disk).
        const bool tooLong = made > Rec.UnpackedSize - done;
        if (tooLong) made = std::max<int64_t>(Rec.UnpackedSize - done, 0);
        if (made > 0) {
            const int64_t w = ExtractWriteProcedure(out, buf, false, 32, made, dtData);
            done += made;
            FBytesLeft -= made;
            doBranchProgress(done, Rec.UnpackedSize, FTotalUnpacked);
            if (w < made) return;  // a failed write was reported; the rest would fail too
        }
        if (tooLong) return fail(ecBadBlock, std::string(method) + " data longer than the entry's declared size");
        if (s == ctEnd) break;
        if (s != ctOk) return failStatus(s);
        // No step forward with all input seen: the data were cut short.
        // (A decoder that neither takes input nor gives output otherwise
        // is stuck on bad data.)
        if (inLeft == inBefore && made == 0 && room == static_cast<size_t>(kBlock)) {
            if (inputEnd) return fail(ecDataEndNotFound, std::string(method) + " data cut short");
            if (inLeft > 0 && ++stuck > 2) return fail(ecBadBlock, std::string(method) + " data corrupt");
        } else {
            stuck = 0;
        }
    }
    if (done != Rec.UnpackedSize)
        fail(ecBadBlock, std::string(method) + " data end before the entry's declared size");
}

}  // namespace corvaline
