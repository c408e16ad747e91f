/*
 * Tests the traditional ZIP cipher: seeding the global CryptKeys from a password, byte and buffer
 * enciphering, the 12-byte header and its password check, whole-buffer and stream encryption, the
 * password scrambler, and a fixture archive. All cipher state lives in CryptKeys, so each test
 * seeds it first (through seed_keys, qblEncryptHead or decrypt_pw). The order of calls matters:
 * header, then data, each continuing from the keys the last call left.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "archive/crypto/Qblcrypt.h"
#include "archive/format/Qblziprec.h"

using namespace corvaline;

namespace {

// A header made like qblEncryptHead but with fixed filler bytes, so that
// tests of wrong passwords are deterministic.
std::vector<uint8_t> FixedHeader(const std::string& password, uint8_t b11, uint8_t b12) {
    // Resets CryptKeys from the password, and qblEncodeBuf advances them over the 12 bytes, so
    // equal arguments always give equal headers. Index 11, filled from b12, is the byte the
    // password check compares.
    seed_keys(password);
    std::vector<uint8_t> h = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, b11, b12};
    qblEncodeBuf(h.data(), 12);
    return h;
}

// decrypt_pw takes a 24-byte buffer with the enciphered header in its second half and writes the
// deciphered header to the zeroed first half.
bool Check(const std::vector<uint8_t>& header, uint16_t flags, uint32_t crc, uint32_t dateTime,
           const std::string& password) {
    uint8_t buf[24] = {};
    std::memcpy(buf + 12, header.data(), 12);
    return decrypt_pw(buf, flags, crc, dateTime, password);
}

}  // namespace

// Every byte of a password counts, whatever its length: a 256-byte password
// is not the empty one, and a 257-byte one is not its first byte.
TEST(Cipher, SeedKeysUsesEveryPasswordByte) {
    seed_keys("");
    EXPECT_EQ(CryptKeys, DefK);
    seed_keys(std::string(256, 'x'));
    EXPECT_NE(CryptKeys, DefK);
    const TCryptKeys long256 = CryptKeys;
    // Seeding 255 bytes and adding one through update_keys must equal seeding 256, so seed_keys
    // feeds every byte to update_keys in turn.
    seed_keys(std::string(255, 'x'));
    update_keys('x');
    EXPECT_EQ(CryptKeys, long256);
    seed_keys(std::string(257, 'q'));
    const TCryptKeys long257 = CryptKeys;
    // 257 is 1 modulo 256, so a length counted in one byte would make these two equal.
    seed_keys("q");
    EXPECT_NE(CryptKeys, long257);
}

TEST(Cipher, BufferRoutinesMatchTheBytePrimitives) {
    std::vector<uint8_t> plain(1000);
    for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i * 7);
    seed_keys("secret");
    std::vector<uint8_t> one;
    for (uint8_t c : plain) one.push_back(qblEncodeByte(c));
    const TCryptKeys afterBytes = CryptKeys;

    seed_keys("secret");
    std::vector<uint8_t> buf = plain;
    qblEncodeBuf(buf.data(), static_cast<int64_t>(buf.size()));
    EXPECT_EQ(buf, one);
    EXPECT_EQ(CryptKeys, afterBytes);

    seed_keys("secret");
    // Deciphering 600 bytes by buffer and the last 400 byte by byte from one seeding shows both
    // routines share the key state and can be mixed mid-stream.
    qblDecodeBuf(buf.data(), 600);
    for (size_t i = 600; i < buf.size(); ++i) qblDecodeByte(buf[i]);
    EXPECT_EQ(buf, plain);
    EXPECT_NE(one, plain);
}

TEST(Cipher, HeaderCarriesTheCrcAndChecksItsTopByte) {
    const uint32_t crc = 0xA1B2C3D4u;
    const std::string head = qblEncryptHead("pw", 0, crc);
    ASSERT_EQ(head.size(), 12u);
    uint8_t buf[24] = {};
    std::memcpy(buf + 12, head.data(), 12);
    ASSERT_TRUE(decrypt_pw(buf, 0, crc, 0, "pw"));
    // For crc 0xA1B2C3D4 the deciphered header ends in 0xB2, 0xA1, the CRC's two high bytes in
    // little-endian order.
    EXPECT_EQ(buf[10], 0xB2);  // bits 16-23
    EXPECT_EQ(buf[11], 0xA1);  // bits 24-31
    EXPECT_EQ(std::memcmp(buf + 12, head.data(), 12), 0);  // second half unchanged
}

TEST(Cipher, PasswordCheckRules) {
    // Index 11 deciphers to 0x5A, so a password is accepted when the expected byte is 0x5A: the
    // CRC's top byte, or with flag 0x0008 (data descriptor) bits 8-15 of dateTime, as 0x00005A00
    // shows.
    const auto header = FixedHeader("right", 0x00, 0x5A);
    struct Case {
        const char* what;
        uint16_t flags;
        uint32_t crc;
        uint32_t dateTime;
        const char* password;
        bool accepted;
    } cases[] = {
        {"right password, crc top byte", 0, 0x5A000000u, 0, "right", true},
        {"wrong crc top byte", 0, 0x5B000000u, 0, "right", false},
        {"wrong password", 0, 0x5A000000u, 0, "wrong", false},
        {"empty password", 0, 0x5A000000u, 0, "", false},
        {"data descriptor: time high byte, any crc", 0x0008, 0x12345678u, 0x00005A00u, "right", true},
        {"data descriptor: crc is not used", 0x0008, 0x5A000000u, 0x00001100u, "right", false},
    };
    for (const Case& c : cases) EXPECT_EQ(Check(header, c.flags, c.crc, c.dateTime, c.password), c.accepted) << c.what;
}

TEST(Cipher, AcceptedPasswordLeavesKeysReadyForTheData) {
    // qblEncryptHead leaves the keys past the header, so this qblEncodeBuf enciphers the data as
    // it would follow the header; an accepted decrypt_pw must leave the keys at that same point.
    const std::string head = qblEncryptHead("k3y", 0, 0x11223344u);
    std::vector<uint8_t> data = {'h', 'e', 'l', 'l', 'o'};
    qblEncodeBuf(data.data(), 5);  // keys continue from the header
    uint8_t buf[24] = {};
    std::memcpy(buf + 12, head.data(), 12);
    ASSERT_TRUE(decrypt_pw(buf, 0, 0x11223344u, 0, "k3y"));
    qblDecodeBuf(data.data(), 5);
    EXPECT_EQ(std::string(data.begin(), data.end()), "hello");
}

TEST(Cipher, BufferAndStreamRoundTrips) {
    std::string plain(100000, '\0');
    for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<char>(i % 251);
    std::vector<uint8_t> enc(plain.size() + 12);
    // enc needs 12 more bytes than the input for the header. The return is the finished CRC-32 of
    // the plain bytes: Crc32_buf's running register, started at CRC_MASK, xored with CRC_MASK.
    const uint32_t crc = EncryptBuffer(plain.data(), enc.data(), static_cast<int64_t>(plain.size()), "pw", true);
    uint32_t expected = CRC_MASK;
    Crc32_buf(plain.data(), static_cast<int64_t>(plain.size()), expected);
    EXPECT_EQ(crc, expected ^ CRC_MASK);
    EXPECT_EQ(EncryptBuffer(plain.data(), enc.data(), 0, "pw", true), 0xFFFFFFFFu);
    EXPECT_EQ(EncryptBuffer(plain.data(), enc.data(), 5, "", true), 0xFFFFFFFFu);

    TMemoryStream32 src;
    src.WriteBuffer(enc.data(), static_cast<int64_t>(enc.size()));
    src.SetPosition(0);
    TMemoryStream32 out;
    ASSERT_TRUE(qblDecryptStreamCRC(src, out, "pw", crc));
    ASSERT_EQ(out.Size(), static_cast<int64_t>(plain.size()));
    EXPECT_EQ(std::memcmp(out.Memory(), plain.data(), plain.size()), 0);

    // A wrong password writes nothing (the header is fixed by the crc's top
    // byte; "px" fails it for this crc).
    src.SetPosition(0);
    TMemoryStream32 none;
    std::vector<uint8_t> h(enc.begin(), enc.begin() + 12);
    // The check compares one byte, so a wrong password can pass by chance; these expectations hold
    // only when Check rejects "px" for this header.
    if (!Check(h, 0, crc, 0, "px")) {
        EXPECT_FALSE(qblDecryptStreamCRC(src, none, "px", crc));
        EXPECT_EQ(none.Size(), 0);
    }
}

TEST(Cipher, EncryptAndDecryptStreams) {
    TMemoryStream32 src, target;
    std::string plain = "The quick brown fox";
    src.WriteBuffer(plain.data(), static_cast<int64_t>(plain.size()));
    uint32_t crc = 0;
    {
        // The constructor does the whole job: target receives the header and the enciphered text,
        // and Crc() gives the value the decrypting side must be handed.
        TEncryptStream enc(src, target, 0, "pw", true);
        crc = enc.Crc();
        EXPECT_EQ(target.Size(), static_cast<int64_t>(plain.size()) + 12);
    }
    EXPECT_EQ(target.Position(), 0);

    TMemoryStream32 plainOut;
    TDecryptStreamCRC dec(plainOut, "pw", crc);
    dec.CopyFrom(&target, 0);
    EXPECT_TRUE(dec.Accepted());
    EXPECT_EQ(std::string(reinterpret_cast<char*>(plainOut.Memory()), plainOut.Size()), plain);

    // Without the header check: the whole source is deciphered, header
    // bytes included.
    TMemoryStream32 raw;
    target.SetPosition(0);
    TDecryptStream whole(target, raw, "pw");
    ASSERT_EQ(raw.Size(), static_cast<int64_t>(plain.size()) + 12);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(raw.Memory()) + 12, plain.size()), plain);
}

TEST(Cipher, ScramblerIsItsOwnInverse) {
    const std::string s = "Pa\xffss";
    // Scrambling with false and unscrambling with true and the same 200 restores the string, bytes
    // above 0x7F included; with 1, "A" becomes "B".
    EXPECT_EQ(CPassword(true, CPassword(false, s, 200), 200), s);
    EXPECT_EQ(CPassword(false, "A", 1), "B");
}

// Known answer from a third-party archive: eight tiny stored entries
// enciphered with the password "test".
TEST(Cipher, DecipherEntriesOfAnArchiveWrittenElsewhere) {
    TFileStream32 f(std::string(CORVALINE_FIXTURES) + "/peer-archives/zipcrypto.zip", fmOpenRead);
    ASSERT_TRUE(f.IsOpen());
    const std::map<std::string, std::string> expected = {
        {"brown.txt", "brown\n"}, {"dog.txt", "dog\n"},   {"fox.txt", "fox\n"},     {"jumps.txt", "jumps\n"},
        {"lazy.txt", "lazy\n"},   {"over.txt", ""},       {"quick.txt", "quick\n"}, {"the.txt", "the"},
    };
    // Walk the local records from the start.
    int64_t at = 0;
    int found = 0;
    TLocalRecord r;
    while (ReadLocalRecord(f, at, r)) {
        ASSERT_TRUE(expected.count(r.RawName)) << r.RawName;
        std::vector<uint8_t> data(static_cast<size_t>(r.PackedSize()));
        f.ReadBuffer(data.data(), static_cast<int64_t>(data.size()));
        at = r.DataOffset + r.PackedSize();
        if ((r.Header.Flags & gpfEncrypted) == 0) {
            EXPECT_EQ(std::string(data.begin(), data.end()), expected.at(r.RawName));
        } else {
            // An enciphered entry starts with its 12-byte header; it goes in the second half of
            // buf as decrypt_pw expects, and the rest is deciphered with the keys an accepted
            // check leaves.
            ASSERT_GE(data.size(), 12u);
            uint8_t buf[24] = {};
            std::memcpy(buf + 12, data.data(), 12);
            ASSERT_TRUE(decrypt_pw(buf, r.Header.Flags, r.Header.Crc32, r.Header.DateTime, "test")) << r.RawName;
            qblDecodeBuf(data.data() + 12, static_cast<int64_t>(data.size()) - 12);
            EXPECT_EQ(std::string(data.begin() + 12, data.end()), expected.at(r.RawName)) << r.RawName;
        }
        ++found;
    }
    EXPECT_EQ(found, 8);
}
