/*
 * Tests the global helpers: CRC-32 and CRC-16 updates and tables, archive type names and sets, DOS
 * date conversion, and path and OEM name routines. It also tests file system routines, rounded
 * percentages and ratios, and memory routines. A global environment sets TZ to UTC before any
 * test, so conversions between file times and local DOS dates give fixed results. TempDir gives
 * the file-system cases a fresh folder. SlowCrc32 is a byte-at-a-time reference that Crc32_buf
 * must agree with. UpdateCrcBuffer changes the shared globals Crc32Val and Crc16Val.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <vector>

#include "archive/core/Qblgbls.h"
#include "platform/FileSys.h"

using namespace corvaline;
namespace fs = std::filesystem;

namespace {

struct UtcZone : ::testing::Environment {
    // Setting TZ and calling tzset makes local time UTC for the whole run.
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
    }
};
// Registered during static initialisation; gtest takes ownership and runs SetUp before the first
// test.
const auto* const kZone = ::testing::AddGlobalTestEnvironment(new UtcZone);

struct TempDir {
    std::string Root;
    TempDir() {
        char tmpl[] = "/tmp/cvgblXXXXXX";
        Root = std::string(mkdtemp(tmpl)) + "/";
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(Root, ec);
    }
    // Writes a one-byte file, creating parents, and returns its full path.
    std::string File(const std::string& rel) const {
        fs::create_directories(fs::path(Root + rel).parent_path());
        std::ofstream(Root + rel) << "x";
        return Root + rel;
    }
};

// The plain table loop, as a reference for the fast routine.
uint32_t SlowCrc32(const uint8_t* p, size_t n, uint32_t crc) {
    // Reflected update: the low byte of crc XOR the input byte picks the entry, which is XORed
    // with crc shifted right by eight.
    for (size_t i = 0; i < n; ++i) crc = Crc32Table[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
    return crc;
}

}  // namespace

TEST(Crc, Crc32OfAbcInOneCallAndInTwo) {
    uint32_t crc = CRC_MASK;
    Crc32_buf("abc", 3, crc);
    // 0x352441C2 is the standard CRC-32 of "abc" after the final XOR. Splitting the input over two
    // calls gives the same value because the register carries over.
    EXPECT_EQ(crc ^ CRC_MASK, 0x352441C2u);
    crc = CRC_MASK;
    Crc32_buf("a", 1, crc);
    Crc32_buf("bc", 2, crc);
    EXPECT_EQ(crc ^ CRC_MASK, 0x352441C2u);
    uint32_t untouched = 0x12345678;
    // Zero and negative lengths leave the register unchanged.
    Crc32_buf("abc", 0, untouched);
    Crc32_buf("abc", -5, untouched);
    EXPECT_EQ(untouched, 0x12345678u);
}

TEST(Crc, Crc32IsTheBareRegisterUpdateFromAnyStart) {
    std::vector<uint8_t> data(100000);
    std::mt19937 rng(7);
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    // No start value is special: Crc32_buf applies no initial or final XOR of its own, and a split
    // after 37 bytes must not change the result.
    for (uint32_t start : {CRC_MASK, 0u, 0xDEADBEEFu}) {
        uint32_t fast = start;
        Crc32_buf(data.data(), 37, fast);
        Crc32_buf(data.data() + 37, static_cast<int64_t>(data.size()) - 37, fast);
        EXPECT_EQ(fast, SlowCrc32(data.data(), data.size(), start)) << start;
    }
}

TEST(Crc, Crc16AndTablesAndTheDispatch) {
    uint32_t crc = 0;
    Crc16_buf("abc", 3, crc);
    // Starting from 0 with no final XOR, "abc" gives 0x9738.
    EXPECT_EQ(crc, 0x9738u);
    EXPECT_EQ(Crc32Table[0], 0u);
    EXPECT_EQ(Crc32Table[1], 0x77073096u);
    EXPECT_EQ(Crc32Table[255], 0x2D02EF8Du);
    EXPECT_EQ(CRC16Table[1], 0xC0C1);
    EXPECT_EQ(CRC16Table[3], 0x0140);

    Crc32Val = CRC_MASK;
    Crc16Val = 0;
    UpdateCrcBuffer(32, "abc", 3);
    UpdateCrcBuffer(16, "abc", 3);
    // Width 8 updates neither value, as the checks below show.
    UpdateCrcBuffer(8, "abc", 3);
    EXPECT_EQ(Crc32Val ^ CRC_MASK, 0x352441C2u);
    EXPECT_EQ(Crc16Val, 0x9738u);
}

TEST(ArcTypes, NamesAreByteExactAndSetsHoldTheirMembers) {
    // atZoo is the last type, so ArcTypeCount covers every name.
    ASSERT_EQ(atZoo, ArcTypeCount - 1);
    for (int i = 0; i < ArcTypeCount; ++i)
        EXPECT_EQ(std::strlen(ArcTypeNames[i]), i == atNA ? 11u : 10u) << i;
    EXPECT_STREQ(ArcTypeNames[atNA], "Not avail. ");
    EXPECT_STREQ(ArcTypeNames[atMsGZ], "MsGZ     \t");
    EXPECT_STREQ(ArcTypeNames[atBhExe], "BH  SFX   ");
    EXPECT_STREQ(ArcTypeNames[atJarExe], "JJAR SFX  ");
    EXPECT_STREQ(ArcTypeNames[atZip], "ZIP       ");

    // atZipMV is in the ZIP family but not among zipped types; atJarExe can be searched but not
    // decompressed; atCabExe cannot be verified.
    EXPECT_TRUE(Zip_ArcType.Contains(atZipMV));
    EXPECT_FALSE(Zipped_ArcType.Contains(atZipMV));
    EXPECT_TRUE(Search_ArcType.Contains(atJarExe));
    EXPECT_FALSE(Decompress_ArcType.Contains(atJarExe));
    EXPECT_TRUE(Verify_ArcType.Contains(atZip));
    EXPECT_FALSE(Verify_ArcType.Contains(atCabExe));
    EXPECT_EQ(Lha_ArcType, (TArcTypes{atLha, atLhaExe, atLzh, atLzhExe}));
    // Windows bits: normal 0x80, read-only 0x01, archive 0x20, compressed 0x800, encrypted 0x4000.
    EXPECT_EQ(qblAttrsToWin({fsZeroAttr, fsReadOnly, fsArchive, fsCompressed, fsEncrypted}),
              0x80u | 0x01 | 0x20 | 0x800 | 0x4000);
}

TEST(Gbls, DeflateMethodNames) {
    // Flags 0, 2, 4 and 6 give N, X, F and S; any other value, odd, negative or too large, falls
    // back to N.
    struct Case { int flag; const char* name; const char* name64; } cases[] = {
        {0, "DeflateN", "Def-64N"}, {2, "DeflateX", "Def-64X"}, {4, "DeflateF", "Def-64F"},
        {6, "DeflateS", "Def-64S"}, {3, "DeflateN", "Def-64N"}, {8, "DeflateN", "Def-64N"},
        {-2, "DeflateN", "Def-64N"}};
    for (const auto& c : cases) {
        EXPECT_EQ(GetDeflateMethodStr(c.flag), c.name) << c.flag;
        EXPECT_EQ(GetDeflateMethodStr64(c.flag), c.name64) << c.flag;
    }
}

TEST(Gbls, DosDatesToDateValues) {
    // The DOS high word holds the date: year since 1980 in bits 9-15, month in bits 5-8, day in
    // bits 0-4. The low word holds hour (11-15), minute (5-10) and seconds/2 (0-4). 0x00210000 is
    // 1980-01-01 00:00 and gives 29221. 0 has month 0 and gets the invalid value.
    EXPECT_DOUBLE_EQ(qblConvertDate(0), 29221 + 60.0 / 86400);
    EXPECT_DOUBLE_EQ(qblConvertDate(0x00210000), 29221);
    // Date 0x285D is year 20 (2000), month 2, day 29; time 0x681D is hour 13, minute 0, 29 × 2 =
    // 58 seconds.
    EXPECT_DOUBLE_EQ(qblConvertDate(0x285D681D), 36585 + (13 * 3600 + 58) / 86400.0);
    // Month 13: the invalid-date constant plus the time of day.
    EXPECT_DOUBLE_EQ(qblConvertDate(0x01A10800), 29221.000694 + 3600.0 / 86400);
    // 60 seconds, hour 24, minute 60: the constant alone.
    EXPECT_EQ(qblConvertDate(0x0021001E), 29221.000694);
    // 0xC000 means hour 24, and 0x0780 means minute 60 on a month-13 date; each gives the constant
    // with no time added.
    EXPECT_EQ(qblConvertDate(0x0021C000), 29221.000694);
    EXPECT_EQ(qblConvertDate(0x01A10780), 29221.000694);
    EXPECT_EQ(qblConvertDate(0x00200000), 29221.000694) << "day 0 of month 1";

    // 315532800 is 1980-01-01 00:00:00 UTC. 61 seconds later is minute 1, second 1; the two-second
    // field takes 1 / 2 rounded down, 0, so the time word is 0x0020.
    EXPECT_EQ(FileTimeToInt(315532800 + 61), 0x00210020u) << "1980-01-01 00:01:01 local";
    EXPECT_EQ(FileTimeToInt(0), 0x00210000u) << "before 1980: the earliest DOS date";
}

TEST(Gbls, PathAndNameRoutines) {
    // AppendDirTail adds a slash unless one is there; RemoveDirTail drops one, so "/" becomes
    // empty. Non-ASCII names pass unchanged.
    struct Case { const char* in; const char* appended; const char* removed; } tails[] = {
        {"", "", ""}, {"/a", "/a/", "/a"}, {"/a/", "/a/", "/a"}, {"/", "/", ""},
        {"d\u00E9j\u00E0", "d\u00E9j\u00E0/", "d\u00E9j\u00E0"}};
    for (const auto& c : tails) {
        EXPECT_EQ(AppendDirTail(c.in), c.appended) << c.in;
        EXPECT_EQ(RemoveDirTail(c.in), c.removed) << c.in;
    }
    // An empty folder gives an empty result; otherwise the parts are joined with exactly one
    // slash.
    EXPECT_EQ(SlashSep("", "x"), "");
    EXPECT_EQ(SlashSep("/", "x"), "/x");
    EXPECT_EQ(SlashSep("/a", "x"), "/a/x");

    EXPECT_EQ(DOSToUnixFilename("Links\\Sub\\a.url"), "Links/Sub/a.url");
    EXPECT_EQ(UnixToDosFilename("Links\\Sub/a.url"), "Links/Sub/a.url");
    std::string s = "Caf\x82\\x.url";  // CP437 from a DOS tool
    // With the flag set, byte 0x82 is read as CP437 é and written as UTF-8, and the separator
    // becomes "/".
    EXPECT_EQ(OemToCharFilter(s, true), "Caf\u00E9/x.url");
    s = "Caf\u00E9\\x.url";
    EXPECT_EQ(CharToUnixOemFilter(s, true), "Caf\x82/x.url");
    s = "Caf\u00E9\\x";
    // A false flag skips the OEM step but still turns the backslash into "/".
    EXPECT_EQ(CharToUnixOemFilter(s, false), "Caf\u00E9/x");
    s = "Caf\u00E9";
    EXPECT_EQ(CharToOemFilter(s, true), "Caf\x82");

    // Returns the offset of the last dot in the whole string, or the length when there is none; a
    // dot in a folder name counts too.
    EXPECT_EQ(ExtractFilenameOnly("dir.d/name"), 3u) << "the last dot is in the folder part";
    EXPECT_EQ(ExtractFilenameOnly("name"), 4u);
    EXPECT_EQ(ExtractFilenameOnly("a.b.c"), 3u);
    std::string longName(300, 'n');
    EXPECT_EQ(ExtractFilenameOnly(longName + ".zip"), 300u) << "no wrap at 256";
    EXPECT_EQ(_ChangeFileExt(longName + ".zip", ".tmp"), longName + ".tmp");
    EXPECT_EQ(_ChangeFileExt("/x/arc", ".zip"), "/x/arc.zip");

    // Only two backslashes followed by a name count; forward slashes do not.
    EXPECT_TRUE(IsUncPath("\\\\server\\share"));
    EXPECT_FALSE(IsUncPath("\\\\"));
    EXPECT_FALSE(IsUncPath("//server/share"));

    std::string list = "user-key-rest";
    // GetToken returns the text before the separator and leaves the rest in list. A missing
    // separator returns everything and empties list; an empty separator also returns the whole
    // string.
    EXPECT_EQ(GetToken(list, "-"), "user");
    EXPECT_EQ(list, "key-rest");
    EXPECT_EQ(GetToken(list, "::"), "key-rest");
    EXPECT_EQ(list, "");
    list = "abc";
    EXPECT_EQ(GetToken(list, ""), "abc");

    // 0xFF becomes 0xBF, clearing 0x40, and 0x2021 keeps only its low byte, 0x21.
    EXPECT_EQ(VerifyAttr(0xFF), 0xBFu);
    EXPECT_EQ(VerifyAttr(0x2021), 0x21u);
}

TEST(Gbls, FileSystemRoutines) {
    TempDir d;
    d.File("one.url");
    d.File("sub/inner/x.txt");
    d.File("onlydirs/child/.hidden");
    EXPECT_TRUE(qblFileExists(d.Root + "one.url"));
    // qblFileExists accepts wildcards and folders.
    EXPECT_TRUE(qblFileExists(d.Root + "*.url"));
    EXPECT_TRUE(qblFileExists(d.Root + "sub")) << "folders count";
    EXPECT_FALSE(qblFileExists(d.Root + "*.lnk"));
    EXPECT_TRUE(DirExists(d.Root + "sub"));
    EXPECT_TRUE(_DirectoryExists(d.Root + "sub/"));
    EXPECT_FALSE(DirExists(d.Root + "one.url"));

    EXPECT_FALSE(isDirEmpty(d.Root));
    // isDirEmpty ignores sub-folders and dot-named files.
    EXPECT_TRUE(isDirEmpty(d.Root + "onlydirs")) << "sub-folders do not count";
    EXPECT_TRUE(isDirEmpty(d.Root + "onlydirs/child")) << "hidden files do not count";
    EXPECT_FALSE(isDirEmpty(d.Root + "sub/inner"));

    // CreateDirEx builds every missing level and returns true for a folder that exists. It returns
    // false when a file blocks the path or the name is empty.
    EXPECT_TRUE(CreateDirEx(d.Root + "new/deep/er"));
    EXPECT_TRUE(DirExists(d.Root + "new/deep/er"));
    EXPECT_TRUE(CreateDirEx(d.Root + "new"));
    EXPECT_FALSE(CreateDirEx(d.Root + "one.url/below"));
    EXPECT_FALSE(CreateDirEx(""));

    // The file is created, prefixed "qbl", in the given folder. A missing or empty folder falls
    // back to GetTempPathStr, which follows TMPDIR.
    std::string tmp = GetTempFilenameStr(d.Root + "new");
    EXPECT_EQ(tmp.rfind(d.Root + "new/qbl", 0), 0u) << tmp;
    EXPECT_TRUE(FileExists(tmp));
    setenv("TMPDIR", d.Root.c_str(), 1);
    EXPECT_EQ(GetTempPathStr(), d.Root);
    tmp = GetTempFilenameStr(d.Root + "missing");
    EXPECT_EQ(tmp.rfind(d.Root + "qbl", 0), 0u) << "a missing folder falls back: " << tmp;
    tmp = GetTempFilenameStr("");
    EXPECT_EQ(tmp.rfind(d.Root + "qbl", 0), 0u) << tmp;
    unsetenv("TMPDIR");

    // Only the plain file reports writable; the folder, the dot-named file and the missing name do
    // not.
    EXPECT_TRUE(IsWriteable(d.Root + "one.url"));
    EXPECT_FALSE(IsWriteable(d.Root + "sub"));
    EXPECT_FALSE(IsWriteable(d.Root + "onlydirs/child/.hidden"));
    EXPECT_FALSE(IsWriteable(d.Root + "nothing"));
    FileSetAttr(d.Root + "one.url", faReadOnly);
    EXPECT_FALSE(IsWriteable(d.Root + "one.url"));
}

TEST(Gbls, PercentagesRoundHalfToEven) {
    // Percent of done over total, clamped to 0..100, with halves rounded to even: 1/8 = 12.5 gives
    // 12 and 3/8 = 37.5 gives 38. A zero total gives 0.
    struct Case { int64_t done, total; int expected; } progress[] = {
        {5, 0, 0}, {3, 2, 100}, {-1, 10, 0}, {1, 8, 12} /* 12.5 */, {3, 8, 38} /* 37.5 */,
        {1, 200, 0} /* 0.5 */, {3, 200, 2} /* 1.5 */, {1, 3, 33}, {2, 3, 67}, {10, 10, 100},
        {int64_t{1} << 40, int64_t{1} << 41, 50}};
    for (const auto& c : progress) {
        EXPECT_EQ(CalcProgress64(c.done, c.total), c.expected) << c.done << "/" << c.total;
        EXPECT_EQ(CalcProgressDbl(double(c.done), double(c.total)), c.expected);
        // The 32-bit variant runs only where the total fits in int32_t.
        if (c.total < (int64_t{1} << 31)) {
            EXPECT_EQ(CalcProgress32(int32_t(c.done), int32_t(c.total)), c.expected);
        }
    }
    // Ratio is 100 minus packed as a percent of unpacked, clamped to 0..100 and rounded half to
    // even: 125/1000 leaves 87.5, giving 88, and 875/1000 leaves 12.5, giving 12. 0/0 gives 0
    // while 0/7 gives 100.
    struct Ratio { int64_t packed, unpacked; int expected; } ratios[] = {
        {150, 100, 0}, {25, 100, 75}, {100, 100, 0}, {0, 0, 0}, {125, 1000, 88} /* 87.5 */,
        {875, 1000, 12} /* 12.5 */, {0, 7, 100}, {-5, 10, 100},
        {1, INT64_MAX, 100}, {INT64_MAX / 2, INT64_MAX, 50}};
    for (const auto& c : ratios) {
        EXPECT_EQ(CalcRatio64(c.packed, c.unpacked), c.expected) << c.packed << "/" << c.unpacked;
        EXPECT_EQ(CalcRatioDbl(double(c.packed), double(c.unpacked)), c.expected);
        if (c.unpacked < (int64_t{1} << 31)) {
            EXPECT_EQ(CalcRatio32(int32_t(c.packed), int32_t(c.unpacked)), c.expected);
        }
    }
    // CalcRatio gives the same result as the sized variants.
    EXPECT_EQ(CalcRatio(25, 100), 75);
}

TEST(Gbls, MemoryRoutines) {
    char a[] = "abcdef", b[] = "abcxyz";
    EXPECT_TRUE(CompareMem(a, b, 3));
    EXPECT_FALSE(CompareMem(a, b, 4));
    // A zero length compares equal.
    EXPECT_TRUE(CompareMem(a, b, 0));
    // "abc" is copied to offset 2, giving "ababcf", as if the source were read before any write.
    CopyMem(a, a + 2, 3);  // overlapping: source first
    EXPECT_STREQ(a, "ababcf");
    // A negative count copies nothing.
    CopyMem(b, a, -1);
    EXPECT_STREQ(a, "ababcf");
}
