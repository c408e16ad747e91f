// LZMA (ZIP method 14) and xz (method 95) through liblzma.
//
// A ZIP LZMA entry starts with its own header: two version bytes, the
// 16-bit size of the properties (5) and the properties (the lc/lp/pb byte
// and the 32-bit dictionary size); raw LZMA1 data follow, with or without
// an end marker (flag bit 1 says the writer put one). With the marker the
// stream decodes up to it; without, the raw decoder is told the entry's
// size and stops there.
#include <lzma.h>

#include <cstdlib>

#include "archive/codecs/Qblcodec.h"

namespace corvaline {
namespace {

constexpr int kZipLzmaHeader = 4;  // version (2), properties size (2)
constexpr int kLzmaProps = 5;
// Room for the decoder's own state beside the dictionary.
constexpr uint64_t kStateAllowance = 16u << 20;

TCodecStatus FromLzma(lzma_ret r, const char* What, std::string& Why) {
    switch (r) {
        case LZMA_MEM_ERROR:
            Why = std::string(What) + ": out of memory";
            return ctNoMemory;
        case LZMA_MEMLIMIT_ERROR:
            Why = std::string(What) + " dictionary is beyond the limit of " + MiBText(qblMaxDictionary);
            return ctTooLarge;
        case LZMA_OPTIONS_ERROR:
            Why = std::string(What) + " options not supported";
            return ctBadData;
        case LZMA_BUF_ERROR:  // no progress possible: the input ended early
            Why = std::string(What) + " data cut short";
            return ctCutShort;
        default:
            Why = std::string(What) + " data corrupt";
            return ctBadData;
    }
}

// Shared stepping of one lzma_stream.
class TLzmaBase : public TMethodDecoder {
public:
    ~TLzmaBase() override { lzma_end(&FStream); }

protected:
    TCodecStatus Step(const uint8_t*& In, size_t& InLeft, uint8_t*& Out, size_t& OutLeft, bool InputEnd,
                      const char* What) {
        FStream.next_in = In;
        FStream.avail_in = InLeft;
        FStream.next_out = Out;
        FStream.avail_out = OutLeft;
        const lzma_ret r = lzma_code(&FStream, InputEnd ? LZMA_FINISH : LZMA_RUN);
        const size_t used = InLeft - FStream.avail_in, made = OutLeft - FStream.avail_out;
        In += used;
        InLeft -= used;
        Out += made;
        OutLeft -= made;
        if (r == LZMA_OK) return ctOk;
        if (r == LZMA_STREAM_END) return ctEnd;
        std::string why;
        const TCodecStatus s = FromLzma(r, What, why);
        return Fail(s, why);
    }

    lzma_stream FStream = LZMA_STREAM_INIT;
};

class TLzmaDecoder final : public TLzmaBase {
public:
    TCodecStatus Start(int64_t UnpackedSize, uint16_t Flags) override {
        FHeaderGot = 0;
        FStarted = false;
        FUnpacked = UnpackedSize < 0 ? UINT64_MAX : static_cast<uint64_t>(UnpackedSize);
        FEndMarker = (Flags & 2) != 0;
        FMade = 0;
        return ctOk;
    }

    TCodecStatus Decode(const uint8_t*& In, size_t& InLeft, uint8_t*& Out, size_t& OutLeft, bool InputEnd) override {
        if (!FStarted) {
            while (InLeft > 0 && FHeaderGot < kZipLzmaHeader + kLzmaProps) {
                FHeader[FHeaderGot++] = *In++;
                --InLeft;
            }
            if (FHeaderGot < kZipLzmaHeader + kLzmaProps)
                return InputEnd ? Fail(ctCutShort, "LZMA header cut short") : ctOk;
            if (TCodecStatus s = Begin(); s != ctOk) return s;
        }
        const size_t room = OutLeft;
        const TCodecStatus s = Step(In, InLeft, Out, OutLeft, InputEnd, "LZMA");
        FMade += room - OutLeft;
        // A writer that announced the end marker and left it out: the data
        // are complete when they reach the entry's size and nothing follows.
        const bool stalled = s == ctCutShort || (s == ctOk && OutLeft == room);
        if (stalled && InputEnd && InLeft == 0 && FEndMarker && FMade == FUnpacked) return ctEnd;
        // One that put the marker in without saying so: liblzma refuses the
        // marker behind the complete data.
        if (s == ctBadData && !FEndMarker && FMade == FUnpacked) return ctEnd;
        return s;
    }

private:
    TCodecStatus Begin() {
        const unsigned propsSize = FHeader[2] | FHeader[3] << 8;
        if (propsSize != kLzmaProps) return Fail(ctBadData, "LZMA properties of an unknown size");
        const uint8_t* props = FHeader + kZipLzmaHeader;
        const uint32_t dict = props[1] | props[2] << 8 | props[3] << 16 | static_cast<uint32_t>(props[4]) << 24;
        if (dict > qblMaxDictionary)
            return Fail(ctTooLarge, "LZMA dictionary of " + MiBText(dict) + " is beyond the limit of " +
                                        MiBText(qblMaxDictionary));
        lzma_filter f{LZMA_FILTER_LZMA1, nullptr};
        if (lzma_properties_decode(&f, nullptr, props, kLzmaProps) != LZMA_OK)
            return Fail(ctBadData, "LZMA properties invalid");
        lzma_options_lzma opt = *static_cast<lzma_options_lzma*>(f.options);
        std::free(f.options);
        // With the marker the size is left open (the extractor stops a
        // stream that goes beyond the entry's size); without, it ends the
        // stream.
        opt.ext_flags = 0;
        lzma_set_ext_size(opt, FEndMarker ? UINT64_MAX : FUnpacked);
        const lzma_filter chain[2] = {{LZMA_FILTER_LZMA1EXT, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
        const lzma_ret r = lzma_raw_decoder(&FStream, chain);
        if (r != LZMA_OK) {
            std::string why;
            const TCodecStatus s = FromLzma(r, "LZMA", why);
            return Fail(s, why);
        }
        FStarted = true;
        return ctOk;
    }

    uint8_t FHeader[kZipLzmaHeader + kLzmaProps] = {};
    int FHeaderGot = 0;
    bool FStarted = false;
    bool FEndMarker = false;
    uint64_t FUnpacked = 0;
    uint64_t FMade = 0;
};

class TXzDecoder final : public TLzmaBase {
public:
    TCodecStatus Start(int64_t, uint16_t) override {
        // Concatenated streams decode as one, as the xz tool does.
        const lzma_ret r =
            lzma_stream_decoder(&FStream, qblMaxDictionary + kStateAllowance, LZMA_CONCATENATED);
        if (r != LZMA_OK) {
            std::string why;
            const TCodecStatus s = FromLzma(r, "XZ", why);
            return Fail(s, why);
        }
        return ctOk;
    }

    TCodecStatus Decode(const uint8_t*& In, size_t& InLeft, uint8_t*& Out, size_t& OutLeft, bool InputEnd) override {
        return Step(In, InLeft, Out, OutLeft, InputEnd, "XZ");
    }
};

}  // namespace

std::unique_ptr<TMethodDecoder> NewLzmaDecoder() { return std::make_unique<TLzmaDecoder>(); }
std::unique_ptr<TMethodDecoder> NewXzDecoder() { return std::make_unique<TXzDecoder>(); }

}  // namespace corvaline
