// Traditional PKWARE ZIP encryption: the three-key stream cipher, the
// 12-byte encryption header and the password check, plus a few stream and
// buffer utilities built on them.
//
// The cipher state is process-wide (one entry is enciphered or deciphered
// at a time): making or checking a header seeds it, and the entry's data
// must follow before anything else touches the keys.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "archive/core/Qblgbls.h"
#include "archive/core/Qblstreams.h"

namespace corvaline {

struct TCryptKeys {
    uint32_t Key0;
    uint32_t Key1;
    uint32_t Key2;
    constexpr bool operator==(const TCryptKeys&) const = default;
};

// The published initial key values.
constexpr TCryptKeys DefK{0x12345678u, 0x23456789u, 0x34567890u};

// The process-wide cipher state.
extern TCryptKeys CryptKeys;

// Size of the encryption header in front of an encrypted entry's data.
constexpr int qblEncryptHeaderSize = 12;

// ---- primitives (all on CryptKeys)
inline void update_keys(uint8_t c) {
    CryptKeys.Key0 = Crc32Table[(CryptKeys.Key0 ^ c) & 0xFF] ^ (CryptKeys.Key0 >> 8);
    CryptKeys.Key1 = (CryptKeys.Key1 + (CryptKeys.Key0 & 0xFF)) * 134775813u + 1u;
    CryptKeys.Key2 = Crc32Table[(CryptKeys.Key2 ^ (CryptKeys.Key1 >> 24)) & 0xFF] ^ (CryptKeys.Key2 >> 8);
}

inline uint8_t qblDecryptByte() {
    const uint32_t t = (CryptKeys.Key2 | 2u) & 0xFFFFu;
    return static_cast<uint8_t>(((t * (t ^ 1u)) >> 8) & 0xFFu);
}

// Keys := DefK, then update_keys with each byte of the password (all of
// them, whatever its length).
void seed_keys(const std::string& Password);

// Enciphers one plain byte and returns it; the keys take the plain byte.
inline uint8_t qblEncodeByte(uint8_t c) {
    const uint8_t r = static_cast<uint8_t>(c ^ qblDecryptByte());
    update_keys(c);
    return r;
}

// Deciphers one byte in place; the keys take the resulting plain byte.
inline void qblDecodeByte(uint8_t& c) {
    c = static_cast<uint8_t>(c ^ qblDecryptByte());
    update_keys(c);
}

// Enciphers / deciphers Count bytes in place, in order.
void qblEncodeBuf(void* Buffer, int64_t Count);
void qblDecodeBuf(void* Buffer, int64_t Count);

// ---- header and password check

// Seeds the keys from Password and returns the 12 enciphered header bytes:
// ten random bytes, then bits 16-23 and 24-31 of Crc. Afterwards the keys
// stand ready to encipher the entry's data. The second parameter is
// ignored (kept for callers of the original signature).
std::string qblEncryptHead(const std::string& Password, int Unused, uint32_t Crc);

// Checks a password against an encryption header. Buffer holds 24 bytes:
// the 12 header bytes as read from the archive in its second half; the
// deciphered bytes are written to its first half. The check byte (the
// deciphered 12th byte) is compared with the high byte of the DOS time
// (bits 8-15 of DateTime) when bit 3 of Flags is set, otherwise with bits
// 24-31 of Crc. An empty password fails at once. On success the keys stand
// ready to decipher the entry's data.
bool decrypt_pw(uint8_t* Buffer, uint16_t Flags, uint32_t Crc, uint32_t DateTime,
                const std::string& Password);

// ---- utilities

// Enciphers Length bytes of Source into Destination (with the 12 header
// bytes first when WithHeader: Destination must hold Length + 12 bytes).
// Returns the finished CRC-32 of the source bytes; 0xFFFFFFFF, with nothing
// done, when a buffer or the password is missing or Length is not above 0.
uint32_t EncryptBuffer(const void* Source, void* Destination, int64_t Length,
                       const std::string& Password, bool WithHeader);

// Enciphers Count bytes of Source (0: all of it, from its start) into
// Target, the header first when WithHeader; returns the finished CRC-32 of
// the source and the header bytes (at most HeaderLength) in Header.
uint32_t qblEncryptStream(TStream32& Source, TStream32& Target, int64_t Count, std::string& Header,
                          const std::string& Password, int HeaderLength, bool WithHeader);

// Reads the 12 header bytes from Source, checks them against the top byte
// of Crc and, when accepted, deciphers the rest of Source into Target.
// Returns whether the password was accepted; nothing is written otherwise.
bool qblDecryptStreamCRC(TStream32& Source, TStream32& Target, const std::string& Password,
                         uint32_t Crc);

// Encrypting stream: the constructor does the work. It computes the CRC-32
// of Count source bytes (0: the whole source) in a first pass, makes the
// header from it (written to Target when WithHeader), then passes the
// source through Write, which enciphers each chunk in place and forwards
// it to Target. Target is rewound to 0 when the stream is destroyed.
class TEncryptStream : public TMemoryStream32 {
public:
    TEncryptStream(TStream32& Source, TStream32& Target, int64_t Count, const std::string& Password,
                   bool WithHeader);
    ~TEncryptStream() override;

    int64_t Write(const void* Buffer, int64_t Count) override;
    // Finished CRC-32 of the source bytes.
    uint32_t Crc() const { return FCrc; }
    const std::string& Header() const { return FHeader; }

private:
    TStream32& FTarget;
    std::vector<uint8_t> FScratch;
    uint32_t FCrc = 0;
    std::string FHeader;
};

// Deciphering filter with header check: the first 12 bytes written are
// the header; when they pass the check against Crc the rest is deciphered
// and forwarded to Target, otherwise everything is dropped.
class TDecryptStreamCRC : public TMemoryStream32 {
public:
    TDecryptStreamCRC(TStream32& Target, const std::string& Password, uint32_t Crc);

    int64_t Write(const void* Buffer, int64_t Count) override;
    // True once the header was complete and accepted.
    bool Accepted() const { return FAccepted; }

private:
    TStream32& FTarget;
    std::vector<uint8_t> FScratch;
    std::string FPassword;
    uint32_t FCrcValue;
    uint8_t FHead[2 * qblEncryptHeaderSize] = {};
    int FHeadFill = 0;
    bool FAccepted = false;
};

// Deciphers the whole Source into Target without a header check (nothing
// happens for an empty password). The constructor does the work.
class TDecryptStream : public TMemoryStream32 {
public:
    TDecryptStream(TStream32& Source, TStream32& Target, const std::string& Password);

    int64_t Write(const void* Buffer, int64_t Count) override;

private:
    TStream32& FTarget;
    std::vector<uint8_t> FScratch;
};

// The engine's simple text scrambler: subtracts Key from every byte when
// Flag is true, adds it otherwise (modulo 256).
std::string CPassword(bool Flag, const std::string& Text, uint8_t Key);

}  // namespace corvaline
