// The Zstandard decoder (ZIP method 93) on arbitrary and on damaged real
// streams; see codec_driver.h for the input layout and the checks.
#include <zstd.h>

#include "fuzz/codec_driver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return codecfuzz::Run(corvaline::zmZstd, data, size, [](const std::string& s) {
        std::string out(ZSTD_compressBound(s.size()), '\0');
        const size_t n = ZSTD_compress(out.data(), out.size(), s.data(), s.size(), 1);
        if (ZSTD_isError(n)) codecfuzz::Fail("zstd compression failed");
        out.resize(n);
        return out;
    });
}
