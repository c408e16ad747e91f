// The writer's claims about what it wrote: folder entries have no data,
// every failure that stops or thins a run is reported (never "nothing to
// do"), files left out are counted, and an archive that cannot be read in
// full is never rewritten.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "archive/core/Err_msgs.h"
#include "archive/reader/Qblunzip.h"
#include "archive/writer/Qblzip.h"
#include "platform/FileSys.h"
#include "tests/archive/writer_fixture.h"

using namespace corvaline;
using namespace writer_test;

namespace {

struct TError {
    std::string FileName, ExtendedMsg;
    int Code;
};

std::unique_ptr<TZip> MakeZip(const TempDir& t, std::vector<TError>& errors, const std::string& archive = "out.zip") {
    auto z = std::make_unique<TZip>(nullptr);
    z->SetArchiveFile(t.Path(archive));
    z->OnError = [&errors](TComponent*, const std::string& f, const std::string& ext, const std::string&, int c) {
        errors.push_back({f, ext, c});
    };
    z->OnReplaceFile = [](TComponent*, const std::string&, const std::string&, double, double, int64_t, int64_t,
                          uint32_t, uint32_t, bool& Replace) { Replace = true; };
    z->OnRenameDupeFile = [](TComponent*, const std::string&, std::string&, bool& Rename) { Rename = false; };
    return z;
}

int CountCode(const std::vector<TError>& errors, int code) {
    int n = 0;
    for (const auto& e : errors) n += e.Code == code;
    return n;
}

}  // namespace

// Folder entries carry no data, whatever extra field their name needs; the
// entries behind them stay readable (our reader and the record walk).
TEST(WriterUpdate, FolderEntriesHaveBothSizesZeroWhateverTheirName) {
    TempDir t;
    t.Mkdir("src/Café");
    t.Mkdir("src/plain");
    t.Write("src/z.url", "[InternetShortcut]\r\nURL=http://z.example/\r\n");
    std::vector<TError> errors;
    auto z = MakeZip(t, errors);
    z->SetStoreEmptySubDirs(true);
    z->SetAttributes(TqblFileAttrs{fsZeroAttr, fsReadOnly, fsDirectory, fsArchive});
    z->FileSpec().Add(t.Path("src/*"));
    ASSERT_EQ(z->Compress(), 3);
    const TArchive a = ReadArchive(t.Path("out.zip"));
    ASSERT_TRUE(a.Ok);
    ASSERT_EQ(a.Entries.size(), 3u);
    for (const TEntry& e : a.Entries) {
        if (e.Name.back() != '/') continue;
        SCOPED_TRACE(e.Name);
        EXPECT_EQ(e.Local.PackedSize, 0u);
        EXPECT_EQ(e.Local.UnpackedSize, 0u);
        EXPECT_EQ(e.Central.PackedSize, 0u);
        EXPECT_EQ(e.Central.Crc32, 0u);
    }
    TUnZip u(nullptr);
    u.SetArchiveFile(t.Path("out.zip"));
    u.FileSpec().Add("*");
    std::vector<TZipEntryInfo> list;
    EXPECT_EQ(u.ListEntries(list), 3);

    // And the archive updates: every entry read, the new file appended.
    t.Write("src/new.url", "new");
    errors.clear();
    EXPECT_EQ(z->Compress(), 1);
    EXPECT_EQ(ReadArchive(t.Path("out.zip")).Entries.size(), 4u);
}

// Whatever stops a run is reported through OnError with the archive's name
// and what happened; "nothing to do" is reported only when nothing was.
TEST(WriterUpdate, ErrorsThatStopTheRunAreReportedNotTakenForNothingToDo) {
    TempDir t;
    t.Write("src/a.url", "a");
    std::vector<TError> errors;
    auto z = MakeZip(t, errors, "missing/out.zip");
    z->FileSpec().Add(t.Path("src/*"));
    EXPECT_EQ(z->Compress(), 0);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].Code, ecOpenError);
    EXPECT_EQ(errors[0].FileName, t.Path("missing/out.zip"));
    EXPECT_FALSE(errors[0].ExtendedMsg.empty());
    EXPECT_EQ(CountCode(errors, ecNothingToDo), 0);
}

// An existing archive whose entries cannot all be read is refused: the
// archive named, the reason given, its bytes untouched, nothing left over.
TEST(WriterUpdate, ArchiveThatCannotBeReadInFullIsRefusedAndLeftAlone) {
    TempDir t;
    t.Write("src/a.url", "a");
    t.Write("src/b.url", std::string(500, 'b'));
    std::vector<TError> errors;
    auto z = MakeZip(t, errors);
    z->FileSpec().Add(t.Path("src/*"));
    ASSERT_EQ(z->Compress(), 2);
    std::string bytes = ReadAll(t.Path("out.zip"));
    // The second central record loses its signature: one of two entries.
    const size_t second = bytes.rfind(std::string("PK\x01\x02", 4));
    ASSERT_NE(second, std::string::npos);
    bytes[second + 2] = 'X';
    t.Write("out.zip", bytes);
    t.Write("src/c.url", "c");
    errors.clear();
    EXPECT_EQ(z->Compress(), 0);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].Code, ecBadFileHeader);
    EXPECT_EQ(errors[0].FileName, t.Path("out.zip"));
    EXPECT_NE(errors[0].ExtendedMsg.find("left as it was"), std::string::npos) << errors[0].ExtendedMsg;
    EXPECT_EQ(ReadAll(t.Path("out.zip")), bytes);
    for (auto& e : fs::directory_iterator(t.Root)) EXPECT_FALSE(IsWorkFileName(e.path().filename().string()));
}

// A file that vanishes between the scan and its packing is reported with
// its name and counted; the others are packed.
TEST(WriterUpdate, FilesLeftOutAreReportedAndCounted) {
    TempDir t;
    t.Write("src/a.url", "a");
    const std::string gone = t.Write("src/b.url", "b");
    t.Write("src/c.url", "c");
    std::vector<TError> errors;
    auto z = MakeZip(t, errors);
    z->FileSpec().Add(t.Path("src/*"));
    z->OnBegin = [&](TComponent*, const std::string& f, int, bool&) {
        if (f == gone) ::unlink(gone.c_str());
    };
    EXPECT_EQ(z->Compress(), 2);
    EXPECT_EQ(z->SkippedCount(), 1);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].Code, ecOpenError);
    EXPECT_EQ(errors[0].FileName, gone);
    EXPECT_EQ(ReadArchive(t.Path("out.zip")).Entries.size(), 2u);

    // The next run starts from zero.
    t.Write("src/d.url", "d");
    errors.clear();
    z->OnBegin = nullptr;
    EXPECT_EQ(z->Compress(), 1);
    EXPECT_EQ(z->SkippedCount(), 0);
}

// Symbolic links to sub-folders are followed like links to files; one that
// leads back up the tree is not followed again.
TEST(WriterUpdate, SymlinkedSubFoldersAreFollowedWithoutLooping) {
    TempDir t;
    t.Write("fav/a.url", "a");
    t.Write("elsewhere/Links/b.url", "b");
    fs::create_directory_symlink(t.Path("elsewhere/Links"), t.Path("fav/Links"));
    fs::create_directory_symlink(t.Path("fav"), t.Path("fav/back"));
    std::vector<TError> errors;
    auto z = MakeZip(t, errors);
    z->FileSpec().Add(t.Path("fav/*.url"));
    EXPECT_EQ(z->Compress(), 2);
    EXPECT_TRUE(errors.empty());
    std::vector<std::string> names;
    for (const auto& e : ReadArchive(t.Path("out.zip")).Entries) names.push_back(e.Name);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Links/b.url", "a.url"}));
}
