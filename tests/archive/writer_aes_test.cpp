// The writer's WinZip AES entries (AE-2, AES-256): every record says what
// peers need (method 99 with the real method in the 0x9901 field of both
// headers, flag bit 0, version 51, CRC-32 0, sizes with salt, verifier
// and code), each entry has its own salt, our reader extracts them
// byte-exact with the right password and writes nothing with a wrong
// one, on one thread or several, and an update copies AES entries as
// they are beside entries of the traditional cipher.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "archive/crypto/Qblwzaes.h"
#include "archive/reader/Qblunzip.h"
#include "archive/writer/Qblzip.h"
#include "tests/archive/writer_fixture.h"

using namespace corvaline;
using namespace writer_test;

namespace {

const char* const kPassword = "pass word";

std::map<std::string, std::string> Tree(const std::string& root) {
    std::map<std::string, std::string> files;
    if (!fs::exists(root)) return files;
    for (auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file()) files[fs::relative(e.path(), root).string()] = ReadAll(e.path().string());
    return files;
}

// Extracts everything with `password`; returns the files written and
// counts the entries that failed.
std::map<std::string, std::string> ExtractAll(const std::string& archive, const std::string& dest,
                                              const std::string& password, int& failed) {
    fs::remove_all(dest);
    fs::create_directories(dest);
    TUnZip u(nullptr);
    u.SetArchiveFile(archive);
    u.FileSpec().Add("*");
    u.Passwords().Add(password);
    u.SetExtractDir(dest);
    u.OnEnd = [&](TComponent*, const std::string&, bool pass) { failed += pass ? 0 : 1; };
    u.OnError = [&](TComponent*, const std::string&, const std::string&, const std::string&, int) { ++failed; };
    u.Extract();
    return Tree(dest);
}

// Writes (or updates) `archive` from src/ with the given cipher; every
// entry's OnEnd must report success.
int Compress(const TempDir& t, const std::string& archive, TZipCipher cipher, int threads, TDeflateType type,
             int* prepared = nullptr) {
    TZip z(nullptr);
    z.SetArchiveFile(archive);
    z.SetTempDir(t.Root);
    z.FileSpec().Add(t.Path("src/*"));
    z.SetRecurseDirs(true);
    z.SetPassword(kPassword);
    z.SetCipher(cipher);
    z.SetThreads(threads);
    z.SetDeflateType(type);
    z.OnReplaceFile = [](TComponent*, const std::string&, const std::string&, double, double, int64_t, int64_t,
                         uint32_t, uint32_t, bool& Replace) { Replace = true; };
    z.OnRenameDupeFile = [](TComponent*, const std::string&, std::string&, bool& Rename) { Rename = false; };
    int bad = 0;
    z.OnEnd = [&](TComponent*, const std::string&, bool pass) { bad += pass ? 0 : 1; };
    z.OnError = [&](TComponent*, const std::string& f, const std::string& m, const std::string&, int code) {
        ADD_FAILURE() << "error " << code << " " << f << " " << m;
    };
    const int n = z.Compress();
    EXPECT_EQ(bad, 0);
    if (prepared) *prepared = z.PreparedCount();
    return n;
}

// The AES record of an extra area, if it has one.
bool FindAesField(const std::string& extra, TWzAesField& field) {
    for (size_t p = 0; p + 4 <= extra.size();) {
        const uint16_t id = Le16(extra, p), len = Le16(extra, p + 2);
        if (id == wzAesExtraID)
            return ParseWzAesField(reinterpret_cast<const uint8_t*>(extra.data()) + p + 4, len, field);
        p += 4u + len;
    }
    return false;
}

// Checks the records of an AES entry; returns its salt.
std::string CheckAesEntry(const std::string& archive, const TEntry& e, int64_t size) {
    SCOPED_TRACE(e.Name);
    for (uint16_t method : {e.Local.CompressMethod, e.Central.CompressMethod}) EXPECT_EQ(method, 99);
    for (uint16_t flags : {e.Local.Flags, e.Central.Flags}) EXPECT_EQ(flags & 1, 1);
    for (uint16_t version : {e.Local.VersionNeeded, e.Central.VersionNeeded}) EXPECT_EQ(version, 51);
    for (uint32_t crc : {e.Local.Crc32, e.Central.Crc32}) EXPECT_EQ(crc, 0u);
    TWzAesField local, central;
    EXPECT_TRUE(FindAesField(e.LocalExtra, local));
    EXPECT_TRUE(FindAesField(e.CentralExtra, central));
    EXPECT_EQ(local.Version, 2);
    EXPECT_EQ(local.Strength, wzAes256);
    EXPECT_TRUE(local.Method == 0 || local.Method == 8) << local.Method;
    EXPECT_EQ(central.Method, local.Method);
    EXPECT_EQ(e.Central.UnpackedSize, static_cast<uint32_t>(size));
    EXPECT_EQ(e.Central.PackedSize, e.Local.PackedSize);
    // Salt, verifier and code around the data: stored data keep their size.
    const int64_t overhead = WzAesOverhead(wzAes256);
    EXPECT_GE(e.Central.PackedSize, overhead);
    if (local.Method == 0) {
        EXPECT_EQ(e.Central.PackedSize, size + overhead);
    }
    return EntryData(archive, e).substr(0, static_cast<size_t>(WzAesSaltSize(wzAes256)));
}

void MakeTree(const TempDir& t) {
    std::string text;
    for (int i = 0; i < 40000; ++i) text += "URL=https://example.org/" + std::to_string(i % 97) + "\r\n";
    t.Write("src/empty.url", "");
    t.Write("src/tiny.url", "[InternetShortcut]\r\n");  // Deflate does not pay
    t.Write("src/Links/News.url", "[InternetShortcut]\r\nURL=https://news.example/\r\n" + std::string(400, ' '));
    t.Write("src/Links/medium.txt", text.substr(0, 100000));  // a worker may deflate it
    t.Write("src/text.txt", text);                           // deflated as it is read
    t.Write("src/random.lnk", RandomBytes(300000, 7));        // Deflate grows it
    t.Write("src/data.ZIP", RandomBytes(70000, 8));           // stored by its type
    // Enough favorites for the workers to have deflated some ahead.
    for (int i = 0; i < 60; ++i)
        t.Write("src/Many/" + std::to_string(i) + ".url", "[InternetShortcut]\r\n" + text.substr(i * 50, 600));
}

}  // namespace

TEST(WriterAes, EntriesCarryWhatPeersNeedAndExtractOnlyWithTheRightPassword) {
    TempDir t;
    MakeTree(t);
    const auto expected = Tree(t.Path("src"));
    struct Case {
        int Threads;
        TDeflateType Type;
    } cases[] = {{1, dtDeflateN}, {2, dtDeflateN}, {3, dtDeflateX}, {1, dtDeflateS}};
    for (const Case& c : cases) {
        SCOPED_TRACE("threads " + std::to_string(c.Threads) + " type " + std::to_string(c.Type));
        const std::string zip = t.Path("aes.zip");
        fs::remove(zip);
        int prepared = 0;
        ASSERT_EQ(Compress(t, zip, zcAes256, c.Threads, c.Type, &prepared), static_cast<int>(expected.size()));
        if (c.Threads > 1) {
            EXPECT_GT(prepared, 0) << "entries deflated by workers were enciphered too";
        }

        const TArchive a = ReadArchive(zip);
        ASSERT_TRUE(a.Ok);
        ASSERT_EQ(a.Entries.size(), expected.size());
        std::set<std::string> salts;
        for (const TEntry& e : a.Entries) {
            const int64_t size = static_cast<int64_t>(expected.at(e.Name).size());
            if (size == 0) {
                // Nothing to hide: an empty file is a plain stored entry.
                EXPECT_EQ(e.Central.CompressMethod, 0);
                EXPECT_EQ(e.Central.Flags & 1, 0);
                continue;
            }
            salts.insert(CheckAesEntry(zip, e, size));
        }
        EXPECT_EQ(salts.size(), expected.size() - 1) << "a fresh salt for every entry";

        int failed = 0;
        EXPECT_EQ(ExtractAll(zip, t.Path("out"), kPassword, failed), expected);
        EXPECT_EQ(failed, 0);
        // A wrong password writes not one byte of an enciphered entry.
        failed = 0;
        const auto wrong = ExtractAll(zip, t.Path("wrong"), "pass worD", failed);
        EXPECT_EQ(wrong, (std::map<std::string, std::string>{{"empty.url", ""}}));
        EXPECT_GE(failed, static_cast<int>(expected.size()) - 1);
    }
}

TEST(WriterAes, UpdateCopiesAesEntriesAsTheyAreBesideTraditionalOnes) {
    TempDir t;
    MakeTree(t);
    const std::string zip = t.Path("u.zip");
    ASSERT_GT(Compress(t, zip, zcAes256, 1, dtDeflateN), 0);
    const TArchive before = ReadArchive(zip);
    std::map<std::string, std::string> kept;
    for (const TEntry& e : before.Entries) kept[e.Name] = EntryData(zip, e);

    // A new file and a changed one, packed with the traditional cipher.
    t.Write("src/Links/added.url", "[InternetShortcut]\r\nURL=https://added.example/\r\n" + std::string(300, '-'));
    t.Write("src/tiny.url", "[InternetShortcut]\r\nURL=https://changed.example/\r\n" + std::string(300, '+'));
    ASSERT_EQ(Compress(t, zip, zcTraditional, 2, dtDeflateN), 2);

    const TArchive after = ReadArchive(zip);
    ASSERT_TRUE(after.Ok);
    for (const TEntry& e : after.Entries) {
        SCOPED_TRACE(e.Name);
        if (e.Name == "Links/added.url" || e.Name == "tiny.url") {
            EXPECT_EQ(e.Central.CompressMethod, 8);
            EXPECT_EQ(e.Central.Flags & 1, 1);
            EXPECT_NE(e.Central.Crc32, 0u);
            continue;
        }
        EXPECT_EQ(EntryData(zip, e), kept.at(e.Name)) << "copied as it was";
        TWzAesField f;
        if (!kept.at(e.Name).empty()) {
            EXPECT_TRUE(FindAesField(e.CentralExtra, f));
        }
    }
    int failed = 0;
    EXPECT_EQ(ExtractAll(zip, t.Path("out"), kPassword, failed), Tree(t.Path("src")));
    EXPECT_EQ(failed, 0);
}
