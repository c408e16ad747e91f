// Streaming decoders for the ZIP methods that other archivers write and
// that maintained libraries decode: bzip2 (12, libbz2), LZMA (14, liblzma
// raw LZMA1 behind the ZIP's own 9-byte header), Zstandard (93, libzstd) and
// xz (95, liblzma). The extractor feeds them the entry's data in blocks and
// writes what they produce; nothing here reads or writes files.
//
// Memory stays bounded whatever an archive declares: an LZMA or xz
// dictionary beyond qblMaxDictionary or a Zstandard window beyond
// 2^qblMaxZstdWindowLog is refused (ctTooLarge) before it is allocated.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace corvaline {

constexpr uint32_t zmBZip2 = 12;
constexpr uint32_t zmLZMA = 14;
constexpr uint32_t zmZstd = 93;
constexpr uint32_t zmXZ = 95;
constexpr uint32_t zmPPMd = 98;
constexpr uint32_t zmWinZipAES = 99;

constexpr uint64_t qblMaxDictionary = 256u << 20;  // LZMA and xz
constexpr int qblMaxZstdWindowLog = 27;            // 128 MiB

enum TCodecStatus : uint8_t {
    ctOk,        // more to come: call again (with more input, or more room)
    ctEnd,       // the compressed stream is complete
    ctBadData,   // corrupt or unsupported data
    ctCutShort,  // the input ended before the stream did
    ctTooLarge,  // the stream needs a dictionary or window beyond the caps
    ctNoMemory,  // the library could not allocate what it needs
};

class TMethodDecoder {
public:
    virtual ~TMethodDecoder() = default;

    // Prepares the decoding of one entry whose data unpack to UnpackedSize
    // bytes (LZMA needs it: its stream may end without a marker); Flags are
    // the entry's general-purpose flags. A decoder serves the entries of a
    // run one after another.
    virtual TCodecStatus Start(int64_t UnpackedSize, uint16_t Flags) = 0;

    // Decodes from In (InLeft bytes) into Out (OutLeft bytes of room),
    // advancing both and lowering both counts. InputEnd: no input follows
    // what In holds. Returns ctOk while the stream goes on, ctEnd when it
    // is complete, or an error (then Why() says what).
    virtual TCodecStatus Decode(const uint8_t*& In, size_t& InLeft, uint8_t*& Out, size_t& OutLeft,
                                bool InputEnd) = 0;

    // What went wrong, for reports ("LZMA dictionary of 1024 MiB is beyond
    // the limit of 256 MiB").
    const std::string& Why() const { return FWhy; }

protected:
    TCodecStatus Fail(TCodecStatus Status, std::string Why) {
        FWhy = std::move(Why);
        return Status;
    }
    std::string FWhy;
};

// A decoder for Method (zmBZip2, zmLZMA, zmZstd or zmXZ); nullptr for any
// other method.
std::unique_ptr<TMethodDecoder> NewMethodDecoder(uint32_t Method);

std::unique_ptr<TMethodDecoder> NewBZip2Decoder();
std::unique_ptr<TMethodDecoder> NewLzmaDecoder();
std::unique_ptr<TMethodDecoder> NewXzDecoder();
std::unique_ptr<TMethodDecoder> NewZstdDecoder();

// The listing's name of these methods ("BZip2", "LZMA", "Zstd", "XZ",
// "PPMd", "AES"); nullptr for others.
const char* CodecMethodName(uint32_t Method);

// "1024 MiB" for a byte count (rounded down to whole MiB).
std::string MiBText(uint64_t Bytes);

}  // namespace corvaline
