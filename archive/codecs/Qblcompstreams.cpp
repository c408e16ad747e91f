/*
 * Stream adapters around the qbl deflate and inflate routines. TCompressStream deflates what is
 * written into a target, TDecompressStream inflates what it reads from a source, TStoreStream
 * copies data unchanged while keeping a CRC and optionally enciphering, and TCalcStreamCRC
 * computes a CRC by copying a source through itself. Each one stages data in the shared FBuffer.
 * FSavedPos records where it last left the underlying stream, and RestoreTargetPosition seeks back
 * there before each access so that other users may move that stream in between.
 */
#include "archive/codecs/Qblcompstreams.h"

#include <algorithm>
#include <climits>

#include "archive/core/Qblgbls.h"
#include "archive/crypto/Qblcrypt.h"

namespace corvaline {

namespace {

// The record's counts are 32-bit: large requests go in pieces.
constexpr int64_t kPiece = int64_t{1} << 30;

// Offsets must fit in 32 bits, whatever the origin; anything else throws ERangeError.
void CheckSeekRange(int64_t Offset) {
    if (Offset < INT32_MIN || Offset > INT32_MAX) throw ERangeError();
}

// A width other than 16 or 32 leaves Crc unchanged.
void FeedCrc(int Width, const void* Buffer, int64_t Count, uint32_t& Crc) {
    if (Width == 16)
        Crc16_buf(Buffer, Count, Crc);
    else if (Width == 32)
        Crc32_buf(Buffer, Count, Crc);
}

}  // namespace

// ------------------------------------------------------ TCustomStream
TCustomStream::TCustomStream(TStream& Target)
    : FTarget(Target), FSavedPos(Target.Position()), FBuffer(std::make_unique_for_overwrite<uint8_t[]>(kBufferSize)) {
    FStrm.zalloc = qblAlloc;
    FStrm.zfree = qblFree;
}

TCustomStream::~TCustomStream() = default;

// Seeks only when the target has been moved since this stream last used it.
void TCustomStream::RestoreTargetPosition() {
    if (FTarget.Position() != FSavedPos) FTarget.Seek(FSavedPos, soBeginning);
}

// ---------------------------------------------------- TCompressStream
TCompressStream::TCompressStream(TStream& Target, TDeflateType DeflateType, int WindowBits,
                                 const qbl_stream_plus& Plus)
    : TCustomStream(Target) {
    // Compressed output collects in FBuffer; avail_out is the room left there.
    FStrm.next_out = FBuffer.get();
    FStrm.avail_out = static_cast<int32_t>(kBufferSize);
    SetPlus(Plus);
    doInitialize(DeflateType, WindowBits);
}

// Errors from the final flush are swallowed, but the deflate state is always released.
TCompressStream::~TCompressStream() {
    if (!FFinished) {
        try {
            Finish();
        } catch (...) {
            // A destructor cannot report; Finish() does for callers who ask.
        }
    }
    _deflateEnd(FStrm);
}

void TCompressStream::doInitialize(TDeflateType DeflateType, int WindowBits) {
    // Masking with 3 keeps the ZLevels index between 0 and 3.
    int r = deflateInit2(FStrm, ZLevels[DeflateType & 3], 8, WindowBits, 8, 0, QBL_STREAM_SIZE);
    if (r == QBL_MEM_ERROR) throw EOutOfMemory();
    if (r != QBL_OK) throw EStreamError("Compression could not start");
}

// Enciphers the first Count buffer bytes in place, writes them, advances FSavedPos to match, and
// then empties the buffer again.
void TCompressStream::WriteOut(int64_t Count) {
    if (FStrm.encrypted) qblEncodeBuf(FBuffer.get(), Count);
    FTarget.WriteBuffer(FBuffer.get(), Count);
    FSavedPos += Count;
    FStrm.next_out = FBuffer.get();
    FStrm.avail_out = static_cast<int32_t>(kBufferSize);
}

int64_t TCompressStream::Write(const void* Buffer, int64_t Count) {
    if (Count <= 0 || FFinished) return std::max<int64_t>(Count, 0);
    RestoreTargetPosition();
    auto p = static_cast<const uint8_t*>(Buffer);
    // avail_in is 32-bit, so input goes in pieces of at most kPiece (1 GiB): a 3 GiB write takes
    // three passes, and the cancel byte is checked between them.
    for (int64_t left = Count; left > 0 && !(FStrm.cancel && *FStrm.cancel);) {
        const int64_t n = std::min(left, kPiece);
        FStrm.next_in = p;
        FStrm.avail_in = static_cast<int32_t>(n);
        doCompStream();
        p += n;
        left -= n;
    }
    // Clearing the input keeps no pointer into the caller's buffer after return.
    FStrm.next_in = nullptr;
    FStrm.avail_in = 0;
    return Count;
}

// Deflates the pending input into the buffer, writing every full buffer.
void TCompressStream::doCompStream() {
    while (FStrm.avail_in > 0 && !(FStrm.cancel && *FStrm.cancel)) {
        const int32_t before = FStrm.avail_in;
        const int r = _deflate(FStrm, QBL_NO_FLUSH);
        // Progress is counted in the input bytes this pass consumed.
        CountDown(before - FStrm.avail_in);
        if (FStrm.avail_out == 0) WriteOut(kBufferSize);
        Progress(this);
        // Compressor errors are not reported; they only end the loop.
        if ((r != QBL_OK && r != QBL_BUF_ERROR) || (r == QBL_BUF_ERROR && before == FStrm.avail_in)) break;
    }
}

// FFinished is set before the flush, so if the flush throws, the destructor does not try it again.
void TCompressStream::Finish() {
    if (FFinished) return;
    FFinished = true;
    FStrm.next_in = nullptr;
    FStrm.avail_in = 0;
    doCompEnd();
}

// Finishes the Deflate data: full buffers are written as they fill, and
// the last, partial one when deflate reports the end, leaves room, or the
// cancel byte is set (then without the final block).
void TCompressStream::doCompEnd() {
    RestoreTargetPosition();
    for (;;) {
        const int r = _deflate(FStrm, QBL_FINISH);
        const bool cancelled = FStrm.cancel && *FStrm.cancel;
        // A full buffer with more to come is written out, and deflate is asked again.
        if (r == QBL_OK && FStrm.avail_out == 0 && !cancelled) {
            WriteOut(kBufferSize);
            continue;
        }
        // The last, partial buffer holds kBufferSize minus avail_out bytes; an empty one writes
        // nothing.
        if (r == QBL_STREAM_END || FStrm.avail_out > 0 || cancelled) {
            const int64_t n = kBufferSize - FStrm.avail_out;
            if (n > 0) WriteOut(n);
        }
        break;
    }
}

int64_t TCompressStream::Read(void*, int64_t) { return -1; }

// Only Seek(0, soCurrent) is answered, with the number of input bytes consumed so far; every other
// request gives -1.
int64_t TCompressStream::Seek(int64_t Offset, TSeekOrigin Origin) {
    CheckSeekRange(Offset);
    if (Offset == 0 && Origin == soCurrent) return static_cast<int64_t>(FStrm.total_in);
    return -1;
}

// -------------------------------------------------- TDecompressStream
TDecompressStream::TDecompressStream(TStream& Source, int WindowBits, bool is64Bit, const qbl_stream_plus& Plus)
    : TCustomStream(Source), FStartPos(FSavedPos) {
    // Starts with no input, so the first Read fills FBuffer from the source.
    FStrm.next_in = FBuffer.get();
    FStrm.avail_in = 0;
    SetPlus(Plus);
    int r = inflateInit_(FStrm, WindowBits, QBL_STREAM_SIZE, is64Bit);
    if (r == QBL_MEM_ERROR) throw EOutOfMemory();
    if (r != QBL_OK) throw EStreamError("Decompression could not start");
}

// Input bytes still held in avail_in were read from the source but not inflated; seeking back by
// that many leaves the source just after the consumed data (FSavedPos 5000 with 300 pending gives
// 4700).
TDecompressStream::~TDecompressStream() {
    try {
        if (FStrm.avail_in > 0) FTarget.Seek(FSavedPos - FStrm.avail_in, soBeginning);
    } catch (...) {
        // Nothing to report from a destructor; the source stays where it is.
    }
    doDecompEnd(FStrm);
}

int TDecompressStream::doInflateReset(qbl_stream& Strm) { return inflateReset(Strm); }
int TDecompressStream::doDecompEnd(qbl_stream& Strm) { return inflateEnd(Strm); }
int TDecompressStream::doInflate(qbl_stream& Strm, int Flush) { return _inflate(Strm, Flush); }

// Fills up to Count bytes in pieces of at most kPiece, refilling FBuffer from the source whenever
// the input runs dry. It returns fewer bytes at the stream's end and passes a negative inflate
// code through.
int64_t TDecompressStream::Read(void* Buffer, int64_t Count) {
    if (Count <= 0) return 0;
    RestoreTargetPosition();
    auto out = static_cast<uint8_t*>(Buffer);
    int64_t produced = 0;
    while (produced < Count) {
        FStrm.next_out = out + produced;
        FStrm.avail_out = static_cast<int32_t>(std::min(Count - produced, kPiece));
        const int32_t room = FStrm.avail_out;
        while (FStrm.avail_out > 0) {
            if (FStrm.avail_in == 0) {
                // The source request is capped by Count as well, so small reads pull little input.
                int64_t n = FTarget.Read(FBuffer.get(), std::min(Count, kBufferSize));
                // A failed (negative) read counts as no data, and an oversized result is capped at
                // the buffer size.
                n = std::clamp<int64_t>(n, 0, kBufferSize);
                FStrm.next_in = FBuffer.get();
                FStrm.avail_in = static_cast<int32_t>(n);
                // FSavedPos follows the source even for bytes that are not yet inflated; the
                // destructor corrects for those.
                FSavedPos += n;
                if (n > 0) {
                    // Deciphering has to come before inflating.
                    if (FStrm.encrypted) qblDecodeBuf(FBuffer.get(), n);
                    Progress(this);
                }
            }
            const int r = doInflate(FStrm, QBL_NO_FLUSH);
            if (r == QBL_STREAM_END) {
                FStrm.end_flag = 1;
                // Earlier pieces plus this one: with produced 0, room 100 and avail_out 40 left,
                // 60 is returned.
                return produced + (room - FStrm.avail_out);
            }
            if (r < 0) return r;
        }
        produced += room;
    }
    // Only a request that was filled completely checks for an end that directly follows.
    TryFinish();
    return produced;
}

// Lets the inflater read on without room for output: when nothing but the
// end of the data follows what was delivered, the stream ends here and the
// source can later be put right behind the compressed data. Data still to
// come stays pending in the inflater.
void TDecompressStream::TryFinish() {
    // With avail_out 0 the inflater cannot emit bytes, so `none` is never written.
    uint8_t none = 0;
    while (!FStrm.end_flag) {
        if (FStrm.avail_in == 0) {
            int64_t n = FTarget.Read(FBuffer.get(), kBufferSize);
            n = std::clamp<int64_t>(n, 0, kBufferSize);
            FStrm.next_in = FBuffer.get();
            FStrm.avail_in = static_cast<int32_t>(n);
            FSavedPos += n;
            // The source is exhausted: the stream stays unended, and end_flag stays 0.
            if (n == 0) return;
            if (FStrm.encrypted) qblDecodeBuf(FBuffer.get(), n);
        }
        FStrm.next_out = &none;
        FStrm.avail_out = 0;
        const int r = doInflate(FStrm, QBL_NO_FLUSH);
        if (r == QBL_STREAM_END) FStrm.end_flag = 1;
        // Any result other than QBL_OK stops the look-ahead, including one that needs room for
        // output.
        if (r != QBL_OK) return;
    }
}

int64_t TDecompressStream::Write(const void*, int64_t) { return -1; }

// Reads and discards through a 4 KiB scratch buffer, stopping on an error, or on a short read,
// which marks the end of the data.
void TDecompressStream::Skip(int64_t Count) {
    uint8_t scratch[4096];
    while (Count > 0) {
        const int64_t n = std::min<int64_t>(Count, sizeof scratch);
        const int64_t r = Read(scratch, n);
        if (r <= 0) break;
        Count -= r;
        if (r < n) break;  // the data ended
    }
}

// Only moving forward, or back to 0, is possible. At total_out 1000, Seek(1500, soBeginning) skips
// 500, while Seek(200, soBeginning) leaves the position at 1000. The result is always the new
// total_out.
int64_t TDecompressStream::Seek(int64_t Offset, TSeekOrigin Origin) {
    CheckSeekRange(Offset);
    const auto position = static_cast<int64_t>(FStrm.total_out);
    if (Offset == 0 && Origin == soBeginning) {
        // Back to where the compressed data started.
        doInflateReset(FStrm);
        FStrm.next_in = FBuffer.get();
        FStrm.avail_in = 0;
        FStrm.end_flag = 0;
        // Rewinding the source and emptying the input make the next Read start inflating from the
        // first compressed byte.
        FTarget.Seek(FStartPos, soBeginning);
        FSavedPos = FStartPos;
    } else if (Origin == soCurrent && Offset >= 0) {
        Skip(Offset);
    } else if (Origin == soBeginning && Offset > position) {
        Skip(Offset - position);
    }
    return static_cast<int64_t>(FStrm.total_out);
}

// ------------------------------------------------------- TStoreStream
TStoreStream::TStoreStream(TStream& Target, int CrcWidth, const qbl_stream_plus& Plus, uint8_t* Cancel,
                           const TStreamProgressEvent& OnProgress)
    : TCustomStream(Target),
      FCrcWidth(CrcWidth),
      FEncrypt(Plus.encrypted != 0),
      FCrc(FEncrypt ? (CrcWidth == 16 ? Crc16Val : Crc32Val) : (CrcWidth == 16 ? 0 : CRC_MASK)),
      FCancelByte(Cancel ? Cancel : &FNoCancel),
      FOnStoreProgress(OnProgress) {
    SetPlus(Plus);
    // FStrm.crc mirrors FCrc for readers of the stream record, and Write updates it after every
    // call.
    FStrm.crc = FCrc;
}

// Plain data feed the CRC and go to the target straight from the caller's buffer. Enciphered data
// go through FBuffer in kBufferSize pieces. Either way, both totals advance by Count.
int64_t TStoreStream::Write(const void* Buffer, int64_t Count) {
    if (Count <= 0) return 0;
    RestoreTargetPosition();
    if (!FEncrypt) {
        FeedCrc(FCrcWidth, Buffer, Count, FCrc);
        FTarget.WriteBuffer(Buffer, Count);
    } else {
        // Encipher through the own buffer: the caller's may be read-only.
        auto p = static_cast<const uint8_t*>(Buffer);
        for (int64_t done = 0; done < Count;) {
            const int64_t n = std::min(Count - done, kBufferSize);
            std::copy_n(p + done, n, FBuffer.get());
            qblEncodeBuf(FBuffer.get(), n);
            FTarget.WriteBuffer(FBuffer.get(), n);
            done += n;
        }
    }
    FSavedPos += Count;
    FStrm.total_in += static_cast<uint64_t>(Count);
    FStrm.total_out += static_cast<uint64_t>(Count);
    FStrm.crc = FCrc;
    CountDown(Count);
    // A source set by CopyStream is named as the sender; otherwise this stream is.
    if (FOnStoreProgress) FOnStoreProgress(FSender ? FSender : this);
    return Count;
}

int64_t TStoreStream::Read(void*, int64_t) { return -1; }

int64_t TStoreStream::Seek(int64_t Offset, TSeekOrigin Origin) {
    CheckSeekRange(Offset);
    if (Offset == 0 && Origin == soCurrent) return static_cast<int64_t>(FStrm.total_in);
    return -1;
}

int64_t TStoreStream::CopyFrom(TStream* Source, int64_t Count) {
    // Copies in kCopyChunk pieces and watches the cancel byte, which is either the caller's or the
    // internal FNoCancel.
    return CopyChunked(Source, Count, kCopyChunk, FCancelByte);
}

int64_t TStoreStream::CopyStream(TStream& Source) {
    // The source is kept as the sender for progress reports. It gets the caller's cancel byte, or
    // nullptr when only the internal one is in use.
    FSender = dynamic_cast<TStream32*>(&Source);
    if (FSender) FSender->SetCancelPtr(FCancelByte == &FNoCancel ? nullptr : FCancelByte);
    return CopyFrom(&Source, 0);
}

// ------------------------------------------------------ TCalcStreamCRC
TCalcStreamCRC::TCalcStreamCRC(TStream& Source, int64_t Count, int CrcWidth, const qbl_stream_plus& Plus,
                               uint8_t* Cancel, const TStreamProgressEvent& OnProgress)
    : TCustomStream(Source),
      FCrcWidth(CrcWidth),
      FCrc(CrcWidth == 16 ? 0 : CRC_MASK),
      FOnCalcProgress(OnProgress),
      FSender(dynamic_cast<TStream32*>(&Source)) {
    SetPlus(Plus);
    SetCancelPtr(Cancel);
    // The whole computation runs in the constructor: CopyFrom pulls Count bytes from Source and
    // passes them through Write.
    CopyFrom(&Source, Count);
}

int64_t TCalcStreamCRC::Write(const void* Buffer, int64_t Count) {
    if (Count <= 0) return 0;
    // Nothing is stored; each block only feeds the CRC and the progress count.
    FeedCrc(FCrcWidth, Buffer, Count, FCrc);
    FStrm.crc = FCrc;
    CountDown(Count);
    if (FOnCalcProgress) FOnCalcProgress(FSender ? FSender : this);
    return Count;
}

int64_t TCalcStreamCRC::Read(void*, int64_t) { return -1; }
int64_t TCalcStreamCRC::Seek(int64_t, TSeekOrigin) { return -1; }

uint32_t CalcStreamCRC32(TStream& Source, int64_t Count, const qbl_stream_plus& Plus, uint8_t* Cancel,
                         const TStreamProgressEvent& OnProgress) {
    TCalcStreamCRC pass(Source, Count, 32, Plus, Cancel, OnProgress);
    // The source is rewound to 0 afterwards, wherever it stood before.
    Source.Seek(0, soBeginning);
    return pass.Crc();
}

// The same pass with a 16-bit CRC, no cancel byte and no progress event.
uint32_t CalcStreamCRC16(TStream& Source, int64_t Count, const qbl_stream_plus& Plus) {
    TCalcStreamCRC pass(Source, Count, 16, Plus, nullptr, nullptr);
    Source.Seek(0, soBeginning);
    return pass.Crc();
}

uint32_t CalcFileCRC(int Handle, int64_t Count, const qbl_stream_plus& Plus, uint8_t* Cancel,
                     const TStreamProgressEvent& OnProgress) {
    // Wraps the open handle so it can be read as a stream.
    THandleStream32 file(Handle);
    return CalcStreamCRC32(file, Count, Plus, Cancel, OnProgress);
}

}  // namespace corvaline
