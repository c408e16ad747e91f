// One input deflated in blocks on several threads: the joined stream must
// inflate to the input at every size around the block ends, carry the
// input's CRC, count progress and bytes-left as the single compressor does,
// encipher in order, stop on cancel, pass write failures on, and keep only
// a few blocks in memory; with one thread the bytes are the single
// compressor's.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "archive/codecs/Qblcompstreams.h"
#include "archive/codecs/Qblpardeflate.h"
#include "archive/crypto/Qblcrypt.h"
// After the engine's headers: zlib's macros would rename its routines.
#include <zlib.h>

using namespace corvaline;

namespace {

// Every test here passes this block size to the engine, so the sizes below are counted in blocks
// and land just around block ends.
constexpr int64_t kBlock = 64 << 10;

// The generator is seeded from n, so the same kind and size always give the same bytes. "random"
// barely compresses, "text" repeats line shapes across blocks, and any other kind is left as n
// zero bytes.
std::string Data(const std::string& kind, size_t n) {
    std::mt19937 rng(static_cast<unsigned>(n) + 7);
    std::string s(n, '\0');
    if (kind == "random") {
        for (auto& c : s) c = static_cast<char>(rng());
    } else if (kind == "text") {
        std::string text;
        while (text.size() < n) text += "line " + std::to_string(rng() % 5000) + " of a backup\n";
        // The text is built to at least n bytes and then cut to exactly n.
        s = text.substr(0, n);
    }  // "zeros" stays as it is
    return s;
}

// Raw inflate; fails the test unless the data end exactly with the stream.
std::string Inflate(const std::string& packed) {
    z_stream z{};
    // Window bits of -15 select raw deflate with no zlib header or trailer, which is the form the
    // engine writes.
    EXPECT_EQ(inflateInit2(&z, -15), Z_OK);
    std::string out;
    char buf[1 << 16];
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
    z.avail_in = static_cast<uInt>(packed.size());
    int r;
    // Each call fills at most the 64 KiB buffer. The loop runs while zlib reports progress and
    // stops on the stream end or an error, such as a stream that is cut short.
    do {
        z.next_out = reinterpret_cast<Bytef*>(buf);
        z.avail_out = sizeof buf;
        r = inflate(&z, Z_NO_FLUSH);
        // The bytes produced by this call are the buffer size minus what is still free.
        out.append(buf, sizeof buf - z.avail_out);
    } while (r == Z_OK);
    EXPECT_EQ(r, Z_STREAM_END);
    // Leftover input means the joined stream ended before all of its bytes were read.
    EXPECT_EQ(z.avail_in, 0u) << "bytes after the final block";
    inflateEnd(&z);
    return out;
}

// Copies the whole written size from the start of the memory, whatever the stream's position.
std::string Contents(TMemoryStream32& s) { return std::string(reinterpret_cast<char*>(s.Memory()), s.Size()); }

struct TRun {
    std::string Packed;
    uint32_t Crc = 0;
    bool Ok = false;
    uint64_t BytesLeft = 0;
    std::vector<int64_t> Progress;
};

// The counter starts at startLeft and the engine lowers it by the input it reads. plus is taken by
// value so that a caller's other fields are kept while bytes_left points into the result. Progress
// records the input position at each report.
TRun Deflate(const std::string& input, int threads, qbl_stream_plus plus = {}, uint64_t startLeft = 1 << 30) {
    TMemoryStream32 in, out;
    in.WriteBuffer(input.data(), static_cast<int64_t>(input.size()));
    TRun r;
    r.BytesLeft = startLeft;
    plus.bytes_left = &r.BytesLeft;
    r.Ok = qblParDeflateStream(in, out, plus, r.Crc, dtDeflateN,
                               [&r](TStream32* s) { r.Progress.push_back(s->Position()); }, threads, kBlock);
    r.Packed = Contents(out);
    return r;
}

// Standard CRC-32 of the whole input, started from 0, to check the engine's CRC against.
uint32_t ZCrc(const std::string& s) {
    return static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
}

}  // namespace

TEST(ParDeflate, JoinedStreamInflatesAtEveryBlockBoundary) {
    const size_t B = kBlock;
    for (const char* kind : {"random", "text", "zeros"}) {
        // Covers an empty input, one byte, a block end approached from below, hit exactly and
        // passed, a whole multiple, and a multiple plus 7.
        for (size_t size : {size_t{0}, size_t{1}, B - 1, B, B + 1, 3 * B, 3 * B + 7}) {
            for (int threads : {2, 3}) {
                SCOPED_TRACE(std::string(kind) + " " + std::to_string(size) + " on " + std::to_string(threads));
                const std::string input = Data(kind, size);
                const TRun r = Deflate(input, threads);
                EXPECT_TRUE(r.Ok);
                EXPECT_EQ(Inflate(r.Packed), input);
                EXPECT_EQ(r.Crc, ZCrc(input));
                // For 3 * B + 7 = 196615 bytes, the counter ends at 1073741824 - 196615 =
                // 1073545209.
                EXPECT_EQ(r.BytesLeft, (uint64_t{1} << 30) - size);
                // One report per block, the input done so far, to the end.
                const size_t blocks = std::max<size_t>((size + B - 1) / B, 1);
                ASSERT_EQ(r.Progress.size(), blocks);
                for (size_t i = 0; i < blocks; ++i) EXPECT_EQ(r.Progress[i], static_cast<int64_t>(std::min(size, (i + 1) * B)));
            }
        }
    }
}

TEST(ParDeflate, DictionariesKeepTheRatioOfOneCompressor) {
    // Text that repeats across block ends compresses as well as in one stream.
    const std::string input = Data("text", 40 * kBlock);
    std::vector<uint8_t> one;
    qblCompress_BufToBuf(reinterpret_cast<const uint8_t*>(input.data()), static_cast<int64_t>(input.size()), one,
                         dtDeflateN);
    const TRun r = Deflate(input, 2);
    // The joined stream may be at most 1% larger than one stream over the same text.
    EXPECT_LT(static_cast<double>(r.Packed.size()), 1.01 * static_cast<double>(one.size()));
}

TEST(ParDeflate, OneThreadOrASmallInputGivesTheSingleCompressorsBytes) {
    const std::string input = Data("text", 5 * kBlock + 3);
    // zlib in one call, level 6, raw: the single compressor's output.
    std::vector<uint8_t> ref;
    qblCompress_BufToBuf(reinterpret_cast<const uint8_t*>(input.data()), static_cast<int64_t>(input.size()), ref,
                         dtDeflateN);
    const std::string single(ref.begin(), ref.end());
    // These are globals shared with every other test. No check here returns early, so the restore
    // at the end always runs.
    const int64_t savedMin = qblParDeflateMinInput, savedBlock = qblParDeflateBlockSize;
    qblParDeflateBlockSize = kBlock;
    auto run = [&input](int threads) {
        TMemoryStream32 in, out;
        in.WriteBuffer(input.data(), static_cast<int64_t>(input.size()));
        uint32_t crc = 0;
        EXPECT_TRUE(qblCompressStreamProc(in, out, qbl_stream_plus(), crc, dtDeflateN, nullptr, -15, threads));
        EXPECT_EQ(crc, ZCrc(input));
        return Contents(out);
    };
    // A minimum one byte above the input keeps the input below it, so even four threads take the
    // single path.
    qblParDeflateMinInput = static_cast<int64_t>(input.size()) + 1;
    EXPECT_EQ(run(1), single);
    EXPECT_EQ(run(4), single) << "below the minimum size";
    // With no minimum, four threads split the input. The bytes then differ from the single
    // compressor's but must still inflate to the input.
    qblParDeflateMinInput = 0;
    EXPECT_EQ(run(1), single);
    const std::string parallel = run(4);
    EXPECT_NE(parallel, single);
    EXPECT_EQ(Inflate(parallel), input);
    qblParDeflateMinInput = savedMin;
    qblParDeflateBlockSize = savedBlock;
}

TEST(ParDeflate, EncryptedOutputIsEncipheredInOrderAndTheCrcLeftAlone) {
    const std::string input = Data("random", 4 * kBlock + 100) + Data("text", 3 * kBlock);
    // The keys are seeded the same way before compressing and again before deciphering.
    // Deciphering the whole output as one run only works if the blocks were enciphered in output
    // order.
    seed_keys("secret");
    qbl_stream_plus plus;
    plus.encrypted = 1;
    uint32_t crc = 0x12345678;
    TMemoryStream32 in, out;
    in.WriteBuffer(input.data(), static_cast<int64_t>(input.size()));
    ASSERT_TRUE(qblParDeflateStream(in, out, plus, crc, dtDeflateN, nullptr, 3, kBlock));
    // The preset value must come back unchanged when the output is encrypted.
    EXPECT_EQ(crc, 0x12345678u);
    std::string packed = Contents(out);
    seed_keys("secret");
    qblDecodeBuf(packed.data(), static_cast<int64_t>(packed.size()));
    EXPECT_EQ(Inflate(packed), input);
}

TEST(ParDeflate, CancelStopsWritingAndReturnsFalse) {
    const std::string input = Data("text", 30 * kBlock);
    uint8_t cancel = 0;
    qbl_stream_plus plus;
    plus.cancel = &cancel;
    TMemoryStream32 in, out;
    in.WriteBuffer(input.data(), static_cast<int64_t>(input.size()));
    int reports = 0;
    uint32_t crc = 0;
    const bool ok = qblParDeflateStream(in, out, plus, crc, dtDeflateN,
                                        [&](TStream32*) {
                                            // The cancel is raised from inside the second block's
                                            // report. A third report would mean a block was
                                            // written after it.
                                            if (++reports == 2) cancel = 1;
                                        },
                                        2, kBlock);
    EXPECT_FALSE(ok);
    EXPECT_EQ(reports, 2) << "no block is written after the cancel";
}

namespace {

// Fails every write once Limit bytes are written, as a full disk does.
class TFullDisk : public TMemoryStream32 {
public:
    explicit TFullDisk(int64_t Limit) : FLimit(Limit) {}
    int64_t Write(const void* Buffer, int64_t Count) override {
        // Refusing the write, with nothing added, stands for a full disk. The engine must turn
        // this into EWriteError.
        if (Size() + Count > FLimit) return 0;
        return TMemoryStream32::Write(Buffer, Count);
    }

private:
    int64_t FLimit;
};

// Notes how far reading ran ahead of the input done.
class TWatchedInput : public TMemoryStream32 {
public:
    int64_t* Done = nullptr;
    int64_t MaxAhead = 0;
    int64_t Read(void* Buffer, int64_t Count) override {
        const int64_t n = TMemoryStream32::Read(Buffer, Count);
        // Done must point at a live counter before the first read. The distance is the read
        // position minus the input last reported as done.
        MaxAhead = std::max(MaxAhead, Position() - *Done);
        return n;
    }
};

}  // namespace

TEST(ParDeflate, AFailingWriteIsPassedOnAfterTheWorkersStop) {
    const std::string input = Data("random", 20 * kBlock);
    TMemoryStream32 in;
    in.WriteBuffer(input.data(), static_cast<int64_t>(input.size()));
    TFullDisk out(3 * kBlock);
    uint32_t crc = 0;
    EXPECT_THROW(qblParDeflateStream(in, out, qbl_stream_plus(), crc, dtDeflateN, nullptr, 2, kBlock), EWriteError);
    // Refused writes add nothing, so the output never passes the limit.
    EXPECT_LE(out.Size(), 3 * kBlock);
}

TEST(ParDeflate, OnlyTwoBlocksPerWorkerAreReadAhead) {
    const std::string input = Data("text", 64 * kBlock);
    TWatchedInput in;
    in.WriteBuffer(input.data(), static_cast<int64_t>(input.size()));
    int64_t done = 0;
    in.Done = &done;
    TMemoryStream32 out;
    uint32_t crc = 0;
    ASSERT_TRUE(qblParDeflateStream(in, out, qbl_stream_plus(), crc, dtDeflateN,
                                    [&done](TStream32* s) { done = s->Position(); }, 3, kBlock));
    // With 3 threads the reader may run at most 6 blocks, 393216 bytes, past the last reported
    // position.
    EXPECT_LE(in.MaxAhead, 2 * 3 * kBlock);
    EXPECT_EQ(Inflate(Contents(out)), input);
}
