#include "archive/codecs/Qbllegacy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "decoders_fixture.h"
#include "support/sha256.h"

using namespace corvaline;
namespace fx = decoders_fixture;

namespace {

// Packs values least significant bit first, as the legacy formats do.
class BitWriter {
public:
    BitWriter& Put(uint32_t Value, int Bits) {
        for (int i = 0; i < Bits; ++i) {
            if (count_ % 8 == 0) bytes_.push_back(0);
            bytes_.back() |= static_cast<uint8_t>(((Value >> i) & 1) << (count_ % 8));
            ++count_;
        }
        return *this;
    }
    BitWriter& Bytes(std::initializer_list<uint8_t> B) {
        for (uint8_t b : B) Put(b, 8);
        return *this;
    }
    const std::vector<uint8_t>& Data() const { return bytes_; }

private:
    std::vector<uint8_t> bytes_;
    int count_ = 0;
};

struct Decoded {
    TLegacyResult Result;
    std::vector<uint8_t> Out;
    int64_t LargestBlock = 0;
    int64_t LargestRead = 0;
};

// Decodes Data with the decoder for Method/Flags, feeding the input in
// pieces of at most Piece bytes.
Decoded Decode(uint16_t Method, uint16_t Flags, int64_t Size, const std::vector<uint8_t>& Data,
               int64_t Piece = LEGACY_BLOCK_SIZE) {
    Decoded d;
    size_t at = 0;
    auto source = [&](uint8_t* Buf, int64_t Count) -> int64_t {
        d.LargestRead = std::max(d.LargestRead, Count);
        int64_t n = std::min<int64_t>({Count, Piece, static_cast<int64_t>(Data.size() - at)});
        std::copy_n(Data.begin() + static_cast<ptrdiff_t>(at), n, Buf);
        at += static_cast<size_t>(n);
        return n;
    };
    auto sink = [&](const uint8_t* Buf, int64_t Count) {
        d.LargestBlock = std::max(d.LargestBlock, Count);
        d.Out.insert(d.Out.end(), Buf, Buf + Count);
        return true;
    };
    d.Result = qblLegacyDecode(Method, Flags, Size, source, sink);
    return d;
}

}  // namespace

// Every Shrunk, Reduced and Imploded entry of the fixture archives decodes
// to the known payload, with the CRC of its header.
TEST(LegacyDecoders, FixtureEntriesDecodeExactly) {
    int decoded = 0;
    for (const char* archive : {"Zip.shrink.zip", "Zip.reduce1.zip", "Zip.reduce2.zip", "Zip.reduce3.zip",
                                "Zip.reduce4.zip", "Zip.implode.zip"}) {
        for (const fx::Entry& e : fx::ReadEntries(fx::FixturePath(archive))) {
            if (e.Method < 1 || e.Method > 6) continue;
            SCOPED_TRACE(std::string(archive) + " " + e.Name);
            Decoded d = Decode(e.Method, e.Flags, e.UnpackedSize, e.Data);
            EXPECT_EQ(d.Result, lrOk) << LegacyResultText(d.Result);
            // Input arriving in small odd pieces decodes the same.
            EXPECT_EQ(Decode(e.Method, e.Flags, e.UnpackedSize, e.Data, 777).Out, d.Out);
            ASSERT_EQ(d.Out.size(), e.UnpackedSize);
            EXPECT_EQ(testsupport::Sha256Hex(d.Out.data(), d.Out.size()), fx::ExpectedSha256(e.UnpackedSize));
            EXPECT_EQ(fx::PlainCrc32(d.Out.data(), d.Out.size()), e.Crc);
            EXPECT_LE(d.LargestBlock, LEGACY_BLOCK_SIZE);
            EXPECT_LE(d.LargestRead, LEGACY_BLOCK_SIZE);
            ++decoded;
        }
    }
    EXPECT_EQ(decoded, 16);
}

// Hand-made streams for each decoder error, and a valid one to show that
// the helpers build streams the decoders accept.
TEST(LegacyDecoders, CorruptStreamsGiveTheirCodes) {
    // A Shrunk stream of the codes 'A' 'B' 257 decodes to "ABAB".
    BitWriter valid;
    valid.Put('A', 9).Put('B', 9).Put(257, 9);
    // A code that is neither defined nor the next one to be defined.
    BitWriter undefinedCode;
    undefinedCode.Put('A', 9).Put(300, 9);
    // The escape 256 followed by an unknown sub-code.
    BitWriter badEscape;
    badEscape.Put('A', 9).Put(256, 9).Put(3, 9);
    // "AB" defines 257, 257 defines 258; a partial clear frees both (they
    // are leaves), so the next code 'C' redefines 257 as 257 + 'C', a
    // string that contains itself: using it must end in "Stack overflow".
    BitWriter cycle;
    cycle.Put('A', 9).Put('B', 9).Put(257, 9).Put(256, 9).Put(2, 9).Put('C', 9).Put(257, 9);
    // Reduced: a follower set of 33 members.
    BitWriter bigSet;
    bigSet.Put(33, 6);
    // Imploded, two trees of 64 codes of 16 bits each, all starting with a
    // 0 bit; a distance code starting with 1 walks into an undefined node.
    BitWriter undefinedNode;
    undefinedNode.Bytes({0x03, 0xFF, 0xFF, 0xFF, 0xFF, 0x03, 0xFF, 0xFF, 0xFF, 0xFF});
    undefinedNode.Put(0, 1).Put(0, 6).Put(1, 1).Put(0, 16);
    // Tree descriptions that do not add up to 64 values, or over-subscribe.
    BitWriter shortTree, overfullTree;
    shortTree.Bytes({0x02, 0xFF, 0xFF, 0xFF});
    overfullTree.Bytes({0x03, 0xF0, 0xF0, 0xF0, 0xF0});

    struct Case {
        const char* Name;
        uint16_t Method;
        uint16_t Flags;
        int64_t Size;
        const BitWriter& Stream;
        TLegacyResult Expected;
    } cases[] = {
        {"valid shrink", 1, 0, 4, valid, lrOk},
        {"undefined code", 1, 0, 100, undefinedCode, lrBadBlock},
        {"bad escape", 1, 0, 100, badEscape, lrBadBlock},
        {"self-referencing string", 1, 0, 100, cycle, lrStackOverflow},
        {"follower set too big", 2, 0, 100, bigSet, lrBadBlock},
        {"undefined tree node", 6, 0, 100, undefinedNode, lrAmbiguousTree},
        {"tree too short", 6, 0, 100, shortTree, lrAmbiguousTree},
        {"tree over-subscribed", 6, 0, 100, overfullTree, lrAmbiguousTree},
        {"input ends early", 1, 0, 5, valid, lrInputEnded},
        {"unknown method", 7, 0, 5, valid, lrUnsupported},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Decoded d = Decode(c.Method, c.Flags, c.Size, c.Stream.Data());
        EXPECT_EQ(d.Result, c.Expected) << LegacyResultText(d.Result);
        EXPECT_LE(static_cast<int64_t>(d.Out.size()), c.Size);
    }
    std::vector<uint8_t> abab = Decode(1, 0, 4, valid.Data()).Out;
    EXPECT_EQ(std::string(abab.begin(), abab.end()), "ABAB");
}

// The callbacks steer the decoder: a sink that says stop ends it, and an
// exception from the source passes through after the bytes decoded so far
// have reached the sink.
TEST(LegacyDecoders, CallbacksStopAndThrow) {
    auto entries = fx::ReadEntries(fx::FixturePath("Zip.shrink.zip"));
    const fx::Entry& e = entries[1];  // TEST.EXE, Shrunk
    Decoded whole = Decode(e.Method, e.Flags, e.UnpackedSize, e.Data);
    ASSERT_EQ(whole.Result, lrOk);

    int blocks = 0;
    auto stopAfterOne = [&](const uint8_t*, int64_t) { return ++blocks < 1; };
    size_t at = 0;
    auto all = [&](uint8_t* Buf, int64_t Count) -> int64_t {
        int64_t n = std::min<int64_t>(Count, static_cast<int64_t>(e.Data.size() - at));
        std::copy_n(e.Data.begin() + static_cast<ptrdiff_t>(at), n, Buf);
        at += static_cast<size_t>(n);
        return n;
    };
    EXPECT_EQ(qblUnshrink(all, stopAfterOne, e.UnpackedSize), lrStopped);
    EXPECT_EQ(blocks, 1);

    at = 0;
    int calls = 0;
    auto failing = [&](uint8_t* Buf, int64_t Count) -> int64_t {
        if (++calls == 3) throw std::runtime_error("read failed");
        int64_t n = std::min<int64_t>(Count, 4000);
        std::copy_n(e.Data.begin() + static_cast<ptrdiff_t>(at), n, Buf);
        at += static_cast<size_t>(n);
        return n;
    };
    std::vector<uint8_t> got;
    auto collect = [&](const uint8_t* Buf, int64_t Count) {
        got.insert(got.end(), Buf, Buf + Count);
        return true;
    };
    EXPECT_THROW(qblUnshrink(failing, collect, e.UnpackedSize), std::runtime_error);
    ASSERT_GT(got.size(), 0u);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), whole.Out.begin()));
}

// Damaged and truncated copies of every fixture entry never crash, hang or
// produce more than the expected size; they end with one of the results.
TEST(LegacyDecoders, MutatedInputsStayBounded) {
    std::mt19937 rng(20240611);
    int runs = 0;
    for (const char* archive : {"Zip.shrink.zip", "Zip.reduce1.zip", "Zip.reduce3.zip", "Zip.implode.zip"}) {
        for (const fx::Entry& e : fx::ReadEntries(fx::FixturePath(archive))) {
            if (e.Method < 1 || e.Method > 6) continue;
            for (int i = 0; i < 40; ++i) {
                std::vector<uint8_t> data = e.Data;
                switch (i % 4) {
                case 0:  // a few flipped bytes anywhere
                case 1:
                    for (int k = 0; k < 1 + i % 5; ++k)
                        data[rng() % data.size()] ^= static_cast<uint8_t>(1 + rng() % 255);
                    break;
                case 2:  // damage in the tables at the start
                    data[rng() % std::min<size_t>(data.size(), 64)] = static_cast<uint8_t>(rng());
                    break;
                default:  // cut short
                    data.resize(rng() % data.size());
                    break;
                }
                Decoded d = Decode(e.Method, e.Flags, e.UnpackedSize, data, 1 + rng() % 40000);
                EXPECT_LE(d.Out.size(), e.UnpackedSize);
                EXPECT_LE(d.LargestBlock, LEGACY_BLOCK_SIZE);
                if (i % 4 == 3) {
                    EXPECT_NE(d.Result, lrOk);
                }
                ++runs;
            }
        }
    }
    EXPECT_EQ(runs, 400);
}
