// The engine's stream hierarchy: the root TStream32 with its chunked,
// cancellable copy and progress hook, streams over file handles, and
// memory streams. Filter streams (compression, storing, CRC, cipher)
// derive from TStream32 or TMemoryStream32.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/Classes.h"
#include "platform/FileSys.h"

namespace corvaline {

class TStream32;

// Progress hook of the engine's streams: Sender is the stream whose
// progress is reported.
using TStreamProgressEvent = std::function<void(TStream32* Sender)>;

// Open modes of the file streams: the access of platform/FileSys.h
// (fmOpenRead, fmOpenWrite, fmOpenReadWrite) in the low nibble, sharing in
// the high nibble; fmCreate creates or truncates. Sharing requests are
// accepted for compatibility; Linux has no mandatory share locks.
constexpr uint32_t fmCreate = 0xFFFF;
constexpr uint32_t fmShareCompat = 0x0000;
constexpr uint32_t fmShareExclusive = 0x0010;
constexpr uint32_t fmShareDenyWrite = 0x0020;
constexpr uint32_t fmShareDenyRead = 0x0030;
constexpr uint32_t fmShareDenyNone = 0x0040;

// Chunk of TStream32::CopyFrom and of the framework copies below.
constexpr int64_t qblCopyChunk = 61440;
// Growth step of the memory streams.
constexpr int64_t qblMemoryDelta = 8192;

// ------------------------------------------------------------- TStream32
class TStream32 : public TStream {
public:
    TStream32() = default;
    ~TStream32() override = default;
    TStream32(const TStream32&) = delete;
    TStream32& operator=(const TStream32&) = delete;

    // Copies Count bytes from Source in chunks of qblCopyChunk bytes,
    // processing pending application messages before each chunk and
    // stopping before a chunk when the cancel byte is set. Count 0 copies
    // the whole source from its start. A short read raises EReadError, a
    // short write EWriteError. Returns the count asked for (also after a
    // cancel). When Source is a TStream32, its active progress event is set
    // to this stream's OnProgress.
    virtual int64_t CopyFrom(TStream* Source, int64_t Count);

    // Fires the active progress event of Sender (not necessarily this
    // stream) with Sender as argument, when Sender has one.
    virtual void Progress(TStream32* Sender);

    // Progress event installed by the owner.
    TStreamProgressEvent OnProgress;

    const TStreamProgressEvent& ActiveProgress() const { return FActiveProgress; }
    void SetActiveProgress(TStreamProgressEvent v) { FActiveProgress = std::move(v); }

    // The cancel byte polled by the copy loops (non-zero = cancel); nullptr
    // means "never cancelled". It normally points at a component's flag.
    uint8_t* CancelPtr() const { return FCancel; }
    void SetCancelPtr(uint8_t* p) { FCancel = p; }
    // Second cancel pointer, used by the storing stream for its source.
    uint8_t* CancelPtr2() const { return FCancel2; }
    void SetCancelPtr2(uint8_t* p) { FCancel2 = p; }

    // True when the cancel byte is set.
    bool Cancelled() const { return FCancel != nullptr && *FCancel != 0; }

protected:
    // Shared copy loop: chunk is the largest piece moved at once.
    int64_t CopyChunked(TStream* Source, int64_t Count, int64_t Chunk, const uint8_t* Cancel);

    TStreamProgressEvent FActiveProgress;
    uint8_t* FCancel = nullptr;
    uint8_t* FCancel2 = nullptr;
};

// ------------------------------------------------------ THandleStream32
// A stream over a file descriptor it does not own. Reads and writes return
// 0 on failure; a negative handle means "no file".
class THandleStream32 : public TStream32 {
public:
    explicit THandleStream32(int AHandle) : FHandle(AHandle) {}

    int Handle() const { return FHandle; }

    int64_t Read(void* Buffer, int64_t Count) override;
    int64_t Write(const void* Buffer, int64_t Count) override;
    // Returns the new position, or -1 when the move fails.
    int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
    // Moves to NewSize and sets the end of file there; raises EOSError on
    // failure.
    void SetSize(int64_t NewSize) override;
    // The 64-bit file size; 0 when it cannot be read.
    int64_t GetSize() override;

protected:
    int FHandle = -1;
};

// ------------------------------------------------------- TFileStream32
// Opens or creates a file by name. Failure does not raise: the handle is
// negative and callers test it.
class TFileStream32 : public THandleStream32 {
public:
    TFileStream32(const std::string& FileName, uint32_t Mode);
    ~TFileStream32() override;

    const std::string& FileName() const { return FFileName; }
    bool IsOpen() const { return FHandle >= 0; }
    // errno of a failed open, 0 otherwise.
    int OpenError() const { return FOpenError; }

    // Closes the handle now (the destructor does it otherwise). Returns
    // false when close reported an error.
    bool Close();

protected:
    // For descendants that choose the file name first: no file yet.
    TFileStream32() : THandleStream32(-1) {}
    // Opens FileName in Mode (closing any file held before).
    void Open(const std::string& FileName, uint32_t Mode);

    std::string FFileName;
    int FOpenError = 0;
};

// Opens `FileName` with a stream mode; returns the descriptor or -1 (errno
// set). Shared with the file services of the engine.
int qblOpenByMode(const std::string& FileName, uint32_t Mode);

// ------------------------------------------------ TCustomMemoryStream32
class TCustomMemoryStream32 : public TStream32 {
public:
    // Reads at most Size - Position bytes; 0 for a negative position or
    // count.
    int64_t Read(void* Buffer, int64_t Count) override;
    // Writes are not supported by a fixed block (returns 0).
    int64_t Write(const void* Buffer, int64_t Count) override;
    int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
    int64_t GetSize() override { return FSize; }

    void SaveToStream(TStream& Stream);
    // Creates the file (fmCreate) and writes the whole content; raises
    // EFCreateError when the file cannot be created.
    void SaveToFile(const std::string& FileName);

    uint8_t* Memory() const { return FMemory; }

protected:
    // Points the stream at a block it does not own.
    void SetPointer(uint8_t* Ptr, int64_t Size);

    uint8_t* FMemory = nullptr;
    int64_t FSize = 0;
    int64_t FPosition = 0;
};

// ------------------------------------------------------ TMemoryStream32
class TMemoryStream32 : public TCustomMemoryStream32 {
public:
    TMemoryStream32() = default;
    ~TMemoryStream32() override;

    int64_t Write(const void* Buffer, int64_t Count) override;
    void SetSize(int64_t NewSize) override;

    void Clear();
    // Opens with fmOpenRead | fmShareDenyWrite and loads the whole file;
    // raises EFOpenError when it cannot be opened.
    void LoadFromFile(const std::string& FileName);
    // Loads Stream from position 0 to its end.
    void LoadFromStream(TStream& Stream);

    int64_t Capacity() const { return FCapacity; }
    void SetCapacity(int64_t NewCapacity);

protected:
    // Rounds NewCapacity up to a multiple of qblMemoryDelta (except 0 and
    // the current size) and resizes the block; returns the new block.
    // Raises EStreamError "Out of memory while expanding memory stream".
    virtual uint8_t* Realloc(int64_t& NewCapacity);

    int64_t FCapacity = 0;
};

// ------------------------------------------------- TDecompMemoryStream
// One entry extracted into a TDecompMemoryStream.
struct TStreamHeader {
    uint32_t FileDate = 0;     // packed DOS date/time
    int64_t FileSize = 0;
    int64_t FileOffset = 0;    // where the entry's data start in the stream
    std::string FileName;      // at most 255 bytes
};

class TDecompMemoryStream : public TMemoryStream32 {
public:
    // Appends a copy of Header (its name cut to 255 bytes).
    void AddItem(const TStreamHeader& Header);
    int Count() const { return static_cast<int>(FItems.size()); }
    // Item accessors; an index out of range gives 0 / the empty string.
    uint32_t GetFileDate(int Index) const;
    int64_t GetFileSize(int Index) const;
    int64_t GetFileOffset(int Index) const;
    std::string GetFileName(int Index) const;
    // Corrects an item's size once its data are written (an index out of
    // range changes nothing).
    void SetFileSize(int Index, int64_t Size);
    void ClearList() { FItems.clear(); }
    void ClearMemory() { ClearList(); Clear(); }

private:
    const TStreamHeader* Item(int Index) const;
    std::vector<TStreamHeader> FItems;
};

// Copies Source from its current position to its end into Target; the
// target is rewound to 0 at the end, also on an exception.
void TStreamToQBLStream(TStream& Source, TStream32& Target);
// Copies min(Count, what remains in Source) into Target; the target is
// rewound to 0 at the end, also on an exception.
void QBLStreamToTStream(TStream32& Source, TStream& Target, int64_t Count);

}  // namespace corvaline
