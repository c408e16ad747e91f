// The Shrunk decoder (ZIP method 1) alone; see legacy_driver.h for the
// input layout. The variant byte is unused.
#include "fuzz/legacy_driver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return legacyfuzz::Drive(data, size, [](const auto& source, const auto& sink, int64_t unpacked, uint8_t) {
        return corvaline::qblUnshrink(source, sink, unpacked);
    });
}
