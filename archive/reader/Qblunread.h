// The archive as the extractor reads it: a read-only stream with two
// buffers in front of the file, so that the many small reads of headers,
// names and extra fields (and the data of small entries) cost no system
// call each, also while the central directory and the local headers are
// read in turn; and with an optional end limit that makes the data of one
// entry look like a stream of its own to a decoder.
#pragma once

#include <cstdint>
#include <vector>

#include "archive/core/Qblstreams.h"

namespace corvaline {

class TArchiveReadStream : public TStream32 {
public:
    // Reads the file behind Handle with positioned reads; the handle stays
    // the caller's.
    explicit TArchiveReadStream(int Handle);
    // Reads through another stream (Seek and Read); it stays the caller's.
    explicit TArchiveReadStream(TStream& Source);

    int64_t Read(void* Buffer, int64_t Count) override;
    int64_t Write(const void* Buffer, int64_t Count) override;
    int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
    int64_t GetSize() override { return FSize; }
    // The file read with positioned reads, or -1 when reading through a stream.
    int Handle() const { return FSource ? -1 : FHandle; }

private:
    int64_t ReadAt(int64_t Offset, void* Buffer, int64_t Count);  // from the file, unbuffered

    struct TSlot {
        std::vector<uint8_t> Data;
        int64_t Start = 0;  // file offset of Data[0]
        int64_t Len = 0;    // valid bytes
        uint64_t Used = 0;  // when it last served a read
    };

    static constexpr int64_t kBufferSize = 64 * 1024;
    int FHandle = -1;
    TStream* FSource = nullptr;
    int64_t FSize = 0;
    int64_t FPos = 0;
    TSlot FSlots[2];
    uint64_t FClock = 0;
};

// The data of one entry as a stream of its own: position 0 is the first
// byte of the entry's data, and reads end where its data end, so a decoder
// never reads what follows. One window serves the entries of a run in turn.
class TArchiveWindow : public TStream32 {
public:
    explicit TArchiveWindow(TArchiveReadStream& Archive) : FArchive(Archive) {}

    // Shows the bytes from Start up to End (file offsets); position 0.
    void SetWindow(int64_t Start, int64_t End);

    int64_t Read(void* Buffer, int64_t Count) override;
    int64_t Write(const void*, int64_t) override { return 0; }
    int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
    int64_t GetSize() override { return FEnd - FStart; }

private:
    TArchiveReadStream& FArchive;
    int64_t FStart = 0;
    int64_t FEnd = 0;
    int64_t FPos = 0;
};

}  // namespace corvaline
