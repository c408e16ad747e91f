/*
 * Enciphers and deciphers entry data with the traditional ZIP three-key cipher, whose state is the
 * single global CryptKeys. Each path first seeds the keys: qblEncryptHead or seed_keys before
 * enciphering, decrypt_pw or seed_keys before deciphering. The data bytes must then follow in
 * order, because every byte advances the keys. The stream classes are write filters:
 * TStream32::CopyFrom drives their Write, which ciphers a private copy of each chunk and forwards
 * it to the target.
 */
#include "archive/crypto/Qblcrypt.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

namespace corvaline {

// Starts at DefK, but every header, check or seeding resets it, so its value between entries means
// nothing.
TCryptKeys CryptKeys = DefK;

void seed_keys(const std::string& Password) {
    CryptKeys = DefK;
    // Every byte counts, however long the password: a count kept modulo
    // 256 would make a 256-byte password the empty one.
    for (const char c : Password) update_keys(static_cast<uint8_t>(c));
}

// The buffer loops keep the keys in locals: the compiler cannot keep the
// global in registers across the byte stores.
void qblEncodeBuf(void* Buffer, int64_t Count) {
    if (Buffer == nullptr || Count <= 0) return;
    auto* p = static_cast<uint8_t*>(Buffer);
    uint32_t k0 = CryptKeys.Key0, k1 = CryptKeys.Key1, k2 = CryptKeys.Key2;
    // Both loops advance the keys with the plain byte, encoding with the input byte and decoding
    // with the output, so decoding the same count under the same keys undoes encoding.
    for (int64_t i = 0; i < Count; ++i) {
        const uint32_t t = (k2 | 2u) & 0xFFFFu;
        const uint8_t c = p[i];
        p[i] = static_cast<uint8_t>(c ^ ((t * (t ^ 1u)) >> 8));
        k0 = Crc32Table[(k0 ^ c) & 0xFF] ^ (k0 >> 8);
        k1 = (k1 + (k0 & 0xFF)) * 134775813u + 1u;
        k2 = Crc32Table[(k2 ^ (k1 >> 24)) & 0xFF] ^ (k2 >> 8);
    }
    // Writing the locals back lets the next call, or a byte primitive, carry on from the last
    // byte.
    CryptKeys = {k0, k1, k2};
}

void qblDecodeBuf(void* Buffer, int64_t Count) {
    if (Buffer == nullptr || Count <= 0) return;
    auto* p = static_cast<uint8_t*>(Buffer);
    uint32_t k0 = CryptKeys.Key0, k1 = CryptKeys.Key1, k2 = CryptKeys.Key2;
    for (int64_t i = 0; i < Count; ++i) {
        const uint32_t t = (k2 | 2u) & 0xFFFFu;
        const uint8_t c = static_cast<uint8_t>(p[i] ^ ((t * (t ^ 1u)) >> 8));
        p[i] = c;
        k0 = Crc32Table[(k0 ^ c) & 0xFF] ^ (k0 >> 8);
        k1 = (k1 + (k0 & 0xFF)) * 134775813u + 1u;
        k2 = Crc32Table[(k2 ^ (k1 >> 24)) & 0xFF] ^ (k2 >> 8);
    }
    CryptKeys = {k0, k1, k2};
}

namespace {

// Fills the ten filler bytes of a header. They come from the kernel's
// random source: bytes predictable from the time of day would hand an
// attacker ten bytes of known plaintext. The linear congruential generator
// seeded from the time of day is only the fall-back when that source fails.
void RandomHeaderBytes(uint8_t* out, size_t n) {
    size_t got = 0;
    while (got < n) {
        ssize_t r = ::getrandom(out + got, n - got, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += static_cast<size_t>(r);
    }
    if (got == n) return;
    using namespace std::chrono;
    // The milliseconds since midnight, below 86400000, seed the fall-back generator.
    uint32_t state = static_cast<uint32_t>(
        duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count() % 86400000);
    for (size_t i = got; i < n; ++i) {
        state = state * 134775813u + 1u;
        // Scales the state to 0..32766, and the shift by 7 keeps 0..255; for example a draw of
        // 32766 gives byte 255.
        const uint32_t draw = static_cast<uint32_t>((uint64_t{state} * 32767u) >> 32);
        out[i] = static_cast<uint8_t>(draw >> 7);
    }
}

}  // namespace

std::string qblEncryptHead(const std::string& Password, int /*Unused*/, uint32_t Crc) {
    seed_keys(Password);
    uint8_t head[qblEncryptHeaderSize];
    RandomHeaderBytes(head, 10);
    // Bytes 10 and 11 carry the top two CRC bytes, so byte 11 is the check byte that decrypt_pw
    // compares against.
    head[10] = static_cast<uint8_t>(Crc >> 16);
    head[11] = static_cast<uint8_t>(Crc >> 24);
    // Enciphering the header moves the keys past 12 bytes, leaving them ready for the entry's
    // first data byte.
    qblEncodeBuf(head, qblEncryptHeaderSize);
    return std::string(reinterpret_cast<const char*>(head), qblEncryptHeaderSize);
}

bool decrypt_pw(uint8_t* Buffer, uint16_t Flags, uint32_t Crc, uint32_t DateTime,
                const std::string& Password) {
    // Returns before seeding, so a rejected empty password leaves the keys untouched.
    if (Password.empty() || Buffer == nullptr) return false;
    seed_keys(Password);
    // Copies the raw header into the first half and deciphers it there, so the second half keeps
    // the bytes as read.
    std::memcpy(Buffer, Buffer + qblEncryptHeaderSize, qblEncryptHeaderSize);
    qblDecodeBuf(Buffer, qblEncryptHeaderSize);
    const uint8_t check = Buffer[qblEncryptHeaderSize - 1];
    const uint8_t expected = (Flags & 0x0008) != 0 ? static_cast<uint8_t>(DateTime >> 8)
                                                   : static_cast<uint8_t>(Crc >> 24);
    return check == expected;
}

uint32_t EncryptBuffer(const void* Source, void* Destination, int64_t Length,
                       const std::string& Password, bool WithHeader) {
    if (Source == nullptr || Destination == nullptr || Password.empty() || Length <= 0)
        return 0xFFFFFFFFu;
    uint32_t crc = CRC_MASK;
    Crc32_buf(Source, Length, crc);
    crc ^= CRC_MASK;
    const std::string head = qblEncryptHead(Password, 0, crc);
    auto* out = static_cast<uint8_t*>(Destination);
    if (WithHeader) {
        std::memcpy(out, head.data(), qblEncryptHeaderSize);
        out += qblEncryptHeaderSize;
    }
    // memmove permits Source and Destination to overlap, including the 12-byte shift when a header
    // goes first.
    std::memmove(out, Source, static_cast<size_t>(Length));
    qblEncodeBuf(out, Length);
    return crc;
}

uint32_t qblEncryptStream(TStream32& Source, TStream32& Target, int64_t Count, std::string& Header,
                          const std::string& Password, int HeaderLength, bool WithHeader) {
    TEncryptStream s(Source, Target, Count, Password, WithHeader);
    // The length is clamped to 0..12: HeaderLength 20 returns all 12 bytes, and -1 returns an
    // empty string.
    Header = s.Header().substr(0, static_cast<size_t>(std::clamp(HeaderLength, 0, qblEncryptHeaderSize)));
    return s.Crc();
}

bool qblDecryptStreamCRC(TStream32& Source, TStream32& Target, const std::string& Password,
                         uint32_t Crc) {
    uint8_t head[2 * qblEncryptHeaderSize] = {};
    if (Source.Read(head + qblEncryptHeaderSize, qblEncryptHeaderSize) != qblEncryptHeaderSize)
        return false;
    // Flags 0 makes the check compare against bits 24-31 of Crc, never the DOS time.
    if (!decrypt_pw(head, 0, Crc, 0, Password)) return false;
    std::vector<uint8_t> buffer(static_cast<size_t>(qblCopyChunk));
    for (;;) {
        Application->ProcessMessages();
        // A cancel still returns true: the password was accepted even though Target holds only
        // part of the data.
        if (Target.Cancelled()) break;
        int64_t n = Source.Read(buffer.data(), qblCopyChunk);
        if (n <= 0) break;
        qblDecodeBuf(buffer.data(), n);
        Target.WriteBuffer(buffer.data(), n);
    }
    return true;
}

// ------------------------------------------------------- TEncryptStream
TEncryptStream::TEncryptStream(TStream32& Source, TStream32& Target, int64_t Count,
                               const std::string& Password, bool WithHeader)
    : FTarget(Target) {
    // Count 0 means the whole source from its start. Start is saved after this rewind so the
    // second pass rereads exactly the bytes summed here.
    if (Count == 0) {
        Source.Seek(0, soBeginning);
        Count = Source.Size();
    }
    const int64_t start = Source.Position();
    // First pass: the CRC-32 of the bytes to encipher.
    uint32_t crc = CRC_MASK;
    {
        // The buffer has at least one byte even for an empty source and is capped at one copy
        // chunk.
        std::vector<uint8_t> buffer(static_cast<size_t>(std::min<int64_t>(std::max<int64_t>(Count, 1), qblCopyChunk)));
        int64_t left = Count;
        while (left > 0) {
            const int64_t n = std::min<int64_t>(left, static_cast<int64_t>(buffer.size()));
            Source.ReadBuffer(buffer.data(), n);
            Crc32_buf(buffer.data(), n, crc);
            left -= n;
        }
    }
    FCrc = crc ^ CRC_MASK;
    // The header can only be made after the CRC pass, and it reseeds the keys just before the data
    // are enciphered.
    FHeader = qblEncryptHead(Password, 0, FCrc);
    if (WithHeader) FTarget.WriteBuffer(FHeader.data(), qblEncryptHeaderSize);
    Source.Seek(start, soBeginning);
    // The guard matters because CopyFrom with 0 would copy the whole source; an empty source
    // therefore gives the header alone.
    if (Count > 0) CopyFrom(&Source, Count);
}

TEncryptStream::~TEncryptStream() {
    try {
        // The rewind is best effort; an exception here is swallowed because a destructor must not
        // throw.
        FTarget.Seek(0, soBeginning);
    } catch (...) {
    }
}

int64_t TEncryptStream::Write(const void* Buffer, int64_t Count) {
    if (Count <= 0) return 0;
    const auto* p = static_cast<const uint8_t*>(Buffer);
    // Buffer is const, so a copy is enciphered. Returning the target's own count lets a short
    // write reach CopyFrom's check.
    FScratch.assign(p, p + Count);
    qblEncodeBuf(FScratch.data(), Count);
    return FTarget.Write(FScratch.data(), Count);
}

// ---------------------------------------------------- TDecryptStreamCRC
TDecryptStreamCRC::TDecryptStreamCRC(TStream32& Target, const std::string& Password, uint32_t Crc)
    : FTarget(Target), FPassword(Password), FCrcValue(Crc) {}

int64_t TDecryptStreamCRC::Write(const void* Buffer, int64_t Count) {
    if (Count <= 0) return 0;
    const auto* p = static_cast<const uint8_t*>(Buffer);
    int64_t used = 0;
    // The header may arrive split across writes: with writes of 5 and 10 bytes, the second takes 7
    // to finish the header and deciphers the remaining 3.
    if (FHeadFill < qblEncryptHeaderSize) {
        const int64_t take = std::min<int64_t>(qblEncryptHeaderSize - FHeadFill, Count);
        std::memcpy(FHead + qblEncryptHeaderSize + FHeadFill, p, static_cast<size_t>(take));
        FHeadFill += static_cast<int>(take);
        used = take;
        if (FHeadFill == qblEncryptHeaderSize) FAccepted = decrypt_pw(FHead, 0, FCrcValue, 0, FPassword);
    }
    if (FAccepted && used < Count) {
        FScratch.assign(p + used, p + Count);
        qblDecodeBuf(FScratch.data(), Count - used);
        FTarget.WriteBuffer(FScratch.data(), Count - used);
    }
    // Reports the full count even when bytes are dropped, so a rejected password raises no write
    // error in the copy loop.
    return Count;
}

// ------------------------------------------------------- TDecryptStream
TDecryptStream::TDecryptStream(TStream32& Source, TStream32& Target, const std::string& Password)
    : FTarget(Target) {
    // Stops before seeding, so with no password nothing is read or written.
    if (Password.empty()) return;
    seed_keys(Password);
    CopyFrom(&Source, 0);
}

int64_t TDecryptStream::Write(const void* Buffer, int64_t Count) {
    if (Count <= 0) return 0;
    const auto* p = static_cast<const uint8_t*>(Buffer);
    FScratch.assign(p, p + Count);
    qblDecodeBuf(FScratch.data(), Count);
    return FTarget.Write(FScratch.data(), Count);
}

std::string CPassword(bool Flag, const std::string& Text, uint8_t Key) {
    std::string r = Text;
    for (char& c : r) {
        const auto b = static_cast<uint8_t>(c);
        // Arithmetic wraps modulo 256: byte 0x05 with Key 0x10 and Flag true gives 0xF5, and Flag
        // false turns it back into 0x05.
        c = static_cast<char>(static_cast<uint8_t>(Flag ? b - Key : b + Key));
    }
    return r;
}

}  // namespace corvaline
