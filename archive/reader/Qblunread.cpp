/*
 * Implements the archive's buffered read-only stream and the per-entry window over it. Reads are
 * served from two 64 KiB slots when a slot holds the position; a larger remainder goes straight to
 * the caller's buffer, and a smaller one refills the slot used least recently. ReadAt does the raw
 * reads, with pread on a handle or with Seek and Read on a source stream. The window keeps its own
 * position and seeks the archive stream before every read.
 */
#include "archive/reader/Qblunread.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace corvaline {

TArchiveReadStream::TArchiveReadStream(int Handle) : FHandle(Handle) {
    struct stat st {};
    // The size is taken once. When fstat fails it stays 0, so every Read returns 0.
    if (Handle >= 0 && ::fstat(Handle, &st) == 0) FSize = static_cast<int64_t>(st.st_size);
    for (TSlot& s : FSlots) s.Data.resize(kBufferSize);
}

TArchiveReadStream::TArchiveReadStream(TStream& Source) : FSource(&Source) {
    FSize = Source.Size();
    if (FSize < 0) FSize = 0;
    for (TSlot& s : FSlots) s.Data.resize(kBufferSize);
}

int64_t TArchiveReadStream::ReadAt(int64_t Offset, void* Buffer, int64_t Count) {
    auto* p = static_cast<uint8_t*>(Buffer);
    int64_t done = 0;
    if (FSource) {
        // A source that cannot reach Offset yields nothing at all.
        if (FSource->Seek(Offset, soBeginning) != Offset) return 0;
        while (done < Count) {
            int64_t n = FSource->Read(p + done, Count - done);
            if (n <= 0) break;
            done += n;
        }
        return done;
    }
    while (done < Count) {
        ssize_t n = ::pread(FHandle, p + done, static_cast<size_t>(Count - done),
                            static_cast<off_t>(Offset + done));
        // A read interrupted by a signal is retried. End of file (0) or any other error ends the
        // loop with a short count.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += n;
    }
    return done;
}

int64_t TArchiveReadStream::Read(void* Buffer, int64_t Count) {
    if (Count <= 0 || FPos < 0) return 0;
    if (FPos >= FSize) return 0;
    Count = std::min(Count, FSize - FPos);
    auto* p = static_cast<uint8_t*>(Buffer);
    int64_t done = 0;

    // What a buffer already holds.
    for (TSlot& s : FSlots) {
        // At most one slot serves the start of a read. For example, a slot holding [0, 65536) with
        // FPos 65000 and Count 1000 copies 536 bytes, leaving 464 for below.
        if (FPos >= s.Start && FPos < s.Start + s.Len) {
            int64_t n = std::min(Count, s.Start + s.Len - FPos);
            std::memcpy(p, s.Data.data() + (FPos - s.Start), static_cast<size_t>(n));
            s.Used = ++FClock;
            FPos += n;
            done = n;
            break;
        }
    }
    if (done == Count) return done;

    // Big reads go straight into the caller's buffer; small ones refill the
    // buffer used least recently.
    int64_t rest = Count - done;
    // A remainder of 32768 bytes or more bypasses the slots.
    if (rest >= kBufferSize / 2) {
        int64_t n = ReadAt(FPos, p + done, rest);
        FPos += n;
        return done + n;
    }
    // On equal Used values, slot 0 is refilled.
    TSlot& s = FSlots[0].Used <= FSlots[1].Used ? FSlots[0] : FSlots[1];
    s.Start = FPos;
    // The refill is clamped to the end of the file, and a short ReadAt leaves Len short, so n may
    // fall below rest.
    s.Len = ReadAt(FPos, s.Data.data(), std::min<int64_t>(kBufferSize, FSize - FPos));
    s.Used = ++FClock;
    int64_t n = std::min(rest, s.Len);
    std::memcpy(p + done, s.Data.data(), static_cast<size_t>(n));
    FPos += n;
    return done + n;
}

int64_t TArchiveReadStream::Write(const void*, int64_t) { return 0; }

int64_t TArchiveReadStream::Seek(int64_t Offset, TSeekOrigin Origin) {
    // Positions past the size are accepted; Read then returns 0.
    int64_t p = Origin == soBeginning ? Offset : Origin == soCurrent ? FPos + Offset : FSize + Offset;
    if (p < 0) return -1;
    FPos = p;
    return FPos;
}

// ------------------------------------------------------------ TArchiveWindow

void TArchiveWindow::SetWindow(int64_t Start, int64_t End) {
    FStart = Start;
    // An End before Start gives an empty window.
    FEnd = std::max(Start, End);
    FPos = 0;
}

int64_t TArchiveWindow::Read(void* Buffer, int64_t Count) {
    Count = std::min(Count, FEnd - FStart - FPos);
    if (Count <= 0) return 0;
    // The seek is needed because other reads may have moved the shared archive stream since the
    // last call.
    FArchive.Seek(FStart + FPos, soBeginning);
    const int64_t n = FArchive.Read(Buffer, Count);
    if (n > 0) FPos += n;
    return n > 0 ? n : 0;
}

int64_t TArchiveWindow::Seek(int64_t Offset, TSeekOrigin Origin) {
    const int64_t p = Origin == soBeginning ? Offset : Origin == soCurrent ? FPos + Offset : (FEnd - FStart) + Offset;
    if (p < 0) return -1;
    FPos = p;
    return FPos;
}

}  // namespace corvaline
