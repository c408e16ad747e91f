// The writer's output buffer: collects the small pieces of every entry
// (local header, name, extra field, encryption header, data) into large
// writes, and lets the writer patch a local header after the data without a
// second round trip when the header is still in the buffer.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "archive/core/Qblstreams.h"

namespace corvaline {

// A write failed while the buffer was passed on; Code is the errno value.
class EOutputWriteError : public EWriteError {
public:
    explicit EOutputWriteError(int ACode) : EWriteError(), Code(ACode) {}
    int Code;
};

// Write-behind buffer in front of a target stream. Positions and sizes are
// logical (what the target will hold once everything is passed on). Writes
// at the end are collected; writes over earlier bytes patch the buffer, or
// the target directly when they lie before it. Failures of the target
// raise EOutputWriteError.
class TQblWriteBuffer : public TStream32 {
public:
    static constexpr int64_t kDefaultCapacity = 1 << 20;

    // The target's current size is where writing starts.
    explicit TQblWriteBuffer(TStream& Target, int64_t Capacity = kDefaultCapacity);
    ~TQblWriteBuffer() override;

    int64_t Read(void* Buffer, int64_t Count) override;
    int64_t Write(const void* Buffer, int64_t Count) override;
    int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
    void SetSize(int64_t NewSize) override;
    int64_t GetSize() override;

    // Writes Count bytes at Offset and leaves the position unchanged.
    void WriteAt(int64_t Offset, const void* Buffer, int64_t Count);
    // Passes everything collected on to the target.
    void Flush();
    // Drops what is collected without writing it (the output is abandoned).
    void Discard();

private:
    int64_t End() const { return FBase + static_cast<int64_t>(FFill); }
    void TargetWrite(int64_t Offset, const void* Buffer, int64_t Count);

    TStream& FTarget;
    int FHandle = -1;  // the target's file descriptor, when it has one
    std::vector<uint8_t> FBuf;
    size_t FFill = 0;
    int64_t FBase = 0;        // target offset of FBuf[0]
    int64_t FPos = 0;         // logical position
    int64_t FTargetSize = 0;  // bytes the target holds
};

// One raw Deflate state (window bits -15, memory level 8, default
// strategy) kept for a whole run and reset between files: small files held
// in memory are deflated with it in one call, without setting up and
// tearing down a compressor for each of them. The output is the same as
// that of a fresh compressor per file.
class TQblDeflater {
public:
    TQblDeflater();
    ~TQblDeflater();
    TQblDeflater(const TQblDeflater&) = delete;
    TQblDeflater& operator=(const TQblDeflater&) = delete;

    // Deflates Count bytes at zlib level Level into Out (replacing its
    // content). False when zlib fails.
    bool Deflate(const uint8_t* Input, int64_t Count, int Level, std::vector<uint8_t>& Out);

private:
    struct TImpl;
    std::unique_ptr<TImpl> FImpl;
};

// Read-ahead buffer over an existing archive: the writer reads local
// headers and copies kept entries mostly in archive order, so one large
// read serves many small ones. Seeks inside the buffered window cost
// nothing.
class TQblReadBuffer : public TStream32 {
public:
    static constexpr int64_t kDefaultCapacity = 1 << 20;

    explicit TQblReadBuffer(TStream& Source, int64_t Capacity = kDefaultCapacity);

    int64_t Read(void* Buffer, int64_t Count) override;
    int64_t Write(const void*, int64_t) override { return 0; }
    int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
    int64_t GetSize() override { return FSize; }

private:
    TStream& FSource;
    std::vector<uint8_t> FBuf;
    int64_t FBufStart = 0;  // source offset of FBuf[0]
    size_t FBufLen = 0;
    int64_t FPos = 0;
    int64_t FSize = 0;
};

}  // namespace corvaline
