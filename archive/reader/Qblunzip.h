// The ZIP reader and extractor: the entry list from the central directory
// or, when an archive has none that can be used, from a walk over its
// local headers; the per-entry loop; and the decoding of each entry by its
// compression method (Stored, Shrunk, Reduced 1-4, Imploded, Deflate,
// Deflate64, BZip2, LZMA, Zstandard, xz), with traditional or WinZip AES
// decryption and CRC-32 or authentication-code checks.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "archive/codecs/Qblcodec.h"
#include "archive/crypto/Qblwzaes.h"
#include "archive/reader/Qblinflateahead.h"
#include "archive/reader/Qblunbase.h"
#include "archive/reader/Qblunread.h"

namespace corvaline {

// One entry as ListEntries reports it.
struct TZipEntryInfo {
    std::string Name;           // converted to UTF-8, native separators
    TCentralFileHeader Header;  // the central record (built from the local header on the walk)
    int64_t PackedSize = 0;     // 48-bit sizes, encryption header included
    int64_t UnpackedSize = 0;
    bool IsFolder = false;
    bool FromLocalHeader = false;  // read by the local-header walk
    bool HasAes = false;           // WinZip AES (method 99) with its 0x9901 field:
    TWzAesField Aes;               // the real method and the key size
};

class TDecompressStream;

class TUnZip : public TUnBase {
public:
    explicit TUnZip(TComponent* AOwner = nullptr);
    ~TUnZip() override;

    // The entries of ArchiveFile that FileSpec selects, without extracting
    // anything (the command line's listing). Returns their number; 0 also
    // when the archive cannot be read (reported as Extract does).
    int ListEntries(std::vector<TZipEntryInfo>& Entries);

    // Reads a stored name of Length bytes, whole (a name field holds up to
    // 65,535 bytes; a NUL ends the name early); an enciphered name is
    // deciphered with the running header cipher first. Returns the bytes
    // read.
    static int64_t ReadFilename(TStream& Stream, std::string& Name, int Length, bool Enciphered = false);

    // Method names as the listing shows them.
    static std::string MethodName(uint16_t Method, uint16_t Flags);
    // An entry's method as the listing shows it: for WinZip AES the real
    // method with the cipher beside it ("BZip2 AES-256").
    static std::string MethodName(const TZipEntryInfo& Entry);

    // What an extra area holds for the reader: the engine's 64-bit field
    // (0x0064), the ZIP64 field (0x0001) and the Unicode path field
    // (0x7075). The pointers point into the area.
    struct TExtraInfo {
        T64BitField Field;
        const uint8_t* Zip64 = nullptr;  // data of the 0x0001 field
        int Zip64Length = 0;
        const uint8_t* UnicodePath = nullptr;  // data of the 0x7075 field
        int UnicodePathLength = 0;
        bool HasAes = false;  // a valid WinZip AES field (0x9901)
        TWzAesField Aes;
        const uint8_t* Area = nullptr;  // the whole area, for the other fields
        int AreaLength = 0;
    };
    // Walks an extra area as (ID, size) pairs; a declared size beyond the
    // area ends the walk. The 0x0064 words are read as Read64BitFieldHdr
    // reads them (2 for htLocal, 3 for htCentral).
    static TExtraInfo ParseExtra(const uint8_t* Extra, int Length, THeaderType HeaderType);

    // Where an entry written with a data descriptor ends: the descriptor
    // found behind its data.
    struct TDescriptorFound {
        uint32_t Crc32 = 0;
        int64_t PackedSize = 0;
        int64_t UnpackedSize = 0;
        int Length = 0;  // bytes of the descriptor (12, 16, 20 or 24)
    };
    // Scans from DataStart for the data descriptor whose recorded packed
    // size is exactly the distance from DataStart to it (with or without
    // its signature, 4- or 8-byte sizes; Zip64 says which width to prefer).
    // Reads in blocks; false when none is found before the end.
    bool FindDataDescriptor(TArchiveReadStream& ArchiveStream, int64_t DataStart, bool Zip64, TDescriptorFound& D);

protected:
    void ExtractIT(TArchiveReadStream& ArchiveStream, TStream* OutStream) override;
    int PasswordHeaderSize() override;
    bool VerifyPassword(uint8_t* Header) override;
    bool MethodSupported(uint32_t Method, std::string& Why, int& Code) override;
    void ExtractFile(TArchiveReadStream& ArchiveStream, TStream* OutStream) override;

    int BuildHeadArray(TArchiveReadStream& ArchiveStream);
    int RecoveryBuildHeadArray(TArchiveReadStream& ArchiveStream);

    // Decoders' drivers; Rec is the entry's record with the encryption
    // header already taken off PackedSize.
    // Data is the entry's data as a stream of its own (encryption header
    // already read).
    int64_t Unstore(TStream32& Data, TStream* OutStream, const TInflateRec& Rec);
    void ExtractInflate(TStream32& Data, TStream* OutStream, const TInflateRec& Rec, bool Deflate64);
    // A small Deflate entry inflated whole; false when it must be streamed.
    bool InflateWhole(TStream32& Data, TStream* OutStream, const TInflateRec& Rec);
    // The current entry as the worker inflated it ahead; false when it has
    // not (decode it here).
    bool TakeInflatedAhead(TStream32& Data, TStream* OutStream, const TInflateRec& Rec);
    // Writes a whole decoded entry in blocks, with progress and cancel.
    void WriteDecoded(TStream* OutStream, uint8_t* Buffer, int64_t Count);
    void ExtractInflate32(TStream32& D, TStream* O, const TInflateRec& R) { ExtractInflate(D, O, R, false); }
    void ExtractInflate64(TStream32& D, TStream* O, const TInflateRec& R) { ExtractInflate(D, O, R, true); }
    void ExtractLegacy(TStream32& Data, TStream* OutStream, const TInflateRec& Rec);
    // BZip2, LZMA, Zstandard and xz through their libraries.
    void ExtractCodec(TStream32& Data, TStream* OutStream, const TInflateRec& Rec);
    // A WinZip AES entry: deciphers while the real method decodes, then
    // checks the authentication code behind the data.
    void ExtractAes(TArchiveReadStream& ArchiveStream, TStream* OutStream, TInflateRec Rec);
    // Decodes Data by Rec's method.
    void DecodeMethod(TStream32& Data, TStream* OutStream, const TInflateRec& Rec);

private:
    // The per-entry loop over the list; LocalWalk: the list came from the
    // local-header walk.
    void ProcessList(TArchiveReadStream& ArchiveStream, bool LocalWalk);
    // Starts the worker that inflates the list's small Deflate entries
    // ahead, where a second CPU and the archive's file allow.
    void StartInflateAhead(TArchiveReadStream& ArchiveStream);
    // Reads the local header at Offset (deciphered when marked), its name
    // and extra field (into FExtra); the stream then stands at the entry's
    // data.
    bool ReadLocalEntry(TArchiveReadStream& ArchiveStream, int64_t Offset, TLocalFileHeader& Header,
                        std::string& RawName, TExtraInfo& Extra, bool& SignatureOk);
    // Reads an extra area of Length bytes at the stream's position into
    // FExtra and parses it.
    TExtraInfo ReadExtra(TArchiveReadStream& ArchiveStream, int Length, THeaderType HeaderType);
    // The name of an entry: the Unicode path field when its CRC-32 matches
    // the stored name, else the stored name converted (ConvertName).
    std::string EntryName(const std::string& Raw, uint16_t Flags, uint16_t MadeBy, const TExtraInfo& Extra) const;
    // A stored name as text: UTF-8 when bit 11 says so (or, from a Unix
    // system, when the bytes are UTF-8), else the OEM code page converted
    // when TranslateOemChar; separators native.
    std::string ConvertName(const std::string& Raw, uint16_t Flags, uint16_t MadeBy) const;
    void AddTotals(uint32_t DateTime, int64_t Packed, int64_t Unpacked, uint16_t Flags, uint16_t Method,
                   const TExtraInfo& Extra);
    // Whether FileSpec selects the stored name.
    bool Selected(const std::string& Name);
    // What stands for an entry whose name is empty or starts with NUL (the
    // Index-th record, from 0): in the listing, the selection and reports.
    static std::string UnnamedEntry(int Index);
    // Adds an entry to a listing run's entries (nothing outside a listing).
    void ListEntry(const std::string& Name, const TCentralFileHeader& Header, const TExtraInfo& Extra, int64_t Packed,
                   int64_t Unpacked, bool FromLocalHeader, bool IsFolder);
    // Whether the attributes make an entry a folder: its Unix mode when it
    // was made on Unix with one, else the DOS folder bit on an entry
    // without data.
    static bool IsFolderRecord(uint32_t Attr, uint16_t MadeBy, int64_t Unpacked);
    // Records that an entry occupies Length bytes from Offset; false when
    // that overlaps an entry recorded before.
    bool ClaimRange(int64_t Offset, int64_t Length);

    std::unique_ptr<TUnBaseHeaderObj> FHeaderObj;
    std::vector<TZipEntryInfo>* FListing = nullptr;
    int64_t FDataStart = 0;  // where the current entry's data begin
    // The entry data window and the decompressing streams (Deflate,
    // Deflate64) of a run, made on first use and reused for every entry.
    std::unique_ptr<TArchiveWindow> FWindow;
    std::unique_ptr<TDecompressStream> FInflaters[2];
    // The library decoders of a run, by method, made on first use.
    std::map<uint32_t, std::unique_ptr<TMethodDecoder>> FCodecs;
    std::vector<uint8_t> FCodecInput;
    // WinZip AES: the current entry's field (from its local header) and
    // cipher, which the password check leaves ready for the data.
    bool FAesValid = false;
    TWzAesField FAes;
    TWzAesCipher FAesCipher;
    // The block buffer of the run: grows to the largest block needed.
    std::vector<uint8_t> FBlock;
    std::vector<uint8_t> FPacked;  // a small entry's packed data, read whole
    std::unique_ptr<TInflateAhead> FAhead;  // the run's inflating worker, if any
    int FEntryIndex = -1;                   // the current entry's place in the list
    uint8_t* BlockBuffer(int64_t Size);
    TStringList FSpecScratch;
    std::vector<uint8_t> FExtra;          // the extra area last read
    std::vector<std::string> FLeftOut;    // selected entries the list could not take
    std::vector<std::string> FCentralRaw;  // per listed entry: its name as the central record stores it
    std::map<int64_t, int64_t> FClaimed;  // start -> end of the entries listed so far
    int64_t FClaimedEnd = 0;              // the largest end among them
    int FDirectoryIndex = 0;              // records read so far by the list being built
};

}  // namespace corvaline
