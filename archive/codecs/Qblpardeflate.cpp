#include "archive/codecs/Qblpardeflate.h"

#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "archive/crypto/Qblcrypt.h"
#include "platform/Classes.h"

namespace corvaline {

namespace {

constexpr int64_t kWindow = 32768;  // Deflate's history: the preset dictionary of a block
constexpr int kInFlightPerWorker = 2;

// One block of input and, once a worker is done with it, its Deflate data.
struct TBlock {
    std::vector<uint8_t> In;
    int64_t InLen = 0;
    std::vector<uint8_t> Dict;  // the input just before this block (empty for the first)
    bool Last = false;
    std::vector<uint8_t> Out;
    int64_t OutLen = 0;
    uint32_t Crc = 0;  // zlib CRC-32 of the block (finished form)
    bool Done = false;
    bool Failed = false;
};

// The sender of the progress events: its position is the input done.
class TProgressSender : public TStream32 {
public:
    int64_t Done = 0;
    int64_t Read(void*, int64_t) override { return 0; }
    int64_t Write(const void*, int64_t) override { return 0; }
    int64_t Seek(int64_t Offset, TSeekOrigin Origin) override {
        return Offset == 0 && Origin == soCurrent ? Done : -1;
    }
};

// Workers that deflate queued blocks, each with its own compressor.
class TBlockPool {
public:
    TBlockPool(int Workers, int Level, bool TakeCrc) : FLevel(Level), FTakeCrc(TakeCrc) {
        // Start every compressor here, so that a lack of memory is seen
        // before any block is queued.
        for (int i = 0; i < Workers; ++i) {
            auto z = std::make_unique<z_stream>();
            *z = z_stream{};
            if (deflateInit2(z.get(), FLevel, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
                EndStreams();
                throw EOutOfMemory();
            }
            FStreams.push_back(std::move(z));
        }
        try {
            for (auto& z : FStreams) FThreads.emplace_back([this, s = z.get()] { WorkerLoop(*s); });
        } catch (...) {
            Stop();
            throw;
        }
    }
    ~TBlockPool() { Stop(); }
    TBlockPool(const TBlockPool&) = delete;
    TBlockPool& operator=(const TBlockPool&) = delete;

    void Queue(TBlock* Block) {
        {
            std::lock_guard<std::mutex> l(FLock);
            FQueue.push_back(Block);
        }
        FWork.notify_one();
    }

    // Waits up to Wait for Block to be done; true when it is.
    bool WaitDone(const TBlock& Block, std::chrono::milliseconds Wait) {
        std::unique_lock<std::mutex> l(FLock);
        return FDone.wait_for(l, Wait, [&Block] { return Block.Done; });
    }

private:
    void WorkerLoop(z_stream& Z) {
        for (;;) {
            TBlock* b;
            {
                std::unique_lock<std::mutex> l(FLock);
                FWork.wait(l, [this] { return FStop || !FQueue.empty(); });
                if (FStop) return;
                b = FQueue.front();
                FQueue.pop_front();
            }
            const bool ok = DeflateBlock(Z, *b);
            {
                std::lock_guard<std::mutex> l(FLock);
                b->Failed = !ok;
                b->Done = true;
            }
            FDone.notify_all();
        }
    }

    bool DeflateBlock(z_stream& Z, TBlock& B) const {
        if (FTakeCrc) B.Crc = static_cast<uint32_t>(crc32(0, B.In.data(), static_cast<uInt>(B.InLen)));
        if (deflateReset(&Z) != Z_OK) return false;
        if (!B.Dict.empty() &&
            deflateSetDictionary(&Z, B.Dict.data(), static_cast<uInt>(B.Dict.size())) != Z_OK)
            return false;
        // Room for the worst case plus the flush marker; grown if ever short.
        const size_t room = deflateBound(&Z, static_cast<uLong>(B.InLen)) + 16;
        if (B.Out.size() < room) B.Out.resize(room);
        Z.next_in = B.In.data();
        Z.avail_in = static_cast<uInt>(B.InLen);
        Z.next_out = B.Out.data();
        Z.avail_out = static_cast<uInt>(B.Out.size());
        const int flush = B.Last ? Z_FINISH : Z_SYNC_FLUSH;
        for (;;) {
            const int r = deflate(&Z, flush);
            if (r == Z_STREAM_END || (r == Z_OK && flush == Z_SYNC_FLUSH && Z.avail_in == 0 && Z.avail_out > 0))
                break;
            if (r != Z_OK && r != Z_BUF_ERROR) return false;
            if (Z.avail_out == 0) {
                const size_t at = B.Out.size();
                B.Out.resize(at + 4096);
                Z.next_out = B.Out.data() + at;
                Z.avail_out = 4096;
            } else if (r == Z_BUF_ERROR) {
                return false;  // no progress with room left: should not happen
            }
        }
        B.OutLen = static_cast<int64_t>(B.Out.size() - Z.avail_out);
        return true;
    }

    void Stop() {
        {
            std::lock_guard<std::mutex> l(FLock);
            FStop = true;
        }
        FWork.notify_all();
        for (auto& t : FThreads) t.join();
        FThreads.clear();
        EndStreams();
    }

    void EndStreams() {
        for (auto& z : FStreams) deflateEnd(z.get());
        FStreams.clear();
    }

    const int FLevel;
    const bool FTakeCrc;
    std::mutex FLock;
    std::condition_variable FWork;
    std::condition_variable FDone;
    std::deque<TBlock*> FQueue;
    bool FStop = false;
    std::vector<std::unique_ptr<z_stream>> FStreams;
    std::vector<std::thread> FThreads;
};

}  // namespace

bool qblUseParDeflate(int64_t Size, int Threads, int WindowBits) {
    return Threads > 1 && WindowBits == -15 && Size >= qblParDeflateMinInput.load(std::memory_order_relaxed);
}

bool qblParDeflateStream(TStream32& Input, TStream32& Output, const qbl_stream_plus& Plus, uint32_t& Crc,
                         TDeflateType DeflateType, const TProgressEvent& OnProgress, int Threads,
                         int64_t BlockSize) {
    static const uint8_t kNever = 0;
    const uint8_t* cancel = Plus.cancel ? Plus.cancel : &kNever;
    const bool encrypted = Plus.encrypted != 0;
    BlockSize = std::clamp<int64_t>(BlockSize, kWindow, int64_t{1} << 28);

    Input.Seek(0, soBeginning);
    const int64_t total = std::max<int64_t>(Input.Size(), 0);
    const int64_t blocks = std::max<int64_t>((total + BlockSize - 1) / BlockSize, 1);
    const int workers = static_cast<int>(std::min<int64_t>({Threads, qblParDeflateMaxWorkers, blocks}));
    const size_t maxInFlight = static_cast<size_t>(std::max(workers, 1) * kInFlightPerWorker);

    TProgressSender sender;
    sender.SetActiveProgress(OnProgress);
    std::deque<std::unique_ptr<TBlock>> inFlight;  // in input order
    std::vector<std::unique_ptr<TBlock>> spare;    // written blocks, kept for their buffers
    // Declared after the blocks: the workers stop before the blocks go.
    TBlockPool pool(std::max(workers, 1), ZLevels[DeflateType & 3], !encrypted);

    uLong crc = static_cast<uLong>(Plus.crc ^ CRC_MASK);
    int64_t read = 0;
    std::vector<uint8_t> tail;  // the last (up to) 32 KiB of input read
    bool queuedLast = false;
    while (!*cancel) {
        // Keep the workers fed.
        while (!queuedLast && inFlight.size() < maxInFlight) {
            Application->ProcessMessages();
            if (*cancel) break;
            std::unique_ptr<TBlock> b;
            if (!spare.empty()) {
                b = std::move(spare.back());
                spare.pop_back();
            } else {
                b = std::make_unique<TBlock>();
            }
            b->InLen = std::min(BlockSize, total - read);
            if (b->In.size() < static_cast<size_t>(b->InLen)) b->In.resize(static_cast<size_t>(b->InLen));
            Input.ReadBuffer(b->In.data(), b->InLen);
            // The dictionary is the end of the input before this block.
            b->Dict.assign(tail.begin(), tail.end());
            const int64_t keep = std::min(kWindow, b->InLen);
            if (b->InLen >= kWindow) tail.clear();
            else if (static_cast<int64_t>(tail.size()) + keep > kWindow)
                tail.erase(tail.begin(), tail.begin() + (static_cast<int64_t>(tail.size()) + keep - kWindow));
            tail.insert(tail.end(), b->In.begin() + (b->InLen - keep), b->In.begin() + b->InLen);
            read += b->InLen;
            b->Last = queuedLast = read >= total;
            b->Done = b->Failed = false;
            inFlight.push_back(std::move(b));
            pool.Queue(inFlight.back().get());
        }
        if (*cancel || inFlight.empty()) break;

        // Write the oldest block once it is done; keep the window alive meanwhile.
        TBlock& front = *inFlight.front();
        while (!pool.WaitDone(front, std::chrono::milliseconds(50))) {
            Application->ProcessMessages();
            if (*cancel) break;
        }
        if (*cancel) break;
        if (front.Failed) throw EStreamError("Compression failed");
        if (encrypted) qblEncodeBuf(front.Out.data(), front.OutLen);
        Output.WriteBuffer(front.Out.data(), front.OutLen);
        if (!encrypted) crc = crc32_combine(crc, front.Crc, static_cast<z_off_t>(front.InLen));
        if (Plus.bytes_left) *Plus.bytes_left -= static_cast<uint64_t>(front.InLen);
        sender.Done += front.InLen;
        sender.Progress(&sender);
        spare.push_back(std::move(inFlight.front()));
        inFlight.pop_front();
    }
    // Blocks still queued are dropped with the pool's stop; none of their
    // output reaches the target.
    if (!encrypted) Crc = static_cast<uint32_t>(crc);
    if (total == 0 && Crc32Val == CRC_MASK) Crc32Val = 0;  // an empty input has CRC 0
    return !*cancel;
}

}  // namespace corvaline
