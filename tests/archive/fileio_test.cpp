/*
 * Exercises the archive library's low-level file helpers against real files in throwaway folders
 * under /tmp. It covers the open and seek wrappers, the drive check, and TTempFileStream. That
 * stream builds a working copy beside the archive and, on Finish, puts it in the archive's place.
 * TTempMemStream and a forked child killed mid-replacement are covered too. Each test builds its
 * own TZipCommon and hooks Events to it, so the reported error codes and move events can be
 * compared as exact sequences.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "archive/common/Qblbase.h"
#include "archive/common/Qblfileio.h"
#include "archive/core/Err_msgs.h"

using namespace corvaline;
namespace fs = std::filesystem;

namespace {

// A fresh folder, removed with everything in it.
struct TempFolder {
    // Always ends in "/", so Path can append a relative name with no separator.
    std::string Root;
    explicit TempFolder(const std::string& base = "/tmp") {
        std::string tmpl = base + "/cvfio_XXXXXX";
        // mkdtemp fills in the XXXXXX in place, which is why it gets the string's mutable buffer.
        Root = std::string(::mkdtemp(tmpl.data())) + "/";
    }
    ~TempFolder() {
        // The error_code overload keeps the destructor from throwing if the folder is already
        // gone.
        std::error_code ec;
        fs::remove_all(Root, ec);
    }
    std::string Path(const std::string& rel) const { return Root + rel; }
    // Lists direct entries only, in directory order, so tests compare it only with empty or
    // one-element vectors.
    std::vector<std::string> Names() const {
        std::vector<std::string> v;
        for (auto& e : fs::directory_iterator(Root)) v.push_back(e.path().filename().string());
        return v;
    }
};

void WriteFile(const std::string& name, const std::string& content) {
    // The temporary stream closes at the end of this statement, so the content is on disk before
    // the caller reads it.
    std::ofstream(name, std::ios::binary) << content;
}

std::string ReadFile(const std::string& name) {
    std::ifstream f(name, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Error codes go to Codes and move events to Log as short strings, so a test can assert the exact
// order of callbacks.
struct Events {
    std::vector<std::string> Log;
    std::vector<int> Codes;
    void Attach(TZipCommon& z) {
        z.OnError = [this](TComponent*, const std::string&, const std::string&, const std::string&, int c) {
            Codes.push_back(c);
        };
        z.OnTmpFileMoveBegin = [this](TComponent*, const std::string& a, const std::string& t) {
            // Logs "temp" when a temporary file name is passed and "-" when it is empty; the
            // memory stream passes none.
            Log.push_back("begin " + ExtractFileName(a) + (t.empty() ? " -" : " temp"));
        };
        z.OnTmpFileMoveEnd = [this](TComponent*) { Log.push_back("end"); };
        // Only the first progress byte is logged, so the expected lines read "progress 67" and
        // "progress 100".
        z.OnTmpFileProgress = [this](TComponent*, uint8_t f, uint8_t) { Log.push_back("progress " + std::to_string(f)); };
    }
};

std::string Payload(size_t n) {
    std::string s(n, '\0');
    // Letters cycle a to z, so index 27 holds 'b' and a misplaced block shows as different bytes.
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
    return s;
}

// Writes Content into a temporary stream for Final built in TempDir.
void WriteTemp(TTempFileStream& t, const std::string& content) {
    // ASSERT in a void helper returns only from the helper; the calling test goes on.
    ASSERT_TRUE(t.IsOpen());
    t.WriteBuffer(content.data(), static_cast<int64_t>(content.size()));
}


}  // namespace

// --------------------------------------------------------------- wrappers
TEST(FileWrappers, FailuresReport25235AndReturnTheInvalidHandle) {
    TempFolder dir;
    TZipCommon z;
    Events ev;
    ev.Attach(z);
    EXPECT_EQ(qblOpenFileRead(&z, dir.Path("missing")), INVALID_HANDLE_VALUE);
    WriteFile(dir.Path("exists"), "12345");
    // With false the open is create-new, so an existing file fails just as the missing one did,
    // and each failure raises one ecOpenError.
    EXPECT_EQ(qblOpenFileWrite(&z, dir.Path("exists"), false), INVALID_HANDLE_VALUE);  // create-new
    EXPECT_EQ(ev.Codes, (std::vector<int>{ecOpenError, ecOpenError}));

    // Append mode opens at the end, so the position equals the 5-byte size of "12345".
    TFileHandle h(qblOpenFileAppend(&z, dir.Path("exists")));
    ASSERT_TRUE(h.Valid());
    EXPECT_EQ(qblGetFilePos(h.Get()), 5);
    EXPECT_EQ(qblGetFileSize(h.Get()), 5);
    EXPECT_TRUE(qblSetFilePointer(h.Get(), 2, FILE_BEGIN));
    EXPECT_EQ(qblGetFilePos(h.Get()), 2);
    // From position 2, moving back 10 would land at -8, so the seek is refused.
    EXPECT_FALSE(qblSetFilePointer(h.Get(), -10, FILE_CURRENT));
    EXPECT_NE(qblGetFileDate(h.Get(), dtLastWrite), 0u);
    EXPECT_EQ(qblGetFileSize(INVALID_HANDLE_VALUE), 0);
}

// ------------------------------------------------------------- drive check
TEST(DriveCheck, ReadsTheFileSystemOfTheArchivesFolder) {
    TempFolder dir;
    TZipCommon z;
    Events ev;
    ev.Attach(z);
    TDiskManager& dm = z.DiskManager();
    // A new archive in a folder that does not exist yet: its nearest
    // existing parent is checked.
    ASSERT_TRUE(dm.GetDriveInfo(dir.Path("sub/new.zip"), &z, nullptr, nullptr));
    EXPECT_EQ(dm.Drive(), dir.Path("sub"));
    // Expects the serial number as a string of 8 characters.
    EXPECT_EQ(dm.SerialNumber().size(), 8u);
    EXPECT_GT(dm.TotalSpace(), 0);
    EXPECT_FALSE(dm.FileSystem().empty());
    EXPECT_TRUE(ev.Codes.empty());
    // The check reports the archive's own folder, yet neither that folder nor any probe file is
    // created.
    EXPECT_TRUE(dir.Names().empty());  // the write test left nothing behind

    // A name without a folder checks the current folder.
    ASSERT_TRUE(dm.GetDriveInfo("plain.zip", &z, nullptr, nullptr));
    EXPECT_EQ(dm.Drive(), GetCurrentDir());
}

TEST(DriveCheck, WriteProtectionAsksTheHandlerUntilItGivesUp) {
    // sysfs refuses new files even to root.
    const std::string folder = "/sys";
    // The test skips unless creating a file in /sys fails with EACCES.
    if (!CreateTempFile(folder, "qbl").empty() || GetLastError() != EACCES) GTEST_SKIP() << "no protected folder";
    TZipCommon z;
    Events ev;
    ev.Attach(z);
    TDiskManager& dm = z.DiskManager();
    EXPECT_FALSE(dm.GetDriveInfo(folder + "/archive.zip", &z, nullptr, nullptr));
    EXPECT_EQ(ev.Codes, std::vector<int>{ecWriteProtected});

    ev.Codes.clear();
    int asked = 0;
    TDiskErrorEvent retryTwice = [&](TComponent* sender, bool& abort) {
        EXPECT_EQ(sender, &dm);
        EXPECT_TRUE(abort);
        // The handler is entered with abort set to true. Clearing it on the first two calls
        // retries, and leaving it set on the third gives up. The result is three calls and a
        // single ecUserCanceled in place of ecWriteProtected.
        abort = ++asked == 3;
    };
    EXPECT_FALSE(dm.GetDriveInfo(folder + "/archive.zip", &z, nullptr, retryTwice));
    EXPECT_EQ(asked, 3);
    EXPECT_EQ(ev.Codes, std::vector<int>{ecUserCanceled});
}

// -------------------------------------------------------- temporary file
TEST(TempFileStream, SameFileSystemReplacesTheArchiveByRename) {
    TempFolder dir;
    TZipCommon z;
    Events ev;
    ev.Attach(z);
    const std::string final = dir.Path("backup.zip");
    WriteFile(final, "old archive");
    std::string tempName;
    // The temporary file is stat'ed while it still exists, so its inode can be compared after
    // Finish.
    struct stat tempStat {}, finalStat {};
    {
        TTempFileStream t(&z, final, dir.Root, fmCreate);
        WriteTemp(t, "new archive");
        tempName = t.TempName();
        ASSERT_EQ(::stat(tempName.c_str(), &tempStat), 0);
        EXPECT_TRUE(IsWorkFileName(ExtractFileName(tempName))) << tempName;
        EXPECT_EQ(tempStat.st_mode & 0777, 0600u) << "private from the start";
        EXPECT_EQ(ReadFile(final), "old archive");  // untouched until Finish
        t.Finish();
    }
    EXPECT_EQ(ReadFile(final), "new archive");
    EXPECT_FALSE(FileExists(tempName));
    // The temporary file itself took the archive's name (one atomic rename,
    // the old archive never deleted first).
    ASSERT_EQ(::stat(final.c_str(), &finalStat), 0);
    // The same inode shows the working copy was renamed over the archive, not copied into it.
    EXPECT_EQ(finalStat.st_ino, tempStat.st_ino);
    EXPECT_EQ(ev.Log, (std::vector<std::string>{"begin backup.zip temp", "end"}));
    EXPECT_EQ(dir.Names(), std::vector<std::string>{"backup.zip"});
}

// The working copy never goes to a shared folder: TempDir elsewhere is not
// used. The finished archive keeps the permissions of the one it replaces,
// a new one those of a new file; a symbolic link is written through.
TEST(TempFileStream, WorkingCopyLiesBesideTheArchiveAndTheResultKeepsItsMode) {
    TempFolder archiveDir, elsewhere;
    TZipCommon z;
    Events ev;
    ev.Attach(z);
    const std::string final = archiveDir.Path("backup.zip");
    WriteFile(final, "old");
    ::chmod(final.c_str(), 0600);
    {
        // The TempDir argument points elsewhere, but the working copy is still made in the
        // archive's folder.
        TTempFileStream t(&z, final, elsewhere.Root, fmCreate);
        EXPECT_EQ(ExtractFilePath(t.TempName()), archiveDir.Root);
        WriteTemp(t, "new");
        t.Finish();
    }
    struct stat st {};
    ASSERT_EQ(::stat(final.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(ReadFile(final), "new");
    EXPECT_EQ(ev.Log, (std::vector<std::string>{"begin backup.zip temp", "end"}));
    EXPECT_TRUE(elsewhere.Names().empty());

    // With umask 027, a new file gets 0666 & ~027 = 0640, which the check below expects.
    const mode_t old = ::umask(027);
    const std::string fresh = archiveDir.Path("fresh.zip");
    {
        TTempFileStream t(&z, fresh, "", fmCreate);
        WriteTemp(t, "x");
        t.Finish();
    }
    ::umask(old);
    ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);

    // ARCHIVE a symbolic link (relative, to another folder): its target is
    // replaced, the link stays.
    TempFolder target;
    WriteFile(target.Path("real.zip"), "old target");
    const std::string link = archiveDir.Path("link.zip");
    // Builds "../<target folder name>/real.zip". Both folders sit in /tmp, so the relative link
    // resolves from archiveDir.
    ASSERT_EQ(::symlink(("../" + fs::path(target.Root).parent_path().filename().string() + "/real.zip").c_str(),
                        link.c_str()),
              0);
    {
        TTempFileStream t(&z, link, "", fmCreate);
        // The working copy goes beside the link's target, so the rename replaces the real file and
        // leaves the link in place.
        EXPECT_EQ(ExtractFilePath(t.TempName()), target.Root);
        WriteTemp(t, "new target");
        t.Finish();
    }
    EXPECT_TRUE(IsSymLink(link));
    EXPECT_EQ(ReadFile(target.Path("real.zip")), "new target");
}

TEST(TempFileStream, ClearedModeOrNoFinishLeavesTheArchiveAlone) {
    TempFolder dir;
    TZipCommon z;
    const std::string final = dir.Path("backup.zip");
    WriteFile(final, "old archive");
    {
        TTempFileStream t(&z, final, dir.Root, fmCreate);
        WriteTemp(t, "half written");
    }  // destroyed without Finish, as when an exception unwinds
    {
        // After ClearMode, Finish moves nothing, and the first, unfinished stream has also removed
        // its working copy, as the name check below shows.
        TTempFileStream t(&z, final, dir.Root, fmCreate);
        WriteTemp(t, "nothing to do");
        t.ClearMode();
        t.Finish();
    }
    EXPECT_EQ(ReadFile(final), "old archive");
    EXPECT_EQ(dir.Names(), std::vector<std::string>{"backup.zip"});
}

TEST(TempFileStream, FinalFolderMissingOpensNothing) {
    TempFolder dir;
    TZipCommon z;
    Events ev;
    ev.Attach(z);
    // The archive's folder does not exist, so no working copy opens, OpenError holds ENOENT, and
    // Finish raises no events.
    TTempFileStream t(&z, dir.Path("gone/backup.zip"), dir.Root, fmCreate);
    EXPECT_FALSE(t.IsOpen());
    EXPECT_EQ(t.OpenError(), ENOENT);
    t.Finish();
    EXPECT_TRUE(dir.Names().empty());
    EXPECT_TRUE(ev.Log.empty());
}

TEST(TempFileStream, OtherModesOpenTheFinalFileItself) {
    TempFolder dir;
    TZipCommon z;
    const std::string final = dir.Path("a.zip");
    WriteFile(final, "abcdef");
    {
        // In any mode other than fmCreate the stream is the archive itself, so its Size is the
        // existing 6 bytes.
        TTempFileStream t(&z, final, dir.Root, fmOpenReadWrite);
        ASSERT_TRUE(t.IsOpen());
        EXPECT_EQ(t.Size(), 6);
        t.Finish();  // nothing to move
    }
    EXPECT_EQ(ReadFile(final), "abcdef");
    EXPECT_EQ(dir.Names(), std::vector<std::string>{"a.zip"});
}

TEST(TempFileStream, CopyFromStopsOnCancelAndReadCountsDown) {
    TempFolder dir;
    TZipCommon z;
    TTempFileStream t(&z, dir.Path("a.zip"), dir.Root, fmCreate);
    TMemoryStream32 src;
    const std::string content = Payload(250000);
    src.WriteBuffer(content.data(), static_cast<int64_t>(content.size()));
    int pumps = 0;
    // The application's message pump is called as the copy proceeds, and its third call raises the
    // cancel flag.
    Application->OnProcessMessages = [&] {
        if (++pumps == 3) *z.CancelPtr() = 1;
    };
    // A count of 0 copies the whole source. The call returns the full 250000 even though the
    // cancel stops writing after two 100,000-byte blocks.
    EXPECT_EQ(t.CopyFrom(&src, 0), 250000);
    Application->OnProcessMessages = nullptr;
    EXPECT_EQ(t.Size(), 200000);  // two blocks of 100,000
    *z.CancelPtr() = 0;

    t.SetPosition(0);
    std::vector<uint8_t> buf(1000);
    // Each Read lowers the component's BytesLeft by the number of bytes read.
    const int64_t before = z.BytesLeft();
    EXPECT_EQ(t.Read(buf.data(), 1000), 1000);
    EXPECT_EQ(z.BytesLeft(), before - 1000);
}

TEST(TempMemStream, FinishWritesTheFinalFile) {
    TempFolder dir;
    TZipCommon z;
    Events ev;
    ev.Attach(z);
    const std::string final = dir.Path("mem.zip");
    WriteFile(final, "old");
    const std::string content = Payload(150000);
    {
        TTempMemStream m(&z, final, fmCreate);
        m.WriteBuffer(content.data(), static_cast<int64_t>(content.size()));
        m.Finish();
    }
    EXPECT_EQ(ReadFile(final), content);
    // 150000 bytes are moved in 100,000-byte steps: 100000/150000 rounds to 67, then 100.
    EXPECT_EQ(ev.Log, (std::vector<std::string>{"begin mem.zip -", "progress 67", "progress 100", "end"}));
    EXPECT_EQ(dir.Names(), std::vector<std::string>{"mem.zip"});
}

// ----------------------------------------------- interrupted replacement
namespace {

// Runs a replacement in a child process that kills itself at the event
// `killAt`, and returns the archive's content afterwards.
std::string ReplaceAndKill(const std::string& final, const std::string& tempDir, const std::string& killAt) {
    // Forking lets SIGKILL end only the child, in the middle of Finish, while the parent inspects
    // the files.
    pid_t pid = ::fork();
    if (pid == 0) {
        TZipCommon z;
        auto die = [] { ::kill(::getpid(), SIGKILL); };
        if (killAt == "begin") z.OnTmpFileMoveBegin = [&](TComponent*, const std::string&, const std::string&) { die(); };
        if (killAt == "progress") z.OnTmpFileProgress = [&](TComponent*, uint8_t, uint8_t) { die(); };
        TTempFileStream t(&z, final, tempDir, fmCreate);
        const std::string content = Payload(300000);
        t.WriteBuffer(content.data(), static_cast<int64_t>(content.size()));
        // If the chosen event never fires, the child exits normally and the WIFSIGNALED check
        // below fails.
        t.Finish();
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << killAt;
    return ReadFile(final);
}

}  // namespace

TEST(TempFileStream, KilledDuringReplacementLeavesTheOldArchive) {
    TempFolder dir;
    const std::string final = dir.Path("backup.zip");
    WriteFile(final, "old archive");
    // A kill at the begin event lands before the rename, so the old content must survive.
    EXPECT_EQ(ReplaceAndKill(final, dir.Root, "begin"), "old archive");
    // The killed run's working copy is recognisably ours and stale.
    ASSERT_EQ(dir.Names().size(), 2u);
    // The killed child's working copy is the only other entry, so exactly one file is reported
    // removed.
    EXPECT_EQ(RemoveStaleWorkFiles(dir.Root, false), 1);
    EXPECT_EQ(dir.Names(), std::vector<std::string>{"backup.zip"});
}
