// WinZip AES encryption of ZIP entries (method 99, AE-1 and AE-2, 128-,
// 192- and 256-bit keys), on OpenSSL's libcrypto.
//
// An encrypted entry's data are: a salt (8, 12 or 16 bytes by key size),
// a 2-byte password verifier, the enciphered (compressed) data, and a
// 10-byte authentication code. The keys come from the password and the
// salt by PBKDF2-HMAC-SHA1 with 1,000 iterations (cipher key, MAC key and
// verifier, in that order); the data are enciphered with AES in counter
// mode (a 128-bit little-endian counter that starts at 1), and the code is
// the first 10 bytes of HMAC-SHA1 over the enciphered data. The extra
// field 0x9901 names the method the data were compressed with. AE-2
// entries carry no CRC-32: the code is their only check.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "archive/core/Qblstreams.h"
#include "archive/crypto/Qblpbkdf2.h"

namespace corvaline {

constexpr uint16_t wzAesExtraID = 0x9901;
constexpr int wzAesFieldSize = 7;  // data of the extra field
constexpr int wzAesVerifierSize = 2;
constexpr int wzAesMacSize = 10;
constexpr int wzAesMaxSaltSize = 16;
constexpr int wzAesIterations = 1000;
constexpr uint8_t wzAes128 = 1, wzAes192 = 2, wzAes256 = 3;

// The data of the 0x9901 extra field.
struct TWzAesField {
    uint16_t Version = 2;        // 1 = AE-1 (CRC-32 kept), 2 = AE-2 (no CRC-32)
    uint8_t Strength = wzAes256;
    uint16_t Method = 8;         // the compression method of the data
};

// Reads the field's data; false when it is short, not WinZip's ("AE"), of
// an unknown version or of an unknown key size.
bool ParseWzAesField(const uint8_t* Data, int Length, TWzAesField& Field);
// The whole extra record (ID, size, data: 11 bytes) for a header.
std::string WzAesExtraRecord(const TWzAesField& Field);

// 8, 12 or 16 (salt) and 16, 24 or 32 (key) bytes; 0 for an unknown
// strength. Bits: 128, 192, 256.
int WzAesSaltSize(uint8_t Strength);
int WzAesKeySize(uint8_t Strength);
int WzAesBits(uint8_t Strength);
// Bytes an encrypted entry's data carry beyond the enciphered data.
inline int WzAesOverhead(uint8_t Strength) { return WzAesSaltSize(Strength) + wzAesVerifierSize + wzAesMacSize; }

// The key material of one entry (cipher key, MAC key, verifier), derived
// from a password's HMAC key and the entry's salt; wiped when it goes.
struct TWzAesKeys {
    uint8_t Strength = 0;  // 0: none derived
    uint8_t Bytes[2 * 32 + wzAesVerifierSize] = {};

    TWzAesKeys() = default;
    TWzAesKeys(const TWzAesKeys& Other) { *this = Other; }
    TWzAesKeys& operator=(const TWzAesKeys& Other);
    ~TWzAesKeys();
    // Derives the keys of Salt (WzAesSaltSize(Strength) bytes); false for
    // an unknown strength.
    bool Derive(const THmacSha1Key& Key, uint8_t Strength, const uint8_t* Salt);
    const uint8_t* Verifier() const { return Bytes + 2 * (8 + 8 * Strength); }
};

// The cipher and authentication of one entry.
class TWzAesCipher {
public:
    TWzAesCipher();
    ~TWzAesCipher();
    TWzAesCipher(const TWzAesCipher&) = delete;
    TWzAesCipher& operator=(const TWzAesCipher&) = delete;

    // Reading: derives the keys of Password with Salt and compares the
    // stored Verifier. True when it matches; the cipher then stands at the
    // entry's first data byte.
    bool Start(const std::string& Password, uint8_t Strength, const uint8_t* Salt, const uint8_t* Verifier);
    // The same with the password's HMAC key made once for many entries.
    bool Start(const THmacSha1Key& Key, uint8_t Strength, const uint8_t* Salt, const uint8_t* Verifier);
    // The same with keys derived before (on another thread, say).
    bool Start(const TWzAesKeys& Keys, const uint8_t* Verifier);
    // Writing: a fresh salt from the operating system's random source, the
    // keys and the verifier. Salt receives WzAesSaltSize(Strength) bytes,
    // Verifier 2. False when no random bytes or keys could be had.
    bool StartNew(const std::string& Password, uint8_t Strength, uint8_t* Salt, uint8_t* Verifier);
    bool StartNew(const THmacSha1Key& Key, uint8_t Strength, uint8_t* Salt, uint8_t* Verifier);

    // Authenticates Count enciphered bytes, then deciphers them in place.
    void Decrypt(uint8_t* Buffer, size_t Count);
    // Enciphers Count bytes in place, then authenticates them.
    void Encrypt(uint8_t* Buffer, size_t Count);
    // The authentication code of every byte so far; false when the library
    // failed on the way (then no code can be trusted).
    bool Finish(uint8_t (&Mac)[wzAesMacSize]);

private:
    // Sets the cipher and the MAC up from Keys.
    bool UseKeys(const TWzAesKeys& Keys);
    void Crypt(uint8_t* Buffer, size_t Count);
    void Refill(size_t Wanted);

    struct TState;
    std::unique_ptr<TState> F;
};

// The writing side of one AES entry, as an archive writer uses it (AE-2,
// a fresh salt per entry, as 7-Zip writes them):
//   1. Begin(password): salt and verifier from the operating system's
//      random source; a false result means no entry can be enciphered.
//   2. The local header: method 99, flag bit 0 (with the Deflate option
//      bits of the real method), version needed 51, CRC-32 0 (AE-2), the
//      packed size = Overhead() + the compressed data's size, and
//      Field(real method) as an extra record (WzAesExtraRecord); the
//      central header carries the same record.
//   3. Header() right behind the local header, then the compressed data
//      through Encrypt (or a TWzAesEncryptStream over the output), then
//      Code() behind them.
// No first pass over the file is needed: AE-2 carries no CRC-32.
class TWzAesEncryptor {
public:
    explicit TWzAesEncryptor(uint8_t Strength = wzAes256) : FStrength(Strength) {}

    bool Begin(const std::string& Password);
    // The same with the password's HMAC key made once for the run.
    bool Begin(const THmacSha1Key& Key);
    // Salt and verifier (10, 14 or 18 bytes), valid after Begin.
    const std::string& Header() const { return FHeader; }
    void Encrypt(uint8_t* Buffer, size_t Count) { FCipher.Encrypt(Buffer, Count); }
    // The 10-byte code behind the data; empty when the library failed.
    std::string Code();

    TWzAesField Field(uint16_t RealMethod) const { return {2, FStrength, RealMethod}; }
    int Overhead() const { return WzAesOverhead(FStrength); }

private:
    uint8_t FStrength;
    TWzAesCipher FCipher;
    std::string FHeader;
};

// Enciphers what is written to it and writes it to Target; Finish writes
// the code behind it. For a writer that streams its compressed data.
class TWzAesEncryptStream : public TStream32 {
public:
    TWzAesEncryptStream(TStream& Target, TWzAesEncryptor& Encryptor) : FTarget(Target), FEncryptor(Encryptor) {}

    int64_t Read(void*, int64_t) override { return 0; }
    // Returns the bytes written to Target (short when Target fails).
    int64_t Write(const void* Buffer, int64_t Count) override;
    int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
    // Writes the code; false when it could not be made or written.
    bool Finish();

private:
    TStream& FTarget;
    TWzAesEncryptor& FEncryptor;
    std::vector<uint8_t> FScratch;
    int64_t FWritten = 0;
};

// The enciphered data of one entry as a stream of plain data: reads from
// Source (whose end is the end of the enciphered data) and deciphers.
class TWzAesDecryptStream : public TStream32 {
public:
    TWzAesDecryptStream(TStream32& Source, TWzAesCipher& Cipher) : FSource(Source), FCipher(Cipher) {}

    int64_t Read(void* Buffer, int64_t Count) override;
    int64_t Write(const void*, int64_t) override { return 0; }
    // Only the position can be asked for (offset 0 from the current one).
    int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
    int64_t GetSize() override { return FSource.GetSize(); }

    // Reads (and authenticates) whatever of the source is still unread, so
    // that the code covers all of it even when a decoder stopped early.
    // False when cancelled on the way.
    bool Drain(const uint8_t* Cancel);

private:
    TStream32& FSource;
    TWzAesCipher& FCipher;
    int64_t FPos = 0;
};

}  // namespace corvaline
