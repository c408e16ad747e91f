// The filter streams that carry an entry's data between the archive and
// its source or target: compressing (Deflate), decompressing (Deflate and
// Deflate64), storing (copy with CRC and optional encryption) and CRC-only.
//
// How they are driven:
//  - TCompressStream: construct on the target (the archive, positioned at
//    the entry's data), push the source through CopyFrom (or Write), then
//    Finish() to write the end of the Deflate data. crc in Strm() is the
//    CRC-32 register of what was written (unless encrypted).
//  - TDecompressStream: construct on the source (positioned at the entry's
//    compressed data), Read() until the expected size is produced; the
//    result is the bytes produced, or a negative inflate code (-5: the
//    source ran out, -3: corrupt data). Destroying it puts the source just
//    behind the compressed data.
//  - TStoreStream: construct on the target, CopyStream(source).
//  - CalcStreamCRC32 / CalcStreamCRC16 / CalcFileCRC: one pass over a source.
// All of them may share the target with other writers in between: they
// remember where they left the target and go back there before touching it.
#pragma once

#include <cstdint>
#include <memory>

#include "archive/codecs/Qbldeflate.h"
#include "archive/codecs/Qblinflate.h"
#include "archive/core/Qblstreams.h"
#include "platform/Classes.h"

namespace corvaline {

// A 64-bit offset that the 32-bit seek of the filter streams cannot take.
class ERangeError : public Exception {
public:
    ERangeError() : Exception("Range check error") {}
};

// ------------------------------------------------------ TCustomStream
// Common base: the target (or source) stream, where this stream left it,
// one 65,536-byte buffer and the stream record.
class TCustomStream : public TStream32 {
public:
    static constexpr int64_t kBufferSize = 65536;

    explicit TCustomStream(TStream& Target);
    ~TCustomStream() override;

    qbl_stream& Strm() { return FStrm; }
    const qbl_stream& Strm() const { return FStrm; }
    // Copies the caller's tail record (crc, encrypted, bytes_left, cancel,
    // end flag) into the stream record.
    void SetPlus(const qbl_stream_plus& Plus) { FStrm.Plus() = Plus; }
    // Installs the progress event fired after each unit of work.
    void SetProgressEvent(const TStreamProgressEvent& Event) {
        OnProgress = Event;
        SetActiveProgress(Event);
    }

protected:
    // Moves the target back to where this stream left it, if it moved.
    void RestoreTargetPosition();
    // Decreases the caller's bytes-left counter.
    void CountDown(int64_t Bytes) {
        if (FStrm.bytes_left) *FStrm.bytes_left -= static_cast<uint64_t>(Bytes);
    }

    TStream& FTarget;
    int64_t FSavedPos;
    std::unique_ptr<uint8_t[]> FBuffer;
    qbl_stream FStrm;
};

// ---------------------------------------------------- TCompressStream
class TCompressStream : public TCustomStream {
public:
    // Starts deflate with the level of DeflateType, method 8, WindowBits,
    // memory level 8 and strategy 0. Plus is copied into the record (its
    // crc is the start register, normally CRC_MASK). Throws EOutOfMemory
    // or EStreamError when deflate cannot start.
    TCompressStream(TStream& Target, TDeflateType DeflateType, int WindowBits = -15,
                    const qbl_stream_plus& Plus = qbl_stream_plus());
    // Finishes the data when Finish was not called (errors are dropped
    // here; call Finish to see them), then ends deflate.
    ~TCompressStream() override;

    // Compresses Count bytes; always returns Count. The cancel byte of the
    // record stops it (what was compressed stays in the buffer).
    int64_t Write(const void* Buffer, int64_t Count) override;
    // Not supported: -1.
    int64_t Read(void* Buffer, int64_t Count) override;
    // Only (0, soCurrent): the input bytes consumed so far; otherwise -1.
    // Raises ERangeError for offsets beyond 32 signed bits.
    int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;

    // Writes the end of the Deflate data (when cancelled: only what was
    // already compressed). Raises EWriteError when the target fails.
    void Finish();

protected:
    virtual void doInitialize(TDeflateType DeflateType, int WindowBits);
    virtual void doCompStream();
    virtual void doCompEnd();

private:
    // Encrypts (when set) and writes Count buffered bytes, then empties the buffer.
    void WriteOut(int64_t Count);
    bool FFinished = false;
};

// -------------------------------------------------- TDecompressStream
class TDecompressStream : public TCustomStream {
public:
    // Starts inflate on Source; WindowBits -15 for ZIP data; is64Bit for
    // Deflate64 (method 9). Throws EOutOfMemory or EStreamError when it
    // cannot start.
    TDecompressStream(TStream& Source, int WindowBits = -15, bool is64Bit = false,
                      const qbl_stream_plus& Plus = qbl_stream_plus());
    // Moves the source back by the bytes read but not consumed, so that it
    // stands just behind the compressed data; ends inflate.
    ~TDecompressStream() override;

    // Decodes up to Count bytes into Buffer. Returns the bytes produced
    // (Count unless the data ended first; the end flag is then set), or
    // the negative inflate result: -5 when the source has no more data,
    // -3 for corrupt data.
    int64_t Read(void* Buffer, int64_t Count) override;
    // Not supported: -1.
    int64_t Write(const void* Buffer, int64_t Count) override;
    // (0, soBeginning): back to the start of the compressed data. Forward
    // moves (n >= 0 from the current position, or to n beyond it from the
    // beginning) decode and drop the bytes. Returns the output position.
    int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;

protected:
    virtual int doInflateReset(qbl_stream& Strm);
    virtual int doDecompEnd(qbl_stream& Strm);
    virtual int doInflate(qbl_stream& Strm, int Flush);

private:
    void Skip(int64_t Count);
    void TryFinish();
    int64_t FStartPos;
};

// ------------------------------------------------------- TStoreStream
class TStoreStream : public TCustomStream {
public:
    static constexpr int64_t kCopyChunk = 102400;

    // CrcWidth 16 or 32. Plus.encrypted selects encryption: the data is
    // enciphered with the keys as the encryption header left them, and the
    // CRC register stays at the global value computed beforehand
    // (Crc16Val / Crc32Val); otherwise it starts at 0 (16) or CRC_MASK (32)
    // and takes the data. OnProgress fires after every chunk, with the
    // source as sender.
    TStoreStream(TStream& Target, int CrcWidth, const qbl_stream_plus& Plus, uint8_t* Cancel,
                 const TStreamProgressEvent& OnProgress);

    // Checksums or enciphers Count bytes, decreases bytes_left and writes
    // them to the target; returns Count (raises EWriteError on a short write).
    int64_t Write(const void* Buffer, int64_t Count) override;
    int64_t Read(void* Buffer, int64_t Count) override;
    int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
    // As TStream32::CopyFrom, in chunks of kCopyChunk bytes, stopped by the
    // cancel byte given to the constructor.
    int64_t CopyFrom(TStream* Source, int64_t Count) override;
    // Copies the whole Source (from its start); returns the count copied.
    int64_t CopyStream(TStream& Source);

    // The CRC register (not finished).
    uint32_t Crc() const { return FCrc; }

private:
    int FCrcWidth;
    bool FEncrypt;
    uint32_t FCrc;
    uint8_t* FCancelByte;
    uint8_t FNoCancel = 0;
    TStreamProgressEvent FOnStoreProgress;
    TStream32* FSender = nullptr;
};

// ------------------------------------------------------ TCalcStreamCRC
// Runs its pass in the constructor: Count bytes of Source (0: all of it,
// from its start), cancellable through Cancel. bytes_left of Plus falls
// by the bytes checked and OnProgress fires per chunk with the source as
// sender.
class TCalcStreamCRC : public TCustomStream {
public:
    TCalcStreamCRC(TStream& Source, int64_t Count, int CrcWidth, const qbl_stream_plus& Plus, uint8_t* Cancel,
                   const TStreamProgressEvent& OnProgress);

    int64_t Write(const void* Buffer, int64_t Count) override;
    int64_t Read(void* Buffer, int64_t Count) override;
    int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;

    uint32_t Crc() const { return FCrc; }

private:
    int FCrcWidth;
    uint32_t FCrc;
    TStreamProgressEvent FOnCalcProgress;
    TStream32* FSender;
};

// The CRC-32 register after one pass over Count bytes of Source (0: all),
// not finished; Source is at position 0 afterwards.
uint32_t CalcStreamCRC32(TStream& Source, int64_t Count, const qbl_stream_plus& Plus, uint8_t* Cancel = nullptr,
                         const TStreamProgressEvent& OnProgress = nullptr);
// The CRC-16 of one pass (register started at 0); Source at 0 afterwards.
uint32_t CalcStreamCRC16(TStream& Source, int64_t Count, const qbl_stream_plus& Plus);
// CalcStreamCRC32 over an open file handle; the file is left at position 0.
uint32_t CalcFileCRC(int Handle, int64_t Count, const qbl_stream_plus& Plus, uint8_t* Cancel = nullptr,
                     const TStreamProgressEvent& OnProgress = nullptr);

}  // namespace corvaline
