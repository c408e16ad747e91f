// Decoders for the ZIP methods of the DOS era: Shrunk (1), Reduced (2-5)
// and Imploded (6).
//
// Each decoder pulls compressed bytes through a source callback in blocks
// of at most 32,768 bytes and pushes the decoded bytes through a sink
// callback in blocks of at most 32,768 bytes (a block is handed over when
// the output buffer is full and once more at the end, also when decoding
// stops on an error). They stop after exactly UnpackedSize bytes.
//
// The decoders know nothing about archives: decryption of the input, the
// CRC of the output, progress and cancelling belong to the callbacks. An
// exception thrown by a callback passes through the decoder unchanged
// (what was decoded before is handed to the sink first when the source
// threw). Memory is bounded (about 200 KiB per call) and hostile input
// yields one of the results below, never a crash, an endless loop or
// more output than UnpackedSize.
#pragma once

#include <cstdint>
#include <functional>

namespace corvaline {

// Results. The positive values are the engine's error codes for these
// failures, so a caller can report them as they are.
enum TLegacyResult : int {
    lrOk = 0,                 // UnpackedSize bytes were produced
    lrStopped = -1,           // the sink asked to stop
    lrBadData = -3,           // corrupt data of a kind without its own code
    lrInputEnded = -5,        // the input ended before the data was complete
    lrBadBlock = 25116,       // Shrunk: an invalid code; Reduced: a bad follower set
    lrAmbiguousTree = 25293,  // Imploded: a bad tree, or an undefined tree node
    lrStackOverflow = 25299,  // Shrunk: a string longer than the decoder's stack
    lrUnsupported = 25326,    // not a method of this unit
};

// Reads up to Count bytes into Buffer; returns the number read, 0 at the
// end of the input (a negative value counts as 0).
using TLegacySource = std::function<int64_t(uint8_t* Buffer, int64_t Count)>;
// Takes Count decoded bytes; returns false to stop decoding (lrStopped).
using TLegacySink = std::function<bool(const uint8_t* Buffer, int64_t Count)>;

// Size of the input and output blocks.
constexpr int64_t LEGACY_BLOCK_SIZE = 32768;

// Method 1: dynamic LZW, 9 to 13 bit codes, with partial clearing.
TLegacyResult qblUnshrink(const TLegacySource& Source, const TLegacySink& Sink,
                          int64_t UnpackedSize);

// Methods 2-5: follower sets and the DLE-coded repeats; Factor 1..4 is
// the method number less one.
TLegacyResult qblUnreduce(const TLegacySource& Source, const TLegacySink& Sink,
                          int64_t UnpackedSize, int Factor);

// Method 6: sliding dictionary of 8 KiB (Window8K) or 4 KiB, coded with
// Shannon-Fano trees; LiteralTree selects three trees (literals, lengths,
// distances) instead of two.
TLegacyResult qblExplode(const TLegacySource& Source, const TLegacySink& Sink,
                         int64_t UnpackedSize, bool Window8K, bool LiteralTree);

// Picks the decoder from a ZIP method and general-purpose flags: 1 Shrunk,
// 2-5 Reduced (factor method - 1), 6 Imploded (flag bit 1: 8 KiB window,
// bit 2: three trees). Any other method gives lrUnsupported.
TLegacyResult qblLegacyDecode(uint32_t CompressType, uint16_t BitFlag,
                              int64_t UnpackedSize, const TLegacySource& Source,
                              const TLegacySink& Sink);

// The message text of a result (the engine's text for the coded ones).
const char* LegacyResultText(TLegacyResult Result);

}  // namespace corvaline
