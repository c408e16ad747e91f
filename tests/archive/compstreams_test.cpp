#include "archive/codecs/Qblcompstreams.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "archive/core/Qblgbls.h"
#include "archive/crypto/Qblcrypt.h"
#include "decoders_fixture.h"

using namespace corvaline;
namespace fx = decoders_fixture;

namespace {

// Text-like data with repeats and some noise.
std::vector<uint8_t> Sample(size_t N, unsigned Seed = 1) {
    std::mt19937 rng(Seed);
    std::vector<uint8_t> v;
    v.reserve(N);
    const std::string words[] = {"favorites ", "URL=http://", "example.org/", "[InternetShortcut]\r\n", "IconIndex=0"};
    while (v.size() < N) {
        const std::string& w = words[rng() % 5];
        v.insert(v.end(), w.begin(), w.end());
        if (rng() % 8 == 0) v.push_back(static_cast<uint8_t>(rng()));
    }
    v.resize(N);
    return v;
}

void Fill(TMemoryStream32& S, const std::vector<uint8_t>& Bytes) {
    if (!Bytes.empty()) S.WriteBuffer(Bytes.data(), static_cast<int64_t>(Bytes.size()));
    S.SetPosition(0);
}

std::vector<uint8_t> Content(TMemoryStream32& S) { return {S.Memory(), S.Memory() + S.Size()}; }

// Reads Size bytes back through a decompressing stream positioned at the
// compressed data, in reads of at most Block bytes.
std::vector<uint8_t> ReadBack(TStream& Source, int64_t Size, bool Deflate64 = false, int64_t Block = 32768,
                              const qbl_stream_plus& Plus = qbl_stream_plus()) {
    TDecompressStream d(Source, -15, Deflate64, Plus);
    std::vector<uint8_t> out(static_cast<size_t>(Size));
    for (int64_t done = 0; done < Size;) {
        const int64_t r = d.Read(out.data() + done, std::min(Block, Size - done));
        EXPECT_GT(r, 0);
        if (r <= 0) break;
        done += r;
    }
    return out;
}

}  // namespace

// Data pushed through a compressing stream and read back through a
// decompressing one is unchanged; CRC, counters and the bytes-left counter
// follow the input exactly, and progress is reported.
TEST(CompressionStreams, RoundTripKeepsDataCrcAndCounters) {
    for (size_t size : {size_t{0}, size_t{1}, size_t{65536}, size_t{65537}, size_t{3} << 20}) {
        SCOPED_TRACE(size);
        const std::vector<uint8_t> data = Sample(size, static_cast<unsigned>(size));
        TMemoryStream32 source, archive;
        Fill(source, data);
        archive.WriteBuffer("HEAD", 4);  // the data follows a header
        uint64_t left = 10'000'000;
        qbl_stream_plus plus;
        plus.bytes_left = &left;
        int progress = 0;
        uint64_t written;
        {
            TCompressStream packer(archive, dtDeflateN, -15, plus);
            packer.SetProgressEvent([&](TStream32*) { ++progress; });
            packer.CopyFrom(&source, 0);
            packer.Finish();
            EXPECT_EQ(packer.Strm().crc ^ CRC_MASK, fx::PlainCrc32(data.data(), data.size()));
            EXPECT_EQ(packer.Strm().total_in, size);
            EXPECT_EQ(packer.Seek(0, soCurrent), static_cast<int64_t>(size));
            written = packer.Strm().total_out;
        }
        EXPECT_EQ(left, 10'000'000 - size);
        EXPECT_GE(progress, size > 0 ? 1 : 0);
        EXPECT_EQ(archive.Size(), static_cast<int64_t>(4 + written));

        archive.Seek(4, soBeginning);
        EXPECT_TRUE(ReadBack(archive, static_cast<int64_t>(size)) == data);
        if (size > 0) {
            EXPECT_EQ(archive.Position(), archive.Size());
        }
    }
}

// Encrypted entries: the compressor leaves the CRC to the caller and
// enciphers its output; the decompressor deciphers before inflating.
TEST(CompressionStreams, EncryptedRoundTrip) {
    const std::vector<uint8_t> data = Sample(200000, 5);
    TMemoryStream32 source, archive;
    Fill(source, data);
    qbl_stream_plus plus;
    plus.encrypted = 1;
    plus.crc = 0x12345678;
    seed_keys("secret");
    {
        TCompressStream packer(archive, dtDeflateX, -15, plus);
        packer.CopyFrom(&source, 0);
        packer.Finish();
        EXPECT_EQ(packer.Strm().crc, 0x12345678u);
    }
    std::vector<uint8_t> plain;
    qblCompress_BufToBuf(data.data(), static_cast<int64_t>(data.size()), plain, dtDeflateX);
    ASSERT_EQ(archive.Size(), static_cast<int64_t>(plain.size()));
    EXPECT_NE(Content(archive), plain);

    seed_keys("secret");
    archive.SetPosition(0);
    EXPECT_TRUE(ReadBack(archive, static_cast<int64_t>(data.size()), false, 32768, plus) == data);
}

// End of data: an unwritten compressing stream still yields a complete
// empty Deflate stream; a decompressing stream leaves its source just
// behind the compressed data (also when it read further), and reports -5
// when the source ends first.
TEST(CompressionStreams, StreamEndsAndSourcePosition) {
    TMemoryStream32 empty;
    { TCompressStream packer(empty, dtDeflateN); }
    EXPECT_GT(empty.Size(), 0);
    empty.SetPosition(0);
    {
        TDecompressStream d(empty);
        uint8_t b[4];
        EXPECT_EQ(d.Read(b, 4), 0);  // nothing, and the end
        EXPECT_EQ(d.Strm().end_flag, 1);
    }

    // Method 8 data and a Deflate64 fixture entry, each followed by more bytes.
    const std::vector<uint8_t> data = Sample(100000, 9);
    std::vector<uint8_t> packed;
    qblCompress_BufToBuf(data.data(), static_cast<int64_t>(data.size()), packed, dtDeflateN);
    fx::Entry d64;
    for (const fx::Entry& e : fx::ReadEntries(fx::FixturePath("Zip.deflate64.zip")))
        if (e.Method == 9) d64 = e;
    struct Case {
        const std::vector<uint8_t>& Packed;
        const std::vector<uint8_t> Expected;
        bool Deflate64;
    } cases[] = {{packed, data, false}, {d64.Data, {}, true}};
    for (const Case& c : cases) {
        TMemoryStream32 archive;
        Fill(archive, c.Packed);
        archive.Seek(0, soEnd);
        archive.WriteBuffer("NEXT-ENTRY", 10);
        archive.SetPosition(0);
        const int64_t size = c.Deflate64 ? d64.UnpackedSize : static_cast<int64_t>(data.size());
        std::vector<uint8_t> out = ReadBack(archive, size, c.Deflate64);
        if (c.Deflate64) {
            EXPECT_EQ(fx::PlainCrc32(out.data(), out.size()), d64.Crc);
        } else {
            EXPECT_TRUE(out == c.Expected);
        }
        EXPECT_EQ(archive.Position(), static_cast<int64_t>(c.Packed.size()));

        // The same data cut short: the read reports that the source ran out.
        TMemoryStream32 cut;
        Fill(cut, std::vector<uint8_t>(c.Packed.begin(), c.Packed.begin() + c.Packed.size() / 2));
        TDecompressStream d(cut, -15, c.Deflate64);
        std::vector<uint8_t> whole(static_cast<size_t>(size));
        EXPECT_EQ(d.Read(whole.data(), size), QBL_BUF_ERROR);
    }
}

// Seeks: the compressing stream answers only its input count; the
// decompressing stream restarts at its data or skips forward.
TEST(CompressionStreams, Seeks) {
    const std::vector<uint8_t> data = Sample(50000, 3);
    TMemoryStream32 archive;
    archive.WriteBuffer("PK", 2);
    {
        TCompressStream packer(archive, dtDeflateF);
        packer.WriteBuffer(data.data(), 1000);
        EXPECT_EQ(packer.Seek(0, soCurrent), 1000);
        EXPECT_EQ(packer.Seek(0, soBeginning), -1);
        EXPECT_EQ(packer.Read(nullptr, 1), -1);
        EXPECT_THROW(packer.Seek(int64_t{1} << 33, soCurrent), ERangeError);
        packer.WriteBuffer(data.data() + 1000, static_cast<int64_t>(data.size()) - 1000);
    }
    archive.SetPosition(2);
    TDecompressStream d(archive);
    uint8_t b[100];
    EXPECT_EQ(d.Seek(20000, soCurrent), 20000);
    ASSERT_EQ(d.Read(b, 100), 100);
    EXPECT_TRUE(std::equal(b, b + 100, data.begin() + 20000));
    EXPECT_EQ(d.Seek(0, soBeginning), 0);
    ASSERT_EQ(d.Read(b, 100), 100);
    EXPECT_TRUE(std::equal(b, b + 100, data.begin()));
    EXPECT_EQ(d.Seek(30000, soBeginning), 30000);
    ASSERT_EQ(d.Read(b, 100), 100);
    EXPECT_TRUE(std::equal(b, b + 100, data.begin() + 30000));
    EXPECT_EQ(d.Write(b, 1), -1);
}

// Another writer may use the target between two writes (headers): each
// stream goes back to where it left the target.
TEST(CompressionStreams, TargetSharedBetweenWrites) {
    const std::vector<uint8_t> data = Sample(300000, 4);
    TMemoryStream32 archive;
    int64_t dataEnd;
    {
        TCompressStream packer(archive, dtDeflateN);
        packer.WriteBuffer(data.data(), 150000);
        archive.Seek(0, soEnd);
        archive.WriteBuffer("xx", 2);  // somebody appends ...
        archive.SetPosition(0);        // ... and moves away
        packer.WriteBuffer(data.data() + 150000, 150000);
        packer.Finish();
        dataEnd = archive.Position();
        EXPECT_EQ(dataEnd, static_cast<int64_t>(packer.Strm().total_out));
    }
    archive.SetPosition(0);
    EXPECT_TRUE(ReadBack(archive, static_cast<int64_t>(data.size())) == data);
}

// The cancel byte stops a compressed copy (left unfinished, result false)
// and a stored copy before their next chunk.
TEST(CompressionStreams, CancelStopsCopies) {
    const std::vector<uint8_t> data = Sample(1 << 20, 8);
    TMemoryStream32 source, packed;
    Fill(source, data);
    uint8_t cancel = 0;
    qbl_stream_plus plus;
    plus.cancel = &cancel;
    uint32_t crc = 0;
    int calls = 0;
    bool ok = qblCompressStreamProc(source, packed, plus, crc, dtDeflateN, [&](TStream32*) {
        if (++calls == 3) cancel = 1;
    });
    EXPECT_FALSE(ok);
    EXPECT_LT(source.Position(), static_cast<int64_t>(data.size()));  // the rest was not read
    packed.SetPosition(0);
    {
        TDecompressStream d(packed);
        std::vector<uint8_t> out(data.size());
        EXPECT_EQ(d.Read(out.data(), static_cast<int64_t>(out.size())), QBL_BUF_ERROR);  // no final block
    }

    cancel = 0;
    TMemoryStream32 stored;
    int chunks = 0;
    TStoreStream store(stored, 32, plus, &cancel, [&](TStream32* Sender) {
        EXPECT_EQ(Sender, &source);
        if (++chunks == 2) cancel = 1;
    });
    EXPECT_EQ(store.CopyStream(source), static_cast<int64_t>(data.size()));
    EXPECT_EQ(stored.Size(), 2 * TStoreStream::kCopyChunk);
}

// The whole-stream routine: CRC out, empty input, and a copy that the
// stored path and the CRC pass agree with.
TEST(CompressionStreams, CompressProcStoreAndCrcPasses) {
    const std::vector<uint8_t> data = Sample(250000, 2);
    const uint32_t expected = fx::PlainCrc32(data.data(), data.size());
    TMemoryStream32 source, packed;
    Fill(source, data);
    uint32_t crc = 0;
    uint64_t left = data.size();
    qbl_stream_plus plus;
    plus.bytes_left = &left;
    EXPECT_TRUE(qblCompressStreamProc(source, packed, plus, crc, dtDeflateN, nullptr));
    EXPECT_EQ(crc, expected);
    EXPECT_EQ(left, 0u);
    packed.SetPosition(0);
    EXPECT_TRUE(ReadBack(packed, static_cast<int64_t>(data.size())) == data);

    TMemoryStream32 none, packedNone;
    Crc32Val = CRC_MASK;
    EXPECT_TRUE(qblCompressStreamProc(none, packedNone, qbl_stream_plus(), crc, dtDeflateN, nullptr));
    EXPECT_EQ(crc, 0u);
    EXPECT_EQ(Crc32Val, 0u);
    packedNone.SetPosition(0);
    EXPECT_TRUE(ReadBack(packedNone, 0).empty());

    // Stored copy: CRC register and bytes-left; then the same encrypted,
    // where the register stays the global one and the bytes decipher back.
    TMemoryStream32 stored;
    left = data.size();
    {
        TStoreStream store(stored, 32, plus, nullptr, nullptr);
        EXPECT_EQ(store.CopyStream(source), static_cast<int64_t>(data.size()));
        EXPECT_EQ(store.Crc() ^ CRC_MASK, expected);
    }
    EXPECT_EQ(left, 0u);
    EXPECT_EQ(Content(stored), data);

    TMemoryStream32 cipher;
    qbl_stream_plus secret;
    secret.encrypted = 1;
    Crc32Val = 0xCAFEF00D;
    seed_keys("pw");
    {
        TStoreStream store(cipher, 32, secret, nullptr, nullptr);
        store.CopyStream(source);
        EXPECT_EQ(store.Crc(), 0xCAFEF00Du);
    }
    std::vector<uint8_t> back = Content(cipher);
    seed_keys("pw");
    qblDecodeBuf(back.data(), static_cast<int64_t>(back.size()));
    EXPECT_EQ(back, data);

    // CRC passes: the register, and the source rewound afterwards.
    source.SetPosition(777);
    EXPECT_EQ(CalcStreamCRC32(source, 0, qbl_stream_plus()) ^ CRC_MASK, expected);
    EXPECT_EQ(source.Position(), 0);
    TMemoryStream32 abc;
    Fill(abc, {'a', 'b', 'c'});
    EXPECT_EQ(CalcStreamCRC16(abc, 3, qbl_stream_plus()), 0x9738u);
}
