// Deflating new files ahead of the writer on worker threads.
//
// The writer still writes every entry itself, in list order, on the
// calling thread, and fires every event there. Worker threads only read a
// queued file and deflate it into memory, with the same zlib settings and
// the same calls the writer would make, so the bytes are the same; they
// touch no component state and no process-wide register. For an AES run
// they also derive each queued entry's keys with a fresh salt (from the
// password's HMAC key, made once for the run), the costliest step of such
// an entry; the writer still enciphers and authenticates the data.
// When the writer reaches a queued entry it takes the prepared result, or,
// when no worker has started it yet, packs the entry itself; while a
// worker still deflates it, the writer deflates later files meanwhile.
//
// Memory stays bounded: only files up to kJobInputLimit bytes are queued,
// at most kWindow of them at a time, and workers start a job only while
// the results waiting for the writer stay within the budget.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "archive/codecs/Qbldeflate.h"
#include "archive/crypto/Qblwzaes.h"
#include "archive/writer/Qblzipout.h"

namespace corvaline {

// Files shorter than this are deflated into memory first, so that storing
// can be chosen when Deflate does not pay.
constexpr int64_t qblSmallFile = 257;
// Files up to this size are read with one read and deflated with one call;
// larger ones are read and deflated in chunks of qblCopyChunk bytes.
constexpr int64_t qblWholeReadLimit = 256 * 1024;

// One file deflated ahead of the writer.
struct TPackJob {
    // ---- set by the writer before the job is queued
    int Entry = 0;         // index in the writer's header list
    std::string Path;
    int64_t ScanSize = 0;  // size the scan saw (for the memory budget)
    TDeflateType DeflateType = dtDeflateN;
    // AES runs: the password's HMAC key; null otherwise.
    std::shared_ptr<const THmacSha1Key> AesKey;

    // ---- results, valid once the writer has taken the job
    bool Ok = false;       // false: the writer packs the entry itself
    int64_t Size = 0;      // bytes read: the size when the file was opened
    uint32_t Crc = 0;      // CRC-32 of those bytes (finished)
    // The file as it was read, to see at the entry's turn whether it is
    // still the same file.
    dev_t Dev = 0;
    ino_t Ino = 0;
    timespec MTime{};
    timespec CTime{};
    std::vector<uint8_t> Data;  // raw Deflate data, not encrypted
    // AES runs: salt, verifier and keys made with AesKey (null when they
    // could not be had: the writer makes them).
    std::unique_ptr<TWzAesEncryptor> Aes;
    std::string Source;         // the file's bytes when it may be stored instead
    // Files read in chunks: what the compression stream reported, in
    // order: kChunkStart before each chunk is read, else the input
    // position of a progress report.
    std::vector<int64_t> Reports;
    static constexpr int64_t kChunkStart = -1;
};

class TPackAhead {
public:
    // Files larger than this are packed by the writer itself.
    static constexpr int64_t kJobInputLimit = int64_t{8} << 20;
    // Queued jobs at most.
    static constexpr size_t kWindow = 4096;
    // Bytes of input the queued and finished jobs may stand for.
    static constexpr int64_t kBudget = int64_t{16} << 20;

    // Starts Workers threads.
    explicit TPackAhead(int Workers);
    // Stops the workers (a running job ends at its next chunk) and joins them.
    ~TPackAhead();
    TPackAhead(const TPackAhead&) = delete;
    TPackAhead& operator=(const TPackAhead&) = delete;

    // Jobs queued and not yet taken (the writer tops the window up in
    // batches when it runs low).
    size_t Pending() const { return FCount.load(std::memory_order_relaxed); }
    // Queues jobs (entries in increasing order, after those queued before).
    void Add(std::vector<std::unique_ptr<TPackJob>>& Jobs);
    // The job of Entry, once a worker has finished it; nullptr when Entry
    // was not queued or no worker had started it (the caller packs it).
    // Jobs of earlier entries are dropped.
    std::unique_ptr<TPackJob> Take(int Entry);
    // Jobs the workers have finished so far.
    int Finished() const { return FFinished.load(); }
    // The HMAC key of Password, made on the first call and again only when
    // the password changes (writer's thread only).
    std::shared_ptr<const THmacSha1Key> AesKey(const std::string& Password);
    // The keys a worker made for the entry the writer writes now: kept
    // when the writer takes its job, taken when it enciphers the entry.
    void KeepAes(std::unique_ptr<TWzAesEncryptor> Aes) { FAesReady = std::move(Aes); }
    std::unique_ptr<TWzAesEncryptor> TakeAes() { return std::move(FAesReady); }

private:
    enum TState : uint8_t { jsQueued, jsRunning, jsDone };
    struct TSlot {
        std::unique_ptr<TPackJob> Job;
        TState State = jsQueued;
        int64_t Cost = 0;
    };
    void WorkerLoop();
    // A job may start: one is queued and the budget allows it.
    bool CanStart() const;
    // What a thread keeps from job to job.
    struct TWorkerState {
        TQblDeflater Deflater;
        std::vector<uint8_t> Buffer;
    };
    // Runs the next queued job (the lock is released meanwhile); false
    // when none may start.
    bool RunNextJob(std::unique_lock<std::mutex>& l, TWorkerState& W);
    static int64_t CostOf(const TPackJob& Job);
    void DropFront();

    mutable std::mutex FLock;
    std::condition_variable FWorkReady;  // a job was queued or budget freed
    std::condition_variable FJobDone;    // a worker finished a job
    std::deque<TSlot> FJobs;             // in entry order
    size_t FFirstQueued = 0;             // jobs before this index are running or done
    int64_t FInUse = 0;                  // cost of the jobs started and not yet taken
    std::atomic<bool> FStop{false};
    std::atomic<int> FFinished{0};
    std::atomic<size_t> FCount{0};  // FJobs.size(), readable without the lock
    int FSleeping = 0;              // workers waiting for work or budget
    bool FWriterWaiting = false;    // the writer waits for a running job
    TWorkerState FWriterState;  // for the jobs the writer runs while it waits
    std::string FAesPassword;   // the password FAesKey was made of
    std::shared_ptr<const THmacSha1Key> FAesKey;
    std::unique_ptr<TWzAesEncryptor> FAesReady;
    std::vector<std::thread> FWorkers;
};

// Deflates one job's file the way the writer would (see TPackJob), with a
// thread's own deflater and read buffer. A failure of any kind leaves Ok
// false. Stop is polled between chunks.
void qblPrepareJob(TPackJob& Job, TQblDeflater& Deflater, std::vector<uint8_t>& Buffer,
                   const std::atomic<bool>& Stop);

}  // namespace corvaline
