// Small Deflate entries are inflated whole in one call; whatever that call
// does not decode to exactly the declared size goes the streaming way and
// is judged as before: a size that lies or a damaged stream fails the
// entry and leaves no file, and the entries beside it are not harmed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "archive/codecs/Qblinflate.h"
#include "archive/reader/Qblunzip.h"
#include "support/reader_util.h"

using namespace corvaline;
using namespace readertest;

namespace {

void PatchUnpackedSize(BuiltZip& z, const std::string& name, int delta) {
    auto patch = [&](size_t at) {
        uint32_t v = 0;
        for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(z.Bytes[at + i]);
        v += static_cast<uint32_t>(delta);
        for (int i = 0; i < 4; ++i) z.Bytes[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    patch(z.DataOffsets[0] - name.size() - 30 + 22);  // local header
    patch(z.CentralOffset + 24);                       // central header
}

}  // namespace

TEST(InflateWhole, DecodesOnlyToExactlyTheDeclaredSize) {
    const std::string data = WordText(5000, 1);
    const std::string packed = RawDeflate(data);
    auto in = reinterpret_cast<const uint8_t*>(packed.data());
    std::vector<uint8_t> out(data.size() + 1);
    EXPECT_TRUE(qblInflateWhole(in, static_cast<int64_t>(packed.size()), out.data(), 5000));
    EXPECT_EQ(std::string(out.begin(), out.begin() + 5000), data);
    EXPECT_FALSE(qblInflateWhole(in, static_cast<int64_t>(packed.size()), out.data(), 4999));
    EXPECT_FALSE(qblInflateWhole(in, static_cast<int64_t>(packed.size()), out.data(), 5001));
    EXPECT_FALSE(qblInflateWhole(in, static_cast<int64_t>(packed.size()) / 2, out.data(), 5000));
    EXPECT_FALSE(qblInflateWhole(in, 0, out.data(), 5000));
}

TEST(InflateWhole, EntriesThatDoNotFitAreJudgedAsBefore) {
    const std::string small = WordText(7000, 2);
    const std::string large = WordText(300 * 1024, 3);  // beyond one block: streamed
    struct Case {
        const char* Name;
        int SizeDelta;      // added to the declared unpacked size of a.url
        bool DamageStream;  // a byte of a.url's packed data flipped
        bool Passes;
    } cases[] = {
        {"as written", 0, false, true},
        {"declared a byte short", -1, false, false},
        // The stream ends before the declared size, with every byte its
        // CRC covers: the data are whole, as the streaming way judges it.
        {"declared a byte more", 1, false, true},
        {"a damaged stream", 0, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        BuiltZip z = BuildZip({{"a.url", small}, {"big.txt", large}});
        if (c.SizeDelta) PatchUnpackedSize(z, "a.url", c.SizeDelta);
        if (c.DamageStream) z.Bytes[z.DataOffsets[0] + 40] ^= 0x55;
        TempDir dir;
        Spit(dir.Path / "a.zip", z.Bytes);
        TUnZip unzip;
        std::vector<std::pair<std::string, bool>> ends;
        unzip.SetArchiveFile((dir.Path / "a.zip").string());
        unzip.SetExtractDir((dir.Path / "dest").string());
        unzip.FileSpec().Add("*");
        unzip.OnEnd = [&](TComponent*, const std::string& n, bool pass) { ends.emplace_back(n, pass); };
        unzip.Extract();
        ASSERT_EQ(ends.size(), 2u);
        EXPECT_EQ(ends[0].second, c.Passes);
        EXPECT_TRUE(ends[1].second);
        EXPECT_EQ(fs::exists(dir.Path / "dest/a.url"), c.Passes);
        if (c.Passes) {
            EXPECT_EQ(Slurp(dir.Path / "dest/a.url"), small);
        }
        EXPECT_EQ(Slurp(dir.Path / "dest/big.txt"), large);
    }
}
