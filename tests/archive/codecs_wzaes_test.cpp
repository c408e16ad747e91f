// WinZip AES: the cipher round-trips and authenticates; the reader
// extracts AE-1 and AE-2 entries of every key size beside traditionally
// encrypted ones with one password, and a wrong password, a changed byte,
// a changed code, a cut entry or a damaged AES field never leaves a file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "archive/core/Err_msgs.h"
#include "archive/crypto/Qblcrypt.h"
#include "archive/crypto/Qblwzaes.h"
#include "archive/reader/Qblunzip.h"
#include "support/reader_util.h"

using namespace corvaline;
using namespace readertest;

namespace {

std::string Text(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "URL=https://example.org/" + std::to_string(i % 37) + "\r\n";
    return s;
}

// Salt, verifier, enciphered data and code, as a writer lays them out.
std::string AesData(const std::string& Password, uint8_t Strength, std::string Packed) {
    TWzAesCipher c;
    uint8_t salt[wzAesMaxSaltSize], verifier[2], mac[wzAesMacSize];
    EXPECT_TRUE(c.StartNew(Password, Strength, salt, verifier));
    c.Encrypt(reinterpret_cast<uint8_t*>(Packed.data()), Packed.size());
    EXPECT_TRUE(c.Finish(mac));
    return std::string(reinterpret_cast<char*>(salt), static_cast<size_t>(WzAesSaltSize(Strength))) +
           std::string(reinterpret_cast<char*>(verifier), 2) + Packed +
           std::string(reinterpret_cast<char*>(mac), wzAesMacSize);
}

struct AesEntry {
    std::string Name;
    std::string Data;
    uint16_t Method = 8;   // the real method: 0 or 8
    uint16_t Version = 2;  // AE-1 or AE-2; 0: traditional encryption
    uint8_t Strength = wzAes256;
    std::string Password = "secret";
    bool WithField = true;
    int CutData = 0;       // bytes taken off the end of the entry's data
    int FlipAt = -1;       // a byte of the entry's data changed (from its start)
    uint32_t CrcXor = 0;   // a wrong CRC-32 in the headers
};

std::string BuildAesZip(const std::vector<AesEntry>& Entries) {
    std::string b, central;
    for (const AesEntry& e : Entries) {
        std::string packed = e.Method == 8 ? RawDeflate(e.Data) : e.Data;
        uint32_t crc = Crc(e.Data);
        uint16_t method = zmWinZipAES;
        std::string extra;
        if (e.Version == 0) {
            method = e.Method;
            const std::string head = FixedEncryptHead(e.Password, crc);
            qblEncodeBuf(packed.data(), static_cast<int64_t>(packed.size()));
            packed = head + packed;
        } else {
            packed = AesData(e.Password, e.Strength, packed);
            if (e.Version == 2) crc = 0;
            if (e.WithField) extra = WzAesExtraRecord({e.Version, e.Strength, e.Method});
        }
        crc ^= e.CrcXor;
        packed.resize(packed.size() - static_cast<size_t>(e.CutData));
        if (e.FlipAt >= 0) packed[static_cast<size_t>(e.FlipAt)] ^= 0x01;
        const size_t offset = b.size();
        auto header = [&](std::string& s, bool Central) {
            Put32(s, Central ? 0x02014B50 : 0x04034B50);
            if (Central) Put16(s, 63);
            Put16(s, 51);
            Put16(s, 1);
            Put16(s, method);
            Put32(s, 0x58A16C00u);
            Put32(s, crc);
            Put32(s, static_cast<uint32_t>(packed.size()));
            Put32(s, static_cast<uint32_t>(e.Data.size()));
            Put16(s, static_cast<uint32_t>(e.Name.size()));
            Put16(s, static_cast<uint32_t>(extra.size()));
            if (Central) {
                for (int i = 0; i < 3; ++i) Put16(s, 0);
                Put32(s, 0x20);
                Put32(s, static_cast<uint32_t>(offset));
            }
            s += e.Name + extra;
        };
        header(b, false);
        b += packed;
        header(central, true);
    }
    const size_t cd = b.size();
    b += central;
    PutEndRecord(b, Entries.size(), central.size(), cd);
    return b;
}

struct RunResult {
    int Extracted = 0;
    int Failed = 0;
    int PasswordFailed = 0;
    int EncryptedPassed = 0;
    std::vector<int> Codes;
    std::vector<std::string> Files;
};

RunResult ExtractAll(const TempDir& Dir, const std::vector<AesEntry>& Entries, const std::string& Password,
               std::vector<std::string> Asked = {}) {
    Spit(Dir.Path / "a.zip", BuildAesZip(Entries));
    RunResult r;
    TUnZip z;
    z.SetArchiveFile(Dir.Str() + "a.zip");
    z.SetExtractDir(Dir.Str() + "out");
    z.FileSpec().Add("*");
    if (!Password.empty()) z.Passwords().Add(Password);
    if (!Asked.empty())
        z.OnGetPassword = [&Asked](TComponent*, const std::string&, std::string& P, bool& TryAgain) {
            TryAgain = !Asked.empty();
            if (TryAgain) {
                P = Asked.front();
                Asked.erase(Asked.begin());
            }
        };
    z.OnError = [&](TComponent*, const std::string&, const std::string&, const std::string&, int Code) {
        r.Codes.push_back(Code);
    };
    r.Extracted = z.Extract();
    r.Failed = z.FailedCount();
    r.PasswordFailed = z.PasswordFailedCount();
    r.EncryptedPassed = z.EncryptedPassedCount();
    r.Files = ListFiles(Dir.Path / "out");
    return r;
}

bool Has(const std::vector<int>& Codes, int Code) {
    return std::find(Codes.begin(), Codes.end(), Code) != Codes.end();
}

TEST(WzAesCipher, RoundTripAuthenticatesAndRefusesOtherPasswords) {
    for (uint8_t strength : {wzAes128, wzAes192, wzAes256}) {
        const std::string plain = Text(3000);
        TWzAesCipher enc;
        uint8_t salt[wzAesMaxSaltSize], verifier[2], mac[wzAesMacSize];
        // A salt for which the wrong password's verifier differs (they
        // agree by chance once in 65,536 salts).
        TWzAesCipher probe;
        do {
            ASSERT_TRUE(enc.StartNew("secret", strength, salt, verifier));
        } while (probe.Start("Secret", strength, salt, verifier));
        std::string data = plain;
        // Odd pieces: the keystream carries on across calls.
        for (size_t at = 0, step = 1; at < data.size(); at += step, step = step * 3 % 1000 + 1)
            enc.Encrypt(reinterpret_cast<uint8_t*>(data.data()) + at, std::min(step, data.size() - at));
        ASSERT_TRUE(enc.Finish(mac));
        EXPECT_NE(data, plain);

        TWzAesCipher dec;
        ASSERT_TRUE(dec.Start("secret", strength, salt, verifier));
        std::string back = data;
        dec.Decrypt(reinterpret_cast<uint8_t*>(back.data()), 17);
        dec.Decrypt(reinterpret_cast<uint8_t*>(back.data()) + 17, back.size() - 17);
        uint8_t mac2[wzAesMacSize];
        ASSERT_TRUE(dec.Finish(mac2));
        EXPECT_EQ(back, plain);
        EXPECT_EQ(std::memcmp(mac, mac2, wzAesMacSize), 0);

        // One changed byte changes the code.
        ASSERT_TRUE(dec.Start("secret", strength, salt, verifier));
        data[100] ^= 1;
        dec.Decrypt(reinterpret_cast<uint8_t*>(data.data()), data.size());
        ASSERT_TRUE(dec.Finish(mac2));
        EXPECT_NE(std::memcmp(mac, mac2, wzAesMacSize), 0);
        EXPECT_EQ(WzAesSaltSize(strength), 4 + 4 * strength);
    }
}

TEST(WzAesField, ParsesOnlyWinZipFieldsOfKnownSizes) {
    const std::string rec = WzAesExtraRecord({1, wzAes192, 12});
    ASSERT_EQ(rec.size(), 11u);
    EXPECT_EQ(rec.substr(0, 4), std::string("\x01\x99\x07\x00", 4));
    TWzAesField f;
    const auto* d = reinterpret_cast<const uint8_t*>(rec.data()) + 4;
    ASSERT_TRUE(ParseWzAesField(d, 7, f));
    EXPECT_EQ(f.Version, 1);
    EXPECT_EQ(f.Strength, wzAes192);
    EXPECT_EQ(f.Method, 12);
    EXPECT_FALSE(ParseWzAesField(d, 6, f));
    for (int at : {0, 2, 4}) {
        std::string bad = rec.substr(4);
        bad[static_cast<size_t>(at)] = 9;
        EXPECT_FALSE(ParseWzAesField(reinterpret_cast<const uint8_t*>(bad.data()), 7, f)) << at;
    }
}

TEST(WzAesReader, EveryVersionAndKeySizeBesideTheTraditionalCipher) {
    const std::vector<AesEntry> entries = {
        {"ae1-128.url", Text(500), 8, 1, wzAes128},
        {"ae2-192.url", Text(30), 0, 2, wzAes192},
        {"ae2-256.url", Text(2000), 8, 2, wzAes256},
        {"ae1-256-stored.url", "x", 0, 1, wzAes256},
        {"empty.url", "", 0, 2, wzAes256},
        {"zipcrypto.url", Text(100), 8, 0},
    };
    TempDir dir;
    const RunResult r = ExtractAll(dir, entries, "secret");
    EXPECT_EQ(r.Extracted, 6);
    EXPECT_EQ(r.Failed, 0);
    EXPECT_EQ(r.EncryptedPassed, 6);
    EXPECT_TRUE(r.Codes.empty());
    for (const AesEntry& e : entries) EXPECT_EQ(Slurp(dir.Path / "out" / e.Name), e.Data) << e.Name;
}

TEST(WzAesReader, WrongPasswordWritesNothing) {
    TempDir dir;
    const RunResult r = ExtractAll(dir, {{"a.url", Text(50)}, {"b.url", Text(60), 0, 1, wzAes128}}, "wrong");
    EXPECT_EQ(r.Extracted, 0);
    EXPECT_EQ(r.Failed, 2);
    EXPECT_EQ(r.PasswordFailed, 2);
    EXPECT_TRUE(Has(r.Codes, ecEventNotAssigned));
    EXPECT_TRUE(r.Files.empty());

    // Asked for: a wrong answer is refused, the right one passes and is
    // kept for the next entry.
    TempDir dir2;
    const RunResult asked = ExtractAll(dir2, {{"a.url", Text(50)}, {"b.url", Text(60), 0, 1, wzAes128}}, "",
                                 {"nope", "secret"});
    EXPECT_EQ(asked.Extracted, 2);
    EXPECT_EQ(asked.Files, (std::vector<std::string>{"a.url", "b.url"}));
    EXPECT_TRUE(Has(asked.Codes, ecInvalidPassword));
}

TEST(WzAesReader, DamagedEntriesFailAndLeaveNoFile) {
    struct Case {
        const char* Name;
        AesEntry Entry;
        int Code;  // a report that must be among the run's
    };
    const std::string data = Text(400);
    const Case cases[] = {
        {"data byte changed", {"x.url", data, 8, 2, wzAes256, "secret", true, 0, 40}, ecAuthFailed},
        {"stored byte changed, AE-1", {"x.url", data, 0, 1, wzAes128, "secret", true, 0, 30}, ecAuthFailed},
        {"code changed", {"x.url", data, 8, 2, wzAes256, "secret", true, 0, -2}, ecAuthFailed},
        {"cut: code missing", {"x.url", data, 8, 2, wzAes192, "secret", true, 10}, ecAuthFailed},
        {"cut into the salt", {"x.url", "ab", 0, 2, wzAes256, "secret", true, 25}, ecBadFileHeader},
        {"right code, wrong CRC (AE-1)", {"x.url", data, 8, 1, wzAes256, "secret", true, 0, -1, 0x10}, ecCrcError},
        {"no AES field", {"x.url", data, 8, 2, wzAes256, "secret", false}, ecUnsupportedMethod},
        {"PPMd inside", {"x.url", data, 98, 2, wzAes256}, ecUnsupportedMethod},
    };
    for (const Case& c : cases) {
        AesEntry e = c.Entry;
        if (e.FlipAt == -2) {  // the last byte: the code
            e.FlipAt = -1;
        }
        std::vector<AesEntry> entries = {e, {"good.url", "fine"}};
        std::string zip = BuildAesZip(entries);
        if (c.Entry.FlipAt == -2) {
            // The code's last byte sits right before the second entry's
            // local header.
            const size_t second = zip.find(std::string("PK\x03\x04", 4), 30);
            zip[second - 1] ^= 0x80;
        }
        TempDir dir;
        Spit(dir.Path / "a.zip", zip);
        TUnZip z;
        z.SetArchiveFile(dir.Str() + "a.zip");
        z.SetExtractDir(dir.Str() + "out");
        z.FileSpec().Add("*");
        z.Passwords().Add("secret");
        std::vector<int> codes;
        z.OnError = [&](TComponent*, const std::string&, const std::string&, const std::string&, int Code) {
            codes.push_back(Code);
        };
        EXPECT_EQ(z.Extract(), 1) << c.Name;
        EXPECT_EQ(z.FailedCount(), 1) << c.Name;
        EXPECT_TRUE(Has(codes, c.Code)) << c.Name;
        EXPECT_EQ(ListFiles(dir.Path / "out"), std::vector<std::string>{"good.url"}) << c.Name;
    }
}

TEST(WzAesReader, ManyEntriesWithKeysDerivedAheadStayExactAndChecked) {
    // Enough entries for the keys to be derived ahead (on machines with a
    // second CPU): every key size and version, entries of another password
    // and of the traditional cipher among them, a changed data byte, and
    // at the end (a refused password ends the run's tries) a changed salt
    // and another password; each gets exactly what it got entry by entry.
    std::vector<AesEntry> entries;
    for (int i = 0; i < 60; ++i) {
        AesEntry e{"e" + std::to_string(i) + ".url", Text(5 + i % 40), static_cast<uint16_t>(i % 4 ? 8 : 0),
                   static_cast<uint16_t>(1 + i % 2), static_cast<uint8_t>(1 + i % 3)};
        if (i == 7) e.Version = 0;
        if (i == 41) e.FlipAt = 30;   // in the data: the code no longer matches
        if (i == 59) e.Password = "other";
        if (i == 58) e.FlipAt = 3;    // in the salt: the verifier no longer matches
        entries.push_back(e);
    }
    TempDir dir;
    const RunResult r = ExtractAll(dir, entries, "secret");
    EXPECT_EQ(r.Extracted, 57);
    EXPECT_EQ(r.Failed, 3);
    EXPECT_GE(r.PasswordFailed, 1);
    EXPECT_TRUE(Has(r.Codes, ecAuthFailed));
    for (int i = 0; i < 60; ++i) {
        const AesEntry& e = entries[static_cast<size_t>(i)];
        if (i == 41 || i == 58 || i == 59)
            EXPECT_FALSE(fs::exists(dir.Path / "out" / e.Name)) << e.Name;
        else
            EXPECT_EQ(Slurp(dir.Path / "out" / e.Name), e.Data) << e.Name;
    }
}

TEST(WzAesReader, ListingShowsTheCipherBesideTheRealMethod) {
    TempDir dir;
    Spit(dir.Path / "a.zip", BuildAesZip({{"a.url", Text(10), 8, 2, wzAes128}, {"b.url", "b", 0, 1, wzAes256}}));
    TUnZip z;
    z.SetArchiveFile(dir.Str() + "a.zip");
    z.FileSpec().Add("*");
    std::vector<TZipEntryInfo> list;
    ASSERT_EQ(z.ListEntries(list), 2);
    EXPECT_EQ(TUnZip::MethodName(list[0]), "DeflateN AES-128");
    EXPECT_EQ(TUnZip::MethodName(list[1]), "Stored AES-256");
}

}  // namespace
