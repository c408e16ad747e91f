/*
 * Decodes whole Deflate entries on a background thread ahead of the extracting thread, and can
 * also derive WinZip AES keys ahead. The constructor starts Run. Run walks the jobs in order and
 * waits until the unpacked bytes held in FInFlight fit kBudget. It then decodes each entry with
 * positioned reads on the shared handle and queues one result per job under FLock. Take discards
 * results for indexes before the one asked for, waits for its own, and hands over the buffer only
 * when the entry's data position and sizes match the job; on false the caller decodes the entry
 * itself. FJobs and FAesJobs are searched by binary search, so both must be sorted by Index.
 */
#include "archive/reader/Qblinflateahead.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>

#include "archive/codecs/Qblinflate.h"
#include "archive/crypto/Qblwzaes.h"
#include "archive/format/Qblziprec.h"

namespace corvaline {

namespace {

// Count bytes at Offset, all of them, or false.
bool ReadAt(int Handle, int64_t Offset, void* Buffer, int64_t Count) {
    auto* p = static_cast<uint8_t*>(Buffer);
    int64_t done = 0;
    // pread may return fewer bytes than asked, so the loop resumes at Offset + done; end of file
    // (0) and any error other than EINTR give false.
    while (done < Count) {
        const ssize_t n =
            ::pread(Handle, p + done, static_cast<size_t>(Count - done), static_cast<off_t>(Offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += n;
    }
    return true;
}

}  // namespace

// For 1,000,000 unpacked bytes the packed size may be at most 1,000,000 + 125,000 + 1024 =
// 1,126,024 bytes.
bool TInflateAhead::Eligible(uint16_t Method, uint16_t Flags, int64_t PackedSize, int64_t UnpackedSize) {
    // Stored blocks add five bytes per 64 KiB: a packed size far beyond
    // the unpacked one is no Deflate stream of this entry.
    return Method == 8 && (Flags & (gpfEncrypted | 0x0040)) == 0 && PackedSize > 0 && UnpackedSize >= kMinEntry &&
           UnpackedSize <= kMaxEntry && PackedSize <= UnpackedSize + UnpackedSize / 8 + 1024;
}

bool TInflateAhead::Worthwhile() {
    // hardware_concurrency returns 0 when the count is unknown, which also counts as not
    // worthwhile.
    return std::thread::hardware_concurrency() > 1;
}

TInflateAhead::TInflateAhead(int Handle, int64_t ArchiveSize, std::vector<TJob> Jobs)
    : FHandle(Handle), FArchiveSize(ArchiveSize), FJobs(std::move(Jobs)) {
    FWorker = std::thread([this] { Run(); });
}

TInflateAhead::~TInflateAhead() {
    // The AES key helper goes first, since its callback reads FAesJobs and FHandle through this;
    // only then is the decoding worker stopped and joined.
    FAesAhead.reset();
    WipeString(FAesPassword);
    {
        std::lock_guard<std::mutex> l(FLock);
        FStop = true;
    }
    FChanged.notify_all();
    if (FWorker.joinable()) FWorker.join();
}

TInflateAhead::TResult TInflateAhead::Decode(const TJob& Job, std::vector<uint8_t>& Packed) {
    TResult r;
    r.Index = Job.Index;
    // Run charges Cost to FInFlight before calling; every early return leaves Ok false, so Run
    // gives the cost back.
    r.Cost = Job.UnpackedSize;
    try {
        uint8_t h[TLocalFileHeader::Size];
        if (!ReadAt(FHandle, Job.HeaderOffset, h, sizeof h) || GetLE32(h) != 0x04034B50) return r;
        // Data begin after the 30-byte header, the name (length at byte 26) and the extra area
        // (length at byte 28).
        const int64_t start = Job.HeaderOffset + TLocalFileHeader::Size + GetLE16(h + 26) + GetLE16(h + 28);
        // An entry reaching into the one decoded before is left to the
        // extracting thread: no byte is decoded twice here.
        if (Job.HeaderOffset < FDecodedEnd || start + Job.PackedSize > FArchiveSize) return r;
        // FDecodedEnd moves before the read, so an entry that fails here still blocks later
        // entries overlapping it.
        FDecodedEnd = start + Job.PackedSize;
        // The buffer only grows here; Run shrinks it again after a large entry.
        if (Packed.size() < static_cast<size_t>(Job.PackedSize)) Packed.resize(static_cast<size_t>(Job.PackedSize));
        if (!ReadAt(FHandle, start, Packed.data(), Job.PackedSize)) return r;
        r.Data.reset(new (std::nothrow) uint8_t[static_cast<size_t>(Job.UnpackedSize)]);
        if (!r.Data) return r;
        r.DataStart = start;
        r.Ok = qblInflateWhole(Packed.data(), Job.PackedSize, r.Data.get(), Job.UnpackedSize);
    } catch (...) {
        r.Ok = false;  // out of memory: the extracting thread decodes it
    }
    return r;
}

void TInflateAhead::Run() {
    std::vector<uint8_t> packed;
    for (;;) {
        TJob job;
        {
            std::unique_lock<std::mutex> l(FLock);
            if (FNext >= FJobs.size()) break;
            job = FJobs[FNext];
            // When nothing is in flight a job runs alone, so an entry larger than kBudget is still
            // decoded; otherwise the worker sleeps until Take or DropBefore returns budget.
            FChanged.wait(l, [&] { return FStop || FInFlight == 0 || FInFlight + job.UnpackedSize <= kBudget; });
            if (FStop) break;
            FInFlight += job.UnpackedSize;
        }
        TResult r = Decode(job, packed);
        if (!r.Ok) r.Data.reset();
        {
            std::lock_guard<std::mutex> l(FLock);
            ++FNext;
            // A failed result keeps its place in the queue but costs nothing, so Take still finds
            // an answer for that index.
            if (!r.Ok) {
                FInFlight -= r.Cost;
                r.Cost = 0;
            }
            try {
                FResults.push_back(std::move(r));
            } catch (...) {
                FInFlight -= r.Cost;  // not kept: the extracting thread decodes it
            }
        }
        FChanged.notify_all();
        // The packed buffer of one large entry is not kept for the rest.
        if (packed.capacity() > (1u << 20)) std::vector<uint8_t>().swap(packed);
    }
    {
        std::lock_guard<std::mutex> l(FLock);
        // Lets Take stop waiting once no further result can arrive.
        FFinished = true;
    }
    FChanged.notify_all();
}

void TInflateAhead::DropBefore(int Index) {
    // Caller holds FLock. Results for entries passed over by the extractor are discarded and their
    // cost returned to the budget.
    while (!FResults.empty() && FResults.front().Index < Index) {
        FInFlight -= FResults.front().Cost;
        FResults.pop_front();
    }
}

bool TInflateAhead::Take(int Index, int64_t DataStart, int64_t PackedSize, int64_t UnpackedSize,
                         std::unique_ptr<uint8_t[]>& Out) {
    // An index not in FJobs is never queued, so it is refused before any waiting.
    const auto job = std::lower_bound(FJobs.begin(), FJobs.end(), Index,
                                      [](const TJob& j, int i) { return j.Index < i; });
    if (job == FJobs.end() || job->Index != Index) return false;
    TResult r;
    {
        std::unique_lock<std::mutex> l(FLock);
        for (;;) {
            DropBefore(Index);
            if (!FResults.empty() || FFinished) break;
            // DropBefore may just have freed budget, so the worker is woken before this thread
            // sleeps.
            FChanged.notify_all();  // room for the worker, if it waited for it
            FChanged.wait(l);
        }
        // A later index at the front means this entry's result was dropped or never kept; that
        // later result stays queued for its own Take.
        if (FResults.empty() || FResults.front().Index != Index) return false;
        r = std::move(FResults.front());
        FResults.pop_front();
        FInFlight -= r.Cost;
    }
    FChanged.notify_all();
    // The caller's view of the entry must agree with what the worker decoded, else the buffer is
    // discarded.
    if (!r.Ok || r.DataStart != DataStart || job->PackedSize != PackedSize || job->UnpackedSize != UnpackedSize)
        return false;
    Out = std::move(r.Data);
    return true;
}

// ------------------------------------------------------------ AES keys

void TInflateAhead::StartAesKeys(const std::string& Password, std::vector<TAesJob> Jobs) {
    FAesAhead.reset();
    // With no password or fewer than two AES entries nothing runs ahead, and TakeAesKeys and
    // AesKey then find no helper.
    if (Password.empty() || Jobs.size() < 2) return;
    FAesPassword = Password;
    FAesJobs = std::move(Jobs);
    std::vector<int> indexes;
    indexes.reserve(FAesJobs.size());
    for (const TAesJob& j : FAesJobs) indexes.push_back(j.Index);
    FAesAhead = std::make_unique<TWzAesKeysAhead>(
        std::make_shared<const THmacSha1Key>(Password), std::move(indexes),
        [this](int Index, uint8_t& Strength, uint8_t* Salt) {
            // An index missing from FAesJobs or an unreadable salt makes the callback return
            // false.
            const auto j = std::lower_bound(FAesJobs.begin(), FAesJobs.end(), Index,
                                            [](const TAesJob& a, int i) { return a.Index < i; });
            return j != FAesJobs.end() && j->Index == Index && ReadAesSalt(j->HeaderOffset, Strength, Salt);
        });
}

bool TInflateAhead::ReadAesSalt(int64_t Offset, uint8_t& Strength, uint8_t* Salt) const {
    // As the extracting thread reads it: the 0x9901 field of the local
    // header, the salt right behind the header.
    uint8_t h[TLocalFileHeader::Size];
    if (!ReadAt(FHandle, Offset, h, sizeof h) || GetLE32(h) != 0x04034B50) return false;
    const int nameLen = GetLE16(h + 26), extraLen = GetLE16(h + 28);
    std::vector<uint8_t> extra(static_cast<size_t>(extraLen));
    const int64_t extraAt = Offset + TLocalFileHeader::Size + nameLen;
    if (!ReadAt(FHandle, extraAt, extra.data(), extraLen)) return false;
    TWzAesField field;
    bool found = false;
    for (int p = 0; p + 4 <= extraLen && !found;) {
        const int id = GetLE16(extra.data() + p), size = GetLE16(extra.data() + p + 2);
        if (p + 4 + size > extraLen) break;
        if (id == wzAesExtraID) found = ParseWzAesField(extra.data() + p + 4, size, field);
        p += 4 + size;
    }
    // A missing 0x9901 field or a salt size of 0 gives false, as does a salt reaching past the
    // archive's end.
    const int saltSize = found ? WzAesSaltSize(field.Strength) : 0;
    if (saltSize == 0 || extraAt + extraLen + saltSize > FArchiveSize) return false;
    Strength = field.Strength;
    return ReadAt(FHandle, extraAt + extraLen, Salt, saltSize);
}

bool TInflateAhead::TakeAesKeys(int Index, const std::string& Password, uint8_t Strength, const uint8_t* Salt,
                                TWzAesKeys& Keys) {
    // Keys derived ahead are handed out only for the password they were started with.
    return FAesAhead && Password == FAesPassword && FAesAhead->Take(Index, Strength, Salt, Keys);
}

const THmacSha1Key* TInflateAhead::AesKey(const std::string& Password) const {
    return FAesAhead && Password == FAesPassword ? &FAesAhead->Key() : nullptr;
}

}  // namespace corvaline
