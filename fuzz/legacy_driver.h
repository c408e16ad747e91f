// Shared driver of the legacy decoder targets. Input: byte 0 selects the
// variant (each target reads its own bits), byte 1 the input piece size
// handed out per source call (0 = a full block), byte 2 where the sink
// asks to stop (0 = never; else after that many blocks), bytes 3-5 the
// declared unpacked size (little endian, below 1 MiB), then the data.
//
// Checked: blocks no larger than the designed block size, never more
// output than declared, exactly the declared size on success, no block
// after a stop request, and a result from the documented list.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "archive/codecs/Qbllegacy.h"

namespace legacyfuzz {

using namespace corvaline;

[[noreturn]] inline void Fail(const char* why, long long value = 0) {
    std::fprintf(stderr, "legacy decoder fault: %s (%lld)\n", why, value);
    std::abort();
}

inline int Drive(const uint8_t* data, size_t size,
                 const std::function<TLegacyResult(const TLegacySource&, const TLegacySink&, int64_t, uint8_t)>&
                     decode) {
    if (size < 6 || size > 262144) return 0;
    const uint8_t variant = data[0];
    const int64_t piece = data[1] ? data[1] : LEGACY_BLOCK_SIZE;
    const int stopAfter = data[2];
    const int64_t unpacked = (data[3] | (data[4] << 8) | (data[5] << 16)) & 0xFFFFF;
    const uint8_t* in = data + 6;
    const int64_t inSize = static_cast<int64_t>(size - 6);

    int64_t inPos = 0;
    TLegacySource source = [&](uint8_t* buffer, int64_t count) -> int64_t {
        if (count <= 0 || count > LEGACY_BLOCK_SIZE) Fail("source asked for a bad count", count);
        int64_t n = std::min({count, piece, inSize - inPos});
        std::memcpy(buffer, in + inPos, static_cast<size_t>(n));
        inPos += n;
        return n;
    };
    int64_t total = 0;
    int blocks = 0;
    bool stopped = false;
    TLegacySink sink = [&](const uint8_t* buffer, int64_t count) -> bool {
        if (stopped) Fail("sink called after a stop");
        if (count < 0 || count > LEGACY_BLOCK_SIZE) Fail("bad block size", count);
        if (count > 0) {
            // Touch every byte so that a read outside the buffer shows.
            volatile uint8_t sum = 0;
            for (int64_t i = 0; i < count; ++i) sum = sum + buffer[i];
            (void)sum;
        }
        total += count;
        if (total > unpacked) Fail("more output than declared", total);
        if (stopAfter && ++blocks >= stopAfter) stopped = true;
        return !stopped;
    };
    TLegacyResult r = decode(source, sink, unpacked, variant);
    switch (r) {
        case lrOk:
            // A stop asked with the last block may still count as done.
            if (total != unpacked) Fail("success with a wrong size", total);
            break;
        case lrStopped:
            if (!stopped) Fail("stopped without a stop request");
            break;
        case lrBadData:
        case lrInputEnded:
        case lrBadBlock:
        case lrAmbiguousTree:
        case lrStackOverflow:
            // The last block is handed over after an error too, so a stop
            // asked then comes with the error.
            break;
        default:
            Fail("result outside the documented list", r);
    }
    if (!LegacyResultText(r)) Fail("no text for a result", r);
    return 0;
}

}  // namespace legacyfuzz
