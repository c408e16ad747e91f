// ZIP record layouts shared by the archive writer and reader: the local and
// central headers, the end record and the engine's 64-bit end record, the
// engine's 64-bit extra field (ID 0x0064), the data descriptor, signature
// tests and the header cipher of the encrypted-headers mode. All fields are
// little-endian and records are packed; Pack/Unpack work on byte buffers
// so that no structure layout is ever relied on.
#pragma once

#include <cstdint>
#include <string>

#include "archive/core/Qblgbls.h"
#include "platform/Classes.h"

namespace corvaline {

// ---------------------------------------------------------- signatures
constexpr uint32_t LOCAL_FILE_HEADER_SIGNATURE = 0x04034B50u;
constexpr uint32_t CENTRAL_FILE_HEADER_SIGNATURE = 0x02014B50u;
constexpr uint32_t END_OF_CENTRAL_DIR_SIGNATURE = 0x06054B50u;
constexpr uint32_t END_OF_CENTRAL_DIR64_SIGNATURE = 0x06055B50u;
// Marks a record whose fixed part is stored enciphered (second byte + 1).
constexpr uint32_t LOCAL_FILE_HEADER_SIGNATURE_ENC = 0x04034C50u;
constexpr uint32_t CENTRAL_FILE_HEADER_SIGNATURE_ENC = 0x02014C50u;
constexpr uint32_t END_OF_CENTRAL_DIR_SIGNATURE_ENC = 0x06054C50u;
constexpr uint32_t END_OF_CENTRAL_DIR64_SIGNATURE_ENC = 0x06055C50u;
// First four bytes of a spanned archive; also the optional signature of a
// data descriptor.
constexpr uint32_t SPANNED_SIGNATURE = 0x08074B50u;
constexpr uint32_t DATA_DESCRIPTOR_SIGNATURE = 0x08074B50u;

// General-purpose flag bits.
constexpr uint16_t gpfEncrypted = 0x0001;
constexpr uint16_t gpfDeflateX = 0x0002;      // bits 1-2 = 01
constexpr uint16_t gpfDeflateF = 0x0004;      // bits 1-2 = 10
constexpr uint16_t gpfDataDescriptor = 0x0008;
constexpr uint16_t gpfUtf8 = 0x0800;          // name and comment are UTF-8

// Header ID of the engine's 64-bit extra field.
constexpr uint16_t qbl64BitFieldID = 0x0064;

// ------------------------------------------------- little-endian helpers
inline uint16_t GetLE16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t GetLE32(const uint8_t* p) {
    return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}
inline uint64_t GetLE64(const uint8_t* p) { return uint64_t{GetLE32(p)} | (uint64_t{GetLE32(p + 4)} << 32); }
inline void PutLE16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
inline void PutLE32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void PutLE64(uint8_t* p, uint64_t v) {
    PutLE32(p, static_cast<uint32_t>(v));
    PutLE32(p + 4, static_cast<uint32_t>(v >> 32));
}

// ------------------------------------------------------------- records
struct TLocalFileHeader {
    static constexpr int Size = 30;
    uint32_t Signature = LOCAL_FILE_HEADER_SIGNATURE;
    uint16_t VersionNeeded = 0;
    uint16_t Flags = 0;
    uint16_t CompressMethod = 0;
    uint32_t DateTime = 0;      // packed DOS time (low word) and date (high word)
    uint32_t Crc32 = 0;
    uint32_t PackedSize = 0;    // low 32 bits
    uint32_t UnpackedSize = 0;  // low 32 bits
    uint16_t FileNameLength = 0;
    uint16_t ExtraFieldLength = 0;

    void Pack(uint8_t* p) const;
    static TLocalFileHeader Unpack(const uint8_t* p);
    bool operator==(const TLocalFileHeader&) const = default;
};

struct TCentralFileHeader {
    static constexpr int Size = 46;
    uint32_t Signature = CENTRAL_FILE_HEADER_SIGNATURE;
    uint16_t VersionMadeBy = 0;
    uint16_t VersionNeeded = 0;
    uint16_t Flags = 0;
    uint16_t CompressMethod = 0;
    uint32_t DateTime = 0;
    uint32_t Crc32 = 0;
    uint32_t PackedSize = 0;
    uint32_t UnpackedSize = 0;
    uint16_t FileNameLength = 0;
    uint16_t ExtraFieldLength = 0;
    uint16_t FileCommentLength = 0;
    uint16_t DiskNumberStart = 0;
    uint16_t InternalAttributes = 0;
    uint32_t ExternalAttributes = 0;
    uint32_t RelativeOffset = 0;  // low 32 bits of the local header's position

    void Pack(uint8_t* p) const;
    static TCentralFileHeader Unpack(const uint8_t* p);
    // Central header whose bytes 8-31 copy bytes 6-29 of a local header
    // (ExtraFieldLength then set to ExtraLength); the rest is zero.
    static TCentralFileHeader FromLocal(const TLocalFileHeader& l, uint16_t ExtraLength);
    bool operator==(const TCentralFileHeader&) const = default;
};

struct TEndOfCentralDir {
    static constexpr int Size = 22;
    uint32_t Signature = END_OF_CENTRAL_DIR_SIGNATURE;
    uint16_t NumberOfThisDisk = 0;
    uint16_t DiskWithCentralDir = 0;
    uint16_t EntriesOnThisDisk = 0;
    uint16_t TotalEntries = 0;
    uint32_t CentralDirSize = 0;
    uint32_t CentralDirOffset = 0;
    uint16_t CommentLength = 0;

    void Pack(uint8_t* p) const;
    static TEndOfCentralDir Unpack(const uint8_t* p);
    bool operator==(const TEndOfCentralDir&) const = default;
};

// The engine's 64-bit end record: the end record with an 8-byte offset.
struct TEndOfCentralDir64 {
    static constexpr int Size = 26;
    uint32_t Signature = END_OF_CENTRAL_DIR64_SIGNATURE;
    uint16_t NumberOfThisDisk = 0;
    uint16_t DiskWithCentralDir = 0;
    uint16_t EntriesOnThisDisk = 0;
    uint16_t TotalEntries = 0;
    uint32_t CentralDirSize = 0;
    uint64_t CentralDirOffset = 0;
    uint16_t CommentLength = 0;

    void Pack(uint8_t* p) const;
    static TEndOfCentralDir64 Unpack(const uint8_t* p);
    bool operator==(const TEndOfCentralDir64&) const = default;
};

// The engine's 64-bit field: high words (bits 32-47) of the packed size,
// the unpacked size and (central form only) the local-header offset.
struct T64BitField {
    static constexpr int LocalSize = 8;
    static constexpr int CentralSize = 10;
    uint16_t PackedHigh = 0;
    uint16_t UnpackedHigh = 0;
    uint16_t OffsetHigh = 0;

    void PackLocal(uint8_t* p) const;    // ID, size 4, two words
    void PackCentral(uint8_t* p) const;  // ID, size 6, three words
    bool operator==(const T64BitField&) const = default;
};

// Full 48-bit value from a 32-bit field and its high word.
inline int64_t Join64(uint32_t Low, uint16_t High) {
    return static_cast<int64_t>((uint64_t{High} << 32) | Low);
}
// True when an entry needs the 64-bit field: its local header starts at or
// beyond 4 GiB or its source is 4 GiB or longer.
inline bool Needs64BitField(int64_t LocalOffset, int64_t UnpackedSize) {
    return LocalOffset >= (int64_t{1} << 32) || UnpackedSize >= (int64_t{1} << 32);
}
// The 64-bit field for an entry's final sizes and position.
T64BitField Make64BitField(int64_t PackedSize, int64_t UnpackedSize, int64_t LocalOffset);

// ------------------------------------------------ standard ZIP64 records
// Written by other programs for archives beyond the 32-bit limits. The
// engine's own 64-bit end record and field above stay as they are; these
// are read beside them (and may be written by the writer).
constexpr uint32_t ZIP64_END_OF_CENTRAL_DIR_SIGNATURE = 0x06064B50u;
constexpr uint32_t ZIP64_END_LOCATOR_SIGNATURE = 0x07064B50u;
constexpr uint16_t zip64ExtraFieldID = 0x0001;
// A 32-bit slot holding this value (16-bit for counts and disks) means
// "the real value is in the ZIP64 record or field".
constexpr uint32_t ZIP64_MARK32 = 0xFFFFFFFFu;
constexpr uint16_t ZIP64_MARK16 = 0xFFFFu;

// The ZIP64 end of central directory record (fixed part; an extensible
// data sector of SizeOfRecord - 44 bytes may follow).
struct TZip64EndOfCentralDir {
    static constexpr int Size = 56;
    uint32_t Signature = ZIP64_END_OF_CENTRAL_DIR_SIGNATURE;
    uint64_t SizeOfRecord = Size - 12;  // bytes after this field
    uint16_t VersionMadeBy = 45;
    uint16_t VersionNeeded = 45;
    uint32_t NumberOfThisDisk = 0;
    uint32_t DiskWithCentralDir = 0;
    uint64_t EntriesOnThisDisk = 0;
    uint64_t TotalEntries = 0;
    uint64_t CentralDirSize = 0;
    uint64_t CentralDirOffset = 0;

    void Pack(uint8_t* p) const;
    static TZip64EndOfCentralDir Unpack(const uint8_t* p);
    bool operator==(const TZip64EndOfCentralDir&) const = default;
};

// The ZIP64 end locator, directly before the 22-byte end record.
struct TZip64EndLocator {
    static constexpr int Size = 20;
    uint32_t Signature = ZIP64_END_LOCATOR_SIGNATURE;
    uint32_t DiskWithZip64End = 0;
    uint64_t Zip64EndOffset = 0;
    uint32_t TotalDisks = 1;

    void Pack(uint8_t* p) const;
    static TZip64EndLocator Unpack(const uint8_t* p);
    bool operator==(const TZip64EndLocator&) const = default;
};

// The ZIP64 extended-information extra field (ID 0x0001). Only the values
// whose 32-bit slot in the header holds ZIP64_MARK32 (disk: ZIP64_MARK16)
// are stored, in this order: unpacked size, packed size, local-header
// offset, disk number.
struct TZip64Field {
    bool HasUnpacked = false, HasPacked = false, HasOffset = false, HasDisk = false;
    uint64_t UnpackedSize = 0;
    uint64_t PackedSize = 0;
    uint64_t LocalOffset = 0;
    uint32_t DiskNumber = 0;

    // Bytes of the field's data (without its 4-byte ID and size).
    int DataSize() const { return 8 * (HasUnpacked + HasPacked + HasOffset) + 4 * HasDisk; }
    // ID, size and data; p holds 4 + DataSize() bytes. Returns the bytes written.
    int Pack(uint8_t* p) const;
    bool operator==(const TZip64Field&) const = default;
};

// Reads the data of a 0x0001 field (Data, Length bytes, without ID and
// size) for the values the header marks as present (the Want* flags).
// False, F untouched beyond the flags, when the data are too short for
// the marked values: the caller refuses the entry. Extra bytes are ignored.
bool ParseZip64Field(const uint8_t* Data, int Length, bool WantUnpacked, bool WantPacked, bool WantOffset,
                     bool WantDisk, TZip64Field& F);

// Looks for the 0x0001 field in an extra area held in memory. Returns
// 0 when absent (a pair overrunning the area ends the walk), 1 when found
// and parsed, -1 when found but too short for the marked values.
int FindZip64Field(const uint8_t* Extra, int Length, bool WantUnpacked, bool WantPacked, bool WantOffset,
                   bool WantDisk, TZip64Field& F);

// The extended-timestamp extra field (ID 0x5455): the modification time in
// UTC seconds, which a DOS date (local time, 2-second steps) cannot hold.
// The engine writes it with the modification time only (flags = 1), the
// same 9 bytes in the local and the central header.
constexpr uint16_t extTimeExtraFieldID = 0x5455;
constexpr int extTimeFieldSize = 4 + 1 + 4;
// ID, size, flags and the time (a signed 32-bit count; a time outside it is
// clamped). Returns extTimeFieldSize bytes.
std::string ExtTimeField(int64_t UnixTime);
// The modification time of the first 0x5455 field of an extra area held in
// memory; false when there is none or it holds no modification time.
bool FindExtTimeField(const uint8_t* Extra, int Length, int64_t& UnixTime);

// Data descriptor written by other programs behind an entry's data (flag
// bit 3). Its signature is optional.
struct TDataDescriptor {
    bool HasSignature = false;
    uint32_t Crc32 = 0;
    uint32_t PackedSize = 0;
    uint32_t UnpackedSize = 0;
};

// ----------------------------------------------------- signature tests
// The signature the writer puts on a record: the standard value or the
// enciphered-header mark; always the 22-byte end value for htEnding; the
// spanning marker for any other type.
uint32_t DefSig(THeaderType HeaderType, bool Encrypted);
// HeaderType when Signature is one of that type's values (Encrypted set
// for a mark value; for htEnding both end records count), else htNone.
THeaderType VerSig(uint32_t Signature, THeaderType HeaderType, bool& Encrypted);
bool is64BitEndingHdr(uint32_t Signature);
bool IsZipCompatible(uint32_t Signature);
bool IsHeaderEncrypted(uint32_t Signature);

// ------------------------------------------------------- header cipher
// Encrypted-headers mode: a record's fixed part after the signature is
// enciphered with the traditional cipher started from the engine's header
// key; the name (and comment) that follow continue the running cipher.
// These routines reset or advance the process-wide cipher keys.
void qblDecodeHeader(uint8_t* AfterSignature, int Length);  // starts from the header key
void qblEncodeHeader(uint8_t* AfterSignature, int Length);  // starts from the header key
void qblDecodeRunning(void* Buffer, int64_t Length);         // continues the cipher
void qblEncodeRunning(void* Buffer, int64_t Length);         // continues the cipher

// ------------------------------------------------- stream read / write
// Each reads or writes exactly one record at the stream's position and
// returns false on a short transfer (nothing is thrown for short reads).
// Reading does not check or decipher the signature; see the record
// readers below for that.
bool ReadLocalHeader(TStream& S, TLocalFileHeader& H);
bool WriteLocalHeader(TStream& S, const TLocalFileHeader& H);
bool ReadCentralHeader(TStream& S, TCentralFileHeader& H);
bool WriteCentralHeader(TStream& S, const TCentralFileHeader& H);
bool ReadEndOfCentralDir(TStream& S, TEndOfCentralDir& E);
bool WriteEndOfCentralDir(TStream& S, const TEndOfCentralDir& E);
bool ReadEndOfCentralDir64(TStream& S, TEndOfCentralDir64& E);
bool WriteEndOfCentralDir64(TStream& S, const TEndOfCentralDir64& E);
bool Write64BitField(TStream& S, const T64BitField& F, THeaderType HeaderType);
bool ReadZip64EndOfCentralDir(TStream& S, TZip64EndOfCentralDir& E);
bool WriteZip64EndOfCentralDir(TStream& S, const TZip64EndOfCentralDir& E);
bool ReadZip64EndLocator(TStream& S, TZip64EndLocator& L);
bool WriteZip64EndLocator(TStream& S, const TZip64EndLocator& L);
// Reads a data descriptor (with or without signature) at the position;
// with Zip64Sizes the sizes are 8 bytes wide (only their low words kept).
bool ReadDataDescriptor(TStream& S, TDataDescriptor& D, bool Zip64Sizes = false);

// Walks an extra area of ExtraLength bytes at the stream's position as
// (ID, size) pairs and returns the 64-bit field's high words (0 when
// absent): 2 words for htLocal, 3 for htCentral. A declared size beyond
// the area ends the walk. The stream is left just behind the area.
T64BitField Read64BitFieldHdr(TStream& S, int64_t ExtraLength, THeaderType HeaderType);

// One local record as read from an archive: the header, the raw name bytes
// (not converted; bit 11 of Header.Flags tells UTF-8 from the OEM code
// page), the 64-bit field and where the entry's data begin.
struct TLocalRecord {
    int64_t Offset = 0;
    TLocalFileHeader Header;
    bool HeaderEncrypted = false;
    std::string RawName;
    T64BitField Field;
    int64_t DataOffset = 0;
    int64_t PackedSize() const { return Join64(Header.PackedSize, Field.PackedHigh); }
    int64_t UnpackedSize() const { return Join64(Header.UnpackedSize, Field.UnpackedHigh); }
    bool IsUtf8() const { return (Header.Flags & gpfUtf8) != 0; }
};

// Reads the local record at Offset (a marked header and its name are
// deciphered). False when the header is short or does not carry a local
// signature; the stream is then left anywhere. On success it stands at the
// entry's data.
bool ReadLocalRecord(TStream& S, int64_t Offset, TLocalRecord& R);

// One central record as read from an archive; the stream is left at the
// next record.
struct TCentralRecord {
    int64_t Offset = 0;
    TCentralFileHeader Header;
    bool HeaderEncrypted = false;
    std::string RawName;
    T64BitField Field;
    std::string Comment;
    int64_t PackedSize() const { return Join64(Header.PackedSize, Field.PackedHigh); }
    int64_t UnpackedSize() const { return Join64(Header.UnpackedSize, Field.UnpackedHigh); }
    int64_t LocalOffset() const { return Join64(Header.RelativeOffset, Field.OffsetHigh); }
    bool IsUtf8() const { return (Header.Flags & gpfUtf8) != 0; }
};

// Reads the central record at the stream's position. False when it is
// short or does not carry a central signature.
bool ReadCentralRecord(TStream& S, TCentralRecord& R);

}  // namespace corvaline
