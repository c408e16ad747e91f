// The archive writer: TCompBase, the frame of archive-writing components,
// and TZip, its ZIP writer. One call, Compress, scans the disk, merges what
// it finds with the existing archive, packs every new file (stored or
// deflated, optionally encrypted) into a temporary file, appends the central
// directory and end record, and lets the temporary file replace the archive.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "archive/codecs/Qbldeflate.h"
#include "archive/common/Qblbase.h"
#include "archive/core/Qblfilescan.h"
#include "archive/format/Qblziprec.h"
#include "archive/writer/Qblziplist.h"
#include "archive/writer/Qblzipout.h"

namespace corvaline {

class TPackAhead;
struct TPackJob;

// The operation Compress runs.
enum TSwitch : uint8_t { swAdd, swRefresh, swMove, swDelete, swRead };
// How entries are packed. The writer produces stored and deflated entries
// only; other values are refused by SetCompressMethod.
enum TCompressMethod : uint8_t { cmStore, cmDeflate, cmDeflate64 };
// Where the new archive is built before it replaces the old one.
enum TCompressionMethod : uint8_t { cmTempFile, cmInMemory };
// How entries are enciphered when a password is set: the traditional ZIP
// cipher (every ZIP program opens it; it falls to a known-plaintext
// attack), or WinZip AES-256 (AE-2, authenticated; 7-Zip, WinZip and
// libarchive open it).
enum TZipCipher : uint8_t { zcTraditional, zcAes256 };

// An existing archive cannot be rewritten without losing or multiplying
// entries: the operation ends and the archive stays as it was.
class EArchiveRefused : public Exception {
public:
    using Exception::Exception;
};

// ---------------------------------------------------------------- TCompBase
class TCompBase : public TZipCommon {
public:
    explicit TCompBase(TComponent* AOwner = nullptr);
    ~TCompBase() override;

    // ---- published properties
    TqblFileAttrs AttributesEx() const { return FAttributesEx; }
    void SetAttributesEx(TqblFileAttrs v) { FAttributesEx = v; }
    TCompressMethod CompressMethod() const { return FCompressMethod; }
    void SetCompressMethod(TCompressMethod v);
    TCompressionMethod CompressionMethod() const { return FCompressionMethod; }
    void SetCompressionMethod(TCompressionMethod v) { FCompressionMethod = v; }
    const std::string& DefaultExt() const { return FDefaultExt; }
    void SetDefaultExt(const std::string& v);
    TDeflateType DeflateType() const { return FDeflateType; }
    void SetDeflateType(TDeflateType v) { FDeflateType = v; }
    // Encrypted-headers mode: new entries' local and central records are
    // written with marked signatures and scrambled fixed parts and names.
    TZipCipher Cipher() const { return FCipher; }
    void SetCipher(TZipCipher v) { FCipher = v; }
    bool EncryptHeaders() const { return FEncryptHeaders; }
    void SetEncryptHeaders(bool v) { FEncryptHeaders = v; }
    int LeaveSpaceOnFirstDisk() const { return FLeaveSpaceOnFirstDisk; }
    void SetLeaveSpaceOnFirstDisk(int v) { FLeaveSpaceOnFirstDisk = v; }
    const TStringList& StoreFilesOfType() const { return FStoreFilesOfType; }
    void SetStoreFilesOfType(const TStringList& v) { FStoreFilesOfType.Assign(v); }
    TStringList& StoreFilesOfTypeList() { return FStoreFilesOfType; }
    bool StoreEmptySubDirs() const { return FStoreEmptySubDirs; }
    void SetStoreEmptySubDirs(bool v) { FStoreEmptySubDirs = v; }
    TSwitch Switch() const { return FSwitch; }
    void SetSwitch(TSwitch v) { FSwitch = v; }
    const std::string& TempDir() const { return FTempDir; }
    void SetTempDir(const std::string& v) { FTempDir = v; }
    bool VerifyBeforeDelete() const { return FVerifyBeforeDelete; }
    void SetVerifyBeforeDelete(bool v) { FVerifyBeforeDelete = v; }

    // Threads that deflate new files: 0 (the default) one per hardware
    // thread, 1 only the calling thread. With more, worker threads deflate
    // the files that follow while the calling thread writes; the archive,
    // the events and their order stay the same.
    int Threads() const { return FThreads; }
    void SetThreads(int v) { FThreads = v < 0 ? 0 : v; }
    // Files of the running (or last) operation that worker threads have
    // deflated so far, and those of them the writer used.
    int PreparedAhead() const;
    int PreparedCount() const { return FPreparedCount; }
    // Files of the last operation that the scan found (or folders it could
    // not read) and that are not in the archive written: each was reported
    // through OnError with its name. A caller that must know every file
    // went in checks this is 0.
    int SkippedCount() const { return FSkippedCount; }

    // The common folder of the explorer forms of stored names.
    const std::string& DefaultDir() const { return FDefaultDir; }
    void SetDefaultDir(const std::string& v) { FDefaultDir = v; }

    void SetArchiveFile(const std::string& Name) override;
    // The root stored names are formed from (the scan sets it per root).
    void SetRootDir(const std::string& Dir);
    const std::string& RootDir() const { return FRootDir; }

    // Runs the operation selected by Switch. Returns the number of files
    // packed (swDelete: the number of entries removed); 0 when nothing was
    // done or the operation failed. Never raises.
    virtual int Compress();

    // ---- events of the writer (OnBegin, OnEnd, OnProgress, OnError,
    // OnActivate, OnDeactivate, OnRenameFile and the drive and temporary
    // file events are the frame's). Fired only when assigned.
    std::function<void(TComponent* Sender, const std::string& FileName,
                       const std::string& NewFileName, double Date, double NewDate,
                       int64_t FileSize, int64_t NewFileSize, uint32_t Attr, uint32_t NewAttr,
                       bool& Replace)>
        OnReplaceFile;
    std::function<void(TComponent* Sender, const std::string& FileName, std::string& NewFileName,
                       bool& Rename)>
        OnRenameDupeFile;
    std::function<void(TComponent* Sender, const std::string& ArchiveFile, bool& WriteToFile)>
        OnNonWriteableArchive;
    std::function<void(TComponent* Sender, const std::string& FileName, int Count, int MaxCount)>
        OnDeleteFile;
    std::function<void(TComponent* Sender, const std::string& FileName, int32_t FilesCount,
                       int64_t FilesSize)>
        OnFileScanStatus;
    std::function<void(TComponent* Sender, const std::string& Directory)> OnRecurseDir;
    std::function<void(TComponent* Sender, int64_t Offset, int Filenum)> OnRead;

    // ---- archive and entry comments (TZip)
    virtual int CommentObjInit();
    virtual std::string GetArchiveComment();
    virtual void SetArchiveComment(const std::string& Comment);
    virtual std::string GetComment(int Index, std::string* EntryName = nullptr);
    virtual void SetComment(int Index, const std::string& Comment);
    virtual bool CommentObjDone();

protected:
    // ---- format-specific operations (the ZIP writer overrides them)
    virtual bool PackFile(TQblWriteBuffer& Out, int Index, TCompHeaderObj& List);
    virtual bool AddFileProc(TQblWriteBuffer& Out, int Index, TCompHeaderObj& List);
    virtual void InitializeHeader(const THeaderInfo&) {}
    virtual void FillHeaderData(int64_t, int64_t) {}
    virtual void RefreshHeader(int, uint32_t, TCompHeaderObj&) {}
    virtual void WriteZeroByteZipHeader(TQblWriteBuffer&) {}
    virtual int GetHeadSize() { return 0; }
    virtual int GetLocalHeaderSize() { return 0; }
    virtual bool ArcToList(TQblReadBuffer&, TCompHeaderObj&) { return false; }
    virtual bool CopyEntry(TQblReadBuffer&, TQblWriteBuffer&, TCompHeaderObj&, int) { return false; }
    virtual bool doPCopy(TQblReadBuffer&, TQblWriteBuffer&, TCompHeaderObj&, int) { return false; }
    virtual bool doCleanUp(TQblWriteBuffer&, TCompHeaderObj&) { return false; }
    virtual void doFinish(TCompHeaderObj&) {}
    virtual bool ReadEntries(TQblReadBuffer&, TCompHeaderObj&) { return false; }
    // Writes the provisional local record (header, name, 64-bit field) at
    // Position and returns where the data start; rewrites the final one.
    virtual int64_t WriteLocalRecord(TQblWriteBuffer&, int64_t Position) { return Position; }
    virtual void RewriteLocalRecord(TQblWriteBuffer&, int64_t) {}
    virtual void SetLocalUnpackedSize(int64_t) {}
    virtual uint32_t CurrentHeaderCrc() const { return 0; }
    // Bytes in front of the first entry of the archive last read.
    virtual int64_t PrefixLength() const { return 0; }
    // Why the existing archive last read cannot be rewritten without
    // losing entries; empty when every entry of it was read.
    virtual const std::string& ReadProblem() const {
        static const std::string kNone;
        return kNone;
    }

    // Stored name of a new entry from its full path and root.
    std::string FormatFileName(const std::string& Path, const std::string& Root) const;
    // The writer's exclusion of scanned files (true = leave it out).
    bool FileInExcludeList(const std::string& StoredName, const std::string& Root) const;
    // The name bytes to store for a native stored name, and whether they are
    // UTF-8 (general-purpose bit 11).
    std::string ArchiveName(const std::string& StoredName, bool& Utf8) const;
    // The Info-ZIP Unicode path extra field (ID 0x7075) for a name outside
    // ASCII: tools that read stored names in their own code page take the
    // UTF-8 name from it. Empty for an ASCII name.
    static std::string UnicodePathField(const std::string& StoredBytes, const std::string& Utf8Name);
    // Progress of the current entry and of the whole operation.
    void ReportProgress(int64_t FileDone);
    void StreamProgress(TStream32* Sender);
    // The stream settings handed to the store and compression streams.
    qbl_stream_plus MakePlus();
    void InitializeSize(int64_t Size);
    void CopyPrefix(TQblReadBuffer& Old, TQblWriteBuffer& Out);
    // Copies Count bytes from the read position of From to the end of To.
    void CopyBytes(TQblReadBuffer& From, TQblWriteBuffer& To, int64_t Count);
    void ReportWriteFailure(int Err);
    // The ExtendedMsg of a refused archive.
    static std::string RefusalText(const std::string& Why);
    void ReadArchiveEntries();
    // The file's extension is one of StoreFilesOfType (ignoring case).
    bool IsStoreType(const std::string& Name) const;

    // ---- properties
    TqblFileAttrs FAttributesEx;
    TCompressMethod FCompressMethod = cmDeflate;
    TCompressionMethod FCompressionMethod = cmTempFile;
    std::string FDefaultExt;
    TDeflateType FDeflateType = dtDeflateN;
    TZipCipher FCipher = zcTraditional;
    int FLeaveSpaceOnFirstDisk = 0;
    TStringList FStoreFilesOfType;
    bool FStoreEmptySubDirs = false;
    TSwitch FSwitch = swAdd;
    std::string FTempDir;
    bool FVerifyBeforeDelete = false;
    std::string FDefaultDir;
    std::string FRootDir;
    int FThreads = 0;

    // ---- working state of one operation
    int FPackedCount = 0;      // files packed
    int FLeftOutCount = 0;     // entries left out
    int FSelectedForRemoval = 0;
    int FCurrentEntry = 0;     // 1-based
    int64_t FTotalBytes = 0;   // bytes to pack in this run
    int64_t FCurFileSize = 0;
    bool FSomethingToDo = false;
    bool FArchiveExisted = false;
    bool FSuccess = false;
    std::string FTempFileName;
    std::vector<std::string> FEraseList;
    std::vector<std::string> FSkipPaths;
    std::unordered_set<std::string> FStoreTypesUpper;  // StoreFilesOfType, for this run
    // New entry -> the entry of the old archive it replaces.
    std::unordered_map<int, int> FReplaced;
    std::string FCurStoredName;   // native form
    std::string FCurArchiveName;  // bytes as stored
    std::string FCurUnicodeField; // Unicode path field for peers, or empty
    bool FCurUtf8 = false;
    // The traditional cipher (its header, its CRC pass, enciphering in
    // the streams) and WinZip AES (salt and verifier, code behind the
    // data) for the current entry; never both.
    bool FCurEncrypted = false;
    bool FCurAes = false;
    bool FCurHeadersEncrypted = false;
    bool FCurMethodDeflate = true;
    bool FCurNeeds64 = false;  // the engine's 64-bit field
    bool FCurZip64 = false;    // the standard ZIP64 field in the local header
    int64_t FCurOffset = 0;
    bool FBusy = false;  // an operation is running
    int FRootCount = 0;  // folders the scan has started from
    std::vector<uint8_t> FCopyBuf;
    TMemoryStream32 FSmallSource;  // the current file, when it is small
    TQblDeflater FDeflater;        // deflates the small files of a run
    std::vector<uint8_t> FDeflated;
    TPackAhead* FPackAhead = nullptr;  // workers of this run, if any
    int FNextCandidate = 0;            // next entry to consider for them
    int FPreparedCount = 0;            // entries written from their results
    int FSkippedCount = 0;             // found files not in the archive written

private:
    int DoCompress();
    void PrepareRun();
    bool RunOperation(TCompHeaderObj& List);
    void ExecuteCompression(TQblWriteBuffer& Out, TQblReadBuffer* Old, TCompHeaderObj& List);
    void ScanDisk(TCompHeaderObj& List);
    void TakeFoundFile(const std::string& Dir, const TSearchRec& SR, TCompHeaderObj& List);
    void AddNewEntry(const std::string& Path, const TSearchRec& SR, TCompHeaderObj& List);
    bool AskRename(int Index, TCompHeaderObj& List);
    // Out is the archive, or an AES stream over it.
    bool PackFileData(TStream32& Out, TStream32& Src, bool Store);
    bool StoreInstead(TStream32& Out, TStream32& Src);
    // An AES entry's data: salt and verifier, then Pack writing through the
    // cipher, then the authentication code. False when Pack failed or no
    // key could be made (reported).
    bool PackAes(TQblWriteBuffer& Out, const std::function<bool(TStream32& Sink)>& Pack);
    // Worker threads for this run: how many, and queuing the files that
    // follow entry Index.
    int WorkerCount() const;
    void FeedPackAhead(TCompHeaderObj& List, int Index);
    // Packs a file from what a worker prepared, with the events the
    // writer's own packing fires.
    bool PackPrepared(TQblWriteBuffer& Out, int Index, TCompHeaderObj& List, TPackJob& Job);
    bool WritePrepared(TStream32& Out, TPackJob& Job, int64_t SavedLeft);
    // The file at the job's path is still the one the worker read.
    static bool SameFileAsRead(const TPackJob& Job);
    // The progress reports of the CRC pass over Size bytes; false when
    // cancelled.
    bool ReplayCrcPass(int64_t Size);
    // Starts entry data at the end of Out: CRC and sizes reset, provisional
    // local header written. Returns the progress count to restore after a
    // CRC pass.
    int64_t BeginEntry(TQblWriteBuffer& Out, int64_t Size);
    // The encryption header for the current CRC.
    void WriteEncryptHead(TStream32& Out);
    // Local header completion and central header, after the data.
    bool FinishEntry(TQblWriteBuffer& Out, int Index, TCompHeaderObj& List, int64_t Size, uint32_t Attr,
                     bool Ok);
    void EraseMovedFiles();
};

// --------------------------------------------------------------------- TZip
class TZip : public TCompBase {
public:
    explicit TZip(TComponent* AOwner = nullptr);
    ~TZip() override;

    void SetArcType(TArcType Type) override;

    // Size of the central header kept per entry, and of a local header.
    int GetHeadSize() override { return TCentralFileHeader::Size; }
    int GetLocalHeaderSize() override { return TLocalFileHeader::Size; }
    // The local header of the entry being packed.
    const TLocalFileHeader& GetHeadPtr() const { return FLocalHeader; }

    int CommentObjInit() override;
    std::string GetArchiveComment() override;
    void SetArchiveComment(const std::string& Comment) override;
    std::string GetComment(int Index, std::string* EntryName = nullptr) override;
    void SetComment(int Index, const std::string& Comment) override;
    bool CommentObjDone() override;

protected:
    bool PackFile(TQblWriteBuffer& Out, int Index, TCompHeaderObj& List) override;
    void InitializeHeader(const THeaderInfo& HI) override;
    void FillHeaderData(int64_t UnpackedSize, int64_t PackedSize) override;
    void RefreshHeader(int Index, uint32_t ExtAttr, TCompHeaderObj& List) override;
    void WriteZeroByteZipHeader(TQblWriteBuffer& Out) override;
    bool ArcToList(TQblReadBuffer& Arc, TCompHeaderObj& List) override;
    bool CopyEntry(TQblReadBuffer& Arc, TQblWriteBuffer& Out, TCompHeaderObj& List, int Index) override;
    bool doPCopy(TQblReadBuffer& Arc, TQblWriteBuffer& Out, TCompHeaderObj& List, int Index) override;
    bool doCleanUp(TQblWriteBuffer& Out, TCompHeaderObj& List) override;
    void doFinish(TCompHeaderObj& List) override;
    bool ReadEntries(TQblReadBuffer& Arc, TCompHeaderObj& List) override;
    int64_t WriteLocalRecord(TQblWriteBuffer& Out, int64_t Position) override;
    void RewriteLocalRecord(TQblWriteBuffer& Out, int64_t Position) override;
    void SetLocalUnpackedSize(int64_t Size) override;
    uint32_t CurrentHeaderCrc() const override;
    int64_t PrefixLength() const override { return FPrefixLength; }
    const std::string& ReadProblem() const override { return FReadProblem; }

    // Central directory of every entry not left out; true when at least
    // one record was written.
    bool WriteCentralDirectory(TQblWriteBuffer& Out, TCompHeaderObj& List);
    // Length of an entry's local record in the old archive (0 when its
    // local header does not verify).
    int64_t GetTotalRecordSize(TQblReadBuffer& Arc, TCompHeaderObj& List, int Index);
    // Length of the data descriptor at the read position that matches an
    // entry's CRC and sizes (12 to 24 bytes), or 0 when none does.
    static int DescriptorLength(TQblReadBuffer& Arc, uint32_t Crc, const THeaderInfo& HI, bool Wide);
    // Raises EArchiveRefused when a kept entry's local record is missing
    // or reaches into the next one.
    void CheckKeptRecord(int Index, int64_t From, int64_t Length) const;

    // UTC seconds of the entry being packed (file, system or newest date,
    // as its DOS date), for its extended-timestamp field.
    int64_t EntryUnixTime(const std::string& Path) const;

    TLocalFileHeader FLocalHeader;
    T64BitField FLocalField;
    std::string FCurTimeField;  // the entry's 0x5455 field, both headers
    // The entry's full sizes, for the ZIP64 fields.
    int64_t FLocalUnpacked = 0;
    int64_t FLocalPacked = 0;
    int64_t FCentralOffset = 0;
    int64_t FCentralSize = 0;
    int64_t FPrefixLength = 0;

private:
    // One entry of an existing archive as read.
    struct TArcEntry {
        TCentralFileHeader Header;
        bool HeaderEncrypted = false;
        std::string RawName;
        std::string Extra;
        std::string Comment;
        T64BitField Field;
        int64_t LocalOffset = 0;
        int64_t NextPosition = 0;  // stream position after the record
    };
    // Reads the entries of an existing archive (central directory, or the
    // chain of local records when it has none) and hands each to Take
    // (which may stop the reading by returning false). False when the file
    // holds neither an end record nor a local record at its start.
    bool ReadArchive(TQblReadBuffer& Arc, const std::function<bool(const TArcEntry&)>& Take,
                     std::string* Comment);
    // The standard ZIP64 end record behind the locator in front of the end
    // record at EndPos: true with its values; false when there is no
    // locator, or (FReadProblem set) when its record cannot be found.
    bool ReadZip64End(TQblReadBuffer& Arc, int64_t EndPos, int64_t& CdOffset, int64_t& CdSize,
                      uint64_t& Entries, int64_t& CdEnd);
    // Checks that the local records (offset, shortest length) lie apart and
    // in front of the directory, and notes each entry's limit.
    void CheckSpans(std::vector<std::pair<int64_t, int64_t>> Spans, int64_t CentralStart);
    std::string LocalRecordBytes() const;
    // The WinZip AES extra record of the current entry (empty when it is
    // not an AES entry); local and central headers carry the same.
    std::string AesExtraRecord() const;
    // Writes the ZIP64 end record and its locator when the directory needs
    // them (Count entries, at FCentralOffset, FCentralSize bytes).
    bool WriteZip64End(TQblWriteBuffer& Out, int64_t Count);
    int LocalExtraLength() const;
    std::string CentralName(const TCompHeaderObj& List, int Index, bool& Utf8) const;
    void MoveEntry(TCompHeaderObj& List, int Index, int64_t NewOffset);
    int64_t CentralStart(TQblReadBuffer& Arc) const;

    std::unique_ptr<TCompHeaderObj> FCommentList;
    int64_t FCommentCentralOffset = 0;
    int64_t FLastCentralStart = 0;
    // Why the archive last read cannot be rewritten without losing entries
    // (empty when every entry was read), and for each entry read, where
    // its local record must end.
    std::string FReadProblem;
    std::vector<int64_t> FOldLimits;
};

}  // namespace corvaline
