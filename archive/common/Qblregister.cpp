/*
 * Works out an archive's type from its bytes and, for the ZIP family, where reading must start.
 * GetArcType resets all results, reads the first window and splits on an "MZ" start. Executables
 * try, in order, the self-extractor stub offsets, the four bytes at the end of the DOS image, the
 * end-record locator, and then a byte search from 17000. Plain files try the leading signatures,
 * then the UUE and tar checks, then the locator and a byte search from 0. GetCentralDirOffset
 * fills the shared result fields (end records, header state, offset adjust, central and local
 * record) that later readers of the archive rely on. SetArchiveFile and SetArcType open the file
 * and run GetArcType.
 */
#include "archive/common/Qblregister.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <vector>

#include "archive/common/Qblfileio.h"
#include "archive/core/Err_msgs.h"
#include "archive/core/Qblstreams.h"

namespace corvaline {

namespace {

// A type counts as found only when it lies outside Invalid_ArcType; each detection step tests this
// to decide whether to try the next method.
bool IsValidType(TArcType t) { return !Invalid_ArcType.Contains(t); }

// Reads up to n bytes at Offset; returns the count read (0 on any failure).
int64_t ReadAt(TStream& S, int64_t Offset, void* Buffer, int64_t n) {
    // Negative offsets cover the -1 "not found" values callers pass in, such as an unrepresentable
    // recorded offset, so those reads just yield 0.
    if (Offset < 0 || n <= 0) return 0;
    try {
        // A seek that lands anywhere but Offset counts as failure, so callers can compare the
        // count with n to tell a complete read.
        if (S.Seek(Offset, soBeginning) != Offset) return 0;
        int64_t got = S.Read(Buffer, n);
        return got < 0 ? 0 : got;
    } catch (const EStreamError&) {
        return 0;
    }
}

// No length check; every caller ensures n bytes are available at p.
bool Match(const uint8_t* p, const char* sig, size_t n) { return std::memcmp(p, sig, n) == 0; }

// "-lh?-" / "-lz?-" style method id of the LHA family at p.
bool IsLhaMethod(const uint8_t* p) { return p[0] == '-' && p[1] == 'l' && (p[2] == 'h' || p[2] == 'z') && p[4] == '-'; }

// An ARJ main header at p within a block of `avail` bytes: id, a basic
// header size that fits, and the id of the next header behind it (basic
// header, its CRC-32 and an empty extended-header size).
bool IsArjHeader(const uint8_t* p, int64_t avail) {
    // At least the id and the size word must be in the block.
    if (avail < 4 || p[0] != 0x60 || p[1] != 0xEA) return false;
    const int64_t size = GetLE16(p + 2);
    if (size == 0 || size > 2600) return false;
    // Example: size 40 gives next = 4 + 40 + 4 + 2 = 50, so bytes 50 and 51 must be 0x60 0xEA and
    // avail must be at least 52.
    const int64_t next = 4 + size + 4 + 2;
    return next + 2 <= avail && p[next] == 0x60 && p[next + 1] == 0xEA;
}

}  // namespace

TRegisterQuorbel::TRegisterQuorbel(TComponent* AOwner) : TComponent(AOwner) {}
TRegisterQuorbel::~TRegisterQuorbel() = default;

void TRegisterQuorbel::SetZipCmntBufSize(int Value) { FZipCmntBufSize = std::clamp(Value, 2000, 32767); }

void TRegisterQuorbel::ResetDetection() {
    FEndOffset = 0;
    FOffsetAdjust = 0;
    // -1 means no start found yet; GetArcType turns it into 0 once a valid type is decided.
    FCentralDirOffset = -1;
    FHeaderState = THeaderTypeState{};
    // Nothing of an earlier archive may steer this detection.
    FEndRecord = TEndOfCentralDir{};
    // Set explicitly, whatever default the record type gives it, so EndRecordIs64 stays false
    // until an end record is read.
    FEndRecord.Signature = 0;
    FEndRecord64 = TEndOfCentralDir64{};
    FEndRecord64.Signature = 0;
    FHasZip64End = false;
    FZip64End = TZip64EndOfCentralDir{};
    // -1 marks that no ZIP64 end record was read.
    FZip64EndOffset = -1;
    FCentralRecord = TCentralFileHeader{};
    FLocalRecord = TLocalFileHeader{};
}

void TRegisterQuorbel::SetArchiveFile(const std::string& Name) {
    // Foreign separators become native first, so the name checked is the
    // name kept.
    const std::string name = UnixToDosFilename(Name);
    // On failure the type becomes atNA and the name is dropped, but the other result fields keep
    // their values from the last detection.
    if (name.empty() || !FileExists(name)) {
        FArcType = atNA;
        FArchiveFile.clear();
        return;
    }
    FArchiveFile = name;
    // The file is read while writers are kept out, so the bytes examined cannot change
    // mid-detection.
    TFileStream32 f(FArchiveFile, fmOpenRead | fmShareDenyWrite);
    if (!f.IsOpen()) {
        FArcType = atNA;
        return;
    }
    FArcType = GetArcType(f);
    f.Close();
    // Reset for every type; only the volume-capable types below set it again.
    FVolumeNumber = 0;
    if (IsValidType(FArcType) &&
        TArcTypes{atAce, atArj, atJar, atJarExe, atRar, atRarExe}.Contains(FArcType)) {
        // Trailing digits of the extension number the volume (x.r01, x.a02).
        const std::string ext = ExtractFileExt(FArchiveFile);
        size_t i = ext.size();
        while (i > 0 && std::isdigit(static_cast<unsigned char>(ext[i - 1]))) --i;
        // Example: ".r01" stops the scan at index 2, so "01" gives 1; ".rar" has no trailing
        // digits and leaves 0. The 9-digit limit keeps the value within uint32_t.
        if (i < ext.size() && ext.size() - i <= 9) FVolumeNumber = static_cast<uint32_t>(std::stoul(ext.substr(i)));
    }
}

void TRegisterQuorbel::SetArcType(TArcType /*Value*/) {
    // Without a name nothing happens, and the type keeps its value.
    if (FArchiveFile.empty()) return;
    TFileStream32 f(FArchiveFile, fmOpenRead | fmShareDenyWrite);
    if (!f.IsOpen()) {
        FArcType = atNA;
        // The type is set to atNA before the error is raised, so callers that catch it see no
        // stale type.
        throw EFOpenError(LoadStr(ecOpenError));
    }
    FArcType = GetArcType(f);
}

bool TRegisterQuorbel::OpenArchive(THandle& Handle, const std::string& Name) {
    Handle = FileOpenEx(Name, GENERIC_READ, OPEN_EXISTING);
    // On success the caller holds the open handle; on failure Handle is INVALID_HANDLE_VALUE.
    if (Handle == INVALID_HANDLE_VALUE) return false;
    const int64_t size = FileGetSize(Handle);
    // A negative size from FileGetSize is stored as 0.
    FArcSize = size < 0 ? 0 : size;
    return true;
}

TArcType TRegisterQuorbel::MultiVolumeDecision() {
    TDiskManager dm;
    if (!dm.GetDriveInfo(FArchiveFile, nullptr, nullptr, nullptr)) return atNA;
    std::string label = UpperCase(dm.VolumeLabel());
    // Only the label's first word counts, e.g. "PKBACK# 001" gives "PKBACK#".
    const std::string first = label.substr(0, label.find(' '));
    // A backup-set label on a fixed drive still counts as atZipMV; both conditions are needed for
    // atZipDS.
    return dm.IsRemovable() && first == "PKBACK#" ? atZipDS : atZipMV;
}

// ---------------------------------------------------------- the locator
bool TRegisterQuorbel::ReadZip64End(TStream& S, int64_t EndAt) {
    // Sized for the end record and reused for the locator read just below.
    uint8_t b[TZip64EndOfCentralDir::Size];
    if (ReadAt(S, EndAt - TZip64EndLocator::Size, b, TZip64EndLocator::Size) != TZip64EndLocator::Size) return false;
    const TZip64EndLocator loc = TZip64EndLocator::Unpack(b);
    if (loc.Signature != ZIP64_END_LOCATOR_SIGNATURE) return false;
    // The record is where the locator says, or (data put in front of the
    // archive or cut away) directly before the locator.
    const int64_t before = EndAt - TZip64EndLocator::Size - TZip64EndOfCentralDir::Size;
    // The recorded offset is tried first, then the position directly before the locator, with
    // negative positions clamped to 0.
    for (const uint64_t at : {loc.Zip64EndOffset, static_cast<uint64_t>(std::max<int64_t>(before, 0))}) {
        // A candidate past `before` would overlap the locator.
        if (at > static_cast<uint64_t>(before)) continue;
        const int64_t pos = static_cast<int64_t>(at);
        if (ReadAt(S, pos, b, sizeof b) != static_cast<int64_t>(sizeof b)) continue;
        const TZip64EndOfCentralDir e = TZip64EndOfCentralDir::Unpack(b);
        if (e.Signature != ZIP64_END_OF_CENTRAL_DIR_SIGNATURE) continue;
        // Fields change only once a valid record is read, so a false return leaves every result as
        // it was.
        FZip64End = e;
        FZip64EndOffset = pos;
        // The 16-bit fields of the end record may hold 0xFFFF; what fits is
        // taken from the ZIP64 record.
        auto fit16 = [](uint64_t v, uint16_t old) { return v <= 0xFFFF ? static_cast<uint16_t>(v) : old; };
        FEndRecord.NumberOfThisDisk = fit16(e.NumberOfThisDisk, FEndRecord.NumberOfThisDisk);
        FEndRecord.DiskWithCentralDir = fit16(e.DiskWithCentralDir, FEndRecord.DiskWithCentralDir);
        FEndRecord.EntriesOnThisDisk = fit16(e.EntriesOnThisDisk, FEndRecord.EntriesOnThisDisk);
        FEndRecord.TotalEntries = fit16(e.TotalEntries, FEndRecord.TotalEntries);
        return true;
    }
    return false;
}

int64_t TRegisterQuorbel::GetCentralDirOffset(TStream& S) {
    int64_t size = 0;
    try {
        size = S.Size();
    } catch (const EStreamError&) {
        // A stream whose size cannot be read counts as holding no end record.
        return 0;
    }
    if (size <= 0) return 0;
    // Example: a 1000-byte file gives a 999-byte window starting at offset 1; larger files use the
    // last 32768 bytes.
    const int64_t window = size <= qblDetectWindow ? size - 1 : qblDetectWindow;
    FHeaderState = THeaderTypeState{};
    // HeaderState is cleared before this early return, so a tiny file reports nothing found.
    if (window < 4) return 0;

    std::vector<uint8_t> buf(static_cast<size_t>(window));
    const int64_t base = size - window;
    const int64_t got = ReadAt(S, base, buf.data(), window);
    if (got != window) return 0;

    // Backward scan; window offset 0 is never examined. Without an end
    // record the result is 0 with nothing found.
    bool directoryLost = false;
    // Starting 4 bytes before the window end keeps each 32-bit read inside the buffer; the last
    // end record in the file is therefore found first.
    for (int64_t i = window - 4; i >= 1 && !directoryLost; --i) {
        // A cheap first-byte test before the full signature check.
        if (buf[static_cast<size_t>(i)] != 'P') continue;
        bool marked = false;
        const uint32_t sig = GetLE32(&buf[static_cast<size_t>(i)]);
        // `marked` reports an enciphered signature; the record bytes after it must then be
        // deciphered before unpacking.
        if (VerSig(sig, htEnding, marked) != htEnding) continue;
        const int64_t P = base + i;
        const bool is64 = is64BitEndingHdr(sig);
        uint8_t rec[TEndOfCentralDir64::Size] = {};
        // `rec` is sized for the 64-bit form, so the shorter plain record also fits.
        const int recSize = is64 ? TEndOfCentralDir64::Size : TEndOfCentralDir::Size;
        // A record cut off by the end of the file is no end record.
        if (ReadAt(S, P, rec, recSize) != recSize) continue;
        if (marked) DecodeHeader(rec + 4, recSize - 4);

        uint64_t recorded = 0;
        uint64_t dirSize = 0;
        if (is64) {
            // The 64-bit values are copied into the plain record so EndRecord readers see one
            // form. The offset is cut to 32 bits there, but `recorded` keeps the full value.
            FEndRecord64 = TEndOfCentralDir64::Unpack(rec);
            FEndRecord = TEndOfCentralDir{};
            FEndRecord.Signature = sig;
            FEndRecord.NumberOfThisDisk = FEndRecord64.NumberOfThisDisk;
            FEndRecord.DiskWithCentralDir = FEndRecord64.DiskWithCentralDir;
            FEndRecord.EntriesOnThisDisk = FEndRecord64.EntriesOnThisDisk;
            FEndRecord.TotalEntries = FEndRecord64.TotalEntries;
            FEndRecord.CentralDirSize = FEndRecord64.CentralDirSize;
            FEndRecord.CentralDirOffset = static_cast<uint32_t>(FEndRecord64.CentralDirOffset);
            FEndRecord.CommentLength = FEndRecord64.CommentLength;
            FEndOffset = P + TEndOfCentralDir64::Size;
            recorded = FEndRecord64.CentralDirOffset;
            dirSize = FEndRecord64.CentralDirSize;
        } else {
            FEndRecord = TEndOfCentralDir::Unpack(rec);
            FEndOffset = P + TEndOfCentralDir::Size;
            recorded = FEndRecord.CentralDirOffset;
            dirSize = FEndRecord.CentralDirSize;
        }
        // Each candidate starts a fresh state holding only htEnding.
        FHeaderState = THeaderTypeState{htEnding};

        // The directory ends where the end record starts, or, with a ZIP64
        // end record, where that one starts.
        int64_t dirEnd = P;
        // The ZIP64 locator is looked for only in front of a plain, unciphered end record.
        FHasZip64End = !is64 && !marked && ReadZip64End(S, P);
        if (FHasZip64End) {
            recorded = FZip64End.CentralDirOffset;
            dirSize = FZip64End.CentralDirSize;
            dirEnd = FZip64EndOffset;
        }

        // Where the directory is recorded, and where it must be if data was
        // put in front of the archive (or cut away).
        const int64_t rec64 = recorded > static_cast<uint64_t>(INT64_MAX) ? -1 : static_cast<int64_t>(recorded);
        // Example: dirEnd 5000 and dirSize 1200 give 3800; a size larger than dirEnd gives -1,
        // which the read below rejects.
        const int64_t behind = dirSize > static_cast<uint64_t>(dirEnd) ? -1 : dirEnd - static_cast<int64_t>(dirSize);
        uint8_t cent[TCentralFileHeader::Size];
        int64_t actual = -1;
        bool m = false;
        // The recorded offset wins when a central header sits there; the computed position is the
        // second choice.
        if (ReadAt(S, rec64, cent, sizeof cent) == static_cast<int64_t>(sizeof cent) &&
            VerSig(GetLE32(cent), htCentral, m) == htCentral) {
            actual = rec64;
        } else if (ReadAt(S, behind, cent, sizeof cent) == static_cast<int64_t>(sizeof cent)) {
            if (VerSig(GetLE32(cent), htCentral, m) == htCentral) actual = behind;
        } else {
            // When neither position can be read in full, the locator gives up at once with the
            // end-record state kept and no fall-back.
            return 0;
        }
        if (actual < 0) {
            FOffsetAdjust = 0;
            // The position behind was readable but held no central header, which ends the scan and
            // sends control to the fall-back.
            directoryLost = true;  // end record without directory: fall back below
            continue;
        }
        // Example: recorded 1000 but the header was found at 1500 (500 bytes in front of the
        // archive) gives an adjustment of 500; a match at the recorded offset gives 0.
        FOffsetAdjust = rec64 < 0 ? 0 : actual - rec64;
        FHeaderState.Include(htCentral);
        if (m) DecodeHeader(cent + 4, TCentralFileHeader::Size - 4);
        FCentralRecord = TCentralFileHeader::Unpack(cent);
        uint8_t loc[TLocalFileHeader::Size];
        // Local-header offsets are recorded like the directory's, so they take the same
        // adjustment.
        const int64_t localAt = static_cast<int64_t>(FCentralRecord.RelativeOffset) + FOffsetAdjust;
        // A missing local header does not fail the search; the state then lacks htLocal.
        if (ReadAt(S, localAt, loc, sizeof loc) == static_cast<int64_t>(sizeof loc) &&
            VerSig(GetLE32(loc), htLocal, m) == htLocal) {
            if (m) DecodeHeader(loc + 4, TLocalFileHeader::Size - 4);
            FLocalRecord = TLocalFileHeader::Unpack(loc);
            FHeaderState.Include(htLocal);
        }
        return actual;
    }

    // No end record anywhere in the window gives 0.
    if (!directoryLost) return 0;

    // Fall-back: the first local header within the first four windows.
    int64_t result = 0;
    // Scans the first four windows from the start of the file (131072 bytes when the window is
    // 32768) and returns the absolute offset of the first local header.
    for (int block = 0; block < 4; ++block) {
        const int64_t n = ReadAt(S, block * window, buf.data(), window);
        // The end of the file or a failed read returns 0 on the first block and -1 after an empty
        // block.
        if (n <= 0) return result;
        for (int64_t i = 0; i + 4 <= n; ++i) {
            if (buf[static_cast<size_t>(i)] != 'P') continue;
            bool m = false;
            if (VerSig(GetLE32(&buf[static_cast<size_t>(i)]), htLocal, m) == htLocal) {
                FHeaderState = THeaderTypeState{htLocal};
                return block * window + i;
            }
        }
        result = -1;
    }
    return result;
}

// ------------------------------------------------- self-extractor stubs
TArcType TRegisterQuorbel::IsSFXZipped(TStream& S) {
    static constexpr int64_t kArcOffsets[] = {6674, 6867, 7716, 8601, 13138};
    uint8_t b[5];
    // ARC, then PAK stubs.
    for (int pass = 0; pass < 2; ++pass) {
        for (int64_t off : kArcOffsets) {
            // The offsets ascend, so a file too short for one is too short for all later ones.
            if (FArcSize < off + 3) break;
            if (ReadAt(S, off, b, 2) != 2 || b[0] != 0x1A) continue;
            const bool arc = b[1] == 0x08 || b[1] == 0x09;
            const bool pak = b[1] == 0x0A || b[1] == 0x0B;
            // Pass 0 checks every offset for ARC before pass 1 looks for PAK, so an ARC match at a
            // later offset beats a PAK match at an earlier one.
            if ((pass == 0 && arc) || (pass == 1 && pak)) {
                FCentralDirOffset = off;
                return pass == 0 ? atArcExe : atPakExe;
            }
        }
    }
    // The method id sits two bytes into the LHA header, so the archive data starts at 1945.
    if (FArcSize >= 1950 && ReadAt(S, 1947, b, 5) == 5 && IsLhaMethod(b)) {
        FCentralDirOffset = 1945;
        return atLhaExe;
    }
    for (int64_t off : {int64_t{7612}, int64_t{25661}}) {
        if (FArcSize >= off + 5 && ReadAt(S, off, b, 4) == 4 && GetLE32(b) == LOCAL_FILE_HEADER_SIGNATURE) {
            FCentralDirOffset = off;
            return atZipExe;
        }
    }
    return atNA;
}

// ----------------------------------------------------- signature tables
// Types named by the first bytes of a plain file; ZipRow tells that a ZIP
// signature matched (the caller finishes those rows).
TArcType TRegisterQuorbel::PlainSignature(const uint8_t* p, int64_t Length, bool& ZipRow) {
    // Cleared first so the caller never sees a flag left from an earlier call.
    ZipRow = false;
    if (Length < 4) return atNA;
    // Any "PK" or "PL" start lands here; the caller decides the ZIP kind from bytes 2 and 3.
    if (p[0] == 'P' && (p[1] == 'K' || p[1] == 'L')) {
        ZipRow = true;
        return atZip;
    }
    if (Match(p, "Rar!", 4)) return atRar;
    if (Match(p, "MSCF", 4)) return atCab;
    if (Match(p, "SZDD", 4)) return atMsGZ;
    if (p[0] == 0x1F && (p[1] == 0x8B || p[1] == 0x9D || p[1] == 0xA0)) return atGZip;
    if (Match(p, "BH\x05\x07", 4)) return atBh;
    // The ARJ check needs its next header's id too, so short buffers are excluded first.
    if (Length >= 8 && IsArjHeader(p, Length)) return atArj;
    if (Match(p, "ZOO ", 4)) return atZoo;
    // The ARC range includes 0x08 and 0x09, the same bytes the stub checks take as ARC.
    if (p[0] == 0x1A && p[1] >= 0x01 && p[1] <= 0x09) return atArc;
    if (p[0] == 0x1A && (p[1] == 0x0A || p[1] == 0x0B)) return atPak;
    // An LHA header holds its method id at offset 2; 'z' as the method's third byte means atLzh.
    if (Length >= 7 && IsLhaMethod(p + 2)) return p[4] == 'z' ? atLzh : atLha;
    // The ACE marker sits at offset 7, so 14 bytes are needed.
    if (Length >= 14 && Match(p + 7, "**ACE**", 7)) return atAce;
    return atNA;
}

// Types named by the four bytes found at the end of an executable's DOS
// image.
TArcType TRegisterQuorbel::ExeSignature(const uint8_t* p) const {
    // Needs four readable bytes at p; the tests run in the order shown, and the first match wins.
    if (Match(p, "Rar!", 4)) return atRarExe;
    if (Match(p, "MSCF", 4)) return atCabExe;
    if (Match(p, "BH\x05\x07", 4)) return atBhExe;
    if (p[0] == 0x60 && p[1] == 0xEA) return atArjExe;
    if (p[0] == 0x1A && (p[1] == 0x08 || p[1] == 0x09)) return atArcExe;
    if (p[0] == 0x1A && (p[1] == 0x0A || p[1] == 0x0B)) return atPakExe;
    return atNA;
}

bool TRegisterQuorbel::IsUUE(const uint8_t* Buffer, int64_t Length) const {
    // Only the first 5000 bytes are examined.
    const int64_t n = std::min<int64_t>(Length, 5000);
    bool begin = false;
    for (int64_t i = 0; i < n; ++i) {
        // Signatures count only at the start of the buffer or of a line.
        if (i != 0 && Buffer[i - 1] != '\n' && Buffer[i - 1] != '\r') continue;
        const int64_t left = n - i;
        // A "begin" with mode digit 6 or 7 decides at once.
        if (left >= 7 && (Match(Buffer + i, "begin 6", 7) || Match(Buffer + i, "begin 7", 7))) return true;
        // Any other "begin" line only counts when a later line starts with 'M'; an 'M' line before
        // it does not count.
        if (left >= 5 && Match(Buffer + i, "begin", 5)) begin = true;
        else if (begin && Buffer[i] == 'M') return true;
    }
    return false;
}

bool TRegisterQuorbel::IsTar(const uint8_t* Buffer, int64_t Length) const {
    auto check = [&](int64_t at) {
        // A header must lie wholly inside the buffer.
        if (at + 512 > Length) return false;
        const uint8_t* h = Buffer + at;
        uint32_t sum = 0;
        // The checksum adds all 512 bytes, counting the eight checksum bytes as spaces.
        for (int i = 0; i < 512; ++i) sum += (i >= 148 && i < 156) ? ' ' : h[i];
        uint32_t stored = 0;
        bool digits = false;
        // Leading spaces are skipped and octal digits read until the first other byte, e.g. "
        // 01234" gives 668. A non-space byte before any digit rejects the header.
        for (int i = 148; i < 156; ++i) {
            if (h[i] >= '0' && h[i] <= '7') {
                stored = stored * 8 + (h[i] - '0');
                digits = true;
            } else if (digits) {
                break;
            } else if (h[i] != ' ') {
                return false;
            }
        }
        return digits && stored == sum;
    };
    if (check(0)) return true;
    // A typeflag 'V' at offset 156 marks a volume-label header; the real first header then follows
    // at 512.
    return Length > 156 && Buffer[156] == 'V' && check(512);
}

// ------------------------------------------------------------ byte search
int64_t TRegisterQuorbel::doByteSearch(TStream& S, TArcType& Type, int64_t Start) {
    // Set first, so every path that finds nothing reports atNA.
    Type = atNA;
    if (Start < 0 || Start >= FArcSize) return 0;
    std::vector<uint8_t> buf(static_cast<size_t>(qblDetectWindow));
    // Example: Start 17000 covers bytes 17000 to 377447 (11 × 32768 = 360448 bytes).
    for (int block = 0; block < 11; ++block) {
        const int64_t blockStart = Start + block * qblDetectWindow;
        const int64_t n = ReadAt(S, blockStart, buf.data(), qblDetectWindow);
        // The end of the file or a failed read ends the search with nothing found.
        if (n <= 0) return 0;
        const uint8_t* b = buf.data();
        for (int64_t pos = 0; pos < n; ++pos) {
            const int64_t P = blockStart + pos;
            const uint8_t* p = b + pos;
            const int64_t avail = n - pos;
            // A local-header signature counts unless the next four bytes are the excluded
            // sequence.
            if (avail >= 4 && Match(p, "PK\x03\x04", 4) && !(avail >= 8 && Match(p + 4, "\x74\x0B\x3D\x00", 4))) {
                // A search from a nonzero start comes from the executable path.
                Type = Start != 0 ? atZipExe : atZip;
                int64_t r = GetCentralDirOffset(S);
                if (r <= 0) {
                    // No directory: reading starts with the local header here.
                    r = P;
                    FHeaderState = THeaderTypeState{htLocal};
                }
                return r;
            }
            // "**ACE" lies 7 bytes into the archive header, so P == 7 means the archive starts the
            // file.
            if (avail >= 5 && Match(p, "**ACE", 5) && FArcSize > P + 5 && P >= 7) {
                Type = P == 7 ? atAce : atAceExe;
                return P - 7;
            }
            // Only "-lh?-" methods count here; the header starts 2 bytes before the method id.
            if (avail >= 5 && IsLhaMethod(p) && p[2] == 'h' && FArcSize > P + 5 && P >= 2) {
                Type = P == 2 ? atLha : atLhaExe;
                return P - 2;
            }
            if (avail >= 4 && Match(p, "BH\x05\x07", 4) && !(avail >= 8 && Match(p + 4, "\x0F\x94\xC3\x84", 4))) {
                Type = P == 0 ? atBh : atBhExe;
                return P;
            }
            if (avail >= 8 && Match(p, "MSCF\0\0\0\0", 8) && FArcSize > P + 5) {
                // In a search from 0, a CAB signature ends the search with Type still atNA.
                if (Start == 0) return 0;
                Type = P == 0 ? atCab : atCabExe;
                return P;
            }
            if (avail >= 4 && Match(p, "Rar!", 4)) {
                Type = P == 0 ? atRar : atRarExe;
                return P;
            }
            if (IsArjHeader(p, avail)) {
                Type = P == 0 ? atArj : atArjExe;
                return P;
            }
        }
    }
    return 0;
}

// ---------------------------------------------------------------- GetArcType
TArcType TRegisterQuorbel::GetArcType(TStream& S) {
    // Clears every result first, so nothing from a previous archive carries over.
    ResetDetection();
    try {
        FArcSize = S.Size();
    } catch (const EStreamError&) {
        FArcSize = 0;
    }
    TArcType result = atNA;

    // Files of 19 bytes or less are never examined and stay atNA.
    if (FArcSize > 19) {
        // Bytes past `got` stay zero.
        std::vector<uint8_t> buf(static_cast<size_t>(qblDetectWindow), 0);
        const int64_t got = ReadAt(S, 0, buf.data(), qblDetectWindow - 1);
        bool final = false;

        if (got >= 2 && buf[0] == 'M' && buf[1] == 'Z') {
            // An executable: a self-extractor stub?
            result = IsSFXZipped(S);
            if (IsValidType(result)) {
                final = true;
                if (result == atZipExe) {
                    // The stub offset is kept as the start; the locator runs only to fill the end
                    // and central records.
                    const int64_t start = FCentralDirOffset;
                    GetCentralDirOffset(S);
                    FCentralDirOffset = start;
                    FHeaderState = THeaderTypeState{htLocal};
                }
            }
            // (Resource strings of Windows self-extractors are not read.)
            if (!final && got >= 6) {
                const int64_t pages = GetLE16(&buf[4]);
                const int64_t lastPage = GetLE16(&buf[2]);
                // DOS header words: pages at offset 4, bytes in the last page at offset 2.
                // Example: 12 pages and 100 bytes give 11 × 512 + 100 = 5732.
                int64_t pos = pages * 512 + lastPage - 512;
                uint8_t b[4];
                if (pos > 0 && pos + 4 <= FArcSize && ReadAt(S, pos, b, 4) == 4) {
                    // An ARJ id two bytes in moves the start onto it.
                    if (b[2] == 0x60 && b[3] == 0xEA) pos += 2;
                    FCentralDirOffset = pos;
                    // A ZIP local header here is left for the locator step that follows.
                    if (ReadAt(S, pos, b, 4) == 4 && GetLE32(b) != LOCAL_FILE_HEADER_SIGNATURE) {
                        result = ExeSignature(b);
                        final = IsValidType(result);
                    }
                }
            }
            if (!final) {
                FEndRecord.Signature = 0;
                const int64_t r = GetCentralDirOffset(S);
                // 0 and -1 both mean nothing was found.
                if (r > 0) {
                    result = atZipExe;
                    FCentralDirOffset = r;
                    final = true;
                }
            }
            // The search starts at 17000, past where the stubs checked above end.
            if (!final) FCentralDirOffset = doByteSearch(S, result, 17000);
        } else {
            int64_t skip = 0;
            while (skip < got && buf[static_cast<size_t>(skip)] == 0) ++skip;
            const uint8_t* p = buf.data() + skip;
            const int64_t len = got - skip;
            // "-l" at 130 means an LHA header at 128, with the same 2-byte lead as elsewhere.
            if (len > 132 && p[130] == '-' && p[131] == 'l') {
                result = atLha;
                FCentralDirOffset = skip + 128;
                final = true;
            }
            bool zipRow = false;
            if (!final) result = PlainSignature(p, len, zipRow);
            if (zipRow) {
                const bool central = p[2] == 0x01 && p[3] == 0x02;
                const bool spanned = p[2] == 0x07 && p[3] == 0x08;
                // A file that starts with a central header or a spanning marker is one piece of a
                // multi-volume set.
                if (central || spanned) {
                    result = MultiVolumeDecision();
                } else if ((p[2] == 'G' && p[3] == '4') || (p[2] == 'C' && p[3] == 'I')) {
                    result = atNA;
                } else {
                    result = atZip;
                }
            }
            if (Zipped_ArcType.Contains(result)) {
                const int64_t r = GetCentralDirOffset(S);
                FCentralDirOffset = r;
                // No directory and no local header found: reading starts at the first nonzero
                // byte.
                if (!FHeaderState.Contains(htLocal) && r == 0) {
                    FCentralDirOffset = skip;
                    FHeaderState.Include(htLocal);
                }
            } else if (result == atZipDS || result == atZipMV) {
                FCentralDirOffset = GetCentralDirOffset(S);
                // A multi-volume piece with nothing found still reads from local headers.
                if (FHeaderState.Empty()) FHeaderState = THeaderTypeState{htLocal};
            }
            const bool ace = result == atAce;
            if (!IsValidType(result) && !ace) {
                if (IsUUE(buf.data(), got)) {
                    result = atUUE;
                } else if (IsTar(buf.data(), got)) {
                    result = atTar;
                } else {
                    const int64_t r = GetCentralDirOffset(S);
                    if (r <= 0) {
                        FCentralDirOffset = doByteSearch(S, result, 0);
                    } else {
                        FCentralDirOffset = r;
                        // An end record naming a nonzero disk marks the last piece of a
                        // multi-volume set.
                        result = FEndRecord.NumberOfThisDisk != 0 ? MultiVolumeDecision() : atZip;
                    }
                }
            }
        }
        if (IsValidType(result)) {
            // Turns "not found yet" into 0 for every detected type.
            if (FCentralDirOffset == -1) FCentralDirOffset = 0;
            // The extension test ignores case, so ".JAR" also gives atJar.
            if (result == atZip && LowerCase(ExtractFileExt(FArchiveFile)) == ".jar") result = atJar;
        }
    }

    FArcDate = qblDefaultDosDate;
    // Only handle streams give a file date; other streams keep the default.
    if (auto* hs = dynamic_cast<THandleStream32*>(&S)) {
        const uint32_t d = qblGetFileDate(hs->Handle(), dtCreate);
        if (d != 0) FArcDate = d;
    }
    return result;
}

}  // namespace corvaline
