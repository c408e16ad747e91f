#include "bookmarks/SafeNames.h"

#include <unicode/unorm2.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace corvaline::bookmarks {
namespace {

// Length of the valid UTF-8 sequence starting at s[i], 0 when invalid
// (overlong forms, surrogates and values above U+10FFFF are invalid).
size_t Utf8SequenceLength(const std::string& s, size_t i) {
    const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    if (c < 0x80) return 1;
    size_t len;
    uint32_t cp;
    if (c >= 0xC2 && c <= 0xDF) { len = 2; cp = c & 0x1F; }
    else if (c >= 0xE0 && c <= 0xEF) { len = 3; cp = c & 0x0F; }
    else if (c >= 0xF0 && c <= 0xF4) { len = 4; cp = c & 0x07; }
    else return 0;
    if (i + len > s.size()) return 0;
    for (size_t k = 1; k < len; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return len;
}

bool IsReservedDeviceName(const std::string& stem) {
    // Windows reserves these names whatever follows the first dot, and
    // ignores trailing spaces before it.
    std::string base = stem.substr(0, stem.find('.'));
    while (!base.empty() && base.back() == ' ') base.pop_back();
    std::string up;
    for (char c : base) up += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    static const char* const fixed[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
    for (const char* f : fixed)
        if (up == f) return true;
    if (up.size() == 4 && (up.compare(0, 3, "COM") == 0 || up.compare(0, 3, "LPT") == 0) &&
        std::isdigit(static_cast<unsigned char>(up[3])))
        return true;
    // COM¹ COM² COM³ LPT¹ ... (superscript digits, UTF-8 C2 B9/B2/B3)
    if (up.size() == 5 && (up.compare(0, 3, "COM") == 0 || up.compare(0, 3, "LPT") == 0) &&
        static_cast<unsigned char>(up[3]) == 0xC2) {
        unsigned char d = static_cast<unsigned char>(up[4]);
        if (d == 0xB9 || d == 0xB2 || d == 0xB3) return true;
    }
    return false;
}

std::string Clean(const std::string& in) {
    std::string out;
    out.reserve(in.size());
    for (size_t i = 0; i < in.size();) {
        size_t len = Utf8SequenceLength(in, i);
        if (len == 0) {
            out += '_';
            ++i;
            continue;
        }
        if (len == 1) {
            unsigned char c = static_cast<unsigned char>(in[i]);
            if (c < 0x20 || c == 0x7F) {
                // Tabs and line breaks in titles read as spaces.
                out += (c == '\t' || c == '\n' || c == '\r') ? ' ' : '_';
            } else if (std::strchr("/\\:*?\"<>|", c)) {
                out += '_';
            } else {
                out += static_cast<char>(c);
            }
        } else if (len == 2 && static_cast<unsigned char>(in[i]) == 0xC2 &&
                   static_cast<unsigned char>(in[i + 1]) < 0xA0) {
            out += '_';  // C1 control characters
        } else {
            out.append(in, i, len);
        }
        i += len;
    }
    return out;
}

std::string Trim(std::string s) {
    size_t start = 0;
    while (start < s.size() && (s[start] == ' ' || s[start] == '.')) ++start;
    s.erase(0, start);
    while (!s.empty() && (s.back() == ' ' || s.back() == '.')) s.pop_back();
    return s;
}

std::string MakeStem(const std::string& text) {
    std::string s = Trim(Clean(text));
    // Leave room for " (n)" and the extension; NumberedName cuts again.
    s = Trim(CutUtf8(s, kMaxNameBytes - 4));
    // The part before the first dot decides ("nul.txt" is the device too),
    // so the mark goes there: "nul_.txt".
    if (!s.empty() && IsReservedDeviceName(s)) s.insert(std::min(s.find('.'), s.size()), "_");
    return s;
}

}  // namespace

std::string CutUtf8(const std::string& s, size_t maxBytes) {
    if (s.size() <= maxBytes) return s;
    size_t cut = maxBytes;
    while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
    return s.substr(0, cut);
}

std::string UrlHost(const std::string& url) {
    size_t scheme = url.find("://");
    if (scheme == std::string::npos) return "";
    size_t start = scheme + 3;
    size_t end = url.find_first_of("/?#", start);
    std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
    size_t at = authority.rfind('@');
    if (at != std::string::npos) authority.erase(0, at + 1);
    if (!authority.empty() && authority[0] == '[') {  // [IPv6]:port
        size_t close = authority.find(']');
        return close == std::string::npos ? authority : authority.substr(0, close + 1);
    }
    size_t colon = authority.find(':');
    return authority.substr(0, colon);
}

std::string SafeStem(const std::string& title, const std::string& url, const std::string& fallback) {
    for (const std::string& candidate : {title, UrlHost(url), url, fallback}) {
        std::string s = MakeStem(candidate);
        if (!s.empty()) return s;
    }
    return "_";
}

std::string NameKey(const std::string& name) {
    // UTF-8 -> UTF-16, NFD, full case folding, NFC, back to UTF-8. Bytes
    // that are not UTF-8 are replaced by U+FFFD (a name we write is always
    // valid; an odd name found on disk still gets a key of its own).
    UErrorCode st = U_ZERO_ERROR;
    const UNormalizer2* nfd = unorm2_getNFDInstance(&st);
    const UNormalizer2* nfc = unorm2_getNFCInstance(&st);
    if (U_FAILURE(st)) return name;
    auto toUtf16 = [](const std::string& in, std::u16string& out) -> bool {
        int32_t len = 0;
        UErrorCode e = U_ZERO_ERROR;
        u_strFromUTF8WithSub(nullptr, 0, &len, in.data(), static_cast<int32_t>(in.size()), 0xFFFD, nullptr, &e);
        out.assign(static_cast<size_t>(len), u'\0');
        e = U_ZERO_ERROR;
        u_strFromUTF8WithSub(out.data(), len, &len, in.data(), static_cast<int32_t>(in.size()), 0xFFFD,
                             nullptr, &e);
        return U_SUCCESS(e);
    };
    // Each step may grow the text (full folding: "ß" -> "ss"); the second
    // call gets the size the first one asked for.
    auto apply = [](const std::u16string& in, std::u16string& out, auto&& step) -> bool {
        UErrorCode e = U_ZERO_ERROR;
        int32_t len = step(in, nullptr, 0, &e);
        if (e != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(e)) return false;
        out.assign(static_cast<size_t>(len), u'\0');
        e = U_ZERO_ERROR;
        step(in, reinterpret_cast<UChar*>(out.data()), len, &e);
        return U_SUCCESS(e);
    };
    auto normalize = [](const UNormalizer2* form) {
        return [form](const std::u16string& in, UChar* dst, int32_t cap, UErrorCode* e) {
            return unorm2_normalize(form, reinterpret_cast<const UChar*>(in.data()),
                                    static_cast<int32_t>(in.size()), dst, cap, e);
        };
    };
    auto fold = [](const std::u16string& in, UChar* dst, int32_t cap, UErrorCode* e) {
        return u_strFoldCase(dst, cap, reinterpret_cast<const UChar*>(in.data()),
                             static_cast<int32_t>(in.size()), U_FOLD_CASE_DEFAULT, e);
    };
    std::u16string a, b;
    if (!toUtf16(name, a) || !apply(a, b, normalize(nfd)) || !apply(b, a, fold) ||
        !apply(a, b, normalize(nfc)))
        return name;
    std::string out;
    int32_t len = 0;
    UErrorCode e = U_ZERO_ERROR;
    u_strToUTF8(nullptr, 0, &len, reinterpret_cast<const UChar*>(b.data()), static_cast<int32_t>(b.size()), &e);
    out.assign(static_cast<size_t>(len), '\0');
    e = U_ZERO_ERROR;
    u_strToUTF8(out.data(), len, &len, reinterpret_cast<const UChar*>(b.data()), static_cast<int32_t>(b.size()), &e);
    return U_SUCCESS(e) ? out : name;
}

std::string NumberedName(const std::string& stem, int n, const std::string& extension) {
    std::string suffix = (n > 1 ? " (" + std::to_string(n) + ")" : "") + extension;
    std::string s = CutUtf8(stem, kMaxNameBytes - suffix.size());
    while (!s.empty() && (s.back() == ' ' || s.back() == '.')) s.pop_back();
    if (s.empty()) s = "_";
    return s + suffix;
}

}  // namespace corvaline::bookmarks
