// The wildcard matcher against a plain dynamic-programming matcher of the
// same rules. Input: one byte giving the name's length (modulo what is
// left), the name, then the mask.
//
// Rules: "*" matches any run, "?" one character, a "?" right after a "*"
// is dropped, ASCII letters match without regard to case, and a mask that
// ends with "." lets a name without "." match as if it ended with ".".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "archive/core/Qblfilescan.h"

namespace {

char Up(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

bool Reference(std::string name, const std::string& mask) {
    struct Item {
        bool Star;
        bool Any;
        char Ch;
    };
    std::vector<Item> items;
    bool star = false;
    for (char c : mask) {
        if (c == '*') {
            star = true;
        } else if (c == '?') {
            if (!star) items.push_back({false, true, 0});
        } else {
            items.push_back({star, false, Up(c)});
            star = false;
        }
    }
    const bool trailingStar = star;
    if (!mask.empty() && mask.back() == '.' && name.find('.') == std::string::npos) name += '.';
    const size_t n = name.size(), m = items.size();
    // ok[i][p]: items i.. match name p.. (the end item included).
    std::vector<std::vector<char>> ok(m + 1, std::vector<char>(n + 1, 0));
    for (size_t p = 0; p <= n; ++p) ok[m][p] = trailingStar || p == n;
    for (size_t i = m; i-- > 0;) {
        for (size_t p = n + 1; p-- > 0;) {
            const Item& it = items[i];
            bool here = p < n && (it.Any || Up(name[p]) == it.Ch) && ok[i + 1][p + 1];
            bool later = it.Star && p < n && ok[i][p + 1];
            ok[i][p] = here || later;
        }
    }
    return ok[0][0];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > 2048) return 0;
    const size_t rest = size - 1;
    const size_t nameLen = rest == 0 ? 0 : data[0] % (rest + 1);
    std::string name(reinterpret_cast<const char*>(data + 1), nameLen);
    std::string mask(reinterpret_cast<const char*>(data + 1 + nameLen), rest - nameLen);
    // A NUL inside a mask is not something a mask line can hold.
    if (mask.find('\0') != std::string::npos) return 0;
    if (corvaline::MatchesMask(name, mask) != Reference(name, mask)) std::abort();
    return 0;
}
