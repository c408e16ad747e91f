// The engine's own inflater, both modes, fed in small pieces. Plain Deflate
// with the full 32 KiB window is compared with zlib (through the engine's
// method-8 path); Deflate64, and Deflate with a smaller window, with the
// same decoder given everything at once, so the resumable state machine
// and the fast loop must agree. (zlib is no reference for small windows:
// it accepts distances beyond its window while the bytes are still in the
// caller's output buffer.)
//
// Input: byte 0 (bit 0: Deflate64; bits 1-3: plain Deflate's window is
// 2^(15 - n)), byte 1 (input piece size, 0 = all), byte 2 (output piece
// size, 0 = 64 KiB), then the compressed data.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "archive/codecs/Qbldeflate.h"
#include "archive/codecs/Qblinflate.h"
#include "archive/codecs/Qblinflate64.h"

using namespace corvaline;

namespace {

// Decoded output is compared up to this many bytes.
constexpr size_t kCap = 1 << 20;

[[noreturn]] void Fail(const char* why) {
    std::fprintf(stderr, "inflate fault: %s\n", why);
    std::abort();
}

enum TVerdict { vEnd, vBad, vShort, vCapped };

struct TRun {
    TVerdict Verdict;
    std::vector<uint8_t> Out;
};

TRun RunOurs(bool deflate64, int windowLog, const uint8_t* data, size_t size, uint32_t inPiece,
             uint32_t outPiece) {
    auto d = std::make_unique<TInflate64>(deflate64, windowLog);
    TRun run{vShort, {}};
    std::vector<uint8_t> buf(outPiece);
    size_t fed = 0;
    const uint8_t* next = data;
    uint32_t avail = 0;
    int idle = 0;
    for (;;) {
        if (avail == 0 && fed < size) {
            next = data + fed;
            avail = static_cast<uint32_t>(std::min<size_t>(inPiece, size - fed));
            fed += avail;
        }
        uint8_t* out = buf.data();
        uint32_t room = outPiece;
        const uint32_t availBefore = avail;
        int r = d->Inflate(next, avail, out, room, QBL_NO_FLUSH);
        const size_t produced = outPiece - room;
        run.Out.insert(run.Out.end(), buf.data(), buf.data() + produced);
        if (r == QBL_STREAM_END) { run.Verdict = vEnd; break; }
        if (r == QBL_DATA_ERROR) {
            if (!d->Message()) Fail("a rejection without a reason");
            run.Verdict = vBad;
            break;
        }
        if (run.Out.size() >= kCap) { run.Verdict = vCapped; break; }
        if (r == QBL_BUF_ERROR || (produced == 0 && avail == availBefore)) {
            // No progress: only acceptable when the input is used up.
            if (avail > 0) Fail("no progress with input and room");
            if (fed == size && ++idle > 1) break;
        } else if (r != QBL_OK) {
            Fail("unexpected result");
        }
    }
    if (run.Out.size() > kCap) run.Out.resize(kCap);
    return run;
}

// The reference: plain Deflate through the engine's zlib path.
TRun RunZlib(int windowLog, const uint8_t* data, size_t size) {
    TRun run{vShort, {}};
    qbl_stream z;
    if (inflateInit_(z, -windowLog, QBL_STREAM_SIZE, false) != QBL_OK) std::abort();
    z.next_in = data;
    z.avail_in = static_cast<int32_t>(size);
    std::vector<uint8_t> buf(65536);
    for (;;) {
        z.next_out = buf.data();
        z.avail_out = static_cast<int32_t>(buf.size());
        int r = _inflate(z, QBL_NO_FLUSH);
        run.Out.insert(run.Out.end(), buf.data(), buf.data() + (buf.size() - static_cast<size_t>(z.avail_out)));
        if (r == QBL_STREAM_END) { run.Verdict = vEnd; break; }
        if (r == QBL_DATA_ERROR) { run.Verdict = vBad; break; }
        if (run.Out.size() >= kCap) { run.Verdict = vCapped; break; }
        if (r == QBL_BUF_ERROR) break;
        if (r != QBL_OK) std::abort();
    }
    inflateEnd(z);
    if (run.Out.size() > kCap) run.Out.resize(kCap);
    return run;
}

bool SamePrefix(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    size_t n = std::min(a.size(), b.size());
    return std::equal(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(n), b.begin());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3 || size > 262144) return 0;
    const bool deflate64 = data[0] & 1;
    const int windowLog = deflate64 ? 16 : 15 - ((data[0] >> 1) & 7);
    const uint32_t inPiece = data[1] ? data[1] : 0xFFFFFFFFu;
    const uint32_t outPiece = data[2] ? data[2] : 65536;
    data += 3;
    size -= 3;

    TRun pieces = RunOurs(deflate64, windowLog, data, size, inPiece, outPiece);
    const bool againstZlib = !deflate64 && windowLog == 15;
    TRun whole = againstZlib ? RunZlib(windowLog, data, size)
                             : RunOurs(deflate64, windowLog, data, size, 0xFFFFFFFFu, 65536);
    // Bytes handed out must agree as far as both got. Where both saw the
    // whole stream: a stream the reference decodes to its end must decode
    // to its end with the same bytes in pieces too (with zlib as the
    // reference, anything else loses data that other programs read). The
    // other way round only matters against ourselves: our decoder is a
    // little more lenient than zlib about code sets that leave codes
    // unused, which costs nothing as every entry's CRC is checked.
    if (!SamePrefix(pieces.Out, whole.Out)) Fail("different bytes");
    if (pieces.Verdict != vCapped && whole.Verdict != vCapped) {
        const bool mustAgree = !againstZlib || whole.Verdict == vEnd;
        if (mustAgree && (pieces.Verdict == vEnd) != (whole.Verdict == vEnd)) {
            std::fprintf(stderr, "verdicts: pieces %d, whole %d (0 end, 1 bad, 2 short)\n", pieces.Verdict,
                         whole.Verdict);
            Fail("only one reached the end");
        }
        if (pieces.Verdict == vEnd && whole.Verdict == vEnd && pieces.Out != whole.Out)
            Fail("different lengths at the end");
    }
    return 0;
}
