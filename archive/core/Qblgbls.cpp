/*
 * Implements the shared archive helpers: CRC register updates, attribute and Deflate method-name
 * mapping, DOS date decoding, path and name handling, percentage arithmetic and raw memory
 * wrappers. Crc32_buf and Crc16_buf update a register the caller holds. UpdateCrcBuffer feeds the
 * process-wide Crc32Val and Crc16Val instead, so a caller resets the right one before a pass and
 * reads it afterwards. The path routines split and join on PathDelim. Every progress and ratio
 * function ends in one rounder that clamps its result to 0..100.
 */
#include "archive/core/Qblgbls.h"

#include <zlib.h>

#include <cmath>
#include <cstring>

#include "platform/CodePage.h"
#include "platform/DosTime.h"
#include "platform/FileSys.h"

namespace corvaline {

// ------------------------------------------------------------ checksums

static_assert(Crc32Table[1] == 0x77073096u && Crc32Table[255] == 0x2D02EF8Du);
// Together with the CRC-32 check above, this compares generated table entries with known CRC
// values at build time, so an error in the table generator stops the build instead of producing
// wrong checksums.
static_assert(CRC16Table[1] == 0xC0C1 && CRC16Table[2] == 0xC181 && CRC16Table[3] == 0x0140);

uint32_t Crc32Val = 0;
// Starts at 0 and stays below 0x10000 while it starts there, because each Crc16_buf step XORs a
// 16-bit table entry with the register shifted right.
uint32_t Crc16Val = 0;

void Crc32_buf(const void* buffer, int64_t len, uint32_t& crc) {
    // An empty, negative or null input leaves `crc` untouched, so a caller can pass any read
    // result straight in.
    if (len <= 0 || !buffer) return;
    // zlib inverts the register before and after; undoing both gives the
    // bare register update, at zlib's speed.
    crc = ~static_cast<uint32_t>(
        crc32_z(~crc & 0xFFFFFFFFul, static_cast<const Bytef*>(buffer), static_cast<z_size_t>(len)));
}

void Crc16_buf(const void* buffer, int64_t len, uint32_t& crc) {
    if (len <= 0 || !buffer) return;
    const auto* p = static_cast<const uint8_t*>(buffer);
    uint32_t c = crc;
    // Reflected table step: the low byte of the register XOR the input byte picks the entry, and
    // the register shifts right by 8. From register 0 and byte 0x01 the result is CRC16Table[1],
    // 0xC0C1.
    for (int64_t i = 0; i < len; ++i) c = CRC16Table[(c ^ p[i]) & 0xFF] ^ (c >> 8);
    crc = c;
}

// Routes by width to the shared registers, so only one checksum pass of each width can run at a
// time.
void UpdateCrcBuffer(int width, const void* buffer, int64_t len) {
    if (width == 16)
        Crc16_buf(buffer, len, Crc16Val);
    else if (width == 32)
        Crc32_buf(buffer, len, Crc32Val);
}

// --------------------------------------------------------- archive types

const char* const ArcTypeNames[ArcTypeCount] = {
    "Not avail. ", "Unsupport.", "File Error", "Unknown   ", "ACE       ", "ACE SFX   ",
    "ARC       ",  "ARC SFX   ", "ARJ       ", "ARJ SFX   ", "BH        ", "BH  SFX   ",
    "CAB       ",  "CAB SFX   ", "GZip      ", "HA        ", "Java JAR  ", "JJAR SFX  ",
    "LHA       ",  "LHA SFX   ", "LZH       ", "LZH SFX   ", "MsGZ     \t", "PAK       ",
    "PAK SFX   ",  "RAR       ", "RAR SFX   ", "TAR       ", "TarGzip   ", "UUE       ",
    "ZIP       ",  "ZIP SFX   ", "Zip Span  ", "Zip MVol  ", "ZOO       "};

uint32_t qblAttrsToWin(TqblFileAttrs attrs) {
    static constexpr uint32_t kBits[] = {faNormal,    faReadOnly, faHidden,
                                         faSysFile,   faVolumeID, faDirectory,
                                         faArchive,   faCompressed, faEncrypted};
    uint32_t r = 0;
    // kBits follows the enum order, so position i holds the bit for flag i. For example
    // {fsReadOnly, fsArchive} gives faReadOnly | faArchive.
    for (int i = 0; i <= fsEncrypted; ++i)
        if (attrs.Contains(static_cast<TqblFileAttr>(i))) r |= kBits[i];
    return r;
}

namespace {
std::string DeflateName(const char* const (&names)[4], int flag) {
    // Only the even values 0, 2, 4 and 6 pick a row (flag / 2). Flag 4 gives row 2 ("DeflateF"),
    // while flag 3 or 8 falls back to row 0.
    int row = (flag >= 0 && flag <= 6 && flag % 2 == 0) ? flag / 2 : 0;
    std::string s = names[row];
    return s.empty() ? std::string("Deflate") : s;
}
}  // namespace

std::string GetDeflateMethodStr(int flag) {
    static constexpr const char* kNames[4] = {"DeflateN", "DeflateX", "DeflateF", "DeflateS"};
    return DeflateName(kNames, flag);
}

std::string GetDeflateMethodStr64(int flag) {
    static constexpr const char* kNames[4] = {"Def-64N", "Def-64X", "Def-64F", "Def-64S"};
    return DeflateName(kNames, flag);
}

// ------------------------------------------------------------------ dates

uint32_t FileTimeToInt(time_t fileTime) { return UnixToDosDateTime(fileTime); }

double qblConvertDate(uint32_t packed) {
    if (packed == 0) packed = 0x00210020u;  // 1 January 1980, 00:01:00
    // The date lies in the high 16 bits, with the year since 1980 in bits 9-15, the month in bits
    // 5-8 and the day in bits 0-4. The time lies in the low 16 bits, with the hour in bits 11-15,
    // the minute in bits 5-10 and the seconds / 2 in bits 0-4.
    unsigned date = packed >> 16, time = packed & 0xFFFF;
    double result;
    if (!TryEncodeDate(static_cast<int>(date >> 9) + 1980, static_cast<int>((date >> 5) & 15),
                       static_cast<int>(date & 31), result))
        result = qblInvalidDate;
    // Seconds are stored in two-second units, so the field value 29 reads as 58 s, while 30 and 31
    // give 60 and 62 and are rejected below.
    unsigned hour = time >> 11, minute = (time >> 5) & 63, second = (time & 31) * 2;
    if (hour > 23 || minute > 59 || second > 59) return qblInvalidDate;
    // Adds the day fraction. The time 0x6000 is hour 12 with minute 0 and second 0, which adds
    // 43200 / 86400 = 0.5.
    return result + (hour * 3600.0 + minute * 60.0 + second) / 86400.0;
}

// ------------------------------------------------------ paths and names

std::string AppendDirTail(const std::string& s) {
    // A "/" byte never occurs inside a multi-byte UTF-8 character, so the
    // last byte tells.
    if (s.empty() || s.back() == PathDelim) return s;
    return s + PathDelim;
}

// Strips a single delimiter only: "a//" becomes "a/".
std::string RemoveDirTail(const std::string& s) {
    if (!s.empty() && s.back() == PathDelim) return s.substr(0, s.size() - 1);
    return s;
}

// With dir "/tmp" or "/tmp/" and name "a", both give "/tmp/a". An empty dir gives "" instead of
// the bare name.
std::string SlashSep(const std::string& dir, const std::string& name) {
    if (dir.empty()) return std::string();
    return dir.back() == PathDelim ? dir + name : dir + PathDelim + name;
}

namespace {
std::string BackslashToSlash(std::string s) {
    for (char& c : s)
        if (c == '\\') c = '/';
    return s;
}
}  // namespace

std::string DOSToUnixFilename(const std::string& s) { return BackslashToSlash(s); }
std::string UnixToDosFilename(const std::string& s) { return BackslashToSlash(s); }

// Converts the code page first and separators second. CharToUnixOemFilter applies the same two
// steps in the reverse order.
std::string& OemToCharFilter(std::string& s, bool convert) {
    if (convert) s = OemToAnsi(s);
    s = UnixToDosFilename(s);
    return s;
}

std::string& CharToUnixOemFilter(std::string& s, bool convert) {
    s = DOSToUnixFilename(s);
    if (convert) s = AnsiToOem(s);
    return s;
}

std::string& CharToOemFilter(std::string& s, bool convert) {
    if (convert) s = AnsiToOem(s);
    return s;
}

// rfind also sees dots in directory names, so _ChangeFileExt("a.b/c", ".txt") gives "a.txt".
size_t ExtractFilenameOnly(const std::string& name) {
    size_t dot = name.rfind('.');
    return dot == std::string::npos ? name.size() : dot;
}

std::string _ChangeFileExt(const std::string& name, const std::string& ext) {
    return name.substr(0, ExtractFilenameOnly(name)) + ext;
}

// Exactly two backslashes ("\\\\" alone) is not enough; a third character is required.
bool IsUncPath(const std::string& s) { return s.size() > 2 && s[0] == '\\' && s[1] == '\\'; }

bool qblFileExists(const std::string& path) {
    TSearchRec sr;
    return FindFirst(path, faAnyFile, sr) == 0;
}

bool DirExists(const std::string& path) {
    int32_t a = FileGetAttr(path);
    // FileGetAttr gives a negative value on failure, and that is read as "no directory".
    return a >= 0 && (a & faDirectory) != 0;
}

bool _DirectoryExists(const std::string& path) { return DirExists(path); }

bool isDirEmpty(const std::string& dir) {
    TSearchRec sr;
    return FindFirst(SlashSep(dir, "*"), 0, sr) != 0;
}

bool CreateDirEx(const std::string& path) {
    if (path.empty()) return false;
    if (DirExists(path)) return true;
    std::string full = AppendDirTail(ExpandFileName(path));
    // Starts at index 1 so the root "/" of an absolute path is never passed to CreateDir. "/a/b"
    // expands to "/a/b/" and creates "/a" and then "/a/b". The final DirExists decides the result.
    for (size_t i = 1; i < full.size(); ++i)
        if (full[i] == PathDelim) CreateDir(full.substr(0, i));  // failures ignored
    return DirExists(path);
}

std::string GetTempPathStr() { return GetTempDir(); }

std::string GetTempFilenameStr(const std::string& dir) {
    // A dir that is empty or does not exist falls back to the temporary folder, and an unusable
    // temporary folder gives "".
    std::string folder = (!dir.empty() && DirExists(dir)) ? dir : GetTempPathStr();
    if (folder.empty()) return std::string();
    if (!DirExists(folder)) CreateDirEx(folder);
    return CreateTempFile(folder, "qbl");
}

bool IsWriteable(const std::string& path) {
    int32_t a = FileGetAttr(path);
    return a >= 0 && (a & (faDirectory | faReadOnly | faSysFile | faHidden)) == 0;
}

// Clears bit 0x40 and every bit above 0xFF; for example, 0x8A1 becomes 0xA1.
uint32_t VerifyAttr(uint32_t attr) { return attr & 0xBF; }

std::string GetToken(std::string& s, const std::string& separator) {
    // An empty separator is treated as not found, so the whole string becomes the token.
    size_t i = separator.empty() ? std::string::npos : s.find(separator);
    std::string token;
    if (i == std::string::npos) {
        token.swap(s);
    } else {
        // For s = "a,b,c" and separator ",", this returns "a" and leaves "b,c" in s.
        token = s.substr(0, i);
        s.erase(0, i + separator.size());
    }
    return token;
}

// ------------------------------------------------------------ arithmetic

namespace {

// Rounds to nearest, ties to even (the default floating-point mode).
int RoundPercent(long double v) {
    // The negated comparison also catches NaN, which would fail v < 0.
    if (!(v >= 0)) return 0;  // negative or NaN
    if (v >= 100) return 100;
    // Uses the current rounding mode; in the default mode 50.5 gives 50 and 51.5 gives 52.
    return static_cast<int>(std::nearbyintl(v));
}

}  // namespace

int CalcProgress32(int32_t done, int32_t total) {
    // done = 1 and total = 3 give 33.33, which rounds to 33. done > total clamps to 100, and a
    // negative done gives 0.
    return total <= 0 ? 0 : RoundPercent(static_cast<long double>(done) * 100 / total);
}

int CalcProgress64(int64_t done, int64_t total) {
    return total <= 0 ? 0 : RoundPercent(static_cast<long double>(done) * 100 / total);
}

int CalcProgressDbl(double done, double total) {
    // !(total > 0) also sends a NaN total to 0.
    return !(total > 0) ? 0 : RoundPercent(static_cast<long double>(done) * 100 / total);
}

int CalcRatio32(int32_t packed, int32_t unpacked) {
    // packed 300 and unpacked 1000 give 70; an archive that grew (packed >= unpacked) gives 0.
    if (unpacked <= 0 || unpacked <= packed) return 0;
    return RoundPercent((static_cast<long double>(unpacked) - packed) * 100 / unpacked);
}

int CalcRatio64(int64_t packed, int64_t unpacked) {
    if (unpacked <= 0 || unpacked <= packed) return 0;
    // The difference times 100 in integers (128-bit: cannot overflow).
    __int128 diff100 = (static_cast<__int128>(unpacked) - packed) * 100;
    // Divides in long double only after the exact 128-bit product, so the large inputs lose no
    // precision before the division.
    return RoundPercent(static_cast<long double>(diff100) / unpacked);
}

int CalcRatioDbl(double packed, double unpacked) {
    // Both tests are negated so that NaN in either argument gives 0.
    if (!(unpacked > 0) || !(unpacked > packed)) return 0;
    return RoundPercent((static_cast<long double>(unpacked) - packed) * 100 / unpacked);
}

// ----------------------------------------------------------------- memory

bool CompareMem(const void* a, const void* b, int64_t count) {
    // A count of zero or less returns true without touching either pointer.
    return count <= 0 || std::memcmp(a, b, static_cast<size_t>(count)) == 0;
}

void CopyMem(const void* source, void* destination, int64_t count) {
    // Takes the source first, unlike memmove, and handles overlapping ranges.
    if (count > 0) std::memmove(destination, source, static_cast<size_t>(count));
}

}  // namespace corvaline
