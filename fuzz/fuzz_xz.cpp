// The xz decoder (ZIP method 95) on arbitrary and on damaged real streams;
// see codec_driver.h for the input layout and the checks.
#include <lzma.h>

#include "fuzz/codec_driver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return codecfuzz::Run(corvaline::zmXZ, data, size, [](const std::string& s) {
        std::string out(lzma_stream_buffer_bound(s.size()), '\0');
        size_t pos = 0;
        if (lzma_easy_buffer_encode(1, LZMA_CHECK_CRC32, nullptr, reinterpret_cast<const uint8_t*>(s.data()), s.size(),
                                    reinterpret_cast<uint8_t*>(out.data()), &pos, out.size()) != LZMA_OK)
            codecfuzz::Fail("xz compression failed");
        out.resize(pos);
        return out;
    });
}
