// Test helper of the decoder tests: reads the entries of a small fixture
// archive through its central directory, and a plain CRC-32 to check the
// decoded data against it.
#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace decoders_fixture {

// Flags, method, CRC and sizes come from the central header; Data holds the packed bytes found
// after the local header.
struct Entry {
    std::string Name;
    uint16_t Flags = 0;
    uint16_t Method = 0;
    uint32_t Crc = 0;
    uint32_t PackedSize = 0;
    uint32_t UnpackedSize = 0;
    std::vector<uint8_t> Data;  // the compressed bytes
};

inline std::vector<uint8_t> ReadFile(const std::string& Path) {
    std::ifstream f(Path, std::ios::binary);
    if (!f) throw std::runtime_error("cannot open " + Path);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// Reads Bytes (at most 4) little-endian bytes at At, the last read first: bytes 50 4B 05 06 give
// 0x06054b50. Throws instead of reading past the end.
inline uint32_t Le(const std::vector<uint8_t>& B, size_t At, int Bytes) {
    if (At + Bytes > B.size()) throw std::runtime_error("archive truncated");
    uint32_t v = 0;
    for (int i = Bytes - 1; i >= 0; --i) v = v << 8 | B[At + i];
    return v;
}

inline std::vector<Entry> ReadEntries(const std::string& Path) {
    std::vector<uint8_t> z = ReadFile(Path);
    // The ZIP end-of-central-directory record is at least 22 bytes, so the search starts 22 from
    // the end and steps back a byte at a time over any trailing comment.
    size_t end = z.size() < 22 ? throw std::runtime_error("too small") : z.size() - 22;
    while (Le(z, end, 4) != 0x06054b50) {
        if (end == 0) throw std::runtime_error("no end record");
        --end;
    }
    // Offset 16 of that record holds the central directory's start, offset 10 its total entry
    // count.
    size_t p = Le(z, end + 16, 4);
    std::vector<Entry> out;
    for (uint32_t n = Le(z, end + 10, 2); n > 0; --n) {
        if (Le(z, p, 4) != 0x02014b50) throw std::runtime_error("bad central header");
        Entry e;
        e.Flags = static_cast<uint16_t>(Le(z, p + 8, 2));
        e.Method = static_cast<uint16_t>(Le(z, p + 10, 2));
        e.Crc = Le(z, p + 16, 4);
        e.PackedSize = Le(z, p + 20, 4);
        e.UnpackedSize = Le(z, p + 24, 4);
        size_t nameLen = Le(z, p + 28, 2), extraLen = Le(z, p + 30, 2), commentLen = Le(z, p + 32, 2);
        e.Name.assign(z.begin() + p + 46, z.begin() + p + 46 + nameLen);
        size_t local = Le(z, p + 42, 4);
        if (Le(z, local, 4) != 0x04034b50) throw std::runtime_error("bad local header");
        // Data follows the local header's 30 fixed bytes plus its own name and extra lengths,
        // which may differ from the central ones: a local header at 0 with an 8-byte name and no
        // extra puts data at 38.
        size_t data = local + 30 + Le(z, local + 26, 2) + Le(z, local + 28, 2);
        if (data + e.PackedSize > z.size()) throw std::runtime_error("data truncated");
        e.Data.assign(z.begin() + data, z.begin() + data + e.PackedSize);
        out.push_back(std::move(e));
        p += 46 + nameLen + extraLen + commentLen;
    }
    return out;
}

inline std::string FixturePath(const std::string& Name) {
    return std::string(CORVALINE_FIXTURES) + "/peer-archives/" + Name;
}

// The three payloads of the fixture archives, by size.
inline std::string ExpectedSha256(uint32_t Size) {
    switch (Size) {
    case 15498: return "4d581d93d369f6e1c9b295ff38d82dabd577f927dfaf0c35818c015c85e322d9";
    case 45056: return "8557928804f57ecc340b3bb38b095a3607474ec8deb0076f316fcfe02b562106";
    case 40372: return "b251c7501fb0f55dd4a92feabe0a6f5733bc40a02679498155fae9b30138fc53";
    default: return "";
    }
}

inline uint32_t PlainCrc32(const uint8_t* P, size_t N) {
    uint32_t c = 0xFFFFFFFFu;
    // Bitwise reflected CRC-32: 0u - (c & 1) is all ones when the low bit is set and zero
    // otherwise, so 0xEDB88320 is xored in only then.
    for (size_t i = 0; i < N; ++i) {
        c ^= P[i];
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
    }
    return c ^ 0xFFFFFFFFu;
}

}  // namespace decoders_fixture
