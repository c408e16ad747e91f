// The Imploded decoder (ZIP method 6) alone, all four variants; see
// legacy_driver.h for the input layout. Variant bit 0: 8 KiB window;
// bit 1: three trees.
#include "fuzz/legacy_driver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return legacyfuzz::Drive(data, size, [](const auto& source, const auto& sink, int64_t unpacked, uint8_t v) {
        return corvaline::qblExplode(source, sink, unpacked, (v & 1) != 0, (v & 2) != 0);
    });
}
