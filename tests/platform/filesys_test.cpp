/*
 * Checks the layer that offers DOS-style file calls on a POSIX system: attributes taken from mode
 * bits and dot names, handles with 64-bit seeks, wildcard directory search, file times as DOS
 * dates, path string helpers, temporary and private work files, and volume queries. Each test
 * works in its own TempTree folder, made with mkdtemp and removed by the destructor. Names
 * collects search results into a set, so their order does not matter.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "platform/DosTime.h"
#include "platform/FileSys.h"

using namespace corvaline;
namespace fs = std::filesystem;

namespace {

// A fresh folder under the temporary folder, removed with everything in it.
struct TempTree {
    std::string Root;
    // mkdtemp replaces the X's with a unique suffix and creates the folder. The trailing slash
    // lets callers build paths by plain concatenation.
    TempTree() {
        char tmpl[] = "/tmp/cvfsXXXXXX";
        Root = std::string(mkdtemp(tmpl)) + "/";
    }
    ~TempTree() {
        std::error_code ec;
        // Owner permissions are added back to every entry first, because a folder a test made
        // read-only would block removing its contents. The error_code overloads keep the
        // destructor from throwing.
        for (auto& e : fs::recursive_directory_iterator(Root, ec))
            fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(Root, ec);
    }
    // Creates any missing parent folders and writes content, by default the single byte x, which
    // the search test relies on for Size 1.
    std::string File(const std::string& rel, const std::string& content = "x") const {
        fs::create_directories(fs::path(Root + rel).parent_path());
        std::ofstream(Root + rel, std::ios::binary) << content;
        return Root + rel;
    }
    std::string Dir(const std::string& rel) const {
        fs::create_directories(Root + rel);
        return Root + rel;
    }
};

std::set<std::string> Names(const std::string& path, uint32_t attr) {
    std::set<std::string> names;
    TSearchRec sr;
    // FindFirst and FindNext return 0 while they find an entry, and any other value ends the loop,
    // so a missing folder gives an empty set.
    for (int r = FindFirst(path, attr, sr); r == 0; r = FindNext(sr)) names.insert(sr.Name);
    return names;
}

}  // namespace

TEST(FileSys, AttributesFollowModeAndName) {
    TempTree t;
    std::string f = t.File("a.txt"), hidden = t.File(".cfg"), d = t.Dir("sub");
    // A plain file is 0x20 and a leading dot adds 0x02. A folder reports 0x10 with or without a
    // trailing slash, and a missing path gives -1.
    EXPECT_EQ(FileGetAttr(f), 0x20);
    EXPECT_EQ(FileGetAttr(hidden), 0x22);
    EXPECT_EQ(FileGetAttr(d), 0x10);
    EXPECT_EQ(FileGetAttr(d + "/"), 0x10);
    EXPECT_EQ(FileGetAttr(t.Root + "missing"), -1);

    // Starting from 0666 makes every write bit present, so the check below sees all of them
    // cleared.
    chmod(f.c_str(), 0666);
    ASSERT_TRUE(FileSetAttr(f, faReadOnly | faArchive));
    struct stat st{};
    stat(f.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0222, 0u) << "read-only clears every write bit";
    EXPECT_EQ(FileGetAttr(f), 0x21);
    ASSERT_TRUE(FileSetAttr(f, faArchive));
    stat(f.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0222, 0200u) << "clearing restores only the owner's";
}

TEST(FileSys, HandlesReadWriteSeekTruncateAndFailCleanly) {
    TempTree t;
    std::string name = t.Root + "data.bin";
    // CREATE_NEW succeeds only when the name is free, so the second attempt fails and leaves errno
    // at EEXIST.
    TFileHandle h(FileOpenEx(name, GENERIC_READ | GENERIC_WRITE, CREATE_NEW));
    ASSERT_TRUE(h.Valid());
    EXPECT_EQ(FileOpenEx(name, GENERIC_WRITE, CREATE_NEW), INVALID_HANDLE_VALUE);
    EXPECT_EQ(errno, EEXIST);

    EXPECT_EQ(FileWrite(h.Get(), "hello world", 11), 11);
    EXPECT_EQ(FileGetSize(h.Get()), 11);
    // Past 4 GiB: a sparse file shows the 64-bit offsets work.
    const int64_t far = (int64_t{5} << 30) + 3;
    EXPECT_EQ(FileSeek(h.Get(), far, 0), far);
    EXPECT_EQ(FileWrite(h.Get(), "!", 1), 1);
    EXPECT_EQ(FileGetSize(h.Get()), far + 1);
    // Truncating to 5 leaves hello. Seeking 2 back from the end (origin 2) lands at 3, so a read
    // of 8 returns the 2 bytes lo, and the zeroed buffer terminates the string.
    EXPECT_TRUE(FileTruncate(h.Get(), 5));
    EXPECT_EQ(FileSeek(h.Get(), -2, 2), 3);
    char buf[8] = {};
    EXPECT_EQ(FileRead(h.Get(), buf, 8), 2);
    EXPECT_STREQ(buf, "lo");
    EXPECT_EQ(FileSeek(h.Get(), 1, 0), 1);
    // FileSetEnd cuts the file at the current position, here 1.
    EXPECT_TRUE(FileSetEnd(h.Get()));
    EXPECT_EQ(FileGetSize(h.Get()), 1);
    // 7 is not a valid origin, so the seek returns -1.
    EXPECT_EQ(FileSeek(h.Get(), 0, 7), -1);
    EXPECT_TRUE(h.Close());

    EXPECT_EQ(FileOpen(t.Root + "missing", fmOpenRead), INVALID_HANDLE_VALUE);
    EXPECT_EQ(FileOpen(t.Root, fmOpenRead), INVALID_HANDLE_VALUE) << "folders are not files";
    EXPECT_EQ(errno, EISDIR);
    EXPECT_EQ(FileOpenEx(t.Root + "missing", GENERIC_READ, TRUNCATE_EXISTING),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(FileRead(INVALID_HANDLE_VALUE, buf, 1), -1);
    // Calls on INVALID_HANDLE_VALUE report failure with -1 or false.
    EXPECT_FALSE(FileClose(INVALID_HANDLE_VALUE));
}

TEST(FileSys, FifoIsRefusedInsteadOfBlocking) {
    TempTree t;
    std::string fifo = t.Root + "pipe";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Opening a FIFO for reading would wait for a writer, so FileOpen refuses it. Its attributes
    // show a system file without the archive bit.
    EXPECT_EQ(FileOpen(fifo, fmOpenRead), INVALID_HANDLE_VALUE);
    EXPECT_EQ(FileGetAttr(fifo) & (faSysFile | faArchive), int(faSysFile));
}

TEST(FileSys, DirectorySearchPatternsAndAttributeSelection) {
    TempTree t;
    // Plain names, a hidden file, a folder, a link to the folder and a dangling link give the
    // search filter every kind of entry.
    t.File("a.url"), t.File("b.lnk"), t.File("readme"), t.File(".hidden");
    t.Dir("sub");
    ASSERT_EQ(symlink("sub", (t.Root + "linkdir").c_str()), 0);
    ASSERT_EQ(symlink("nowhere", (t.Root + "dangling").c_str()), 0);

    EXPECT_EQ(Names(t.Root + "*", faAnyFile),
              (std::set<std::string>{"a.url", "b.lnk", "readme", ".hidden", "sub", "linkdir"}))
        << "no . or .., dangling links skipped";
    // *.* also matches names without a dot, so it equals *.
    EXPECT_EQ(Names(t.Root + "*.*", faAnyFile), Names(t.Root + "*", faAnyFile));
    // Attribute 0 leaves out the hidden file, the folder and the link to the folder.
    EXPECT_EQ(Names(t.Root + "*", 0), (std::set<std::string>{"a.url", "b.lnk", "readme"}));
    EXPECT_EQ(Names(t.Root + "*.url", faAnyFile), (std::set<std::string>{"a.url"}));
    EXPECT_EQ(Names(t.Root + "?.lnk", faAnyFile), (std::set<std::string>{"b.lnk"}));
    EXPECT_EQ(Names(t.Root + "readme", 0), (std::set<std::string>{"readme"}));
    EXPECT_TRUE(Names(t.Root + "sub", 0).empty()) << "a folder needs faDirectory";
    EXPECT_TRUE(Names(t.Root + "nothing*", faAnyFile).empty());
    TSearchRec sr;
    EXPECT_EQ(FindFirst(t.Root + "none/*", faAnyFile, sr), ENOENT);

    // A link to a folder is reported with attribute faDirectory and flagged as a link.
    ASSERT_EQ(FindFirst(t.Root + "linkdir", faAnyFile, sr), 0);
    EXPECT_TRUE(sr.IsSymLink);
    EXPECT_EQ(sr.Attr, faDirectory);
    ASSERT_EQ(FindFirst(t.Root + "a.url", faAnyFile, sr), 0);
    EXPECT_FALSE(sr.IsSymLink);
    EXPECT_EQ(sr.Size, 1);
    // The DOS time is the conversion of the same entry's Unix time.
    EXPECT_EQ(sr.Time, UnixToDosDateTime(sr.TimeT));
}

TEST(FileSys, TimesSetAndReadAsDosDates) {
    TempTree t;
    std::string f = t.File("a.txt");
    const uint32_t dos = 0x5A8B6C2E;  // 2025-04-11 13:33:28 local
    ASSERT_TRUE(FileSetDateByName(f, dos));
    TFileHandle h(FileOpen(f, fmOpenRead));
    // Reading through a handle gives back the same packed value, and the Unix time of the last
    // write equals the conversion of that value.
    EXPECT_EQ(FileGetDate(h.Get()), dos);
    EXPECT_EQ(FileGetTime(h.Get(), ftkLastWrite), DosDateTimeToUnix(dos));
    EXPECT_NE(FileGetTime(h.Get(), ftkCreation), -1);
    EXPECT_FALSE(FileSetDate(h.Get(), 0x00200000)) << "month 0 is not a date";
}

TEST(FileSys, PathHelpers) {
    // ExtractFileExt looks only at the last name, so the dot in a.d is no extension, and a path
    // ending in a slash has an empty name.
    struct Case { std::string in, path, dir, name, ext; } cases[] = {
        {"/a/b.txt", "/a/", "/a", "b.txt", ".txt"},
        {"/b", "/", "/", "b", ""},
        {"name", "", "", "name", ""},
        {"/a.d/name", "/a.d/", "/a.d", "name", ""},
        {"/a/", "/a/", "/a", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ExtractFilePath(c.in), c.path) << c.in;
        EXPECT_EQ(ExtractFileDir(c.in), c.dir) << c.in;
        EXPECT_EQ(ExtractFileName(c.in), c.name) << c.in;
        EXPECT_EQ(ExtractFileExt(c.in), c.ext) << c.in;
    }
    EXPECT_EQ(ChangeFileExt("/x/app.bin", ".INI"), "/x/app.INI");
    // With no extension, ChangeFileExt appends one and ignores the dot in the folder name.
    EXPECT_EQ(ChangeFileExt("/x.d/app", ".INI"), "/x.d/app.INI");
    EXPECT_EQ(IncludeTrailingPathDelimiter(""), "");
    EXPECT_EQ(IncludeTrailingPathDelimiter("/a"), "/a/");
    // The root keeps its slash.
    EXPECT_EQ(ExcludeTrailingPathDelimiter("/"), "/");
    EXPECT_EQ(ExcludeTrailingPathDelimiter("/a/"), "/a");

    // Dots and empty parts drop out and .. removes one part, while .. at the root stays at the
    // root. A trailing slash survives, and a relative path is joined to the current folder.
    EXPECT_EQ(ExpandFileName("/a/./b/../c//d"), "/a/c/d");
    EXPECT_EQ(ExpandFileName("/a/b/"), "/a/b/");
    EXPECT_EQ(ExpandFileName("/../.."), "/");
    EXPECT_EQ(ExpandFileName("rel/x"), GetCurrentDir() + "/rel/x");
}

TEST(FileSys, FoldersRenameDelete) {
    TempTree t;
    EXPECT_TRUE(ForceDirectories(t.Root + "a/b/c"));
    EXPECT_TRUE(DirectoryExists(t.Root + "a/b/c"));
    EXPECT_FALSE(FileExists(t.Root + "a/b/c"));
    std::string f = t.File("a/f.txt", "one");
    std::string g = t.File("a/g.txt", "two");
    EXPECT_TRUE(RenameFile(f, g)) << "rename replaces the target";
    std::ifstream in(g);
    std::string s;
    in >> s;
    EXPECT_EQ(s, "one");
    EXPECT_FALSE(DeleteFile(t.Root + "a")) << "DeleteFile never removes folders";
    EXPECT_TRUE(DeleteFile(g));
    EXPECT_FALSE(FileExists(g));
    EXPECT_FALSE(RemoveDir(t.Root + "a/b")) << "not empty";
    EXPECT_TRUE(RemoveDir(t.Root + "a/b/c"));
}

TEST(FileSys, TemporaryFilesAreNewUniqueAndOrdinary) {
    TempTree t;
    std::set<std::string> names;
    // Under umask 022, a file created with mode 0666 ends up 0644, the mode checked below; the old
    // mask is restored after the loop.
    mode_t old = umask(022);
    for (int i = 0; i < 50; ++i) {
        std::string n = CreateTempFile(t.Root);
        ASSERT_FALSE(n.empty());
        EXPECT_EQ(ExtractFilePath(n), t.Root);
        EXPECT_EQ(ExtractFileName(n).substr(0, 3), "qbl");
        struct stat st{};
        ASSERT_EQ(stat(n.c_str(), &st), 0);
        EXPECT_EQ(st.st_size, 0);
        EXPECT_EQ(st.st_mode & 0777, 0644u);
        names.insert(n);
    }
    umask(old);
    EXPECT_EQ(names.size(), 50u);
    // A folder that does not exist gives an empty name.
    EXPECT_EQ(CreateTempFile(t.Root + "missing/"), "");

    std::string tmp = GetTempDir();
    EXPECT_EQ(tmp.back(), '/');
    // TMPDIR is used when it names an existing folder, and /tmp/ otherwise. It is unset at the end
    // so that later tests see the default.
    setenv("TMPDIR", t.Root.c_str(), 1);
    EXPECT_EQ(GetTempDir(), t.Root);
    setenv("TMPDIR", "/does/not/exist", 1);
    EXPECT_EQ(GetTempDir(), "/tmp/");
    unsetenv("TMPDIR");
}

TEST(FileSys, VolumeInfoWritableTestAndSameDrive) {
    TempTree t;
    TVolumeInfo info;
    ASSERT_TRUE(GetVolumeInfo(t.Root + "not/yet/there.zip", info)) << "nearest existing parent";
    EXPECT_GT(info.TotalBytes, 0);
    EXPECT_GE(info.TotalBytes, info.FreeBytes);
    EXPECT_FALSE(info.FileSystem.empty());
    EXPECT_TRUE(IsFolderWritable(t.Root));
    EXPECT_TRUE(Names(t.Root + "*", faAnyFile).empty()) << "the probe file is removed";
    EXPECT_TRUE(SameDrive(t.Root + "x.zip", t.Root));
    // Root ignores permission bits, so the read-only check runs only for other users; TempTree
    // restores the bits before removal.
    if (geteuid() != 0) {
        std::string ro = t.Dir("ro");
        chmod(ro.c_str(), 0555);
        EXPECT_FALSE(IsFolderWritable(ro));
    }
    EXPECT_TRUE(IsDiskFullError(ENOSPC));
    EXPECT_TRUE(IsDiskFullError(EDQUOT));
    EXPECT_FALSE(IsDiskFullError(EACCES));
    EXPECT_FALSE(SysErrorMessage(ENOENT).empty());
}

namespace {

// The id of a process that has ended.
pid_t DeadPid() {
    // The child exits at once and is reaped, so the returned id names a process that no longer
    // runs.
    pid_t p = fork();
    if (p == 0) _exit(0);
    int status = 0;
    waitpid(p, &status, 0);
    return p;
}

}  // namespace

// Working files are private from the first moment, carry the marker and
// the process id, and only our own leftovers of ended processes are
// removed (in sub-folders too when asked).
TEST(FileSys, WorkFilesArePrivateAndOnlyStaleOnesOfOursAreRemoved) {
    TempTree t;
    // Under umask 0 any requested mode would pass through, so the 0600 checked below shows that
    // CreateWorkFile sets the mode itself.
    mode_t old = umask(0);
    std::string name;
    const int fd = CreateWorkFile(t.Root, name);
    umask(old);
    ASSERT_GE(fd, 0);
    struct stat st{};
    ASSERT_EQ(fstat(fd, &st), 0);
    close(fd);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "even under umask 000";
    EXPECT_EQ(ExtractFilePath(name), t.Root);
    pid_t pid = 0;
    // The work-file name carries the creating process id, which IsWorkFileName parses back.
    ASSERT_TRUE(IsWorkFileName(ExtractFileName(name), &pid));
    EXPECT_EQ(pid, getpid());
    EXPECT_EQ(CreateWorkFile(t.Root + "missing/", name), -1);

    const pid_t dead = DeadPid();
    // Names take the form .qbl-<pid>-<six characters>.tmp. The rejected list covers an empty,
    // non-numeric or zero pid, five or seven characters, and a missing leading dot.
    const std::string deadName = ".qbl-" + std::to_string(dead) + "-AbC123.tmp";
    const std::string stale = t.File(deadName);
    const std::string staleDeep = t.File("Links/Sub/" + deadName);
    const std::string ours = t.File(".qbl-" + std::to_string(getpid()) + "-Zz9999.tmp");
    const std::string alive = t.File(".qbl-1-AbC123.tmp");  // init never ends
    const std::string userFile = t.File(".qbl-" + std::to_string(dead) + "-AbC123.tmp.url");
    const std::string oldStyle = t.File(".qblAbC123");
    const std::string folderOfThatName = t.Dir("Dir/.qbl-" + std::to_string(dead) + "-AbC124.tmp");
    for (const char* bad : {".qbl--AbC123.tmp", ".qbl-12-AbC12.tmp", ".qbl-12-AbC1234.tmp", ".qbl-12x-AbC123.tmp",
                            "qbl-12-AbC123.tmp", ".qbl-0-AbC123.tmp"})
        EXPECT_FALSE(IsWorkFileName(bad)) << bad;

    // The non-recursive pass finds only the top-level stale file. The recursive pass then finds
    // the one under Links/Sub and keeps the folder with a work-file name under Dir, so each pass
    // counts 1.
    EXPECT_EQ(RemoveStaleWorkFiles(t.Root, false), 1);
    EXPECT_FALSE(FileExists(stale));
    EXPECT_TRUE(FileExists(staleDeep)) << "not recursive";
    EXPECT_EQ(RemoveStaleWorkFiles(t.Root, true), 1);
    EXPECT_FALSE(FileExists(staleDeep));
    // Kept: this process's own file, a file of pid 1, a name with an extra extension, and one
    // without the pid form.
    for (const std::string& kept : {ours, alive, userFile, oldStyle}) EXPECT_TRUE(FileExists(kept)) << kept;
    EXPECT_TRUE(DirectoryExists(folderOfThatName));
    // A missing folder removes nothing and reports 0.
    EXPECT_EQ(RemoveStaleWorkFiles(t.Root + "missing", true), 0);
}
