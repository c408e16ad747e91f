// Shared helpers of the archive engine: CRC-32 and CRC-16, archive types
// and their capability sets, DOS date values, path and name routines,
// attribute filters and percentage arithmetic.
//
// Separators. The native separator is "/" (PathDelim). Names stored inside
// archives always use "/" too. A backslash in a stored name comes from a
// DOS-era tool and is read as a separator. So both directions of the
// separator conversion end in "/" on this system:
//   DOSToUnixFilename  (the form stored in archives)  "\" -> "/"
//   UnixToDosFilename  (the native form for the disk)  "\" -> "/"
// A backslash inside a Linux file name therefore becomes a separator in the
// stored name (the file is restored into a sub-folder of that name).
// AppendDirTail, RemoveDirTail and SlashSep work with "/".
#pragma once

#include <time.h>

#include <array>
#include <cstdint>
#include <string>

#include "platform/Classes.h"

namespace corvaline {

// ------------------------------------------------------------ checksums
constexpr uint32_t CRC_MASK = 0xFFFFFFFFu;

namespace detail {
template <typename T, T Poly>
constexpr std::array<T, 256> MakeReflectedCrcTable() {
    std::array<T, 256> t{};
    for (unsigned n = 0; n < 256; ++n) {
        T c = static_cast<T>(n);
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? static_cast<T>(Poly ^ (c >> 1)) : static_cast<T>(c >> 1);
        t[n] = c;
    }
    return t;
}
}  // namespace detail

// Reflected polynomial 0xEDB88320 (the CRC-32 of ZIP).
inline constexpr std::array<uint32_t, 256> Crc32Table =
    detail::MakeReflectedCrcTable<uint32_t, 0xEDB88320u>();
// Reflected polynomial 0xA001 (CRC-16/ARC).
inline constexpr std::array<uint16_t, 256> CRC16Table =
    detail::MakeReflectedCrcTable<uint16_t, 0xA001>();

// Running registers fed by UpdateCrcBuffer (process-wide: one archive
// operation at a time).
extern uint32_t Crc32Val;
extern uint32_t Crc16Val;

// Feeds `len` bytes into the register `crc` (no initial value, no final
// XOR): a whole CRC-32 is CRC_MASK, fed with every buffer, XOR CRC_MASK.
// len <= 0 does nothing.
void Crc32_buf(const void* buffer, int64_t len, uint32_t& crc);
// The same over CRC16Table (CRC-16/ARC users start the register at 0).
void Crc16_buf(const void* buffer, int64_t len, uint32_t& crc);
// width 16 feeds Crc16Val, width 32 feeds Crc32Val, any other does nothing.
void UpdateCrcBuffer(int width, const void* buffer, int64_t len);

// --------------------------------------------------------- archive types
enum TArcType : uint8_t {
    atNA, atUnsupported, atFileOpenErr, atUnknown, atAce, atAceExe, atArc, atArcExe,
    atArj, atArjExe, atBh, atBhExe, atCab, atCabExe, atGZip, atHA, atJar, atJarExe,
    atLha, atLhaExe, atLzh, atLzhExe, atMsGZ, atPak, atPakExe, atRar, atRarExe, atTar,
    atTarGZip, atUUE, atZip, atZipExe, atZipDS, atZipMV, atZoo
};
constexpr int ArcTypeCount = 35;
// Display names, ten characters each ("Not avail. " has eleven, the MsGZ
// row ends in a tab).
extern const char* const ArcTypeNames[ArcTypeCount];

using TArcTypes = TSet<TArcType>;
inline constexpr TArcTypes Invalid_ArcType{atNA, atUnsupported, atFileOpenErr, atUnknown};
inline constexpr TArcTypes Zipped_ArcType{atJar, atJarExe, atZip, atZipExe};
inline constexpr TArcTypes Split_ArcType{atJar, atJarExe, atZip, atZipExe};
inline constexpr TArcTypes Zip_ArcType{atJar, atJarExe, atZip, atZipExe, atZipDS, atZipMV};
inline constexpr TArcTypes Comment_Support_ArcType{atZip, atZipExe};
inline constexpr TArcTypes Compress_PasswordSupport{atBh, atJar, atZip};
inline constexpr TArcTypes Compress_ArcType{atBh, atCab, atGZip, atJar, atLha, atLzh, atTar, atZip};
inline constexpr TArcTypes Wrapper_ArcType{atAce, atAceExe, atCab, atCabExe, atRar, atRarExe};
inline constexpr TArcTypes Encode_ArcType{atUUE};
inline constexpr TArcTypes UnSFX_ArcType{atAceExe, atArcExe, atArjExe, atBhExe, atLhaExe,
                                         atLzhExe, atPakExe, atRarExe, atZipExe};
inline constexpr TArcTypes Decompress_ArcType{
    atAce, atAceExe, atArc, atArcExe, atArj, atArjExe, atBh,   atBhExe,  atCab,
    atCabExe, atGZip, atJar, atLha, atLhaExe, atLzh, atLzhExe, atRar, atRarExe,
    atTar, atUUE, atZip, atZipExe, atZipDS, atZipMV, atZoo};
inline constexpr TArcTypes Search_ArcType = Decompress_ArcType + TArcTypes{atJarExe};
inline constexpr TArcTypes Verify_ArcType = Search_ArcType - TArcTypes{atCab, atCabExe};
inline constexpr TArcTypes Arj_ArcType{atArj, atArjExe};
inline constexpr TArcTypes Arc_ArcType{atArc, atArcExe};
inline constexpr TArcTypes Bh_ArcType{atBh, atBhExe};
inline constexpr TArcTypes Cab_ArcType{atCab, atCabExe};
inline constexpr TArcTypes Pak_ArcType{atPak, atPakExe};
inline constexpr TArcTypes Rar_ArcType{atRar, atRarExe};
inline constexpr TArcTypes GZip_ArcType{atGZip};
inline constexpr TArcTypes Ha_ArcType{atHA};
inline constexpr TArcTypes Tar_ArcType{atTar};
inline constexpr TArcTypes Zoo_ArcType{atZoo};
inline constexpr TArcTypes Lha_ArcType{atLha, atLhaExe, atLzh, atLzhExe};

// ---------------------------------------------------- small enumerations
enum TDateMethod : uint8_t { dtCreate, dtLastWrite, dtLastAccess };
enum THeaderType : uint8_t { htLocal, htCentral, htEnding, htNone };
using THeaderTypeState = TSet<THeaderType>;

enum TqblFileAttr : uint8_t {
    fsZeroAttr, fsReadOnly, fsHidden, fsSysFile, fsVolumeID, fsDirectory, fsArchive,
    fsCompressed, fsEncrypted
};
using TqblFileAttrs = TSet<TqblFileAttr>;

// The attribute bits a flag set selects: fsZeroAttr -> 0x80 (normal),
// fsReadOnly 0x01, fsHidden 0x02, fsSysFile 0x04, fsVolumeID 0x08,
// fsDirectory 0x10, fsArchive 0x20, fsCompressed 0x800, fsEncrypted 0x4000.
uint32_t qblAttrsToWin(TqblFileAttrs attrs);

// Name of the Deflate sub-method for general-purpose flag bits 1-2:
// "DeflateN"/"DeflateX"/"DeflateF"/"DeflateS" (and "Def-64N".. for
// Deflate64); an odd or larger index gives the row for 0.
std::string GetDeflateMethodStr(int flag);
std::string GetDeflateMethodStr64(int flag);

// ------------------------------------------------------------------ dates
// UTC seconds (a file time) -> packed DOS date/time in local time.
uint32_t FileTimeToInt(time_t fileTime);
// Packed DOS date/time -> date value (days since 1899-12-30 plus the day
// fraction). 0 reads as 1 January 1980 00:01:00; an invalid date or time
// gives qblInvalidDate.
double qblConvertDate(uint32_t packed);
constexpr double qblInvalidDate = 29221.000694;

// ------------------------------------------------------ paths and names
std::string AppendDirTail(const std::string& s);  // "" stays ""
std::string RemoveDirTail(const std::string& s);  // drops one trailing "/"
std::string SlashSep(const std::string& dir, const std::string& name);  // "" when dir is ""
std::string DOSToUnixFilename(const std::string& s);  // "\" -> "/" (stored form)
std::string UnixToDosFilename(const std::string& s);  // "\" -> "/" (native form)
// Name read from an archive: CP437 -> UTF-8 when `convert`, then the
// native separators. Returns `s`.
std::string& OemToCharFilter(std::string& s, bool convert);
// Name written into an archive: "/" separators, then UTF-8 -> CP437 when
// `convert`. Returns `s`. (A name that CP437 cannot carry is stored as
// UTF-8 with bit 11: see NameToArchive in platform/CodePage.h.)
std::string& CharToUnixOemFilter(std::string& s, bool convert);
// Only the UTF-8 -> CP437 conversion when `convert`. Returns `s`.
std::string& CharToOemFilter(std::string& s, bool convert);

// Number of bytes before the last "." anywhere in `name` (directory part
// included), or the whole length when there is none.
size_t ExtractFilenameOnly(const std::string& name);
// The first ExtractFilenameOnly(name) bytes of `name` followed by `ext`
// (which carries its own dot).
std::string _ChangeFileExt(const std::string& name, const std::string& ext);
// Longer than two characters and starting with two backslashes (a path in
// the DOS network form; native paths never are).
bool IsUncPath(const std::string& s);

// A directory search for `path` finds anything (wildcards match, folders
// count).
bool qblFileExists(const std::string& path);
bool DirExists(const std::string& path);
bool _DirectoryExists(const std::string& path);
// No plain (not hidden, not folder) entry in `dir`; a folder holding only
// sub-folders or hidden files counts as empty.
bool isDirEmpty(const std::string& dir);
// Creates `path` and every missing parent; true when it exists afterwards.
bool CreateDirEx(const std::string& path);
// The temporary folder with a trailing "/"; "" when none is usable.
std::string GetTempPathStr();
// A new empty file "qbl*" in `dir` (when set and existing) or in the
// temporary folder (created when missing); its full name, "" on failure.
std::string GetTempFilenameStr(const std::string& dir);
// False when the path cannot be read or is a folder, read-only, system or
// hidden.
bool IsWriteable(const std::string& path);
// attr AND 0xBF: the bits worth storing.
uint32_t VerifyAttr(uint32_t attr);
// Text before the first `separator` (removed with it from `s`), or all of
// `s` (which becomes empty).
std::string GetToken(std::string& s, const std::string& separator);

// ------------------------------------------------------------ arithmetic
// done*100/total rounded to nearest (ties to even), 0..100; 0 when total
// <= 0.
int CalcProgress32(int32_t done, int32_t total);
int CalcProgress64(int64_t done, int64_t total);
int CalcProgressDbl(double done, double total);
// (unpacked-packed)*100/unpacked rounded (ties to even) when unpacked > 0
// and unpacked > packed, else 0.
int CalcRatio32(int32_t packed, int32_t unpacked);
int CalcRatio64(int64_t packed, int64_t unpacked);
int CalcRatioDbl(double packed, double unpacked);
inline int CalcRatio(int32_t packed, int32_t unpacked) { return CalcRatio32(packed, unpacked); }
inline int CalcRatio(int64_t packed, int64_t unpacked) { return CalcRatio64(packed, unpacked); }
inline int CalcRatio(double packed, double unpacked) { return CalcRatioDbl(packed, unpacked); }

// ----------------------------------------------------------------- memory
bool CompareMem(const void* a, const void* b, int64_t count);  // count <= 0: true
void CopyMem(const void* source, void* destination, int64_t count);  // count <= 0: nothing

}  // namespace corvaline
