// The extended-timestamp field (0x5455): every entry the writer packs
// carries its modification time in UTC seconds in both headers, extraction
// sets exactly that time whatever the time zone, and an archive without
// the field keeps its DOS dates.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <cstdlib>

#include "archive/reader/Qblunzip.h"
#include "archive/writer/Qblzip.h"
#include "tests/archive/writer_fixture.h"

using namespace corvaline;
using namespace writer_test;

namespace {

constexpr int64_t kOdd = 1700000001;   // an odd second: no DOS date holds it
constexpr int64_t kOld = 946684799;    // 1999-12-31 23:59:59 UTC

void SetTime(const std::string& path, int64_t t) {
    struct timespec ts[2] = {{static_cast<time_t>(t), 0}, {static_cast<time_t>(t), 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
}

int64_t MTime(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_mtime : -1;
}

void SetZone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
}

// The modification time of the 0x5455 field of an extra area; -1 when none.
int64_t FieldTime(const std::string& extra) {
    int64_t t = 0;
    return FindExtTimeField(reinterpret_cast<const uint8_t*>(extra.data()), static_cast<int>(extra.size()), t)
               ? t
               : -1;
}

int Extract(const std::string& archive, const std::string& dest, const std::string& pw = "") {
    fs::remove_all(dest);
    fs::create_directories(dest);
    int errors = 0;
    TUnZip u(nullptr);
    u.SetArchiveFile(archive);
    u.FileSpec().Add("*");
    if (!pw.empty()) u.Passwords().Add(pw);
    u.SetExtractDir(dest);
    u.OnEnd = [&](TComponent*, const std::string&, bool pass) { errors += pass ? 0 : 1; };
    u.OnError = [&](TComponent*, const std::string&, const std::string&, const std::string&, int) { ++errors; };
    u.Extract();
    return errors;
}

class ExtTime : public ::testing::Test {
protected:
    void SetUp() override { SetZone("UTC"); }
    void TearDown() override {
        unsetenv("TZ");
        tzset();
    }
    TempDir T;

    void Pack(const std::string& archive, const std::string& spec, const std::string& pw = "", bool aes = false) {
        TZip z(nullptr);
        z.SetArchiveFile(archive);
        z.SetTempDir(T.Root);
        z.FileSpec().Add(spec);
        z.SetPassword(pw);
        if (aes) z.SetCipher(zcAes256);
        z.OnReplaceFile = [](TComponent*, const std::string&, const std::string&, double, double, int64_t,
                             int64_t, uint32_t, uint32_t, bool& replace) { replace = true; };
        ASSERT_GT(z.Compress(), 0);
    }
};

}  // namespace

TEST_F(ExtTime, EveryEntryCarriesItsUtcSecondInBothHeaders) {
    SetTime(T.Write("src/odd.url", "[InternetShortcut]\r\nURL=https://odd/\r\n"), kOdd);
    SetTime(T.Write("src/old.bin", RandomBytes(5000)), kOld);
    for (const auto& [pw, aes] : {std::pair<std::string, bool>{"", false}, {"pw", false}, {"pw", true}}) {
        SCOPED_TRACE(pw + (aes ? " aes" : ""));
        const std::string arc = T.Path(aes ? "aes.zip" : pw.empty() ? "plain.zip" : "zc.zip");
        Pack(arc, T.Path("src/*"), pw, aes);
        const TArchive a = ReadArchive(arc);
        ASSERT_TRUE(a.Ok);
        ASSERT_EQ(a.Entries.size(), 2u);
        for (const TEntry& e : a.Entries) {
            const int64_t want = e.Name == "odd.url" ? kOdd : kOld;
            EXPECT_EQ(FieldTime(e.LocalExtra), want) << e.Name;
            EXPECT_EQ(FieldTime(e.CentralExtra), want) << e.Name;
        }
        EXPECT_EQ(Extract(arc, T.Path("out"), pw), 0);
        EXPECT_EQ(MTime(T.Path("out/odd.url")), kOdd);
        EXPECT_EQ(MTime(T.Path("out/old.bin")), kOld);
    }
    // An update: the new entry gets the field, the kept one keeps its own.
    SetTime(T.Write("more/new.txt", "new"), kOdd + 2);
    Pack(T.Path("plain.zip"), T.Path("more/*"));
    const TArchive a = ReadArchive(T.Path("plain.zip"));
    ASSERT_EQ(a.Entries.size(), 3u);
    for (const TEntry& e : a.Entries) EXPECT_NE(FieldTime(e.LocalExtra), -1) << e.Name;
}

TEST_F(ExtTime, ExtractionSetsTheUtcTimeInAnyZoneAndOldArchivesKeepTheirDosDate) {
    SetTime(T.Write("src/odd.url", "x"), kOdd);
    Pack(T.Path("a.zip"), T.Path("src/*"));
    // The same archive without the field (renamed to an ID nobody reads),
    // as older versions wrote it: the DOS date, 2-second steps, local time.
    std::string bytes = ReadAll(T.Path("a.zip"));
    for (size_t p = 0; (p = bytes.find(std::string("\x55\x54\x05\x00", 4), p)) != std::string::npos; p += 4)
        bytes[p] = bytes[p + 1] = '\x99';
    T.Write("old.zip", bytes);
    EXPECT_EQ(Extract(T.Path("old.zip"), T.Path("out")), 0);
    EXPECT_EQ(MTime(T.Path("out/odd.url")), kOdd - 1);

    SetZone("Asia/Tokyo");  // nine hours ahead of where it was written
    EXPECT_EQ(Extract(T.Path("a.zip"), T.Path("out")), 0);
    EXPECT_EQ(MTime(T.Path("out/odd.url")), kOdd);
}
