#include "archive/codecs/Qbldeflate.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <random>
#include <string>

#include "archive/codecs/Qblinflate.h"
#include "decoders_fixture.h"
#include "platform/FileSys.h"

using namespace corvaline;
namespace fx = decoders_fixture;

namespace {

std::vector<uint8_t> Noise(size_t N, unsigned Seed) {
    std::mt19937 rng(Seed);
    std::vector<uint8_t> v(N);
    for (auto& b : v) b = static_cast<uint8_t>(rng());
    return v;
}

std::vector<uint8_t> Text(size_t N) {
    std::string s;
    while (s.size() < N) s += "[InternetShortcut]\r\nURL=http://www.example.com/page" + std::to_string(s.size() % 97) + "\r\n";
    s.resize(N);
    return {s.begin(), s.end()};
}

}  // namespace

// What the engine adds around zlib's deflate: the version check, the
// cancel byte, the CRC of consumed input (not for encrypted entries) and
// 64-bit counters; and the end of a busy stream.
TEST(Deflate, RecordAroundTheCompressor) {
    qbl_stream s;
    EXPECT_EQ(deflateInit2(s, 6, 8, -15, 8, 0, 73), QBL_VERSION_ERROR);
    EXPECT_EQ(deflateInit2(s, 42, 8, -15, 8, 0, QBL_STREAM_SIZE), QBL_STREAM_ERROR);
    EXPECT_EQ(s.state, nullptr);
    EXPECT_EQ(_deflate(s, QBL_NO_FLUSH), QBL_STREAM_ERROR);

    const std::vector<uint8_t> data = Text(100000);
    std::vector<uint8_t> out(200000);
    for (uint8_t encrypted : {0, 1}) {
        SCOPED_TRACE(int(encrypted));
        qbl_stream z;
        ASSERT_EQ(deflateInit2(z, ZLevels[dtDeflateN], 8, -15, 8, 0, QBL_STREAM_SIZE), QBL_OK);
        uint8_t cancel = 1;
        z.cancel = &cancel;
        z.encrypted = encrypted;
        z.crc = CRC_MASK;
        z.next_in = data.data();
        z.avail_in = static_cast<int32_t>(data.size());
        z.next_out = out.data();
        z.avail_out = static_cast<int32_t>(out.size());
        EXPECT_EQ(_deflate(z, QBL_NO_FLUSH), QBL_STREAM_ERROR);  // cancelled: nothing done
        EXPECT_EQ(z.avail_in, static_cast<int32_t>(data.size()));
        cancel = 0;
        EXPECT_EQ(_deflate(z, QBL_NO_FLUSH), QBL_OK);
        EXPECT_EQ(z.total_in, data.size());
        EXPECT_EQ(_deflateEnd(z), QBL_DATA_ERROR);  // still busy: released anyway
        EXPECT_EQ(z.state, nullptr);
        EXPECT_EQ(z.crc ^ CRC_MASK, encrypted ? 0u : fx::PlainCrc32(data.data(), data.size()));
    }
}

// The whole-buffer routines: round trips for every deflate type, the CRC
// register they return, stored blocks for dtDeflateS, the empty input,
// and failures on damaged data.
TEST(Deflate, BufferRoutines) {
    const std::vector<uint8_t> inputs[] = {{}, Text(10), Text(1000), Text(300000), Noise(70000, 1)};
    for (const auto& in : inputs) {
        for (TDeflateType t : {dtDeflateS, dtDeflateF, dtDeflateN, dtDeflateX}) {
            SCOPED_TRACE(std::to_string(in.size()) + " bytes, type " + std::to_string(t));
            std::vector<uint8_t> packed, back;
            uint32_t reg = qblCompress_BufToBuf(in.data(), static_cast<int64_t>(in.size()), packed, t);
            EXPECT_EQ(reg ^ CRC_MASK, fx::PlainCrc32(in.data(), in.size()));
            ASSERT_FALSE(packed.empty());
            if (t == dtDeflateS) {
                EXPECT_EQ((packed[0] >> 1) & 3, 0);  // a stored block
            }
            EXPECT_EQ(qblDecompress_BufToBuf(packed.data(), static_cast<int64_t>(packed.size()), back), CRC_MASK);
            EXPECT_TRUE(back == in);
        }
    }
    EXPECT_EQ(qblDecompress_String(qblCompress_String("hello, hello, hello", dtDeflateX)), "hello, hello, hello");

    std::vector<uint8_t> packed, back;
    const std::vector<uint8_t> text = Text(5000);
    qblCompress_BufToBuf(text.data(), static_cast<int64_t>(text.size()), packed, dtDeflateN);
    // A failed routine leaves no partial output behind.
    EXPECT_THROW(qblDecompress_BufToBuf(packed.data(), static_cast<int64_t>(packed.size()) / 2, back),
                 EStreamError);
    EXPECT_TRUE(back.empty());
    EXPECT_EQ(back.capacity(), 0u);
    packed[0] |= 6;  // block type 3
    EXPECT_THROW(qblDecompress_BufToBuf(packed.data(), static_cast<int64_t>(packed.size()), back), EStreamError);
    EXPECT_EQ(back.capacity(), 0u);
}

// Stream and file helpers: compressed when that is shorter, otherwise the
// input unchanged; the output rewound; no existing file overwritten.
TEST(Deflate, StreamAndFileHelpers) {
    const std::vector<uint8_t> text = Text(20000), noise = Noise(20000, 2);
    TMemoryStream32 in1, out1, in2, out2;
    in1.WriteBuffer(text.data(), 20000);
    in2.WriteBuffer(noise.data(), 20000);
    EXPECT_EQ(qblCompress_StreamToStream(&in1, &out1) ^ CRC_MASK, fx::PlainCrc32(text.data(), text.size()));
    EXPECT_LT(out1.Size(), 20000);
    EXPECT_EQ(out1.Position(), 0);
    qblCompress_StreamToStream(&in2, &out2);
    ASSERT_EQ(out2.Size(), 20000);
    EXPECT_TRUE(std::equal(noise.begin(), noise.end(), out2.Memory()));
    EXPECT_EQ(qblCompress_StreamToStream(nullptr, &out2), 0u);

    TMemoryStream32 restored;
    out1.SetPosition(0);
    EXPECT_EQ(qblDecompress_StreamToStream(&out1, &restored, out1.Size()), 20000);
    ASSERT_EQ(restored.Size(), 20000);
    EXPECT_TRUE(std::equal(text.begin(), text.end(), restored.Memory()));

    const std::string name = "/tmp/cv_deflate_" + std::to_string(::getpid());
    out1.SetPosition(0);
    EXPECT_EQ(qblDecompress_StreamToFile(&out1, name), 20000);
    out1.SetPosition(0);
    EXPECT_EQ(qblDecompress_StreamToFile(&out1, name), 0);  // exists: left alone
    TMemoryStream32 again;
    EXPECT_EQ(qblCompress_FileToStream(name, &again) ^ CRC_MASK, fx::PlainCrc32(text.data(), text.size()));
    EXPECT_EQ(qblCompress_FileToStream(name + ".missing", &again), 0u);
    ::unlink(name.c_str());
}
