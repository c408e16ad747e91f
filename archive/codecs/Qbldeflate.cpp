/*
 * Wraps zlib's deflate behind the engine's stream record. The record's state points at a zlib
 * stream that is allocated through the record's own zalloc and zfree. Each _deflate call copies
 * the record's 32-bit counts into zlib, runs it, copies the pointers back, adds to the 64-bit
 * totals and feeds the consumed input into the record's CRC-32. deflateInit2 must come before any
 * _deflate, and _deflateEnd releases the state; a guard ends the run if a routine leaves by an
 * exception. The buffer, string, stream and file helpers build on that cycle.
 */
#include "archive/codecs/Qbldeflate.h"

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <new>

#include "archive/codecs/Qblcompstreams.h"
#include "archive/codecs/Qblpardeflate.h"
#include "platform/Classes.h"

// zlib's convenience macros would take over the engine's routines of the
// same names; the engine calls the underlying functions itself.
#undef deflateInit2

namespace corvaline {

namespace {

// The zlib stream lives in a block from the record's allocator, so ending it and freeing it both
// go through the zfree that the record carries.
struct TDeflateState {
    z_stream z{};
};

TDeflateState* State(qbl_stream& strm) { return static_cast<TDeflateState*>(strm.state); }

// The destructor runs before zfree because the block was built with placement new; clearing state
// makes a later _deflateEnd see no state and return a stream error.
void ReleaseState(qbl_stream& strm) {
    if (auto* st = State(strm)) {
        st->~TDeflateState();
        strm.zfree(strm.opaque, st);
    }
    strm.state = nullptr;
}

// Ends a deflate run when the scope is left, also by an exception.
struct TDeflateGuard {
    qbl_stream& strm;
    // state is checked first because an explicit _deflateEnd has already cleared it, so the guard
    // never ends a run twice.
    ~TDeflateGuard() {
        if (strm.state) _deflateEnd(strm);
    }
};

}  // namespace

// calloc returns zero-filled memory, or null, which deflateInit2 turns into QBL_MEM_ERROR.
void* qblAlloc(void*, uint32_t Items, uint32_t Size) { return std::calloc(Items, Size); }
void qblFree(void*, void* Address) { std::free(Address); }

int deflateInit2(qbl_stream& strm, int level, int method, int windowBits, int memLevel, int strategy,
                 int recordSize) {
    // The record size serves as the version check; any other value is refused before anything is
    // allocated.
    if (recordSize != QBL_STREAM_SIZE) return QBL_VERSION_ERROR;
    // A caller's allocator is kept together with its opaque pointer; opaque is reset only when the
    // engine's pair is installed.
    if (!strm.zalloc) {
        strm.zalloc = qblAlloc;
        strm.opaque = nullptr;
    }
    if (!strm.zfree) strm.zfree = qblFree;
    strm.state = nullptr;
    void* mem = strm.zalloc(strm.opaque, 1, sizeof(TDeflateState));
    if (!mem) return QBL_MEM_ERROR;
    auto* st = new (mem) TDeflateState;
    // zlib allocates its internal tables through the same functions as the state block.
    st->z.zalloc = strm.zalloc;
    st->z.zfree = strm.zfree;
    st->z.opaque = strm.opaque;
    strm.state = st;
    int r = ::deflateInit2_(&st->z, level, method, windowBits, memLevel, strategy, ZLIB_VERSION,
                            static_cast<int>(sizeof(z_stream)));
    if (r != Z_OK) {
        // The state block is released on a zlib failure, so the record holds no state and zlib's
        // code is passed on.
        ReleaseState(strm);
        return r;
    }
    // The totals restart at zero; the record's tail (crc, cancel, encrypted) keeps what the caller
    // set.
    strm.total_in = strm.total_out = 0;
    return QBL_OK;
}

int _deflate(qbl_stream& strm, int flush) {
    TDeflateState* st = State(strm);
    // Negative counts cannot go into zlib's unsigned fields. A set cancel byte refuses the call
    // before any input is taken, so the totals and crc stay unchanged.
    if (!st || strm.avail_in < 0 || strm.avail_out < 0) return QBL_STREAM_ERROR;
    if (strm.cancel && *strm.cancel) return QBL_STREAM_ERROR;
    z_stream& z = st->z;
    z.next_in = const_cast<Bytef*>(strm.next_in);
    z.avail_in = static_cast<uInt>(strm.avail_in);
    z.next_out = strm.next_out;
    z.avail_out = static_cast<uInt>(strm.avail_out);
    int r = ::deflate(&z, flush);
    // Consumed and produced are the drops in the available counts: avail_in 1000 with 200 left
    // gives 800. The CRC reads those 800 bytes at the old next_in, which is why it runs before
    // next_in is advanced.
    const uint32_t consumed = static_cast<uint32_t>(strm.avail_in) - z.avail_in;
    const uint32_t produced = static_cast<uint32_t>(strm.avail_out) - z.avail_out;
    if (consumed > 0 && !strm.encrypted) Crc32_buf(strm.next_in, consumed, strm.crc);
    strm.next_in = z.next_in;
    strm.avail_in = static_cast<int32_t>(z.avail_in);
    strm.next_out = z.next_out;
    strm.avail_out = static_cast<int32_t>(z.avail_out);
    strm.total_in += consumed;
    strm.total_out += produced;
    strm.data_type = z.data_type;
    strm.adler = static_cast<uint32_t>(z.adler);
    return r;
}

int _deflateEnd(qbl_stream& strm) {
    TDeflateState* st = State(strm);
    if (!st || !strm.zfree) return QBL_STREAM_ERROR;
    int r = ::deflateEnd(&st->z);
    ReleaseState(strm);
    return r;
}

int deflateSetDictionary(qbl_stream& strm, const uint8_t* dictionary, uint32_t length) {
    TDeflateState* st = State(strm);
    if (!st) return QBL_STREAM_ERROR;
    return ::deflateSetDictionary(&st->z, dictionary, length);
}

int deflateCopy(qbl_stream& dest, qbl_stream& source) {
    TDeflateState* src = State(source);
    if (!src || &dest == &source) return QBL_STREAM_ERROR;
    // The whole record is copied so dest shares the allocator, counters and tail; state is then
    // cleared so dest never points at the source's zlib block.
    dest = source;
    dest.state = nullptr;
    void* mem = dest.zalloc(dest.opaque, 1, sizeof(TDeflateState));
    if (!mem) return QBL_MEM_ERROR;
    auto* st = new (mem) TDeflateState;
    dest.state = st;
    int r = ::deflateCopy(&st->z, &src->z);
    if (r != Z_OK) ReleaseState(dest);
    return r;
}

uint32_t qblCompress_BufToBuf(const uint8_t* Input, int64_t InputLength, std::vector<uint8_t>& Output,
                              TDeflateType DeflateType) {
    constexpr int64_t kStep = 256;
    const int64_t n = std::max<int64_t>(InputLength, 0);
    // The first guess is the input plus a tenth plus 12, rounded up to 256: 1000 bytes give 1112,
    // rounded up to 1280.
    const int64_t size = (n + n / 10 + 12 + kStep - 1) / kStep * kStep;
    Output.assign(static_cast<size_t>(size), 0);
    // If anything below throws, Output is emptied and its memory freed.
    TReleaseOnThrow release{Output};
    qbl_stream strm;
    int r = deflateInit2(strm, ZLevels[DeflateType & 3], Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY, QBL_STREAM_SIZE);
    if (r == QBL_MEM_ERROR) throw EOutOfMemory();
    if (r != QBL_OK) throw EStreamError("Compression could not start");
    TDeflateGuard guard{strm};
    strm.crc = CRC_MASK;
    strm.next_in = Input;
    int64_t inputLeft = n;
    strm.next_out = Output.data();
    // avail_out is a signed 32-bit count, so at most INT32_MAX bytes of the block are offered at
    // once and the remainder waits in outLeft.
    strm.avail_out = static_cast<int32_t>(std::min<int64_t>(size, INT32_MAX));
    int64_t outLeft = size - strm.avail_out;
    for (;;) {
        // Feed the input in pieces the record's 32-bit counts can carry.
        if (strm.avail_in == 0 && inputLeft > 0) {
            strm.avail_in = static_cast<int32_t>(std::min<int64_t>(inputLeft, 1 << 30));
            inputLeft -= strm.avail_in;
        }
        // QBL_FINISH is requested once the last piece has been handed over; earlier pieces use
        // QBL_NO_FLUSH.
        r = _deflate(strm, inputLeft > 0 ? QBL_NO_FLUSH : QBL_FINISH);
        if (r == QBL_STREAM_END) break;
        if (r != QBL_OK && r != QBL_BUF_ERROR) throw EStreamError("Compression failed");
        if (strm.avail_out == 0) {
            // When the block is used up it grows by 256 bytes; next_out is recomputed because the
            // resize may move the data.
            if (outLeft == 0) {
                // Grow the output by one step; next_out follows the block.
                size_t at = static_cast<size_t>(strm.next_out - Output.data());
                Output.resize(Output.size() + kStep);
                strm.next_out = Output.data() + at;
                outLeft = kStep;
            }
            strm.avail_out = static_cast<int32_t>(std::min<int64_t>(outLeft, INT32_MAX));
            outLeft -= strm.avail_out;
        } else if (r == QBL_BUF_ERROR && strm.avail_in == 0 && inputLeft == 0) {
            throw EStreamError("Compression failed");
        }
    }
    // total_out counts every compressed byte, so the vector is cut to that length.
    Output.resize(static_cast<size_t>(strm.total_out));
    release.done = true;
    return strm.crc;
}

std::string qblCompress_String(const std::string& Text, TDeflateType DeflateType) {
    std::vector<uint8_t> out;
    qblCompress_BufToBuf(reinterpret_cast<const uint8_t*>(Text.data()), static_cast<int64_t>(Text.size()), out,
                         DeflateType);
    return std::string(out.begin(), out.end());
}

bool qblCompressStreamProc(TStream32& Input, TStream32& Output, const qbl_stream_plus& Plus, uint32_t& Crc,
                           TDeflateType DeflateType, const TProgressEvent& OnProgress, int WindowBits,
                           int Threads) {
    // qblUseParDeflate decides from the input size, thread count and window bits; the parallel
    // path reads the block size without ordering.
    if (qblUseParDeflate(Input.Size(), Threads, WindowBits)) {
        Input.SetCancelPtr(Plus.cancel);
        return qblParDeflateStream(Input, Output, Plus, Crc, DeflateType, OnProgress, Threads,
                                   qblParDeflateBlockSize.load(std::memory_order_relaxed));
    }
    TCompressStream packer(Output, DeflateType, WindowBits, Plus);
    packer.SetProgressEvent(OnProgress);
    Input.SetCancelPtr(Plus.cancel);
    // The copy watches the same cancel byte, so a cancel stops reading too.
    packer.SetCancelPtr(Plus.cancel);
    packer.CopyFrom(&Input, 0);
    // The XOR with CRC_MASK finishes the register; for encrypted data Crc is left as the caller
    // passed it.
    if (!Plus.encrypted) Crc = packer.Strm().crc ^ CRC_MASK;
    if (packer.Strm().total_in == 0 && Crc32Val == CRC_MASK) Crc32Val = 0;  // an empty file has CRC 0
    // The cancel state is read before Finish, which on a cancelled stream writes only what was
    // already compressed.
    const bool completed = !(Plus.cancel && *Plus.cancel);
    packer.Finish();
    return completed;
}

uint32_t qblCompress_StreamToStream(TStream* Input, TStream* Output) {
    if (!Input || !Output) return 0;
    Input->Seek(0, soBeginning);
    const int64_t n = std::max<int64_t>(Input->Size(), 0);
    std::vector<uint8_t> data(static_cast<size_t>(n));
    Input->ReadBuffer(data.data(), n);
    std::vector<uint8_t> packed;
    const uint32_t crc = qblCompress_BufToBuf(data.data(), n, packed, dtDeflateN);
    // The compressed form is kept only when it is strictly shorter; otherwise the raw input is
    // written. The returned register covers the input either way.
    if (static_cast<int64_t>(packed.size()) < n)
        Output->WriteBuffer(packed.data(), static_cast<int64_t>(packed.size()));
    else
        Output->WriteBuffer(data.data(), n);
    Output->Seek(0, soBeginning);
    return crc;
}

uint32_t qblCompress_FileToStream(const std::string& FileName, TStream* Output) {
    if (!Output) return 0;
    // The file is opened read-only, with writes by others denied during the read.
    TFileStream32 file(FileName, static_cast<uint32_t>(fmOpenRead) | fmShareDenyWrite);
    if (!file.IsOpen()) return 0;
    return qblCompress_StreamToStream(&file, Output);
}

}  // namespace corvaline
