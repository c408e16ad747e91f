// Output paths and output files of the extractor: names that would climb
// out of the destination, symbolic links in the way, and replacing a file
// only after its entry passed.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "archive/reader/Qblunpath.h"

using namespace corvaline;
namespace fs = std::filesystem;

namespace {

// The names in a folder, sorted.
std::vector<std::string> ListFiles(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

std::string Slurp(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

struct TempDir {
    fs::path Path;
    TempDir() {
        char tmpl[] = "/tmp/qblunpathXXXXXX";
        Path = mkdtemp(tmpl);
    }
    ~TempDir() {
        std::error_code ec;
        fs::permissions(Path, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(Path, ec);
    }
};

}  // namespace

TEST(ExtractPaths, StoredNamesSplitSafely) {
    struct Case {
        const char* Name;
        bool Ok;
        const char* Folder;
        const char* File;
    };
    const Case cases[] = {
        {"Links/News/a.url", true, "Links/News/", "a.url"},
        {"a.url", true, "", "a.url"},
        {"Links/", true, "Links/", ""},
        {"C:/Temp/a.url", true, "Temp/", "a.url"},    // drive dropped
        {"C:Temp/a.url", true, "Temp/", "a.url"},
        {"/etc/evil.url", true, "etc/", "evil.url"},  // root dropped: lands inside
        {"//server/share/x.url", true, "server/share/", "x.url"},
        {"./a//b/./c.url", true, "a/b/", "c.url"},
        {"ab:c.url", true, "", "ab:c.url"},           // not a drive: an ordinary name
        {"Links/a:b.url", true, "Links/", "a:b.url"},
        {"../evil.url", false, "", ""},
        {"a/../../evil.url", false, "", ""},
        {"a/b/..", false, "", ""},
        {"C:/../evil.url", false, "", ""},
        {"..", false, "", ""},
    };
    for (const Case& c : cases) {
        std::string folder, file;
        EXPECT_EQ(qblSplitStoredName(c.Name, true, folder, file), c.Ok) << c.Name;
        if (!c.Ok) continue;
        EXPECT_EQ(folder, c.Folder) << c.Name;
        EXPECT_EQ(file, c.File) << c.Name;
    }
    std::string folder, file;
    EXPECT_TRUE(qblSplitStoredName("Links/News/a.url", false, folder, file));
    EXPECT_EQ(folder, "");
    EXPECT_EQ(file, "a.url");
    EXPECT_FALSE(qblSplitStoredName("x/../a.url", false, folder, file));
}

TEST(ExtractPaths, SymbolicLinksLeadingOutsideAreRefused) {
    TempDir outside, dest;
    fs::create_directory(dest.Path / "real");
    fs::create_directory_symlink(outside.Path, dest.Path / "out");
    fs::create_directory_symlink(dest.Path / "real", dest.Path / "in");
    fs::create_symlink("/nonexistent/nowhere", dest.Path / "dangling");

    TExtractFolders folders;
    folders.Reset(dest.Path.string() + "/");
    EXPECT_TRUE(folders.IsInside(""));
    EXPECT_TRUE(folders.IsInside("real/sub/"));
    EXPECT_TRUE(folders.IsInside("new/deeper/"));
    EXPECT_TRUE(folders.IsInside("in/x/"));  // a link that stays inside is fine
    EXPECT_FALSE(folders.IsInside("out/"));
    EXPECT_FALSE(folders.IsInside("out/x/y/"));
    EXPECT_FALSE(folders.IsInside("dangling/"));

    EXPECT_TRUE(folders.Create("new/deeper/"));
    EXPECT_TRUE(fs::is_directory(dest.Path / "new/deeper"));
    EXPECT_TRUE(folders.Create(""));
    EXPECT_TRUE(fs::is_empty(outside.Path));
}

// A new file is written aside too: it appears under its name only after its
// check passed, and a failed one leaves nothing behind.
TEST(ExtractPaths, NewFileAppearsOnlyOnCommit) {
    TempDir dir;
    const std::string path = (dir.Path / "a.url").string();
    {
        TSafeOutFile out;
        ASSERT_TRUE(out.Open(path));
        EXPECT_FALSE(out.Replacing());
        EXPECT_EQ(out.Write("abc", 3), 3);
        EXPECT_FALSE(fs::exists(path));
        out.Discard();
    }
    EXPECT_TRUE(fs::is_empty(dir.Path));
    {
        TSafeOutFile out;
        ASSERT_TRUE(out.Open(path));
        EXPECT_EQ(out.Write("abc", 3), 3);
        EXPECT_TRUE(out.SetTime(315532800 + 86400));  // 1980-01-02
        EXPECT_TRUE(out.Commit());
    }
    EXPECT_EQ(Slurp(path), "abc");
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 315532800 + 86400);
    EXPECT_EQ(ListFiles(dir.Path), std::vector<std::string>{"a.url"});
    {  // dropped without a word (an exception on the way): nothing left either
        TSafeOutFile out;
        ASSERT_TRUE(out.Open((dir.Path / "b.url").string()));
        out.Write("x", 1);
    }
    EXPECT_EQ(ListFiles(dir.Path), std::vector<std::string>{"a.url"});
}

TEST(ExtractPaths, ExistingFileIsReplacedOnlyOnCommit) {
    TempDir dir;
    const fs::path path = dir.Path / "a.url";
    std::ofstream(path) << "old";
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

    {  // failed entry: the old file stays, no temporary file is left
        TSafeOutFile out;
        ASSERT_TRUE(out.Open(path.string()));
        EXPECT_TRUE(out.Replacing());
        out.Write("new!", 4);
        out.Discard();
    }
    EXPECT_EQ(Slurp(path), "old");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path), {}), 1);

    {  // dropped without a decision: same as a failure
        TSafeOutFile out;
        ASSERT_TRUE(out.Open(path.string()));
        out.Write("new!", 4);
    }
    EXPECT_EQ(Slurp(path), "old");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path), {}), 1);

    {  // passed entry: replaced, the old permissions carried over
        TSafeOutFile out;
        ASSERT_TRUE(out.Open(path.string()));
        out.Write("new!", 4);
        EXPECT_TRUE(out.Commit());
    }
    EXPECT_EQ(Slurp(path), "new!");
    EXPECT_EQ(fs::status(path).permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path), {}), 1);
}

TEST(ExtractPaths, RefusedTargets) {
    TempDir dir, outside;
    fs::create_directory(dir.Path / "folder");
    std::ofstream(dir.Path / "ro.url") << "keep";
    fs::permissions(dir.Path / "ro.url", fs::perms::owner_read);
    TSafeOutFile a, b;
    EXPECT_FALSE(a.Open((dir.Path / "folder").string()));
    EXPECT_FALSE(b.Open((dir.Path / "ro.url").string()));  // by its mode, also for root
    EXPECT_EQ(Slurp(dir.Path / "ro.url"), "keep");

    // A link in place of the file is replaced itself, never followed.
    std::ofstream(outside.Path / "victim") << "victim";
    fs::create_symlink(outside.Path / "victim", dir.Path / "link.url");
    TSafeOutFile c;
    ASSERT_TRUE(c.Open((dir.Path / "link.url").string()));
    c.Write("x", 1);
    EXPECT_TRUE(c.Commit());
    EXPECT_EQ(Slurp(outside.Path / "victim"), "victim");
    EXPECT_FALSE(fs::is_symlink(dir.Path / "link.url"));
    EXPECT_EQ(Slurp(dir.Path / "link.url"), "x");
}
