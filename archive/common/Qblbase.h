// The shared base of the archive writer and reader: file specifications
// and options, the cancel flag, progress, the elapsed-time timer, the
// replaceable read/write procedures and the error mechanism.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "archive/common/Qblfileio.h"
#include "archive/common/Qblregister.h"
#include "archive/core/Err_msgs.h"
#include "archive/core/Qblgbls.h"
#include "archive/core/Qblstreams.h"
#include "platform/Classes.h"
#include "platform/DosTime.h"

namespace corvaline {

// The engine's own exception class; it adds nothing to the base.
class E_RAISE : public Exception {
public:
    using Exception::Exception;
};

// An exception class as a value: a routine that throws it with a message.
using TExceptClass = void (*)(const std::string& Message);
template <typename E>
[[noreturn]] void ThrowAs(const std::string& Message) {
    throw E(Message);
}
// ExceptClassOf<E_RAISE>() etc.
template <typename E>
constexpr TExceptClass ExceptClassOf() {
    return &ThrowAs<E>;
}

// ----------------------------------------------------------------- events
using TNotifyEvent = std::function<void(TComponent* Sender)>;
using TOnElapsedTime = std::function<void(TComponent* Sender, float ElapsedTime)>;
using TOnBegin = std::function<void(TComponent* Sender, const std::string& FileName, int Count, bool& Extract)>;
using TOnEnd = std::function<void(TComponent* Sender, const std::string& FileName, bool CRC_PASS)>;
using TOnProgress = std::function<void(TComponent* Sender, uint8_t ProgressByFile, uint8_t ProgressByArchive)>;
using TOnError = std::function<void(TComponent* Sender, const std::string& FileName, const std::string& ExtendedMsg,
                                    const std::string& VolumeID, int ECode)>;
using TOnGetPassword =
    std::function<void(TComponent* Sender, const std::string& FileName, std::string& Password, bool& TryAgain)>;
using TOnRenameFile = std::function<void(TComponent* Sender, const std::string& FileName, std::string& NewFileName)>;
using TOnTmpFileMoveBegin =
    std::function<void(TComponent* Sender, const std::string& Archive, const std::string& TempFileName)>;

// ------------------------------------------------------------------ timer
// Elapsed working time: the engine suspends it while an event may wait for
// the user.
class TqblTimer {
public:
    void Start();    // elapsed := 0, start tick := now
    void Stop();     // when started: elapsed := (now - start) / 1000 s
    void Suspend();  // when started: remember now
    void Resume();   // when started and suspended: shift the start tick
    bool Started() const { return FStarted; }
    float Elapsed() const { return FElapsed; }

private:
    bool FStarted = false;
    bool FSuspended = false;
    uint64_t FStartTick = 0;
    uint64_t FSuspendTick = 0;
    float FElapsed = 0.0f;
};

// ---------------------------------------------------------- procedures
// All reads of archive data go through the read procedure; all writes of
// extracted or compressed data through the write procedures; the two
// percentages through the progress procedure.
using TReadProcedure = std::function<int64_t(TStream* InStream, TStream* OutStream, void* Buffer, bool Decrypt,
                                             int CrcWidth, int64_t Count, TDataType DataType)>;
using TWriteProcedure = std::function<int64_t(TStream*& OutStream, void* Buffer, bool Decrypt, int CrcWidth,
                                              int64_t Count, TDataType DataType)>;
using TProgressProcedure = std::function<void(uint8_t ProgressByFile, uint8_t ProgressByArchive)>;

// Types whose data the traditional ZIP cipher protects.
inline constexpr TArcTypes ZipCipher_ArcType{atBh, atBhExe, atJar, atJarExe, atZip, atZipExe, atZipDS, atZipMV};

// Where extracted data go.
enum TExtractTarget : uint8_t {
    etDisk = 0, etMemoryStream = 1, etFileStream = 2, etPointer = 3, etNul = 4, etSearch = 5, etVerify = 6,
    etAppend = 7
};

class TZipCommon : public TRegisterQuorbel {
public:
    explicit TZipCommon(TComponent* AOwner = nullptr);
    ~TZipCommon() override;

    // ---- published
    bool TranslateOemChar() const { return FTranslateOemChar; }
    void SetTranslateOemChar(bool v) { FTranslateOemChar = v; }
    TOnElapsedTime OnElapsedTime;

    // ---- shared properties (published by the writer and the reader)
    const TStringList& FileSpec() const { return FFileSpec; }
    TStringList& FileSpec() { return FFileSpec; }
    void SetFileSpec(const TStringList& v) { FFileSpec.Assign(v); }
    const TStringList& ExcludeSpec() const { return FExcludeSpec; }
    TStringList& ExcludeSpec() { return FExcludeSpec; }
    void SetExcludeSpec(const TStringList& v) { FExcludeSpec.Assign(v); }
    const TStringList& Passwords() const { return FPasswords; }
    TStringList& Passwords() { return FPasswords; }
    void SetPasswords(const TStringList& v) { FPasswords.Assign(v); }
    bool RecurseDirs() const { return FRecurseDirs; }
    void SetRecurseDirs(bool v) { FRecurseDirs = v; }
    const std::string& ExtractDir() const { return FExtractDir; }
    // A non-empty folder is made native and given a trailing separator; an
    // empty one takes the folder of ArchiveFile (or stays empty).
    void SetExtractDir(const std::string& Dir);
    bool UseStoredDirs() const { return FUseStoredDirs; }
    void SetUseStoredDirs(bool v) { FUseStoredDirs = v; }
    TDateAttribute DateAttribute() const { return FDateAttribute; }
    void SetDateAttribute(TDateAttribute v) { FDateAttribute = v; }
    TDeleteOptions DeleteOptions() const { return FDeleteOptions; }
    void SetDeleteOptions(TDeleteOptions v) { FDeleteOptions = v; }
    TStoredDirNames StoredDirNames() const { return FStoredDirNames; }
    void SetStoredDirNames(TStoredDirNames v) { FStoredDirNames = v; }
    bool IncludeHiddenDirs() const { return FIncludeHiddenDirs; }
    void SetIncludeHiddenDirs(bool v) { FIncludeHiddenDirs = v; }
    TqblFileAttrs Attributes() const { return FAttributes; }
    void SetAttributes(TqblFileAttrs v) { FAttributes = v; }
    const std::string& Password() const { return FPassword; }
    void SetPassword(const std::string& v) { FPassword = v; }

    // ---- run results
    int ExtractCount() const { return FExtractCount; }
    int64_t TotalPacked() const { return FTotalPacked; }
    int64_t TotalUnpacked() const { return FTotalUnpacked; }
    int64_t BytesLeft() const { return FBytesLeft; }
    const std::string& FileName() const { return FFileName; }
    const std::string& StoredName() const { return FStoredName; }

    // ---- cancel
    virtual bool GetCancel();
    // Setting true also reports 25443 (FileName ArchiveFile, ExtendedMsg
    // the current file name, VolumeID "0").
    virtual void SetCancel(bool Value);
    bool Cancel() { return GetCancel(); }
    // The cancel byte as the scanner and the streams poll it.
    uint8_t* CancelPtr() { return FCancelPtr; }

    // ---- events shared by writer and reader
    TNotifyEvent OnActivate;
    TNotifyEvent OnDeactivate;
    TOnBegin OnBegin;
    TOnEnd OnEnd;
    TOnProgress OnProgress;
    TOnError OnError;
    TOnGetPassword OnGetPassword;
    TOnRenameFile OnRenameFile;
    // Drive check (Sender is the TDiskManager; Abort starts true).
    TDiskErrorEvent OnDiskInDrvErr;
    TDiskErrorEvent OnDiskWriteProtectErr;
    // Replacement of the archive by the temporary file.
    TOnTmpFileMoveBegin OnTmpFileMoveBegin;
    TNotifyEvent OnTmpFileMoveEnd;
    TOnProgress OnTmpFileProgress;

    // ---- error mechanism
    // Suspends the timer; while the cancel flag is set the code becomes
    // 25443; fires OnError; unless cancelled raises ExceptClass with the
    // code's text; resumes the timer (also when the exception leaves).
    virtual void RaiseError(TExceptClass ExceptClass, const std::string& FileName, const std::string& ExtendedMsg,
                            const std::string& VolumeID, int ECode);
    // The same without raising: informs and returns.
    virtual void RaiseErrorStr(const std::string& FileName, const std::string& ExtendedMsg,
                               const std::string& VolumeID, int ECode);

    // ---- data procedures (defaults of the procedure references)
    // Reads up to Count bytes; a stream read error counts as 0 bytes; the
    // bytes are deciphered (Decrypt, ZIP-family types) and feed the
    // checksum of width CrcWidth (16, 32, other: none).
    virtual int64_t ReadProc(TStream* InStream, TStream* OutStream, void* Buffer, bool Decrypt, int CrcWidth,
                             int64_t Count, TDataType DataType);
    // Deciphers dtData (Decrypt, ZIP-family types), then WriteData.
    virtual int64_t ExtractWriteProc(TStream*& OutStream, void* Buffer, bool Decrypt, int CrcWidth, int64_t Count,
                                     TDataType DataType);
    // The writer's twin: dtData is enciphered in place (Encrypt, ZIP-family
    // types; the entry's CRC is then already known) or else feeds the
    // checksum, and is written; a full disk raises 25160 (E_RAISE), another
    // short write reports 25136.
    virtual int64_t CompressWriteProc(TStream*& OutStream, void* Buffer, bool Encrypt, int CrcWidth, int64_t Count,
                                      TDataType DataType);
    // Deciphers in place when Decrypt and the type is of the ZIP family.
    virtual void UpdateEncryptBuffer(bool Decrypt, void* Buffer, int64_t Length);
    // Writes by extraction target; a short write sets FWriteFailed (the
    // entry fails) and then a full disk raises 25160 (E_RAISE), another
    // short write reports 25136. dtData feeds the checksum with the bytes
    // written.
    int64_t WriteData(TStream* OutStream, void* Buffer, TDataType DataType, int64_t Count, int CrcWidth);
    static void UpdateCrcBuffer(int Width, const void* Buffer, int64_t Length) {
        corvaline::UpdateCrcBuffer(Width, Buffer, Length);
    }

    // ---- progress
    // Processes pending messages, then fires OnProgress.
    virtual void RetProgress(uint8_t ProgressByFile, uint8_t ProgressByArchive);
    // File percentage from (done, total), archive percentage from
    // (ArchiveTotal - FBytesLeft, ArchiveTotal); hands both to the
    // progress procedure. Exceptions inside are absorbed.
    void doBranchProgress(int64_t FileDone, int64_t FileTotal, int64_t ArchiveTotal);
    // Progress from Stream's position against the current file size and
    // the operation's total.
    void GlobalProgress(TStream* Stream);

    // ---- dates
    // Packed DOS date/time to a date value; 0 reads as 1 January 1980
    // 00:01; failures give qblInvalidDate.
    virtual TDateTime ConvertDate(uint32_t Packed);
    // The date an extracted file receives, by DateAttribute.
    uint32_t GetDateTime(uint32_t Packed);

    // ---- names and volumes
    // The output path of a stored name (native separators): ExtractDir
    // (or the archive's folder, or the current folder) plus, with
    // UseStoredDirs, the stored folder part with any drive prefix, root and
    // "." / ".." parts removed, so the path never leaves ExtractDir.
    virtual void SetFilename(const std::string& Name);
    // Name of volume Number of a multi-volume set (extension digits).
    virtual std::string GetNextVolumeName(const std::string& Name, int Number);
    virtual void SetExcludeExts(const TStringList& List) { SetExcludeSpec(List); }
    // Tar-GZip handling is not part of this engine: nothing is done.
    virtual bool doTarGzip(const std::string& Name);

    // ---- capability sets
    static bool IsArcValid(TArcType t) { return !Invalid_ArcType.Contains(t); }
    static bool IsArcDecompressable(TArcType t) { return Decompress_ArcType.Contains(t); }
    static bool IsArcVerifyable(TArcType t) { return Verify_ArcType.Contains(t); }
    static bool IsArcSplitable(TArcType t) { return Split_ArcType.Contains(t); }
    static bool IsArcSearchable(TArcType t) { return Search_ArcType.Contains(t); }
    static bool IsArcCompressable(TArcType t) { return Compress_ArcType.Contains(t); }
    static bool IsCommentEditable(TArcType t) { return Comment_Support_ArcType.Contains(t); }
    static bool IsZipped(TArcType t) { return Zip_ArcType.Contains(t); }
    std::string ArcTypeName() const { return ArcTypeNames[FArcType]; }

    TqblTimer& Timer() { return FTimer; }
    TDiskManager& DiskManager() { return *FDiskManager; }

    // ---- procedure references (defaults: the methods above)
    TReadProcedure ReadProcedure;
    TWriteProcedure ExtractWriteProcedure;
    TWriteProcedure CompressWriteProcedure;
    TProgressProcedure ProgressProcedure;
    // Puts the four procedure references back to their defaults.
    void ResetProcedures();

protected:
    // Per-run reset: cancel off, counters and totals 0, FPasswordFailed
    // and FEncrypted off, FNewestDate 0, progress procedure back to
    // RetProgress, ExcludeSpec emptied.
    void ResetRunState();
    // Runs the drive check of ArchiveFile with the component's disk events.
    bool CheckDrive(const std::string& Path);

    friend class TDiskManager;
    friend class TTempFileStream;
    friend class TTempMemStream;

    // cancel byte and the pointer the loops poll
    uint8_t FCancelByte = 0;
    uint8_t* FCancelPtr = &FCancelByte;

    bool FTranslateOemChar = true;
    TStringList FFileSpec;
    TStringList FExcludeSpec;
    TStringList FPasswords;
    bool FRecurseDirs = true;
    std::string FExtractDir;
    bool FUseStoredDirs = true;
    TDateAttribute FDateAttribute = daFileDate;
    TDeleteOptions FDeleteOptions = doAllowUndo;
    TStoredDirNames FStoredDirNames = sdRelative;
    bool FIncludeHiddenDirs = false;
    TqblFileAttrs FAttributes{fsZeroAttr, fsReadOnly, fsArchive, fsCompressed, fsEncrypted};

    int FExtractCount = 0;
    bool FWriteFailed = false;  // a write of the current entry came short
    int64_t FTotalPacked = 0;
    int64_t FTotalUnpacked = 0;
    // Unpacked bytes of the run not yet processed (may fall below 0).
    int64_t FBytesLeft = 0;
    // Progress totals: the operation's bytes and the current file's size.
    int64_t FProgressTotal = 0;
    int64_t FCurrentFileSize = 0;
    std::string FFileName;
    std::string FStoredName;
    std::string FPassword;
    bool FPasswordFailed = false;
    bool FEncrypted = false;
    uint32_t FNewestDate = 0;
    TExtractTarget FExtractTarget = etDisk;
    // Target etPointer: the caller's block and the bytes left in it.
    uint8_t* FExtractPtr = nullptr;
    int64_t FExtractPtrLeft = 0;
    bool FTextMode = false;

    TqblTimer FTimer;
    TDiskManager* FDiskManager = nullptr;  // owned through the component tree
};

// RAII: suspends a timer for a scope (an event that may wait for the user).
class TTimerSuspend {
public:
    explicit TTimerSuspend(TqblTimer& t) : FTimer(t) { FTimer.Suspend(); }
    ~TTimerSuspend() { FTimer.Resume(); }
    TTimerSuspend(const TTimerSuspend&) = delete;
    TTimerSuspend& operator=(const TTimerSuspend&) = delete;

private:
    TqblTimer& FTimer;
};

}  // namespace corvaline
