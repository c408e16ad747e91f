// The writing side of WinZip AES (AE-2, a fresh salt per entry): archives
// laid out as a writer would lay them out with TWzAesEncryptor extract
// byte-exact with our reader and with `7zz x -p` (and pass `7zz t`), for
// every key size, over Deflate and stored data, the empty file included;
// with a wrong password 7-Zip refuses them too. No two entries share a
// salt.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "archive/crypto/Qblwzaes.h"
#include "archive/reader/Qblunzip.h"
#include "support/reader_util.h"

using namespace corvaline;
using namespace readertest;

namespace {

bool HaveTool(const char* name) {
    return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

// An output stream that appends to a string.
class TStringOut : public TStream {
public:
    std::string Bytes;
    int64_t Read(void*, int64_t) override { return 0; }
    int64_t Write(const void* Buffer, int64_t Count) override {
        Bytes.append(static_cast<const char*>(Buffer), static_cast<size_t>(Count));
        return Count;
    }
    int64_t Seek(int64_t, TSeekOrigin) override { return static_cast<int64_t>(Bytes.size()); }
};

struct FileIn {
    std::string Name;
    std::string Data;
    uint16_t Method;  // 0 or 8
};

// Writes the entries as the writer would: local header with the AES
// record, salt and verifier, the compressed data enciphered as they are
// streamed out, the code; the central directory with the same record.
std::string WriteAesZip(const std::vector<FileIn>& Files, const std::string& Password, uint8_t Strength,
                        std::set<std::string>* Salts = nullptr) {
    TStringOut out;
    std::string central;
    for (const FileIn& f : Files) {
        TWzAesEncryptor enc(Strength);
        EXPECT_TRUE(enc.Begin(Password));
        if (Salts) Salts->insert(enc.Header().substr(0, static_cast<size_t>(WzAesSaltSize(Strength))));
        const std::string packed = f.Method == 8 ? RawDeflate(f.Data) : f.Data;
        const std::string extra = WzAesExtraRecord(enc.Field(f.Method));
        const size_t offset = out.Bytes.size();
        auto header = [&](std::string& s, bool Central) {
            Put32(s, Central ? 0x02014B50 : 0x04034B50);
            if (Central) Put16(s, 0x033F);
            Put16(s, 51);
            Put16(s, 1);
            Put16(s, zmWinZipAES);
            Put32(s, 0x58A16C00u);
            Put32(s, 0);  // AE-2: no CRC-32
            Put32(s, static_cast<uint32_t>(packed.size() + static_cast<size_t>(enc.Overhead())));
            Put32(s, static_cast<uint32_t>(f.Data.size()));
            Put16(s, static_cast<uint32_t>(f.Name.size()));
            Put16(s, static_cast<uint32_t>(extra.size()));
            if (Central) {
                for (int i = 0; i < 3; ++i) Put16(s, 0);
                Put32(s, 0100644u << 16);
                Put32(s, static_cast<uint32_t>(offset));
            }
            s += f.Name + extra;
        };
        header(out.Bytes, false);
        out.Bytes += enc.Header();
        TWzAesEncryptStream cipher(out, enc);
        // In uneven pieces, as a compressor hands them out.
        for (size_t at = 0, step = 1; at < packed.size(); at += step, step = step * 7 % 70000 + 1)
            EXPECT_EQ(cipher.Write(packed.data() + at, static_cast<int64_t>(std::min(step, packed.size() - at))),
                      static_cast<int64_t>(std::min(step, packed.size() - at)));
        EXPECT_TRUE(cipher.Finish());
        header(central, true);
    }
    std::string& b = out.Bytes;
    const size_t cd = b.size();
    b += central;
    PutEndRecord(b, Files.size(), central.size(), cd);
    return b;
}

std::vector<FileIn> Files() {
    std::mt19937 rng(3);
    std::string random(50000, '\0');
    for (char& c : random) c = static_cast<char>(rng());
    std::string text;
    for (int i = 0; i < 20000; ++i) text += "URL=https://example.org/" + std::to_string(i % 53) + "\r\n";
    return {{"Links/News.url", "[InternetShortcut]\r\nURL=https://example.org/\r\n", 8},
            {"big.txt", text, 8},
            {"random.lnk", random, 0},
            {"empty.url", "", 0}};
}

TEST(AesWriting, OurReaderAnd7ZipExtractWhatTheEncryptorWrites) {
    const bool sevenZip = HaveTool("7zz");
    for (uint8_t strength : {wzAes128, wzAes192, wzAes256}) {
        TempDir dir;
        std::set<std::string> salts;
        const std::vector<FileIn> files = Files();
        Spit(dir.Path / "a.zip", WriteAesZip(files, "backup pass", strength, &salts));
        EXPECT_EQ(salts.size(), files.size());

        TUnZip z;
        z.SetArchiveFile(dir.Str() + "a.zip");
        z.SetExtractDir(dir.Str() + "ours");
        z.FileSpec().Add("*");
        z.Passwords().Add("backup pass");
        EXPECT_EQ(z.Extract(), static_cast<int>(files.size()));
        for (const FileIn& f : files) EXPECT_EQ(Slurp(dir.Path / "ours" / f.Name), f.Data) << f.Name;

        if (!sevenZip) continue;
        const std::string cd = "cd '" + dir.Str() + "' && ";
        EXPECT_EQ(std::system((cd + "7zz t '-pbackup pass' a.zip >/dev/null 2>&1").c_str()), 0);
        ASSERT_EQ(std::system((cd + "7zz x '-pbackup pass' -o7z a.zip >/dev/null 2>&1").c_str()), 0);
        for (const FileIn& f : files) EXPECT_EQ(Slurp(dir.Path / "7z" / f.Name), f.Data) << f.Name;
        EXPECT_NE(std::system((cd + "7zz t -pwrong a.zip >/dev/null 2>&1").c_str()), 0);
    }
    if (!sevenZip) GTEST_SKIP() << "7zz missing: only our reader checked";
}

}  // namespace
