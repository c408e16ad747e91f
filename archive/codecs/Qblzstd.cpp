// Zstandard (ZIP method 93) through libzstd. The window a frame may ask
// for is capped (ZSTD_d_windowLogMax); a larger one is refused by the
// library before it allocates anything.
#include <zstd.h>
#include <zstd_errors.h>

#include "archive/codecs/Qblcodec.h"

namespace corvaline {
namespace {

class TZstdDecoder final : public TMethodDecoder {
public:
    ~TZstdDecoder() override { ZSTD_freeDCtx(FCtx); }

    TCodecStatus Start(int64_t, uint16_t) override {
        if (!FCtx) {
            FCtx = ZSTD_createDCtx();
            if (!FCtx) return Fail(ctNoMemory, "Zstd: out of memory");
            ZSTD_DCtx_setParameter(FCtx, ZSTD_d_windowLogMax, qblMaxZstdWindowLog);
        }
        ZSTD_DCtx_reset(FCtx, ZSTD_reset_session_only);
        FFrameDone = false;
        return ctOk;
    }

    TCodecStatus Decode(const uint8_t*& In, size_t& InLeft, uint8_t*& Out, size_t& OutLeft, bool InputEnd) override {
        if (!FCtx) return Fail(ctBadData, "Zstd decoder not started");
        // Frames follow each other until the input ends (as zstd -d reads
        // concatenated frames); the stream is complete at the end of a
        // frame.
        if (InLeft == 0 && InputEnd && FFrameDone) return ctEnd;
        ZSTD_inBuffer in{In, InLeft, 0};
        ZSTD_outBuffer out{Out, OutLeft, 0};
        const size_t r = ZSTD_decompressStream(FCtx, &out, &in);
        In += in.pos;
        InLeft -= in.pos;
        Out += out.pos;
        OutLeft -= out.pos;
        if (ZSTD_isError(r)) {
            if (ZSTD_getErrorCode(r) == ZSTD_error_frameParameter_windowTooLarge)
                return Fail(ctTooLarge, "Zstd window is beyond the limit of " +
                                            MiBText(uint64_t{1} << qblMaxZstdWindowLog));
            if (ZSTD_getErrorCode(r) == ZSTD_error_memory_allocation) return Fail(ctNoMemory, "Zstd: out of memory");
            return Fail(ctBadData, std::string("Zstd data corrupt (") + ZSTD_getErrorName(r) + ")");
        }
        FFrameDone = r == 0;
        if (FFrameDone && InLeft == 0 && InputEnd) return ctEnd;
        return ctOk;
    }

private:
    ZSTD_DCtx* FCtx = nullptr;
    bool FFrameDone = false;
};

}  // namespace

std::unique_ptr<TMethodDecoder> NewZstdDecoder() { return std::make_unique<TZstdDecoder>(); }

}  // namespace corvaline
