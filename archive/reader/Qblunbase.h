// The reader base of the archive components: the extract run with its
// targets, the processing of one entry (overwrite rules, passwords, output
// file, date and attributes, checksum) and the reports of every failure.
// The archive-specific work (entry list, local headers, method dispatch)
// is the descendant's (TUnZip).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "archive/common/Qblbase.h"
#include "archive/reader/Qblunpath.h"

namespace corvaline {

class TArchiveReadStream;
class TExtractOutStream;

// The largest password header of any cipher the reader knows (WinZip AES
// with 256-bit keys: a 16-byte salt and the 2-byte verifier).
constexpr int qblMaxPasswordHeader = 18;

// Where one selected entry lives in the archive.
struct TUnBaseFileInfo {
    uint32_t Attr = 0;     // external attributes (0 on the local-header walk)
    uint16_t DiskNum = 1;  // starting disk + 1
    int64_t Offset = 0;    // local header, FOffsetAdjust already added
    // The entry's sizes and CRC-32 as the list read them: from the central
    // record (with its 64-bit fields) or, on the local-header walk, from the
    // local header or the data descriptor behind the data.
    int64_t PackedSize = 0;
    int64_t UnpackedSize = 0;
    uint32_t Crc32 = 0;
    bool Zip64 = false;       // sizes came from a ZIP64 field (exact, 64-bit)
    bool Descriptor = false;  // local-header walk: sizes and CRC-32 from the data descriptor
};

// The entries of one run: locations and, when read from the central
// directory, copies of their 46-byte central records.
class TUnBaseHeaderObj {
public:
    static constexpr int kCentralSize = TCentralFileHeader::Size;

    // Copies the location, the entry's name as the list read it and, when
    // Central is given with a non-zero Length, the central record. False
    // (nothing added) when memory runs out.
    bool AddItem(const TUnBaseFileInfo& Location, const uint8_t* Central, int Length, const std::string& Name = {});
    const std::string& StoredName(int Index) const { return FNames[static_cast<size_t>(Index)]; }
    const TUnBaseFileInfo& FileLocationData(int Index) const { return FLocations[static_cast<size_t>(Index)]; }
    // The entry's central record, or nullptr when it has none.
    const uint8_t* CentralData(int Index) const;
    int count() const { return static_cast<int>(FLocations.size()); }
    void CLEAR_LIST();
    void DONE() { CLEAR_LIST(); }

private:
    std::vector<TUnBaseFileInfo> FLocations;
    std::vector<std::array<uint8_t, kCentralSize>> FCentral;
    std::vector<int32_t> FCentralIndex;  // per location: index into FCentral, or -1
    std::vector<std::string> FNames;
};

// The per-entry record the decoders work from.
struct TInflateRec {
    uint16_t BitFlag = 0;       // bit 0: encrypted
    uint32_t CompressType = 0;  // compression method
    int64_t PackedSize = 0;
    int64_t UnpackedSize = 0;
};

using TOnFileExists = std::function<void(TComponent* Sender, const std::string& FileName, std::string& NewFileName,
                                         TOverwriteMode& OverwriteMode)>;
using TOnCorruptZipHeader = std::function<void(TComponent* Sender, THeaderTypeState HeadFlag, bool& Cancel)>;
using TOnNextVolume = std::function<void(TComponent* Sender, std::string& VolumeName, const std::string& VolumeID,
                                         bool fExists, bool& Cancel)>;
using TOnGetZipDisk = std::function<void(TComponent* Sender, bool& Cancel)>;
using TOnGetZipNextDisk = std::function<void(TComponent* Sender, const std::string& VolumeName, bool& Cancel)>;

class TUnBase : public TZipCommon {
public:
    explicit TUnBase(TComponent* AOwner = nullptr);
    ~TUnBase() override;

    // ---- properties
    TCpuType CpuType() const { return FCpuType; }
    void SetCpuType(TCpuType v) { FCpuType = v; }
    bool ConfirmOverwrites() const { return FConfirmOverwrites; }
    void SetConfirmOverwrites(bool v) { FConfirmOverwrites = v; }
    bool CreateStoredDirs() const { return FCreateStoredDirs; }
    void SetCreateStoredDirs(bool v) { FCreateStoredDirs = v; }
    TOverwriteMode OverwriteMode() const { return FOverwriteMode; }
    void SetOverwriteMode(TOverwriteMode v) { FOverwriteMode = v; }
    int PasswordAttempts() const { return FPasswordAttempts; }
    void SetPasswordAttempts(int v) { FPasswordAttempts = v; }
    bool RestoreFileAttr() const { return FRestoreFileAttr; }
    void SetRestoreFileAttr(bool v) { FRestoreFileAttr = v; }
    void SetArchiveFile(const std::string& Name) override;

    // State of the run, for event handlers: whether the current entry is
    // encrypted, and whether no password could be found for it (then the
    // entry and every further encrypted entry are skipped).
    bool Encrypted() const { return FEncrypted; }
    bool PasswordFailed() const { return FPasswordFailed; }

    // Results of the last run. FailedCount: entries selected and not
    // delivered, for whatever reason; PasswordFailedCount: of those, the
    // ones refused because the password was wrong or missing;
    // EncryptedPassedCount: entries that needed the password and passed its
    // check; CentralDirMissing: the archive was read by the local-header
    // walk (no usable central directory).
    int FailedCount() const { return FFailedCount; }
    int PasswordFailedCount() const { return FPasswordFailedCount; }
    int EncryptedPassedCount() const { return FEncryptedPassedCount; }
    bool CentralDirMissing() const { return FCentralDirMissing; }

    // ---- events of the reader
    TOnFileExists OnFileExists;
    TOnCorruptZipHeader OnCorruptZipHeader;
    TOnNextVolume OnNextVolume;
    TOnGetZipDisk OnGetZipFirstDisk;
    TOnGetZipNextDisk OnGetZipNextDisk;
    TOnGetZipDisk OnGetZipLastDisk;

    // ---- extract operations; each returns the number of entries accepted
    // and not taken back, and never raises.
    // The selected entries into files below ExtractDir.
    int Extract();
    // The same for an archive that is already open as a stream.
    int ExtractStreamToDisk(TStream& Stream);
    // Appended to Stream, one item per entry.
    int ExtractToMemoryStream(TDecompMemoryStream& Stream);
    // The entry named Name (a FileSpec mask) into Stream.
    int ExtractToFileStream(const std::string& Name, TStream32& Stream);
    // The entry named Name into the caller's block of Size bytes.
    int ExtractToPointer(const std::string& Name, void* Memory, int64_t Size);
    // Decoding and checksums only.
    int ExtractToNul();
    int ExtractToVerify();

    // The output path of a stored name below ExtractDir. A name that would
    // leave the destination (a ".." part, or a symbolic link in the way that
    // leads outside) is marked unsafe: the entry is reported and skipped.
    void SetFilename(const std::string& Name) override;

    // Data written for the targets that keep nothing (Nul, Verify) only
    // feed the checksum; the others go through the frame's WriteData.
    int64_t ExtractWriteProc(TStream*& OutStream, void* Buffer, bool Decrypt, int CrcWidth, int64_t Count,
                             TDataType DataType) override;

protected:
    // Builds the entry list of ArchiveStream and runs the per-entry loop.
    virtual void ExtractIT(TArchiveReadStream& ArchiveStream, TStream* OutStream);
    // The checksum decision of the current entry; fires OnEnd (or reports
    // 25151). Puts a replacing output file in place or drops it.
    virtual bool doOnEnd(int Width, uint32_t ExpectedCrc);
    // Bytes of the current entry's password header: the traditional
    // cipher's 12, or what another cipher keeps in front of its data (at
    // most qblMaxPasswordHeader).
    virtual int PasswordHeaderSize();
    // Checks FPassword against the header buffer: twice the header size,
    // the header read from the archive in its second half (the first half
    // is the checker's scratch).
    virtual bool VerifyPassword(uint8_t* Header);
    // Whether the current entry's method can be decoded; when not, Why may
    // name what it is, reported with Code (25326 unless the method says
    // the entry is damaged), before any password is asked.
    virtual bool MethodSupported(uint32_t Method, std::string& Why, int& Code);
    // A selected entry that cannot be processed at all (a bad local header,
    // data shared with another entry, a size field that cannot be read):
    // fired through OnEnd as failed and counted so.
    void EntryLeftOut(const std::string& Name);
    // Takes the current entry off FExtractCount once, when doOnBegin had
    // counted it.
    void TakeBack();
    // Decodes the current entry's data (the archive stands at it).
    virtual void ExtractFile(TArchiveReadStream& ArchiveStream, TStream* OutStream);

    // Processing of one entry whose FInflateRec, FEntryDate, FStoredName
    // and FFileName are set and whose data the stream stands at. LocalCrc
    // is the local header's CRC-32, CentralCrc/CentralPacked those of the
    // central record or of the data descriptor; HaveCentral says whether
    // there is one (not on the local-header walk without a descriptor).
    // The data must match every CRC-32 recorded for them.
    void OpenAndExtractFile(TArchiveReadStream& ArchiveStream, uint32_t Attr, bool IsFolder, uint32_t LocalCrc,
                            uint32_t CentralCrc, int64_t CentralPacked, bool HaveCentral, uint16_t MadeBy);
    bool doOnBegin(bool IsFolder);
    // Opens the current entry's output by target; false when it cannot.
    bool OpenOutput();
    bool RequestPassword(TArchiveReadStream& ArchiveStream);
    void AdjustProgress();
    void CloseAndSetDate(const std::string& Path, uint32_t Attr, uint16_t MadeBy, uint32_t PackedDate);

    // The run around ExtractIT.
    int RunOnArchiveFile(TStream* OutStream);
    int Execute(TArchiveReadStream& ArchiveStream, TStream* OutStream);

    TCpuType FCpuType = cptAuto;
    bool FConfirmOverwrites = false;
    bool FCreateStoredDirs = false;
    TOverwriteMode FOverwriteMode = omOverwrite;
    int FPasswordAttempts = 3;
    bool FRestoreFileAttr = true;

    // ---- state of the current entry
    TInflateRec FInflateRec;
    uint32_t FEntryDate = 0;       // packed DOS date/time of the entry
    uint16_t FLocalFlags = 0;      // for the password check
    uint32_t FLocalCrc = 0;
    uint32_t FLocalDate = 0;
    int64_t FLocalUnixTime = kNoUnixTime;  // UTC seconds of its 0x5455 field
    static constexpr int64_t kNoUnixTime = INT64_MIN;
    bool FNameUnsafe = false;      // SetFilename refused the stored name
    int FUnsafeCode = 0;           // why: ecNameLeavesDest or ecLinkInTheWay
    std::string FRelFolder;        // folder of FFileName below the destination
    bool FEntryFailed = false;     // the entry failed whatever its checksum says
    // A second CRC-32 the data must match besides the one doOnEnd is given
    // (the central record's, when the local header has one of its own).
    bool FCheckSecondCrc = false;
    uint32_t FSecondCrc = 0;
    // The entry carries no CRC-32 (WinZip AE-2): its decoder's own check
    // (the authentication code) decides, and FEntryFailed tells its result.
    bool FNoCrc = false;
    int64_t FEntryOut = 0;         // data bytes of the current entry delivered
    TStream* FOutStream = nullptr;  // where the entry's data go
    TStream* FOutStreamArg = nullptr;  // the stream the run was given
    std::unique_ptr<TSafeOutFile> FOutFile;
    std::unique_ptr<TExtractOutStream> FDiskStream;
    TExtractFolders FFolders;
    std::string FRoot, FRootOf;    // the destination folder, and the ExtractDir it came from
    uint32_t FNewFileMode = 0666;  // permissions of a newly created file
    TDecompMemoryStream* FMemoryTarget = nullptr;
    int64_t FMemoryItemStart = 0;

    // ---- results of the run (reset when a run starts)
    int FSelectedCount = 0;  // entries the file specifications selected
    int FPassedCount = 0;    // entries (folders included) that passed
    int FSkippedCount = 0;   // entries a handler or the overwrite mode declined
    bool FEntryCounted = false;  // doOnBegin counted the current entry
    int FFailedCount = 0;
    int FPasswordFailedCount = 0;
    int FEncryptedPassedCount = 0;
    bool FCentralDirMissing = false;
};

}  // namespace corvaline
