// Deriving WinZip AES keys ahead of a reader on a worker thread.
//
// Each entry's keys cost 2,000 SHA-1 compressions per 20 bytes of key
// material, far more than deciphering and inflating a small entry. While
// the reading thread checks, deciphers and writes one entry, a worker
// derives the keys of the next ones from their salts with the password's
// HMAC key. The reading thread still reads every salt and verifier itself
// and checks every verifier and code: it uses a worker's keys only when
// they were derived from the very salt it read, for the strength it read.
//
// Both threads derive: an entry the worker has not started when the
// reading thread reaches it is the reading thread's (the worker skips it);
// while the worker derives the one the reading thread needs, the reading
// thread derives the next free one, as the worker would. The worker stays at most kWindow
// entries ahead, so memory stays bounded whatever the archive holds.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "archive/crypto/Qblpbkdf2.h"
#include "archive/crypto/Qblwzaes.h"

namespace corvaline {

class TWzAesKeysAhead {
public:
    static constexpr size_t kWindow = 256;

    // Reads the salt of entry Index on the worker thread: sets Strength
    // and fills Salt (WzAesSaltSize(Strength) bytes); false when it cannot.
    using TSaltReader = std::function<bool(int Index, uint8_t& Strength, uint8_t* Salt)>;

    // Starts the worker on the entries Indexes (ascending).
    TWzAesKeysAhead(std::shared_ptr<const THmacSha1Key> Key, std::vector<int> Indexes, TSaltReader ReadSalt);
    // Stops the worker (a derivation under way is finished) and joins it.
    ~TWzAesKeysAhead();
    TWzAesKeysAhead(const TWzAesKeysAhead&) = delete;
    TWzAesKeysAhead& operator=(const TWzAesKeysAhead&) = delete;

    // The keys of entry Index when the worker derived them from Salt for
    // Strength (waiting while it derives them). False: derive them here;
    // the worker leaves the entry alone. Entries before Index are dropped.
    bool Take(int Index, uint8_t Strength, const uint8_t* Salt, TWzAesKeys& Keys);
    // The HMAC key the worker uses.
    const THmacSha1Key& Key() const { return *FKey; }

private:
    // Claimed: the reading thread took it before the worker started it.
    enum TState : uint8_t { ksQueued, ksRunning, ksDone, ksClaimed };
    struct TResult {
        bool Ok = false;
        uint8_t Salt[wzAesMaxSaltSize] = {};
        TWzAesKeys Keys;
    };

    void Run();
    // Derives the next entry that may start, on the calling thread (the
    // lock is released meanwhile); false when none may.
    bool RunNext(std::unique_lock<std::mutex>& l);
    // The next entry the worker may start, from FNext on; FJobs.size()
    // when none may (with FLock held).
    size_t NextStartable();

    const std::shared_ptr<const THmacSha1Key> FKey;
    const std::vector<int> FIndexes;
    const TSaltReader FReadSalt;

    std::mutex FLock;
    std::condition_variable FChanged;
    std::vector<TState> FState;     // per entry
    std::vector<TResult> FResults;  // kWindow slots: entry p in slot p % kWindow
    size_t FNext = 0;               // where the worker looks for work
    size_t FReader = 0;             // the reading thread's entry: those before it are gone
    bool FStop = false;
    std::thread FWorker;
};

}  // namespace corvaline
