// Deflate compression (ZIP method 8) through zlib, driven through the
// engine's stream record `qbl_stream`, which adds to zlib's stream state a
// running CRC-32 of the uncompressed data, 64-bit byte counters, a pointer
// to the caller's cancel byte and one to the caller's bytes-left counter.
// The record is shared with decompression (Qblinflate.h).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "archive/core/Qblgbls.h"
#include "archive/core/Qblstreams.h"

namespace corvaline {

// ---------------------------------------------------------------- results
// The zlib result codes, under the engine's names.
constexpr int QBL_OK = 0;
constexpr int QBL_STREAM_END = 1;
constexpr int QBL_NEED_DICT = 2;
constexpr int QBL_STREAM_ERROR = -2;
constexpr int QBL_DATA_ERROR = -3;
constexpr int QBL_MEM_ERROR = -4;
constexpr int QBL_BUF_ERROR = -5;
constexpr int QBL_VERSION_ERROR = -6;

// Flush modes.
constexpr int QBL_NO_FLUSH = 0;
constexpr int QBL_FINISH = 4;

// The record size that the initialisers expect as their version check:
// the size of the record in the archive format's original 32-bit layout.
constexpr int QBL_STREAM_SIZE = 74;

// ------------------------------------------------------------ deflate type
enum TDeflateType : uint8_t { dtDeflateS, dtDeflateF, dtDeflateN, dtDeflateX };

// zlib level per deflate type: stored blocks only, fast, default (6), maximum.
constexpr int ZLevels[4] = {0, 1, -1, 9};

// ---------------------------------------------------------- stream record
using qbl_alloc_func = void* (*)(void* opaque, uint32_t items, uint32_t size);
using qbl_free_func = void (*)(void* opaque, void* address);

// The tail of the stream record that callers fill and pass in.
struct qbl_stream_plus {
    uint32_t crc = CRC_MASK;       // running CRC-32 register of the uncompressed data
    uint8_t encrypted = 0;         // nonzero: the entry's data is encrypted
    uint64_t* bytes_left = nullptr;  // decreased by every input byte compressed
    uint8_t* cancel = nullptr;     // the caller's cancel byte; nonzero means stop
    uint8_t end_flag = 0;          // set by the decompressing stream at the end of the data
};

// The stream record: zlib's fields with 64-bit totals, then the tail.
struct qbl_stream_base {
    const uint8_t* next_in = nullptr;
    int32_t avail_in = 0;
    uint64_t total_in = 0;
    uint8_t* next_out = nullptr;
    int32_t avail_out = 0;
    uint64_t total_out = 0;
    void* state = nullptr;  // owned by the compressor or decompressor
    qbl_alloc_func zalloc = nullptr;
    qbl_free_func zfree = nullptr;
    void* opaque = nullptr;
    int32_t data_type = 0;
    uint32_t adler = 0;
    uint32_t reserved = 0;
};

struct qbl_stream : qbl_stream_base, qbl_stream_plus {
    qbl_stream_plus& Plus() { return *this; }
    const qbl_stream_plus& Plus() const { return *this; }
};

// Releases the output block of a buffer routine unless `done` was set, so
// a routine that fails (also by an exception) leaves no partial output.
struct TReleaseOnThrow {
    std::vector<uint8_t>& block;
    bool done = false;
    ~TReleaseOnThrow() {
        if (!done) std::vector<uint8_t>().swap(block);
    }
};

// The engine's allocator (zero-filled blocks of Items * Size bytes) and its release.
void* qblAlloc(void* Opaque, uint32_t Items, uint32_t Size);
void qblFree(void* Opaque, void* Address);

// ---------------------------------------------------- zlib-level routines
// Results are the codes above. Around the compressor: a set cancel byte
// makes a call a stream error without compressing; the bytes consumed feed
// `crc` unless `encrypted` is set; total_in/total_out count 64-bit.
int deflateInit2(qbl_stream& strm, int level, int method, int windowBits, int memLevel, int strategy,
                 int recordSize);
int _deflate(qbl_stream& strm, int flush);
int _deflateEnd(qbl_stream& strm);
int deflateSetDictionary(qbl_stream& strm, const uint8_t* dictionary, uint32_t length);
int deflateCopy(qbl_stream& dest, qbl_stream& source);

// ------------------------------------------------------------ utilities
// Progress of a filter stream (the stream or its source as Sender).
using TProgressEvent = TStreamProgressEvent;

// Compresses the whole Input (from position 0) into Output at its current
// position, through a compressing stream carrying Plus. Crc receives the
// finished CRC-32 unless Plus.encrypted is set. False when cancelled.
// With Threads above 1 a large input is deflated in blocks on that many
// threads (Qblpardeflate.h): the same content, other bytes; with one
// thread the output is that of a single compressor.
bool qblCompressStreamProc(TStream32& Input, TStream32& Output, const qbl_stream_plus& Plus, uint32_t& Crc,
                           TDeflateType DeflateType, const TProgressEvent& OnProgress, int WindowBits = -15,
                           int Threads = 1);

// Deflates a buffer in memory; returns the CRC-32 register of the input
// (start CRC_MASK, not finished). Output receives the compressed bytes.
// Throws EOutOfMemory or EStreamError on failure.
uint32_t qblCompress_BufToBuf(const uint8_t* Input, int64_t InputLength, std::vector<uint8_t>& Output,
                              TDeflateType DeflateType);
std::string qblCompress_String(const std::string& Text, TDeflateType DeflateType);
// Deflates the whole Input; writes the compressed bytes to Output when they
// are shorter, else the input unchanged; Output ends at position 0.
// Returns the CRC-32 register of the input (0 when a stream is missing).
uint32_t qblCompress_StreamToStream(TStream* Input, TStream* Output);
// As above for a file; 0 when Output is missing or the file cannot be read.
uint32_t qblCompress_FileToStream(const std::string& FileName, TStream* Output);

}  // namespace corvaline
