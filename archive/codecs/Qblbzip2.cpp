// bzip2 (ZIP method 12) through libbz2. Its memory is bounded by the
// format (at most 900 kB blocks, under 4 MB of decoder state).
#include <bzlib.h>

#include <climits>

#include "archive/codecs/Qblcodec.h"

namespace corvaline {
namespace {

class TBZip2Decoder final : public TMethodDecoder {
public:
    ~TBZip2Decoder() override { End(); }

    // Both arguments go unused, since a bzip2 stream marks its own end. Any stream left open by
    // the previous entry is released before a new one opens, so one decoder serves entry after
    // entry.
    TCodecStatus Start(int64_t, uint16_t) override {
        End();
        return Init();
    }

    TCodecStatus Decode(const uint8_t*& In, size_t& InLeft, uint8_t*& Out, size_t& OutLeft, bool InputEnd) override {
        if (!FActive) return Fail(ctBadData, "BZip2 decoder not started");
        // A stream that ended and is followed by more data: a further
        // stream (as parallel bzip2 tools write them) is decoded too.
        if (FStreamDone) {
            // With no input left, the end is reported only once the caller also says that no input
            // follows.
            if (InLeft == 0) return InputEnd ? ctEnd : ctOk;
            End();
            if (TCodecStatus s = Init(); s != ctOk) return s;
        }
        // avail_in and avail_out are unsigned int, so larger buffers are offered in portions of at
        // most UINT_MAX bytes; the lowered counts show the caller what remains for the next call.
        const unsigned inChunk = InLeft > UINT_MAX ? UINT_MAX : static_cast<unsigned>(InLeft);
        const unsigned outChunk = OutLeft > UINT_MAX ? UINT_MAX : static_cast<unsigned>(OutLeft);
        FStream.next_in = const_cast<char*>(reinterpret_cast<const char*>(In));
        FStream.avail_in = inChunk;
        FStream.next_out = reinterpret_cast<char*>(Out);
        FStream.avail_out = outChunk;
        const int r = BZ2_bzDecompress(&FStream);
        // Both amounts come from how far libbz2 lowered the counts: with inChunk 4096 and avail_in
        // 96 afterwards, 4000 bytes were used.
        const size_t used = inChunk - FStream.avail_in, made = outChunk - FStream.avail_out;
        In += used;
        InLeft -= used;
        Out += made;
        OutLeft -= made;
        switch (r) {
            case BZ_OK:
                return ctOk;
            case BZ_STREAM_END:
                FStreamDone = true;
                // Input left over after the stream's end gives ctOk, so the next call opens a
                // further stream for that input.
                return InLeft == 0 && InputEnd ? ctEnd : ctOk;
            case BZ_MEM_ERROR:
                return Fail(ctNoMemory, "BZip2: out of memory");
            default:
                return Fail(ctBadData, "BZip2 data corrupt");
        }
    }

private:
    TCodecStatus Init() {
        // Zeroed fields leave allocation to libbz2's defaults; the arguments 0, 0 ask for no
        // diagnostic output and the normal, not the reduced-memory, algorithm.
        FStream = bz_stream{};
        const int r = BZ2_bzDecompressInit(&FStream, 0, 0);
        if (r != BZ_OK) return Fail(r == BZ_MEM_ERROR ? ctNoMemory : ctBadData, "BZip2 decoder cannot start");
        FActive = true;
        FStreamDone = false;
        return ctOk;
    }
    void End() {
        // The FActive guard keeps an End from Start and a later one from the destructor from
        // ending the same state twice.
        if (FActive) BZ2_bzDecompressEnd(&FStream);
        FActive = false;
    }

    bz_stream FStream{};
    bool FActive = false;
    bool FStreamDone = false;
};

}  // namespace

std::unique_ptr<TMethodDecoder> NewBZip2Decoder() { return std::make_unique<TBZip2Decoder>(); }

}  // namespace corvaline
