/*
 * Checks the stream classes by what they produce: chunked copying with its message pump, cancel
 * flag and read or write errors, the progress event, memory-stream capacity, seeks and growth,
 * file save and load, the decompression item list, file and handle streams, and the framework copy
 * helpers. Tests build data with Pattern and Fill and compare whole contents through Content.
 * PumpHook sets a message pump on the global Application for one test, which the CopyFrom tests
 * use to count chunks and to cancel mid-copy.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <numeric>
#include <string>
#include <vector>

#include "archive/core/Qblstreams.h"

using namespace corvaline;

namespace {

// Bytes vary with position and, through i >> 8, with each 256-byte block, so a shifted or repeated
// block shows in a comparison; e.g. i = 300 gives 9300 + 1 = 9301, stored as 9301 mod 256 = 85.
std::vector<uint8_t> Pattern(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 31 + (i >> 8));
    return v;
}

// A memory stream that holds `bytes`, positioned at 0.
void Fill(TMemoryStream32& s, const std::vector<uint8_t>& bytes) {
    // An empty vector skips the write; the rewind lets the stream be read from its start.
    if (!bytes.empty()) s.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
    s.SetPosition(0);
}

// Uses Size(), not the capacity, so spare allocated bytes never enter a comparison.
std::vector<uint8_t> Content(TMemoryStream32& s) {
    return std::vector<uint8_t>(s.Memory(), s.Memory() + s.Size());
}

// Installs a message pump for one test and removes it afterwards.
struct PumpHook {
    explicit PumpHook(std::function<void()> f) { Application->OnProcessMessages = std::move(f); }
    // The pump is global state, so it is cleared for the tests that follow.
    ~PumpHook() { Application->OnProcessMessages = nullptr; }
};

std::string TempName(const char* tag) {
    // The process id keeps scratch files of test processes running at once apart.
    return std::string("/tmp/cvstream_") + tag + "_" + std::to_string(::getpid());
}

}  // namespace

// ---------------------------------------------------------------- CopyFrom
TEST(TStream32CopyFrom, CountZeroCopiesWholeSourceFromItsStart) {
    TMemoryStream32 src, dst, empty;
    Fill(src, Pattern(150000));
    src.SetPosition(1234);  // ignored: count 0 rewinds
    EXPECT_EQ(dst.CopyFrom(&src, 0), 150000);
    EXPECT_EQ(Content(dst), Pattern(150000));

    TMemoryStream32 dst2;
    EXPECT_EQ(dst2.CopyFrom(&empty, 0), 0);
    EXPECT_EQ(dst2.Size(), 0);
}

TEST(TStream32CopyFrom, PumpsMessagesBeforeEachChunkAndStopsOnCancel) {
    TMemoryStream32 src, dst;
    // 3 * 61440 + 10 bytes make four chunks, and a pump runs before each one.
    Fill(src, Pattern(3 * 61440 + 10));
    uint8_t cancel = 0;
    dst.SetCancelPtr(&cancel);
    int pumps = 0;
    PumpHook hook([&] {
        if (++pumps == 2) cancel = 1;  // the user cancels during the second pump
    });
    EXPECT_EQ(dst.CopyFrom(&src, 3 * 61440 + 10), 3 * 61440 + 10);  // count asked for
    // Two pumps and one written chunk: the cancel set in the second pump stops the copy before the
    // second chunk is written.
    EXPECT_EQ(pumps, 2);
    EXPECT_EQ(dst.Size(), 61440);  // only the first chunk
}

TEST(TStream32CopyFrom, CancelAlreadySetWritesNothing) {
    TMemoryStream32 src, dst;
    Fill(src, Pattern(1000));
    uint8_t cancel = 1;
    dst.SetCancelPtr(&cancel);
    // With the flag already set, nothing is written, yet the count asked for is still returned.
    EXPECT_EQ(dst.CopyFrom(&src, 1000), 1000);
    EXPECT_EQ(dst.Size(), 0);
}

TEST(TStream32CopyFrom, ShortSourceRaisesReadErrorAfterEarlierChunks) {
    TMemoryStream32 src, dst;
    Fill(src, Pattern(100000));
    try {
        // The first 61440-byte chunk is copied; the second needs 61440 more bytes but only 38560
        // remain, so the read fails.
        dst.CopyFrom(&src, 150000);
        FAIL() << "no read error";
    } catch (const EReadError& e) {
        EXPECT_EQ(e.Message, "Stream read error");
    }
    EXPECT_EQ(dst.Size(), 61440);  // the first chunk stays written
}

TEST(TStream32CopyFrom, ShortTargetRaisesWriteError) {
    TMemoryStream32 src;
    Fill(src, Pattern(10));
    TCustomMemoryStream32 fixed;  // a fixed block accepts no writes
    try {
        fixed.CopyFrom(&src, 10);
        FAIL() << "no write error";
    } catch (const EWriteError& e) {
        EXPECT_EQ(e.Message, "Stream write error");
    }
}

TEST(TStream32Progress, FiresTheSendersActiveEventAndCopyFromInstallsIt) {
    TMemoryStream32 src, dst;
    Fill(src, Pattern(10));
    std::vector<TStream32*> seen;
    dst.OnProgress = [&](TStream32* s) { seen.push_back(s); };
    dst.CopyFrom(&src, 0);
    // The source now carries the target's event; Progress fires the
    // sender's event, whichever stream calls it.
    TMemoryStream32 other;
    // other has no event of its own, yet src's event fires with src as the sender.
    other.Progress(&src);
    other.Progress(&other);  // no active event: nothing
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], &src);
}

// ------------------------------------------------------------ memory streams
TEST(TMemoryStream32, CapacityRoundsToBlocksExceptZeroAndCurrentSize) {
    TMemoryStream32 m;
    m.SetCapacity(1);
    // One byte rounds up to one 8192-byte block; 8193 bytes need two, 16384.
    EXPECT_EQ(m.Capacity(), 8192);
    m.SetCapacity(8193);
    EXPECT_EQ(m.Capacity(), 16384);
    m.SetCapacity(0);
    EXPECT_EQ(m.Capacity(), 0);

    std::vector<uint8_t> data = Pattern(100);
    m.WriteBuffer(data.data(), 100);
    EXPECT_EQ(m.Capacity(), 8192);
    m.SetCapacity(100);  // equal to the current size: not rounded
    EXPECT_EQ(m.Capacity(), 100);
    EXPECT_EQ(Content(m), data);

    std::vector<uint8_t> big = Pattern(20000);
    m.WriteBuffer(big.data(), 20000);
    EXPECT_EQ(m.Size(), 20100);
    // 20100 bytes need three blocks: 3 * 8192 = 24576.
    EXPECT_EQ(m.Capacity(), 24576);
}

TEST(TMemoryStream32, ReadsAndSeeksBehaveAtTheEdges) {
    TMemoryStream32 m;
    Fill(m, Pattern(10));
    uint8_t b[20];
    EXPECT_EQ(m.Seek(-3, soEnd), 7);
    EXPECT_EQ(m.Read(b, 20), 3);  // at most Size - Position
    EXPECT_EQ(m.Read(b, 5), 0);
    m.Seek(-20, soCurrent);
    // Seeking before the start is not clamped; the position stays negative.
    EXPECT_EQ(m.Position(), -10);
    EXPECT_EQ(m.Read(b, 5), 0);  // negative position
    m.SetPosition(2);
    EXPECT_EQ(m.Read(b, -1), 0);
    // Writing past the end leaves a zero-filled gap.
    m.SetPosition(12);
    uint8_t x = 7;
    m.WriteBuffer(&x, 1);
    EXPECT_EQ(m.Size(), 13);
    EXPECT_EQ(m.Memory()[10], 0);
    EXPECT_EQ(m.Memory()[12], 7);
    m.SetSize(5);
    EXPECT_EQ(m.Size(), 5);
    // Shrinking below the position pulls the position back to the new size.
    EXPECT_EQ(m.Position(), 5);
}

TEST(TMemoryStream32, GrowthFailureRaisesTheStreamError) {
    TMemoryStream32 m;
    try {
        m.SetSize(int64_t{1} << 62);
        FAIL() << "grew to 4 EiB";
    } catch (const EStreamError& e) {
        EXPECT_EQ(e.Message, "Out of memory while expanding memory stream");
    }
    // The failed growth leaves the stream as it was.
    EXPECT_EQ(m.Size(), 0);
}

TEST(TMemoryStream32, SavesToAndLoadsFromFiles) {
    const std::string name = TempName("mem");
    TMemoryStream32 m;
    Fill(m, Pattern(70000));
    m.SaveToFile(name);
    TMemoryStream32 back;
    back.LoadFromFile(name);
    EXPECT_EQ(Content(back), Pattern(70000));
    EXPECT_EQ(back.Position(), 0);
    ::unlink(name.c_str());
    // Once the file is unlinked, loading it fails to open; a missing folder makes saving fail to
    // create.
    EXPECT_THROW(back.LoadFromFile(name), EFOpenError);
    EXPECT_THROW(m.SaveToFile("/nonexistent-dir/x"), EFCreateError);
}

TEST(TDecompMemoryStream, KeepsItemsAndCutsLongNames) {
    TDecompMemoryStream m;
    m.AddItem({0x12345678u, 5, 0, "a.url"});
    m.AddItem({1u, 7, 5, std::string(300, 'n')});
    ASSERT_EQ(m.Count(), 2);
    EXPECT_EQ(m.GetFileDate(0), 0x12345678u);
    EXPECT_EQ(m.GetFileSize(1), 7);
    EXPECT_EQ(m.GetFileOffset(1), 5);
    EXPECT_EQ(m.GetFileName(1).size(), 255u);
    // Indexes out of range in either direction give empty defaults instead of throwing.
    EXPECT_EQ(m.GetFileName(2), "");
    EXPECT_EQ(m.GetFileSize(-1), 0);
    uint8_t x = 1;
    m.WriteBuffer(&x, 1);
    m.ClearMemory();
    EXPECT_EQ(m.Count(), 0);
    EXPECT_EQ(m.Size(), 0);
}

// -------------------------------------------------------------- file streams
TEST(TFileStream32, FailureLeavesNegativeHandleWithoutThrowing) {
    // A failed open neither throws nor leaves a usable stream: reads, writes and size all give 0.
    TFileStream32 f("/nonexistent-dir/file", fmOpenRead);
    EXPECT_LT(f.Handle(), 0);
    EXPECT_NE(f.OpenError(), 0);
    uint8_t b[4] = {};
    EXPECT_EQ(f.Read(b, 4), 0);
    EXPECT_EQ(f.Write(b, 4), 0);
    EXPECT_EQ(f.GetSize(), 0);
}

TEST(TFileStream32, CreateTruncatesAndSizesAre64Bit) {
    const std::string name = TempName("big");
    {
        TFileStream32 f(name, fmCreate);
        ASSERT_TRUE(f.IsOpen());
        std::vector<uint8_t> data = Pattern(1000);
        f.WriteBuffer(data.data(), 1000);
    }
    {
        TFileStream32 f(name, fmCreate);  // truncates
        EXPECT_EQ(f.GetSize(), 0);
        const int64_t five = int64_t{5} << 30;  // sparse: no real disk use
        // A size past 4 GiB shows that sizes and offsets are not cut to 32 bits.
        f.SetSize(five);
        EXPECT_EQ(f.GetSize(), five);
        const uint8_t tail[3] = {1, 2, 3};
        EXPECT_EQ(f.Seek(five - 3, soBeginning), five - 3);
        f.WriteBuffer(tail, 3);
    }
    {
        TFileStream32 f(name, fmOpenRead | fmShareDenyWrite);
        ASSERT_TRUE(f.IsOpen());
        uint8_t back[3] = {};
        f.Seek(-3, soEnd);
        f.ReadBuffer(back, 3);
        EXPECT_EQ(back[2], 3);
        // A read-only stream refuses writes by returning 0, not by throwing.
        EXPECT_EQ(f.Write(back, 3), 0);  // read-only
    }
    ::unlink(name.c_str());
}

TEST(THandleStream32, NeverClosesItsHandle) {
    const std::string name = TempName("handle");
    TFileStream32 f(name, fmCreate);
    ASSERT_TRUE(f.IsOpen());
    { THandleStream32 h(f.Handle()); }
    uint8_t x = 9;
    // The write succeeds after the handle stream is gone, so its destruction left the handle open.
    EXPECT_EQ(f.Write(&x, 1), 1);
    ::unlink(name.c_str());
}

// -------------------------------------------------------- framework copies
TEST(FrameworkCopies, CopyFromPositionAndRewindTarget) {
    TMemoryStream32 src, dst;
    Fill(src, Pattern(130000));
    src.SetPosition(30000);
    // The copy starts at src's position: 130000 - 30000 = 100000 bytes arrive, and dst is rewound.
    TStreamToQBLStream(src, dst);
    EXPECT_EQ(dst.Size(), 100000);
    EXPECT_EQ(dst.Position(), 0);
    EXPECT_EQ(dst.Memory()[0], Pattern(130000)[30000]);

    TMemoryStream32 out;
    src.SetPosition(129990);
    QBLStreamToTStream(src, out, 1000);  // only what remains
    EXPECT_EQ(out.Size(), 10);
    EXPECT_EQ(out.Position(), 0);
}

TEST(FrameworkCopies, TargetIsRewoundAlsoOnAnException) {
    // A target that accepts one chunk and then fails.
    struct Failing : TMemoryStream32 {
        int64_t Write(const void* b, int64_t n) override {
            // Refuses writes once the first 61440-byte chunk is in, so the copy fails on its
            // second chunk.
            if (Size() >= 61440) return 0;
            return TMemoryStream32::Write(b, n);
        }
    } target;
    TMemoryStream32 src;
    Fill(src, Pattern(200000));
    EXPECT_THROW(QBLStreamToTStream(src, target, 200000), EWriteError);
    EXPECT_EQ(target.Position(), 0);
}
