#include "archive/codecs/Qblinflate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "archive/codecs/Qbldeflate.h"
#include "archive/codecs/Qblinflate64.h"
#include "decoders_fixture.h"
#include "support/sha256.h"

using namespace corvaline;
namespace fx = decoders_fixture;

namespace {

// Writes a Deflate bit stream: fields least significant bit first,
// Huffman codes most significant bit first.
class DeflateWriter {
public:
    DeflateWriter& Bits(uint32_t Value, int Count) {
        for (int i = 0; i < Count; ++i) Bit((Value >> i) & 1);
        return *this;
    }
    DeflateWriter& Code(uint32_t Code, int Length) {
        for (int i = Length - 1; i >= 0; --i) Bit((Code >> i) & 1);
        return *this;
    }
    // A code of the fixed literal/length alphabet.
    DeflateWriter& FixedLit(unsigned Sym) {
        if (Sym < 144) return Code(0x30 + Sym, 8);
        if (Sym < 256) return Code(0x190 + Sym - 144, 9);
        if (Sym < 280) return Code(Sym - 256, 7);
        return Code(0xC0 + Sym - 280, 8);
    }
    DeflateWriter& FixedDist(unsigned Sym) { return Code(Sym, 5); }
    DeflateWriter& FixedHeader(bool Last) { return Bits(Last ? 1 : 0, 1).Bits(1, 2); }
    DeflateWriter& Stored(const std::vector<uint8_t>& Data, bool Last) {
        Bits(Last ? 1 : 0, 1).Bits(0, 2);
        while (count_ % 8) Bit(0);
        Bits(static_cast<uint32_t>(Data.size()), 16).Bits(static_cast<uint32_t>(~Data.size()) & 0xFFFF, 16);
        for (uint8_t b : Data) Bits(b, 8);
        return *this;
    }
    const std::vector<uint8_t>& Data() const { return bytes_; }

private:
    void Bit(uint32_t B) {
        if (count_ % 8 == 0) bytes_.push_back(0);
        bytes_.back() |= static_cast<uint8_t>(B << (count_ % 8));
        ++count_;
    }
    std::vector<uint8_t> bytes_;
    size_t count_ = 0;
};

struct Inflated {
    int Result = 0;  // the last result of _inflate
    std::vector<uint8_t> Out;
    int64_t InLeft = 0;  // input bytes not consumed at the end
};

// Inflates Data through the engine's routines, feeding input in pieces of
// InPiece bytes and offering output room of OutPiece bytes per call.
Inflated Inflate(const std::vector<uint8_t>& Data, bool Deflate64, size_t InPiece = 65536,
                 size_t OutPiece = 65536, size_t Limit = size_t{1} << 26) {
    Inflated res;
    qbl_stream s;
    EXPECT_EQ(inflateInit_(s, -15, QBL_STREAM_SIZE, Deflate64), QBL_OK);
    std::vector<uint8_t> room(OutPiece);
    size_t fed = 0;
    static const uint8_t none = 0;
    s.next_in = &none;
    for (int guard = 0; guard < 10000000; ++guard) {
        if (s.avail_in == 0 && fed < Data.size()) {
            size_t n = std::min(InPiece, Data.size() - fed);
            s.next_in = Data.data() + fed;
            s.avail_in = static_cast<int32_t>(n);
            fed += n;
        }
        s.next_out = room.data();
        s.avail_out = static_cast<int32_t>(room.size());
        res.Result = _inflate(s, QBL_NO_FLUSH);
        res.Out.insert(res.Out.end(), room.data(), s.next_out);
        if (res.Result == QBL_STREAM_END || (res.Result < 0 && (res.Result != QBL_BUF_ERROR || fed == Data.size())))
            break;
        if (res.Out.size() > Limit) break;
    }
    res.InLeft = static_cast<int64_t>(Data.size() - fed) + s.avail_in;
    EXPECT_EQ(s.total_out, res.Out.size());
    EXPECT_EQ(inflateEnd(s), QBL_OK);
    return res;
}

std::string Str(const std::vector<uint8_t>& V) { return std::string(V.begin(), V.end()); }

}  // namespace

// The Deflate64 entries of the fixture decode to the known payloads,
// however the input and output are cut into pieces.
TEST(Inflate, Deflate64FixtureEntries) {
    int decoded = 0;
    for (const fx::Entry& e : fx::ReadEntries(fx::FixturePath("Zip.deflate64.zip"))) {
        if (e.Method != 9) continue;
        SCOPED_TRACE(e.Name);
        for (auto [in, out] : {std::pair<size_t, size_t>{65536, 65536}, {1, 100000}, {7, 3}, {4096, 1}}) {
            if (out == 1 && e.UnpackedSize > 20000) continue;  // keep the byte-wise run short
            Inflated r = Inflate(e.Data, true, in, out);
            EXPECT_EQ(r.Result, QBL_STREAM_END);
            EXPECT_EQ(r.InLeft, 0);
            ASSERT_EQ(r.Out.size(), e.UnpackedSize);
            EXPECT_EQ(testsupport::Sha256Hex(r.Out.data(), r.Out.size()), fx::ExpectedSha256(e.UnpackedSize));
            EXPECT_EQ(fx::PlainCrc32(r.Out.data(), r.Out.size()), e.Crc);
        }
        ++decoded;
    }
    EXPECT_EQ(decoded, 3);
}

// Length code 285 and distance codes 30/31 have their Deflate64 meaning,
// and the same fixed block means something else to plain Deflate.
TEST(Inflate, Deflate64LengthsAndDistances) {
    // 'a', then length 285 with 16 extra bits, distance 1.
    auto longMatch = [](uint32_t Extra) {
        DeflateWriter w;
        w.FixedHeader(true).FixedLit('a').FixedLit(285).Bits(Extra, 16).FixedDist(0).FixedLit(256);
        return w.Data();
    };
    EXPECT_EQ(Str(Inflate(longMatch(0), true).Out), "aaaa");
    Inflated big = Inflate(longMatch(65535), true);
    EXPECT_EQ(big.Result, QBL_STREAM_END);
    EXPECT_EQ(big.Out, std::vector<uint8_t>(1 + 65538, 'a'));

    // 65,536 bytes in two stored blocks, then a match 65,536 bytes back:
    // distance code 31 with extra value 16,383.
    std::vector<uint8_t> first(65535), second(1);
    for (size_t i = 0; i < first.size(); ++i) first[i] = static_cast<uint8_t>(i * 7 + i / 251);
    second[0] = 0x5A;
    DeflateWriter far;
    far.Stored(first, false).Stored(second, false);
    far.FixedHeader(true).FixedLit(258).FixedDist(31).Bits(16383, 14).FixedLit(256);
    Inflated r = Inflate(far.Data(), true);
    ASSERT_EQ(r.Result, QBL_STREAM_END);
    ASSERT_EQ(r.Out.size(), 65536u + 4);
    EXPECT_TRUE(std::equal(r.Out.begin() + 65536, r.Out.end(), first.begin()));
    // One byte further back is beyond the window.
    DeflateWriter tooFar;
    tooFar.Stored(first, false).FixedHeader(true).FixedLit(258).FixedDist(31).Bits(16383, 14).FixedLit(256);
    EXPECT_EQ(Inflate(tooFar.Data(), true).Result, QBL_DATA_ERROR);

    // 'x', code 285, then 28 zero bits: plain Deflate reads a 258-byte
    // match at distance 1 and the end of the block; Deflate64 reads 16
    // extra bits (length 3), distance 1 and the end. Both modes in turn.
    DeflateWriter both;
    both.FixedHeader(true).FixedLit('x').FixedLit(285).Bits(0, 28);
    for (int round = 0; round < 2; ++round) {
        Inflated plain = Inflate(both.Data(), false);
        EXPECT_EQ(plain.Result, QBL_STREAM_END);
        EXPECT_EQ(plain.Out, std::vector<uint8_t>(259, 'x'));
        EXPECT_EQ(plain.InLeft, 2);  // the padding after the end stays unread
        Inflated wide = Inflate(both.Data(), true);
        EXPECT_EQ(wide.Result, QBL_STREAM_END);
        EXPECT_EQ(Str(wide.Out), "xxxx");
        EXPECT_EQ(wide.InLeft, 0);
    }
}

// Header checks that differ between the modes, the empty stream, and the
// corrupt streams both modes reject.
TEST(Inflate, BlockHeadersAndCorruptData) {
    // A dynamic block announcing 31 distance codes (HDIST field 30) that
    // decodes to "aa": literal/length codes 'a' and end of block (1 bit
    // each), one distance code; code-length codes for 1 and 18.
    DeflateWriter hdist;
    hdist.Bits(1, 1).Bits(2, 2).Bits(0, 5).Bits(30, 5).Bits(14, 4);
    for (int i = 0; i < 18; ++i) hdist.Bits(i == 2 || i == 17 ? 1 : 0, 3);  // order 16,17,18,0,...,1
    auto one = [&] { hdist.Code(0, 1); };
    auto zeros = [&](unsigned N) { hdist.Code(1, 1).Bits(N - 11, 7); };
    zeros(97), one(), zeros(138), zeros(20), one();  // 257 literal/length lengths
    one(), zeros(30);                                 // 31 distance lengths
    hdist.Code(0, 1).Code(0, 1).Code(1, 1);           // 'a' 'a' end
    EXPECT_EQ(Inflate(hdist.Data(), false).Result, QBL_DATA_ERROR);
    Inflated wide = Inflate(hdist.Data(), true);
    EXPECT_EQ(wide.Result, QBL_STREAM_END);
    EXPECT_EQ(Str(wide.Out), "aa");

    // A final fixed block holding only the end code: nothing, and the end.
    DeflateWriter empty;
    empty.FixedHeader(true).FixedLit(256);
    for (bool mode : {false, true}) {
        Inflated r = Inflate(empty.Data(), mode);
        EXPECT_EQ(r.Result, QBL_STREAM_END);
        EXPECT_TRUE(r.Out.empty());
    }

    DeflateWriter badType, badStored, farBack, dist30, truncated;
    badType.Bits(1, 1).Bits(3, 2).Bits(0, 16);
    badStored.Bits(1, 1).Bits(0, 2).Bits(0, 5).Bits(5, 16).Bits(5, 16);
    farBack.FixedHeader(true).FixedLit('a').FixedLit(257).FixedDist(1).FixedLit(256);
    dist30.FixedHeader(true).FixedLit('a').FixedLit(257).FixedDist(30).Bits(0, 14).FixedLit(256);
    truncated.FixedHeader(true).FixedLit('a').FixedLit('b');
    struct Case {
        const char* Name;
        const DeflateWriter& Stream;
        bool Deflate64;
        int Expected;
    } cases[] = {
        {"block type 3", badType, true, QBL_DATA_ERROR},
        {"block type 3 (Deflate)", badType, false, QBL_DATA_ERROR},
        {"stored length check", badStored, true, QBL_DATA_ERROR},
        {"distance before the start", farBack, true, QBL_DATA_ERROR},
        {"distance code 30 in Deflate", dist30, false, QBL_DATA_ERROR},
        {"input ends early", truncated, true, QBL_BUF_ERROR},
        {"input ends early (Deflate)", truncated, false, QBL_BUF_ERROR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(Inflate(c.Stream.Data(), c.Deflate64).Result, c.Expected);
    }
}

// The zlib-style entry points: version check, window range, state errors,
// finish semantics and reset.
TEST(Inflate, EntryPointContracts) {
    qbl_stream s;
    EXPECT_EQ(inflateInit_(s, -15, 73, true), QBL_VERSION_ERROR);
    EXPECT_EQ(inflateInit_(s, -16, QBL_STREAM_SIZE, false), QBL_STREAM_ERROR);
    EXPECT_EQ(inflateInit_(s, -16, QBL_STREAM_SIZE, true), QBL_STREAM_ERROR);
    EXPECT_EQ(inflateInit_(s, -6, QBL_STREAM_SIZE, true), QBL_STREAM_ERROR);
    EXPECT_EQ(s.state, nullptr);
    EXPECT_EQ(_inflate(s, QBL_NO_FLUSH), QBL_STREAM_ERROR);
    EXPECT_EQ(inflateEnd(s), QBL_STREAM_ERROR);

    DeflateWriter w;
    w.FixedHeader(true).FixedLit('h').FixedLit('i').FixedLit(256);
    std::vector<uint8_t> data = w.Data();
    for (bool mode : {false, true}) {
        ASSERT_EQ(inflateInit_(s, -15, QBL_STREAM_SIZE, mode), QBL_OK);
        uint8_t out[8];
        s.next_in = nullptr;
        s.next_out = out;
        s.avail_out = sizeof out;
        EXPECT_EQ(_inflate(s, QBL_NO_FLUSH), QBL_STREAM_ERROR);  // no input pointer
        // Finish with too little input: not the end, so a buffer error.
        s.next_in = data.data();
        s.avail_in = 1;
        EXPECT_EQ(_inflate(s, QBL_FINISH), QBL_BUF_ERROR);
        s.avail_in = static_cast<int32_t>(data.size()) - 1;
        EXPECT_EQ(_inflate(s, QBL_FINISH), QBL_STREAM_END);
        EXPECT_EQ(s.total_out, 2u);
        EXPECT_EQ(_inflate(s, QBL_NO_FLUSH), QBL_STREAM_END);  // stays at the end
        // After a reset the same data decodes again from the start.
        EXPECT_EQ(inflateReset(s), QBL_OK);
        EXPECT_EQ(s.total_in, 0u);
        s.next_in = data.data();
        s.avail_in = static_cast<int32_t>(data.size());
        s.next_out = out;
        s.avail_out = sizeof out;
        EXPECT_EQ(_inflate(s, QBL_NO_FLUSH), QBL_STREAM_END);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 2), "hi");
        EXPECT_EQ(inflateEnd(s), QBL_OK);
        EXPECT_EQ(s.state, nullptr);
    }
}

// The own decoder in plain Deflate mode against streams that zlib made,
// over data that exercises literals, short and long matches, stored,
// fixed and dynamic blocks: its tables and both of its loops must agree
// with every stream.
TEST(Inflate, OwnDecoderReadsZlibStreams) {
    std::mt19937 rng(7);
    std::vector<std::vector<uint8_t>> inputs;
    inputs.emplace_back();                       // empty
    inputs.emplace_back(1, 'q');                 // one byte
    inputs.emplace_back(300000, 'z');            // one long run
    std::vector<uint8_t> text;
    const char* words[] = {"alpha ", "beta ", "gamma ", "delta\n", "epsilon ", "zeta, ", "eta; "};
    while (text.size() < 400000) {
        const char* w = words[rng() % 7];
        text.insert(text.end(), w, w + std::char_traits<char>::length(w));
        if (rng() % 50 == 0)
            for (int k = 0; k < 20; ++k) text.push_back(static_cast<uint8_t>(rng()));
    }
    inputs.push_back(text);
    std::vector<uint8_t> noise(200000);
    for (auto& b : noise) b = static_cast<uint8_t>(rng() % 256);
    inputs.push_back(noise);  // mostly stored blocks

    for (size_t i = 0; i < inputs.size(); ++i) {
        for (TDeflateType type : {dtDeflateS, dtDeflateF, dtDeflateX}) {
            SCOPED_TRACE("input " + std::to_string(i) + " type " + std::to_string(type));
            std::vector<uint8_t> packed;
            qblCompress_BufToBuf(inputs[i].data(), static_cast<int64_t>(inputs[i].size()), packed, type);
            for (auto [inPiece, outPiece] : {std::pair<uint32_t, uint32_t>{65536, 65536}, {13, 1000}}) {
                TInflate64 own(false, 15);
                own.Reset();
                std::vector<uint8_t> out;
                const uint8_t* in = packed.data();
                size_t left = packed.size();
                std::vector<uint8_t> room(outPiece);
                int r = QBL_OK;
                while (r == QBL_OK) {
                    uint32_t avail = static_cast<uint32_t>(std::min<size_t>(left, inPiece));
                    uint32_t before = avail;
                    uint8_t* o = room.data();
                    uint32_t oavail = outPiece;
                    r = own.Inflate(in, avail, o, oavail, QBL_NO_FLUSH);
                    left -= before - avail;
                    out.insert(out.end(), room.data(), o);
                }
                EXPECT_EQ(r, QBL_STREAM_END);
                EXPECT_EQ(left, 0u);
                EXPECT_TRUE(out == inputs[i]);
            }
        }
    }
}

// Damaged Deflate64 data never crashes, hangs or overruns: every run ends
// with a result, and output stays within what the data could describe.
TEST(Inflate, MutatedDeflate64StaysBounded) {
    std::mt19937 rng(99);
    int runs = 0;
    for (const fx::Entry& e : fx::ReadEntries(fx::FixturePath("Zip.deflate64.zip"))) {
        if (e.Method != 9) continue;
        for (int i = 0; i < 100; ++i) {
            std::vector<uint8_t> data = e.Data;
            if (i % 3 == 2) {
                data.resize(rng() % data.size());
            } else {
                for (int k = 0; k < 1 + i % 4; ++k) {
                    size_t at = i % 3 == 0 ? rng() % std::min<size_t>(data.size(), 100) : rng() % data.size();
                    data[at] ^= static_cast<uint8_t>(1 + rng() % 255);
                }
            }
            Inflated r = Inflate(data, true, 1 + rng() % 70000, 1 + rng() % 70000, size_t{1} << 24);
            EXPECT_TRUE(r.Result == QBL_STREAM_END || r.Result == QBL_DATA_ERROR || r.Result == QBL_BUF_ERROR)
                << r.Result;
            ++runs;
        }
    }
    EXPECT_EQ(runs, 300);
}
