/*
 * Puts two Deflate decoders behind the same stream record that compression uses. Method 8 goes to
 * zlib and method 9 to TInflate64, and both are allocated inside one state block through the
 * record's zalloc and zfree. Each _inflate call hands the record's 32-bit counts to the chosen
 * decoder and adds what was consumed and produced to the 64-bit totals. inflateInit_ must run
 * first, and inflateEnd releases everything. The buffer helper grows its output until the data
 * ends, the stream helpers build on it, and qblInflateWhole decodes a complete raw buffer with
 * libdeflate.
 */
#include "archive/codecs/Qblinflate.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>

#include "archive/codecs/Qblinflate64.h"
#include "archive/core/Qblstreams.h"
#include "platform/Classes.h"
#include "platform/FileSys.h"

namespace corvaline {

namespace {

// Method 8 runs through zlib, method 9 through the engine's own decoder.
struct TInflateState {
    // is64Bit picks the decoder for every later call on this state.
    bool is64Bit = false;
    // Set only after zlib has started, so that the release calls inflateEnd only on a started zlib
    // stream.
    bool zlibReady = false;
    z_stream z{};
    // Set only for method 9; it stays null on the zlib path.
    TInflate64* d64 = nullptr;
};

TInflateState* State(qbl_stream& strm) { return static_cast<TInflateState*>(strm.state); }

// Builds T inside a block from the record's allocator and returns null when allocation fails,
// which callers turn into QBL_MEM_ERROR.
template <typename T, typename... Args>
T* NewIn(qbl_stream& strm, Args&&... args) {
    void* mem = strm.zalloc(strm.opaque, 1, sizeof(T));
    return mem ? new (mem) T(std::forward<Args>(args)...) : nullptr;
}

template <typename T>
void DeleteIn(qbl_stream& strm, T* p) {
    // Null is accepted, so a partly built state can be released through the same path.
    if (!p) return;
    p->~T();
    strm.zfree(strm.opaque, p);
}

// The zlib stream and the Deflate64 decoder are released before the state block, because the block
// holds their pointers.
void ReleaseState(qbl_stream& strm) {
    if (TInflateState* st = State(strm)) {
        if (st->zlibReady) ::inflateEnd(&st->z);
        DeleteIn(strm, st->d64);
        DeleteIn(strm, st);
    }
    strm.state = nullptr;
}

struct TInflateGuard {
    qbl_stream& strm;
    ~TInflateGuard() {
        // state is checked first because an explicit inflateEnd has already cleared it.
        if (strm.state) inflateEnd(strm);
    }
};

}  // namespace

int inflateInit_(qbl_stream& strm, int windowBits, int recordSize, bool is64Bit) {
    // The record size serves as the version check, as for compression.
    if (recordSize != QBL_STREAM_SIZE) return QBL_VERSION_ERROR;
    if (!strm.zalloc) {
        strm.zalloc = qblAlloc;
        strm.opaque = nullptr;
    }
    if (!strm.zfree) strm.zfree = qblFree;
    strm.state = nullptr;
    strm.total_in = strm.total_out = 0;
    // Deflate64 uses a window one bit larger, so both the magnitude and its upper limit rise by
    // one: -15 with is64Bit gives 16, which is the top value allowed.
    const int magnitude = (windowBits < 0 ? -windowBits : windowBits) + (is64Bit ? 1 : 0);
    // A positive windowBits with is64Bit is refused, since only raw data is accepted for method 9.
    const int top = 15 + (is64Bit ? 1 : 0);
    // Deflate64 exists only as raw data inside ZIP archives.
    if (magnitude < 8 || magnitude > top || (is64Bit && windowBits > 0)) return QBL_STREAM_ERROR;

    TInflateState* st = NewIn<TInflateState>(strm);
    if (!st) return QBL_MEM_ERROR;
    strm.state = st;
    st->is64Bit = is64Bit;
    if (is64Bit) {
        // A failed allocation here releases the state block that was already stored in the record.
        st->d64 = NewIn<TInflate64>(strm, true, magnitude);
        if (!st->d64) {
            ReleaseState(strm);
            return QBL_MEM_ERROR;
        }
        // zlibReady stays false on this path, so the release never calls zlib's inflateEnd.
        st->d64->Reset();
        return QBL_OK;
    }
    st->z.zalloc = strm.zalloc;
    st->z.zfree = strm.zfree;
    st->z.opaque = strm.opaque;
    // windowBits is passed as given; a negative value selects raw Deflate data in zlib.
    int r = ::inflateInit2_(&st->z, windowBits, ZLIB_VERSION, static_cast<int>(sizeof(z_stream)));
    if (r != Z_OK) {
        ReleaseState(strm);
        return r;
    }
    st->zlibReady = true;
    return QBL_OK;
}

int _inflate(qbl_stream& strm, int flush) {
    TInflateState* st = State(strm);
    // Null buffers and flush values outside 0..6 are refused before either decoder runs.
    if (!st || !strm.next_in || !strm.next_out || strm.avail_in < 0 || strm.avail_out < 0 || flush < 0 ||
        flush > 6)
        return QBL_STREAM_ERROR;
    // The starting counts are saved so that the totals can be raised by the differences
    // afterwards, whichever decoder ran.
    const uint32_t in0 = static_cast<uint32_t>(strm.avail_in);
    const uint32_t out0 = static_cast<uint32_t>(strm.avail_out);
    int r;
    if (st->is64Bit) {
        uint32_t availIn = in0, availOut = out0;
        r = st->d64->Inflate(strm.next_in, availIn, strm.next_out, availOut, flush);
        strm.avail_in = static_cast<int32_t>(availIn);
        strm.avail_out = static_cast<int32_t>(availOut);
    } else {
        z_stream& z = st->z;
        z.next_in = const_cast<Bytef*>(strm.next_in);
        z.avail_in = in0;
        z.next_out = strm.next_out;
        z.avail_out = out0;
        r = ::inflate(&z, flush);
        strm.next_in = z.next_in;
        strm.avail_in = static_cast<int32_t>(z.avail_in);
        strm.next_out = z.next_out;
        strm.avail_out = static_cast<int32_t>(z.avail_out);
        strm.data_type = z.data_type;
        strm.adler = static_cast<uint32_t>(z.adler);
    }
    // For example, avail_in falling from 4096 to 96 adds 4000 to total_in.
    strm.total_in += in0 - static_cast<uint32_t>(strm.avail_in);
    strm.total_out += out0 - static_cast<uint32_t>(strm.avail_out);
    return r;
}

int inflateReset(qbl_stream& strm) {
    TInflateState* st = State(strm);
    if (!st) return QBL_STREAM_ERROR;
    strm.total_in = strm.total_out = 0;
    if (st->is64Bit) {
        st->d64->Reset();
        return QBL_OK;
    }
    return ::inflateReset(&st->z);
}

int inflateEnd(qbl_stream& strm) {
    // Without zfree the blocks could not be freed, so nothing is released.
    if (!State(strm) || !strm.zfree) return QBL_STREAM_ERROR;
    ReleaseState(strm);
    return QBL_OK;
}

int inflateSetDictionary(qbl_stream& strm, const uint8_t* dictionary, uint32_t length) {
    TInflateState* st = State(strm);
    // Dictionaries are supported only on the zlib path.
    if (!st || st->is64Bit) return QBL_STREAM_ERROR;
    return ::inflateSetDictionary(&st->z, dictionary, length);
}

uint32_t qblDecompress_BufToBuf(const uint8_t* Input, int64_t InputLength, std::vector<uint8_t>& Output,
                                int64_t OutputGuess, bool is64Bit) {
    const int64_t n = std::max<int64_t>(InputLength, 0);
    // The growth step is the input length rounded up to 256, and at least 256: 1000 input bytes
    // give 1024.
    const int64_t step = std::max<int64_t>((n + 255) / 256 * 256, 256);
    // A positive OutputGuess sets the size of the first block; otherwise the first block is one
    // step.
    const int64_t first = OutputGuess > 0 ? OutputGuess : step;
    Output.assign(static_cast<size_t>(first), 0);
    TReleaseOnThrow release{Output};
    qbl_stream strm;
    int r = inflateInit_(strm, -15, QBL_STREAM_SIZE, is64Bit);
    if (r == QBL_MEM_ERROR) throw EOutOfMemory();
    if (r != QBL_OK) throw EStreamError("Decompression could not start");
    TInflateGuard guard{strm};
    static const uint8_t kNothing = 0;
    // _inflate refuses a null next_in, so an empty input points at a static byte with avail_in 0.
    strm.next_in = n > 0 ? Input : &kNothing;
    int64_t inputLeft = n;
    strm.next_out = Output.data();
    int64_t outLeft = first;
    for (;;) {
        if (strm.avail_in == 0 && inputLeft > 0) {
            strm.avail_in = static_cast<int32_t>(std::min<int64_t>(inputLeft, 1 << 30));
            inputLeft -= strm.avail_in;
        }
        // When the output is full it grows by one step; next_out is recomputed because the resize
        // may move the data.
        if (strm.avail_out == 0) {
            if (outLeft == 0) {
                size_t at = static_cast<size_t>(strm.next_out - Output.data());
                Output.resize(Output.size() + static_cast<size_t>(step));
                strm.next_out = Output.data() + at;
                outLeft = step;
            }
            strm.avail_out = static_cast<int32_t>(std::min<int64_t>(outLeft, 1 << 30));
            outLeft -= strm.avail_out;
        }
        r = _inflate(strm, QBL_NO_FLUSH);
        if (r == QBL_STREAM_END) break;
        // Any other result throws, unless it is a buffer error with the output full; the next pass
        // answers that by growing the output.
        if (r == QBL_OK) continue;
        // No progress although output room was there: the input is used
        // up before the end of the data, or the data is corrupt.
        if (r != QBL_BUF_ERROR || strm.avail_out > 0)
            throw EStreamError(r == QBL_BUF_ERROR ? "Compressed data ended early" : "Compressed data is corrupt");
    }
    // total_out counts every decoded byte, so the vector is cut to that length.
    Output.resize(static_cast<size_t>(strm.total_out));
    release.done = true;
    return strm.crc;
}

std::string qblDecompress_String(const std::string& Text) {
    std::vector<uint8_t> out;
    qblDecompress_BufToBuf(reinterpret_cast<const uint8_t*>(Text.data()), static_cast<int64_t>(Text.size()), out);
    return std::string(out.begin(), out.end());
}

int64_t qblDecompress_StreamToStream(TStream* Input, TStream* Output, int64_t Count) {
    if (Count <= 0 || !Input || !Output) return 0;
    std::vector<uint8_t> data(static_cast<size_t>(Count));
    // Read may return fewer than Count bytes; only the bytes actually read are decoded.
    const int64_t n = Input->Read(data.data(), Count);
    if (n <= 0) return 0;
    std::vector<uint8_t> out;
    try {
        qblDecompress_BufToBuf(data.data(), n, out);
    } catch (const EStreamError&) {
        return 0;  // corrupt or incomplete data: nothing is written
    }
    // An empty result writes nothing; the output is then rewound and a negative write count
    // becomes 0.
    const int64_t written = out.empty() ? 0 : Output->Write(out.data(), static_cast<int64_t>(out.size()));
    Output->Seek(0, soBeginning);
    return std::max<int64_t>(written, 0);
}

int64_t qblDecompress_StreamToFile(TStream* Input, const std::string& FileName) {
    // An existing file is never overwritten; the call returns 0 instead.
    if (!Input || FileExists(FileName)) return 0;
    TMemoryStream32 memory;
    // Decodes everything from the input's current position to its end.
    const int64_t result = qblDecompress_StreamToStream(Input, &memory, Input->Size() - Input->Position());
    // The file is created only when something was decoded.
    if (memory.Size() > 0) {
        TFileStream32 file(FileName, fmCreate);
        if (!file.IsOpen()) return 0;
        file.CopyFrom(&memory, 0);
    }
    return result;
}

bool qblInflateWhole(const uint8_t* Input, int64_t InputLength, uint8_t* Output, int64_t OutputLength) {
    // Lengths must fit an int, and both must be positive.
    if (InputLength <= 0 || OutputLength <= 0 || InputLength > INT_MAX || OutputLength > INT_MAX) return false;
    // One decompressor per thread, made on first use (it holds no stream
    // state between calls, only its tables).
    struct TFree {
        void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
    };
    thread_local std::unique_ptr<libdeflate_decompressor, TFree> decompressor(libdeflate_alloc_decompressor());
    if (!decompressor) return false;
    // Passing null for the actual output size makes libdeflate succeed only when the data fills
    // exactly OutputLength bytes.
    return libdeflate_deflate_decompress(decompressor.get(), Input, static_cast<size_t>(InputLength), Output,
                                         static_cast<size_t>(OutputLength), nullptr) == LIBDEFLATE_SUCCESS;
}

}  // namespace corvaline
