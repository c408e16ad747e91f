/*
 * Implements the program's stream types. TStream32 adds chunked copies that process pending
 * messages before each chunk and stop when a cancel byte becomes nonzero. THandleStream32 reads
 * and writes a POSIX descriptor, retrying on EINTR, and TFileStream32 opens that descriptor from
 * mode flags. The memory streams keep a block grown in rounded steps. TDecompMemoryStream keeps a
 * list of stream headers. PumpCopy moves bytes between streams the same chunked way, and the two
 * conversion functions wrap it so the target is rewound to its start afterwards, even when the
 * copy throws.
 */
#include "archive/Qblstreams.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace corvaline {

// ------------------------------------------------------------- TStream32
int64_t TStream32::CopyChunked(TStream* Source, int64_t Count, int64_t Chunk, const uint8_t* Cancel) {
    // A Count of 0 means the whole source from its start: it is rewound and Count becomes its
    // size. For example, a 10-byte source copies all 10 bytes.
    if (Count == 0) {
        Source->Seek(0, soBeginning);
        Count = Source->Size();
    }
    // A negative Count returns 0, and so does an empty source.
    if (Count <= 0) return Count < 0 ? 0 : Count;
    // With no cancel byte given, this never-set byte stands in, so the loop can always read
    // through the pointer.
    static const uint8_t kNever = 0;
    if (Cancel == nullptr) Cancel = &kNever;

    // The buffer is only as large as needed: a Count of 100 with a Chunk of 65536 allocates 100
    // bytes.
    std::vector<uint8_t> buffer(static_cast<size_t>(std::min(Count, Chunk)));
    int64_t remaining = Count;
    while (remaining > 0 && *Cancel == 0) {
        const int64_t n = std::min(Chunk, remaining);
        // Pending messages are processed before each chunk so the window stays responsive and can
        // set the cancel byte. The byte is checked again right after, before anything is read.
        Application->ProcessMessages();
        if (*Cancel != 0) break;
        Source->ReadBuffer(buffer.data(), n);
        WriteBuffer(buffer.data(), n);
        remaining -= n;
    }
    // Returns the requested Count, even when cancelling stopped the loop early.
    return Count;
}

int64_t TStream32::CopyFrom(TStream* Source, int64_t Count) {
    // A source that is also a TStream32 reports its reads through this stream's OnProgress during
    // the copy.
    if (auto* s32 = dynamic_cast<TStream32*>(Source)) s32->SetActiveProgress(OnProgress);
    return CopyChunked(Source, Count, qblCopyChunk, FCancel);
}

void TStream32::Progress(TStream32* Sender) {
    // Progress forwards to the sender's active callback only when one is set; a null sender does
    // nothing.
    if (Sender != nullptr && Sender->FActiveProgress) Sender->FActiveProgress(Sender);
}

// ------------------------------------------------------ THandleStream32
int64_t THandleStream32::Read(void* Buffer, int64_t Count) {
    // Reads loop until Count bytes arrive or read returns 0 or an error other than EINTR. A result
    // shorter than Count therefore means end of file or an error.
    if (FHandle < 0 || Count <= 0) return 0;
    auto* p = static_cast<uint8_t*>(Buffer);
    int64_t done = 0;
    while (done < Count) {
        ssize_t r = ::read(FHandle, p + done, static_cast<size_t>(Count - done));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        done += r;
    }
    return done;
}

// Writes loop the same way; a result shorter than Count means write failed or wrote nothing.
int64_t THandleStream32::Write(const void* Buffer, int64_t Count) {
    if (FHandle < 0 || Count <= 0) return 0;
    const auto* p = static_cast<const uint8_t*>(Buffer);
    int64_t done = 0;
    while (done < Count) {
        ssize_t w = ::write(FHandle, p + done, static_cast<size_t>(Count - done));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break;
        done += w;
    }
    return done;
}

int64_t THandleStream32::Seek(int64_t Offset, TSeekOrigin Origin) {
    if (FHandle < 0) return -1;
    // soBeginning, soCurrent and any other origin map to SEEK_SET, SEEK_CUR and SEEK_END.
    int whence = Origin == soBeginning ? SEEK_SET : Origin == soCurrent ? SEEK_CUR : SEEK_END;
    off_t r = ::lseek(FHandle, static_cast<off_t>(Offset), whence);
    // A failed seek, or a stream with no handle, gives -1.
    return r < 0 ? -1 : static_cast<int64_t>(r);
}

void THandleStream32::SetSize(int64_t NewSize) {
    // The seek comes first, so after a successful call the position sits at the new end. Either
    // failure throws EOSError carrying errno.
    if (Seek(NewSize, soBeginning) < 0 || ::ftruncate(FHandle, static_cast<off_t>(NewSize)) != 0)
        throw EOSError("Cannot set the file size: " + std::string(std::strerror(errno)), errno);
}

int64_t THandleStream32::GetSize() {
    struct stat st {};
    // A closed stream, or a failed fstat, reports size 0.
    if (FHandle < 0 || ::fstat(FHandle, &st) != 0) return 0;
    return static_cast<int64_t>(st.st_size);
}

// ------------------------------------------------------- TFileStream32
int qblOpenByMode(const std::string& FileName, uint32_t Mode) {
    // O_CLOEXEC keeps the descriptor out of programs this process starts. fmCreate is compared
    // whole; for other modes only the low four bits choose the access, and anything other than
    // write or read-write opens read-only.
    int flags = O_CLOEXEC;
    if (Mode == fmCreate) {
        flags |= O_RDWR | O_CREAT | O_TRUNC;
    } else {
        switch (Mode & 0x0F) {
            case fmOpenWrite: flags |= O_WRONLY; break;
            case fmOpenReadWrite: flags |= O_RDWR; break;
            default: flags |= O_RDONLY; break;
        }
    }
    int fd;
    do {
        // Mode 0666 applies only when the file is created, and the process umask still narrows it.
        fd = ::open(FileName.c_str(), flags, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) {
        // A directory opens read-only on Linux; it is not a file stream.
        struct stat st {};
        // open succeeds read-only on a directory under Linux. Such a handle is closed and reported
        // as EISDIR, so callers see an ordinary open failure.
        if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
            ::close(fd);
            errno = EISDIR;
            return -1;
        }
    }
    return fd;
}

TFileStream32::TFileStream32(const std::string& FileName, uint32_t Mode)
    : THandleStream32(-1), FFileName(FileName) {
    // On failure the handle stays -1 and FOpenError keeps errno for the caller's report.
    FHandle = qblOpenByMode(FileName, Mode);
    if (FHandle < 0) FOpenError = errno;
}

TFileStream32::~TFileStream32() { Close(); }

bool TFileStream32::Close() {
    // Close can be called repeatedly, including from the destructor. It returns whether close
    // succeeded, which SaveToFile uses to detect a failed write.
    if (FHandle < 0) return true;
    int r = ::close(FHandle);
    FHandle = -1;
    return r == 0;
}

// ------------------------------------------------ TCustomMemoryStream32
int64_t TCustomMemoryStream32::Read(void* Buffer, int64_t Count) {
    // Reads copy at most the bytes between the position and FSize; a negative position, or one at
    // or past the end, reads nothing.
    if (FPosition < 0 || Count <= 0) return 0;
    int64_t n = std::min(Count, FSize - FPosition);
    if (n <= 0) return 0;
    std::memcpy(Buffer, FMemory + FPosition, static_cast<size_t>(n));
    FPosition += n;
    return n;
}

// This stream type refuses every write; TMemoryStream32 supplies a writing version.
int64_t TCustomMemoryStream32::Write(const void*, int64_t) { return 0; }

int64_t TCustomMemoryStream32::Seek(int64_t Offset, TSeekOrigin Origin) {
    switch (Origin) {
        // Seek does not clamp the position. A position past the end makes Read return 0, and a
        // negative one makes both Read and Write return 0.
        case soBeginning: FPosition = Offset; break;
        case soCurrent: FPosition += Offset; break;
        case soEnd: FPosition = FSize + Offset; break;
    }
    return FPosition;
}

void TCustomMemoryStream32::SaveToStream(TStream& Stream) {
    // The whole block is written, whatever the current position.
    if (FSize != 0) Stream.WriteBuffer(FMemory, FSize);
}

void TCustomMemoryStream32::SaveToFile(const std::string& FileName) {
    TFileStream32 f(FileName, fmCreate);
    if (!f.IsOpen()) throw EFCreateError("Cannot create file \"" + FileName + "\"");
    SaveToStream(f);
    // A failed close is reported as a write error, since buffered data may not have reached the
    // file.
    if (!f.Close()) throw EWriteError();
}

void TCustomMemoryStream32::SetPointer(uint8_t* Ptr, int64_t Size) {
    // Only the pointer and size change; the old block is neither freed nor copied.
    FMemory = Ptr;
    FSize = Size;
}

// ------------------------------------------------------ TMemoryStream32
TMemoryStream32::~TMemoryStream32() { std::free(FMemory); }

void TMemoryStream32::Clear() {
    // Capacity 0 frees the block through Realloc.
    SetCapacity(0);
    FSize = 0;
    FPosition = 0;
}

uint8_t* TMemoryStream32::Realloc(int64_t& NewCapacity) {
    // Capacity is rounded up to a multiple of qblMemoryDelta, which the mask requires to be a
    // power of two: with a delta D, a request of D+1 becomes 2D. A request equal to the current
    // FSize is kept exact.
    if (NewCapacity > 0 && NewCapacity != FSize)
        NewCapacity = (NewCapacity + (qblMemoryDelta - 1)) & ~(qblMemoryDelta - 1);
    // An unchanged capacity keeps the same block.
    if (NewCapacity == FCapacity) return FMemory;
    if (NewCapacity <= 0) {
        // Zero or less frees the block and reports capacity 0.
        std::free(FMemory);
        NewCapacity = 0;
        return nullptr;
    }
    void* p = std::realloc(FMemory, static_cast<size_t>(NewCapacity));
    // On failure realloc leaves the old block allocated, so FMemory stays valid when the exception
    // propagates.
    if (p == nullptr) throw EStreamError("Out of memory while expanding memory stream");
    return static_cast<uint8_t*>(p);
}

void TMemoryStream32::SetCapacity(int64_t NewCapacity) {
    if (NewCapacity < 0) NewCapacity = 0;
    uint8_t* p = Realloc(NewCapacity);
    // The pointer is swapped while FSize is kept; SetSize sets the new size afterwards.
    SetPointer(p, FSize);
    FCapacity = NewCapacity;
}

void TMemoryStream32::SetSize(int64_t NewSize) {
    if (NewSize < 0) NewSize = 0;
    int64_t oldPosition = FPosition;
    SetCapacity(NewSize);
    FSize = NewSize;
    // A position past the new end moves to the end.
    if (oldPosition > NewSize) Seek(0, soEnd);
}

int64_t TMemoryStream32::Write(const void* Buffer, int64_t Count) {
    // A negative position or a non-positive Count writes nothing.
    if (FPosition < 0 || Count <= 0) return 0;
    int64_t end = FPosition + Count;
    if (end > FSize) {
        // Capacity grows only when the end passes it, and Realloc rounds the growth up.
        if (end > FCapacity) SetCapacity(end);
        // A position beyond the old end leaves a gap: fill it with zeros.
        if (FPosition > FSize) std::memset(FMemory + FSize, 0, static_cast<size_t>(FPosition - FSize));
        FSize = end;
    }
    std::memcpy(FMemory + FPosition, Buffer, static_cast<size_t>(Count));
    // The position moves past the written bytes, and the full Count is reported.
    FPosition = end;
    return Count;
}

void TMemoryStream32::LoadFromStream(TStream& Stream) {
    // The source is read whole from its start, and this stream's position is reset to 0
    // afterwards.
    Stream.Seek(0, soBeginning);
    int64_t count = Stream.Size();
    SetSize(count);
    if (count != 0) Stream.ReadBuffer(FMemory, count);
    FPosition = 0;
}

void TMemoryStream32::LoadFromFile(const std::string& FileName) {
    // Only the low four bits choose the access in qblOpenByMode, so the file opens read-only.
    TFileStream32 f(FileName, fmOpenRead | fmShareDenyWrite);
    if (!f.IsOpen()) throw EFOpenError("Cannot open file \"" + FileName + "\"");
    LoadFromStream(f);
}

// ------------------------------------------------- TDecompMemoryStream
void TDecompMemoryStream::AddItem(const TStreamHeader& Header) {
    TStreamHeader h = Header;
    // Names longer than 255 bytes are cut to 255.
    if (h.FileName.size() > 255) h.FileName.resize(255);
    FItems.push_back(std::move(h));
}

const TStreamHeader* TDecompMemoryStream::Item(int Index) const {
    // An index out of range gives nullptr. The getters below then return 0 or an empty name.
    if (Index < 0 || Index >= Count()) return nullptr;
    return &FItems[static_cast<size_t>(Index)];
}

uint32_t TDecompMemoryStream::GetFileDate(int Index) const {
    const TStreamHeader* h = Item(Index);
    return h ? h->FileDate : 0;
}
int64_t TDecompMemoryStream::GetFileSize(int Index) const {
    const TStreamHeader* h = Item(Index);
    return h ? h->FileSize : 0;
}
int64_t TDecompMemoryStream::GetFileOffset(int Index) const {
    const TStreamHeader* h = Item(Index);
    return h ? h->FileOffset : 0;
}
std::string TDecompMemoryStream::GetFileName(int Index) const {
    const TStreamHeader* h = Item(Index);
    return h ? h->FileName : std::string();
}

// ---------------------------------------------------- framework copies
namespace {

// Moves `count` bytes (count < 0: until the source ends) in chunks,
// processing pending messages before each chunk.
void PumpCopy(TStream& Source, TStream& Target, int64_t count) {
    // One buffer of qblCopyChunk bytes is reused for every chunk.
    std::vector<uint8_t> buffer(static_cast<size_t>(qblCopyChunk));
    while (count != 0) {
        // A negative count asks for full chunks until the source runs out. A positive one asks for
        // at most what is left, so the last request is the remainder.
        int64_t want = count < 0 ? qblCopyChunk : std::min(count, qblCopyChunk);
        Application->ProcessMessages();
        int64_t got = Source.Read(buffer.data(), want);
        // Zero or an error from Read ends the copy, even if count is not yet used up.
        if (got <= 0) break;
        Target.WriteBuffer(buffer.data(), got);
        // Only a positive count is decremented, by what was actually read.
        if (count > 0) count -= got;
    }
}

// Rewinds the stream when it goes out of scope. Errors from the seek are swallowed because a
// destructor running during an exception must not throw.
struct RewindOnExit {
    TStream& S;
    ~RewindOnExit() {
        try {
            S.Seek(0, soBeginning);
        } catch (...) {
        }
    }
};

}  // namespace

void TStreamToQBLStream(TStream& Source, TStream32& Target) {
    // The target is rewound even when the copy throws.
    RewindOnExit rewind{Target};
    PumpCopy(Source, Target, -1);
}

void QBLStreamToTStream(TStream32& Source, TStream& Target, int64_t Count) {
    RewindOnExit rewind{Target};
    // At most the bytes between the source's position and its end are copied: a Count larger than
    // that is cut. Nothing is copied when n is 0 or less, but the target is still rewound.
    const int64_t left = Source.Size() - Source.Position();
    const int64_t n = std::min(Count, left);
    if (n > 0) PumpCopy(Source, Target, n);
}

}  // namespace corvaline
