#include "archive/reader/Qblunpath.h"

#include "platform/FileSys.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <vector>

namespace corvaline {

// ------------------------------------------------------------ stored names

bool qblSplitStoredName(const std::string& Name, bool UseStoredDirs, std::string& Folder,
                        std::string& File) {
    Folder.clear();
    File.clear();
    size_t i = 0;
    // A drive prefix "X:" (a letter and a colon) is dropped; other colons are
    // ordinary characters of a name.
    if (Name.size() >= 2 && Name[1] == ':' &&
        ((Name[0] >= 'A' && Name[0] <= 'Z') || (Name[0] >= 'a' && Name[0] <= 'z')))
        i = 2;
    const bool isFolder = !Name.empty() && Name.back() == '/';
    // Components in order; the last one of a file entry is its name.
    while (i <= Name.size()) {
        size_t j = Name.find('/', i);
        if (j == std::string::npos) j = Name.size();
        const size_t len = j - i;
        const bool dot = len == 1 && Name[i] == '.';
        const bool dots = len == 2 && Name[i] == '.' && Name[i + 1] == '.';
        if (dots) return false;
        if (len > 0 && !dot) {
            if (!File.empty()) {  // the previous component was a folder after all
                if (UseStoredDirs) Folder.append(File).push_back('/');
                File.clear();
            }
            File.assign(Name, i, len);
        }
        i = j + 1;
    }
    if (isFolder && !File.empty()) {
        if (UseStoredDirs) Folder.append(File).push_back('/');
        File.clear();
    }
    return true;
}

// ------------------------------------------------------------ folders

static bool IsBelow(const std::string& path, const std::string& realRoot) {
    // realRoot ends with '/'; the root itself counts as inside.
    if (path.size() + 1 == realRoot.size()) return realRoot.compare(0, path.size(), path) == 0;
    return path.compare(0, realRoot.size(), realRoot) == 0;
}

static std::string RealPathOf(const std::string& path) {
    char buf[PATH_MAX];
    if (!realpath(path.c_str(), buf)) return {};
    return buf;
}

// What TExtractFolders keeps of a file's relative path: its folder (with
// its '/') and its name, hashed.
static uint64_t NameKey(std::string_view RelFolder, std::string_view File) {
    const uint64_t a = std::hash<std::string_view>{}(RelFolder);
    const uint64_t b = std::hash<std::string_view>{}(File);
    return a * 0x9E3779B97F4A7C15ull ^ b;
}

// The folder the handle stands for as the system names it; false when the
// system cannot say (no /proc), an empty Path when the name is too long.
static bool HandlePath(int Handle, std::string& Path) {
    char link[40];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", Handle);
    char target[PATH_MAX];
    const ssize_t n = ::readlink(link, target, sizeof target - 1);
    if (n < 0) return false;
    Path.clear();
    if (static_cast<size_t>(n) < sizeof target - 1) Path.assign(target, static_cast<size_t>(n));
    return true;
}

void TExtractFolders::Reset(const std::string& Root) {
    Clear();
    FRoot = Root;
    if (FRoot.empty() || FRoot.back() != '/') FRoot += '/';
    FRealRoot = RealPathOf(FRoot);
    if (FRealRoot.empty())
        FRealRoot = FRoot;  // not there yet: it will be created as a real folder
    if (FRealRoot.back() != '/') FRealRoot += '/';
}

void TExtractFolders::Clear() {
    CloseHandle();
    if (FParentHandle >= 0) ::close(FParentHandle);
    FParentHandle = -1;
    FParentFolder.clear();
    if (FRootHandle >= 0) ::close(FRootHandle);
    FRootHandle = -1;
    FRoot.clear();
    FRealRoot.clear();
    FChecked.clear();
    FExisting.clear();
    FMade.clear();
    FNamesTaken.clear();
    FLastChecked.clear();
    FLastCreated.clear();
}

bool TExtractFolders::IsInside(const std::string& RelFolder) {
    if (RelFolder.empty() || RelFolder == FLastChecked) return true;
    if (FChecked.count(RelFolder)) {
        FLastChecked = RelFolder;
        return true;
    }
    size_t pos = 0;
    while ((pos = RelFolder.find('/', pos)) != std::string::npos) {
        ++pos;
        std::string prefix = RelFolder.substr(0, pos);
        if (FChecked.count(prefix)) continue;
        struct stat st;
        const std::string full = FRoot + prefix.substr(0, prefix.size() - 1);  // no '/': not followed
        if (lstat(full.c_str(), &st) != 0) return true;  // the rest is created as real folders
        if (S_ISLNK(st.st_mode)) {
            std::string target = RealPathOf(full);
            if (target.empty() || !IsBelow(target, FRealRoot)) return false;
        }
        FChecked.insert(prefix);
    }
    FLastChecked = RelFolder;
    return true;
}

bool TExtractFolders::Create(const std::string& RelFolder) {
    if (RelFolder == FLastCreated && !FLastCreated.empty()) return true;
    if (FExisting.count(RelFolder)) {
        FLastCreated = RelFolder;
        return true;
    }
    CloseHandle();
    const int fd = OpenFolder(RelFolder, true);
    if (fd < 0) return false;
    KeepHandle(fd, RelFolder);
    FExisting.insert(RelFolder);
    FChecked.insert(RelFolder);
    FLastCreated = RelFolder;
    return true;
}

int TExtractFolders::Handle(const std::string& RelFolder) {
    if (FHandle >= 0 && RelFolder == FHandleFolder) return FHandle;
    CloseHandle();
    const int fd = OpenFolder(RelFolder, false);
    if (fd >= 0) KeepHandle(fd, RelFolder);
    return fd;
}

bool TExtractFolders::TakeNewName(const std::string& RelFolder, std::string_view File) {
    // A name the file system cannot hold is left to the lookup, which
    // says so before anything is written.
    if (RelFolder != FHandleFolder || File.size() > FHandleNameMax) return false;
    if (!FMade.count(RelFolder)) return false;
    return FNamesTaken.insert(NameKey(RelFolder, File)).second;
}

void TExtractFolders::KeepHandle(int Fd, const std::string& RelFolder) {
    FHandle = Fd;
    FHandleFolder = RelFolder;
    const long nameMax = ::fpathconf(Fd, _PC_NAME_MAX);
    FHandleNameMax = nameMax > 0 ? static_cast<size_t>(nameMax) : NAME_MAX;
}

void TExtractFolders::CloseHandle() {
    if (FHandle >= 0) ::close(FHandle);
    FHandle = -1;
    FHandleFolder.clear();
}

// The root is the folder the caller chose, links and all; with Make it is
// created when missing (with the folders above it).
int TExtractFolders::RootHandle(bool Make) {
    if (FRootHandle >= 0) return FRootHandle;
    int fd = ::open(FRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && Make) {
        const std::string path = FRoot.substr(0, FRoot.size() - 1);
        bool made = ::mkdir(path.c_str(), 0777) == 0;
        if (!made && errno == ENOENT && ForceDirectories(ExtractFileDir(path))) made = ::mkdir(path.c_str(), 0777) == 0;
        if (made) FMade.insert(std::string());
        if (made || errno == EEXIST) fd = ::open(FRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    if (fd < 0) return -1;
    // Folders below are checked against the folder this handle stands for.
    std::string real;
    if (HandlePath(fd, real) && !real.empty()) FRealRoot = real.back() == '/' ? real : real + '/';
    FRootHandle = fd;
    return fd;
}

// Walks down from the root's handle one component at a time, each opened
// relative to its parent's handle without following a link, so that
// whatever is renamed or replaced by a link meanwhile, a folder is only
// ever opened, and with Make created (mkdirat), in a folder already known
// to be inside the root. A link met on the way is accepted only when the
// folder it leads to is inside the root (see OpenLinked). The walk starts
// from the parent of the folder opened before when it can: entries of
// sibling folders then cost what one whole-path call would.
int TExtractFolders::OpenFolder(const std::string& RelFolder, bool Make) {
    // A folder path the system could not name in one piece is refused as
    // its whole-path calls would (and as every other program would find it).
    if (!RelFolder.empty() && FRoot.size() + RelFolder.size() - 1 >= PATH_MAX) {
        errno = ENAMETOOLONG;
        return -1;
    }
    const int root = RootHandle(Make);
    if (root < 0) return -1;
    int cur = root;
    size_t start = 0;
    if (FParentHandle >= 0 && RelFolder.size() > FParentFolder.size() &&
        RelFolder.compare(0, FParentFolder.size(), FParentFolder) == 0) {
        cur = FParentHandle;
        start = FParentFolder.size();
    }
    // The root's and the kept parent's handles stay open; the others are
    // the walk's own.
    auto release = [&](int fd) {
        if (fd >= 0 && fd != root && fd != FParentHandle) {
            const int err = errno;
            ::close(fd);
            errno = err;
        }
    };
    int parent = -1;
    size_t parentEnd = 0;
    std::string name;
    for (size_t slash; (slash = RelFolder.find('/', start)) != std::string::npos; start = slash + 1) {
        name.assign(RelFolder, start, slash - start);
        if (name.empty() || name == ".") continue;
        int next = -1;
        if (name == "..")
            errno = EXDEV;  // never above the folder reached so far
        else
            next = OpenChild(cur, name.c_str(), RelFolder.substr(0, slash + 1), Make);
        if (next < 0) {
            release(parent);
            release(cur);
            return -1;
        }
        release(parent);
        parent = cur;
        parentEnd = start;
        cur = next;
    }
    if (cur == root || cur == FParentHandle) cur = ::fcntl(cur, F_DUPFD_CLOEXEC, 0);  // the caller's own
    if (cur < 0 || !InsideRealRoot(cur, true)) {
        release(parent);
        release(cur);
        if (cur >= 0) errno = EXDEV;
        return -1;
    }
    if (parent >= 0 && parent != root && parent != FParentHandle) {
        if (FParentHandle >= 0) ::close(FParentHandle);
        FParentHandle = parent;
        FParentFolder.assign(RelFolder, 0, parentEnd);
    }
    return cur;
}

// The component Name of the folder Rel (relative, with its '/') in the
// folder open as Parent. With Make it is created first unless the run
// knows it to exist (a failing lookup would cost as much as a failing
// mkdirat).
int TExtractFolders::OpenChild(int Parent, const char* Name, const std::string& Rel, bool Make) {
    bool made = false;
    if (Make && !FExisting.count(Rel)) {
        made = ::mkdirat(Parent, Name, 0777) == 0;
        if (!made && errno != EEXIST) return -1;
    }
    const int fd = ::openat(Parent, Name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        if (made) RecordMade(Rel);
        return fd;
    }
    if (errno == ELOOP || errno == ENOTDIR) return OpenLinked(Parent, Name);
    return -1;
}

// Name in the folder Parent was refused as a folder that is no link: a
// link is followed only to a folder inside the root (as the system names
// it; where it cannot say, not at all), anything else is a file in the way.
int TExtractFolders::OpenLinked(int Parent, const char* Name) {
    struct stat st;
    if (::fstatat(Parent, Name, &st, AT_SYMLINK_NOFOLLOW) != 0) return -1;
    if (!S_ISLNK(st.st_mode)) {
        errno = ENOTDIR;
        return -1;
    }
    const int fd = ::openat(Parent, Name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ENOTDIR) errno = EXDEV;  // a link to nowhere, or to what cannot be opened
        return -1;
    }
    if (!InsideRealRoot(fd, false)) {
        ::close(fd);
        errno = EXDEV;
        return -1;
    }
    return fd;
}

// A folder made by the run: recorded relative (with its '/'), and its name
// in its parent's names, so that a file entry of that name is known to
// meet a folder.
void TExtractFolders::RecordMade(const std::string& RelFolder) {
    const std::string_view rel = std::string_view(RelFolder).substr(0, RelFolder.size() - 1);
    const size_t cut = rel.rfind('/') + 1;  // 0 when there is none
    FNamesTaken.insert(NameKey(rel.substr(0, cut), rel.substr(cut)));
    FMade.insert(RelFolder);
}

// Whatever the way to it met (a folder renamed, or replaced by a link
// after it was checked), the folder the handle stands for must lie inside
// the root. Unknown: the answer when the system cannot name it.
bool TExtractFolders::InsideRealRoot(int Handle, bool Unknown) {
    std::string path;
    if (!HandlePath(Handle, path)) return Unknown;
    return !path.empty() && IsBelow(path, FRealRoot);
}

// ------------------------------------------------------------ output files

namespace {

// Nameless files (O_TMPFILE) unless a test asks for named working files.
std::atomic<bool> gNamelessFiles{true};

// How a nameless file gets its name: linkat of its handle (AT_EMPTY_PATH)
// needs a capability on older kernels, linking its /proc name needs /proc.
// Found out once per process (Probe); with neither, files are written
// under working names.
enum TLinkWay : int { lwUnknown, lwHandle, lwProcName, lwNone };
std::atomic<int> gLinkWay{lwUnknown};

bool LinkHandle(int File, int Dir, const char* Target) { return ::linkat(File, "", Dir, Target, AT_EMPTY_PATH) == 0; }

bool LinkProcName(int File, int Dir, const char* Target) {
    char self[40];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", File);
    return ::linkat(AT_FDCWD, self, Dir, Target, AT_SYMLINK_FOLLOW) == 0;
}

// Tries both ways with a nameless file of its own in Dir (a file once
// linked cannot be linked again after its unlink), under a working name
// that is removed again; the first that works is kept for the process. A
// failure other than the one both ways give when they cannot work here
// (ENOENT) is not kept: it is found out again next time.
TLinkWay Probe(int Dir) {
    const int file = ::openat(Dir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (file < 0) return lwNone;
    TLinkWay way = lwNone;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string name = NewWorkFileName();
        if (LinkHandle(file, Dir, name.c_str()))
            way = lwHandle;
        else if (errno != EEXIST && LinkProcName(file, Dir, name.c_str()))
            way = lwProcName;
        if (way == lwNone && errno == EEXIST) continue;
        if (way != lwNone) ::unlinkat(Dir, name.c_str(), 0);
        if (way != lwNone || errno == ENOENT) gLinkWay = way;
        break;
    }
    ::close(file);
    return way;
}

// The errors with which a file system (or an older kernel) refuses O_TMPFILE.
bool NamelessUnsupported(int Errno) { return Errno == EOPNOTSUPP || Errno == EISDIR || Errno == EINVAL; }

}  // namespace

void TSafeOutFile::SetNamelessFiles(bool Allowed) { gNamelessFiles = Allowed; }

TSafeOutFile::~TSafeOutFile() { Release(); }

void TSafeOutFile::Release() {
    const int err = errno;
    if (FHandle >= 0) ::close(FHandle);  // a nameless file vanishes with it
    FHandle = -1;
    FNameless = false;
    if (!FTempName.empty() && FDir >= 0) ::unlinkat(FDir, FTempName.c_str(), 0);
    FTempName.clear();
    if (FOwnDir && FDir >= 0) ::close(FDir);
    FDir = -1;
    FOwnDir = false;
    errno = err;
}

bool TSafeOutFile::Open(const std::string& Path, uint32_t NewFileMode) {
    Release();
    const size_t slash = Path.rfind('/');
    const size_t namePos = slash == std::string::npos ? 0 : slash + 1;
    const std::string folder = slash == std::string::npos ? std::string(".") : Path.substr(0, namePos);
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return false;
    const bool ok = OpenIn(dir, Path, namePos, NewFileMode, false);
    FDir = dir;  // closed with the file, also when opening failed
    FOwnDir = true;
    if (!ok) Release();
    return ok;
}

bool TSafeOutFile::OpenIn(int DirHandle, const std::string& Path, size_t NamePos, uint32_t NewFileMode,
                          bool KnownNew) {
    Release();
    FPath = Path;
    FNamePos = NamePos;
    FDir = DirHandle;
    FExisted = false;
    FModeSet = false;
    if (NamePos >= Path.size()) {  // a folder's name
        errno = EISDIR;
        return false;
    }
    mode_t mode = 0;
    struct stat st;
    if (!KnownNew) {
        if (::fstatat(FDir, Name(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            if (S_ISDIR(st.st_mode)) {
                errno = EISDIR;
                return false;
            }
            // A read-only file is not replaced (the owner cannot write it).
            if (S_ISREG(st.st_mode) && !(st.st_mode & S_IWUSR)) {
                errno = EACCES;
                return false;
            }
            FExisted = true;
            // A truncated file would have kept its permissions; so does the
            // new one. Anything else (a link) is replaced and never followed.
            if (S_ISREG(st.st_mode)) mode = st.st_mode & 0777;
        } else if (errno != ENOENT) {
            return false;
        }
    }
    if (!mode) mode = NewFileMode;
    if (!mode) {
        mode_t mask = ::umask(0);
        ::umask(mask);
        mode = 0666 & ~mask;
    }
    FMode = mode & 0777;
    // Every entry is written aside, in the target's folder, and appears under
    // its name only when it passed its check (Commit): a failed entry leaves
    // nothing behind, and an existing file stays as it was. A new file is
    // made with its final permissions (they come with the umask applied);
    // one that replaces a file is made private and gets that file's
    // permissions once, before it is closed (SetMode, or Close with these).
    const mode_t createMode = FExisted ? 0600 : static_cast<mode_t>(FMode);
    FActualMode = createMode;
    int way = gLinkWay.load(std::memory_order_relaxed);
    if (gNamelessFiles.load(std::memory_order_relaxed) && way != lwNone) {
        FHandle = ::openat(FDir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, createMode);
        if (FHandle >= 0 && way == lwUnknown && Probe(FDir) == lwNone) {
            ::close(FHandle);
            FHandle = -1;
        } else if (FHandle >= 0) {
            FNameless = true;
            return true;
        } else if (!NamelessUnsupported(errno)) {
            return false;
        }
    }
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string temp = NewWorkFileName();
        FHandle = ::openat(FDir, temp.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC | O_NOFOLLOW, createMode);
        if (FHandle >= 0) {
            FTempName = std::move(temp);
            return true;
        }
        if (errno != EEXIST) return false;
    }
    return false;
}

int64_t TSafeOutFile::Write(const void* Buffer, int64_t Count) {
    if (FHandle < 0) {
        errno = EBADF;
        return 0;
    }
    const char* p = static_cast<const char*>(Buffer);
    int64_t done = 0;
    while (done < Count) {
        ssize_t n = ::write(FHandle, p + done, static_cast<size_t>(Count - done));
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (n == 0) break;
        done += n;
    }
    return done;
}

bool TSafeOutFile::SetTime(int64_t UnixTime) {
    if (FHandle < 0) return false;
    struct timespec ts[2];
    ts[0].tv_sec = ts[1].tv_sec = static_cast<time_t>(UnixTime);
    ts[0].tv_nsec = ts[1].tv_nsec = 0;
    return ::futimens(FHandle, ts) == 0;
}

bool TSafeOutFile::SetMode(uint32_t Mode) {
    if (FHandle < 0) return false;
    FModeSet = true;
    if ((Mode & 0777) == FActualMode) return true;
    if (::fchmod(FHandle, static_cast<mode_t>(Mode & 0777)) != 0) return false;
    FActualMode = Mode & 0777;
    return true;
}

bool TSafeOutFile::Close() {
    if (FHandle < 0) return true;
    if (!FModeSet) SetMode(FMode);
    if (FNameless) return true;  // closing would drop it: Commit names it first
    int rc = ::close(FHandle);
    FHandle = -1;
    return rc == 0;
}

bool TSafeOutFile::LinkAs(const char* Target) {
    return gLinkWay.load(std::memory_order_relaxed) == lwHandle ? LinkHandle(FHandle, FDir, Target)
                                                                : LinkProcName(FHandle, FDir, Target);
}

bool TSafeOutFile::ReplaceByLink() {
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string temp = NewWorkFileName();
        if (!LinkAs(temp.c_str())) {
            if (errno == EEXIST) continue;
            return false;
        }
        if (::renameat(FDir, temp.c_str(), FDir, Name()) == 0) return true;
        const int err = errno;
        ::unlinkat(FDir, temp.c_str(), 0);
        errno = err;
        return false;
    }
    return false;
}

bool TSafeOutFile::Commit() {
    bool ok = false;
    if (FNameless) {
        if (!FModeSet) SetMode(FMode);
        // A new file is linked in without replacing anything: what appeared
        // under its name meanwhile is replaced as an existing file would be.
        bool linkedNew = false;
        if (!FExisted) {
            linkedNew = LinkAs(Name());
            ok = linkedNew || (errno == EEXIST && ReplaceByLink());
        } else {
            ok = ReplaceByLink();
        }
        const int fd = FHandle;
        FHandle = -1;
        FNameless = false;
        if (::close(fd) != 0 && ok) {
            if (linkedNew) ::unlinkat(FDir, Name(), 0);
            ok = false;
        }
    } else if (!FTempName.empty()) {
        ok = Close() && ::renameat(FDir, FTempName.c_str(), FDir, Name()) == 0;
        if (ok) FTempName.clear();
    }
    Release();
    return ok;
}

void TSafeOutFile::Discard() { Release(); }

}  // namespace corvaline
