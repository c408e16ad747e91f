// The archive writer through its component interface: what it writes,
// how it merges with an existing archive, and how it fails.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <map>

#include "archive/core/Err_msgs.h"
#include "archive/writer/Qblzip.h"
#include "platform/FileSys.h"
#include "tests/archive/writer_fixture.h"

using namespace corvaline;
using namespace writer_test;

namespace {

// Collects every OnError report as its code and extended message. Count with an empty ext counts
// all reports of that code; otherwise the message must match exactly.
struct Reports {
    std::vector<std::pair<int, std::string>> Errors;  // code, ExtendedMsg
    int Count(int code, const std::string& ext = "") const {
        int n = 0;
        for (auto& e : Errors)
            if (e.first == code && (ext.empty() || e.second == ext)) ++n;
        return n;
    }
};

// A writer on an archive in `t` with the errors collected.
std::unique_ptr<TZip> MakeZip(const TempDir& t, Reports& r, const std::string& archive = "out.zip") {
    // The temp dir is the test's own root, so NoTempFilesIn can check afterwards that the run left
    // no work files there.
    auto z = std::make_unique<TZip>(nullptr);
    z->SetArchiveFile(t.Path(archive));
    z->SetTempDir(t.Root);
    // The handler keeps a reference to r, so each test declares its Reports before the writer and
    // r outlives it.
    z->OnError = [&r](TComponent*, const std::string&, const std::string& ext, const std::string&, int code) {
        r.Errors.emplace_back(code, ext);
    };
    return z;
}

std::vector<std::string> Names(const TArchive& a) {
    std::vector<std::string> n;
    for (auto& e : a.Entries) n.push_back(e.Name);
    return n;
}

const TEntry* Find(const TArchive& a, const std::string& name) {
    for (auto& e : a.Entries)
        if (e.Name == name) return &e;
    return nullptr;
}

// A name counts as a leftover if it starts with "qbl" (rfind at position 0 is a prefix test) or if
// IsWorkFileName accepts it.
bool NoTempFilesIn(const std::string& dir) {
    for (auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().rfind("qbl", 0) == 0 || IsWorkFileName(e.path().filename().string()))
            return false;
    return true;
}

// A tree like a Favorites folder.
void MakeFavorites(const TempDir& t) {
    // Two .url files at different depths, one 600-byte .lnk, and a .txt that neither the *.url nor
    // the *.lnk mask picks up.
    t.Write("R/a.url", "[InternetShortcut]\r\nURL=http://a.example/\r\n");
    t.Write("R/b.lnk", std::string(600, 'L'));
    t.Write("R/Links/News.url", "[InternetShortcut]\r\nURL=http://news.example/\r\n");
    t.Write("R/Links/skip.txt", "not a link");
}

}  // namespace

TEST(ZipWriter, FreshArchiveFromFavoritesMasks) {
    TempDir t;
    MakeFavorites(t);
    Reports r;
    auto z = MakeZip(t, r);
    z->FileSpec().Add(t.Path("R/*.lnk"));
    z->FileSpec().Add(t.Path("R/*.url"));
    std::vector<int> counts;
    std::vector<std::string> begun, ended;
    z->OnBegin = [&](TComponent*, const std::string& f, int c, bool&) {
        counts.push_back(c);
        begun.push_back(f);
    };
    z->OnEnd = [&](TComponent*, const std::string& f, bool pass) {
        ended.push_back(f);
        EXPECT_TRUE(pass);
    };
    // Three files: a.url, b.lnk and Links/News.url; skip.txt matches neither mask.
    EXPECT_EQ(z->Compress(), 3);
    EXPECT_TRUE(r.Errors.empty());
    TArchive a = ReadArchive(t.Path("out.zip"));
    ASSERT_TRUE(a.Ok);
    std::vector<std::string> names = Names(a);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Links/News.url", "a.url", "b.lnk"}));
    // OnBegin's count runs from 1 upward across the whole run, one step per packed file.
    EXPECT_EQ(counts, (std::vector<int>{1, 2, 3}));
    // OnBegin gets the full path, OnEnd the stored name.
    for (auto& b : begun) EXPECT_EQ(b.rfind(t.Root, 0), 0u) << b;
    EXPECT_NE(std::find(ended.begin(), ended.end(), "Links/News.url"), ended.end());
    // Each local header must agree with its central record. Bit 0 of the internal attributes is
    // set for every one of these files, including the .lnk made of letters.
    for (auto& e : a.Entries) {
        EXPECT_EQ(e.Central.VersionMadeBy, 20);
        EXPECT_EQ(e.Central.VersionNeeded, 20);
        EXPECT_EQ(e.Local.VersionNeeded, 20);
        EXPECT_EQ(e.Central.InternalAttributes, 1);
        EXPECT_EQ(e.Central.Crc32, e.Local.Crc32);
        EXPECT_EQ(e.Central.PackedSize, e.Local.PackedSize);
        EXPECT_EQ(e.Central.Flags, e.Local.Flags);
        EXPECT_EQ(e.Central.DateTime, e.Local.DateTime);
    }
    EXPECT_EQ(a.End.TotalEntries, 3);
    EXPECT_TRUE(NoTempFilesIn(t.Root));
}

TEST(ZipWriter, EntryFieldsForTheSmallCases) {
    TempDir t;
    t.Write("S/empty", "");
    t.Write("S/abc", "abc");
    t.Write("S/rand300", RandomBytes(300));
    t.Write("S/data.ZIP", std::string(5000, 'z'));
    struct Case {
        std::string Password;
        TDeflateType Type;
    };
    for (const Case& c : {Case{"", dtDeflateN}, Case{"secret", dtDeflateN}, Case{"", dtDeflateX},
                          Case{"", dtDeflateF}}) {
        SCOPED_TRACE(c.Password + " type " + std::to_string(c.Type));
        Reports r;
        fs::remove(t.Path("out.zip"));
        auto z = MakeZip(t, r);
        z->FileSpec().Add(t.Path("S/*"));
        z->SetPassword(c.Password);
        z->SetDeflateType(c.Type);
        ASSERT_EQ(z->Compress(), 4);
        TArchive a = ReadArchive(t.Path("out.zip"));
        ASSERT_TRUE(a.Ok);
        // A password sets flag bit 0 on every entry that has data.
        const uint16_t enc = c.Password.empty() ? 0 : 1;
        // On deflated entries, dtDeflateX sets flag value 2 and dtDeflateF sets 4 (the
        // general-purpose flag's Deflate option bits); the other types set neither.
        const uint16_t opt = c.Type == dtDeflateX ? 2 : c.Type == dtDeflateF ? 4 : 0;

        const TEntry* e = Find(a, "empty");
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->Local.CompressMethod, 0);
        // An empty file gets no 12-byte encryption header, so its packed size stays 0 even with a
        // password.
        EXPECT_EQ(e->Local.Flags, 0);  // never encrypted
        EXPECT_EQ(e->Local.Crc32, 0u);
        EXPECT_EQ(e->Local.PackedSize, 0u);
        EXPECT_EQ(e->Local.UnpackedSize, 0u);

        // Three bytes would grow under Deflate, so the entry is stored; a stored entry carries no
        // option bits, only the encryption bit.
        e = Find(a, "abc");  // Deflate does not pay: stored
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->Local.CompressMethod, 0);
        EXPECT_EQ(e->Local.Flags, enc);
        // 0x352441C2 is the CRC-32 of "abc". With a password the packed size is 3 + 12 = 15, the
        // extra 12 being the encryption header.
        EXPECT_EQ(e->Local.Crc32, 0x352441C2u);
        EXPECT_EQ(e->Local.UnpackedSize, 3u);
        EXPECT_EQ(e->Local.PackedSize, enc ? 15u : 3u);
        if (!enc) {
            // Only unencrypted entries can be compared with their source bytes directly.
            EXPECT_EQ(EntryData(t.Path("out.zip"), *e), "abc");
        }

        e = Find(a, "rand300");  // deflated although a little longer
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->Local.CompressMethod, 8);
        EXPECT_EQ(e->Local.Flags, enc | opt);
        // Random bytes do not shrink, yet this entry keeps method 8. With a password its packed
        // size must exceed 300 + 12 = 312.
        EXPECT_GT(e->Local.PackedSize, 300u + 12u * enc);

        e = Find(a, "data.ZIP");  // stored by its extension, no option bits
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->Local.CompressMethod, 0);
        EXPECT_EQ(e->Local.Flags, enc);
        // 5000 equal bytes would deflate to almost nothing, but the extension forces storing: 5000
        // bytes, or 5012 with a password.
        EXPECT_EQ(e->Local.PackedSize, 5000u + 12u * enc);
    }
}

TEST(ZipWriter, StoreMethodStoresEverythingAndKeepsStoreType) {
    TempDir t;
    t.Write("S/text", std::string(10000, 'a'));
    Reports r;
    auto z = MakeZip(t, r);
    z->FileSpec().Add(t.Path("S/*"));
    z->SetCompressMethod(cmStore);
    // Only cmStore and cmDeflate are accepted here; the refused value leaves the earlier choice in
    // place.
    z->SetCompressMethod(cmDeflate64);  // refused
    EXPECT_EQ(z->CompressMethod(), cmStore);
    ASSERT_EQ(z->Compress(), 1);
    TArchive a = ReadArchive(t.Path("out.zip"));
    ASSERT_EQ(a.Entries.size(), 1u);
    EXPECT_EQ(a.Entries[0].Local.CompressMethod, 0);
    EXPECT_EQ(a.Entries[0].Local.PackedSize, 10000u);
    // Choosing store does not touch the deflate type, which stays at its dtDeflateS setting.
    EXPECT_EQ(z->DeflateType(), dtDeflateS);
}

TEST(ZipWriter, RepeatedFileSpecLinesGiveOneEntryPerFile) {
    TempDir t;
    MakeFavorites(t);
    Reports r;
    auto z = MakeZip(t, r);
    for (int i = 0; i < 2; ++i) {
        z->FileSpec().Add(t.Path("R/*.lnk"));
        z->FileSpec().Add(t.Path("R/*.url"));
    }
    // Each mask is listed twice, yet each file is packed once.
    EXPECT_EQ(z->Compress(), 3);
    EXPECT_EQ(ReadArchive(t.Path("out.zip")).Entries.size(), 3u);
}

TEST(ZipWriter, FileReachedFromTwoFoldersIsAddedOnce) {
    TempDir t;
    MakeFavorites(t);
    Reports r;
    auto z = MakeZip(t, r);
    z->FileSpec().Add(t.Path("R/*.url"));
    // The second mask covers files the first one already reaches through recursion, so
    // Links/News.url is counted once.
    z->FileSpec().Add(t.Path("R/Links/*.url"));  // inside the first folder's tree
    EXPECT_EQ(z->Compress(), 2);
    std::vector<std::string> n = Names(ReadArchive(t.Path("out.zip")));
    std::sort(n.begin(), n.end());
    EXPECT_EQ(n, (std::vector<std::string>{"Links/News.url", "a.url"}));
}

TEST(ZipWriter, NothingFoundReportsAndWritesNothing) {
    TempDir t;
    t.Mkdir("R");
    Reports r;
    auto z = MakeZip(t, r);
    z->FileSpec().Add(t.Path("R/*.url"));
    EXPECT_EQ(z->Compress(), 0);
    // Nothing matched: one report with this code, and no archive is created.
    EXPECT_EQ(r.Count(25268), 1);
    EXPECT_FALSE(fs::exists(t.Path("out.zip")));
    EXPECT_TRUE(NoTempFilesIn(t.Root));
}

TEST(ZipWriter, ArchiveNameGetsTheDefaultExtension) {
    TempDir t;
    t.Write("R/a.txt", "a");
    Reports r;
    auto z = MakeZip(t, r, "backup");
    // A name without an extension gets the default one at once.
    EXPECT_EQ(z->ArchiveFile(), t.Path("backup.zip"));
    z->FileSpec().Add(t.Path("R/*"));
    EXPECT_EQ(z->Compress(), 1);
    EXPECT_TRUE(fs::exists(t.Path("backup.zip")));

    // The extension follows DefaultExt while it is the default one.
    z->SetDefaultExt("jar");
    // SetDefaultExt prepends a missing dot, and ArchiveFile follows because its extension is still
    // the default one.
    EXPECT_EQ(z->DefaultExt(), ".jar");
    EXPECT_EQ(z->ArchiveFile(), t.Path("backup.jar"));
    z->SetDefaultExt(".ABCDEF");
    // A longer extension is cut to three letters and lowercased; an empty one falls back to
    // ".ZIP".
    EXPECT_EQ(z->DefaultExt(), ".abc");
    z->SetDefaultExt("");
    EXPECT_EQ(z->DefaultExt(), ".ZIP");
    z->SetArchiveFile(t.Path("x.dat"));
    // An explicit extension other than the default is kept as given.
    EXPECT_EQ(z->ArchiveFile(), t.Path("x.dat"));
}

TEST(ZipWriter, NewFileIsAppendedAfterTheKeptEntries) {
    TempDir t;
    MakeFavorites(t);
    {
        Reports r;
        auto z = MakeZip(t, r);
        z->FileSpec().Add(t.Path("R/*.url"));
        ASSERT_EQ(z->Compress(), 2);
    }
    const TArchive before = ReadArchive(t.Path("out.zip"));
    const std::string oldBytes = ReadAll(t.Path("out.zip"));
    t.Write("R/new.url", "[InternetShortcut]\r\nURL=http://new.example/\r\n");

    Reports r;
    auto z = MakeZip(t, r);
    z->FileSpec().Add(t.Path("R/*.url"));
    // Both old .url files come back as duplicates; refusing the rename keeps them as they are, so
    // only new.url is added.
    z->OnRenameDupeFile = [](TComponent*, const std::string&, std::string&, bool& rename) { rename = false; };
    EXPECT_EQ(z->Compress(), 1);
    EXPECT_TRUE(r.Errors.empty());
    const TArchive after = ReadArchive(t.Path("out.zip"));
    ASSERT_EQ(after.Entries.size(), 3u);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(after.Entries[i].Name, before.Entries[i].Name);
        EXPECT_EQ(after.Entries[i].LocalOffset, before.Entries[i].LocalOffset);
    }
    // The first bytes up to the old central directory are unchanged, so the new entry starts where
    // that directory began.
    EXPECT_EQ(after.Entries[2].Name, "new.url");
    // The kept local records are copied byte for byte.
    EXPECT_EQ(ReadAll(t.Path("out.zip")).substr(0, before.CentralOffset), oldBytes.substr(0, before.CentralOffset));
}

TEST(ZipWriter, UnchangedFilesWithDefaultEventsLeaveTheArchiveAlone) {
    TempDir t;
    MakeFavorites(t);
    {
        Reports r;
        auto z = MakeZip(t, r);
        z->FileSpec().Add(t.Path("R/*.url"));
        ASSERT_EQ(z->Compress(), 2);
    }
    const std::string bytes = ReadAll(t.Path("out.zip"));
    Reports r;
    auto z = MakeZip(t, r);
    z->FileSpec().Add(t.Path("R/*.url"));
    EXPECT_EQ(z->Compress(), 0);
    // With no handlers assigned, each duplicate of an unchanged file produces one report with this
    // code naming OnRenameDupeFile, and nothing else is reported.
    EXPECT_EQ(r.Count(25270, "OnRenameDupeFile"), 2);
    EXPECT_EQ(r.Errors.size(), 2u);
    EXPECT_EQ(ReadAll(t.Path("out.zip")), bytes);
    EXPECT_TRUE(NoTempFilesIn(t.Root));
}

TEST(ZipWriter, ChangedFileIsReplacedOnlyWhenTheEventSaysSo) {
    TempDir t;
    MakeFavorites(t);
    {
        Reports r;
        auto z = MakeZip(t, r);
        z->FileSpec().Add(t.Path("R/*.url"));
        ASSERT_EQ(z->Compress(), 2);
    }
    // The new content is 56 bytes, which the final check on the unpacked size relies on.
    t.Write("R/a.url", "changed content, longer than before ....................");
    const std::string bytes = ReadAll(t.Path("out.zip"));
    {
        // No events: both are reported, the old entry stays.
        Reports r;
        auto z = MakeZip(t, r);
        z->FileSpec().Add(t.Path("R/*.url"));
        EXPECT_EQ(z->Compress(), 0);
        // Without handlers, the changed a.url also raises one OnReplaceFile report; both files
        // still raise the rename report, and the file is not written.
        EXPECT_EQ(r.Count(25270, "OnReplaceFile"), 1);
        EXPECT_EQ(r.Count(25270, "OnRenameDupeFile"), 2);
        EXPECT_EQ(ReadAll(t.Path("out.zip")), bytes);
    }
    Reports r;
    auto z = MakeZip(t, r);
    z->FileSpec().Add(t.Path("R/*.url"));
    std::vector<std::string> deleted;
    // OnReplaceFile receives the stored name and the new file's full path, and the two sizes
    // differ.
    z->OnReplaceFile = [](TComponent*, const std::string& name, const std::string& newName, double, double,
                          int64_t size, int64_t newSize, uint32_t, uint32_t, bool& replace) {
        EXPECT_EQ(name, "a.url");
        EXPECT_NE(newName.find("R/a.url"), std::string::npos);
        EXPECT_NE(size, newSize);
        replace = true;
    };
    z->OnRenameDupeFile = [](TComponent*, const std::string&, std::string&, bool& rename) { rename = false; };
    z->OnDeleteFile = [&](TComponent*, const std::string& f, int, int) { deleted.push_back(f); };
    EXPECT_EQ(z->Compress(), 1);
    EXPECT_EQ(deleted, std::vector<std::string>{"a.url"});
    TArchive a = ReadArchive(t.Path("out.zip"));
    ASSERT_EQ(a.Entries.size(), 2u);
    // The replaced entry is dropped from its place and written after the kept entries.
    EXPECT_EQ(a.Entries[0].Name, "Links/News.url");
    EXPECT_EQ(a.Entries[1].Name, "a.url");
    EXPECT_EQ(a.Entries[1].Local.UnpackedSize, 56u);
}

TEST(ZipWriter, RefreshRepacksChangedFilesInPlaceAndAddsNothing) {
    TempDir t;
    MakeFavorites(t);
    {
        Reports r;
        auto z = MakeZip(t, r);
        z->FileSpec().Add(t.Path("R/*.url"));
        ASSERT_EQ(z->Compress(), 2);
    }
    t.Write("R/Links/News.url", "new news");
    t.Write("R/other.url", "not in the archive");
    Reports r;
    auto z = MakeZip(t, r);
    // Refresh repacks only entries already in the archive: other.url is not added, and
    // Links/News.url keeps its place with the 8 bytes of "new news".
    z->SetSwitch(swRefresh);
    z->FileSpec().Add(t.Path("R/*.url"));
    EXPECT_EQ(z->Compress(), 1);
    TArchive a = ReadArchive(t.Path("out.zip"));
    ASSERT_EQ(Names(a), (std::vector<std::string>{"Links/News.url", "a.url"}));
    EXPECT_EQ(a.Entries[0].Local.UnpackedSize, 8u);
}

TEST(ZipWriter, RenameDupeFileKeepsBothVersions) {
    TempDir t;
    t.Write("R/a.txt", "one");
    {
        Reports r;
        auto z = MakeZip(t, r);
        z->FileSpec().Add(t.Path("R/*"));
        ASSERT_EQ(z->Compress(), 1);
    }
    t.Write("R/a.txt", "two, longer");
    Reports r;
    auto z = MakeZip(t, r);
    z->FileSpec().Add(t.Path("R/*"));
    z->OnReplaceFile = [](TComponent*, const std::string&, const std::string&, double, double, int64_t, int64_t,
                          uint32_t, uint32_t, bool& replace) { replace = false; };
    // "A.TXT" differs from "a.txt" only in case, so it counts as no rename and the first run adds
    // nothing.
    std::string answer = "A.TXT";  // the same name ignoring case: no rename
    z->OnRenameDupeFile = [&](TComponent*, const std::string& name, std::string& newName, bool&) {
        EXPECT_EQ(name, "a.txt");
        newName = answer;
    };
    EXPECT_EQ(z->Compress(), 0);
    answer = "old/a.txt";
    // Now the old entry is renamed in place and the new file is appended after it.
    EXPECT_EQ(z->Compress(), 1);
    TArchive a = ReadArchive(t.Path("out.zip"));
    ASSERT_EQ(Names(a), (std::vector<std::string>{"old/a.txt", "a.txt"}));
    EXPECT_EQ(a.Entries[0].Local.UnpackedSize, 3u);
    // The renamed entry's local header carries the 9 bytes of "old/a.txt" as well.
    EXPECT_EQ(a.Entries[0].Local.FileNameLength, 9);
    EXPECT_EQ(a.Entries[1].Local.UnpackedSize, 11u);
}

TEST(ZipWriter, DeleteSelectedEntries) {
    TempDir t;
    MakeFavorites(t);
    {
        Reports r;
        auto z = MakeZip(t, r);
        z->FileSpec().Add(t.Path("R/*"));
        ASSERT_EQ(z->Compress(), 4);
    }
    {
        Reports r;
        auto z = MakeZip(t, r);
        z->SetSwitch(swDelete);
        // Delete masks are matched against stored names, so "*.url" also removes Links/News.url.
        z->FileSpec().Add("*.url");
        int maxCount = 0;
        z->OnDeleteFile = [&](TComponent*, const std::string&, int, int m) { maxCount = m; };
        EXPECT_EQ(z->Compress(), 2);
        // The last argument of OnDeleteFile is the number of entries to be deleted, 2 here.
        EXPECT_EQ(maxCount, 2);
        TArchive a = ReadArchive(t.Path("out.zip"));
        std::vector<std::string> n = Names(a);
        std::sort(n.begin(), n.end());
        EXPECT_EQ(n, (std::vector<std::string>{"Links/skip.txt", "b.lnk"}));
    }
    Reports r;
    auto z = MakeZip(t, r);
    z->SetSwitch(swDelete);
    z->FileSpec().Add("*");
    EXPECT_EQ(z->Compress(), 2);
    const std::string bytes = ReadAll(t.Path("out.zip"));
    // Deleting every entry leaves only an empty 22-byte end record: its signature and 18 zero
    // bytes.
    EXPECT_EQ(bytes, std::string("PK\x05\x06", 4) + std::string(18, '\0'));

    fs::remove(t.Path("out.zip"));
    // Deleting from an archive that does not exist adds nothing and gives one report with this
    // code.
    EXPECT_EQ(z->Compress(), 0);
    EXPECT_EQ(r.Count(26859), 1);
}

TEST(ZipWriter, BeginAnsweringFalseLeavesTheFileOut) {
    TempDir t;
    MakeFavorites(t);
    Reports r;
    auto z = MakeZip(t, r);
    z->FileSpec().Add(t.Path("R/*.url"));
    int ends = 0;
    z->OnBegin = [](TComponent*, const std::string& f, int, bool& extract) {
        extract = f.find("News") == std::string::npos;
    };
    z->OnEnd = [&](TComponent*, const std::string&, bool) { ++ends; };
    EXPECT_EQ(z->Compress(), 1);
    // A file refused in OnBegin gets no OnEnd.
    EXPECT_EQ(ends, 1);
    EXPECT_EQ(Names(ReadArchive(t.Path("out.zip"))), std::vector<std::string>{"a.url"});
}

TEST(ZipWriter, UnreadableSourceIsReportedAndTheRestPacked) {
    TempDir t;
    MakeFavorites(t);
    Reports r;
    auto z = MakeZip(t, r);
    z->FileSpec().Add(t.Path("R/*"));
    // The file disappears between the scan and its packing.
    z->OnBegin = [&](TComponent*, const std::string& f, int, bool&) {
        if (f.find("b.lnk") != std::string::npos) fs::remove(f);
    };
    // b.lnk is gone when its turn comes: one report with this code, and the other three files are
    // still packed.
    EXPECT_EQ(z->Compress(), 3);
    EXPECT_EQ(r.Count(25235), 1);
    TArchive a = ReadArchive(t.Path("out.zip"));
    EXPECT_EQ(a.Entries.size(), 3u);
    EXPECT_EQ(Find(a, "b.lnk"), nullptr);
}

TEST(ZipWriter, CancelInTheMiddleLeavesTheArchiveAsItWas) {
    TempDir t;
    t.Write("R/small.txt", "small");
    {
        Reports r;
        auto z = MakeZip(t, r);
        z->FileSpec().Add(t.Path("R/*"));
        ASSERT_EQ(z->Compress(), 1);
    }
    const std::string bytes = ReadAll(t.Path("out.zip"));
    // Two new files: the cancel comes while the second one is packed, after
    // the first one is complete; still nothing changes.
    t.Write("R/big1.bin", RandomBytes(3 << 20, 1));
    t.Write("R/big2.bin", RandomBytes(3 << 20, 2));
    Reports r;
    auto z = MakeZip(t, r);
    z->FileSpec().Add(t.Path("R/*"));
    z->OnRenameDupeFile = [](TComponent*, const std::string&, std::string&, bool& rename) { rename = false; };
    int calls = 0;
    z->OnProgress = [&](TComponent*, uint8_t byFile, uint8_t byArchive) {
        if (byArchive > 60 && byFile > 0 && byFile < 100 && ++calls == 2) z->SetCancel(true);
    };
    EXPECT_EQ(z->Compress(), 0);
    EXPECT_GE(calls, 2);
    // The cancel gives one report with this code, and the first new file, although complete, is
    // not kept.
    EXPECT_EQ(r.Count(25443), 1);
    EXPECT_EQ(ReadAll(t.Path("out.zip")), bytes);
    EXPECT_TRUE(NoTempFilesIn(t.Root));
}

TEST(ZipWriter, ExistingFileThatIsNoArchiveIsNeverOverwritten) {
    TempDir t;
    t.Write("R/a.txt", "a");
    const std::string text = "an important document, not a ZIP archive";
    t.Write("doc.txt", text);
    Reports r;
    auto z = MakeZip(t, r, "doc.txt");
    z->FileSpec().Add(t.Path("R/*"));
    EXPECT_EQ(z->Compress(), 0);
    // An existing file that is not a ZIP archive is refused with one report, and its content is
    // untouched.
    EXPECT_EQ(r.Count(25114), 1);
    EXPECT_EQ(ReadAll(t.Path("doc.txt")), text);
}

TEST(ZipWriter, ExcludeSpecLeavesMatchingFilesOut) {
    TempDir t;
    MakeFavorites(t);
    t.Write("R/Sub/Links/deep.url", "x");
    struct Case {
        std::vector<std::string> Excludes;
        std::vector<std::string> Expected;
    };
    const std::vector<Case> cases = {
        {{"*.lnk"}, {"Links/News.url", "Links/skip.txt", "Sub/Links/deep.url", "a.url"}},
        {{"*.txt", "a.*"}, {"Links/News.url", "Sub/Links/deep.url", "b.lnk"}},
        {{"Links/*.url"}, {"Links/skip.txt", "Sub/Links/deep.url", "a.url", "b.lnk"}},
        {{"Nowhere/*", "*.txt"}, {"Links/News.url", "Sub/Links/deep.url", "a.url", "b.lnk"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Excludes[0]);
        fs::remove(t.Path("out.zip"));
        Reports r;
        auto z = MakeZip(t, r);
        z->FileSpec().Add(t.Path("R/*"));
        for (auto& x : c.Excludes) z->ExcludeSpec().Add(x);
        z->Compress();
        std::vector<std::string> n = Names(ReadArchive(t.Path("out.zip")));
        std::sort(n.begin(), n.end());
        EXPECT_EQ(n, c.Expected);
    }
}

TEST(ZipWriter, EmptyFoldersAreStoredWhenAsked) {
    TempDir t;
    t.Write("R/a.txt", "a");
    t.Mkdir("R/Empty");
    Reports r;
    auto z = MakeZip(t, r);
    z->FileSpec().Add(t.Path("R/*"));
    z->SetStoreEmptySubDirs(true);
    EXPECT_EQ(z->Compress(), 2);
    TArchive a = ReadArchive(t.Path("out.zip"));
    const TEntry* e = Find(a, "Empty/");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Local.CompressMethod, 0);
    EXPECT_EQ(e->Local.Flags, 0);
    EXPECT_EQ(e->Local.Crc32, 0u);
    // Bit 0x10 of the external attributes is the MS-DOS directory attribute.
    EXPECT_EQ(e->Central.ExternalAttributes & 0x10, 0x10u);
}

TEST(ZipWriter, NamesOutsideCp437AreStoredAsUtf8) {
    TempDir t;
    t.Write("R/Caf\xC3\xA9.url", "c");
    t.Write("R/\xE6\x97\xA5\xE6\x9C\xAC.url", "j");
    Reports r;
    auto z = MakeZip(t, r);
    z->FileSpec().Add(t.Path("R/*"));
    ASSERT_EQ(z->Compress(), 2);
    TArchive a = ReadArchive(t.Path("out.zip"));
    // "é" exists in CP437 (as byte 0x82), so this name is stored in CP437 without flag bit 11
    // (0x800).
    const TEntry* cafe = Find(a, "Caf\x82.url");  // CP437
    ASSERT_NE(cafe, nullptr);
    EXPECT_EQ(cafe->Local.Flags & 0x800, 0);
    const TEntry* jp = Find(a, "\xE6\x97\xA5\xE6\x9C\xAC.url");
    ASSERT_NE(jp, nullptr);
    // A name outside CP437 is stored as UTF-8, and bit 11 is set in both headers.
    EXPECT_EQ(jp->Local.Flags & 0x800, 0x800);
    EXPECT_EQ(jp->Central.Flags & 0x800, 0x800);
    // Both carry the UTF-8 name for tools that read names in their own code
    // page (Info-ZIP Unicode path field, ID 0x7075), in both records.
    for (const TEntry* e : {cafe, jp}) {
        ASSERT_GE(e->CentralExtra.size(), 9u);
        EXPECT_EQ(Le16(e->CentralExtra, 0), 0x7075);
        EXPECT_EQ(e->LocalExtra, e->CentralExtra);
    }
    // (the field's data: version, CRC-32, the name; other fields may follow)
    EXPECT_EQ(cafe->CentralExtra.substr(9, Le16(cafe->CentralExtra, 2) - 5u), "Caf\xC3\xA9.url");
}

TEST(ZipWriter, ArchiveAndEntryComments) {
    TempDir t;
    t.Write("R/a.txt", "a");
    t.Write("R/b.txt", "b");
    Reports r;
    auto z = MakeZip(t, r);
    z->FileSpec().Add(t.Path("R/*"));
    ASSERT_EQ(z->Compress(), 2);
    // CommentObjInit loads the current archive and returns its entry count. GetComment fills in
    // the entry's stored name.
    ASSERT_EQ(z->CommentObjInit(), 2);
    std::string secondName;
    EXPECT_EQ(z->GetComment(1, &secondName), "");
    z->SetArchiveComment("0123456789");
    z->SetComment(1, "second");
    z->SetComment(7, "beyond the count: ignored");
    // CommentObjDone writes the changes and returns true when something was changed; the comment
    // for index 7 falls outside the two entries and is dropped.
    EXPECT_TRUE(z->CommentObjDone());
    const std::string bytes = ReadAll(t.Path("out.zip"));
    // The archive comment is the last thing in the file.
    EXPECT_EQ(bytes.substr(bytes.size() - 10), "0123456789");
    TArchive a = ReadArchive(t.Path("out.zip"));
    ASSERT_EQ(a.Entries.size(), 2u);
    EXPECT_EQ(a.Entries[1].Comment, "second");
    EXPECT_EQ(a.Comment, "0123456789");

    // Comments survive an update.
    t.Write("R/c.txt", "c");
    z->OnRenameDupeFile = [](TComponent*, const std::string&, std::string&, bool& rename) { rename = false; };
    EXPECT_EQ(z->Compress(), 1);
    a = ReadArchive(t.Path("out.zip"));
    ASSERT_EQ(a.Entries.size(), 3u);
    EXPECT_EQ(a.Entries[1].Comment, "second");
    EXPECT_EQ(a.Comment, "0123456789");
    ASSERT_EQ(z->CommentObjInit(), 3);
    std::string name;
    EXPECT_EQ(z->GetComment(1, &name), "second");
    EXPECT_EQ(name, secondName);
    EXPECT_EQ(z->GetArchiveComment(), "0123456789");
    // Setting nothing after init writes nothing, and CommentObjDone returns false.
    EXPECT_FALSE(z->CommentObjDone());  // nothing changed
}

TEST(ZipWriter, ReadSwitchReportsEveryEntry) {
    TempDir t;
    MakeFavorites(t);
    Reports r;
    auto z = MakeZip(t, r);
    z->FileSpec().Add(t.Path("R/*"));
    ASSERT_EQ(z->Compress(), 4);
    z->SetSwitch(swRead);
    EXPECT_EQ(z->Compress(), 0);
    // The read switch with no OnRead handler packs nothing and gives one report naming OnRead.
    EXPECT_EQ(r.Count(25270, "OnRead"), 1);
    std::vector<int> nums;
    z->OnRead = [&](TComponent*, int64_t offset, int n) {
        EXPECT_GT(offset, 0);
        nums.push_back(n);
    };
    z->Compress();
    // With a handler, each entry is reported in order with its number starting at 1 and a positive
    // offset.
    EXPECT_EQ(nums, (std::vector<int>{1, 2, 3, 4}));
}

TEST(ZipWriter, MoveErasesThePackedFiles) {
    TempDir t;
    MakeFavorites(t);
    Reports r;
    auto z = MakeZip(t, r);
    z->FileSpec().Add(t.Path("R/*.url"));
    z->SetSwitch(swMove);
    // doFinal erases the packed sources; OnDeleteFile's last argument is the 2 files to erase, and
    // b.lnk, outside the mask, stays.
    z->SetDeleteOptions(doFinal);
    int erased = 0;
    z->OnDeleteFile = [&](TComponent*, const std::string&, int, int max) {
        ++erased;
        EXPECT_EQ(max, 2);
    };
    EXPECT_EQ(z->Compress(), 2);
    EXPECT_EQ(erased, 2);
    EXPECT_FALSE(fs::exists(t.Path("R/a.url")));
    EXPECT_FALSE(fs::exists(t.Path("R/Links/News.url")));
    EXPECT_TRUE(fs::exists(t.Path("R/b.lnk")));
    EXPECT_EQ(ReadArchive(t.Path("out.zip")).Entries.size(), 2u);
}

TEST(ZipWriter, InMemoryBuildGivesTheSameArchive) {
    TempDir t;
    MakeFavorites(t);
    Reports r;
    auto z = MakeZip(t, r);
    z->FileSpec().Add(t.Path("R/*"));
    // The file date is taken from the files themselves, which do not change between the two runs,
    // so the bytes can match.
    z->SetDateAttribute(daFileDate);
    ASSERT_EQ(z->Compress(), 4);
    const std::string viaFile = ReadAll(t.Path("out.zip"));
    fs::remove(t.Path("out.zip"));
    z->SetCompressionMethod(cmInMemory);
    ASSERT_EQ(z->Compress(), 4);
    EXPECT_EQ(ReadAll(t.Path("out.zip")), viaFile);
}

TEST(ZipWriter, OneOperationAtATimeAndHandlerExceptionsStayInside) {
    TempDir t;
    t.Write("R/big.bin", RandomBytes(1 << 20));
    t.Write("R/a.txt", "a");
    Reports r;
    auto z = MakeZip(t, r);
    z->FileSpec().Add(t.Path("R/*"));
    int inner = -1;
    z->OnProgress = [&](TComponent*, uint8_t, uint8_t) {
        // A nested Compress started from a handler returns 0 at once, and the running one still
        // packs both files.
        if (inner < 0) inner = z->Compress();  // a second click while the first runs
    };
    EXPECT_EQ(z->Compress(), 2);
    EXPECT_EQ(inner, 0);
    EXPECT_EQ(ReadArchive(t.Path("out.zip")).Entries.size(), 2u);

    const std::string bytes = ReadAll(t.Path("out.zip"));
    t.Write("R/new.txt", "new");
    z->OnProgress = nullptr;
    z->OnRenameDupeFile = [](TComponent*, const std::string&, std::string&, bool& rename) { rename = false; };
    // An exception from a handler ends the run with 0 inside Compress, leaving the archive
    // unchanged and no work files behind.
    z->OnBegin = [](TComponent*, const std::string&, int, bool&) { throw std::runtime_error("handler failed"); };
    EXPECT_EQ(z->Compress(), 0);
    EXPECT_EQ(ReadAll(t.Path("out.zip")), bytes);
    EXPECT_TRUE(NoTempFilesIn(t.Root));
}
