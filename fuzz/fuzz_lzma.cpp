// The LZMA decoder (ZIP method 14: version, properties size, properties,
// raw LZMA1) on arbitrary and on damaged real streams, with the end-marker
// flag taken from the input (byte 0 bit 1); see codec_driver.h for the
// input layout and the checks.
#include <lzma.h>

#include "fuzz/codec_driver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const bool marker = data[0] & 2;
    return codecfuzz::Run(
        corvaline::zmLZMA, data, size,
        [marker](const std::string& s) {
            lzma_options_lzma opt{};
            lzma_lzma_preset(&opt, 1);
            opt.dict_size = 1u << 16;
            opt.ext_flags = marker ? LZMA_LZMA1EXT_ALLOW_EOPM : 0;
            lzma_filter chain[2] = {{LZMA_FILTER_LZMA1EXT, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
            lzma_stream strm = LZMA_STREAM_INIT;
            if (lzma_raw_encoder(&strm, chain) != LZMA_OK) codecfuzz::Fail("lzma encoder");
            std::string raw(s.size() + s.size() / 2 + 1024, '\0');
            strm.next_in = reinterpret_cast<const uint8_t*>(s.data());
            strm.avail_in = s.size();
            strm.next_out = reinterpret_cast<uint8_t*>(raw.data());
            strm.avail_out = raw.size();
            if (lzma_code(&strm, LZMA_FINISH) != LZMA_STREAM_END) codecfuzz::Fail("lzma compression failed");
            raw.resize(strm.total_out);
            lzma_end(&strm);
            uint8_t props[5];
            lzma_filter f{LZMA_FILTER_LZMA1, &opt};
            if (lzma_properties_encode(&f, props) != LZMA_OK) codecfuzz::Fail("lzma properties");
            return std::string("\x10\x02\x05\x00", 4) + std::string(reinterpret_cast<char*>(props), 5) + raw;
        },
        marker ? 2 : 0);
}
