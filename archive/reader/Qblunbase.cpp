#include "archive/reader/Qblunbase.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "archive/core/Err_msgs.h"
#include "archive/crypto/Qblcrypt.h"
#include "archive/reader/Qblunread.h"
#include "platform/FileSys.h"

namespace corvaline {

// The local-time offset that DosToUnixTime keeps for one hour of dates,
// per thread: readers on different threads never share it.
static thread_local uint32_t gCachedHour = 0;  // packed date and hour of the kept offset (0: none)
static thread_local long gCachedOffset = 0;

// ------------------------------------------------------------ entry list

bool TUnBaseHeaderObj::AddItem(const TUnBaseFileInfo& Location, const uint8_t* Central, int Length,
                               const std::string& Name) {
    const size_t n = FLocations.size(), c = FCentral.size();
    try {
        int32_t index = -1;
        if (Central != nullptr && Length > 0) {
            std::array<uint8_t, kCentralSize> rec{};
            std::memcpy(rec.data(), Central, static_cast<size_t>(std::min(Length, kCentralSize)));
            FCentral.push_back(rec);
            index = static_cast<int32_t>(c);
        }
        FLocations.push_back(Location);
        FCentralIndex.push_back(index);
        FNames.push_back(Name);
        return true;
    } catch (const std::bad_alloc&) {
        // The lists stay as they were.
        FCentral.resize(c);
        FLocations.resize(n);
        FCentralIndex.resize(n);
        FNames.resize(n);
        return false;
    }
}

const uint8_t* TUnBaseHeaderObj::CentralData(int Index) const {
    const int32_t i = FCentralIndex[static_cast<size_t>(Index)];
    return i < 0 ? nullptr : FCentral[static_cast<size_t>(i)].data();
}

void TUnBaseHeaderObj::CLEAR_LIST() {
    std::vector<TUnBaseFileInfo>().swap(FLocations);
    std::vector<std::array<uint8_t, kCentralSize>>().swap(FCentral);
    std::vector<int32_t>().swap(FCentralIndex);
    std::vector<std::string>().swap(FNames);
}

// ------------------------------------------------------------ output stream

// The data of a disk entry go through this stream into its output file.
class TExtractOutStream : public TStream32 {
public:
    explicit TExtractOutStream(TSafeOutFile& File) : FFile(File) {}
    int64_t Read(void*, int64_t) override { return 0; }
    int64_t Write(const void* Buffer, int64_t Count) override { return FFile.Write(Buffer, Count); }
    int64_t Seek(int64_t Offset, TSeekOrigin Origin) override {
        if (FFile.Handle() < 0) return -1;
        const int whence = Origin == soBeginning ? SEEK_SET : Origin == soCurrent ? SEEK_CUR : SEEK_END;
        return static_cast<int64_t>(::lseek(FFile.Handle(), static_cast<off_t>(Offset), whence));
    }

private:
    TSafeOutFile& FFile;
};

namespace {

bool PathExists(const std::string& Path) {
    struct stat st;
    return !Path.empty() && ::lstat(Path.c_str(), &st) == 0;
}

}  // namespace

// ------------------------------------------------------------ TUnBase

TUnBase::TUnBase(TComponent* AOwner) : TZipCommon(AOwner) {}

TUnBase::~TUnBase() = default;

void TUnBase::SetArchiveFile(const std::string& Name) { TRegisterQuorbel::SetArchiveFile(Name); }

// ---- operations

int TUnBase::Extract() {
    FExtractTarget = etDisk;
    return RunOnArchiveFile(nullptr);
}

int TUnBase::ExtractStreamToDisk(TStream& Stream) {
    FExtractTarget = etDisk;
    try {
        FArcType = GetArcType(Stream);
        if (!IsArcValid(FArcType)) return 0;
        TArchiveReadStream arc(Stream);
        return Execute(arc, nullptr);
    } catch (...) {
        return 0;
    }
}

int TUnBase::ExtractToMemoryStream(TDecompMemoryStream& Stream) {
    FExtractTarget = etMemoryStream;
    FMemoryTarget = &Stream;
    const int n = RunOnArchiveFile(&Stream);
    FMemoryTarget = nullptr;
    return n;
}

int TUnBase::ExtractToFileStream(const std::string& Name, TStream32& Stream) {
    FExtractTarget = etFileStream;
    const TStringList saved = FFileSpec;  // the one entry, for this run only
    FFileSpec = TStringList{Name};
    const int n = RunOnArchiveFile(&Stream);
    FFileSpec = saved;
    return n;
}

int TUnBase::ExtractToPointer(const std::string& Name, void* Memory, int64_t Size) {
    FExtractTarget = etPointer;
    const TStringList saved = FFileSpec;
    FFileSpec = TStringList{Name};
    FExtractPtr = static_cast<uint8_t*>(Memory);
    FExtractPtrLeft = Memory ? Size : 0;
    const int n = RunOnArchiveFile(nullptr);
    FFileSpec = saved;
    FExtractPtr = nullptr;
    FExtractPtrLeft = 0;
    return n;
}

int TUnBase::ExtractToNul() {
    FExtractTarget = etNul;
    return RunOnArchiveFile(nullptr);
}

int TUnBase::ExtractToVerify() {
    FExtractTarget = etVerify;
    return RunOnArchiveFile(nullptr);
}

// ---- the run

int TUnBase::RunOnArchiveFile(TStream* OutStream) {
    try {
        if (FArchiveFile.empty()) {
            RaiseErrorStr("", "", "0", ecFileNotFound);
            return 0;
        }
        // Archives of the wrapper families are read by external libraries,
        // which this engine does not have.
        if (Wrapper_ArcType.Contains(FArcType)) return 0;
        TFileStream32 file(FArchiveFile, fmOpenRead | fmShareDenyWrite);
        if (!file.IsOpen()) {
            RaiseErrorStr(FArchiveFile, "", "0", ecOpenError);
            return 0;
        }
        FArcSize = file.GetSize();
        TArchiveReadStream arc(file.Handle());
        return Execute(arc, OutStream);
    } catch (...) {
        return 0;
    }
}

int TUnBase::Execute(TArchiveReadStream& ArchiveStream, TStream* OutStream) {
    ResetRunState();
    FSelectedCount = FPassedCount = FSkippedCount = 0;
    FFailedCount = FPasswordFailedCount = FEncryptedPassedCount = 0;
    FCentralDirMissing = false;
    const std::string archive = FArchiveFile;
    if (FCpuType == cpt80486) FCpuType = cptAuto;
    FFolders.Clear();
    FRootOf.clear();
    FOutFile.reset();
    FOutStreamArg = OutStream;
    {
        const mode_t mask = ::umask(0);
        ::umask(mask);
        FNewFileMode = 0666 & ~mask;
    }
    tzset();
    gCachedHour = 0;  // the time zone may have changed since the last run
    try {
        if (OnActivate) OnActivate(this);
        if (OnElapsedTime) FTimer.Start();
        FPassword.clear();
        FFileName.clear();
        FTextMode = FArcType == atGZip || FArcType == atMsGZ ? FTextMode : false;
        ExtractIT(ArchiveStream, OutStream);
    } catch (...) {
    }
    try {
        if (OnElapsedTime) {
            FTimer.Stop();
            OnElapsedTime(this, FTimer.Elapsed());
        }
    } catch (...) {
    }
    try {
        if (OnDeactivate) OnDeactivate(this);
    } catch (...) {
    }
    FOutFile.reset();
    FDiskStream.reset();
    FFolders.Clear();
    FOutStream = nullptr;
    FOutStreamArg = nullptr;
    FArchiveFile = archive;
    // Every selected entry that was neither delivered nor declined on
    // purpose failed, whatever stopped it (a report, a cancel, a lost list).
    FFailedCount = std::max(0, FSelectedCount - FPassedCount - FSkippedCount);
    return FExtractCount;
}

bool TUnBase::MethodSupported(uint32_t, std::string&, int&) { return true; }

void TUnBase::TakeBack() {
    if (FEntryCounted && FExtractCount > 0) --FExtractCount;
    FEntryCounted = false;
}

void TUnBase::EntryLeftOut(const std::string& Name) {
    FEntryCounted = false;
    if (OnEnd) {
        TTimerSuspend suspend(FTimer);
        OnEnd(this, Name, false);
    }
}

void TUnBase::ExtractIT(TArchiveReadStream&, TStream*) {}

int TUnBase::PasswordHeaderSize() { return qblEncryptHeaderSize; }

bool TUnBase::VerifyPassword(uint8_t*) { return false; }

void TUnBase::ExtractFile(TArchiveReadStream&, TStream*) {}

// ---- output paths

void TUnBase::SetFilename(const std::string& Name) {
    FNameUnsafe = false;
    FRelFolder.clear();
    if (Name.empty()) {
        FFileName.clear();
        return;
    }
    if (FExtractDir.empty()) {
        FExtractDir = ExtractFilePath(FArchiveFile);
        if (FExtractDir.empty()) FExtractDir = AppendDirTail(GetCurrentDir());
    }
    // A relative destination is taken from the current folder.
    if (FExtractDir != FRootOf) {
        FRootOf = FExtractDir;
        FRoot = AppendDirTail(ExpandFileName(FExtractDir));
    }
    const std::string& root = FRoot;
    if (FFolders.Root() != root) FFolders.Reset(root);

    std::string folder, file, native;
    const std::string* name = &Name;
    if (Name.find('\\') != std::string::npos) {  // separators to convert
        native = UnixToDosFilename(Name);
        name = &native;
    }
    const bool split = qblSplitStoredName(*name, FUseStoredDirs, folder, file);
    if (!split || !FFolders.IsInside(folder)) {
        FNameUnsafe = true;
        FUnsafeCode = split ? ecLinkInTheWay : ecNameLeavesDest;
        FFileName = Name;
        return;
    }
    FRelFolder = folder;
    FFileName = root + folder + file;
}

// A new name whose folder does not exist keeps the old folder with the new
// file-name part.
static std::string KeepFolderIfMissing(const std::string& NewName, const std::string& OldName) {
    const std::string dir = ExtractFilePath(NewName);
    if (!dir.empty() && DirectoryExists(dir)) return NewName;
    return ExtractFilePath(OldName) + ExtractFileName(NewName);
}

// ---- one entry

bool TUnBase::doOnBegin(bool IsFolder) {
    FEntryCounted = false;
    if (IsFolder) return true;
    TTimerSuspend suspend(FTimer);
    bool extract = true;
    if (OnBegin) {
        if (FExtractTarget == etDisk) {
            if (OnRenameFile) {
                std::string newName = FFileName;
                OnRenameFile(this, FFileName, newName);
                if (!newName.empty()) FFileName = KeepFolderIfMissing(newName, FFileName);
            }
            OnBegin(this, FFileName, FExtractCount + 1, extract);
        } else {
            OnBegin(this, FStoredName, FExtractCount + 1, extract);
        }
    }
    if (GetCancel()) return false;
    if (!extract) {
        ++FSkippedCount;  // declined by the handler
        return false;
    }

    bool processed = true;
    if (FExtractTarget == etDisk) {
        if (FConfirmOverwrites) {
            FOverwriteMode = omOverwrite;
            if (PathExists(FFileName)) {
                if (!OnFileExists) {
                    RaiseErrorStr(FFileName, "OnFileExists", "0", ecEventNotAssigned);
                    FOverwriteMode = omSkip;
                } else {
                    do {
                        std::string newName;
                        OnFileExists(this, FFileName, newName, FOverwriteMode);
                        newName = newName.empty() ? FFileName : KeepFolderIfMissing(newName, FFileName);
                        if (FOverwriteMode == omOverwrite) {
                            if (SameText(newName, FFileName)) break;
                            FFileName = newName;
                        }
                    } while (!GetCancel() && FOverwriteMode != omSkip && PathExists(FFileName));
                    if (!GetCancel() && FOverwriteMode != omSkip && PathExists(FFileName)) {
                        const int32_t attr = FileGetAttr(FFileName);
                        if (attr >= 0 && (attr & faReadOnly)) {
                            if (attr & (faSysFile | faDirectory)) {
                                RaiseErrorStr(FFileName, "", "0",
                                              (attr & faDirectory) ? ecFileAndFolder : ecWriteError);
                                return false;
                            }
                            FileSetAttr(FFileName, faNormal);
                        }
                    }
                }
            }
            processed = !GetCancel() && FOverwriteMode == omOverwrite && !FFileName.empty();
        } else {
            processed = FOverwriteMode == omOverwrite;
        }
    }
    if (processed) {
        ++FExtractCount;
        FEntryCounted = true;
    } else if (!GetCancel()) {
        ++FSkippedCount;  // the overwrite mode keeps the existing file
    }
    return processed;
}

void TUnBase::AdjustProgress() {
    FBytesLeft -= FInflateRec.UnpackedSize;
    doBranchProgress(1, 1, FTotalUnpacked);
}

bool TUnBase::RequestPassword(TArchiveReadStream& ArchiveStream) {
    TTimerSuspend suspend(FTimer);
    uint8_t header[2 * qblMaxPasswordHeader] = {};
    const int size = std::clamp(PasswordHeaderSize(), 1, qblMaxPasswordHeader);
    const int64_t n = ReadProcedure(&ArchiveStream, nullptr, header + size, false, 0, size, dtHeader);
    if (n != size) return false;  // no header to check against

    if (VerifyPassword(header)) return true;
    for (int i = 0; i < FPasswords.Count(); ++i) {
        FPassword = FPasswords[i];
        if (VerifyPassword(header)) return true;
    }
    if (OnGetPassword) {
        for (int attempt = 0; attempt < FPasswordAttempts && !GetCancel(); ++attempt) {
            std::string password = FPassword;
            bool tryAgain = true;
            OnGetPassword(this, FFileName, password, tryAgain);
            if (!tryAgain) {
                RaiseErrorStr(FFileName, "", "0", ecInvalidPassword);
                break;
            }
            FPassword = password;
            if (VerifyPassword(header)) {
                FPasswords.Insert(0, password);
                return true;
            }
            FPassword.clear();
            RaiseErrorStr(FFileName, "", "0", ecInvalidPassword);
        }
    } else {
        RaiseErrorStr(FFileName, "OnGetPassword", "0", ecEventNotAssigned);
    }
    return false;
}

namespace {

// The report for an output that could not be made: a name that is a file
// in one entry and a folder in another is not an I/O failure.
int OpenFailureCode(int Errno) {
    if (Errno == ENAMETOOLONG) return ecNameTooLong;
    if (Errno == EXDEV) return ecLinkInTheWay;  // the folder turned out to be outside the destination
    return Errno == EISDIR || Errno == ENOTDIR || Errno == EEXIST ? ecFileAndFolder : ecOpenError;
}

}  // namespace

void TUnBase::OpenAndExtractFile(TArchiveReadStream& ArchiveStream, uint32_t Attr, bool IsFolder,
                                 uint32_t LocalCrc, uint32_t CentralCrc, int64_t CentralPacked, bool HaveCentral,
                                 uint16_t MadeBy) {
    FEntryFailed = false;
    FCheckSecondCrc = false;
    FNoCrc = false;
    FEntryOut = 0;
    FWriteFailed = false;
    FEntryCounted = false;
    FEncrypted = false;
    FOutFile.reset();
    FOutStream = nullptr;
    uint32_t expected = LocalCrc;
    try {
        // A name that would leave the destination: reported, never written.
        if (FExtractTarget == etDisk && FNameUnsafe) {
            FFileName = FStoredName;
            RaiseErrorStr(FStoredName, "", "0", FUnsafeCode);
            AdjustProgress();
            FEntryFailed = true;
            doOnEnd(32, expected);
            return;
        }
        if (!doOnBegin(IsFolder)) {
            AdjustProgress();
            return;
        }
        // A method that cannot be decoded is said so before any password is
        // asked for, and no output is made for it.
        std::string why;
        int code = ecUnsupportedMethod;
        if (!IsFolder && !MethodSupported(FInflateRec.CompressType, why, code)) {
            RaiseErrorStr(FFileName, why, "0", code);
            TakeBack();
            AdjustProgress();
            FEntryFailed = true;
            doOnEnd(32, expected);
            return;
        }
        FEncrypted = !IsFolder && (FInflateRec.BitFlag & gpfEncrypted) != 0;
        if (FEncrypted && !FPasswordFailed && !RequestPassword(ArchiveStream)) FPasswordFailed = true;

        if (IsFolder) {
            if (FExtractTarget == etDisk && FCreateStoredDirs && !FFolders.Create(FRelFolder)) {
                RaiseErrorStr(FFileName, "", "0", OpenFailureCode(errno));
                FEntryFailed = true;
            } else {
                Crc32Val = expected;
            }
        } else {
            const bool skipped = FEncrypted && FPasswordFailed;
            bool opened = true;
            errno = 0;
            if (!skipped) opened = OpenOutput();
            if (!opened) {
                RaiseErrorStr(FFileName, "", "0", OpenFailureCode(errno));
                AdjustProgress();
                TakeBack();
                FEntryFailed = true;
                FOutFile.reset();
            } else if (skipped) {
                ++FPasswordFailedCount;
                TakeBack();
                AdjustProgress();
                FEntryFailed = true;
                FFileName = FStoredName;
            } else {
                // Sizes and CRC kept in a data descriptor: the central
                // record (or the descriptor itself) has the CRC. Where both
                // the local header and the central record (or descriptor)
                // hold one, the data must match both.
                if (HaveCentral && CentralPacked != 0 && LocalCrc == 0) {
                    expected = CentralCrc;
                } else if (HaveCentral && CentralCrc != LocalCrc) {
                    FCheckSecondCrc = true;
                    FSecondCrc = CentralCrc;
                }
                try {
                    ExtractFile(ArchiveStream, FOutStream);
                } catch (...) {
                }
                Crc32Val ^= CRC_MASK;
                CloseAndSetDate(FFileName, Attr, MadeBy, FLocalDate);
            }
            FOutStream = nullptr;
            FDiskStream.reset();
        }
    } catch (...) {
        // Something failed outside the decoding (an event handler, the
        // output): the entry does not pass, whatever the register holds.
        FEntryFailed = true;
        FOutStream = nullptr;
        FDiskStream.reset();
    }
    try {
        doOnEnd(32, expected);
    } catch (...) {
    }
    FOutFile.reset();
}

// Packed DOS date/time (local time) to UTC seconds, -1 when invalid. The
// local offset comes from localtime_r, which (unlike mktime) does not look
// at the time-zone file again for every call, and is kept for the hour:
// the entries of an archive mostly share their dates.
static time_t DosToUnixTime(uint32_t v) {
    const time_t asUtc = DosDateTimeAsUtc(v);
    if (asUtc < 0) return -1;
    const uint32_t hour = v >> 11;
    if (hour == gCachedHour && gCachedHour != 0) return asUtc - gCachedOffset;
    struct tm local {};
    time_t guess = asUtc;
    for (int i = 0; i < 2; ++i) {  // the offset at the result, not at the guess
        if (!localtime_r(&guess, &local)) return asUtc;
        guess = asUtc - local.tm_gmtoff;
    }
    // An hour in which the offset changes is not kept.
    struct tm later {};
    const time_t endOfHour = guess + 3599;
    if (localtime_r(&endOfHour, &later) && later.tm_gmtoff == local.tm_gmtoff) {
        gCachedHour = hour;
        gCachedOffset = local.tm_gmtoff;
    }
    return guess;
}

bool TUnBase::OpenOutput() {
    switch (FExtractTarget) {
        case etDisk: {
            // The output's folder is created whatever CreateStoredDirs says.
            // FFileName may have been changed by an event handler since
            // SetFilename; its folder is taken from it again.
            const std::string& root = FFolders.Root();
            // "." and ".." parts (only a name an event handler chose has
            // them) are resolved by their letters: below the destination,
            // folders are walked one real component at a time.
            std::string expanded;
            if (FFileName.find("/.") != std::string::npos || FFileName.find("//") != std::string::npos)
                expanded = ExpandFileName(FFileName);
            const std::string& path = expanded.empty() ? FFileName : expanded;
            const size_t slash = path.rfind('/');
            const size_t dirLen = slash == std::string::npos ? 0 : slash + 1;
            if (dirLen == path.size()) return false;  // no file name
            FOutFile = std::make_unique<TSafeOutFile>();
            if (!root.empty() && dirLen >= root.size() && path.compare(0, root.size(), root) == 0) {
                // Below the destination, every call is relative to the
                // folder's handle, which was made sure to lie inside it.
                FRelFolder.assign(path, root.size(), dirLen - root.size());
                if (!FFolders.IsInside(FRelFolder) || !FFolders.Create(FRelFolder)) return false;
                const int dir = FFolders.Handle(FRelFolder);
                if (dir < 0) return false;
                const bool knownNew = FFolders.TakeNewName(FRelFolder, std::string_view(path).substr(dirLen));
                if (!FOutFile->OpenIn(dir, path, dirLen, FNewFileMode, knownNew)) return false;
            } else {
                if (!CreateDirEx(path.substr(0, dirLen))) return false;  // a path an event handler chose
                if (!FOutFile->Open(path, FNewFileMode)) return false;
            }
            FDiskStream = std::make_unique<TExtractOutStream>(*FOutFile);
            FOutStream = FDiskStream.get();
            return true;
        }
        case etMemoryStream: {
            if (!FMemoryTarget) return false;
            TStreamHeader h;
            h.FileDate = FEntryDate;
            h.FileSize = FInflateRec.UnpackedSize;
            h.FileOffset = FMemoryTarget->Seek(0, soEnd);
            h.FileName = FStoredName;
            FMemoryTarget->AddItem(h);
            FOutStream = FMemoryTarget;
            return true;
        }
        case etFileStream:
            FOutStream = FOutStreamArg;
            return FOutStreamArg != nullptr;
        case etPointer:
            return FExtractPtr != nullptr;
        default:
            return true;
    }
}

void TUnBase::CloseAndSetDate(const std::string& Path, uint32_t Attr, uint16_t MadeBy, uint32_t PackedDate) {
    if (FExtractTarget != etDisk || !FOutFile) {
        if (FExtractTarget == etMemoryStream && FMemoryTarget && FMemoryTarget->Count() > 0) {
            // The item describes the bytes really written, not what the
            // header declared: a lying or damaged entry yields fewer.
            const int last = FMemoryTarget->Count() - 1;
            FMemoryTarget->SetFileSize(last, FMemoryTarget->GetSize() - FMemoryTarget->GetFileOffset(last));
        }
        FFileName = FStoredName;
        return;
    }
    uint32_t packed = GetDateTime(PackedDate);
    if (packed == 0) packed = qblDefaultDosDate;
    // The entry's own UTC time where it has one (to the second, whatever
    // the time zone); the DOS date, read as local time, otherwise.
    const time_t t = packed == PackedDate && FLocalUnixTime != kNoUnixTime ? static_cast<time_t>(FLocalUnixTime)
                                                                  : DosToUnixTime(packed);
    if (t != static_cast<time_t>(-1)) FOutFile->SetTime(t);

    if (FRestoreFileAttr && Attr != faArchive) {
        // Permission bits where the archive was made on a Unix system,
        // the read-only bit of the DOS attributes otherwise.
        const uint32_t current = FOutFile->Mode();
        uint32_t mode = current;
        const uint32_t unixMode = Attr >> 16;
        const uint32_t unixType = unixMode & 0170000;
        if ((MadeBy >> 8) == 3 && unixMode != 0 && (unixType == 0100000 || unixType == 0))
            mode = unixMode & 0777;  // a regular file's permissions (a link's are not a file's)
        else if (!(Attr & faReadOnly))
            mode = current | 0200;
        if (Attr & faReadOnly) mode &= ~0222u;
        if (mode != current) FOutFile->SetMode(mode);
    }
    if (!FOutFile->Close()) RaiseErrorStr(Path, "", "0", ecCloseError);
}

bool TUnBase::doOnEnd(int Width, uint32_t ExpectedCrc) {
    bool result = false;
    // A failure with a report of its own is not a checksum failure.
    bool failedBefore = GetCancel() || FEntryFailed || FWriteFailed;
    if (!failedBefore) {
        const uint32_t reg = Width == 16 ? Crc16Val : Crc32Val;
        auto matches = [reg](uint32_t Crc) { return Crc == reg || Crc == (reg ^ CRC_MASK); };
        result = FNoCrc || matches(ExpectedCrc);
        // The two records disagree and the data match one of them: said
        // as such (data matching neither fail their check as usual).
        if (!FNoCrc && FCheckSecondCrc && result != matches(FSecondCrc)) {
            result = false;
            failedBefore = true;
            RaiseErrorStr(FFileName, "", "0", ecCrcMismatch);
        }
    }
    FCheckSecondCrc = false;
    if (FOutFile) {
        // An existing file is replaced only by an entry that passed.
        if (result) {
            if (!FOutFile->Commit()) {
                result = false;
                RaiseErrorStr(FFileName, "", "0", ecWriteError);
            }
        } else {
            FOutFile->Discard();
        }
        FOutFile.reset();
    }
    if (result) {
        ++FPassedCount;
        if (FEncrypted) ++FEncryptedPassedCount;
    } else {
        TakeBack();  // a file that failed is not a file extracted
    }
    if (OnEnd) {
        TTimerSuspend suspend(FTimer);
        OnEnd(this, FFileName, result);
    } else if (!result && !failedBefore && OnError) {
        RaiseErrorStr(FFileName, "", "0", ecCrcError);
    }
    return result;
}

int64_t TUnBase::ExtractWriteProc(TStream*& OutStream, void* Buffer, bool Decrypt, int CrcWidth, int64_t Count,
                                  TDataType DataType) {
    if (FExtractTarget == etNul || FExtractTarget == etVerify || FExtractTarget == etSearch) {
        if (Count <= 0 || Buffer == nullptr) return 0;
        if (DataType == dtData) {
            if (Decrypt) UpdateEncryptBuffer(true, Buffer, Count);
            UpdateCrcBuffer(CrcWidth, Buffer, Count);
        }
        if (DataType == dtData) FEntryOut += Count;
        return Count;
    }
    const int64_t n = TZipCommon::ExtractWriteProc(OutStream, Buffer, Decrypt, CrcWidth, Count, DataType);
    if (DataType == dtData && n > 0) FEntryOut += n;
    return n;
}

}  // namespace corvaline
