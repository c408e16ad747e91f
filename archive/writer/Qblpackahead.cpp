/*
 * Compresses files ahead of an archive writer on a pool of worker threads. qblPrepareJob opens,
 * checks, reads, checksums and deflates one file into its job, either in one call or chunk by
 * chunk through the compression stream while logging where that stream reports progress.
 * TPackAhead keeps slots in a deque under one mutex and starts queued slots from FFirstQueued
 * onward while the summed cost of started jobs fits kBudget. The writer calls Take per entry:
 * older slots that are not running are dropped, and a running slot makes the writer run a later
 * job or wait. Take returns the finished job, or nullptr when the writer must pack the file
 * itself.
 */
#include "archive/writer/Qblpackahead.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "archive/codecs/Qblcompstreams.h"
#include "archive/core/Qblgbls.h"
#include "platform/FileSys.h"

namespace corvaline {

namespace {

// Collects a compression stream's output in memory; a write beyond Limit
// fails (and with it the job).
class TJobTarget : public TStream32 {
public:
    TJobTarget(std::vector<uint8_t>& Buf, int64_t Limit) : FBuf(Buf), FLimit(Limit) {}
    int64_t Read(void*, int64_t) override { return 0; }
    int64_t Write(const void* Buffer, int64_t Count) override {
        // Returning 0 here is a short write to the stream, so a full buffer or an empty write
        // fails the job.
        if (Count <= 0 || static_cast<int64_t>(FBuf.size()) + Count > FLimit) return 0;
        const auto* p = static_cast<const uint8_t*>(Buffer);
        FBuf.insert(FBuf.end(), p, p + Count);
        FPos = static_cast<int64_t>(FBuf.size());
        return Count;
    }
    int64_t Seek(int64_t Offset, TSeekOrigin Origin) override {
        // With a size of 100 and FPos 40, soCurrent with Offset 10 gives 50, while Offset 70 gives
        // 110, which is past the end, so -1 is returned.
        const int64_t base = Origin == soBeginning ? 0 : Origin == soCurrent ? FPos : GetSize();
        if (base + Offset < 0 || base + Offset > GetSize()) return -1;
        FPos = base + Offset;
        return FPos;
    }
    int64_t GetSize() override { return static_cast<int64_t>(FBuf.size()); }

private:
    std::vector<uint8_t>& FBuf;
    int64_t FLimit;
    int64_t FPos = 0;
};

}  // namespace

void qblPrepareJob(TPackJob& Job, TQblDeflater& Deflater, std::vector<uint8_t>& Buffer,
                   const std::atomic<bool>& Stop) {
    Job.Ok = false;
    // O_NONBLOCK keeps open from blocking on special files such as FIFOs, which the S_ISREG check
    // then rejects.
    TFileHandle fd(::open(Job.Path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    if (!fd.Valid() || ::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    const int64_t size = st.st_size;
    // Empty files and files over kJobInputLimit leave Ok false, so the writer packs them.
    if (size <= 0 || size > TPackAhead::kJobInputLimit) return;
    Job.Size = size;
    Job.Dev = st.st_dev;
    Job.Ino = st.st_ino;
    Job.MTime = st.st_mtim;
    Job.CTime = st.st_ctim;
    try {
        if (size <= qblWholeReadLimit) {
            // As the writer does it: one read, one Deflate call.
            if (Buffer.size() < static_cast<size_t>(size)) Buffer.resize(static_cast<size_t>(size));
            const uint8_t* in = Buffer.data();
            if (FileRead(fd.Get(), Buffer.data(), size) != size) return;
            // CRC-32 starts from CRC_MASK and is inverted again at the end.
            uint32_t crc = CRC_MASK;
            Crc32_buf(in, size, crc);
            Job.Crc = crc ^ CRC_MASK;
            // Only the low two bits of DeflateType pick the level.
            if (!Deflater.Deflate(in, size, ZLevels[Job.DeflateType & 3], Job.Data)) return;
            if (size < qblSmallFile) Job.Source.assign(reinterpret_cast<const char*>(in), static_cast<size_t>(size));
        } else {
            // Through the compression stream, chunk by chunk as the
            // writer's copy feeds it, noting where it reports progress.
            uint64_t left = static_cast<uint64_t>(size);
            qbl_stream_plus plus;
            plus.bytes_left = &left;
            // The output cap is the input plus an eighth plus 64 KiB; 1,048,576 input bytes allow
            // 1,245,184 output bytes.
            TJobTarget target(Job.Data, size + size / 8 + (int64_t{1} << 16));
            TCompressStream packer(target, Job.DeflateType, -15, plus);
            packer.SetProgressEvent([&Job](TStream32* s) { Job.Reports.push_back(s->Position()); });
            if (Buffer.size() < static_cast<size_t>(qblCopyChunk)) Buffer.resize(static_cast<size_t>(qblCopyChunk));
            for (int64_t rest = size; rest > 0;) {
                // Checking Stop between chunks lets shutdown abandon a large file early; Ok stays
                // false.
                if (Stop.load(std::memory_order_relaxed)) return;
                const int64_t n = std::min(rest, qblCopyChunk);
                // kChunkStart is pushed before each chunk, so the progress positions that follow
                // can be matched to the chunk that produced them.
                Job.Reports.push_back(TPackJob::kChunkStart);
                if (FileRead(fd.Get(), Buffer.data(), n) != n) return;
                packer.WriteBuffer(Buffer.data(), n);
                rest -= n;
            }
            packer.Finish();
            Job.Crc = packer.Strm().crc ^ CRC_MASK;
        }
        if (Job.AesKey) {
            Job.Aes = std::make_unique<TWzAesEncryptor>(wzAes256);
            // A failed Begin leaves Aes empty, yet the job still ends with Ok set.
            if (!Job.Aes->Begin(*Job.AesKey)) Job.Aes.reset();
        }
    } catch (...) {
        return;  // out of memory, output limit: the writer packs it
    }
    Job.Ok = true;
}

// ---------------------------------------------------------------- TPackAhead

TPackAhead::TPackAhead(int Workers) {
    // Each thread runs WorkerLoop from construction until the destructor joins it.
    for (int i = 0; i < Workers; ++i) FWorkers.emplace_back([this] { WorkerLoop(); });
}

TPackAhead::~TPackAhead() {
    {
        std::lock_guard<std::mutex> l(FLock);
        // FStop is set under the lock so the wait predicate in WorkerLoop cannot miss it; chunked
        // jobs also see it through Stop.
        FStop = true;
    }
    FWorkReady.notify_all();
    for (std::thread& t : FWorkers) t.join();
    WipeString(FAesPassword);
}

std::shared_ptr<const THmacSha1Key> TPackAhead::AesKey(const std::string& Password) {
    // The key is rebuilt only when none exists or the password changes, so repeated passwords
    // share one key object.
    if (!FAesKey || Password != FAesPassword) {
        FAesKey = std::make_shared<const THmacSha1Key>(Password);
        WipeString(FAesPassword);
        FAesPassword = Password;
    }
    return FAesKey;
}

int64_t TPackAhead::CostOf(const TPackJob& Job) {
    // An AES job also holds a cipher with its keystream buffers.
    constexpr int64_t kAesCost = 16 << 10;
    // ScanSize 10,000 with AES costs 10,000 + 4,096 + 16,384 = 30,480; a negative ScanSize counts
    // as 0.
    return std::clamp<int64_t>(Job.ScanSize, 0, kJobInputLimit) + 4096 + (Job.AesKey ? kAesCost : 0);
}

void TPackAhead::Add(std::vector<std::unique_ptr<TPackJob>>& Jobs) {
    if (Jobs.empty()) return;
    bool wake;
    {
        std::lock_guard<std::mutex> l(FLock);
        for (auto& job : Jobs) {
            const int64_t cost = CostOf(*job);
            FJobs.push_back(TSlot{std::move(job), jsQueued, cost});
        }
        FCount = FJobs.size();
        // Workers are notified only if at least one is sleeping.
        wake = FSleeping > 0;
    }
    Jobs.clear();
    if (wake) FWorkReady.notify_all();
}

void TPackAhead::DropFront() {
    // Only started slots were added to FInUse.
    const bool started = FJobs.front().State != jsQueued;
    if (started) FInUse -= FJobs.front().Cost;
    FJobs.pop_front();
    FCount = FJobs.size();
    // FFirstQueued indexes the deque, so removing the front shifts it down by one.
    if (FFirstQueued > 0) --FFirstQueued;
    // Budget came free: a worker may be waiting for it.
    if (started && FSleeping > 0) FWorkReady.notify_all();
}

std::unique_ptr<TPackJob> TPackAhead::Take(int Entry) {
    std::unique_lock<std::mutex> l(FLock);
    for (;;) {
        // A running slot is never removed, because a worker still holds a reference to it.
        while (!FJobs.empty() && FJobs.front().Job->Entry < Entry && FJobs.front().State != jsRunning)
            DropFront();
        if (FJobs.empty() || FJobs.front().Job->Entry > Entry) return nullptr;
        TSlot& front = FJobs.front();
        if (front.State == jsRunning) {
            // Rather than wait, deflate a later file as the workers do.
            if (!RunNextJob(l, FWriterState)) {
                FWriterWaiting = true;
                FJobDone.wait(l);
                FWriterWaiting = false;
            }
            continue;
        }
        if (front.State == jsQueued) {
            // No worker got to it: the writer packs it itself.
            DropFront();
            return nullptr;
        }
        std::unique_ptr<TPackJob> job = std::move(front.Job);
        DropFront();
        return job;
    }
}

bool TPackAhead::CanStart() const {
    // When nothing is in use, a job may start even if its cost alone exceeds kBudget.
    return FFirstQueued < FJobs.size() && (FInUse == 0 || FInUse + FJobs[FFirstQueued].Cost <= kBudget);
}

bool TPackAhead::RunNextJob(std::unique_lock<std::mutex>& l, TWorkerState& W) {
    if (FStop || !CanStart()) return false;
    // Deque elements keep their address while others are added or the
    // front is removed, and the writer never removes a running job.
    TSlot& slot = FJobs[FFirstQueued++];
    slot.State = jsRunning;
    FInUse += slot.Cost;
    TPackJob& job = *slot.Job;
    // The lock is released during compression so that Add, Take and other workers can proceed.
    l.unlock();
    qblPrepareJob(job, W.Deflater, W.Buffer, FStop);
    l.lock();
    slot.State = jsDone;
    ++FFinished;
    // Only the writer waits on FJobDone.
    if (FWriterWaiting) FJobDone.notify_all();
    return true;
}

void TPackAhead::WorkerLoop() {
    // Each worker has its own deflater and buffer, so jobs need no shared compression state.
    TWorkerState own;
    std::unique_lock<std::mutex> l(FLock);
    while (!FStop) {
        if (RunNextJob(l, own)) continue;
        ++FSleeping;
        FWorkReady.wait(l, [this] { return FStop || CanStart(); });
        --FSleeping;
    }
}

}  // namespace corvaline
