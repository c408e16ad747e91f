// Output files of the extractor when nothing is looked up first: files new
// in folders the run made, what appears under their names meanwhile (a
// link, a folder, another account racing the run), a folder replaced by a
// link after it was checked, and the same results where files are written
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
    std::vector<ZipEntry> entries;
    for (int f = 0; f < 20; ++f)
        for (int i = 0; i < 200; ++i)
            entries.push_back({"F" + std::to_string(f) + "/e" + std::to_string(i) + ".url", "data"});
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
    EXPECT_TRUE(fs::is_empty(outside.Path));
    for (const auto& e : fs::recursive_directory_iterator(dest, fs::directory_options::none)) {
        if (fs::is_regular_file(fs::symlink_status(e.path()))) {
            EXPECT_EQ(Slurp(e.path()), "data") << e.path();
        }
    }
}
