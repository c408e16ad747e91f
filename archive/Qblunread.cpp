/*
 * A read-only stream over either a file descriptor, read with pread, or another stream, read with
 * Seek and Read. Read first serves what the one buffer holds. A large remainder then goes straight
 * to the caller, and a small one refills the buffer from the current position. Reads stop at the
 * end limit when one is set. FPos is kept apart from any offset of the descriptor, since pread
 * never moves it.
 */
#include "archive/Qblunread.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace corvaline {

TArchiveReadStream::TArchiveReadStream(int Handle) : FHandle(Handle) {
    struct stat st {};
    // The size comes from fstat once; if fstat fails, the size stays 0 and every read returns
    // nothing.
    if (Handle >= 0 && ::fstat(Handle, &st) == 0) FSize = static_cast<int64_t>(st.st_size);
    FBuffer.resize(kBufferSize);
}

TArchiveReadStream::TArchiveReadStream(TStream& Source) : FSource(&Source) {
    FSize = Source.Size();
    if (FSize < 0) FSize = 0;
    FBuffer.resize(kBufferSize);
}

int64_t TArchiveReadStream::ReadAt(int64_t Offset, void* Buffer, int64_t Count) {
    auto* p = static_cast<uint8_t*>(Buffer);
    int64_t done = 0;
    if (FSource) {
        // The source is repositioned on every call, so its own position never matters. A seek that
        // does not land at Offset reads nothing.
        if (FSource->Seek(Offset, soBeginning) != Offset) return 0;
        while (done < Count) {
            int64_t n = FSource->Read(p + done, Count - done);
            if (n <= 0) break;
            done += n;
        }
        return done;
    }
    while (done < Count) {
        // pread reads at Offset+done without moving the descriptor's offset, so the caller's
        // handle position is untouched.
        ssize_t n = ::pread(FHandle, p + done, static_cast<size_t>(Count - done),
                            static_cast<off_t>(Offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += n;
    }
    return done;
}

int64_t TArchiveReadStream::Read(void* Buffer, int64_t Count) {
    if (Count <= 0 || FPos < 0) return 0;
    int64_t end = FSize;
    // The limit applies only when it is below the size. For example, FSize 1000 with FLimit 600
    // ends reads at 600.
    if (FLimit >= 0 && FLimit < end) end = FLimit;
    if (FPos >= end) return 0;
    Count = std::min(Count, end - FPos);
    auto* p = static_cast<uint8_t*>(Buffer);
    int64_t done = 0;

    // What the buffer already holds.
    if (FPos >= FBufStart && FPos < FBufStart + FBufLen) {
        int64_t n = std::min(Count, FBufStart + FBufLen - FPos);
        std::memcpy(p, FBuffer.data() + (FPos - FBufStart), static_cast<size_t>(n));
        FPos += n;
        done = n;
    }
    if (done == Count) return done;

    // Big reads go straight into the caller's buffer; small ones refill.
    int64_t rest = Count - done;
    // The threshold is half the buffer, 64 KiB. A remainder of 70000 bytes skips the buffer and
    // leaves it holding what it had.
    if (rest >= kBufferSize / 2) {
        int64_t n = ReadAt(FPos, p + done, rest);
        FPos += n;
        return done + n;
    }
    FBufStart = FPos;
    // The refill reads up to the full buffer, bounded by the file size but not by the limit. Only
    // the copy below is bounded, by rest, which the limit has already cut.
    FBufLen = ReadAt(FPos, FBuffer.data(), std::min<int64_t>(kBufferSize, FSize - FPos));
    int64_t n = std::min(rest, FBufLen);
    std::memcpy(p + done, FBuffer.data(), static_cast<size_t>(n));
    FPos += n;
    return done + n;
}

int64_t TArchiveReadStream::Write(const void*, int64_t) { return 0; }

int64_t TArchiveReadStream::Seek(int64_t Offset, TSeekOrigin Origin) {
    // Seek does not clamp to the size, and reads past the end return 0. A negative result is
    // refused with -1, and the position is kept.
    int64_t p = Origin == soBeginning ? Offset : Origin == soCurrent ? FPos + Offset : FSize + Offset;
    if (p < 0) return -1;
    FPos = p;
    return FPos;
}

}  // namespace corvaline
