// Shared driver of the library decoder targets (bzip2, LZMA, xz, Zstandard).
// Input: byte 0 the mode (bit 0: round trip: the rest is first compressed
// with the library, then byte 3 picks a byte of the result to change, 0 =
// none), byte 1 the input piece size per call (0 = 64 KiB), byte 2 the
// output room per call (0 = 256 KiB), bytes 3-5 the declared unpacked size
// (little endian, below 16 MiB; in a round trip the true size is used),
// then the data.
//
// Checked: counts and pointers move only forward and within their
// buffers, results from the documented list, a stuck decoder is caught
// (no progress on two calls in a row with input left), and an undamaged
// round trip ends complete with exactly the original bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "archive/codecs/Qblcodec.h"

namespace codecfuzz {

using namespace corvaline;

[[noreturn]] inline void Fail(const char* why, long long value = 0) {
    std::fprintf(stderr, "codec decoder fault: %s (%lld)\n", why, value);
    std::abort();
}

// Compress returns the method's packed form of its argument.
inline int Run(uint32_t Method, const uint8_t* Data, size_t Size,
               const std::function<std::string(const std::string&)>& Compress, uint16_t Flags = 0) {
    if (Size < 6 || Size > (1u << 20)) return 0;
    const bool roundTrip = Data[0] & 1;
    const size_t inStep = Data[1] ? Data[1] : 65536;
    const size_t outStep = Data[2] ? Data[2] * 97u : 262144;
    int64_t declared = Data[3] | Data[4] << 8 | (Data[5] & 0xFF) << 16;
    std::string packed(reinterpret_cast<const char*>(Data + 6), Size - 6);
    std::string original;
    bool damaged = false;
    if (roundTrip) {
        original = packed;
        packed = Compress(original);
        declared = static_cast<int64_t>(original.size());
        if (Data[3] && !packed.empty()) {
            packed[Data[3] * 131u % packed.size()] ^= static_cast<char>(Data[4] | 1);
            damaged = true;
        }
    }
    auto d = NewMethodDecoder(Method);
    if (!d) Fail("no decoder");
    TCodecStatus s = d->Start(declared, Flags);
    std::string out;
    std::vector<uint8_t> room(outStep);
    size_t at = 0;
    int idle = 0;
    while (s == ctOk) {
        const size_t take = std::min(inStep, packed.size() - at);
        const auto* base = reinterpret_cast<const uint8_t*>(packed.data()) + at;
        const uint8_t* in = base;
        size_t inLeft = take;
        uint8_t* o = room.data();
        size_t oLeft = room.size();
        s = d->Decode(in, inLeft, o, oLeft, at + take == packed.size());
        if (inLeft > take || oLeft > room.size()) Fail("a count grew");
        if (in != base + (take - inLeft) || o != room.data() + (room.size() - oLeft)) Fail("a pointer out of step");
        out.append(reinterpret_cast<const char*>(room.data()), room.size() - oLeft);
        at += take - inLeft;
        if (s > ctNoMemory) Fail("unknown result", s);
        // The extractor stops a stream beyond the declared size.
        if (static_cast<int64_t>(out.size()) > declared + static_cast<int64_t>(outStep)) break;
        const bool progress = inLeft < take || oLeft < room.size();
        if (progress) {
            idle = 0;
        } else if (at == packed.size()) {
            break;  // all input given, nothing more comes: cut short
        } else if (++idle > 2) {
            Fail("stuck with input left", static_cast<long long>(packed.size() - at));
        }
    }
    if (roundTrip && !damaged && (s != ctEnd || out != original)) Fail("round trip differs", s);
    return 0;
}

}  // namespace codecfuzz
