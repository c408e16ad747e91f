/*
 * Runs a worker thread that derives entries' keys ahead of the reading thread; one mutex and one
 * condition variable guard all shared state. FState tracks each entry as queued, running, done or
 * claimed. FResults is a ring of kWindow slots indexed by position mod kWindow; this is sound
 * because entries start only below FReader + kWindow. Take advances FReader and then does one of
 * three things: claims a queued entry for the caller, derives other entries while the wanted one
 * runs, or returns a finished result whose salt and strength match.
 */
#include "archive/crypto/Qblwzaesahead.h"

#include <algorithm>
#include <cstring>

namespace corvaline {

TWzAesKeysAhead::TWzAesKeysAhead(std::shared_ptr<const THmacSha1Key> Key, std::vector<int> Indexes,
                                 TSaltReader ReadSalt)
    : FKey(std::move(Key)),
      FIndexes(std::move(Indexes)),
      FReadSalt(std::move(ReadSalt)),
      FState(FIndexes.size(), ksQueued),
      FResults(kWindow) {
    // The worker starts last, once every member it reads is initialised.
    FWorker = std::thread([this] { Run(); });
}

TWzAesKeysAhead::~TWzAesKeysAhead() {
    {
        std::lock_guard<std::mutex> l(FLock);
        // FStop is set under the lock so a worker between its check and its wait cannot miss the
        // notification.
        FStop = true;
    }
    FChanged.notify_all();
    if (FWorker.joinable()) FWorker.join();
}

size_t TWzAesKeysAhead::NextStartable() {
    FNext = std::max(FNext, FReader);
    while (FNext < FIndexes.size() && FState[FNext] != ksQueued) ++FNext;
    // With FReader 10, only positions 10 to 265 may start.
    return FNext < FIndexes.size() && FNext < FReader + kWindow ? FNext : FIndexes.size();
}

bool TWzAesKeysAhead::RunNext(std::unique_lock<std::mutex>& l) {
    const size_t p = NextStartable();
    if (FStop || p >= FIndexes.size()) return false;
    FState[p] = ksRunning;
    l.unlock();
    TResult r;
    uint8_t strength = 0;
    try {
        // Salt reading and derivation run without the lock; an exception counts as failure.
        r.Ok = FReadSalt(FIndexes[p], strength, r.Salt) && r.Keys.Derive(*FKey, strength, r.Salt);
    } catch (...) {
        r.Ok = false;  // the reading thread derives them
    }
    l.lock();
    FResults[p % kWindow] = r;
    FState[p] = ksDone;
    FChanged.notify_all();
    return true;
}

void TWzAesKeysAhead::Run() {
    std::unique_lock<std::mutex> l(FLock);
    while (!FStop && FNext < FIndexes.size()) {
        if (!RunNext(l)) FChanged.wait(l);
    }
}

bool TWzAesKeysAhead::Take(int Index, uint8_t Strength, const uint8_t* Salt, TWzAesKeys& Keys) {
    const auto at = std::lower_bound(FIndexes.begin(), FIndexes.end(), Index);
    if (at == FIndexes.end() || *at != Index) return false;
    const auto p = static_cast<size_t>(at - FIndexes.begin());
    std::unique_lock<std::mutex> l(FLock);
    // An entry behind the reader has already been dropped.
    if (p < FReader) return false;  // asked for before: derive it here
    FReader = p;
    FChanged.notify_all();  // the window moved on
    if (FState[p] == ksQueued) {
        FState[p] = ksClaimed;
        return false;
    }
    // Rather than wait for the worker, derive a later entry meanwhile.
    while (FState[p] == ksRunning)
        if (!RunNext(l)) FChanged.wait(l);
    // A claimed entry was never derived by the worker.
    if (FState[p] != ksDone) return false;
    const TResult& r = FResults[p % kWindow];
    const int saltSize = WzAesSaltSize(Strength);
    if (!r.Ok || r.Keys.Strength != Strength || saltSize == 0 || std::memcmp(r.Salt, Salt, static_cast<size_t>(saltSize)) != 0)
        return false;
    Keys = r.Keys;
    return true;
}

}  // namespace corvaline
