// PBKDF2-HMAC-SHA1 for a password used on many salts.
//
// HMAC-SHA1 hashes the key, padded to one 64-byte block, before every
// message; those two blocks (key ^ ipad, key ^ opad) depend only on the
// password. THmacSha1Key hashes them once and keeps the two SHA-1 states,
// so that each derivation starts from copies of them: every iteration of
// PBKDF2 then costs exactly two SHA-1 compressions (the 20-byte message
// and its padding fit one block), the least the algorithm allows.
//
// A key is read-only after construction: one may serve several threads
// at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace corvaline {

class THmacSha1Key {
public:
    explicit THmacSha1Key(const std::string& Password);
    ~THmacSha1Key();
    THmacSha1Key(const THmacSha1Key&) = delete;
    THmacSha1Key& operator=(const THmacSha1Key&) = delete;

    // PBKDF2 (RFC 8018) of the password with Salt: Length bytes into Out.
    // Iterations at least 1.
    void Pbkdf2(const uint8_t* Salt, size_t SaltLength, int Iterations, uint8_t* Out, size_t Length) const;

private:
    // The SHA-1 chaining values after the inner and the outer key block,
    // and the bytes hashed so far (always one block).
    uint32_t FInner[5] = {}, FOuter[5] = {};
};

// Overwrites a secret's bytes (in a way the compiler keeps), then empties it.
void WipeString(std::string& Secret);

}  // namespace corvaline
