// PBKDF2-HMAC-SHA1 from a password's saved HMAC states: the published
// vectors, OpenSSL's own derivation on passwords around the block size and
// odd lengths, and AES keys derived ahead agreeing with those derived at
// the entry.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cstring>
#include <string>
#include <vector>

#include "archive/crypto/Qblpbkdf2.h"
#include "archive/crypto/Qblwzaes.h"

using namespace corvaline;

namespace {

std::string Hex(const uint8_t* p, size_t n) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

std::string Derive(const std::string& Password, const std::string& Salt, int Iterations, size_t Length) {
    std::vector<uint8_t> out(Length);
    THmacSha1Key(Password).Pbkdf2(reinterpret_cast<const uint8_t*>(Salt.data()), Salt.size(), Iterations,
                                  out.data(), Length);
    return Hex(out.data(), Length);
}

TEST(Pbkdf2HmacSha1, PublishedVectors) {
    struct Case {
        std::string Password, Salt;
        int Iterations;
        size_t Length;
        const char* Expected;
    };
    const Case cases[] = {
        {"password", "salt", 1, 20, "0c60c80f961f0e71f3a9b524af6012062fe037a6"},
        {"password", "salt", 2, 20, "ea6c014dc72d6f8ccd1ed92ace1d41f0d8de8957"},
        {"password", "salt", 4096, 20, "4b007901b765489abead49d926f721d065a429c1"},
        {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096, 25,
         "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038"},
        {std::string("pass\0word", 9), std::string("sa\0lt", 5), 4096, 16, "56fa6aa75548099dcc37d7f03425e0c3"},
    };
    for (const Case& c : cases) EXPECT_EQ(Derive(c.Password, c.Salt, c.Iterations, c.Length), c.Expected) << c.Password;
}

TEST(Pbkdf2HmacSha1, AgreesWithOpenSslAroundTheBlockSize) {
    // Passwords shorter than, as long as and longer than the 64-byte HMAC
    // block (a longer one is hashed first); salts of every AES size and
    // lengths that end inside a block of output.
    for (size_t pwLen : {0u, 1u, 14u, 63u, 64u, 65u, 200u}) {
        std::string pw;
        for (size_t i = 0; i < pwLen; ++i) pw += static_cast<char>('!' + (i * 7) % 90);
        for (size_t saltLen : {8u, 12u, 16u, 44u, 60u}) {
            std::string salt;
            for (size_t i = 0; i < saltLen; ++i) salt += static_cast<char>(i * 37 + pwLen);
            for (size_t len : {1u, 20u, 34u, 50u, 66u}) {
                std::vector<uint8_t> want(len);
                ASSERT_EQ(PKCS5_PBKDF2_HMAC(pw.data(), static_cast<int>(pw.size()),
                                            reinterpret_cast<const uint8_t*>(salt.data()),
                                            static_cast<int>(salt.size()), 1000, EVP_sha1(),
                                            static_cast<int>(len), want.data()),
                          1);
                EXPECT_EQ(Derive(pw, salt, 1000, len), Hex(want.data(), len))
                    << "password " << pwLen << " salt " << saltLen << " length " << len;
            }
        }
    }
}

TEST(Pbkdf2HmacSha1, KeysDerivedAheadOpenWhatThePasswordOpens) {
    const THmacSha1Key key("secret");
    for (uint8_t strength : {wzAes128, wzAes192, wzAes256}) {
        TWzAesCipher enc;
        uint8_t salt[wzAesMaxSaltSize], verifier[2], mac[wzAesMacSize], mac2[wzAesMacSize];
        ASSERT_TRUE(enc.StartNew(key, strength, salt, verifier));
        std::string data = "URL=https://example.org/\r\n";
        const std::string plain = data;
        enc.Encrypt(reinterpret_cast<uint8_t*>(data.data()), data.size());
        ASSERT_TRUE(enc.Finish(mac));

        TWzAesKeys keys;
        ASSERT_TRUE(keys.Derive(key, strength, salt));
        TWzAesCipher dec;
        ASSERT_TRUE(dec.Start(keys, verifier));
        dec.Decrypt(reinterpret_cast<uint8_t*>(data.data()), data.size());
        ASSERT_TRUE(dec.Finish(mac2));
        EXPECT_EQ(data, plain);
        EXPECT_EQ(std::memcmp(mac, mac2, wzAesMacSize), 0);

        // A wrong verifier is refused, and keys never derived open nothing.
        uint8_t wrong[2] = {static_cast<uint8_t>(verifier[0] ^ 1), verifier[1]};
        EXPECT_FALSE(dec.Start(keys, wrong));
        EXPECT_FALSE(dec.Start(TWzAesKeys{}, verifier));
        EXPECT_FALSE(keys.Derive(key, 0, salt));
    }
}

}  // namespace
