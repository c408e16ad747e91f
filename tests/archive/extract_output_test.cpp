// Output files of the extractor when nothing is looked up first: files new
// in folders the run made, what appears under their names meanwhile (a
// link, a folder, another account racing the run), a folder replaced by a
// link after it was checked (also before a subfolder is made in it), and
// the same results where files are written
// under working names instead of nameless ones.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "archive/core/Err_msgs.h"
#include "archive/reader/Qblunpath.h"
#include "archive/reader/Qblunzip.h"
#include "platform/FileSys.h"
#include "support/reader_util.h"
#include "support/shell_util.h"

using namespace corvaline;
using namespace readertest;

namespace {

// Runs the test body with nameless files and with named working files.
class ExtractOutput : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override { TSafeOutFile::SetNamelessFiles(GetParam()); }
    void TearDown() override { TSafeOutFile::SetNamelessFiles(true); }
};

int OpenFolder(const fs::path& dir) { return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }

int OpenDescriptors() {
    int n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

bool AnyWorkFile(const fs::path& root) {
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (IsWorkFileName(e.path().filename().string())) return true;
    return false;
}

}  // namespace

// A file known to be new is created without a lookup: whatever takes its
// name before it is put in place is replaced like an existing file (a link
// itself, never what it points to) or, a folder, makes it fail, leaving
// nothing behind.
TEST_P(ExtractOutput, WhatAppearsUnderANewNameMeanwhileIsNeverFollowed) {
    TempDir dir, outside;
    Spit(outside.Path / "victim", "victim");
    const int folder = OpenFolder(dir.Path);
    ASSERT_GE(folder, 0);
    const std::string base = dir.Path.string() + "/";
    struct Case {
        const char* Name;
        int Planted;  // 0 nothing, 1 a link to the victim, 2 a folder
        bool Commits;
    };
    for (const Case& c : {Case{"plain.url", 0, true}, Case{"link.url", 1, true}, Case{"folder.url", 2, false}}) {
        SCOPED_TRACE(c.Name);
        const std::string path = base + c.Name;
        TSafeOutFile out;
        ASSERT_TRUE(out.OpenIn(folder, path, base.size(), 0644, true));
        EXPECT_FALSE(out.Replacing());
        EXPECT_EQ(out.Write("new", 3), 3);
        EXPECT_FALSE(fs::exists(fs::symlink_status(path)));  // nothing under the name before the commit
        if (c.Planted == 1) fs::create_symlink(outside.Path / "victim", path);
        if (c.Planted == 2) fs::create_directory(path);
        ASSERT_TRUE(out.Close());
        EXPECT_EQ(out.Commit(), c.Commits);
        if (c.Commits) {
            EXPECT_FALSE(fs::is_symlink(path));
            EXPECT_EQ(Slurp(path), "new");
        } else {
            EXPECT_TRUE(fs::is_directory(path));
            EXPECT_TRUE(fs::is_empty(path));
        }
    }
    ::close(folder);
    EXPECT_EQ(Slurp(outside.Path / "victim"), "victim");
    EXPECT_EQ(ListFiles(outside.Path), std::vector<std::string>{"victim"});
    EXPECT_FALSE(AnyWorkFile(dir.Path));
}

// The folder a name leads to is checked again through its handle: a folder
// replaced by a link to elsewhere after its check is refused, a link that
// stays inside the destination is not.
TEST(ExtractOutputFolders, AFolderReplacedByALinkAfterItsCheckIsRefused) {
    TempDir dest, outside;
    TExtractFolders folders;
    folders.Reset(dest.Path.string() + "/");
    ASSERT_TRUE(folders.IsInside("sub/"));
    ASSERT_TRUE(folders.Create("sub/"));
    ASSERT_TRUE(folders.IsInside("other/"));
    ASSERT_TRUE(folders.Create("other/"));
    fs::rename(dest.Path / "sub", dest.Path / "moved");
    fs::create_directory_symlink(outside.Path, dest.Path / "sub");
    errno = 0;
    EXPECT_EQ(folders.Handle("sub/"), -1);
    EXPECT_EQ(errno, EXDEV);

    fs::remove(dest.Path / "other");
    fs::create_directory_symlink(dest.Path / "moved", dest.Path / "other");
    EXPECT_GE(folders.Handle("other/"), 0);
    EXPECT_TRUE(folders.TakeNewName("other/", "a.url"));   // the run made it
    EXPECT_FALSE(folders.TakeNewName("other/", "a.url"));  // the second time it may exist
    folders.Clear();
}

// A folder is created only in a folder known to be inside the destination:
// a checked parent replaced by a link to elsewhere before its subfolder is
// made, or a link put where a folder is still to be made, makes nothing
// outside and is refused as a link in the way; through a link that stays
// inside, folders are still made.
TEST(ExtractOutputFolders, NoFolderIsMadeThroughALinkPutInTheWayAfterTheCheck) {
    TempDir dest, outside;
    TExtractFolders folders;
    folders.Reset(dest.Path.string() + "/");
    ASSERT_TRUE(folders.IsInside("sub/"));
    ASSERT_TRUE(folders.Create("sub/"));
    ASSERT_TRUE(folders.IsInside("sub/deep/"));
    ASSERT_TRUE(folders.IsInside("sub/deep/deeper/"));
    ASSERT_TRUE(folders.IsInside("fresh/deep/"));
    fs::rename(dest.Path / "sub", dest.Path / "moved");
    fs::create_directory_symlink(outside.Path, dest.Path / "sub");
    fs::create_directory_symlink(outside.Path, dest.Path / "fresh");
    for (const char* folder : {"sub/deep/", "sub/deep/deeper/", "fresh/deep/"}) {
        SCOPED_TRACE(folder);
        errno = 0;
        EXPECT_FALSE(folders.Create(folder));
        EXPECT_EQ(errno, EXDEV);
        EXPECT_EQ(folders.Handle(folder), -1);
    }
    EXPECT_TRUE(fs::is_empty(outside.Path));

    fs::remove(dest.Path / "sub");
    fs::create_directory_symlink("moved", dest.Path / "sub");
    EXPECT_TRUE(folders.Create("sub/deep/"));
    EXPECT_GE(folders.Handle("sub/deep/"), 0);
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(dest.Path / "moved/deep")));
    folders.Clear();
}

// A name an event handler chose with "." and ".." parts that stays inside
// the destination is written where those parts lead.
TEST(ExtractOutputFolders, AChosenNameWithDotPartsLandsWhereTheyLead) {
    TempDir sandbox;
    const fs::path dest = sandbox.Path / "dest";
    fs::create_directories(dest / "x");
    fs::create_directories(dest / "y");
    Spit(sandbox.Path / "a.zip", BuildZip({{"a.url", "a"}}).Bytes);
    TUnZip z;
    z.SetArchiveFile((sandbox.Path / "a.zip").string());
    z.FileSpec().Add("*");
    z.SetExtractDir(dest.string());
    z.OnRenameFile = [&](TComponent*, const std::string&, std::string& newName) {
        newName = dest.string() + "/x/../y/./z.url";
    };
    z.OnBegin = [](TComponent*, const std::string&, int, bool&) {};
    EXPECT_EQ(z.Extract(), 1);
    EXPECT_EQ(ListFiles(dest), std::vector<std::string>{"y/z.url"});
}

// The same in a whole run: the event before an entry swaps its checked
// parent folder for a link to elsewhere. The entry is reported as a link in
// the way, nothing appears outside, and the other entries are extracted.
TEST(ExtractOutputFolders, AParentSwappedForALinkDuringARunIsReportedAndMakesNothingOutside) {
    TempDir sandbox, outside;
    const fs::path dest = sandbox.Path / "dest";
    Spit(sandbox.Path / "a.zip",
         BuildZip({{"sub/a.url", "a"}, {"sub/deep/b.url", "b"}, {"sub/deep/er/c/", ""}, {"other/d.url", "d"}}).Bytes);
    TUnZip z;
    z.SetArchiveFile((sandbox.Path / "a.zip").string());
    z.FileSpec().Add("*");
    z.SetCreateStoredDirs(true);
    z.SetExtractDir(dest.string());
    std::vector<std::pair<int, std::string>> errors;
    z.OnError = [&](TComponent*, const std::string& name, const std::string&, const std::string&, int code) {
        errors.emplace_back(code, name);
    };
    z.OnBegin = [&](TComponent*, const std::string& name, int, bool&) {
        if (name.find("/b.url") == std::string::npos) return;
        fs::rename(dest / "sub", dest / "moved");
        fs::create_directory_symlink(outside.Path, dest / "sub");
    };
    EXPECT_EQ(z.Extract(), 2);
    EXPECT_EQ(z.FailedCount(), 2);
    ASSERT_EQ(errors.size(), 2u);
    for (const auto& [code, name] : errors) EXPECT_EQ(code, ecLinkInTheWay) << name;
    EXPECT_TRUE(fs::is_empty(outside.Path));
    EXPECT_EQ(ListFiles(dest), (std::vector<std::string>{"moved/a.url", "other/d.url"}));
}

// A whole run in folders of its own: entries of several folders in turn, a
// name given twice (the later entry replaces the earlier one), a file and a
// folder of one name either way round, and a damaged entry; the files come
// out as they went in, with the permissions of new files, and nothing else
// is left (no working file, no open handle).
TEST_P(ExtractOutput, ARunInFoldersOfItsOwnDeliversEveryFileOnce) {
    TempDir sandbox;
    const fs::path dest = sandbox.Path / "dest";
    std::vector<ZipEntry> entries;
    for (int i = 0; i < 6; ++i)
        for (const char* folder : {"News/", "Shop/Deals/", ""}) {
            ZipEntry e;
            e.Name = std::string(folder) + "link" + std::to_string(i) + ".url";
            e.Data = "[InternetShortcut]\r\nURL=https://example.org/" + e.Name + "\r\n";
            entries.push_back(e);
        }
    entries.push_back({"News/link0.url", "second copy"});
    entries.push_back({"clash", "a file first"});
    entries.push_back({"clash/", ""});
    entries.push_back({"Shop/", ""});
    entries.push_back({"Shop", "a folder first"});
    ZipEntry bad{"News/bad.url", "damaged"};
    bad.Method = 0;
    entries.push_back(bad);
    auto zip = BuildZip(entries);
    zip.Bytes[zip.DataOffsets.back()] ^= 1;  // its CRC-32 no longer matches
    Spit(sandbox.Path / "a.zip", zip.Bytes);

    const int handles = OpenDescriptors();
    const mode_t mask = ::umask(027);
    TUnZip z;
    z.SetArchiveFile((sandbox.Path / "a.zip").string());
    z.FileSpec().Add("*");
    z.SetCreateStoredDirs(true);
    z.SetExtractDir(dest.string());
    std::vector<int> errors;
    z.OnError = [&](TComponent*, const std::string&, const std::string&, const std::string&, int code) {
        errors.push_back(code);
    };
    const int count = z.Extract();
    ::umask(mask);

    EXPECT_EQ(count, 20);  // 18 links, the second copy and the file "clash"
    EXPECT_EQ(z.FailedCount(), 3);  // the two clashes and the damaged entry
    EXPECT_EQ(std::count(errors.begin(), errors.end(), ecFileAndFolder), 2);
    EXPECT_EQ(Slurp(dest / "News/link0.url"), "second copy");
    EXPECT_EQ(Slurp(dest / "Shop/Deals/link5.url"),
              "[InternetShortcut]\r\nURL=https://example.org/Shop/Deals/link5.url\r\n");
    EXPECT_EQ(Slurp(dest / "clash"), "a file first");
    EXPECT_TRUE(fs::is_directory(dest / "Shop"));
    EXPECT_FALSE(fs::exists(dest / "News/bad.url"));
    EXPECT_EQ(ListFiles(dest).size(), 18u + 1u);  // the links and "clash"
    struct stat st;
    ASSERT_EQ(::stat((dest / "Shop/Deals/link1.url").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_FALSE(AnyWorkFile(dest));
    EXPECT_EQ(OpenDescriptors(), handles);
}

INSTANTIATE_TEST_SUITE_P(Files, ExtractOutput, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Nameless" : "Named"; });

// Another account plants links under the names the run is about to make
// and links in place of its folders, as fast as it can, in a destination it
// may write to: nothing is ever written through them.
TEST(ExtractOutputRace, LinksPlantedByAnotherAccountAreNeverFollowed) {
    using namespace shelltest;
    if (::geteuid() != 0 || !HaveTool("setpriv")) GTEST_SKIP() << "needs root and setpriv";
    TempDir sandbox, outside;
    const fs::path dest = sandbox.Path / "dest";
    fs::create_directory(dest);
    for (const auto& p : {sandbox.Path, dest, outside.Path}) fs::permissions(p, fs::perms::all);
    // Files in 20 folders taken in turn, so that every folder is in use
    // whenever the racer comes by, and subfolders of each to be made in
    // them meanwhile.
    std::vector<ZipEntry> entries;
    for (int i = 0; i < 200; ++i)
        for (int f = 0; f < 20; ++f) {
            const std::string folder = "F" + std::to_string(f) + "/";
            entries.push_back({folder + "e" + std::to_string(i) + ".url", "data"});
            if (i % 5 == 2) entries.push_back({folder + "S" + std::to_string(i) + "/e.url", "data"});
        }
    Spit(sandbox.Path / "a.zip", BuildZip(entries).Bytes);

    // The racer: a link to the outside folder under every name the run
    // will make, and in place of every folder it can move away.
    const std::string d = dest.string(), o = outside.Path.string();
    const std::string loop = "while :; do for f in $(seq 0 19); do "
                             "for i in 0 1 2 3 4 5 6 7 8 9; do ln -sfn " + o + "/x$f$i " + d + "/F$f/e$i.url 2>/dev/null; done; "
                             "mv -T " + d + "/F$f " + d + "/m$f 2>/dev/null && ln -sfn " + o + " " + d + "/F$f 2>/dev/null; "
                             "done; done";
    const pid_t racer = ::fork();
    ASSERT_GE(racer, 0);
    if (racer == 0) {
        ::setpgid(0, 0);
        ::execl("/bin/sh", "sh", "-c", AsNobody("/bin/sh -c " + Quote(loop)).c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::usleep(50000);
    const mode_t mask = ::umask(0);  // folders anyone may write to
    TUnZip z;
    z.SetArchiveFile((sandbox.Path / "a.zip").string());
    z.FileSpec().Add("*");
    z.SetCreateStoredDirs(true);
    z.SetExtractDir(dest.string());
    z.Extract();
    ::umask(mask);
    ::kill(-racer, SIGKILL);
    ::waitpid(racer, nullptr, 0);

    int planted = 0;
    for (const auto& e : fs::recursive_directory_iterator(dest)) planted += e.is_symlink();
    RecordProperty("planted", planted);
    // Nothing of the run's outside: no file written through a link, no
    // folder made (links there are the racer's own, planted through its
    // links to there).
    std::vector<std::string> leaked;
    for (const auto& e : fs::recursive_directory_iterator(outside.Path))
        if (!e.is_symlink()) leaked.push_back(e.path().string());
    EXPECT_EQ(leaked, std::vector<std::string>{});
    for (const auto& e : fs::recursive_directory_iterator(dest, fs::directory_options::none)) {
        if (fs::is_regular_file(fs::symlink_status(e.path()))) {
            EXPECT_EQ(Slurp(e.path()), "data") << e.path();
        }
    }
}
