/*
 * Maps the engine's file, folder, time, search and volume calls onto POSIX and Linux system calls.
 * On failure they return -1, false or an empty string and leave the reason in errno, which
 * GetLastError reads back. Handles are plain descriptors: FileOpenEx opens them, FileRead and
 * FileWrite loop over partial transfers, and TFileHandle closes one it still holds. A directory
 * search keeps its stream in a shared TSearchRecData that FindFirst creates and FindClose, or the
 * next FindFirst, releases. Working files carry the id of the creating process in their names,
 * which lets RemoveStaleWorkFiles delete only those whose process no longer runs.
 */
#include "platform/FileSys.h"

#include <dirent.h>
#include <pthread.h>
#include <signal.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>

#include "platform/DosTime.h"

namespace corvaline {

// ------------------------------------------------------------ attributes

namespace {

// Skips trailing separators but keeps a lone root, so "/a/b/" gives "b" and "/" gives "/".
std::string BaseName(const std::string& path) {
    size_t end = path.size();
    while (end > 1 && path[end - 1] == PathDelim) --end;
    size_t slash = path.rfind(PathDelim, end == 0 ? 0 : end - 1);
    size_t start = (slash == std::string::npos || end == 1) ? 0 : slash + 1;
    return path.substr(start, end - start);
}

// The nearest existing folder or file on the way up from `path`.
std::string NearestExisting(const std::string& path) {
    // Climbs one parent at a time until stat succeeds, so a path that is not created yet still
    // resolves to the folder it would live in; when no parent is left, the result is "/".
    std::string p = ExpandFileName(path.empty() ? "." : path);
    struct stat st{};
    while (stat(p.c_str(), &st) != 0) {
        std::string parent = ExtractFileDir(ExcludeTrailingPathDelimiter(p));
        if (parent.empty() || parent == p) return "/";
        p = parent;
    }
    return p;
}

}  // namespace

uint32_t FileAttrFromMode(const std::string& name, mode_t mode) {
    uint32_t a = 0;
    // A regular file is marked faArchive, so any file counts as needing backup.
    if (S_ISDIR(mode))
        a |= faDirectory;
    else if (S_ISREG(mode))
        a |= faArchive;
    else
        a |= faSysFile;  // devices, pipes, sockets: nothing to back up
    // Read-only here means the owner cannot write; the group and other write bits are not
    // consulted.
    if ((mode & S_IWUSR) == 0) a |= faReadOnly;
    // A leading dot marks the name hidden, but the "." and ".." entries are not marked.
    if (!name.empty() && name[0] == '.' && name != "." && name != "..") a |= faHidden;
    return a;
}

int32_t FileGetAttr(const std::string& path) {
    struct stat st{};
    if (path.empty() || stat(path.c_str(), &st) != 0) return -1;
    return static_cast<int32_t>(FileAttrFromMode(BaseName(path), st.st_mode));
}

bool FileSetAttr(const std::string& path, uint32_t attr) {
    struct stat st{};
    if (stat(path.c_str(), &st) != 0) return false;
    mode_t mode = st.st_mode & 07777;
    // Read-only clears every write bit, while writable adds only the owner's write bit. chmod is
    // skipped when the mode already matches, so an unchanged mode succeeds even on a file the
    // caller does not own.
    mode_t wanted = (attr & faReadOnly) ? (mode & ~mode_t{0222}) : (mode | S_IWUSR);
    return wanted == mode || chmod(path.c_str(), wanted) == 0;
}

// ---------------------------------------------------------- file handles

THandle FileOpenEx(const std::string& name, uint32_t access, uint32_t disposition, mode_t perm) {
    // The flag is cleared again once the type of the opened object has been checked.
    int flags = O_CLOEXEC | O_NONBLOCK;  // O_NONBLOCK: a FIFO must not hang the open
    bool rd = (access & GENERIC_READ) != 0, wr = (access & GENERIC_WRITE) != 0;
    flags |= rd && wr ? O_RDWR : wr ? O_WRONLY : O_RDONLY;
    switch (disposition) {
        case CREATE_NEW: flags |= O_CREAT | O_EXCL; break;
        case CREATE_ALWAYS: flags |= O_CREAT | O_TRUNC; break;
        case OPEN_EXISTING: break;
        case OPEN_ALWAYS: flags |= O_CREAT; break;
        case TRUNCATE_EXISTING: flags |= O_TRUNC; break;
        default: errno = EINVAL; return INVALID_HANDLE_VALUE;
    }
    // Truncation needs write access, so a read-only request that truncates is opened read-write
    // instead.
    if ((flags & O_TRUNC) && !wr) flags = (flags & ~O_ACCMODE) | O_RDWR;
    // The disposition is checked first, so an unknown disposition reports EINVAL even for an empty
    // name.
    if (name.empty()) {
        errno = ENOENT;
        return INVALID_HANDLE_VALUE;
    }
    int fd = open(name.c_str(), flags, perm);
    if (fd < 0) return INVALID_HANDLE_VALUE;
    struct stat st{};
    int e = 0;
    if (fstat(fd, &st) != 0)
        e = errno;
    else if (S_ISDIR(st.st_mode))
        e = EISDIR;
    else if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))
        e = EINVAL;  // pipes and sockets would block or fail the engine's reads
    // The descriptor is closed before returning, and errno is restored afterwards because close
    // may overwrite it.
    if (e != 0) {
        close(fd);
        errno = e;
        return INVALID_HANDLE_VALUE;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

THandle FileOpen(const std::string& name, int mode) {
    uint32_t access = mode == fmOpenWrite ? GENERIC_WRITE
                      : mode == fmOpenReadWrite ? GENERIC_READ | GENERIC_WRITE
                                                : GENERIC_READ;
    return FileOpenEx(name, access, OPEN_EXISTING);
}

THandle FileCreate(const std::string& name, mode_t perm) {
    return FileOpenEx(name, GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS, perm);
}

namespace {
constexpr int64_t kMaxIo = int64_t{1} << 30;  // one system call moves at most 1 GiB
}

int64_t FileRead(THandle h, void* buffer, int64_t count) {
    if (h < 0) { errno = EBADF; return -1; }
    if (count <= 0) return 0;
    auto* p = static_cast<char*>(buffer);
    int64_t done = 0;
    while (done < count) {
        // Transfers at most kMaxIo per call, and an interrupted read is retried.
        ssize_t n = read(h, p + done, static_cast<size_t>(std::min(count - done, kMaxIo)));
        if (n < 0) {
            if (errno == EINTR) continue;
            // When an error follows some data, the data read so far is reported; the error appears
            // only on the next call.
            return done > 0 ? done : -1;
        }
        // End of file stops the loop, so a result smaller than `count` means the file ended.
        if (n == 0) break;
        done += n;
    }
    return done;
}

int64_t FileWrite(THandle h, const void* buffer, int64_t count) {
    if (h < 0) { errno = EBADF; return -1; }
    if (count <= 0) return 0;
    const auto* p = static_cast<const char*>(buffer);
    int64_t done = 0;
    while (done < count) {
        ssize_t n = write(h, p + done, static_cast<size_t>(std::min(count - done, kMaxIo)));
        if (n < 0) {
            if (errno == EINTR) continue;
            // A failed write reports -1 even after part of the buffer was written, so the caller
            // cannot tell how much reached the file.
            return -1;
        }
        // A write that moves no bytes is reported as a full disk so that the loop cannot spin.
        if (n == 0) {
            errno = ENOSPC;
            return -1;
        }
        done += n;
    }
    return done;
}

int64_t FileSeek(THandle h, int64_t offset, int origin) {
    // Origin follows the usual 0 = start, 1 = current position, 2 = end.
    int whence = origin == 1 ? SEEK_CUR : origin == 2 ? SEEK_END : SEEK_SET;
    if (origin < 0 || origin > 2) { errno = EINVAL; return -1; }
    off_t r = lseek(h, static_cast<off_t>(offset), whence);
    return r < 0 ? -1 : static_cast<int64_t>(r);
}

int64_t FileGetSize(THandle h) {
    struct stat st{};
    if (fstat(h, &st) != 0) return -1;
    return static_cast<int64_t>(st.st_size);
}

bool FileTruncate(THandle h, int64_t size) {
    if (size < 0) { errno = EINVAL; return false; }
    while (ftruncate(h, static_cast<off_t>(size)) != 0)
        if (errno != EINTR) return false;
    return true;
}

bool FileSetEnd(THandle h) {
    // Cuts the file at the current position, which drops everything written past it.
    int64_t pos = FileSeek(h, 0, 1);
    return pos >= 0 && FileTruncate(h, pos);
}

// Handles that cannot be synced (EINVAL) or live on a read-only file system (EROFS) count as
// flushed.
bool FileFlush(THandle h) { return fsync(h) == 0 || errno == EINVAL || errno == EROFS; }

bool FileClose(THandle h) {
    if (h < 0) { errno = EBADF; return false; }
    // Linux releases the descriptor even when close reports EINTR.
    return close(h) == 0 || errno == EINTR;
}

TFileHandle& TFileHandle::operator=(TFileHandle&& o) noexcept {
    if (this != &o) {
        // The handle already held is closed before the other one is taken over; the self-check
        // keeps that close from hitting the incoming descriptor.
        Close();
        FHandle = o.Release();
    }
    return *this;
}

bool TFileHandle::Close() {
    if (FHandle == INVALID_HANDLE_VALUE) return true;
    // Release runs before close, so the object holds no descriptor afterwards even when close
    // fails.
    return FileClose(Release());
}

// ------------------------------------------------------------ file times

namespace {

time_t TimeOf(const struct stat& st, int fd, const char* path, TFileTimeKind kind) {
    switch (kind) {
        case ftkLastAccess: return st.st_atim.tv_sec;
        case ftkLastWrite: return st.st_mtim.tv_sec;
        // Birth time is read with statx, by path or, with AT_EMPTY_PATH, by descriptor. When the
        // file system does not report it, the last write time is used instead.
        case ftkCreation: {
            struct statx sx{};
            int r = path ? statx(AT_FDCWD, path, 0, STATX_BTIME, &sx)
                         : statx(fd, "", AT_EMPTY_PATH, STATX_BTIME, &sx);
            if (r == 0 && (sx.stx_mask & STATX_BTIME)) return sx.stx_btime.tv_sec;
            return st.st_mtim.tv_sec;
        }
    }
    return st.st_mtim.tv_sec;
}

bool SetTimes(int fd, const char* path, time_t lastWrite, time_t lastAccess) {
    struct timespec ts[2];
    ts[0].tv_sec = lastAccess;
    // -1 leaves that time unchanged via UTIME_OMIT. The path form follows symbolic links, since
    // its flags are 0.
    ts[0].tv_nsec = lastAccess == -1 ? UTIME_OMIT : 0;
    ts[1].tv_sec = lastWrite;
    ts[1].tv_nsec = lastWrite == -1 ? UTIME_OMIT : 0;
    return (path ? utimensat(AT_FDCWD, path, ts, 0) : futimens(fd, ts)) == 0;
}

}  // namespace

time_t FileGetTime(THandle h, TFileTimeKind kind) {
    struct stat st{};
    if (fstat(h, &st) != 0) return -1;
    return TimeOf(st, h, nullptr, kind);
}

time_t FileGetTimeByName(const std::string& path, TFileTimeKind kind) {
    struct stat st{};
    if (stat(path.c_str(), &st) != 0) return -1;
    return TimeOf(st, -1, path.c_str(), kind);
}

bool FileSetTime(THandle h, time_t lastWrite, time_t lastAccess) {
    return SetTimes(h, nullptr, lastWrite, lastAccess);
}

bool FileSetTimeByName(const std::string& path, time_t lastWrite, time_t lastAccess) {
    return SetTimes(-1, path.c_str(), lastWrite, lastAccess);
}

uint32_t FileGetDate(THandle h, TFileTimeKind kind) {
    time_t t = FileGetTime(h, kind);
    // A file whose time cannot be read gives 0, which is not a valid packed date.
    return t == -1 ? 0 : UnixToDosDateTime(t);
}

bool FileSetDate(THandle h, uint32_t dosDateTime) {
    time_t t = DosDateTimeToUnix(dosDateTime);
    if (t == -1) { errno = EINVAL; return false; }
    // Both the last write and the last access time are set to the one packed time.
    return FileSetTime(h, t, t);
}

bool FileSetDateByName(const std::string& path, uint32_t dosDateTime) {
    time_t t = DosDateTimeToUnix(dosDateTime);
    if (t == -1) { errno = EINVAL; return false; }
    return FileSetTimeByName(path, t, t);
}

// ------------------------------------------------------ directory search

struct TSearchRecData {
    // Owned by the record; the destructor closes it when the last FindHandle reference goes away.
    DIR* Dir = nullptr;
    std::string Folder;   // with a trailing separator, or "" for the current folder
    std::string Pattern;  // for glob matching; "" = every entry
    uint32_t ExcludeAttr = 0;
    ~TSearchRecData() {
        if (Dir) closedir(Dir);
    }
};

namespace {

// "*" any run, "?" one byte, everything else literal (case-sensitive).
bool GlobMatch(const char* pat, const char* name) {
    // Only the position after the most recent "*" is kept for backtracking. For "a*c" against
    // "abcc", the first "c" mismatch retries from the next byte of the name, and the match ends
    // true.
    const char* starPat = nullptr;
    const char* starName = nullptr;
    while (*name) {
        if (*pat == '*') {
            starPat = ++pat;
            starName = name;
        } else if (*pat == '?' || *pat == *name) {
            ++pat;
            ++name;
        } else if (starPat) {
            pat = starPat;
            name = ++starName;
        } else {
            return false;
        }
    }
    while (*pat == '*') ++pat;
    return *pat == 0;
}

// Fills the record for `name` in `folder`; false when it cannot be read.
bool FillRecord(const std::string& folder, const std::string& name, TSearchRec& sr) {
    std::string full = (folder.empty() ? std::string() : folder) + name;
    struct stat st{};
    // lstat detects the link, and stat then describes its target, so a link to a folder reports
    // faDirectory. A dangling link is skipped rather than listed.
    if (lstat(full.c_str(), &st) != 0) return false;
    bool link = S_ISLNK(st.st_mode);
    if (link && stat(full.c_str(), &st) != 0) return false;  // dangling
    sr.Name = name;
    sr.IsSymLink = link;
    sr.Attr = FileAttrFromMode(name, st.st_mode);
    // Folders, devices and links to them report size 0.
    sr.Size = S_ISREG(st.st_mode) ? static_cast<int64_t>(st.st_size) : 0;
    sr.TimeT = st.st_mtim.tv_sec;
    sr.Time = UnixToDosDateTime(sr.TimeT);
    return true;
}

int NextEntry(TSearchRec& sr) {
    TSearchRecData* d = sr.FindHandle.get();
    if (!d || !d->Dir) return ENOENT;
    for (;;) {
        // errno is cleared so that a NULL from readdir can be told apart: an error leaves errno
        // set, while the end of the folder leaves it 0.
        errno = 0;
        struct dirent* e = readdir(d->Dir);
        if (!e) return errno ? errno : ENOENT;
        const char* n = e->d_name;
        if (std::strcmp(n, ".") == 0 || std::strcmp(n, "..") == 0) continue;
        if (!d->Pattern.empty() && !GlobMatch(d->Pattern.c_str(), n)) continue;
        if (!FillRecord(d->Folder, n, sr)) continue;
        // An entry whose attributes include an excluded bit is skipped, not returned as an error.
        if (sr.Attr & d->ExcludeAttr) continue;
        return 0;
    }
}

}  // namespace

int FindFirst(const std::string& path, uint32_t attr, TSearchRec& sr) {
    FindClose(sr);
    std::string folder = ExtractFilePath(path);
    std::string pattern = ExtractFileName(path);
    // Only the hidden, system, volume and folder bits are filtered. An entry with one of them
    // appears only when `attr` asks for it, so attr 0 lists plain files alone.
    uint32_t exclude = ~attr & (faHidden | faSysFile | faVolumeID | faDirectory);
    if (pattern.empty()) return ENOENT;
    if (pattern.find_first_of("*?") == std::string::npos) {
        // One exact name: no directory stream needed.
        if (pattern == "." || pattern == ".." || !FillRecord(folder, pattern, sr)) return ENOENT;
        if (sr.Attr & exclude) return ENOENT;
        return 0;
    }
    auto d = std::make_shared<TSearchRecData>();
    d->Folder = folder;
    // Both "*" and "*.*" turn into an empty pattern that matches every entry, including names that
    // have no dot.
    d->Pattern = (pattern == "*" || pattern == "*.*") ? std::string() : pattern;
    d->ExcludeAttr = exclude;
    d->Dir = opendir(folder.empty() ? "." : folder.c_str());
    if (!d->Dir) return errno ? errno : ENOENT;
    sr.FindHandle = std::move(d);
    int r = NextEntry(sr);
    // When nothing matches, the stream is released at once, so the caller does not need to call
    // FindClose.
    if (r != 0) FindClose(sr);
    return r;
}

int FindNext(TSearchRec& sr) { return NextEntry(sr); }

void FindClose(TSearchRec& sr) { sr.FindHandle.reset(); }

bool GetFileInfo(const std::string& path, TSearchRec& sr) {
    std::string p = ExcludeTrailingPathDelimiter(path);
    if (p.empty()) return false;
    std::string name = BaseName(p);
    // The folder keeps its trailing separator, so FillRecord can append the name directly: "/a/b"
    // gives "/a/" and "b".
    std::string folder = p.size() > name.size() ? p.substr(0, p.size() - name.size()) : "";
    return FillRecord(folder, name, sr);
}

// ------------------------------------------------------ files and folders

bool FileExists(const std::string& path) {
    struct stat st{};
    return !path.empty() && stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool DirectoryExists(const std::string& path) {
    struct stat st{};
    return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsSymLink(const std::string& path) {
    struct stat st{};
    return lstat(ExcludeTrailingPathDelimiter(path).c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool DeleteFile(const std::string& path) {
    struct stat st{};
    // lstat is used so that a symbolic link to a folder is unlinked as a link, while a real folder
    // is refused with EISDIR.
    if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        return false;
    }
    return unlink(path.c_str()) == 0;
}

bool RemoveDir(const std::string& path) { return rmdir(path.c_str()) == 0; }

bool RenameFile(const std::string& oldName, const std::string& newName) {
    return rename(oldName.c_str(), newName.c_str()) == 0;
}

bool CreateDir(const std::string& path, mode_t perm) { return mkdir(path.c_str(), perm) == 0; }

bool ForceDirectories(const std::string& path, mode_t perm) {
    if (path.empty()) { errno = ENOENT; return false; }
    std::string full = IncludeTrailingPathDelimiter(ExpandFileName(path));
    // Tries mkdir on every prefix and ignores each failure, since existing levels fail with
    // EEXIST. Success is decided only by whether the full folder exists at the end.
    for (size_t i = 1; i < full.size(); ++i)
        if (full[i] == PathDelim) mkdir(full.substr(0, i).c_str(), perm);
    return DirectoryExists(full);
}

std::string GetCurrentDir() {
    std::string buf(4096, '\0');
    for (;;) {
        // getcwd writes a terminating NUL, and c_str cuts the buffer there; on ERANGE the buffer
        // doubles and the call is retried.
        if (getcwd(buf.data(), buf.size())) return std::string(buf.c_str());
        if (errno != ERANGE) return std::string();
        buf.resize(buf.size() * 2);
    }
}

bool SetCurrentDir(const std::string& dir) { return chdir(dir.c_str()) == 0; }

std::string ExpandFileName(const std::string& path) {
    if (path.empty()) return std::string();
    // Purely textual, with no symbolic links resolved. With a current folder of "/home",
    // "a/../b/./c/" becomes "/home/b/c/", and ".." at the root stays at the root.
    std::string full = path[0] == PathDelim ? path : GetCurrentDir() + PathDelim + path;
    bool trailing = full.back() == PathDelim;
    std::vector<std::string> parts;
    size_t i = 0;
    while (i < full.size()) {
        size_t j = full.find(PathDelim, i);
        if (j == std::string::npos) j = full.size();
        std::string part = full.substr(i, j - i);
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        i = j + 1;
    }
    std::string out;
    for (const auto& p : parts) out += PathDelim + p;
    if (out.empty()) return std::string(1, PathDelim);
    if (trailing) out += PathDelim;
    return out;
}

// ------------------------------------------------------------ path parts

std::string ExtractFilePath(const std::string& path) {
    size_t i = path.rfind(PathDelim);
    return i == std::string::npos ? std::string() : path.substr(0, i + 1);
}

std::string ExtractFileDir(const std::string& path) {
    size_t i = path.rfind(PathDelim);
    if (i == std::string::npos) return std::string();
    return i == 0 ? std::string(1, PathDelim) : path.substr(0, i);
}

std::string ExtractFileName(const std::string& path) {
    size_t i = path.rfind(PathDelim);
    return i == std::string::npos ? path : path.substr(i + 1);
}

std::string ExtractFileExt(const std::string& path) {
    size_t slash = path.rfind(PathDelim);
    size_t dot = path.rfind('.');
    // A dot in a folder name is ignored, so "x.d/file" has no extension. A leading dot counts, so
    // ".bashrc" is its own extension.
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
    return path.substr(dot);
}

std::string ChangeFileExt(const std::string& path, const std::string& ext) {
    // Replaces the extension if there is one and otherwise appends: "a.txt" with ".bak" gives
    // "a.bak", and "a" gives "a.bak".
    return path.substr(0, path.size() - ExtractFileExt(path).size()) + ext;
}

std::string IncludeTrailingPathDelimiter(const std::string& path) {
    if (path.empty() || path.back() == PathDelim) return path;
    return path + PathDelim;
}

std::string ExcludeTrailingPathDelimiter(const std::string& path) {
    // A lone "/" is kept so that the root does not become an empty path.
    if (path.size() > 1 && path.back() == PathDelim) return path.substr(0, path.size() - 1);
    return path;
}

// ------------------------------------------------- temporary files

std::string GetTempDir() {
    const char* env = std::getenv("TMPDIR");
    // TMPDIR is used only when it is an absolute path to an existing folder.
    if (env && *env == PathDelim && DirectoryExists(env))
        return IncludeTrailingPathDelimiter(env);
    return "/tmp/";
}

std::string CreateTempFile(const std::string& folder, const std::string& prefix) {
    if (folder.empty()) {
        errno = ENOENT;
        return std::string();
    }
    static constexpr char kChars[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    // One generator per thread, seeded with random_device output mixed with the process id.
    thread_local std::mt19937_64 rng{std::random_device{}() ^
                                     (static_cast<uint64_t>(getpid()) << 32)};
    std::string dir = IncludeTrailingPathDelimiter(folder);
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = dir + prefix;
        for (int i = 0; i < 6; ++i) name += kChars[rng() % (sizeof(kChars) - 1)];
        name += ".tmp";
        // O_EXCL makes creation fail if the name already exists, so an existing file is never
        // reused. The empty file is left in place and only its name is returned.
        int fd = open(name.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666);
        if (fd >= 0) {
            close(fd);
            return name;
        }
        // Only a name collision leads to another try; any other error ends the search with errno
        // left as set.
        if (errno != EEXIST) return std::string();
    }
    errno = EEXIST;
    return std::string();
}

// ------------------------------------------------------- working files

namespace {

// The process id that names working files. getpid() is a system call each
// time and a restore names one working file per entry, so the id is kept;
// a forked child takes its own afresh.
pid_t WorkFileOwnerId() {
    static std::atomic<pid_t> cached{0};
    static std::once_flag forkHook;
    // call_once registers the fork handler once per process, and the handler clears the cache in
    // the child.
    std::call_once(forkHook, [] { pthread_atfork(nullptr, nullptr, [] { cached.store(0); }); });
    pid_t id = cached.load(std::memory_order_relaxed);
    if (id == 0) {
        id = getpid();
        cached.store(id, std::memory_order_relaxed);
    }
    return id;
}

}  // namespace

std::string NewWorkFileName() {
    static constexpr char kChars[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    thread_local std::mt19937_64 rng{std::random_device{}() ^
                                     (static_cast<uint64_t>(getpid()) << 32)};
    // The name has the form marker, decimal pid, "-", six letters or digits, ".tmp";
    // IsWorkFileName accepts exactly this form.
    std::string name = kWorkFileMarker + std::to_string(WorkFileOwnerId()) + "-";
    for (int i = 0; i < 6; ++i) name += kChars[rng() % (sizeof(kChars) - 1)];
    return name + ".tmp";
}

int CreateWorkFile(const std::string& folder, std::string& name, mode_t mode) {
    name.clear();
    if (folder.empty()) {
        errno = ENOENT;
        return -1;
    }
    const std::string dir = IncludeTrailingPathDelimiter(folder);
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string candidate = dir + NewWorkFileName();
        // O_NOFOLLOW refuses a symbolic link at the final name. On success the caller owns the
        // returned descriptor and must close it.
        int fd = open(candidate.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC | O_NOFOLLOW, mode);
        if (fd >= 0) {
            name = candidate;
            return fd;
        }
        if (errno != EEXIST) return -1;
    }
    errno = EEXIST;
    return -1;
}

bool IsWorkFileName(const std::string& fileName, pid_t* pid) {
    const size_t markerLen = std::strlen(kWorkFileMarker);
    if (fileName.compare(0, markerLen, kWorkFileMarker) != 0) return false;
    size_t p = markerLen;
    uint64_t value = 0;
    const size_t digits = p;
    // At most ten digits are read, and the value must fit a positive pid: 1..0x7FFFFFFF.
    while (p < fileName.size() && fileName[p] >= '0' && fileName[p] <= '9' && p - digits < 10)
        value = value * 10 + static_cast<uint64_t>(fileName[p++] - '0');
    if (p == digits || value == 0 || value > 0x7FFFFFFF) return false;
    // After the digits, exactly eleven bytes must remain: "-", six letters or digits, and ".tmp".
    // For marker+"1234-Ab3xYz.tmp", pid is 1234.
    if (p + 1 + 6 + 4 != fileName.size() || fileName[p] != '-') return false;
    for (size_t i = p + 1; i < p + 7; ++i)
        if (!std::isalnum(static_cast<unsigned char>(fileName[i]))) return false;
    if (fileName.compare(p + 7, 4, ".tmp") != 0) return false;
    if (pid != nullptr) *pid = static_cast<pid_t>(value);
    return true;
}

namespace {

// kill with signal 0 only checks the pid; EPERM means the process exists but belongs to another
// user, so it counts as running.
bool ProcessRuns(pid_t pid) { return kill(pid, 0) == 0 || errno == EPERM; }

int RemoveStaleIn(const std::string& folder, bool recursive, int depth) {
    // The depth limit bounds recursion in very deep trees.
    if (depth > 256) return 0;
    DIR* d = opendir(folder.c_str());
    if (d == nullptr) return 0;
    std::vector<std::string> subfolders;
    int removed = 0;
    const std::string dir = IncludeTrailingPathDelimiter(folder);
    const uid_t me = geteuid();
    while (dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        const std::string full = dir + name;
        pid_t pid = 0;
        const bool work = IsWorkFileName(name, &pid);
        // Other names are skipped without a stat call, unless recursion needs to know whether they
        // are folders; DT_UNKNOWN means the file system did not report the type.
        if (!work && (!recursive || (e->d_type != DT_DIR && e->d_type != DT_UNKNOWN))) continue;
        struct stat st{};
        // lstat means a symbolic link to a folder is not followed into.
        if (lstat(full.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            if (recursive) subfolders.push_back(full);
            continue;
        }
        // Only regular files owned by the effective user are removed, and only when their pid is
        // neither this process nor a running one.
        if (work && S_ISREG(st.st_mode) && st.st_uid == me && pid != WorkFileOwnerId() && !ProcessRuns(pid) &&
            unlink(full.c_str()) == 0)
            ++removed;
    }
    closedir(d);
    // Subfolders are visited after the stream is closed, so at most one folder stream is open at a
    // time.
    for (const std::string& sub : subfolders) removed += RemoveStaleIn(sub, true, depth + 1);
    return removed;
}

}  // namespace

std::string ResolveSymlinks(const std::string& path) {
    std::string cur = path;
    // Follows at most 40 links. If the limit runs out or readlink fails, the original path comes
    // back unchanged.
    for (int hop = 0; hop < 40; ++hop) {
        struct stat st{};
        if (lstat(cur.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return cur;
        // Links that report size 0 get a 4096-byte buffer. The extra byte shows truncation: a
        // result that fills the buffer is rejected.
        std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 4096) + 1, '\0');
        const ssize_t n = readlink(cur.c_str(), target.data(), target.size());
        if (n <= 0 || static_cast<size_t>(n) >= target.size()) return path;
        target.resize(static_cast<size_t>(n));
        // A relative target is resolved against the folder that holds the link.
        cur = target[0] == PathDelim ? target : ExtractFilePath(cur) + target;
    }
    return path;
}

int RemoveStaleWorkFiles(const std::string& folder, bool recursive) {
    if (folder.empty()) return 0;
    return RemoveStaleIn(ExcludeTrailingPathDelimiter(folder), recursive, 0);
}

// ------------------------------------------------------- volumes

namespace {

struct TFsKind {
    unsigned long Magic;
    const char* Name;
    int DriveType;
};

// Maps the f_type value from statfs to a file system name and a drive type.
constexpr TFsKind kFsKinds[] = {
    {0xEF53, "ext4", DRIVE_FIXED},          {0x9123683E, "btrfs", DRIVE_FIXED},
    {0x58465342, "xfs", DRIVE_FIXED},       {0x2FC12FC1, "zfs", DRIVE_FIXED},
    {0x794C7630, "overlay", DRIVE_FIXED},   {0x4D44, "vfat", DRIVE_FIXED},
    {0x2011BAB0, "exfat", DRIVE_FIXED},     {0x5346544E, "ntfs", DRIVE_FIXED},
    {0x65735546, "fuse", DRIVE_FIXED},      {0x01021994, "tmpfs", DRIVE_RAMDISK},
    {0x858458F6, "ramfs", DRIVE_RAMDISK},   {0x6969, "nfs", DRIVE_REMOTE},
    {0x517B, "smb", DRIVE_REMOTE},          {0xFF534D42, "cifs", DRIVE_REMOTE},
    {0xFE534D42, "smb2", DRIVE_REMOTE},     {0x01021997, "9p", DRIVE_REMOTE},
    {0x9660, "iso9660", DRIVE_CDROM},       {0x15013346, "udf", DRIVE_CDROM},
};

}  // namespace

bool GetVolumeInfo(const std::string& path, TVolumeInfo& info) {
    // The nearest existing ancestor is used, so a target folder that does not exist yet still
    // reports the volume it would be created on.
    std::string p = NearestExisting(path);
    struct statvfs vfs{};
    struct statfs fs{};
    if (statvfs(p.c_str(), &vfs) != 0 || statfs(p.c_str(), &fs) != 0) return false;
    info = TVolumeInfo{};
    // f_bavail counts blocks available to unprivileged users, so FreeBytes can be less than the
    // space actually unused.
    info.FreeBytes = static_cast<int64_t>(vfs.f_bavail) * static_cast<int64_t>(vfs.f_frsize);
    info.TotalBytes = static_cast<int64_t>(vfs.f_blocks) * static_cast<int64_t>(vfs.f_frsize);
    info.ReadOnlyMount = (vfs.f_flag & ST_RDONLY) != 0;
    info.Serial = static_cast<uint32_t>(vfs.f_fsid);
    // When the file system id is 0, the device number is used as the serial.
    if (info.Serial == 0) {
        struct stat st{};
        if (stat(p.c_str(), &st) == 0) info.Serial = static_cast<uint32_t>(st.st_dev);
    }
    info.FileSystem = "unknown";
    info.DriveType = DRIVE_FIXED;
    // Only the low 32 bits are compared; a type that is not in the table stays "unknown" and
    // counts as a fixed drive.
    auto magic = static_cast<unsigned long>(fs.f_type) & 0xFFFFFFFFul;
    for (const auto& k : kFsKinds)
        if (k.Magic == magic) {
            info.FileSystem = k.Name;
            info.DriveType = k.DriveType;
        }
    return true;
}

bool IsFolderWritable(const std::string& folder) {
    // Creates and removes a real file, so the answer reflects permissions, mount flags and quotas
    // alike.
    std::string name = CreateTempFile(folder, "qbl");
    return !name.empty() && unlink(name.c_str()) == 0;
}

bool SameDrive(const std::string& a, const std::string& b) {
    struct stat sa{}, sb{};
    // Compares the device numbers of the nearest existing ancestors, so paths that do not exist
    // yet can be compared.
    return stat(NearestExisting(a).c_str(), &sa) == 0 &&
           stat(NearestExisting(b).c_str(), &sb) == 0 && sa.st_dev == sb.st_dev;
}

std::vector<std::string> GetLogicalDrives() { return {"/"}; }

// ------------------------------------------------------------- errors

int GetLastError() { return errno; }
void SetLastError(int code) { errno = code; }
// A full disk, an exhausted quota and a file past its size limit all count as disk full.
bool IsDiskFullError(int code) { return code == ENOSPC || code == EDQUOT || code == EFBIG; }
std::string SysErrorMessage(int code) {
    char buf[256];
    // The returned pointer is copied, whether it points into buf or to a static message.
    return std::string(strerror_r(code, buf, sizeof buf));
}

bool ReadWholeFile(const std::string& path, size_t maxBytes, std::string& text, std::string& error) {
    text.clear();
    // O_NONBLOCK keeps a FIFO from hanging the open; the regular-file check below then rejects it.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return error = std::string("cannot open: ") + std::strerror(errno), false;
    // The guard closes the descriptor on every return path below.
    TFileHandle guard(fd);
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return error = "not a regular file", false;
    // The size is checked before reading, and the text size is checked again after each chunk.
    if (static_cast<uint64_t>(st.st_size) > maxBytes)
        return error = "too large (" + std::to_string(st.st_size) + " bytes)", false;
    text.reserve(static_cast<size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        // An interrupted read is retried; any other error discards the text read so far with an
        // error message.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return error = std::string("read error: ") + std::strerror(errno), false;
        if (n == 0) return true;
        text.append(buf, static_cast<size_t>(n));
        // The file may grow while it is read.
        if (text.size() > maxBytes) return error = "too large", false;
    }
}

}  // namespace corvaline
