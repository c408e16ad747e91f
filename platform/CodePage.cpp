/*
 * Converts text between UTF-8 and single-byte CP437. Bytes below 0x80 map to themselves, and the
 * upper half goes through kHigh. A sorted copy of that half answers reverse lookups by binary
 * search. AnsiToOem puts '?' in place of anything it cannot map and reports whether it did.
 * NameToArchive uses that report to choose between CP437 bytes and flagged UTF-8, and
 * NameFromArchive undoes that choice.
 */
#include "platform/CodePage.h"

#include <algorithm>
#include <array>
#include <utility>

namespace corvaline {

namespace {

constexpr std::array<uint16_t, 128> kHigh = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,  // 0x80
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,  // 0x90
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,  // 0xA0
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,  // 0xB0
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,  // 0xC0
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,  // 0xD0
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,  // 0xE0
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,  // 0xF0
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0};

// Evaluated at compile time: the lower 128 entries are the identity, and the upper 128 are kHigh
// in order.
constexpr std::array<uint16_t, 256> MakeTable() {
    std::array<uint16_t, 256> t{};
    for (int i = 0; i < 128; ++i) t[i] = static_cast<uint16_t>(i);
    for (int i = 0; i < 128; ++i) t[128 + i] = kHigh[i];
    return t;
}
constexpr std::array<uint16_t, 256> kTable = MakeTable();

// Unicode -> CP437 byte for the upper half, sorted by code point.
const std::array<std::pair<uint16_t, uint8_t>, 128>& ReverseTable() {
    // Built once on first use; sorting the pairs by code point is what lets UnicodeToOem use
    // lower_bound.
    static const auto table = [] {
        std::array<std::pair<uint16_t, uint8_t>, 128> r{};
        for (int i = 0; i < 128; ++i) r[i] = {kHigh[i], static_cast<uint8_t>(128 + i)};
        std::sort(r.begin(), r.end());
        return r;
    }();
    return table;
}

// The byte for a code point, or -1 when CP437 lacks it.
int UnicodeToOem(uint32_t cp) {
    if (cp < 0x80) return static_cast<int>(cp);
    // The table keys are 16-bit, so larger code points are refused before the cast could truncate
    // them onto a wrong key.
    if (cp > 0xFFFF) return -1;
    const auto& r = ReverseTable();
    // Searching with byte 0, the smallest value, lands on the first entry with this code point.
    auto it = std::lower_bound(r.begin(), r.end(), std::pair<uint16_t, uint8_t>{static_cast<uint16_t>(cp), 0});
    return it != r.end() && it->first == cp ? it->second : -1;
}

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when it is
// malformed.
size_t DecodeUtf8(const std::string& s, size_t i, uint32_t& cp) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    size_t n;
    uint32_t min;
    if (c < 0x80) { cp = c; return 1; }
    // For example, bytes C3 A9 take this branch with n = 2 and cp = 0x03, and the loop then gives
    // (0x03 << 6) | 0x29 = 0xE9.
    if ((c & 0xE0) == 0xC0) { n = 2; cp = c & 0x1F; min = 0x80; }
    else if ((c & 0xF0) == 0xE0) { n = 3; cp = c & 0x0F; min = 0x800; }
    else if ((c & 0xF8) == 0xF0) { n = 4; cp = c & 0x07; min = 0x10000; }
    else return 0;
    if (i + n > s.size()) return 0;
    for (size_t k = 1; k < n; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    // Rejects overlong forms such as C0 80 (which decodes to 0, below min), values past U+10FFFF,
    // and surrogate halves.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return n;
}

void AppendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        // Callers here pass only table values, which are uint16_t, so three bytes are always
        // enough.
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

bool IsAscii(const std::string& s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

// extern gives this const array external linkage; without it, a namespace-scope const would be
// visible only in this file.
extern const std::array<uint16_t, 256> Cp437ToUnicode = kTable;

bool IsValidUtf8(const std::string& s) {
    for (size_t i = 0; i < s.size();) {
        uint32_t cp;
        size_t n = DecodeUtf8(s, i, cp);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string OemToAnsi(const std::string& oem) {
    std::string out;
    out.reserve(oem.size() * 2);
    for (char c : oem) AppendUtf8(out, kTable[static_cast<unsigned char>(c)]);
    return out;
}

std::string AnsiToOem(const std::string& ansi, bool* lossless) {
    std::string out;
    out.reserve(ansi.size());
    bool exact = true;
    for (size_t i = 0; i < ansi.size();) {
        uint32_t cp = 0;
        size_t n = DecodeUtf8(ansi, i, cp);
        // A malformed sequence and an unmapped code point both become '?' and clear exact.
        int byte = n ? UnicodeToOem(cp) : -1;
        if (byte < 0) {
            exact = false;
            byte = '?';
        }
        out += static_cast<char>(byte);
        // After a malformed sequence only one byte is skipped, so a stray 0xFF gives one '?' and
        // decoding resumes at the next byte.
        i += n ? n : 1;
    }
    if (lossless) *lossless = exact;
    return out;
}

bool CanBeOem(const std::string& utf8) {
    bool exact;
    AnsiToOem(utf8, &exact);
    return exact;
}

std::string NameToArchive(const std::string& utf8, bool& flagBit11, bool convertToOem) {
    flagBit11 = false;
    // Pure ASCII is identical in both encodings and is returned unflagged.
    if (IsAscii(utf8)) return utf8;
    if (convertToOem) {
        bool exact;
        std::string oem = AnsiToOem(utf8, &exact);
        if (exact) return oem;
    }
    // Not representable in CP437 (or conversion off): keep the UTF-8 bytes
    // and say so. Bytes that are not UTF-8 at all are stored unflagged.
    flagBit11 = IsValidUtf8(utf8);
    return utf8;
}

std::string NameFromArchive(const std::string& stored, bool bit11, bool convertFromOem) {
    // A flagged name that is not valid UTF-8 falls through to the OEM path; ASCII names come back
    // unchanged either way, because the lower half of the table is the identity.
    if (bit11 && IsValidUtf8(stored)) return stored;
    return convertFromOem ? OemToAnsi(stored) : stored;
}

}  // namespace corvaline
