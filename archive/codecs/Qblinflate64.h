// The engine's own inflater, used for Deflate64 (ZIP method 9), with a
// mode for plain Deflate as well. Internal to Qblinflate.cpp; use the
// routines of Qblinflate.h.
//
// Decoded bytes go to an internal buffer that also serves as the sliding
// window (64 KiB of history plus a decoding area) and are handed to the
// caller's output from there, so decoding runs ahead of a small output
// buffer without re-decoding. Huffman codes are decoded through two-level
// lookup tables with a 64-bit bit buffer; a fast loop runs while enough
// input and buffer room remain, a resumable state machine does the rest.
#pragma once

#include <cstdint>

namespace corvaline {

class TInflate64 {
public:
    // Deflate64: Deflate64 lengths and distances; WindowLog: log2 of the
    // window size (8..16), which bounds the distances accepted.
    TInflate64(bool Deflate64, int WindowLog);

    // Back to the first block; output and history forgotten.
    void Reset();

    // Consumes input and produces output, advancing the pointers and
    // counts. Results as zlib's inflate: QBL_OK, QBL_STREAM_END,
    // QBL_BUF_ERROR (no progress possible, or not finished with
    // QBL_FINISH), QBL_DATA_ERROR (final until Reset).
    int Inflate(const uint8_t*& NextIn, uint32_t& AvailIn, uint8_t*& NextOut, uint32_t& AvailOut, int Flush);

    // Why the data was rejected (after QBL_DATA_ERROR).
    const char* Message() const { return FMessage; }

    // Bytes of history kept, and of decoding area behind it.
    static constexpr uint32_t kHistory = 65536;
    static constexpr uint32_t kArea = 262144;
    static constexpr uint32_t kBufSize = kHistory + kArea;
    // Lookup table sizes: root bits and room for the second level.
    static constexpr unsigned kLenRoot = 10;
    static constexpr unsigned kDistRoot = 8;
    static constexpr unsigned kLenTableMax = (1u << kLenRoot) + 2048;
    static constexpr unsigned kDistTableMax = (1u << kDistRoot) + 1024;
    static constexpr unsigned kCodeLenRoot = 7;

private:
    enum TMode : uint8_t { mHead, mStored, mCopy, mTable, mLenLens, mCodeLens, mLen, mLenExt, mDist, mDistExt,
                           mMatch, mDone, mBad };

    bool Decode(const uint8_t*& NextIn, uint32_t& AvailIn);
    void Deliver(uint8_t*& NextOut, uint32_t& AvailOut);
    void Slide();
    bool BuildDynamicTables();
    void Fail(const char* Why);

    // Configuration.
    bool FDeflate64;
    uint32_t FWindowSize;
    // Bit buffer: FBits valid bits, the bits above them zero.
    uint64_t FHold = 0;
    unsigned FBits = 0;
    // Block state.
    TMode FMode = mHead;
    bool FLast = false;
    uint32_t FLength = 0;  // stored bytes left, or match length
    uint32_t FOffset = 0;  // match distance
    unsigned FExtra = 0;   // extra bits of the current length or distance
    // Dynamic header.
    unsigned FNLen = 0, FNDist = 0, FNCode = 0, FHave = 0;
    uint16_t FLens[320];
    // Current tables (the dynamic ones below, or the fixed ones).
    const uint32_t* FLenCode = nullptr;
    const uint32_t* FDistCode = nullptr;
    uint32_t FCodeLenTable[1u << kCodeLenRoot];
    uint32_t FLenTable[kLenTableMax];
    uint32_t FDistTable[kDistTableMax];
    // Output: decoded bytes up to FPos, delivered up to FDeliv.
    uint32_t FPos = 0;
    uint32_t FDeliv = 0;
    const char* FMessage = nullptr;
    // The buffer, with slack for copies that write a few bytes ahead.
    // Never read before it is written (distances are checked).
    uint8_t FBuf[kBufSize + 64];
};

}  // namespace corvaline
