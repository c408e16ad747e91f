// File-system services for the engine on Linux: file handles with 64-bit
// sizes, attributes in the classic DOS/Windows bit values, directory search,
// file times, temporary files, volume information and path helpers.
//
// Every routine reports failure through its return value (-1, false, an
// empty string or a non-zero code) and leaves the reason in errno
// (`GetLastError()`); none of them throws.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace corvaline {

constexpr char PathDelim = '/';

// ------------------------------------------------------------ attributes
// The attribute bits the engine stores in archives and filters on. On Linux
// they are derived from the file's mode and name (see FileGetAttr).
constexpr uint32_t faReadOnly = 0x01;
constexpr uint32_t faHidden = 0x02;
constexpr uint32_t faSysFile = 0x04;
constexpr uint32_t faVolumeID = 0x08;
constexpr uint32_t faDirectory = 0x10;
constexpr uint32_t faArchive = 0x20;
constexpr uint32_t faNormal = 0x80;
constexpr uint32_t faCompressed = 0x800;
constexpr uint32_t faNotContentIndexed = 0x2000;
constexpr uint32_t faEncrypted = 0x4000;
constexpr uint32_t faAnyFile = 0x3F;

// Attributes of an entry from its lstat/stat mode and its file name:
// directory 0x10 for directories, read-only 0x01 when the owner may not
// write, hidden 0x02 when the name starts with "." (not "." or ".."),
// archive 0x20 for regular files; devices, pipes and sockets get system
// 0x04 instead, so the default scan filters leave them out.
uint32_t FileAttrFromMode(const std::string& name, mode_t mode);
// Attributes of a path (following symbolic links), or -1 when it cannot
// be read.
int32_t FileGetAttr(const std::string& path);
// Only the read-only bit has an effect: set, it clears every write bit;
// clear, it restores the owner's write bit.
bool FileSetAttr(const std::string& path, uint32_t attr);

// ---------------------------------------------------------- file handles
using THandle = int;
constexpr THandle INVALID_HANDLE_VALUE = -1;

// Access and disposition values of the classic file-creation call.
constexpr uint32_t GENERIC_READ = 0x80000000u;
constexpr uint32_t GENERIC_WRITE = 0x40000000u;
constexpr uint32_t CREATE_NEW = 1;         // fails when the file exists
constexpr uint32_t CREATE_ALWAYS = 2;      // creates or truncates
constexpr uint32_t OPEN_EXISTING = 3;      // fails when missing
constexpr uint32_t OPEN_ALWAYS = 4;        // opens or creates
constexpr uint32_t TRUNCATE_EXISTING = 5;  // opens and truncates, fails when missing

// Opens with an access mask (GENERIC_READ | GENERIC_WRITE) and a
// disposition; new files get mode `perm` less the umask. Folders are
// refused (EISDIR), and so are pipes and sockets (EINVAL; opening one never
// blocks). Returns INVALID_HANDLE_VALUE on failure.
THandle FileOpenEx(const std::string& name, uint32_t access, uint32_t disposition,
                   mode_t perm = 0666);

// Short forms: open modes 0 read, 1 write, 2 read/write.
constexpr int fmOpenRead = 0;
constexpr int fmOpenWrite = 1;
constexpr int fmOpenReadWrite = 2;
THandle FileOpen(const std::string& name, int mode);
// Creates or truncates for read/write.
THandle FileCreate(const std::string& name, mode_t perm = 0666);

// Reads up to `count` bytes (retrying on EINTR, looping until `count` bytes
// or end of file); returns the number read, or -1.
int64_t FileRead(THandle h, void* buffer, int64_t count);
// Writes all `count` bytes; returns `count`, or -1 (a short write sets
// errno, e.g. ENOSPC).
int64_t FileWrite(THandle h, const void* buffer, int64_t count);
// origin 0 = from start, 1 = from current, 2 = from end; returns the new
// position, or -1.
int64_t FileSeek(THandle h, int64_t offset, int origin);
int64_t FileGetSize(THandle h);               // -1 on failure
bool FileTruncate(THandle h, int64_t size);   // sets the size
bool FileSetEnd(THandle h);                   // truncates at the current position
bool FileFlush(THandle h);
bool FileClose(THandle h);                    // INVALID_HANDLE_VALUE: false, no-op

// Owns a handle and closes it when it goes out of scope.
class TFileHandle {
public:
    TFileHandle() = default;
    explicit TFileHandle(THandle h) : FHandle(h) {}
    ~TFileHandle() { Close(); }
    TFileHandle(TFileHandle&& o) noexcept : FHandle(o.Release()) {}
    TFileHandle& operator=(TFileHandle&& o) noexcept;
    TFileHandle(const TFileHandle&) = delete;
    TFileHandle& operator=(const TFileHandle&) = delete;

    THandle Get() const { return FHandle; }
    bool Valid() const { return FHandle != INVALID_HANDLE_VALUE; }
    THandle Release() { THandle h = FHandle; FHandle = INVALID_HANDLE_VALUE; return h; }
    bool Close();

private:
    THandle FHandle = INVALID_HANDLE_VALUE;
};

// ------------------------------------------------------------ file times
enum TFileTimeKind : uint8_t { ftkCreation, ftkLastWrite, ftkLastAccess };

// A file time in UTC seconds since 1970 (time_t); -1 on failure. The
// creation time is the birth time where the file system keeps one, else
// the last-write time.
time_t FileGetTime(THandle h, TFileTimeKind kind);
time_t FileGetTimeByName(const std::string& path, TFileTimeKind kind);
// Sets last-write (and access) time; -1 leaves that time unchanged.
bool FileSetTime(THandle h, time_t lastWrite, time_t lastAccess = -1);
bool FileSetTimeByName(const std::string& path, time_t lastWrite, time_t lastAccess = -1);
// The same as packed DOS date/time in local time (date high word).
// FileGetDate returns 0 on failure; FileSetDate fails on an invalid value.
uint32_t FileGetDate(THandle h, TFileTimeKind kind = ftkLastWrite);
bool FileSetDate(THandle h, uint32_t dosDateTime);
bool FileSetDateByName(const std::string& path, uint32_t dosDateTime);

// ------------------------------------------------------ directory search
struct TSearchRecData;  // the open directory stream behind a search

// One entry found by FindFirst/FindNext.
struct TSearchRec {
    std::string Name;      // file name without path
    int64_t Size = 0;      // 64-bit size (0 for directories)
    uint32_t Attr = 0;     // attribute bits as FileAttrFromMode
    uint32_t Time = 0;     // last write, packed DOS date/time, local time
    time_t TimeT = 0;      // last write, UTC seconds
    bool IsSymLink = false;  // the entry itself is a symbolic link (to a file or a directory)
    std::shared_ptr<TSearchRecData> FindHandle;
};

// Searches `path` = folder + "/" + pattern. The pattern "*" or "*.*" lists
// every entry; a pattern with "*" or "?" lists the entries whose names
// match it (case-sensitively, "*" any run, "?" one byte); any other
// pattern looks up that exact name. Entries come in readdir order; "." and
// ".." are never returned. Symbolic links are followed for size, time and
// attributes; a dangling link is skipped.
// `attr` selects like the classic call: entries having hidden, system,
// volume or directory bits that are not in `attr` are left out (0 = plain
// files only, faAnyFile = everything).
// Returns 0 and fills `sr` on success, else an errno value (ENOENT when
// nothing matches). FindClose releases the search (also done when the
// record is destroyed or reused).
int FindFirst(const std::string& path, uint32_t attr, TSearchRec& sr);
int FindNext(TSearchRec& sr);
void FindClose(TSearchRec& sr);

// Fills `sr` for one path without a search (follows symbolic links);
// false when it does not exist.
bool GetFileInfo(const std::string& path, TSearchRec& sr);

// ------------------------------------------------------ files and folders
bool FileExists(const std::string& path);       // exists and is not a directory
bool DirectoryExists(const std::string& path);  // exists and is a directory (links followed)
bool IsSymLink(const std::string& path);        // the path itself is a symbolic link
bool DeleteFile(const std::string& path);       // unlink; never removes folders
bool RemoveDir(const std::string& path);        // empty folders only
// POSIX rename: replaces an existing target; fails across file systems
// (EXDEV).
bool RenameFile(const std::string& oldName, const std::string& newName);
bool CreateDir(const std::string& path, mode_t perm = 0777);
// Creates every missing folder of the path; true when it exists afterwards.
bool ForceDirectories(const std::string& path, mode_t perm = 0777);

std::string GetCurrentDir();  // without a trailing separator ("/" for the root)
bool SetCurrentDir(const std::string& dir);
// Makes a path absolute against the current folder and removes "." and
// ".." parts and doubled separators lexically (links are not resolved).
// A trailing separator is kept.
std::string ExpandFileName(const std::string& path);

// ------------------------------------------------------------ path parts
std::string ExtractFilePath(const std::string& path);  // up to and including the last "/"
std::string ExtractFileDir(const std::string& path);   // as above without the "/", except "/"
std::string ExtractFileName(const std::string& path);  // after the last "/"
std::string ExtractFileExt(const std::string& path);   // from the last "." of the name part, or ""
std::string ChangeFileExt(const std::string& path, const std::string& ext);
std::string IncludeTrailingPathDelimiter(const std::string& path);  // "" stays ""
std::string ExcludeTrailingPathDelimiter(const std::string& path);  // "/" stays "/"

// ------------------------------------------------- temporary files
// `$TMPDIR` when it names an existing folder, else "/tmp"; always with a
// trailing separator.
std::string GetTempDir();
// Creates a new empty file `folder/<prefix>XXXXXX.tmp` with a unique name
// (O_EXCL, mode 0666 less the umask, so a file later renamed into place
// gets the permissions of an ordinary new file). Returns its full name, or
// "" on failure.
std::string CreateTempFile(const std::string& folder, const std::string& prefix = "qbl");

// ------------------------------------------------------- working files
// Files the engine writes beside their final name and renames into place
// (the writer's new archive, the extraction's write-aside copy). Their
// names carry a marker and the creating process's id,
// ".qbl-<pid>-XXXXXX.tmp", so that a later run can tell its own leftovers
// of a killed run from anything else.
constexpr const char* kWorkFileMarker = ".qbl-";

// A fresh working-file name (without folder) for this process: random, so
// a caller creating it exclusively tries again when it is taken.
std::string NewWorkFileName();
// Creates a new working file in `folder` with `mode` (less the umask) from
// the start, 0600 unless the caller knows the file may be seen as it is
// written (O_CREAT | O_EXCL: nobody else can open it before). Returns the
// open descriptor (O_RDWR, close-on-exec) and sets `name` to its full
// path; -1 (errno set) on failure.
int CreateWorkFile(const std::string& folder, std::string& name, mode_t mode = 0600);
// True when `fileName` (without folder) has the working-file form; `pid`
// receives the id of the process that made it.
bool IsWorkFileName(const std::string& fileName, pid_t* pid = nullptr);
// Removes the working files in `folder` (and its sub-folders when
// `recursive`; symbolic links to folders are not followed) that are
// regular files owned by this user whose process no longer runs. Anything
// else is left alone. Returns the number of files removed.
int RemoveStaleWorkFiles(const std::string& folder, bool recursive);
// The file `path` names once symbolic links in its last part are followed
// (also to a target that does not exist yet); `path` itself when it is no
// link. A loop of links gives `path`.
std::string ResolveSymlinks(const std::string& path);

// ------------------------------------------------------- volumes
// Classic drive type codes.
constexpr int DRIVE_UNKNOWN = 0;
constexpr int DRIVE_NO_ROOT_DIR = 1;
constexpr int DRIVE_REMOVABLE = 2;
constexpr int DRIVE_FIXED = 3;
constexpr int DRIVE_REMOTE = 4;
constexpr int DRIVE_CDROM = 5;
constexpr int DRIVE_RAMDISK = 6;

struct TVolumeInfo {
    std::string Label;       // usually empty on Linux
    uint32_t Serial = 0;     // from the file-system id
    std::string FileSystem;  // "ext4", "tmpfs", "nfs", ... ("unknown" when not recognised)
    int DriveType = DRIVE_UNKNOWN;
    int64_t FreeBytes = 0;   // available to this user
    int64_t TotalBytes = 0;
    bool ReadOnlyMount = false;
};

// The file system holding `path` (or its nearest existing parent folder).
bool GetVolumeInfo(const std::string& path, TVolumeInfo& info);
// True when a "qbl" temporary file can be created and deleted in `folder`.
bool IsFolderWritable(const std::string& folder);

// Reads a regular file of at most `maxBytes` bytes whole into `text`,
// without blocking on a FIFO or following it into a device. False with the
// reason in `error` ("cannot open: ...", "not a regular file", "too large
// (N bytes)", "read error: ...").
bool ReadWholeFile(const std::string& path, size_t maxBytes, std::string& text, std::string& error);
// Both paths (or their nearest existing parents) lie on the same device.
bool SameDrive(const std::string& a, const std::string& b);
// The "drives" a whole-system scan visits: on Linux only "/".
std::vector<std::string> GetLogicalDrives();

// ------------------------------------------------------------- errors
int GetLastError();  // errno
void SetLastError(int code);
bool IsDiskFullError(int code);  // ENOSPC, EDQUOT, EFBIG
std::string SysErrorMessage(int code);

}  // namespace corvaline
