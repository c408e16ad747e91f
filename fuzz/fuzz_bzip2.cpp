// The BZip2 decoder (ZIP method 12) on arbitrary and on damaged real
// streams; see codec_driver.h for the input layout and the checks.
#include <bzlib.h>

#include "fuzz/codec_driver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return codecfuzz::Run(corvaline::zmBZip2, data, size, [](const std::string& s) {
        std::string out(s.size() + s.size() / 100 + 700, '\0');
        unsigned len = static_cast<unsigned>(out.size());
        if (BZ2_bzBuffToBuffCompress(out.data(), &len, const_cast<char*>(s.data()), static_cast<unsigned>(s.size()), 1,
                                     0, 0) != BZ_OK)
            codecfuzz::Fail("bzip2 compression failed");
        out.resize(len);
        return out;
    });
}
