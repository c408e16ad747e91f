#include "archive/crypto/Qblpbkdf2.h"

// OpenSSL 3.0 declares its low-level SHA-1 calls deprecated. They stay
// here because the EVP interface cannot do this job at its cost: every
// copy of an EVP digest state allocates a new provider context, and it has
// no call that hashes one prepared block. With them, one HMAC of a 20-byte
// message is two single-block transforms from saved states.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>

namespace corvaline {

namespace {

constexpr size_t kBlock = 64;
constexpr size_t kDigest = 20;

void SaveState(const SHA_CTX& Ctx, uint32_t (&State)[5]) {
    State[0] = Ctx.h0;
    State[1] = Ctx.h1;
    State[2] = Ctx.h2;
    State[3] = Ctx.h3;
    State[4] = Ctx.h4;
}

// A context that has hashed one block and stands at State.
void LoadState(SHA_CTX& Ctx, const uint32_t (&State)[5]) {
    SHA1_Init(&Ctx);
    Ctx.h0 = State[0];
    Ctx.h1 = State[1];
    Ctx.h2 = State[2];
    Ctx.h3 = State[3];
    Ctx.h4 = State[4];
    Ctx.Nl = kBlock * 8;
}

void PutBE32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// One transform of Block from State; the digest goes into the first 20
// bytes of Block, as the next iteration's message.
inline void Transform(SHA_CTX& Ctx, const uint32_t (&State)[5], uint8_t* Block) {
    Ctx.h0 = State[0];
    Ctx.h1 = State[1];
    Ctx.h2 = State[2];
    Ctx.h3 = State[3];
    Ctx.h4 = State[4];
    SHA1_Transform(&Ctx, Block);
    const uint32_t be[5] = {__builtin_bswap32(Ctx.h0), __builtin_bswap32(Ctx.h1), __builtin_bswap32(Ctx.h2),
                            __builtin_bswap32(Ctx.h3), __builtin_bswap32(Ctx.h4)};
    std::memcpy(Block, be, sizeof be);
}

}  // namespace

THmacSha1Key::THmacSha1Key(const std::string& Password) {
    uint8_t key[kBlock] = {}, pad[kBlock];
    if (Password.size() > kBlock)
        SHA1(reinterpret_cast<const unsigned char*>(Password.data()), Password.size(), key);
    else
        std::memcpy(key, Password.data(), Password.size());
    SHA_CTX ctx;
    for (size_t i = 0; i < kBlock; ++i) pad[i] = key[i] ^ 0x36;
    SHA1_Init(&ctx);
    SHA1_Update(&ctx, pad, kBlock);
    SaveState(ctx, FInner);
    for (size_t i = 0; i < kBlock; ++i) pad[i] = key[i] ^ 0x5C;
    SHA1_Init(&ctx);
    SHA1_Update(&ctx, pad, kBlock);
    SaveState(ctx, FOuter);
    OPENSSL_cleanse(key, sizeof key);
    OPENSSL_cleanse(pad, sizeof pad);
    OPENSSL_cleanse(&ctx, sizeof ctx);
}

THmacSha1Key::~THmacSha1Key() {
    OPENSSL_cleanse(FInner, sizeof FInner);
    OPENSSL_cleanse(FOuter, sizeof FOuter);
}

void THmacSha1Key::Pbkdf2(const uint8_t* Salt, size_t SaltLength, int Iterations, uint8_t* Out,
                          size_t Length) const {
    // Every message after the first of a block is a 20-byte digest behind
    // the 64-byte key block: one block holding the digest and SHA-1's fixed
    // padding for 84 bytes of message.
    uint8_t block[kBlock] = {};
    block[kDigest] = 0x80;
    PutBE32(block + kBlock - 4, (kBlock + kDigest) * 8);
    SHA_CTX ctx;
    uint32_t sum[5], words[5];
    for (uint32_t index = 1; Length > 0; ++index) {
        // U1 = HMAC(salt || INT(index)), through the ordinary calls.
        uint8_t be[4];
        PutBE32(be, index);
        LoadState(ctx, FInner);
        SHA1_Update(&ctx, Salt, SaltLength);
        SHA1_Update(&ctx, be, sizeof be);
        SHA1_Final(block, &ctx);
        LoadState(ctx, FOuter);
        SHA1_Update(&ctx, block, kDigest);
        SHA1_Final(block, &ctx);
        // The sum is kept as the digests' bytes read as words: XOR does
        // not care for their order. The transforms only take ctx for its
        // chaining values.
        std::memcpy(sum, block, sizeof sum);
        for (int i = 1; i < Iterations; ++i) {
            Transform(ctx, FInner, block);
            Transform(ctx, FOuter, block);
            std::memcpy(words, block, sizeof words);
            for (int k = 0; k < 5; ++k) sum[k] ^= words[k];
        }
        const size_t n = std::min(Length, kDigest);
        std::memcpy(Out, sum, n);
        Out += n;
        Length -= n;
    }
    OPENSSL_cleanse(block, sizeof block);
    OPENSSL_cleanse(sum, sizeof sum);
    OPENSSL_cleanse(words, sizeof words);
    OPENSSL_cleanse(&ctx, sizeof ctx);
}

void WipeString(std::string& Secret) {
    if (!Secret.empty()) OPENSSL_cleanse(Secret.data(), Secret.size());
    Secret.clear();
}

}  // namespace corvaline
