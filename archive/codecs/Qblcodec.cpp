/*
 * Maps ZIP method numbers to decoders and to listing names, and formats byte counts for reports.
 */
#include "archive/codecs/Qblcodec.h"

namespace corvaline {

// PPMd and AES have names below but no decoder, so they get nullptr here.
std::unique_ptr<TMethodDecoder> NewMethodDecoder(uint32_t Method) {
    switch (Method) {
        case zmBZip2: return NewBZip2Decoder();
        case zmLZMA: return NewLzmaDecoder();
        case zmZstd: return NewZstdDecoder();
        case zmXZ: return NewXzDecoder();
        default: return nullptr;
    }
}

const char* CodecMethodName(uint32_t Method) {
    switch (Method) {
        case zmBZip2: return "BZip2";
        case zmLZMA: return "LZMA";
        case zmZstd: return "Zstd";
        case zmXZ: return "XZ";
        case zmPPMd: return "PPMd";
        case zmWinZipAES: return "AES";
        default: return nullptr;
    }
}

// Shifting by 20 divides by 1,048,576 and drops the rest: 1,572,864 bytes give "1 MiB".
std::string MiBText(uint64_t Bytes) { return std::to_string(Bytes >> 20) + " MiB"; }

}  // namespace corvaline
