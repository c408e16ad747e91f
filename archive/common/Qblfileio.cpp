/*
 * Wraps file opening so that failures are reported through the owning component. Before anything
 * is written, it checks that the file system holding a path is present and writeable. It then puts
 * a finished archive in place of the old one. TDiskManager::Check loops on two user events until
 * the volume can be read and a probe file can be created and deleted, then records the volume's
 * label, serial, type and space. Both temporary streams end in Finish, which runs its move through
 * ReplaceArchive between the begin and end events; CopyIntoPlace writes a new sibling file, sets
 * its mode, flushes it and renames it over the final name.
 */
#include "archive/common/Qblfileio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "archive/common/Qblbase.h"
#include "archive/core/Err_msgs.h"

namespace corvaline {

// ------------------------------------------------------ handle wrappers
THandle qblOpenFile(TZipCommon* Component, const std::string& Name, uint32_t Access,
                    uint32_t /*FlagsAndAttributes*/, uint32_t CreationDisposition, uint32_t /*ShareMode*/) {
    THandle h = FileOpenEx(Name, Access, CreationDisposition);
    if (h == INVALID_HANDLE_VALUE) {
        // The error code is saved before RaiseErrorStr and put back afterwards, so the caller
        // still sees the open's own error and not one left behind by the report.
        const int err = GetLastError();
        if (Component != nullptr) Component->RaiseErrorStr(Name, "", "0", ecOpenError);
        SetLastError(err);
    }
    return h;
}

THandle qblOpenFileRead(TZipCommon* Component, const std::string& Name) {
    return qblOpenFile(Component, Name, GENERIC_READ, faAnyFile, OPEN_EXISTING, FILE_SHARE_READ);
}

THandle qblOpenFileWrite(TZipCommon* Component, const std::string& Name, bool Create) {
    return qblOpenFile(Component, Name, GENERIC_WRITE, 0, Create ? CREATE_ALWAYS : CREATE_NEW, 0);
}

THandle qblOpenFileReadWrite(TZipCommon* Component, const std::string& Name) {
    return qblOpenFile(Component, Name, GENERIC_READ | GENERIC_WRITE, faNormal, OPEN_EXISTING, FILE_SHARE_READ);
}

THandle qblOpenFileAppend(TZipCommon* Component, const std::string& Name) {
    // The normal attribute is set first so that a read-only file does not make the open fail; the
    // result of this step is not checked.
    FileSetAttr(Name, faNormal);
    THandle h = qblOpenFile(Component, Name, GENERIC_WRITE, faNormal, OPEN_EXISTING, 0);
    if (h == INVALID_HANDLE_VALUE) return h;
    // Origin 2 is the end of the file. A failed seek closes the handle, and unlike an open failure
    // it is not reported through Component.
    if (FileSeek(h, 0, 2) < 0) {
        FileClose(h);
        return INVALID_HANDLE_VALUE;
    }
    return h;
}

int64_t qblGetFilePos(THandle Handle) { return FileSeek(Handle, 0, 1); }

bool qblSetFilePointer(THandle Handle, int64_t Distance, int Method) {
    return FileSeek(Handle, Distance, Method) >= 0;
}

int64_t qblGetFileSize(THandle Handle) {
    const int64_t size = FileGetSize(Handle);
    // A failed size query returns a negative value, which becomes 0, so callers cannot tell an
    // empty file from an unreadable one.
    return size < 0 ? 0 : size;
}

uint32_t qblGetFileDate(THandle Handle, TDateMethod Method) {
    // Any method other than dtCreate or dtLastAccess reads the last-write time.
    const TFileTimeKind kind = Method == dtCreate ? ftkCreation : Method == dtLastAccess ? ftkLastAccess : ftkLastWrite;
    return FileGetDate(Handle, kind);
}

// ------------------------------------------------------------ drive check
namespace {

// The nearest folder of `path` that exists (the path itself when it is
// one); "" when none does.
std::string ExistingFolder(std::string folder) {
    // Walks up one folder at a time; for example, "/mnt/a/b/new" with only "/mnt/a" present
    // returns "/mnt/a".
    while (!folder.empty()) {
        if (DirectoryExists(folder)) return folder;
        const std::string parent = ExtractFileDir(ExcludeTrailingPathDelimiter(folder));
        // When the parent no longer changes, the top has been reached, and the loop stops instead
        // of spinning.
        if (parent == folder) break;
        folder = parent;
    }
    return {};
}

bool IsProtectionError(int err) { return err == EROFS || err == EACCES || err == EPERM; }

// True when the folder refuses a new file with a protection error, or a
// created one cannot be deleted. Other failures (a full disk, a missing
// folder) are not write protection; the write itself reports them.
bool WriteProtected(const std::string& folder, bool readOnlyMount) {
    if (readOnlyMount) return true;
    const std::string probe = ExistingFolder(folder);
    // With no existing folder to probe, protection cannot be shown, so the write itself is left to
    // fail.
    if (probe.empty()) return false;
    std::string tmp;
    const int fd = CreateWorkFile(probe, tmp);
    if (fd < 0) return IsProtectionError(GetLastError());
    ::close(fd);
    // A probe file that was created but cannot be deleted still counts as protection.
    return !DeleteFile(tmp);
}

}  // namespace

std::string TDiskManager::DriveOf(const std::string& Path) {
    // An empty path is checked against the current folder; otherwise the folder of the absolute
    // path is used.
    if (Path.empty()) return GetCurrentDir();
    return ExtractFileDir(ExpandFileName(Path));
}

std::string TDiskManager::DriveTypeNameOf(int DriveType) {
    switch (DriveType) {
        case DRIVE_NO_ROOT_DIR: return "None";
        case DRIVE_REMOVABLE: return "Floppy";
        case DRIVE_FIXED: return "Fixed";
        case DRIVE_REMOTE: return "Network";
        case DRIVE_CDROM: return "CD-ROM";
        case DRIVE_RAMDISK: return "RAM";
        default: return "Unknown";
    }
}

void TDiskManager::Report(TZipCommon* Component, int Code) {
    if (Component != nullptr) Component->RaiseErrorStr(FDrive, "0", "0", Code);
}

bool TDiskManager::GetDriveInfo(const std::string& Path, TZipCommon* Component,
                                const TDiskErrorEvent& OnDiskInDrvErr, const TDiskErrorEvent& OnDiskWriteProtectErr) {
    try {
        // Check may call user event handlers; anything they throw is turned into a false result
        // here.
        return Check(Path, Component, OnDiskInDrvErr, OnDiskWriteProtectErr);
    } catch (...) {
        return false;
    }
}

bool TDiskManager::Check(const std::string& Path, TZipCommon* Component, const TDiskErrorEvent& OnDiskInDrvErr,
                         const TDiskErrorEvent& OnDiskWriteProtectErr) {
    // FDrive is set before any report, because Report uses it as the file name.
    FDrive = DriveOf(Path);
    TVolumeInfo info;
    // No file system to be found for the path ("no disk in the drive").
    while (!GetVolumeInfo(FDrive, info)) {
        if (!OnDiskInDrvErr) {
            Report(Component, ecNotAccessible);
            return false;
        }
        // Abort starts as true, so a handler that leaves it untouched cancels instead of retrying
        // forever.
        bool abort = true;
        OnDiskInDrvErr(this, abort);
        if (abort) {
            Report(Component, ecUserCanceled);
            return false;
        }
    }
    while (WriteProtected(FDrive, info.ReadOnlyMount)) {
        if (!OnDiskWriteProtectErr) {
            Report(Component, ecWriteProtected);
            return false;
        }
        bool abort = true;
        OnDiskWriteProtectErr(this, abort);
        if (abort) {
            Report(Component, ecUserCanceled);
            return false;
        }
        // When the volume cannot be re-read after a retry, the read-only flag is cleared, so the
        // next pass relies on the probe file alone.
        if (!GetVolumeInfo(FDrive, info)) info.ReadOnlyMount = false;
    }
    // The volume information cannot be re-read after a retry here: there
    // is no dialog in the engine, so an unreadable volume is reported.
    if (!GetVolumeInfo(FDrive, info) || info.DriveType == DRIVE_NO_ROOT_DIR) {
        Report(Component, ecNotAccessible);
        return false;
    }
    FVolumeLabel = info.Label;
    char serial[16];
    // Zero-padded to eight hex digits; for example, serial 0x1A2B gives "00001A2B".
    std::snprintf(serial, sizeof serial, "%08X", info.Serial);
    FSerialNumber = serial;
    FFileSystem = info.FileSystem;
    FDiskNumber = 0;
    const std::string upper = UpperCase(FVolumeLabel);
    // A label is matched in upper case, so "pkback# 003" also matches: the part after the
    // eight-character prefix, "003", gives disk number 3.
    if (upper.rfind("PKBACK# ", 0) == 0) {
        const std::string digits = upper.substr(8);
        // At most nine digits keeps the value below 1,000,000,000, so stoi cannot overflow an int;
        // anything else leaves the number at 0.
        if (!digits.empty() && digits.size() <= 9 &&
            std::all_of(digits.begin(), digits.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
            FDiskNumber = std::stoi(digits);
    }
    FDriveType = info.DriveType;
    FDriveTypeName = DriveTypeNameOf(FDriveType);
    FFreeSpace = info.FreeBytes;
    FTotalSpace = info.TotalBytes;
    return true;
}

// ------------------------------------------------------ temporary streams
namespace {

// Makes a rename durable: flushes the folder that holds `path`.
void SyncFolderOf(const std::string& path) {
    std::string folder = ExtractFileDir(path);
    if (folder.empty()) folder = ".";
    // Opening the folder itself and syncing it makes the new directory entry written by a rename
    // persistent; failures are ignored.
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

// The folder a new file beside `finalName` goes to.
std::string FolderOf(const std::string& finalName) {
    std::string folder = ExtractFileDir(ExpandFileName(finalName));
    return folder.empty() ? std::string(".") : folder;
}

// The permissions a finished archive gets: those of the archive it
// replaces, or those of an ordinary new file (0666 less the umask).
mode_t FinalMode(const std::string& finalName) {
    struct stat st;
    if (::stat(finalName.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return st.st_mode & 07777;
    // umask can only be read by setting it, so it is set to 0 and restored at once; with umask 022
    // the result is 0644.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

// Thrown with the system error kept, so the caller can tell a full disk.
[[noreturn]] void FailOpen(int& lastError) {
    // lastError is filled before the throw so ReplaceArchive can check it for a full disk.
    lastError = GetLastError();
    throw EFOpenError(LoadStr(ecOpenError));
}

// Writes `size` bytes produced by `read(buffer, n)` into a new file beside
// FinalName, flushes it and renames it over FinalName. Progress goes to
// the component's OnTmpFileProgress after every chunk.
template <typename ReadChunk>
void CopyIntoPlace(TZipCommon* comp, TComponent* sender, const std::string& finalName, int64_t size,
                   ReadChunk read, int& lastError) {
    std::string sibling;
    TFileHandle out(CreateWorkFile(FolderOf(finalName), sibling));
    if (!out.Valid()) FailOpen(lastError);
    // The guard deletes the sibling on every exit by exception; it is disarmed only after the
    // rename has made the file the archive.
    struct RemoveSibling {
        const std::string& name;
        bool keep = false;
        ~RemoveSibling() {
            if (!keep) DeleteFile(name);
        }
    } guard{sibling};

    // At least one byte is allocated so the buffer is never empty for a zero-size copy; 250,000
    // bytes copy as 100,000, 100,000 and 50,000.
    std::vector<uint8_t> buffer(static_cast<size_t>(std::min<int64_t>(std::max<int64_t>(size, 1), qblTempCopyChunk)));
    int64_t done = 0;
    while (done < size) {
        const int64_t n = std::min<int64_t>(qblTempCopyChunk, size - done);
        // Messages are processed before each chunk so the application stays responsive during long
        // copies.
        Application->ProcessMessages();
        if (read(buffer.data(), n) != n) {
            lastError = GetLastError();
            throw EReadError();
        }
        if (FileWrite(out.Get(), buffer.data(), n) != n) {
            lastError = GetLastError();
            throw EWriteError();
        }
        done += n;
        if (comp != nullptr && comp->OnTmpFileProgress) {
            // The same percentage is passed as both progress values.
            const auto pct = static_cast<uint8_t>(CalcProgress64(done, size));
            comp->OnTmpFileProgress(sender, pct, pct);
        }
    }
    // The mode is set and the data flushed before the rename, so the file that appears under the
    // final name is already complete and carries its final permissions.
    if (::fchmod(out.Get(), FinalMode(finalName)) != 0 || !FileFlush(out.Get()) || !out.Close()) {
        lastError = GetLastError();
        throw EWriteError();
    }
    if (!RenameFile(sibling, finalName)) FailOpen(lastError);
    guard.keep = true;
    SyncFolderOf(finalName);
}

// Runs `move` between the begin and end events; a failure with a full
// disk is reported as 25160 before the exception passes on.
template <typename Move>
void ReplaceArchive(TZipCommon* comp, const std::string& finalName, const std::string& tempName, Move move) {
    // lastError stays 0 unless the move records a system error, so only failures with a known
    // full-disk error are reported as ecDiskFull.
    int lastError = 0;
    try {
        if (comp != nullptr && comp->OnTmpFileMoveBegin) comp->OnTmpFileMoveBegin(comp, finalName, tempName);
        move(lastError);
        if (comp != nullptr && comp->OnTmpFileMoveEnd) comp->OnTmpFileMoveEnd(comp);
    } catch (...) {
        if (comp != nullptr && IsDiskFullError(lastError)) comp->RaiseErrorStr(finalName, "", "0", ecDiskFull);
        // The exception is always rethrown after the optional report, and OnTmpFileMoveEnd is
        // skipped.
        throw;
    }
}

}  // namespace

TTempFileStream::TTempFileStream(TZipCommon* Component, const std::string& FinalName, const std::string& TempDir,
                                 uint32_t Mode)
    : FComponent(Component), FFinalName(FinalName) {
    if (Component != nullptr) SetCancelPtr(Component->CancelPtr());
    if (Mode == fmCreate) {
        // The working copy lies beside the archive (beside the file a
        // symbolic link names), private to this user from its first moment;
        // a shared temporary folder would expose it to other accounts.
        (void)TempDir;
        FCreateMode = true;
        // Resolving the link here means Finish renames over the file the link names and the link
        // itself stays in place.
        FFinalName = ResolveSymlinks(FinalName);
        FHandle = CreateWorkFile(FolderOf(FFinalName), FTempName);
        if (FHandle < 0) {
            FOpenError = GetLastError();
            // The name is cleared so the destructor deletes nothing that this stream did not
            // create.
            FTempName.clear();
            return;
        }
        FFileName = FTempName;
    } else {
        // In any other mode FTempName stays empty, so neither the destructor nor Finish can delete
        // FinalName.
        Open(FinalName, Mode);
    }
}

TTempFileStream::~TTempFileStream() { RemoveTemp(); }

void TTempFileStream::RemoveTemp() {
    if (FTempName.empty()) return;
    Close();
    DeleteFile(FTempName);
    FTempName.clear();
}

int64_t TTempFileStream::Read(void* Buffer, int64_t Count) {
    const int64_t n = THandleStream32::Read(Buffer, Count);
    if (FComponent != nullptr && n > 0) {
        // FBytesLeft is lowered only when bytes were actually read; a zero or failed read leaves
        // progress unchanged.
        FComponent->FBytesLeft -= n;
        FComponent->doBranchProgress(Position(), GetSize(), FComponent->FProgressTotal);
    }
    return n;
}

int64_t TTempFileStream::CopyFrom(TStream* Source, int64_t Count) {
    return CopyChunked(Source, Count, qblTempCopyChunk, FCancel);
}

void TTempFileStream::Finish() {
    // When there is nothing to move, or the working file is not open, the temporary file is just
    // discarded.
    if (!FCreateMode || FFinalName.empty() || FTempName.empty() || !IsOpen()) {
        RemoveTemp();
        return;
    }
    // The cleanup guard runs on success and on exceptions; after a successful rename FTempName is
    // already empty, so RemoveTemp does nothing.
    struct Cleanup {
        TTempFileStream& s;
        ~Cleanup() { s.RemoveTemp(); }
    } cleanup{*this};

    ReplaceArchive(FComponent, FFinalName, FTempName, [this](int& lastError) {
        if (::fchmod(FHandle, FinalMode(FFinalName)) != 0 || !FileFlush(FHandle)) {
            lastError = GetLastError();
            throw EWriteError();
        }
        if (SameDrive(FTempName, FolderOf(FFinalName))) {
            // One file system: an atomic rename replaces the old archive.
            Close();
            if (RenameFile(FTempName, FFinalName)) {
                FTempName.clear();
                SyncFolderOf(FFinalName);
                return;
            }
            // EXDEV means the two names are on different file systems after all, so the temporary
            // file is reopened and the code falls through to the copy; any other rename error is
            // raised at once.
            if (GetLastError() != EXDEV) FailOpen(lastError);
            Open(FTempName, fmOpenRead);
            if (!IsOpen()) FailOpen(lastError);
        }
        const int64_t size = GetSize();
        if (FComponent != nullptr) {
            FComponent->FProgressTotal = size;
            FComponent->FCurrentFileSize = size;
        }
        // Reading starts again from the beginning because the write left the position at the end.
        Seek(0, soBeginning);
        CopyIntoPlace(FComponent, FComponent, FFinalName, size,
                      [this](void* b, int64_t n) { return THandleStream32::Read(b, n); }, lastError);
    });
}

// ------------------------------------------------------- TTempMemStream
TTempMemStream::TTempMemStream(TZipCommon* Component, const std::string& FinalName, uint32_t Mode)
    : FComponent(Component) {
    if (Component != nullptr) SetCancelPtr(Component->CancelPtr());
    if (Mode == fmCreate) {
        FCreateMode = true;
        FFinalName = FinalName;
    }
}

int64_t TTempMemStream::Read(void* Buffer, int64_t Count) {
    const int64_t n = TMemoryStream32::Read(Buffer, Count);
    if (FComponent != nullptr && n > 0) {
        FComponent->FBytesLeft -= n;
        FComponent->doBranchProgress(Position(), GetSize(), FComponent->FProgressTotal);
    }
    return n;
}

int64_t TTempMemStream::CopyFrom(TStream* Source, int64_t Count) {
    return CopyChunked(Source, Count, qblTempCopyChunk, FCancel);
}

void TTempMemStream::Finish() {
    if (!FCreateMode || FFinalName.empty()) return;
    // Links are resolved at finish time, so the target's folder receives the sibling file and the
    // rename replaces the target.
    FFinalName = ResolveSymlinks(FFinalName);
    ReplaceArchive(FComponent, FFinalName, "", [this](int& lastError) {
        const int64_t size = GetSize();
        if (FComponent != nullptr) {
            FComponent->FProgressTotal = size;
            FComponent->FCurrentFileSize = size;
        }
        int64_t at = 0;
        CopyIntoPlace(
            FComponent, FComponent, FFinalName, size,
            [this, &at](void* b, int64_t n) {
                // The lambda reads the memory block sequentially with its own offset;
                // CopyIntoPlace never asks for more than size bytes, so at stays within the block.
                std::memcpy(b, FMemory + at, static_cast<size_t>(n));
                at += n;
                return n;
            },
            lastError);
    });
}

}  // namespace corvaline
