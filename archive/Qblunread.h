// The archive as the extractor reads it: a read-only stream with one
// buffer in front of the file, so that the many small reads of headers,
// names and extra fields (and the data of small entries) cost no system
// call each, and with an optional end limit that makes the data of one
// entry look like a stream of its own to a decoder.
#pragma once

#include <cstdint>
#include <vector>

#include "archive/Qblstreams.h"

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

    // Reads stop at End (a file offset); -1 removes the limit.
    void SetLimit(int64_t End) { FLimit = End; }
    int64_t Limit() const { return FLimit; }

private:
    int64_t ReadAt(int64_t Offset, void* Buffer, int64_t Count);  // from the file, unbuffered

    static constexpr int64_t kBufferSize = 128 * 1024;
    int FHandle = -1;
    TStream* FSource = nullptr;
    int64_t FSize = 0;
    int64_t FPos = 0;
    int64_t FLimit = -1;
    std::vector<uint8_t> FBuffer;
    int64_t FBufStart = 0;  // file offset of FBuffer[0]
    int64_t FBufLen = 0;    // valid bytes in FBuffer
};

}  // namespace corvaline
