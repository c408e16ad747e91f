// The Reduced decoder (ZIP methods 2-5) alone, every compression factor;
// see legacy_driver.h for the input layout. Variant bits 0-1: factor - 1.
#include "fuzz/legacy_driver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return legacyfuzz::Drive(data, size, [](const auto& source, const auto& sink, int64_t unpacked, uint8_t v) {
        return corvaline::qblUnreduce(source, sink, unpacked, (v & 3) + 1);
    });
}
