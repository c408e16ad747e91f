// Root of the archive components: the archive file name, its detected type
// and, for ZIP archives, where reading must start (central directory or
// first local header), with the end-record locator and the self-extractor
// recognition.
#pragma once

#include <cstdint>
#include <string>

#include "archive/core/Qblgbls.h"
#include "archive/format/Qblziprec.h"
#include "platform/Classes.h"
#include "platform/FileSys.h"

namespace corvaline {

// ---------------------------------------------------- frame enumerations
enum TOverwriteMode : uint8_t { omOverwrite, omSkip };
enum TDateAttribute : uint8_t { daFileDate, daSysDate, daMaxFileDate };
enum TCpuType : uint8_t { cptAuto, cpt80286, cpt80386, cpt80486 };
enum TDeleteOptions : uint8_t { doFinal, doAllowUndo };
enum TStoredDirNames : uint8_t {
    sdNone, sdAbsolute, sdAbsoluteNoDrv, sdAbsoluteNoRoot, sdRelative, sdRelativeStoreStart,
    sdExplorer_Auto, sdExplorer_UserDefineDefaultDir
};
enum TDataType : uint8_t { dtHeader, dtData };

// Packed DOS date/time used when a date cannot be read: 1 January 1980,
// 00:01 (date word 0x0021, time word 0x0020).
constexpr uint32_t qblDefaultDosDate = 0x00210020u;

// Size of the buffers the type detection and the end-record locator read.
constexpr int64_t qblDetectWindow = 32768;

class TRegisterQuorbel : public TComponent {
public:
    explicit TRegisterQuorbel(TComponent* AOwner = nullptr);
    ~TRegisterQuorbel() override;

    // ---- properties
    const std::string& ArchiveFile() const { return FArchiveFile; }
    // Stores the name (foreign separators made native) and runs type
    // detection; a name that does not exist empties ArchiveFile and sets
    // atNA. Never reports an error.
    virtual void SetArchiveFile(const std::string& Name);
    TArcType ArcType() const { return FArcType; }
    // Re-runs detection on ArchiveFile (the value is not used). Raises
    // EFOpenError with the text of 25235 when the archive cannot be opened.
    virtual void SetArcType(TArcType Value);
    int ZipCmntBufSize() const { return FZipCmntBufSize; }
    // Clamps into 2000..32767.
    void SetZipCmntBufSize(int Value);

    // ---- detection results
    int64_t ArcSize() const { return FArcSize; }
    uint32_t ArcDate() const { return FArcDate; }
    int64_t CentralDirOffset() const { return FCentralDirOffset; }
    int64_t OffsetAdjust() const { return FOffsetAdjust; }
    THeaderTypeState HeaderState() const { return FHeaderState; }
    const TEndOfCentralDir& EndRecord() const { return FEndRecord; }
    const TEndOfCentralDir64& EndRecord64() const { return FEndRecord64; }
    // True when the end record found was the 64-bit form.
    bool EndRecordIs64() const { return is64BitEndingHdr(FEndRecord.Signature); }
    int64_t EndOffset() const { return FEndOffset; }
    // The standard ZIP64 end record, when a locator before the end record
    // pointed at one (its values then replace the end record's).
    bool HasZip64End() const { return FHasZip64End; }
    const TZip64EndOfCentralDir& Zip64End() const { return FZip64End; }
    const TCentralFileHeader& CentralRecord() const { return FCentralRecord; }
    const TLocalFileHeader& LocalRecord() const { return FLocalRecord; }
    uint32_t VolumeNumber() const { return FVolumeNumber; }

    // ---- detection (Stream is the open archive)
    // The whole decision; also sets the result fields above.
    TArcType GetArcType(TStream& Stream);
    // The end-record locator: the offset where reading starts (0 when
    // nothing was found, -1 when the local-header fall-back found nothing
    // either). Sets HeaderState, OffsetAdjust, EndRecord(64), EndOffset,
    // CentralRecord and LocalRecord.
    int64_t GetCentralDirOffset(TStream& Stream);
    // Self-extractor stubs at known offsets (sets CentralDirOffset to the
    // start of the archive data); atNA when nothing matches.
    TArcType IsSFXZipped(TStream& Stream);
    // Signature scan from Start over at most 11 blocks of 32768 bytes.
    int64_t doByteSearch(TStream& Stream, TArcType& Type, int64_t Start);
    // Opens Name for reading; stores its size in ArcSize.
    bool OpenArchive(THandle& Handle, const std::string& Name);

    // ---- signatures and header cipher (see Qblziprec)
    static uint32_t DefSig(THeaderType HeaderType, bool Encrypted) {
        return corvaline::DefSig(HeaderType, Encrypted);
    }
    static THeaderType VerSig(uint32_t Signature, THeaderType HeaderType, bool& Encrypted) {
        return corvaline::VerSig(Signature, HeaderType, Encrypted);
    }
    static bool IsZipCompatible(uint32_t Signature) { return corvaline::IsZipCompatible(Signature); }
    static bool IsHeaderEncrypted(uint32_t Signature) { return corvaline::IsHeaderEncrypted(Signature); }
    // Decipher / encipher a record's fixed part after its signature (from
    // the header key), then its name and comment (running cipher).
    static void DecodeHeader(uint8_t* AfterSignature, int Length) { qblDecodeHeader(AfterSignature, Length); }
    static void DecodeFilename(void* Name, int64_t Length) { qblDecodeRunning(Name, Length); }
    static void DecodeComment(void* Comment, int64_t Length) { qblDecodeRunning(Comment, Length); }
    static void EncodeHeader(uint8_t* AfterSignature, int Length) { qblEncodeHeader(AfterSignature, Length); }
    static void EncodeFilename(void* Name, int64_t Length) { qblEncodeRunning(Name, Length); }
    static void EncodeComment(void* Comment, int64_t Length) { qblEncodeRunning(Comment, Length); }

protected:
    // Decides between a multi-volume set on a removable disk (atZipDS) and
    // one on a fixed drive (atZipMV); atNA when the drive check fails.
    virtual TArcType MultiVolumeDecision();
    // Resets the detection results to "nothing found".
    void ResetDetection();
    // Reads the ZIP64 locator before the end record at EndAt and the ZIP64
    // end record it names; false (nothing changed) when there is none.
    bool ReadZip64End(TStream& S, int64_t EndAt);

    std::string FArchiveFile;
    TArcType FArcType = atNA;
    int64_t FArcSize = 0;
    uint32_t FArcDate = qblDefaultDosDate;
    int64_t FCentralDirOffset = -1;
    // Actual minus recorded central-directory offset, added to every
    // recorded offset (archives with data in front of them).
    int64_t FOffsetAdjust = 0;
    THeaderTypeState FHeaderState;
    TEndOfCentralDir FEndRecord{};
    TEndOfCentralDir64 FEndRecord64{};
    bool FHasZip64End = false;
    TZip64EndOfCentralDir FZip64End{};
    int64_t FZip64EndOffset = -1;
    int64_t FEndOffset = 0;
    TCentralFileHeader FCentralRecord{};
    TLocalFileHeader FLocalRecord{};
    uint32_t FVolumeNumber = 0;
    bool FEncryptHeaders = false;
    int FZipCmntBufSize = 0;

private:
    bool IsUUE(const uint8_t* Buffer, int64_t Length) const;
    bool IsTar(const uint8_t* Buffer, int64_t Length) const;
    TArcType PlainSignature(const uint8_t* p, int64_t Length, bool& ZipRow);
    TArcType ExeSignature(const uint8_t* p) const;
};

}  // namespace corvaline
