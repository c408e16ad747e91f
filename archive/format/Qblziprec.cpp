/*
 * Converts ZIP records between structs and their little-endian byte form, and finds and builds
 * extra fields: ZIP64, a 64-bit high-halves field and the extended timestamp. It recognises both
 * plain and marked signatures; marked headers are enciphered with a fixed key. ReadLocalRecord and
 * ReadCentralRecord combine these steps: read the fixed header, check the signature, decode it if
 * marked, then read the name, extra area and comment. Deciphering works through the global
 * CryptKeys, so the fixed part must be decoded first, and the name and comment continue with the
 * running keys.
 */
#include "archive/format/Qblziprec.h"

#include <algorithm>

#include "archive/crypto/Qblcrypt.h"

namespace corvaline {

// ------------------------------------------------------------- records
void TLocalFileHeader::Pack(uint8_t* p) const {
    // Offsets follow the 30-byte fixed local header; the name and extra area are not written here.
    PutLE32(p + 0, Signature);
    PutLE16(p + 4, VersionNeeded);
    PutLE16(p + 6, Flags);
    PutLE16(p + 8, CompressMethod);
    PutLE32(p + 10, DateTime);
    PutLE32(p + 14, Crc32);
    PutLE32(p + 18, PackedSize);
    PutLE32(p + 22, UnpackedSize);
    PutLE16(p + 26, FileNameLength);
    PutLE16(p + 28, ExtraFieldLength);
}

TLocalFileHeader TLocalFileHeader::Unpack(const uint8_t* p) {
    TLocalFileHeader h;
    h.Signature = GetLE32(p + 0);
    h.VersionNeeded = GetLE16(p + 4);
    h.Flags = GetLE16(p + 6);
    h.CompressMethod = GetLE16(p + 8);
    h.DateTime = GetLE32(p + 10);
    h.Crc32 = GetLE32(p + 14);
    h.PackedSize = GetLE32(p + 18);
    h.UnpackedSize = GetLE32(p + 22);
    h.FileNameLength = GetLE16(p + 26);
    h.ExtraFieldLength = GetLE16(p + 28);
    return h;
}

// Offsets follow the 46-byte fixed central header.
void TCentralFileHeader::Pack(uint8_t* p) const {
    PutLE32(p + 0, Signature);
    PutLE16(p + 4, VersionMadeBy);
    PutLE16(p + 6, VersionNeeded);
    PutLE16(p + 8, Flags);
    PutLE16(p + 10, CompressMethod);
    PutLE32(p + 12, DateTime);
    PutLE32(p + 16, Crc32);
    PutLE32(p + 20, PackedSize);
    PutLE32(p + 24, UnpackedSize);
    PutLE16(p + 28, FileNameLength);
    PutLE16(p + 30, ExtraFieldLength);
    PutLE16(p + 32, FileCommentLength);
    PutLE16(p + 34, DiskNumberStart);
    PutLE16(p + 36, InternalAttributes);
    PutLE32(p + 38, ExternalAttributes);
    PutLE32(p + 42, RelativeOffset);
}

TCentralFileHeader TCentralFileHeader::Unpack(const uint8_t* p) {
    TCentralFileHeader h;
    h.Signature = GetLE32(p + 0);
    h.VersionMadeBy = GetLE16(p + 4);
    h.VersionNeeded = GetLE16(p + 6);
    h.Flags = GetLE16(p + 8);
    h.CompressMethod = GetLE16(p + 10);
    h.DateTime = GetLE32(p + 12);
    h.Crc32 = GetLE32(p + 16);
    h.PackedSize = GetLE32(p + 20);
    h.UnpackedSize = GetLE32(p + 24);
    h.FileNameLength = GetLE16(p + 28);
    h.ExtraFieldLength = GetLE16(p + 30);
    h.FileCommentLength = GetLE16(p + 32);
    h.DiskNumberStart = GetLE16(p + 34);
    h.InternalAttributes = GetLE16(p + 36);
    h.ExternalAttributes = GetLE32(p + 38);
    h.RelativeOffset = GetLE32(p + 42);
    return h;
}

// VersionMadeBy, the comment length, the disk, the attributes and RelativeOffset keep their
// defaults for the caller to set. The extra length is passed in because the central extra area can
// differ in length: the 64-bit field has 6 data bytes there against 4 locally.
TCentralFileHeader TCentralFileHeader::FromLocal(const TLocalFileHeader& l, uint16_t ExtraLength) {
    TCentralFileHeader c;
    c.Signature = CENTRAL_FILE_HEADER_SIGNATURE;
    c.VersionNeeded = l.VersionNeeded;
    c.Flags = l.Flags;
    c.CompressMethod = l.CompressMethod;
    c.DateTime = l.DateTime;
    c.Crc32 = l.Crc32;
    c.PackedSize = l.PackedSize;
    c.UnpackedSize = l.UnpackedSize;
    c.FileNameLength = l.FileNameLength;
    c.ExtraFieldLength = ExtraLength;
    return c;
}

// This is the 22-byte standard end record.
void TEndOfCentralDir::Pack(uint8_t* p) const {
    PutLE32(p + 0, Signature);
    PutLE16(p + 4, NumberOfThisDisk);
    PutLE16(p + 6, DiskWithCentralDir);
    PutLE16(p + 8, EntriesOnThisDisk);
    PutLE16(p + 10, TotalEntries);
    PutLE32(p + 12, CentralDirSize);
    PutLE32(p + 16, CentralDirOffset);
    PutLE16(p + 20, CommentLength);
}

TEndOfCentralDir TEndOfCentralDir::Unpack(const uint8_t* p) {
    TEndOfCentralDir e;
    e.Signature = GetLE32(p + 0);
    e.NumberOfThisDisk = GetLE16(p + 4);
    e.DiskWithCentralDir = GetLE16(p + 6);
    e.EntriesOnThisDisk = GetLE16(p + 8);
    e.TotalEntries = GetLE16(p + 10);
    e.CentralDirSize = GetLE32(p + 12);
    e.CentralDirOffset = GetLE32(p + 16);
    e.CommentLength = GetLE16(p + 20);
    return e;
}

// Same layout as the standard end record, but the offset takes 8 bytes, which moves the comment
// length to byte 24.
void TEndOfCentralDir64::Pack(uint8_t* p) const {
    PutLE32(p + 0, Signature);
    PutLE16(p + 4, NumberOfThisDisk);
    PutLE16(p + 6, DiskWithCentralDir);
    PutLE16(p + 8, EntriesOnThisDisk);
    PutLE16(p + 10, TotalEntries);
    PutLE32(p + 12, CentralDirSize);
    PutLE64(p + 16, CentralDirOffset);
    PutLE16(p + 24, CommentLength);
}

TEndOfCentralDir64 TEndOfCentralDir64::Unpack(const uint8_t* p) {
    TEndOfCentralDir64 e;
    e.Signature = GetLE32(p + 0);
    e.NumberOfThisDisk = GetLE16(p + 4);
    e.DiskWithCentralDir = GetLE16(p + 6);
    e.EntriesOnThisDisk = GetLE16(p + 8);
    e.TotalEntries = GetLE16(p + 10);
    e.CentralDirSize = GetLE32(p + 12);
    e.CentralDirOffset = GetLE64(p + 16);
    e.CommentLength = GetLE16(p + 24);
    return e;
}

// The local form is 8 bytes: the ID, size 4, and the high halves of the packed and unpacked sizes.
void T64BitField::PackLocal(uint8_t* p) const {
    PutLE16(p + 0, qbl64BitFieldID);
    PutLE16(p + 2, 4);
    PutLE16(p + 4, PackedHigh);
    PutLE16(p + 6, UnpackedHigh);
}

// The central form is 10 bytes and adds the high half of the local header's offset.
void T64BitField::PackCentral(uint8_t* p) const {
    PutLE16(p + 0, qbl64BitFieldID);
    PutLE16(p + 2, 6);
    PutLE16(p + 4, PackedHigh);
    PutLE16(p + 6, UnpackedHigh);
    PutLE16(p + 8, OffsetHigh);
}

// Each value keeps bits 32..47. For example, PackedSize 0x123456789 gives PackedHigh 1, and the
// header's 32-bit field holds the low part.
T64BitField Make64BitField(int64_t PackedSize, int64_t UnpackedSize, int64_t LocalOffset) {
    T64BitField f;
    f.PackedHigh = static_cast<uint16_t>(static_cast<uint64_t>(PackedSize) >> 32);
    f.UnpackedHigh = static_cast<uint16_t>(static_cast<uint64_t>(UnpackedSize) >> 32);
    f.OffsetHigh = static_cast<uint16_t>(static_cast<uint64_t>(LocalOffset) >> 32);
    return f;
}

// ------------------------------------------------ standard ZIP64 records
void TZip64EndOfCentralDir::Pack(uint8_t* p) const {
    // The fixed part of the ZIP64 end record is 56 bytes.
    PutLE32(p + 0, Signature);
    PutLE64(p + 4, SizeOfRecord);
    PutLE16(p + 12, VersionMadeBy);
    PutLE16(p + 14, VersionNeeded);
    PutLE32(p + 16, NumberOfThisDisk);
    PutLE32(p + 20, DiskWithCentralDir);
    PutLE64(p + 24, EntriesOnThisDisk);
    PutLE64(p + 32, TotalEntries);
    PutLE64(p + 40, CentralDirSize);
    PutLE64(p + 48, CentralDirOffset);
}

TZip64EndOfCentralDir TZip64EndOfCentralDir::Unpack(const uint8_t* p) {
    TZip64EndOfCentralDir e;
    e.Signature = GetLE32(p + 0);
    e.SizeOfRecord = GetLE64(p + 4);
    e.VersionMadeBy = GetLE16(p + 12);
    e.VersionNeeded = GetLE16(p + 14);
    e.NumberOfThisDisk = GetLE32(p + 16);
    e.DiskWithCentralDir = GetLE32(p + 20);
    e.EntriesOnThisDisk = GetLE64(p + 24);
    e.TotalEntries = GetLE64(p + 32);
    e.CentralDirSize = GetLE64(p + 40);
    e.CentralDirOffset = GetLE64(p + 48);
    return e;
}

void TZip64EndLocator::Pack(uint8_t* p) const {
    PutLE32(p + 0, Signature);
    PutLE32(p + 4, DiskWithZip64End);
    PutLE64(p + 8, Zip64EndOffset);
    PutLE32(p + 16, TotalDisks);
}

TZip64EndLocator TZip64EndLocator::Unpack(const uint8_t* p) {
    TZip64EndLocator l;
    l.Signature = GetLE32(p + 0);
    l.DiskWithZip64End = GetLE32(p + 4);
    l.Zip64EndOffset = GetLE64(p + 8);
    l.TotalDisks = GetLE32(p + 16);
    return l;
}

// Only the flagged values are written, always in the order unpacked, packed, offset, disk. The
// result is the bytes written: with unpacked and packed set, 4+8+8 = 20.
int TZip64Field::Pack(uint8_t* p) const {
    PutLE16(p, zip64ExtraFieldID);
    PutLE16(p + 2, static_cast<uint16_t>(DataSize()));
    int at = 4;
    if (HasUnpacked) { PutLE64(p + at, UnpackedSize); at += 8; }
    if (HasPacked) { PutLE64(p + at, PackedSize); at += 8; }
    if (HasOffset) { PutLE64(p + at, LocalOffset); at += 8; }
    if (HasDisk) { PutLE32(p + at, DiskNumber); at += 4; }
    return at;
}

bool ParseZip64Field(const uint8_t* Data, int Length, bool WantUnpacked, bool WantPacked, bool WantOffset,
                     bool WantDisk, TZip64Field& F) {
    // F is reset and the wanted flags copied first, so DataSize() gives the length the data must
    // have.
    F = TZip64Field{};
    F.HasUnpacked = WantUnpacked;
    F.HasPacked = WantPacked;
    F.HasOffset = WantOffset;
    F.HasDisk = WantDisk;
    // A field shorter than the values asked for fails, and nothing is read from it.
    if (Length < 0 || Length < F.DataSize()) return false;
    int at = 0;
    if (WantUnpacked) { F.UnpackedSize = GetLE64(Data + at); at += 8; }
    if (WantPacked) { F.PackedSize = GetLE64(Data + at); at += 8; }
    if (WantOffset) { F.LocalOffset = GetLE64(Data + at); at += 8; }
    if (WantDisk) F.DiskNumber = GetLE32(Data + at);
    return true;
}

// Walks the (ID, size, data) sub-records. It returns 1 when the ZIP64 field is found and parsed,
// -1 when that field is truncated or too short, and 0 when it is absent.
int FindZip64Field(const uint8_t* Extra, int Length, bool WantUnpacked, bool WantPacked, bool WantOffset,
                   bool WantDisk, TZip64Field& F) {
    int at = 0;
    while (Length - at >= 4) {
        const uint16_t id = GetLE16(Extra + at);
        const int size = GetLE16(Extra + at + 2);
        at += 4;
        // A sub-record that overruns the area ends the search; only the ZIP64 field counts this as
        // an error.
        if (size > Length - at) return id == zip64ExtraFieldID ? -1 : 0;
        if (id == zip64ExtraFieldID)
            return ParseZip64Field(Extra + at, size, WantUnpacked, WantPacked, WantOffset, WantDisk, F) ? 1 : -1;
        at += size;
    }
    return 0;
}

std::string ExtTimeField(int64_t UnixTime) {
    // The field stores a signed 32-bit time, so values outside it are clamped; 2^32 becomes
    // INT32_MAX.
    const int64_t t = std::clamp<int64_t>(UnixTime, INT32_MIN, INT32_MAX);
    uint8_t f[extTimeFieldSize];
    PutLE16(f, extTimeExtraFieldID);
    // The data size 5 covers the flags byte and one 4-byte time.
    PutLE16(f + 2, 5);
    f[4] = 1;  // modification time present
    PutLE32(f + 5, static_cast<uint32_t>(static_cast<int32_t>(t)));
    return std::string(reinterpret_cast<const char*>(f), sizeof f);
}

bool FindExtTimeField(const uint8_t* Extra, int Length, int64_t& UnixTime) {
    int at = 0;
    while (Length - at >= 4) {
        const uint16_t id = GetLE16(Extra + at);
        const int size = GetLE16(Extra + at + 2);
        at += 4;
        if (size > Length - at) return false;
        if (id == extTimeExtraFieldID) {
            // flags, then the times the flags name, modification time first
            if (size < 5 || !(Extra[at] & 1)) return false;
            // Casting through int32_t sign-extends, so times before 1970 come back negative.
            UnixTime = static_cast<int32_t>(GetLE32(Extra + at + 1));
            return true;
        }
        at += size;
    }
    return false;
}

// ----------------------------------------------------- signature tests
uint32_t DefSig(THeaderType HeaderType, bool Encrypted) {
    switch (HeaderType) {
        case htLocal: return Encrypted ? LOCAL_FILE_HEADER_SIGNATURE_ENC : LOCAL_FILE_HEADER_SIGNATURE;
        case htCentral: return Encrypted ? CENTRAL_FILE_HEADER_SIGNATURE_ENC : CENTRAL_FILE_HEADER_SIGNATURE;
        case htEnding: return END_OF_CENTRAL_DIR_SIGNATURE;
        // Every other header type gets the spanned signature.
        default: return SPANNED_SIGNATURE;
    }
}

// For htEnding both the standard and the 64-bit ending signatures are accepted. The zero checks
// keep plain2 and marked2 from matching a zero signature for other types. Encrypted is left
// unchanged when htNone is returned.
THeaderType VerSig(uint32_t Signature, THeaderType HeaderType, bool& Encrypted) {
    uint32_t plain = 0, marked = 0, plain2 = 0, marked2 = 0;
    switch (HeaderType) {
        case htLocal:
            plain = LOCAL_FILE_HEADER_SIGNATURE;
            marked = LOCAL_FILE_HEADER_SIGNATURE_ENC;
            break;
        case htCentral:
            plain = CENTRAL_FILE_HEADER_SIGNATURE;
            marked = CENTRAL_FILE_HEADER_SIGNATURE_ENC;
            break;
        case htEnding:
            plain = END_OF_CENTRAL_DIR_SIGNATURE;
            marked = END_OF_CENTRAL_DIR_SIGNATURE_ENC;
            plain2 = END_OF_CENTRAL_DIR64_SIGNATURE;
            marked2 = END_OF_CENTRAL_DIR64_SIGNATURE_ENC;
            break;
        default: return htNone;
    }
    if (Signature == plain || (plain2 != 0 && Signature == plain2)) {
        Encrypted = false;
        return HeaderType;
    }
    if (Signature == marked || (marked2 != 0 && Signature == marked2)) {
        Encrypted = true;
        return HeaderType;
    }
    return htNone;
}

bool is64BitEndingHdr(uint32_t Signature) {
    return Signature == END_OF_CENTRAL_DIR64_SIGNATURE || Signature == END_OF_CENTRAL_DIR64_SIGNATURE_ENC;
}

bool IsZipCompatible(uint32_t Signature) {
    return Signature == LOCAL_FILE_HEADER_SIGNATURE || Signature == LOCAL_FILE_HEADER_SIGNATURE_ENC ||
           Signature == CENTRAL_FILE_HEADER_SIGNATURE || Signature == CENTRAL_FILE_HEADER_SIGNATURE_ENC;
}

bool IsHeaderEncrypted(uint32_t Signature) {
    return Signature == LOCAL_FILE_HEADER_SIGNATURE_ENC || Signature == CENTRAL_FILE_HEADER_SIGNATURE_ENC ||
           Signature == END_OF_CENTRAL_DIR_SIGNATURE_ENC || Signature == END_OF_CENTRAL_DIR64_SIGNATURE_ENC;
}

// ------------------------------------------------------- header cipher
namespace {
// Any fixed value serves: only archives written by this engine in the
// encrypted-headers mode use it.
constexpr TCryptKeys kHeaderKey{0x51C0A7E3u, 0x2D6B94F1u, 0x7E3A1C59u};
}  // namespace

void qblDecodeHeader(uint8_t* AfterSignature, int Length) {
    // The keys are reset before every header, so each header decodes regardless of what was read
    // before. Name and comment decoding continues from the resulting keys without a reset, so it
    // must follow immediately.
    CryptKeys = kHeaderKey;
    qblDecodeBuf(AfterSignature, Length);
}

void qblEncodeHeader(uint8_t* AfterSignature, int Length) {
    CryptKeys = kHeaderKey;
    qblEncodeBuf(AfterSignature, Length);
}

void qblDecodeRunning(void* Buffer, int64_t Length) { qblDecodeBuf(Buffer, Length); }
void qblEncodeRunning(void* Buffer, int64_t Length) { qblEncodeBuf(Buffer, Length); }

// ------------------------------------------------- stream read / write
namespace {
// A short read or write counts as failure.
bool ReadExact(TStream& S, uint8_t* p, int64_t n) { return S.Read(p, n) == n; }
bool WriteExact(TStream& S, const uint8_t* p, int64_t n) { return S.Write(p, n) == n; }
}  // namespace

namespace {
// Every fixed-size record has Size, Pack and Unpack; these move one whole
// record between a stream and its packed little-endian form.
template <typename TRecord>
bool ReadRecord(TStream& S, TRecord& R) {
    uint8_t b[TRecord::Size];
    if (!ReadExact(S, b, sizeof b)) return false;
    R = TRecord::Unpack(b);
    return true;
}

template <typename TRecord>
bool WriteRecord(TStream& S, const TRecord& R) {
    uint8_t b[TRecord::Size];
    R.Pack(b);
    return WriteExact(S, b, sizeof b);
}
}  // namespace

bool ReadLocalHeader(TStream& S, TLocalFileHeader& H) { return ReadRecord(S, H); }
bool WriteLocalHeader(TStream& S, const TLocalFileHeader& H) { return WriteRecord(S, H); }
bool ReadCentralHeader(TStream& S, TCentralFileHeader& H) { return ReadRecord(S, H); }
bool WriteCentralHeader(TStream& S, const TCentralFileHeader& H) { return WriteRecord(S, H); }
bool ReadEndOfCentralDir(TStream& S, TEndOfCentralDir& E) { return ReadRecord(S, E); }
bool WriteEndOfCentralDir(TStream& S, const TEndOfCentralDir& E) { return WriteRecord(S, E); }
bool ReadEndOfCentralDir64(TStream& S, TEndOfCentralDir64& E) { return ReadRecord(S, E); }
bool WriteEndOfCentralDir64(TStream& S, const TEndOfCentralDir64& E) { return WriteRecord(S, E); }

bool ReadZip64EndOfCentralDir(TStream& S, TZip64EndOfCentralDir& E) { return ReadRecord(S, E); }
bool WriteZip64EndOfCentralDir(TStream& S, const TZip64EndOfCentralDir& E) { return WriteRecord(S, E); }
bool ReadZip64EndLocator(TStream& S, TZip64EndLocator& L) { return ReadRecord(S, L); }
bool WriteZip64EndLocator(TStream& S, const TZip64EndLocator& L) { return WriteRecord(S, L); }

bool Write64BitField(TStream& S, const T64BitField& F, THeaderType HeaderType) {
    // The buffer has room for the central form; the local form writes only LocalSize bytes.
    uint8_t b[T64BitField::CentralSize];
    if (HeaderType == htCentral) {
        F.PackCentral(b);
        return WriteExact(S, b, T64BitField::CentralSize);
    }
    F.PackLocal(b);
    return WriteExact(S, b, T64BitField::LocalSize);
}

bool ReadDataDescriptor(TStream& S, TDataDescriptor& D, bool Zip64Sizes) {
    uint8_t b[24];
    const int body = Zip64Sizes ? 20 : 12;
    if (!ReadExact(S, b, 4)) return false;
    // The signature is optional: when the first 4 bytes are not the signature, they are the CRC
    // and already sit at b[0].
    D.HasSignature = GetLE32(b) == DATA_DESCRIPTOR_SIGNATURE;
    const int have = D.HasSignature ? 0 : 4;
    if (D.HasSignature) {
        if (!ReadExact(S, b, body)) return false;
    } else if (!ReadExact(S, b + have, body - have)) {
        return false;
    }
    D.Crc32 = GetLE32(b);
    D.PackedSize = GetLE32(b + 4);
    // Without a signature a 12-byte descriptor needs 8 more bytes. With ZIP64 sizes each size is 8
    // bytes, and only their low 32 bits are read, at b+4 and b+12.
    D.UnpackedSize = GetLE32(b + (Zip64Sizes ? 12 : 8));
    return true;
}

// Scans ExtraLength bytes of extra area from the current position, stopping at the first malformed
// sub-record. It always ends by seeking to the end of the area, so the caller's next read stays
// aligned.
T64BitField Read64BitFieldHdr(TStream& S, int64_t ExtraLength, THeaderType HeaderType) {
    T64BitField f;
    if (ExtraLength <= 0) return f;
    const int64_t start = S.Position();
    const int64_t end = start + ExtraLength;
    int64_t n = ExtraLength;
    while (n >= 4) {
        uint8_t sub[4];
        if (!ReadExact(S, sub, 4)) break;
        n -= 4;
        const uint16_t id = GetLE16(sub);
        const int64_t size = GetLE16(sub + 2);
        if (size > n) break;  // declared size beyond the area: skip the rest
        if (id == qbl64BitFieldID) {
            // The local form reads 4 data bytes and the central form 6; a shorter field leaves the
            // remaining halves at zero.
            const int64_t want = HeaderType == htCentral ? 6 : HeaderType == htLocal ? 4 : 0;
            uint8_t data[6] = {};
            const int64_t take = std::min(want, size);
            if (take > 0 && !ReadExact(S, data, take)) break;
            f.PackedHigh = GetLE16(data);
            f.UnpackedHigh = GetLE16(data + 2);
            if (HeaderType == htCentral) f.OffsetHigh = GetLE16(data + 4);
            // Bytes beyond what was read are skipped so the scan reaches the next sub-record.
            if (size > take) S.Seek(size - take, soCurrent);
        } else if (size > 0) {
            S.Seek(size, soCurrent);
        }
        n -= size;
    }
    S.Seek(end, soBeginning);
    return f;
}

bool ReadLocalRecord(TStream& S, int64_t Offset, TLocalRecord& R) {
    // R is reset first so a failure leaves no stale fields behind.
    R = TLocalRecord{};
    R.Offset = Offset;
    if (Offset < 0 || S.Seek(Offset, soBeginning) != Offset) return false;
    uint8_t b[TLocalFileHeader::Size];
    if (!ReadExact(S, b, sizeof b)) return false;
    bool marked = false;
    if (VerSig(GetLE32(b), htLocal, marked) != htLocal) return false;
    // Decoding starts after the signature, which stays plain so that the marked variant can be
    // recognised.
    if (marked) qblDecodeHeader(b + 4, TLocalFileHeader::Size - 4);
    R.Header = TLocalFileHeader::Unpack(b);
    R.HeaderEncrypted = marked;
    R.RawName.resize(R.Header.FileNameLength);
    if (!R.RawName.empty() &&
        !ReadExact(S, reinterpret_cast<uint8_t*>(R.RawName.data()), R.Header.FileNameLength))
        return false;
    if (marked) qblDecodeRunning(R.RawName.data(), static_cast<int64_t>(R.RawName.size()));
    R.Field = Read64BitFieldHdr(S, R.Header.ExtraFieldLength, htLocal);
    // DataOffset comes from the header's lengths, and the final check confirms the stream actually
    // stopped there.
    R.DataOffset = Offset + TLocalFileHeader::Size + R.Header.FileNameLength + R.Header.ExtraFieldLength;
    return S.Position() == R.DataOffset;
}

bool ReadCentralRecord(TStream& S, TCentralRecord& R) {
    R = TCentralRecord{};
    // The record is read at the current position, so central records are read one after another.
    R.Offset = S.Position();
    uint8_t b[TCentralFileHeader::Size];
    if (!ReadExact(S, b, sizeof b)) return false;
    bool marked = false;
    if (VerSig(GetLE32(b), htCentral, marked) != htCentral) return false;
    if (marked) qblDecodeHeader(b + 4, TCentralFileHeader::Size - 4);
    R.Header = TCentralFileHeader::Unpack(b);
    R.HeaderEncrypted = marked;
    R.RawName.resize(R.Header.FileNameLength);
    if (!R.RawName.empty() &&
        !ReadExact(S, reinterpret_cast<uint8_t*>(R.RawName.data()), R.Header.FileNameLength))
        return false;
    if (marked) qblDecodeRunning(R.RawName.data(), static_cast<int64_t>(R.RawName.size()));
    R.Field = Read64BitFieldHdr(S, R.Header.ExtraFieldLength, htCentral);
    R.Comment.resize(R.Header.FileCommentLength);
    if (!R.Comment.empty() &&
        !ReadExact(S, reinterpret_cast<uint8_t*>(R.Comment.data()), R.Header.FileCommentLength))
        return false;
    if (marked) qblDecodeRunning(R.Comment.data(), static_cast<int64_t>(R.Comment.size()));
    return true;
}

}  // namespace corvaline
