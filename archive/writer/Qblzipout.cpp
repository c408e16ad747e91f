/*
 * Buffers the archive writer's output and input around a TStream. TQblWriteBuffer keeps a logical
 * position over a target: bytes appended at the end gather in FBuf, whose first byte sits at
 * target offset FBase; patches inside that range edit the buffer; and any other write flushes
 * first and goes straight to the target. That direct path uses pwrite on the descriptor when the
 * target is a THandleStream32, otherwise Seek and Write. The destructor writes nothing, so the
 * owner must call Flush before the output is complete. TQblDeflater keeps one raw zlib deflate
 * state, resets it per call and rebuilds it only when the level changes. TQblReadBuffer serves
 * reads from one window of the source that is refilled at the current position.
 */
#include "archive/writer/Qblzipout.h"

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace corvaline {

TQblWriteBuffer::TQblWriteBuffer(TStream& Target, int64_t Capacity)
    : FTarget(Target), FBuf(static_cast<size_t>(std::max<int64_t>(Capacity, 4096))) {
    // Only THandleStream32 targets get a descriptor; any other target keeps -1 and is written
    // through Seek and Write.
    if (auto* hs = dynamic_cast<THandleStream32*>(&Target)) FHandle = hs->Handle();
    FTargetSize = Target.Size();
    // Writing starts at the target's current end, so the position, the buffer's base and the known
    // target size all begin equal.
    FBase = FPos = FTargetSize;
}

TQblWriteBuffer::~TQblWriteBuffer() {
    // The owner flushes explicitly; a buffer dropped on an error path
    // leaves the unwritten rest behind with the abandoned output.
}

void TQblWriteBuffer::TargetWrite(int64_t Offset, const void* Buffer, int64_t Count) {
    const auto* p = static_cast<const uint8_t*>(Buffer);
    // pwrite takes an explicit offset, so the descriptor's own file offset is not used; the loop
    // continues after partial writes, retries EINTR, and treats a zero return as ENOSPC.
    if (FHandle >= 0) {
        while (Count > 0) {
            ssize_t n = ::pwrite(FHandle, p, static_cast<size_t>(Count), static_cast<off_t>(Offset));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) throw EOutputWriteError(n < 0 ? errno : ENOSPC);
            p += n;
            Offset += n;
            Count -= n;
        }
    } else {
        if (FTarget.Seek(Offset, soBeginning) != Offset) throw EOutputWriteError(EIO);
        // errno is cleared so that a short Write that sets no errno is reported as ENOSPC rather
        // than as a stale code.
        errno = 0;
        if (FTarget.Write(p, Count) != Count) throw EOutputWriteError(errno ? errno : ENOSPC);
        Offset += Count;
    }
    // The known target size only grows here; rewriting earlier bytes leaves it unchanged.
    FTargetSize = std::max(FTargetSize, Offset);
}

void TQblWriteBuffer::Flush() {
    if (FFill > 0) {
        TargetWrite(FBase, FBuf.data(), static_cast<int64_t>(FFill));
        // End() is unchanged by a flush: with FBase 100 and FFill 30, bytes 100..129 reach the
        // target, FBase becomes 130 and FFill becomes 0.
        FBase += static_cast<int64_t>(FFill);
        FFill = 0;
    }
}

void TQblWriteBuffer::Discard() {
    FFill = 0;
    // The collected bytes are dropped, so the buffer again starts at the target's end, and the
    // position is pulled back to at most that point.
    FBase = FTargetSize;
    FPos = std::min(FPos, FBase);
}

int64_t TQblWriteBuffer::Write(const void* Buffer, int64_t Count) {
    // Zero or negative counts write nothing and leave the position where it is.
    if (Count <= 0) return 0;
    WriteAt(FPos, Buffer, Count);
    FPos += Count;
    return Count;
}

void TQblWriteBuffer::WriteAt(int64_t Offset, const void* Buffer, int64_t Count) {
    const auto* p = static_cast<const uint8_t*>(Buffer);
    const int64_t end = End();
    if (Offset == end) {
        // Appending: collect, or pass a large piece straight on.
        if (static_cast<size_t>(Count) > FBuf.size() - FFill) {
            Flush();
            if (static_cast<size_t>(Count) >= FBuf.size() / 2) {
                TargetWrite(FBase, p, Count);
                FBase += Count;
                return;
            }
        }
        std::memcpy(FBuf.data() + FFill, p, static_cast<size_t>(Count));
        FFill += static_cast<size_t>(Count);
        return;
    }
    // The patch lies wholly within the collected range, so only the buffer changes, at index
    // Offset - FBase.
    if (Offset >= FBase && Offset + Count <= end) {
        // Patching bytes that are still collected.
        std::memcpy(FBuf.data() + (Offset - FBase), p, static_cast<size_t>(Count));
        return;
    }
    // Anything else: bring the target up to date and write there directly.
    Flush();
    TargetWrite(Offset, p, Count);
    // If the direct write extended the target, the empty buffer moves to the new end. For example,
    // after a flush to 100, a write of 10 bytes at 200 sets both FTargetSize and FBase to 210.
    FBase = std::max(FBase, FTargetSize);
}

int64_t TQblWriteBuffer::Read(void* Buffer, int64_t Count) {
    // The flush makes the target hold every logical byte before it is read at FPos; a failed seek
    // reads nothing.
    Flush();
    if (FTarget.Seek(FPos, soBeginning) != FPos) return 0;
    int64_t n = FTarget.Read(Buffer, Count);
    if (n > 0) FPos += n;
    return n;
}

int64_t TQblWriteBuffer::Seek(int64_t Offset, TSeekOrigin Origin) {
    // soEnd counts from GetSize, which includes collected bytes. A result below zero returns -1
    // and keeps the position, while positions beyond the end are accepted.
    int64_t base = Origin == soBeginning ? 0 : Origin == soCurrent ? FPos : GetSize();
    int64_t np = base + Offset;
    if (np < 0) return -1;
    FPos = np;
    return FPos;
}

int64_t TQblWriteBuffer::GetSize() { return std::max(End(), FTargetSize); }

void TQblWriteBuffer::SetSize(int64_t NewSize) {
    // The buffer always starts where the target ends (FBase == FTargetSize).
    if (NewSize >= FBase && NewSize <= End()) {
        FFill = static_cast<size_t>(NewSize - FBase);
    } else {
        // Growing past End() flushes before resizing the target: SetSize(200) writes up to 150,
        // then sizes the target to 200. Shrinking below FBase drops the collected bytes and
        // truncates the target, so SetSize(80) leaves FBase and FTargetSize at 80.
        if (NewSize > End()) Flush();
        FFill = 0;
        FTarget.SetSize(NewSize);
        FTargetSize = FBase = NewSize;
    }
    FPos = std::min(FPos, NewSize);
}

// -------------------------------------------------------------- TQblDeflater

struct TQblDeflater::TImpl {
    // Ready records whether Z holds an initialised state that deflateEnd must release.
    z_stream Z{};
    int Level = 0;
    bool Ready = false;
    ~TImpl() {
        if (Ready) deflateEnd(&Z);
    }
};

TQblDeflater::TQblDeflater() : FImpl(std::make_unique<TImpl>()) {}
TQblDeflater::~TQblDeflater() = default;

bool TQblDeflater::Deflate(const uint8_t* Input, int64_t Count, int Level, std::vector<uint8_t>& Out) {
    TImpl& d = *FImpl;
    // deflateReset keeps the level, so a new level needs a freshly initialised state.
    if (d.Ready && d.Level != Level) {
        deflateEnd(&d.Z);
        d.Ready = false;
    }
    if (!d.Ready) {
        d.Z = z_stream{};
        // Negative window bits give raw Deflate with no zlib header or trailer.
        if (deflateInit2(&d.Z, Level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
        d.Ready = true;
        d.Level = Level;
    } else if (deflateReset(&d.Z) != Z_OK) {
        return false;
    }
    // deflateBound sizes Out so that one Z_FINISH call can finish the stream; any result other
    // than Z_STREAM_END is a failure.
    Out.resize(deflateBound(&d.Z, static_cast<uLong>(Count)));
    d.Z.next_in = const_cast<Bytef*>(Input);
    d.Z.avail_in = static_cast<uInt>(Count);
    d.Z.next_out = Out.data();
    d.Z.avail_out = static_cast<uInt>(Out.size());
    if (deflate(&d.Z, Z_FINISH) != Z_STREAM_END) return false;
    // Out is trimmed to total_out, which counts only this call because init and reset start it at
    // zero.
    Out.resize(d.Z.total_out);
    return true;
}

// ------------------------------------------------------------ TQblReadBuffer

TQblReadBuffer::TQblReadBuffer(TStream& Source, int64_t Capacity)
    : FSource(Source), FBuf(static_cast<size_t>(std::max<int64_t>(Capacity, 4096))) {
    // Size and position are taken once; Seek from the end uses this stored size even if the source
    // changes.
    FSize = Source.Size();
    FPos = Source.Position();
}

int64_t TQblReadBuffer::Read(void* Buffer, int64_t Count) {
    auto* p = static_cast<uint8_t*>(Buffer);
    int64_t done = 0;
    while (Count > 0) {
        // Bytes inside the window are copied. With a 4096-byte capacity, a miss at FPos 10,000
        // fills the window with 10,000..14,095, and the next pass serves the request from it.
        if (FPos >= FBufStart && FPos < FBufStart + static_cast<int64_t>(FBufLen)) {
            size_t off = static_cast<size_t>(FPos - FBufStart);
            size_t n = std::min(static_cast<size_t>(Count), FBufLen - off);
            std::memcpy(p, FBuf.data() + off, n);
            p += n;
            FPos += static_cast<int64_t>(n);
            done += static_cast<int64_t>(n);
            Count -= static_cast<int64_t>(n);
            continue;
        }
        // A failed seek ends the read with the bytes copied so far.
        if (FSource.Seek(FPos, soBeginning) != FPos) break;
        // Requests at least as large as the buffer go straight to the caller and leave the window
        // as it was.
        if (Count >= static_cast<int64_t>(FBuf.size())) {
            // Large pieces go straight to the caller.
            int64_t n = FSource.Read(p, Count);
            if (n <= 0) break;
            p += n;
            FPos += n;
            done += n;
            Count -= n;
            continue;
        }
        int64_t n = FSource.Read(FBuf.data(), static_cast<int64_t>(FBuf.size()));
        // End of source or an error empties the window and returns the partial count.
        if (n <= 0) {
            FBufLen = 0;
            break;
        }
        FBufStart = FPos;
        FBufLen = static_cast<size_t>(n);
    }
    return done;
}

int64_t TQblReadBuffer::Seek(int64_t Offset, TSeekOrigin Origin) {
    // soEnd counts from the size stored at construction; negative targets return -1 and keep the
    // position.
    int64_t base = Origin == soBeginning ? 0 : Origin == soCurrent ? FPos : FSize;
    int64_t np = base + Offset;
    if (np < 0) return -1;
    FPos = np;
    return FPos;
}

}  // namespace corvaline
