// File and drive services of the archive components: handle wrappers that
// report failures through the owning component, the drive check run before
// an archive is written, and the temporary streams in which the writer
// builds a new archive before it replaces the old one.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "archive/core/Qblgbls.h"
#include "archive/core/Qblstreams.h"
#include "platform/Classes.h"
#include "platform/FileSys.h"

namespace corvaline {

class TZipCommon;

// Chunk of the temporary streams' copies.
constexpr int64_t qblTempCopyChunk = 100000;

// ------------------------------------------------------ handle wrappers
// Share modes of the classic file-creation call (accepted and ignored:
// Linux has no mandatory share locks).
constexpr uint32_t FILE_SHARE_READ = 0x1;
constexpr uint32_t FILE_SHARE_WRITE = 0x2;
// Move methods of qblSetFilePointer.
constexpr int FILE_BEGIN = 0;
constexpr int FILE_CURRENT = 1;
constexpr int FILE_END = 2;

// Opens through the system; on failure reports 25235 through Component
// (FileName Name, empty ExtendedMsg, VolumeID "0"; no report when
// Component is null) and returns INVALID_HANDLE_VALUE.
THandle qblOpenFile(TZipCommon* Component, const std::string& Name, uint32_t Access,
                    uint32_t FlagsAndAttributes, uint32_t CreationDisposition, uint32_t ShareMode);
// Read access, open existing.
THandle qblOpenFileRead(TZipCommon* Component, const std::string& Name);
// Write access; Create: create or truncate, else create a new file only.
THandle qblOpenFileWrite(TZipCommon* Component, const std::string& Name, bool Create);
// Read and write access, open existing.
THandle qblOpenFileReadWrite(TZipCommon* Component, const std::string& Name);
// Clears the read-only attribute, opens for writing (open existing) and
// moves to the end; INVALID_HANDLE_VALUE when any step fails.
THandle qblOpenFileAppend(TZipCommon* Component, const std::string& Name);

int64_t qblGetFilePos(THandle Handle);  // -1 on failure
// False only when the move fails.
bool qblSetFilePointer(THandle Handle, int64_t Distance, int Method);
// The 64-bit size; 0 when it cannot be read.
int64_t qblGetFileSize(THandle Handle);
// Creation, last-write or last-access time as a packed DOS date/time in
// local time; 0 when it cannot be read.
uint32_t qblGetFileDate(THandle Handle, TDateMethod Method);

// ------------------------------------------------------------ drive check
using TDiskErrorEvent = std::function<void(TComponent* Sender, bool& Abort)>;

// The drive (on Linux: the file system holding a path) and its state.
class TDiskManager : public TComponent {
public:
    explicit TDiskManager(TComponent* AOwner = nullptr) : TComponent(AOwner) {}

    // Checks the file system that holds Path (the current folder for a
    // name without a folder): present, writeable (a "qbl" temporary file
    // can be created and deleted in the path's own folder) and readable.
    // Reports 25170 (not accessible), 25171 (write protected) or 25443
    // (the user gave up in a disk event) through Component->RaiseErrorStr
    // with FileName the drive, ExtendedMsg "0", VolumeID "0" (no report
    // when Component is null). A disk event answering Abort = false makes
    // the check try again. Exceptions inside are absorbed (result false).
    bool GetDriveInfo(const std::string& Path, TZipCommon* Component,
                      const TDiskErrorEvent& OnDiskInDrvErr, const TDiskErrorEvent& OnDiskWriteProtectErr);

    // Results of the last check.
    const std::string& Drive() const { return FDrive; }
    const std::string& VolumeLabel() const { return FVolumeLabel; }
    const std::string& SerialNumber() const { return FSerialNumber; }  // 8 hex digits
    const std::string& FileSystem() const { return FFileSystem; }
    int DiskNumber() const { return FDiskNumber; }  // from a "PKBACK# nnn" label, else 0
    int DriveType() const { return FDriveType; }
    const std::string& DriveTypeName() const { return FDriveTypeName; }
    int64_t FreeSpace() const { return FFreeSpace; }
    int64_t TotalSpace() const { return FTotalSpace; }
    bool IsRemovable() const { return FDriveType == DRIVE_REMOVABLE; }

    // The folder a path's drive check looks at.
    static std::string DriveOf(const std::string& Path);
    // Name of a drive type code ("Unknown", "None", "Floppy", "Fixed",
    // "Network", "CD-ROM", "RAM").
    static std::string DriveTypeNameOf(int DriveType);

private:
    bool Check(const std::string& Path, TZipCommon* Component, const TDiskErrorEvent& OnDiskInDrvErr,
               const TDiskErrorEvent& OnDiskWriteProtectErr);
    void Report(TZipCommon* Component, int Code);

    std::string FDrive;
    std::string FVolumeLabel;
    std::string FSerialNumber;
    std::string FFileSystem;
    int FDiskNumber = 0;
    int FDriveType = DRIVE_UNKNOWN;
    std::string FDriveTypeName = "Unknown";
    int64_t FFreeSpace = 0;
    int64_t FTotalSpace = 0;
};

// ------------------------------------------------------ temporary streams
// The writer's output file. In create mode (fmCreate) it is a new working
// file (CreateWorkFile: mode 0600 from the start, a name the next run
// recognises) in the folder of FinalName (of the file it names, when
// FinalName is a symbolic link) that Finish() puts in place of that file,
// with the permissions of the archive it replaces (those of a new file for
// a new archive). TempDir is no longer used: a shared temporary folder
// would expose the working copy. With any other mode it is FinalName
// itself, opened in that mode, and nothing is moved.
//
// Finish() replaces the archive atomically: on the same file system the
// temporary file is flushed and renamed over FinalName; across file systems
// it is first copied (in 100,000-byte chunks, with OnTmpFileProgress) into
// a new temporary file beside FinalName, which is then flushed and renamed
// over it. The old archive is never deleted first, so an interruption at
// any point leaves either the old or the new archive. The destructor never
// moves anything: it deletes the temporary file when Finish() was not
// called or failed (a half-written archive never replaces a good one).
class TTempFileStream : public TFileStream32 {
public:
    TTempFileStream(TZipCommon* Component, const std::string& FinalName, const std::string& TempDir,
                    uint32_t Mode);
    ~TTempFileStream() override;

    // Reading lowers the component's FBytesLeft and reports progress.
    int64_t Read(void* Buffer, int64_t Count) override;
    // Blocks of at most 100,000 bytes, messages processed before each,
    // stops early when the component's cancel flag is set; Count 0 copies
    // the whole source from its start.
    int64_t CopyFrom(TStream* Source, int64_t Count) override;

    // Puts the temporary file in place of FinalName: fires
    // OnTmpFileMoveBegin(FinalName, TempName), moves or copies, fires
    // OnTmpFileMoveEnd. Raises EFOpenError (text of 25235) when the final
    // file cannot be created, after reporting 25160 when the disk is full;
    // other errors pass on likewise. The temporary file is removed in
    // every case. Does nothing but remove it when the mode was cleared.
    void Finish();
    // Forget the final name: releasing the stream only deletes the
    // temporary file and leaves the archive untouched.
    void ClearMode() { FCreateMode = false; }

    const std::string& TempName() const { return FTempName; }
    const std::string& FinalName() const { return FFinalName; }
    bool CreateMode() const { return FCreateMode; }

private:
    void RemoveTemp();

    TZipCommon* FComponent;
    std::string FFinalName;
    std::string FTempName;
    bool FCreateMode = false;
};

// The writer's output in memory: Finish() writes it to FinalName
// atomically (a new temporary file beside FinalName, flushed and renamed
// over it) with OnTmpFileMoveBegin(FinalName, ""), OnTmpFileProgress and
// OnTmpFileMoveEnd.
class TTempMemStream : public TMemoryStream32 {
public:
    TTempMemStream(TZipCommon* Component, const std::string& FinalName, uint32_t Mode);

    int64_t Read(void* Buffer, int64_t Count) override;
    int64_t CopyFrom(TStream* Source, int64_t Count) override;
    void Finish();
    void ClearMode() { FCreateMode = false; }
    const std::string& FinalName() const { return FFinalName; }

private:
    TZipCommon* FComponent;
    std::string FFinalName;
    bool FCreateMode = false;
};

}  // namespace corvaline
