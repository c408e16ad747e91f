/*
 * Implements the archive engine's stream classes and copy helpers. TStream32 copies from another
 * stream in chunks that can be cancelled, processing pending messages before each chunk.
 * THandleStream32 works over an OS file handle, with a negative handle meaning closed.
 * TFileStream32 opens that handle by mode and records the open error instead of throwing.
 * TCustomMemoryStream32 reads over a pointer and size it is given, while TMemoryStream32 owns a
 * growable malloc buffer behind the same fields. The free functions copy between framework TStream
 * objects and these streams, rewinding the target when they finish.
 */
#include "archive/core/Qblstreams.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace corvaline {

// ------------------------------------------------------------- TStream32
int64_t TStream32::CopyChunked(TStream* Source, int64_t Count, int64_t Chunk, const uint8_t* Cancel) {
    // A Count of 0 means the whole source: it is rewound and its full size is used.
    if (Count == 0) {
        Source->Seek(0, soBeginning);
        Count = Source->Size();
    }
    // A negative Count copies nothing and returns 0.
    if (Count <= 0) return Count < 0 ? 0 : Count;
    static const uint8_t kNever = 0;
    // A null cancel pointer is replaced by a flag that always reads 0, so the loop can read
    // *Cancel without checks.
    if (Cancel == nullptr) Cancel = &kNever;

    std::vector<uint8_t> buffer(static_cast<size_t>(std::min(Count, Chunk)));
    int64_t remaining = Count;
    while (remaining > 0 && *Cancel == 0) {
        const int64_t n = std::min(Chunk, remaining);
        Application->ProcessMessages();
        // Checked again after ProcessMessages, because message handlers running inside it may have
        // set the cancel flag.
        if (*Cancel != 0) break;
        Source->ReadBuffer(buffer.data(), n);
        WriteBuffer(buffer.data(), n);
        remaining -= n;
    }
    // Returns the requested Count even when cancellation ended the copy early.
    return Count;
}

int64_t TStream32::CopyFrom(TStream* Source, int64_t Count) {
    // A TStream32 source is given this stream's OnProgress as its active hook, so reads on the
    // source report through this stream's handler.
    if (auto* s32 = dynamic_cast<TStream32*>(Source)) s32->SetActiveProgress(OnProgress);
    return CopyChunked(Source, Count, qblCopyChunk, FCancel);
}

void TStream32::Progress(TStream32* Sender) {
    // Does nothing for a null sender or a sender without an active hook.
    if (Sender != nullptr && Sender->FActiveProgress) Sender->FActiveProgress(Sender);
}

// ------------------------------------------------------ THandleStream32
int64_t THandleStream32::Read(void* Buffer, int64_t Count) {
    if (FHandle < 0 || Count <= 0) return 0;
    const int64_t r = FileRead(FHandle, Buffer, Count);
    // A read error from FileRead is reported as 0 bytes, the same as end of file.
    return r < 0 ? 0 : r;
}

int64_t THandleStream32::Write(const void* Buffer, int64_t Count) {
    if (FHandle < 0 || Count <= 0) return 0;
    const int64_t w = FileWrite(FHandle, Buffer, Count);
    return w < 0 ? 0 : w;
}

int64_t THandleStream32::Seek(int64_t Offset, TSeekOrigin Origin) {
    if (FHandle < 0) return -1;
    // Maps the origin to the numeric codes FileSeek takes: beginning 0, current 1, end 2.
    const int origin = Origin == soBeginning ? 0 : Origin == soCurrent ? 1 : 2;
    return FileSeek(FHandle, Offset, origin);
}

void THandleStream32::SetSize(int64_t NewSize) {
    // Seeks to NewSize before truncating. Either step failing throws EOSError with the last OS
    // error code.
    if (Seek(NewSize, soBeginning) < 0 || !FileTruncate(FHandle, NewSize)) {
        const int err = GetLastError();
        throw EOSError("Cannot set the file size: " + SysErrorMessage(err), err);
    }
}

int64_t THandleStream32::GetSize() {
    if (FHandle < 0) return 0;
    const int64_t size = FileGetSize(FHandle);
    return size < 0 ? 0 : size;
}

// ------------------------------------------------------- TFileStream32
int qblOpenByMode(const std::string& FileName, uint32_t Mode) {
    // fmCreate is compared whole and opens with CREATE_ALWAYS, which truncates an existing file.
    // Other modes use only their low four bits for access, and higher bits such as share flags are
    // not passed on.
    if (Mode == fmCreate) return FileOpenEx(FileName, GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS);
    uint32_t access = GENERIC_READ;
    switch (Mode & 0x0F) {
        case fmOpenWrite: access = GENERIC_WRITE; break;
        case fmOpenReadWrite: access = GENERIC_READ | GENERIC_WRITE; break;
        default: break;
    }
    return FileOpenEx(FileName, access, OPEN_EXISTING);
}

// Starts with handle -1 so the Close inside Open finds nothing to close.
TFileStream32::TFileStream32(const std::string& FileName, uint32_t Mode) : THandleStream32(-1) {
    Open(FileName, Mode);
}

void TFileStream32::Open(const std::string& FileName, uint32_t Mode) {
    Close();
    FFileName = FileName;
    FHandle = qblOpenByMode(FileName, Mode);
    // A failed open leaves FHandle negative and keeps the error code here, so callers test IsOpen
    // as SaveToFile and LoadFromFile do.
    FOpenError = FHandle < 0 ? GetLastError() : 0;
}

TFileStream32::~TFileStream32() { Close(); }

// Closing twice is harmless: with no handle open it returns true.
bool TFileStream32::Close() {
    if (FHandle < 0) return true;
    const bool ok = FileClose(FHandle);
    FHandle = -1;
    return ok;
}

// ------------------------------------------------ TCustomMemoryStream32
int64_t TCustomMemoryStream32::Read(void* Buffer, int64_t Count) {
    if (FPosition < 0 || Count <= 0) return 0;
    // A position at or past FSize yields 0 bytes.
    int64_t n = std::min(Count, FSize - FPosition);
    if (n <= 0) return 0;
    std::memcpy(Buffer, FMemory + FPosition, static_cast<size_t>(n));
    FPosition += n;
    return n;
}

// The base memory stream cannot be written; each write reports 0 bytes.
int64_t TCustomMemoryStream32::Write(const void*, int64_t) { return 0; }

int64_t TCustomMemoryStream32::Seek(int64_t Offset, TSeekOrigin Origin) {
    switch (Origin) {
        // Positions are not clamped, so negative or past-end values are kept; Read and Write then
        // return 0.
        case soBeginning: FPosition = Offset; break;
        case soCurrent: FPosition += Offset; break;
        case soEnd: FPosition = FSize + Offset; break;
    }
    return FPosition;
}

void TCustomMemoryStream32::SaveToStream(TStream& Stream) {
    if (FSize != 0) Stream.WriteBuffer(FMemory, FSize);
}

void TCustomMemoryStream32::SaveToFile(const std::string& FileName) {
    TFileStream32 f(FileName, fmCreate);
    if (!f.IsOpen()) throw EFCreateError("Cannot create file \"" + FileName + "\"");
    SaveToStream(f);
    // Closing is checked, so an error reported only at close still raises EWriteError.
    if (!f.Close()) throw EWriteError();
}

// Sets only the block and its size; position and capacity stay as they were.
void TCustomMemoryStream32::SetPointer(uint8_t* Ptr, int64_t Size) {
    FMemory = Ptr;
    FSize = Size;
}

// ------------------------------------------------------ TMemoryStream32
TMemoryStream32::~TMemoryStream32() { std::free(FMemory); }

void TMemoryStream32::Clear() {
    SetCapacity(0);
    FSize = 0;
    FPosition = 0;
}

uint8_t* TMemoryStream32::Realloc(int64_t& NewCapacity) {
    if (NewCapacity > 0 && NewCapacity != FSize)
        NewCapacity = (NewCapacity + (qblMemoryDelta - 1)) & ~(qblMemoryDelta - 1);
    if (NewCapacity == FCapacity) return FMemory;
    // A capacity of zero or less frees the block and returns null.
    if (NewCapacity <= 0) {
        std::free(FMemory);
        NewCapacity = 0;
        return nullptr;
    }
    void* p = std::realloc(FMemory, static_cast<size_t>(NewCapacity));
    // When realloc fails, the old block stays valid and the stream keeps its state.
    if (p == nullptr) throw EStreamError("Out of memory while expanding memory stream");
    return static_cast<uint8_t*>(p);
}

void TMemoryStream32::SetCapacity(int64_t NewCapacity) {
    if (NewCapacity < 0) NewCapacity = 0;
    uint8_t* p = Realloc(NewCapacity);
    SetPointer(p, FSize);
    FCapacity = NewCapacity;
}

void TMemoryStream32::SetSize(int64_t NewSize) {
    if (NewSize < 0) NewSize = 0;
    int64_t oldPosition = FPosition;
    SetCapacity(NewSize);
    FSize = NewSize;
    // A position beyond the new size moves to the new end.
    if (oldPosition > NewSize) Seek(0, soEnd);
}

int64_t TMemoryStream32::Write(const void* Buffer, int64_t Count) {
    if (FPosition < 0 || Count <= 0) return 0;
    int64_t end = FPosition + Count;
    if (end > FSize) {
        if (end > FCapacity) SetCapacity(end);
        // A position beyond the old end leaves a gap: fill it with zeros.
        if (FPosition > FSize) std::memset(FMemory + FSize, 0, static_cast<size_t>(FPosition - FSize));
        FSize = end;
    }
    std::memcpy(FMemory + FPosition, Buffer, static_cast<size_t>(Count));
    FPosition = end;
    return Count;
}

void TMemoryStream32::LoadFromStream(TStream& Stream) {
    Stream.Seek(0, soBeginning);
    int64_t count = Stream.Size();
    SetSize(count);
    // Reads the whole source from its start into the resized buffer, then rewinds this stream.
    if (count != 0) Stream.ReadBuffer(FMemory, count);
    FPosition = 0;
}

void TMemoryStream32::LoadFromFile(const std::string& FileName) {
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
    // Out-of-range indexes give null, so the getters below return 0 or "" for them.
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
void TDecompMemoryStream::SetFileSize(int Index, int64_t Size) {
    // An out-of-range index is ignored.
    if (Index >= 0 && Index < Count()) FItems[static_cast<size_t>(Index)].FileSize = Size;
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
    std::vector<uint8_t> buffer(static_cast<size_t>(qblCopyChunk));
    while (count != 0) {
        int64_t want = count < 0 ? qblCopyChunk : std::min(count, qblCopyChunk);
        Application->ProcessMessages();
        int64_t got = Source.Read(buffer.data(), want);
        // Stops at the first empty or failed read, which ends a count < 0 copy and also ends a
        // bounded copy early.
        if (got <= 0) break;
        Target.WriteBuffer(buffer.data(), got);
        if (count > 0) count -= got;
    }
}

struct RewindOnExit {
    TStream& S;
    // Runs on every exit, including exceptions from the copy. Seek errors are swallowed because a
    // destructor must not throw while another exception is in flight.
    ~RewindOnExit() {
        try {
            S.Seek(0, soBeginning);
        } catch (...) {
        }
    }
};

}  // namespace

void TStreamToQBLStream(TStream& Source, TStream32& Target) {
    RewindOnExit rewind{Target};
    // Copies from the source's current position to its end; the source itself is not rewound.
    PumpCopy(Source, Target, -1);
}

void QBLStreamToTStream(TStream32& Source, TStream& Target, int64_t Count) {
    RewindOnExit rewind{Target};
    const int64_t left = Source.Size() - Source.Position();
    // With Size 100, Position 40 and Count 100, 60 bytes are copied. A Count of zero or less
    // copies nothing, but the target is still rewound.
    const int64_t n = std::min(Count, left);
    if (n > 0) PumpCopy(Source, Target, n);
}

}  // namespace corvaline
