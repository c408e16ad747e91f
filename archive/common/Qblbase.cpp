/*
 * Holds the shared behaviour of the archive writer and reader. Every read of archive data goes
 * through ReadProc, and every write goes through ExtractWriteProc/WriteData or CompressWriteProc;
 * these are reached through the procedure references, so deciphering, enciphering and the CRC
 * happen in one place. A short write is reported through RaiseError or RaiseErrorStr. Both consult
 * the cancel byte behind FCancelPtr, which the work loops also poll, and both hold the timer
 * suspended while OnError runs.
 */
#include "archive/common/Qblbase.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "archive/crypto/Qblcrypt.h"

namespace corvaline {

// ------------------------------------------------------------------ timer
void TqblTimer::Start() {
    // FSuspended is cleared as well, so a Resume left over from an earlier run cannot shift the
    // new start tick.
    FElapsed = 0.0f;
    FStartTick = GetTickCount64();
    FStarted = true;
    FSuspended = false;
}

void TqblTimer::Stop() {
    if (!FStarted) return;
    // Ticks are milliseconds: a start of 1000 and a now of 3500 give 2.5 s.
    FElapsed = static_cast<float>(GetTickCount64() - FStartTick) / 1000.0f;
    FStarted = false;
    FSuspended = false;
}

void TqblTimer::Suspend() {
    if (!FStarted) return;
    // A second Suspend before Resume moves the remembered tick, so only the span from the latest
    // Suspend is taken out.
    FSuspendTick = GetTickCount64();
    FSuspended = true;
}

void TqblTimer::Resume() {
    if (!FStarted || !FSuspended) return;
    // Moving the start forward by the suspended span drops it from the elapsed time. Start 1000,
    // suspend at 2000 and resume at 5000 give a start of 4000, and a Stop at 6000 then yields 2.0
    // s.
    FStartTick += GetTickCount64() - FSuspendTick;
    FSuspended = false;
}

// ------------------------------------------------------------- TZipCommon
TZipCommon::TZipCommon(TComponent* AOwner) : TRegisterQuorbel(AOwner) {
    // CreateOwned ties the disk manager's lifetime to this component; the destructor does not free
    // it.
    FDiskManager = TComponent::CreateOwned<TDiskManager>(this);
    // The references are filled before any run, so the read and write paths can call them from the
    // start.
    ResetProcedures();
}

TZipCommon::~TZipCommon() = default;

void TZipCommon::ResetProcedures() {
    // Each lambda calls the virtual method through this, so a subclass override is reached through
    // the reference. A caller may replace a reference, and ResetProcedures puts the defaults back.
    ReadProcedure = [this](TStream* in, TStream* out, void* buf, bool dec, int w, int64_t n, TDataType dt) {
        return ReadProc(in, out, buf, dec, w, n, dt);
    };
    ExtractWriteProcedure = [this](TStream*& out, void* buf, bool dec, int w, int64_t n, TDataType dt) {
        return ExtractWriteProc(out, buf, dec, w, n, dt);
    };
    CompressWriteProcedure = [this](TStream*& out, void* buf, bool enc, int w, int64_t n, TDataType dt) {
        return CompressWriteProc(out, buf, enc, w, n, dt);
    };
    ProgressProcedure = [this](uint8_t f, uint8_t a) { RetProgress(f, a); };
}

void TZipCommon::ResetRunState() {
    *FCancelPtr = 0;
    FExtractCount = 0;
    FTotalPacked = 0;
    FTotalUnpacked = 0;
    FBytesLeft = 0;
    FProgressTotal = 0;
    FCurrentFileSize = 0;
    FPasswordFailed = false;
    FEncrypted = false;
    FNewestDate = 0;
    // Only the progress reference is restored per run; the read and write references keep whatever
    // was set.
    ProgressProcedure = [this](uint8_t f, uint8_t a) { RetProgress(f, a); };
    FExcludeSpec.Clear();
}

void TZipCommon::SetExtractDir(const std::string& Dir) {
    if (!Dir.empty()) {
        // AppendDirTail comes first so that ExtractFilePath keeps the whole folder instead of
        // cutting off its last component.
        FExtractDir = ExtractFilePath(AppendDirTail(UnixToDosFilename(Dir)));
    } else if (!FArchiveFile.empty()) {
        FExtractDir = ExtractFilePath(FArchiveFile);
    } else {
        FExtractDir.clear();
    }
}

// The byte behind FCancelPtr is read, which is the same byte the loops and streams poll.
bool TZipCommon::GetCancel() { return *FCancelPtr != 0; }

void TZipCommon::SetCancel(bool Value) {
    *FCancelPtr = Value ? 1 : 0;
    // Setting the flag first makes the report carry the user-cancel code. RaiseErrorStr only
    // informs, so no exception leaves here.
    if (Value) RaiseErrorStr(FArchiveFile, FFileName, "0", ecUserCanceled);
}

// ------------------------------------------------------ error mechanism
void TZipCommon::RaiseError(TExceptClass ExceptClass, const std::string& FileName, const std::string& ExtendedMsg,
                            const std::string& VolumeID, int ECode) {
    TTimerSuspend suspend(FTimer);
    // The flag is read once, so the substituted code and the decision not to throw agree.
    const bool cancelled = GetCancel();
    if (cancelled) ECode = ecUserCanceled;
    if (OnError) OnError(this, FileName, ExtendedMsg, VolumeID, ECode);
    if (!cancelled) {
        std::string text = LoadStr(ECode);
        if (text.empty()) text = "Error " + std::to_string(ECode);
        // A null exception class falls back to E_RAISE.
        if (ExceptClass == nullptr) ExceptClass = ExceptClassOf<E_RAISE>();
        // This throws; the TTimerSuspend destructor resumes the timer as the exception leaves.
        ExceptClass(text);
    }
}

void TZipCommon::RaiseErrorStr(const std::string& FileName, const std::string& ExtendedMsg,
                               const std::string& VolumeID, int ECode) {
    TTimerSuspend suspend(FTimer);
    if (GetCancel()) ECode = ecUserCanceled;
    if (OnError) OnError(this, FileName, ExtendedMsg, VolumeID, ECode);
}

// ------------------------------------------------------ data procedures
int64_t TZipCommon::ReadProc(TStream* InStream, TStream* /*OutStream*/, void* Buffer, bool Decrypt, int CrcWidth,
                             int64_t Count, TDataType /*DataType*/) {
    if (Count <= 0 || InStream == nullptr || Buffer == nullptr) return 0;
    int64_t n = 0;
    try {
        // A read error becomes 0 bytes, so callers see the end of the data rather than an
        // exception.
        n = InStream->Read(Buffer, Count);
    } catch (const EReadError&) {
        n = 0;
    }
    if (n <= 0) return 0;
    // Deciphering comes before the checksum, so the CRC covers plain bytes.
    if (Decrypt) UpdateEncryptBuffer(true, Buffer, n);
    UpdateCrcBuffer(CrcWidth, Buffer, n);
    return n;
}

void TZipCommon::UpdateEncryptBuffer(bool Decrypt, void* Buffer, int64_t Length) {
    if (Decrypt && ZipCipher_ArcType.Contains(FArcType)) qblDecodeBuf(Buffer, Length);
}

int64_t TZipCommon::ExtractWriteProc(TStream*& OutStream, void* Buffer, bool Decrypt, int CrcWidth, int64_t Count,
                                     TDataType DataType) {
    // Only dtData is deciphered; other data types are written as given.
    if (Decrypt && DataType == dtData && ZipCipher_ArcType.Contains(FArcType)) qblDecodeBuf(Buffer, Count);
    return WriteData(OutStream, Buffer, DataType, Count, CrcWidth);
}

int64_t TZipCommon::WriteData(TStream* OutStream, void* Buffer, TDataType DataType, int64_t Count, int CrcWidth) {
    if (Count <= 0 || Buffer == nullptr) return 0;
    int64_t written = 0;
    int err = 0;
    // etNul, etSearch, etVerify and etAppend take the default branch: 0 is returned with no CRC
    // update and no failure report.
    switch (FExtractTarget) {
        case etDisk:
        case etMemoryStream:
        case etFileStream:
            if (OutStream != nullptr) {
                // errno is cleared so that the value read after the write belongs to this write.
                errno = 0;
                try {
                    written = OutStream->Write(Buffer, Count);
                } catch (const EWriteError&) {
                    written = 0;
                }
                err = errno;
                if (written < 0) written = 0;
            }
            break;
        case etPointer:
            if (FExtractPtr != nullptr) {
                // Only the room left is copied. With Count 100 and 40 left, 40 bytes go, the
                // pointer advances by 40, and the short count below marks the entry failed.
                written = std::min(Count, FExtractPtrLeft);
                if (written > 0) {
                    std::memcpy(FExtractPtr, Buffer, static_cast<size_t>(written));
                    FExtractPtr += written;
                    FExtractPtrLeft -= written;
                } else {
                    written = 0;
                }
            }
            break;
        default:
            return 0;
    }
    // The CRC covers only the bytes actually written.
    if (DataType == dtData && written > 0) UpdateCrcBuffer(CrcWidth, Buffer, written);
    if (written < Count) {
        // The entry fails (its check decides and takes it off the count);
        // entries delivered before stay counted.
        FWriteFailed = true;
        // A full disk raises. Any other short write only reports, and the short count is returned
        // to the caller.
        if (IsDiskFullError(err))
            RaiseError(ExceptClassOf<E_RAISE>(), FArchiveFile, FFileName, "0", ecDiskFull);
        else
            RaiseErrorStr(FArchiveFile, FFileName, "0", ecWriteError);
    }
    return written;
}

int64_t TZipCommon::CompressWriteProc(TStream*& OutStream, void* Buffer, bool Encrypt, int CrcWidth,
                                      int64_t Count, TDataType DataType) {
    if (Count <= 0 || Buffer == nullptr || OutStream == nullptr) return 0;
    if (DataType == dtData) {
        // An encrypted entry's CRC was computed in a pass of its own before
        // the header was made; only plain entries feed it here.
        if (Encrypt && ZipCipher_ArcType.Contains(FArcType))
            qblEncodeBuf(Buffer, Count);
        else
            UpdateCrcBuffer(CrcWidth, Buffer, Count);
    }
    errno = 0;
    int64_t written = 0;
    try {
        written = OutStream->Write(Buffer, Count);
    } catch (const EWriteError&) {
        written = 0;
    }
    const int err = errno;
    if (written < 0) written = 0;
    if (written < Count) {
        if (IsDiskFullError(err))
            RaiseError(ExceptClassOf<E_RAISE>(), FArchiveFile, FFileName, "0", ecDiskFull);
        else
            RaiseErrorStr(FArchiveFile, FFileName, "0", ecWriteError);
    }
    return written;
}

// ---------------------------------------------------------------- progress
void TZipCommon::RetProgress(uint8_t ProgressByFile, uint8_t ProgressByArchive) {
    // Pending messages are handled first, so a cancel click can set the byte before OnProgress
    // runs.
    Application->ProcessMessages();
    if (OnProgress) OnProgress(this, ProgressByFile, ProgressByArchive);
}

void TZipCommon::doBranchProgress(int64_t FileDone, int64_t FileTotal, int64_t ArchiveTotal) {
    try {
        const auto byFile = static_cast<uint8_t>(CalcProgress64(FileDone, FileTotal));
        // Archive bytes done are ArchiveTotal minus FBytesLeft: a total of 1000 with 250 left
        // gives 750 of 1000.
        const auto byArchive = static_cast<uint8_t>(CalcProgress64(ArchiveTotal - FBytesLeft, ArchiveTotal));
        if (ProgressProcedure) ProgressProcedure(byFile, byArchive);
    } catch (...) {
        // A failing progress report must not end the work in hand.
    }
}

void TZipCommon::GlobalProgress(TStream* Stream) {
    if (Stream == nullptr) return;
    int64_t pos = 0;
    try {
        // If the stream cannot report its position, the progress report is skipped.
        pos = Stream->Position();
    } catch (...) {
        return;
    }
    doBranchProgress(pos, FCurrentFileSize, FProgressTotal);
}

// ------------------------------------------------------------------ dates
TDateTime TZipCommon::ConvertDate(uint32_t Packed) {
    try {
        // A packed value of 0 is replaced by the default DOS date before conversion.
        return qblConvertDate(Packed == 0 ? qblDefaultDosDate : Packed);
    } catch (...) {
        return qblInvalidDate;
    }
}

uint32_t TZipCommon::GetDateTime(uint32_t Packed) {
    switch (FDateAttribute) {
        // daSysDate gives the current time and daMaxFileDate gives FNewestDate, which is reset per
        // run; any other setting keeps the stored value.
        case daSysDate: return DateTimeToFileDate(Now());
        case daMaxFileDate: return FNewestDate;
        default: return Packed;
    }
}

// ---------------------------------------------------------------- names
namespace {

// A name stored with a drive ("C:/x", "C:x") loses the drive.
std::string StripDrive(std::string name) {
    // With a native separator, "C:" + PathDelim + "x" becomes "x", and "C:x" also becomes "x".
    if (name.size() >= 2 && name[1] == ':') name.erase(0, name.size() >= 3 && name[2] == PathDelim ? 3 : 2);
    return name;
}

// The stored folder part reduced to plain, descending components: no
// root, no "." or "..", no empty parts.
std::string SafeRelativeFolder(const std::string& name) {
    std::string out;
    size_t start = 0;
    // Only parts followed by a separator are taken. "a/./../b/f" (native separators) gives "a/b/",
    // and a leading separator yields an empty first part, which is dropped.
    while (start <= name.size()) {
        size_t end = name.find(PathDelim, start);
        if (end == std::string::npos) break;  // the last part is the file name
        std::string part = name.substr(start, end - start);
        if (!part.empty() && part != "." && part != "..") out += part + PathDelim;
        start = end + 1;
    }
    return out;
}

std::string LastPart(const std::string& name) {
    size_t p = name.rfind(PathDelim);
    std::string last = p == std::string::npos ? name : name.substr(p + 1);
    // A last part of "." or ".." becomes empty, so the result names the folder itself.
    if (last == "." || last == "..") last.clear();
    return last;
}

}  // namespace

void TZipCommon::SetFilename(const std::string& Name) {
    if (Name.empty()) {
        FFileName.clear();
        return;
    }
    // The fallback order is the archive's folder, then the current folder.
    if (FExtractDir.empty()) {
        FExtractDir = ExtractFilePath(FArchiveFile);
        if (FExtractDir.empty()) FExtractDir = AppendDirTail(GetCurrentDir());
    }
    std::string native = UnixToDosFilename(Name);
    // The drive is stripped only with stored folders; otherwise LastPart drops everything before
    // the name anyway.
    if (FUseStoredDirs) native = StripDrive(native);
    std::string folder = AppendDirTail(FExtractDir);
    if (FUseStoredDirs) folder += SafeRelativeFolder(native);
    // A relative folder is expanded to a full path; one that starts with the separator is kept as
    // is.
    if (folder.empty() || folder[0] != PathDelim) folder = ExpandFileName(folder);
    FFileName = AppendDirTail(folder) + LastPart(native);
}

std::string TZipCommon::GetNextVolumeName(const std::string& Name, int Number) {
    // name.z01, name.z02, ...: the extension keeps its first letter and
    // takes the volume number as two (or more) digits.
    std::string ext = ExtractFileExt(Name);
    // ".zip" with 1 gives ".z01", and 123 gives ".z123". An extension shorter than two characters
    // becomes ".z", and a negative number is written as 00.
    std::string lead = ext.size() >= 2 ? ext.substr(0, 2) : std::string(".z");
    char digits[16];
    std::snprintf(digits, sizeof digits, "%02d", Number < 0 ? 0 : Number);
    return ChangeFileExt(Name, lead + digits);
}

bool TZipCommon::doTarGzip(const std::string&) { return false; }

bool TZipCommon::CheckDrive(const std::string& Path) {
    // The component's own disk events are handed to the drive check.
    return FDiskManager->GetDriveInfo(Path, this, OnDiskInDrvErr, OnDiskWriteProtectErr);
}

}  // namespace corvaline
