// The library decoders (BZip2, LZMA with and without its end marker, xz,
// Zstandard): whole streams fed in awkward pieces decode exactly; cut and
// damaged streams never end as complete; dictionaries and windows beyond
// the caps are refused before anything is allocated. Through the reader:
// archives of each method extract byte-exact, and a capped, damaged, cut,
// overlong or PPMd entry fails with its report and leaves no file.
#include <bzlib.h>
#include <gtest/gtest.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <random>
#include <string>
#include <vector>

#include "archive/codecs/Qblcodec.h"
#include "archive/core/Err_msgs.h"
#include "archive/reader/Qblunzip.h"
#include "support/reader_util.h"

using namespace corvaline;
using namespace readertest;

namespace {

// Seed 11 makes the payload identical on every run. The 4000 URL lines compress well and the 30000
// random bytes hardly at all, so each codec sees both kinds of data.
std::string Payload() {
    std::mt19937 rng(11);
    std::string s;
    for (int i = 0; i < 4000; ++i) s += "URL=https://example.org/" + std::to_string(rng() % 500) + "\r\n";
    for (int i = 0; i < 30000; ++i) s += static_cast<char>(rng());
    return s;
}

std::string BZip2(const std::string& s) {
    // Room for bzip2's worst case, which is about 1% more than the input plus 600 bytes; 700 is
    // used here.
    std::string out(s.size() + s.size() / 100 + 700, '\0');
    unsigned len = static_cast<unsigned>(out.size());
    // Block size 9, verbosity 0, and work factor 0, which selects the default.
    EXPECT_EQ(BZ2_bzBuffToBuffCompress(out.data(), &len, const_cast<char*>(s.data()), static_cast<unsigned>(s.size()),
                                       9, 0, 0),
              BZ_OK);
    out.resize(len);
    return out;
}

std::string Xz(const std::string& s) {
    // lzma_stream_buffer_bound gives the worst-case output size, so a single encode call always
    // fits.
    std::string out(lzma_stream_buffer_bound(s.size()), '\0');
    size_t pos = 0;
    // Preset 6 with a CRC-64 integrity check.
    EXPECT_EQ(lzma_easy_buffer_encode(6, LZMA_CHECK_CRC64, nullptr, reinterpret_cast<const uint8_t*>(s.data()),
                                      s.size(), reinterpret_cast<uint8_t*>(out.data()), &pos, out.size()),
              LZMA_OK);
    out.resize(pos);
    return out;
}

// The ZIP form of LZMA: version bytes, properties size, properties, raw
// LZMA1 (with the end marker when EndMarker).
std::string ZipLzma(const std::string& s, bool EndMarker, uint32_t Dictionary = 1u << 20) {
    lzma_options_lzma opt{};
    lzma_lzma_preset(&opt, 6);
    opt.dict_size = Dictionary;
    // LZMA1EXT with ALLOW_EOPM writes the end-of-payload marker; without that flag the stream
    // carries no end marker.
    opt.ext_flags = EndMarker ? LZMA_LZMA1EXT_ALLOW_EOPM : 0;
    lzma_filter chain[2] = {{LZMA_FILTER_LZMA1EXT, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_stream strm = LZMA_STREAM_INIT;
    EXPECT_EQ(lzma_raw_encoder(&strm, chain), LZMA_OK);
    // The input size plus 1024 bytes is taken as room for one lzma_code call with LZMA_FINISH.
    std::string raw(s.size() + 1024, '\0');
    strm.next_in = reinterpret_cast<const uint8_t*>(s.data());
    strm.avail_in = s.size();
    strm.next_out = reinterpret_cast<uint8_t*>(raw.data());
    strm.avail_out = raw.size();
    EXPECT_EQ(lzma_code(&strm, LZMA_FINISH), LZMA_STREAM_END);
    raw.resize(strm.total_out);
    lzma_end(&strm);
    uint8_t props[5];
    lzma_filter f{LZMA_FILTER_LZMA1, &opt};
    // The same options, encoded through the plain LZMA1 filter, give the 5 property bytes: one
    // byte for lc/lp/pb and the dictionary size as 4 little-endian bytes.
    EXPECT_EQ(lzma_properties_encode(&f, props), LZMA_OK);
    // Two version bytes, then the properties size 5 as a 16-bit little-endian value. That puts the
    // dictionary size at bytes 5 to 8 of the result.
    std::string out = {'\x10', '\x02', '\x05', '\x00'};
    out.append(reinterpret_cast<const char*>(props), 5);
    return out + raw;
}

std::string Zstd(const std::string& s, bool ContentSize = true) {
    ZSTD_CCtx* c = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, 3);
    ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, ContentSize ? 1 : 0);
    // ZSTD_compressBound lets a single ZSTD_e_end call finish the frame, in which case the call
    // returns 0.
    std::string out(ZSTD_compressBound(s.size()), '\0');
    ZSTD_outBuffer o{out.data(), out.size(), 0};
    ZSTD_inBuffer i{s.data(), s.size(), 0};
    // Streamed without a pledged size: the frame carries a window
    // descriptor.
    EXPECT_EQ(ZSTD_compressStream2(c, &o, &i, ZSTD_e_end), 0u);
    out.resize(o.pos);
    ZSTD_freeCCtx(c);
    return out;
}

struct DecodeResult {
    TCodecStatus Status = ctOk;
    std::string Out;
    std::string Why;
};

// Feeds Packed in pieces of InStep bytes with OutStep bytes of room per
// call, as a driver would; stops at the first result that is not ctOk.
DecodeResult Decode(uint32_t Method, const std::string& Packed, int64_t Unpacked, size_t InStep, size_t OutStep,
                    uint16_t Flags = 0) {
    DecodeResult r;
    // A method with no decoder reads as ctBadData.
    auto d = NewMethodDecoder(Method);
    if (!d) {
        r.Status = ctBadData;
        return r;
    }
    r.Status = d->Start(Unpacked, Flags);
    size_t at = 0;
    std::vector<uint8_t> room(OutStep);
    // Stops at 10 million calls, so a decoder that keeps returning ctOk without finishing cannot
    // hang the test.
    for (int guard = 0; r.Status == ctOk && guard < 10000000; ++guard) {
        // Once all input is consumed, take is 0 and calls go on with empty input until the decoder
        // ends or stalls.
        const size_t take = std::min(InStep, Packed.size() - at);
        const uint8_t* in = reinterpret_cast<const uint8_t*>(Packed.data()) + at;
        size_t inLeft = take;
        uint8_t* out = room.data();
        size_t outLeft = room.size();
        // The last argument tells the decoder whether any input follows this slice.
        r.Status = d->Decode(in, inLeft, out, outLeft, at + take == Packed.size());
        r.Out.append(reinterpret_cast<const char*>(room.data()), room.size() - outLeft);
        const bool progress = inLeft < take || outLeft < room.size();
        // Only consumed bytes advance the position; unconsumed bytes are offered again on the next
        // call.
        at += take - inLeft;
        if (r.Status == ctOk && !progress && at == Packed.size()) break;  // stuck at the end: cut short
    }
    r.Why = d->Why();
    return r;
}

struct CodecCase {
    const char* Name;
    uint32_t Method;
    std::string (*Make)(const std::string&);
    uint16_t Flags = 0;  // bit 1: LZMA with its end marker
};

// Each case names its method, its encoder and the flags passed to Start; only the end-marker LZMA
// case sets flag value 2.
const CodecCase kCases[] = {
    {"BZip2", zmBZip2, BZip2},
    {"LzmaEndMarker", zmLZMA, [](const std::string& s) { return ZipLzma(s, true); }, 2},
    {"LzmaNoEndMarker", zmLZMA, [](const std::string& s) { return ZipLzma(s, false); }},
    {"Xz", zmXZ, Xz},
    {"Zstd", zmZstd, [](const std::string& s) { return Zstd(s); }},
};

class CodecTest : public ::testing::TestWithParam<CodecCase> {};

TEST_P(CodecTest, WholeStreamInAnyPiecesDecodesExactly) {
    const std::string data = Payload();
    const std::string packed = GetParam().Make(data);
    // Pairs of input slice and output room: the whole stream into 1 MiB, 7 and 13 bytes to force
    // state to carry across many calls, large input with small output, and single input bytes.
    for (auto [in, out] : {std::pair<size_t, size_t>{packed.size(), 1 << 20}, {7, 13}, {65536, 4096}, {1, 65536}}) {
        const DecodeResult r =
            Decode(GetParam().Method, packed, static_cast<int64_t>(data.size()), in, out, GetParam().Flags);
        EXPECT_EQ(r.Status, ctEnd) << in << "/" << out << " " << r.Why;
        EXPECT_TRUE(r.Out == data) << in << "/" << out;
    }
    // An empty input stream of the method decodes to nothing.
    const DecodeResult e = Decode(GetParam().Method, GetParam().Make(""), 0, 100, 100, GetParam().Flags);
    EXPECT_EQ(e.Status, ctEnd) << e.Why;
    EXPECT_TRUE(e.Out.empty());
}

TEST_P(CodecTest, CutOrDamagedStreamNeverEndsComplete) {
    const std::string data = Payload();
    const std::string packed = GetParam().Make(data);
    // (Cut inside LZMA's end marker, the data are complete: the checksum
    // of the entry decides then.)
    for (size_t cut : {size_t{0}, size_t{3}, size_t{9}, packed.size() / 2, packed.size() * 9 / 10}) {
        // Cuts range from no bytes at all, through a few leading bytes, to half and nine tenths of
        // the stream.
        const DecodeResult r = Decode(GetParam().Method, packed.substr(0, cut), static_cast<int64_t>(data.size()),
                                      4096, 65536, GetParam().Flags);
        EXPECT_FALSE(r.Status == ctEnd && r.Out == data) << "cut at " << cut;
        // A cut stream must never be reported as exceeding a cap.
        EXPECT_NE(r.Status, ctTooLarge) << "cut at " << cut;
    }
    for (size_t at : {packed.size() / 3, packed.size() / 2, packed.size() - 5}) {
        std::string bad = packed;
        // XOR with 0x55 changes four bits of one byte, at a third, at half, and 5 bytes before the
        // end.
        bad[at] = static_cast<char>(bad[at] ^ 0x55);
        const DecodeResult r =
            Decode(GetParam().Method, bad, static_cast<int64_t>(data.size()), 4096, 65536, GetParam().Flags);
        EXPECT_FALSE(r.Status == ctEnd && r.Out == data) << "flipped at " << at;
    }
}

INSTANTIATE_TEST_SUITE_P(Codecs, CodecTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST(CodecCaps, LzmaDictionaryBeyondTheCapIsRefused) {
    // Properties say 512 MiB; the data never get that far.
    std::string packed = ZipLzma("abc", true);
    // Bytes 5 to 8 hold the dictionary size in little-endian order; 0x20 in the top byte with
    // zeros below gives 0x20000000, 512 MiB.
    packed[5] = 0;
    packed[6] = 0;
    packed[7] = 0;
    packed[8] = 0x20;
    const DecodeResult r = Decode(zmLZMA, packed, 3, 100, 100, 2);
    EXPECT_EQ(r.Status, ctTooLarge);
    EXPECT_NE(r.Why.find("512 MiB"), std::string::npos) << r.Why;
    // Exactly at the cap: accepted.
    packed[8] = 0x10;
    // 0x10000000 is 256 MiB, which is still accepted.
    EXPECT_EQ(Decode(zmLZMA, packed, 3, 100, 100, 2).Status, ctEnd);
}

TEST(CodecCaps, XzDictionaryBeyondTheCapIsRefused) {
    // The block header's LZMA2 dictionary byte set to 1 GiB (36), its
    // CRC-32 made right again.
    std::string packed = Xz("abc");
    // The xz stream header takes the first 12 bytes, so the first block header starts at offset
    // 12.
    const size_t block = 12;
    // The size byte stores the header length divided by 4, minus 1; a stored 2 means 12 bytes.
    const size_t headerSize = (static_cast<uint8_t>(packed[block]) + 1) * 4;
    // Header: size, flags, the sizes when the flags say so (multibyte
    // integers), filter ID 0x21, properties size 1, dictionary.
    const uint8_t flags = static_cast<uint8_t>(packed[block + 1]);
    size_t p = block + 2;
    // Flag 0x40 announces a compressed size and 0x80 an uncompressed size. Each is skipped as a
    // multibyte integer whose bytes go on while the top bit is set.
    for (uint8_t bit : {uint8_t{0x40}, uint8_t{0x80}})
        if (flags & bit)
            while (static_cast<uint8_t>(packed[p++]) & 0x80) {
            }
    ASSERT_EQ(packed[p], '\x21');
    // p+1 is the properties size and p+2 the dictionary byte.
    packed[p + 2] = 36;
    const uint32_t crc = static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(packed.data() + block), static_cast<uInt>(headerSize - 4)));
    // The CRC-32 covers the header without its last four bytes and is stored there little-endian.
    for (int i = 0; i < 4; ++i) packed[block + headerSize - 4 + i] = static_cast<char>(crc >> (8 * i));
    const DecodeResult r = Decode(zmXZ, packed, 3, 100, 100);
    EXPECT_EQ(r.Status, ctTooLarge) << r.Why;
}

TEST(CodecCaps, ZstdWindowBeyondTheCapIsRefused) {
    std::string packed = Zstd("abcabcabc", false);
    // Magic, descriptor (no single segment: a window byte follows).
    ASSERT_EQ(static_cast<uint8_t>(packed[4]) & 0x20, 0);
    // The window byte holds an exponent in its top five bits, with windowLog = 10 + exponent and a
    // mantissa of 0; (30-10)<<3 therefore gives windowLog 30.
    packed[5] = static_cast<char>((30 - 10) << 3);  // 1 GiB window
    const DecodeResult r = Decode(zmZstd, packed, 9, 100, 100);
    EXPECT_EQ(r.Status, ctTooLarge) << r.Why;
    // A window exactly at the cap decodes normally.
    packed[5] = static_cast<char>((qblMaxZstdWindowLog - 10) << 3);
    EXPECT_EQ(Decode(zmZstd, packed, 9, 100, 100).Status, ctEnd);
}

TEST(CodecNames, ListingNamesTheMethods) {
    EXPECT_EQ(TUnZip::MethodName(12, 0), "BZip2");
    EXPECT_EQ(TUnZip::MethodName(14, 2), "LZMA");
    EXPECT_EQ(TUnZip::MethodName(93, 0), "Zstd");
    EXPECT_EQ(TUnZip::MethodName(95, 0), "XZ");
    EXPECT_EQ(TUnZip::MethodName(98, 0), "PPMd");
    TZipEntryInfo e;
    e.Header.CompressMethod = 99;
    // An AES entry is named from its AES record: the method comes from Aes.Method and the key size
    // from Aes.Strength.
    e.HasAes = true;
    e.Aes.Method = 12;
    e.Aes.Strength = 3;
    EXPECT_EQ(TUnZip::MethodName(e), "BZip2 AES-256");
    e.Aes.Strength = 1;
    e.Aes.Method = 0;
    EXPECT_EQ(TUnZip::MethodName(e), "Stored AES-128");
}

// ------------------------------------------------------------ through the reader

struct RawEntry {
    std::string Name;
    uint16_t Method;
    std::string Data, Packed;
    uint16_t Flags = 0;
};

// Entries with any method and packed bytes as given.
std::string RawZip(const std::vector<RawEntry>& Entries) {
    std::string b, central;
    // Local header: signature, version 63, flags, method, a fixed DOS date-time, the CRC, both
    // sizes, the name length and an empty extra field.
    for (const auto& [name, method, data, packed, flags] : Entries) {
        const size_t offset = b.size();
        Put32(b, 0x04034B50);
        Put16(b, 63);
        Put16(b, flags);
        Put16(b, method);
        Put32(b, 0x58A16C00u);
        // The CRC is taken from Data rather than Packed, so a decoder that yields wrong bytes is
        // caught by the checksum.
        Put32(b, Crc(data));
        Put32(b, static_cast<uint32_t>(packed.size()));
        Put32(b, static_cast<uint32_t>(data.size()));
        Put16(b, static_cast<uint32_t>(name.size()));
        Put16(b, 0);
        b += name + packed;
        // The central header mirrors the local one. After it come four zero 16-bit fields (extra
        // and comment lengths, disk number, internal attributes), external attributes 0x20 and the
        // local header's offset.
        Put32(central, 0x02014B50);
        Put16(central, 63);
        Put16(central, 63);
        Put16(central, flags);
        Put16(central, method);
        Put32(central, 0x58A16C00u);
        Put32(central, Crc(data));
        Put32(central, static_cast<uint32_t>(packed.size()));
        Put32(central, static_cast<uint32_t>(data.size()));
        Put16(central, static_cast<uint32_t>(name.size()));
        for (int i = 0; i < 4; ++i) Put16(central, 0);
        Put32(central, 0x20);
        Put32(central, static_cast<uint32_t>(offset));
        central += name;
    }
    const size_t cd = b.size();
    b += central;
    // The end record follows the directory and gives the entry count, the directory size and its
    // offset.
    PutEndRecord(b, Entries.size(), central.size(), cd);
    return b;
}

struct RunResult {
    int Extracted = 0;
    int Failed = 0;
    std::vector<std::pair<int, std::string>> Reports;  // code, extended message
    std::vector<std::string> Files;
};

RunResult ExtractAll(const TempDir& Dir, const std::string& Zip) {
    Spit(Dir.Path / "a.zip", Zip);
    RunResult r;
    TUnZip z;
    z.SetArchiveFile(Dir.Str() + "a.zip");
    z.SetExtractDir(Dir.Str() + "out");
    z.FileSpec().Add("*");
    // Keeps only the code and the extended message of each error report.
    z.OnError = [&](TComponent*, const std::string&, const std::string& Ext, const std::string&, int Code) {
        r.Reports.emplace_back(Code, Ext);
    };
    r.Extracted = z.Extract();
    r.Failed = z.FailedCount();
    r.Files = ListFiles(Dir.Path / "out");
    return r;
}

// The default empty Part matches any message, since find("") returns 0.
bool Reported(const RunResult& r, int Code, const std::string& Part = "") {
    for (const auto& [c, ext] : r.Reports)
        if (c == Code && ext.find(Part) != std::string::npos) return true;
    return false;
}

TEST(CodecReader, EveryMethodExtractsByteExact) {
    const std::string data = Payload();
    std::vector<RawEntry> entries;
    for (const CodecCase& c : kCases) entries.push_back({std::string(c.Name) + ".bin", static_cast<uint16_t>(c.Method), data, c.Make(data), c.Flags});
    entries.push_back({"empty.xz", zmXZ, "", Xz("")});
    // A writer that put the end marker in without saying so (flag bit 1).
    entries.push_back({"unflagged.lzma", zmLZMA, data, ZipLzma(data, true), 0});
    TempDir dir;
    const RunResult r = ExtractAll(dir, RawZip(entries));
    EXPECT_EQ(r.Extracted, static_cast<int>(entries.size()));
    EXPECT_EQ(r.Failed, 0);
    EXPECT_TRUE(r.Reports.empty());
    // Each entry must read back exactly as its uncompressed data.
    for (const auto& e : entries) EXPECT_TRUE(Slurp(dir.Path / "out" / e.Name) == e.Data) << e.Name;
}

TEST(CodecReader, BadEntriesFailWithTheirReportAndLeaveNoFile) {
    const std::string data = Payload();
    std::string big = ZipLzma("abc", true);
    // Bytes 7 and 8 are the top two bytes of the dictionary size. The original 1 MiB, 0x00100000,
    // becomes 0x40000000, or 1 GiB, which the report gives as "1024 MiB".
    big[7] = 0;
    big[8] = 0x40;  // 1 GiB dictionary
    std::string flipped = BZip2(data);
    // Changes bits in the middle byte of the BZip2 stream.
    flipped[flipped.size() / 2] ^= 0x21;
    const std::string xz = Xz(data);
    struct Bad {
        std::string Name;
        uint16_t Method;
        std::string Data, Packed;
        int Code;
        std::string Part;
    };
    const std::vector<Bad> bad = {
        {"big.lzma", zmLZMA, "abc", big, ecMemoryLimit, "1024 MiB"},
        {"flipped.bz2", zmBZip2, data, flipped, ecBadBlock, "BZip2"},
        {"cut.xz", zmXZ, data, xz.substr(0, xz.size() / 2), ecDataEndNotFound, "XZ"},
        // The stream holds more than the entry declares.
        {"long.zst", zmZstd, data.substr(0, 100), Zstd(data), ecBadBlock, "longer"},
        {"ppmd.bin", zmPPMd, "abc", "abc", ecUnsupportedMethod, "PPMd"},
    };
    for (const Bad& b : bad) {
        TempDir dir;
        // Every bad entry gets flag value 2 and is followed by a good entry; the good one must
        // still extract, so a failure stops only its own entry.
        const std::vector<RawEntry> entries = {{b.Name, b.Method, b.Data, b.Packed, 2},
                                               {"good.bz2", zmBZip2, "fine", BZip2("fine")}};
        const RunResult r = ExtractAll(dir, RawZip(entries));
        EXPECT_EQ(r.Extracted, 1) << b.Name;
        EXPECT_EQ(r.Failed, 1) << b.Name;
        EXPECT_TRUE(Reported(r, b.Code, b.Part)) << b.Name;
        // The failed entry leaves no partial file behind.
        EXPECT_EQ(r.Files, std::vector<std::string>{"good.bz2"}) << b.Name;
    }
}

}  // namespace

namespace {

// A large entry reports progress while it decodes, and a cancel from the
// progress handler stops it: no file, not counted.
TEST(CodecReader, ProgressIsReportedAndCancelStopsTheEntry) {
    std::string data;
    // The test expects at least three progress reports for an entry of this size.
    for (int i = 0; i < 80000; ++i) data += "URL=https://example.org/" + std::to_string(i) + "\r\n";
    for (uint16_t method : {zmBZip2, zmXZ, zmZstd}) {
        const std::string packed = method == zmBZip2 ? BZip2(data) : method == zmXZ ? Xz(data) : Zstd(data);
        for (bool cancel : {false, true}) {
            TempDir dir;
            Spit(dir.Path / "a.zip", RawZip({{"big.url", method, data, packed}}));
            TUnZip z;
            z.SetArchiveFile(dir.Str() + "a.zip");
            z.SetExtractDir(dir.Str() + "out");
            z.FileSpec().Add("*");
            int reports = 0;
            uint8_t last = 0;
            z.OnProgress = [&](TComponent*, uint8_t ByFile, uint8_t) {
                ++reports;
                last = ByFile;
                // Cancelling from inside the second report stops the entry mid-stream.
                if (cancel && reports == 2) z.SetCancel(true);
            };
            const int n = z.Extract();
            EXPECT_EQ(n, cancel ? 0 : 1) << method;
            // With a cancel, reports stays at 2, so the cancel takes effect before a third report
            // arrives.
            EXPECT_EQ(reports >= 3, !cancel) << method;
            if (!cancel) {
                // The last report of a finished entry is 100 percent.
                EXPECT_EQ(last, 100) << method;
            }
            EXPECT_EQ(fs::exists(dir.Path / "out" / "big.url"), !cancel) << method;
        }
    }
}

}  // namespace
