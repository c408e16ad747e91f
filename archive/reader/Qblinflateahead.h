// Inflating Deflate entries ahead of the extraction on a worker thread.
//
// Extraction spends about half its time decoding and half creating and
// writing files. With a second CPU, one worker decodes the next entries
// into memory while the extracting thread writes the current one. The
// extracting thread still reads every header, writes every byte, checks
// every CRC and fires every event, in list order: the worker only reads
// queued entries' bytes with positioned reads and inflates them, touching
// no component state, no cipher and no process-wide register.
//
// Only plain Deflate entries whose sizes the directory declares, of
// kMinEntry to kMaxEntry bytes unpacked, are queued, in ascending archive
// order (an entry that overlaps or precedes the one before it is left to
// the extracting thread, so no byte of the archive is decoded twice). A result
// counts only when it decoded to exactly the declared size and was read
// from the data start and sizes the extracting thread found; anything else
// goes the usual streaming way, which reports it as before.
//
// Memory stays bounded: the worker starts an entry only while the results
// waiting for the extracting thread, with the one it decodes, stay within
// kBudget bytes (one entry may exceed it alone).
//
// In a run with a password, a second worker derives the keys of the WinZip
// AES entries ahead (see TWzAesKeysAhead), reading their salts with
// positioned reads as well.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "archive/crypto/Qblwzaesahead.h"

namespace corvaline {

class TInflateAhead {
public:
    // Smaller entries decode in less time than handing them over takes.
    static constexpr int64_t kMinEntry = 4 << 10;
    static constexpr int64_t kMaxEntry = 8 << 20;
    static constexpr int64_t kBudget = 16 << 20;

    // One entry to decode: its place in the run's list, its local header
    // and the sizes the directory declares.
    struct TJob {
        int Index = 0;
        int64_t HeaderOffset = 0;
        int64_t PackedSize = 0;
        int64_t UnpackedSize = 0;
    };

    // True for an entry the worker may take: Deflate, not enciphered,
    // both sizes known, from kMinEntry to kMaxEntry bytes unpacked.
    static bool Eligible(uint16_t Method, uint16_t Flags, int64_t PackedSize, int64_t UnpackedSize);
    // True when a worker would pay: more than one CPU.
    static bool Worthwhile();

    // Starts the worker on Jobs (ascending Index) over the archive file
    // behind Handle (read with pread only; it stays the caller's and must
    // outlive this object), ArchiveSize bytes long.
    TInflateAhead(int Handle, int64_t ArchiveSize, std::vector<TJob> Jobs);
    // Stops the worker (an entry it decodes is finished first) and joins it.
    ~TInflateAhead();
    TInflateAhead(const TInflateAhead&) = delete;
    TInflateAhead& operator=(const TInflateAhead&) = delete;

    // The entry at Index decoded whole into Out (its first UnpackedSize
    // bytes), waiting for the worker if it is still at it. False when the
    // entry was not queued, failed to decode, or was read from another data
    // start or with other sizes: decode it as usual. Results of entries
    // before Index are dropped.
    bool Take(int Index, int64_t DataStart, int64_t PackedSize, int64_t UnpackedSize,
              std::unique_ptr<uint8_t[]>& Out);

    // One WinZip AES entry: its place in the run's list and its local header.
    struct TAesJob {
        int Index = 0;
        int64_t HeaderOffset = 0;
    };
    // Starts deriving the keys of Jobs (ascending Index) with Password.
    void StartAesKeys(const std::string& Password, std::vector<TAesJob> Jobs);
    // Keys of entry Index for Password, derived ahead from the salt Salt
    // for Strength. False: derive them here (with AesKey, when it serves).
    bool TakeAesKeys(int Index, const std::string& Password, uint8_t Strength, const uint8_t* Salt,
                     TWzAesKeys& Keys);
    // The HMAC key of Password when the keys ahead are derived with it;
    // null otherwise.
    const THmacSha1Key* AesKey(const std::string& Password) const;

private:
    struct TResult {
        int Index = 0;
        int64_t DataStart = -1;
        int64_t Cost = 0;
        bool Ok = false;
        std::unique_ptr<uint8_t[]> Data;
    };

    void Run();
    // Reads and inflates one job; Ok false when anything does not fit.
    TResult Decode(const TJob& Job, std::vector<uint8_t>& Packed);
    void DropBefore(int Index);  // with FLock held
    // The strength and the salt of the AES entry whose local header is at
    // Offset (the worker's); false when they cannot be read.
    bool ReadAesSalt(int64_t Offset, uint8_t& Strength, uint8_t* Salt) const;

    const int FHandle;
    const int64_t FArchiveSize;
    const std::vector<TJob> FJobs;

    std::mutex FLock;
    std::condition_variable FChanged;
    std::deque<TResult> FResults;
    int64_t FInFlight = 0;   // bytes of waiting results and of the entry being decoded
    size_t FNext = 0;        // the next job the worker starts
    int64_t FDecodedEnd = 0;  // the worker's: where the data it last read end
    bool FStop = false;
    bool FFinished = false;  // the worker has left
    std::thread FWorker;

    std::string FAesPassword;
    std::vector<TAesJob> FAesJobs;
    std::unique_ptr<TWzAesKeysAhead> FAesAhead;  // stopped first when this object goes
};

}  // namespace corvaline
