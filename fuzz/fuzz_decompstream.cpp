// Inflate and Deflate64 through the decompressing stream, read in pieces.
// Input: byte 0 (bit 0: Deflate64; bit 1: rewind and read again), byte 1
// (read size, 0 = 64 KiB), then the compressed data. Reads must return
// the designed results, the rewound pass the same bytes, and the source
// must stand inside its bounds afterwards.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "archive/codecs/Qblcompstreams.h"

using namespace corvaline;

namespace {

[[noreturn]] void Fail(const char* why, long long v = 0) {
    std::fprintf(stderr, "decompressing stream fault: %s (%lld)\n", why, v);
    std::abort();
}

constexpr int64_t kCap = 1 << 20;

// Reads until the data end, an error or the cap; returns the last result.
int64_t ReadAll(TDecompressStream& d, int64_t piece, std::vector<uint8_t>& out) {
    std::vector<uint8_t> buf(static_cast<size_t>(piece));
    for (;;) {
        int64_t n = d.Read(buf.data(), piece);
        if (n < 0) {
            if (n != QBL_DATA_ERROR && n != QBL_BUF_ERROR) Fail("unexpected read result", n);
            return n;
        }
        if (n > piece) Fail("read more than asked", n);
        out.insert(out.end(), buf.begin(), buf.begin() + n);
        if (n < piece || static_cast<int64_t>(out.size()) >= kCap) return n;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 || size > 262144) return 0;
    const bool deflate64 = data[0] & 1;
    const bool rewind = data[0] & 2;
    const int64_t piece = data[1] ? data[1] : 65536;
    TMemoryStream32 source;
    source.WriteBuffer(data + 2, static_cast<int64_t>(size - 2));
    source.Seek(0, soBeginning);
    try {
        std::vector<uint8_t> first, second;
        {
            TDecompressStream d(source, -15, deflate64);
            int64_t r1 = ReadAll(d, piece, first);
            if (rewind) {
                if (d.Seek(0, soBeginning) != 0) Fail("rewind did not go to 0");
                int64_t r2 = ReadAll(d, piece, second);
                if (r1 != r2 || first != second) Fail("the second pass differs");
            }
        }
        const int64_t pos = source.Position();
        if (pos < 0 || pos > source.GetSize()) Fail("source left outside its bounds", pos);
    } catch (const EStreamError&) {
        // A stream that cannot start or a source that fails: the designed report.
    }
    return 0;
}
