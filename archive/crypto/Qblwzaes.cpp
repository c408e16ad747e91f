/*
 * Implements AES encryption of ZIP entries on OpenSSL: it parses and builds the 0x9901 extra
 * field, derives per-entry keys through PBKDF2, and runs a hand-built counter-mode cipher with
 * HMAC-SHA1 authentication. TWzAesCipher keeps its OpenSSL contexts and keystream in a private
 * TState. A Start overload (reading) or StartNew (writing) must succeed before Encrypt or Decrypt,
 * and Finish ends the entry and yields its code. TWzAesEncryptor wraps the cipher for writers and
 * produces the salt-and-verifier header and the trailing code. The two stream classes adapt it to
 * TStream, so data pass through it in order. Any library failure on the way sets a flag that makes
 * Finish return false.
 */
#include "archive/crypto/Qblwzaes.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace corvaline {

// The 7 data bytes are the version (LE16), the letters 'A' 'E', the strength byte and the real
// compression method (LE16). A strength outside 1..3 is rejected because WzAesSaltSize returns 0
// for it. Field is written only after every check passes.
bool ParseWzAesField(const uint8_t* Data, int Length, TWzAesField& Field) {
    if (!Data || Length < wzAesFieldSize) return false;
    const uint16_t version = static_cast<uint16_t>(Data[0] | Data[1] << 8);
    if (version != 1 && version != 2) return false;
    if (Data[2] != 'A' || Data[3] != 'E') return false;
    if (WzAesSaltSize(Data[4]) == 0) return false;
    Field.Version = version;
    Field.Strength = Data[4];
    Field.Method = static_cast<uint16_t>(Data[5] | Data[6] << 8);
    return true;
}

std::string WzAesExtraRecord(const TWzAesField& Field) {
    // The 4-byte extra header (ID and size, both little-endian) is followed by the 7 data bytes,
    // 11 in all. The size's high byte is 0 because wzAesFieldSize fits in one byte.
    const uint8_t r[4 + wzAesFieldSize] = {
        wzAesExtraID & 0xFF, wzAesExtraID >> 8, wzAesFieldSize, 0,
        static_cast<uint8_t>(Field.Version), static_cast<uint8_t>(Field.Version >> 8),
        'A', 'E', Field.Strength,
        static_cast<uint8_t>(Field.Method), static_cast<uint8_t>(Field.Method >> 8)};
    return std::string(reinterpret_cast<const char*>(r), sizeof r);
}

// Strength 1 gives salt 8 and key 16, strength 2 gives 12 and 24, strength 3 gives 16 and 32. Any
// other value yields 0, which callers use as the test for an unknown strength.
int WzAesSaltSize(uint8_t Strength) { return Strength >= 1 && Strength <= 3 ? 4 + 4 * Strength : 0; }
int WzAesKeySize(uint8_t Strength) { return Strength >= 1 && Strength <= 3 ? 8 + 8 * Strength : 0; }
int WzAesBits(uint8_t Strength) { return WzAesKeySize(Strength) * 8; }

namespace {

// HMAC as OpenSSL 3 provides it, fetched once for the process.
EVP_MAC* HmacAlgorithm() {
    // The function-local static is initialised once, and C++ makes that thread-safe. The result
    // can be null if the fetch failed, which UseKeys checks before use.
    static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    return mac;
}

// ECB only turns counter blocks into keystream; Refill builds the counters itself because the
// format counts little-endian, while OpenSSL's CTR mode counts big-endian.
const EVP_CIPHER* EcbCipher(uint8_t Strength) {
    switch (Strength) {
        case wzAes128: return EVP_aes_128_ecb();
        case wzAes192: return EVP_aes_192_ecb();
        case wzAes256: return EVP_aes_256_ecb();
        default: return nullptr;
    }
}

// Fills Buffer from the operating system's random source.
bool SystemRandom(uint8_t* Buffer, size_t Count) {
    // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop
    // advances by what it got and retries on EINTR. Any other error fails.
    while (Count > 0) {
        const ssize_t n = ::getrandom(Buffer, Count, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        Buffer += n;
        Count -= static_cast<size_t>(n);
    }
    return true;
}

// 256 blocks of 16 bytes give 4096 bytes per refill.
constexpr size_t kBlocksPerRefill = 256;  // keystream made 4 KiB at a time

}  // namespace

// StreamPos..StreamLen is the part of Stream not yet used. Ready is set only by a successful
// UseKeys and cleared by Finish. Failed stays set until the next UseKeys.
struct TWzAesCipher::TState {
    EVP_CIPHER_CTX* Cipher = nullptr;
    EVP_MAC_CTX* Mac = nullptr;
    uint8_t Counter[16] = {};
    uint8_t Blocks[16 * kBlocksPerRefill] = {};  // counter blocks, then their keystream
    uint8_t Stream[16 * kBlocksPerRefill] = {};
    size_t StreamLen = 0, StreamPos = 0;
    bool Ready = false;
    bool Failed = false;

    ~TState() {
        EVP_CIPHER_CTX_free(Cipher);
        EVP_MAC_CTX_free(Mac);
        // Stream holds keystream, which together with the ciphertext gives the plaintext, so it is
        // wiped before the memory is released.
        OPENSSL_cleanse(Stream, sizeof Stream);
    }
};

TWzAesCipher::TWzAesCipher() : F(std::make_unique<TState>()) {}

TWzAesCipher::~TWzAesCipher() = default;

// The whole buffer is copied whatever the strength; the copy constructor delegates here.
TWzAesKeys& TWzAesKeys::operator=(const TWzAesKeys& Other) {
    Strength = Other.Strength;
    std::memcpy(Bytes, Other.Bytes, sizeof Bytes);
    return *this;
}

TWzAesKeys::~TWzAesKeys() { OPENSSL_cleanse(Bytes, sizeof Bytes); }

// Strength is reset first so a failed call leaves the keys marked "none derived". For strength 3
// it derives 32+32+2 = 66 bytes: the cipher key at 0, the MAC key at 32 and the verifier at 64,
// which matches Verifier().
bool TWzAesKeys::Derive(const THmacSha1Key& Key, uint8_t KeyStrength, const uint8_t* Salt) {
    Strength = 0;
    const int keySize = WzAesKeySize(KeyStrength);
    if (keySize == 0) return false;
    Key.Pbkdf2(Salt, static_cast<size_t>(WzAesSaltSize(KeyStrength)), wzAesIterations, Bytes,
               static_cast<size_t>(2 * keySize + wzAesVerifierSize));
    Strength = KeyStrength;
    return true;
}

bool TWzAesCipher::UseKeys(const TWzAesKeys& Keys) {
    // Ready and Failed are cleared first so any failure below leaves the cipher refusing Encrypt
    // and Decrypt.
    F->Ready = false;
    F->Failed = false;
    const int keySize = WzAesKeySize(Keys.Strength);
    const EVP_CIPHER* ecb = EcbCipher(Keys.Strength);
    if (keySize == 0 || !ecb || !HmacAlgorithm()) return false;
    if (!F->Cipher) F->Cipher = EVP_CIPHER_CTX_new();
    bool ok = F->Cipher && EVP_EncryptInit_ex(F->Cipher, ecb, nullptr, Keys.Bytes, nullptr) == 1 &&
              EVP_CIPHER_CTX_set_padding(F->Cipher, 0) == 1;
    if (ok) {
        EVP_MAC_CTX_free(F->Mac);
        F->Mac = EVP_MAC_CTX_new(HmacAlgorithm());
        // The name sits in a mutable array because the OpenSSL constructor takes char*. Length 0
        // makes OpenSSL take the length up to the terminating NUL.
        char digest[] = "SHA1";
        const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                     OSSL_PARAM_construct_end()};
        // The MAC key is the second keySize bytes of the key material.
        ok = F->Mac && EVP_MAC_init(F->Mac, Keys.Bytes + keySize, static_cast<size_t>(keySize), params) == 1;
    }
    // The counter is zeroed so the first Refill increments it to 1, the format's first counter
    // value. Emptying the stream keeps a previous entry's keystream from being used.
    std::memset(F->Counter, 0, sizeof F->Counter);
    F->StreamLen = F->StreamPos = 0;
    F->Ready = ok;
    return ok;
}

bool TWzAesCipher::Start(const TWzAesKeys& Keys, const uint8_t* Verifier) {
    F->Ready = false;
    // The verifier is compared before any setup. A 2-byte match can still happen with a wrong
    // password, so the code from Finish remains the real check.
    if (Keys.Strength == 0 || std::memcmp(Keys.Verifier(), Verifier, wzAesVerifierSize) != 0) return false;
    return UseKeys(Keys);
}

bool TWzAesCipher::Start(const THmacSha1Key& Key, uint8_t Strength, const uint8_t* Salt,
                         const uint8_t* Verifier) {
    // Ready is cleared first so a failed derivation cannot leave an earlier entry's state usable.
    // The local keys are wiped when they go out of scope.
    F->Ready = false;
    TWzAesKeys keys;
    return keys.Derive(Key, Strength, Salt) && Start(keys, Verifier);
}

bool TWzAesCipher::Start(const std::string& Password, uint8_t Strength, const uint8_t* Salt,
                         const uint8_t* Verifier) {
    // Each call builds the password's HMAC key again, paying for both key-block hashes.
    return Start(THmacSha1Key(Password), Strength, Salt, Verifier);
}

bool TWzAesCipher::StartNew(const THmacSha1Key& Key, uint8_t Strength, uint8_t* Salt, uint8_t* Verifier) {
    F->Ready = false;
    const int saltSize = WzAesSaltSize(Strength);
    if (saltSize == 0 || !SystemRandom(Salt, static_cast<size_t>(saltSize))) return false;
    TWzAesKeys keys;
    if (!keys.Derive(Key, Strength, Salt) || !UseKeys(keys)) return false;
    // The verifier is copied only after the cipher and MAC are ready.
    std::memcpy(Verifier, keys.Verifier(), wzAesVerifierSize);
    return true;
}

bool TWzAesCipher::StartNew(const std::string& Password, uint8_t Strength, uint8_t* Salt, uint8_t* Verifier) {
    return StartNew(THmacSha1Key(Password), Strength, Salt, Verifier);
}

// The keystream: AES of the counter blocks 1, 2, 3, ... (little-endian).
void TWzAesCipher::Refill(size_t Wanted) {
    // The request is rounded up to whole blocks, at least 1 and at most 256: Wanted 40 gives 3
    // blocks (48 bytes) and Wanted 100000 gives 256. Small calls therefore do not compute 4 KiB of
    // keystream.
    const size_t blocks = std::clamp<size_t>((Wanted + 15) / 16, 1, kBlocksPerRefill);
    for (size_t b = 0; b < blocks; ++b) {
        // Little-endian increment: byte 0 gets +1, and the carry moves to the next byte only when
        // a byte wraps to 0. For example, FF 00 … becomes 00 01 ….
        for (uint8_t& c : F->Counter)
            if (++c != 0) break;
        std::memcpy(F->Blocks + 16 * b, F->Counter, 16);
    }
    int outLen = 0;
    // ECB without padding returns exactly 16 bytes per block. Any other result marks Failed and
    // substitutes zero keystream, so Crypt still advances and Finish reports the failure.
    if (EVP_EncryptUpdate(F->Cipher, F->Stream, &outLen, F->Blocks, static_cast<int>(16 * blocks)) != 1 ||
        outLen != static_cast<int>(16 * blocks)) {
        F->Failed = true;
        outLen = static_cast<int>(16 * blocks);
        std::memset(F->Stream, 0, sizeof F->Stream);
    }
    F->StreamLen = static_cast<size_t>(outLen);
    F->StreamPos = 0;
}

void TWzAesCipher::Crypt(uint8_t* Buffer, size_t Count) {
    while (Count > 0) {
        // Refill happens only when all keystream is used, and leftovers carry over between calls.
        // Crypt(10) then Crypt(10) refills 16 bytes, uses 10, uses the remaining 6, then refills
        // one block for the last 4.
        if (F->StreamPos == F->StreamLen) Refill(Count);
        const size_t n = std::min(Count, F->StreamLen - F->StreamPos);
        const uint8_t* k = F->Stream + F->StreamPos;
        for (size_t i = 0; i < n; ++i) Buffer[i] ^= k[i];
        F->StreamPos += n;
        Buffer += n;
        Count -= n;
    }
}

void TWzAesCipher::Decrypt(uint8_t* Buffer, size_t Count) {
    // Without Ready the buffer is left untouched and the entry is marked failed.
    if (!F->Ready) {
        F->Failed = true;
        return;
    }
    // The MAC covers the ciphertext, so it must see the buffer before Crypt turns it into
    // plaintext.
    if (EVP_MAC_update(F->Mac, Buffer, Count) != 1) F->Failed = true;
    Crypt(Buffer, Count);
}

void TWzAesCipher::Encrypt(uint8_t* Buffer, size_t Count) {
    if (!F->Ready) {
        F->Failed = true;
        return;
    }
    Crypt(Buffer, Count);
    // Only after Crypt does the buffer hold the ciphertext the MAC must cover.
    if (EVP_MAC_update(F->Mac, Buffer, Count) != 1) F->Failed = true;
}

bool TWzAesCipher::Finish(uint8_t (&Mac)[wzAesMacSize]) {
    // HMAC-SHA1 gives 20 bytes and only the first 10 are kept. The buffer is zero-initialised, so
    // Mac gets defined bytes even on failure.
    uint8_t full[EVP_MAX_MD_SIZE] = {};
    size_t len = 0;
    const bool ok = F->Ready && !F->Failed && EVP_MAC_final(F->Mac, full, &len, sizeof full) == 1 &&
                    len >= static_cast<size_t>(wzAesMacSize);
    std::memcpy(Mac, full, wzAesMacSize);
    // Clearing Ready makes later Encrypt or Decrypt calls fail until the cipher is started again.
    F->Ready = false;
    return ok;
}

// ------------------------------------------------------------ writing

bool TWzAesEncryptor::Begin(const std::string& Password) { return Begin(THmacSha1Key(Password)); }

bool TWzAesEncryptor::Begin(const THmacSha1Key& Key) {
    uint8_t salt[wzAesMaxSaltSize], verifier[wzAesVerifierSize];
    // The header is cleared first so a failed Begin leaves it empty. On success it holds the salt
    // and verifier: 16+2 = 18 bytes for strength 3.
    FHeader.clear();
    if (!FCipher.StartNew(Key, FStrength, salt, verifier)) return false;
    FHeader.assign(reinterpret_cast<const char*>(salt), static_cast<size_t>(WzAesSaltSize(FStrength)));
    FHeader.append(reinterpret_cast<const char*>(verifier), wzAesVerifierSize);
    return true;
}

std::string TWzAesEncryptor::Code() {
    uint8_t mac[wzAesMacSize];
    // An empty result signals failure; TWzAesEncryptStream::Finish tests for it.
    if (!FCipher.Finish(mac)) return {};
    return std::string(reinterpret_cast<const char*>(mac), wzAesMacSize);
}

int64_t TWzAesEncryptStream::Write(const void* Buffer, int64_t Count) {
    if (Count <= 0) return 0;
    // The caller's buffer stays as it is: a copy is enciphered.
    constexpr int64_t kPiece = 64 * 1024;
    const auto* p = static_cast<const uint8_t*>(Buffer);
    int64_t done = 0;
    while (done < Count) {
        const int64_t n = std::min(Count - done, kPiece);
        FScratch.assign(p + done, p + done + n);
        FEncryptor.Encrypt(FScratch.data(), static_cast<size_t>(n));
        const int64_t w = FTarget.Write(FScratch.data(), n);
        // Bytes the target accepted are counted before the loop stops, so the return value reports
        // what reached Target.
        if (w > 0) done += w;
        // A short write cannot be resumed: the keystream has moved on.
        if (w != n) break;
    }
    FWritten += done;
    return done;
}

int64_t TWzAesEncryptStream::Seek(int64_t Offset, TSeekOrigin Origin) {
    // Only a seek to the current position succeeds, which lets callers ask for the position; soEnd
    // always gives -1.
    const int64_t p = Origin == soBeginning ? Offset : Origin == soCurrent ? FWritten + Offset : -1;
    return p == FWritten ? FWritten : -1;
}

bool TWzAesEncryptStream::Finish() {
    const std::string code = FEncryptor.Code();
    // The code follows the enciphered data directly, without any framing.
    return !code.empty() && FTarget.Write(code.data(), wzAesMacSize) == wzAesMacSize;
}

// ------------------------------------------------------------ stream

int64_t TWzAesDecryptStream::Read(void* Buffer, int64_t Count) {
    if (Count <= 0) return 0;
    const int64_t n = FSource.Read(Buffer, Count);
    // The source's end marks the end of the enciphered data, so a read of zero or less returns 0
    // without touching the cipher.
    if (n <= 0) return 0;
    FCipher.Decrypt(static_cast<uint8_t*>(Buffer), static_cast<size_t>(n));
    FPos += n;
    return n;
}

int64_t TWzAesDecryptStream::Seek(int64_t Offset, TSeekOrigin Origin) {
    // A cipher stream cannot go back: only a seek that lands where it
    // stands succeeds.
    const int64_t p = Origin == soBeginning ? Offset : Origin == soCurrent ? FPos + Offset : -1;
    return p == FPos ? FPos : -1;
}

// The MAC must cover every ciphertext byte, so the rest is read in 16 KiB chunks, with Cancel
// checked before each one.
bool TWzAesDecryptStream::Drain(const uint8_t* Cancel) {
    uint8_t scratch[16384];
    for (;;) {
        if (Cancel && *Cancel) return false;
        if (Read(scratch, sizeof scratch) <= 0) return true;
    }
}

}  // namespace corvaline
