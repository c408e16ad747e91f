// Target URLs: which server, which folder, which protocol.
#include "net/RemoteStore.h"

#include <cctype>

namespace corvaline {

namespace {

struct TSchemeInfo {
    const char* Name;
    TRemoteScheme Scheme;
    int Port;
};

// Each protocol name with its scheme and default port. Both https and davs map to rsDAVS, and both
// http and dav map to rsDAV. ftps keeps port 21.
constexpr TSchemeInfo kSchemes[] = {
    {"ftp", rsFTP, 21},    {"ftps", rsFTPS, 21},  {"sftp", rsSFTP, 22}, {"davs", rsDAVS, 443},
    {"https", rsDAVS, 443}, {"dav", rsDAV, 80},    {"http", rsDAV, 80},
};

// True for any byte below 0x20 or DEL (0x7f).
bool HasControl(const std::string& s) {
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7f) return true;
    return false;
}

std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The value 0 to 15 of one hex digit in either case, or -1 for any other character.
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}


// Allows letters, digits, '-', '.' and '_' only; the caller rejects an empty name before this
// check.
bool ValidHostName(const std::string& h) {
    for (unsigned char c : h)
        if (!std::isalnum(c) && c != '-' && c != '.' && c != '_') return false;
    return true;
}

// Needs at least one ':' and allows only hex digits, ':' and '.'; the dots admit a trailing dotted
// IPv4 part.
bool ValidIPv6(const std::string& h) {
    if (h.find(':') == std::string::npos) return false;
    for (unsigned char c : h)
        if (!std::isxdigit(c) && c != ':' && c != '.') return false;
    return true;
}

}  // namespace

// Copies every byte except "%XY", which becomes one byte. Example: "a%2Fb" decodes to "a/b". A '%'
// without two hex digits after it returns false. The output may hold control bytes such as "%0A",
// so callers check it again.
bool PercentDecode(const std::string& in, std::string& out) {
    out.clear();
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '%') {
            out += in[i];
            continue;
        }
        const int hi = i + 2 < in.size() ? HexValue(in[i + 1]) : -1;
        const int lo = i + 2 < in.size() ? HexValue(in[i + 2]) : -1;
        if (hi < 0 || lo < 0) return false;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return true;
}

bool ParseRemoteUrl(const std::string& Url, TRemoteTarget& Target, std::string& Error) {
    // Built apart from Target, so Target is left as it was on every failure.
    TRemoteTarget t;
    if (Url.empty()) {
        Error = "No target URL was given.";
        return false;
    }
    if (HasControl(Url)) {
        Error = "The target URL contains control characters.";
        return false;
    }
    const size_t sep = Url.find("://");
    if (sep == std::string::npos) {
        Error = "The target is not a URL (ftp://, ftps://, sftp://, davs:// or https://...).";
        return false;
    }
    const std::string scheme = Lower(Url.substr(0, sep));
    const TSchemeInfo* info = nullptr;
    // Matches the lowercased scheme exactly, so "FTP" is accepted; the names in the table are
    // unique.
    for (const TSchemeInfo& s : kSchemes)
        if (scheme == s.Name) info = &s;
    if (!info) {
        Error = "Unknown protocol \"" + scheme + "\": use ftp, ftps, sftp, davs or https.";
        return false;
    }
    t.Scheme = info->Scheme;
    t.Port = info->Port;

    const std::string rest = Url.substr(sep + 3);
    // Checks all the text after "://", including the user part.
    if (rest.find_first_of("?#") != std::string::npos) {
        Error = "The target URL names a folder; it cannot carry a query or fragment (? or #).";
        return false;
    }
    const size_t slash = rest.find('/');
    std::string authority = rest.substr(0, slash);
    // The folder runs from the first '/' and defaults to "/" when there is none.
    const std::string path = slash == std::string::npos ? std::string("/") : rest.substr(slash);

    // Splits at the last '@', so "a@b@host" gives the user "a@b".
    const size_t at = authority.rfind('@');
    if (at != std::string::npos) {
        const std::string userinfo = authority.substr(0, at);
        authority = authority.substr(at + 1);
        if (userinfo.find(':') != std::string::npos) {
            Error = "The target URL carries a password, which would be seen in process lists "
                    "and shell histories: leave it out and give the password at the password "
                    "prompt or in a password file instead.";
            return false;
        }
        if (!PercentDecode(userinfo, t.User) || HasControl(t.User)) {
            Error = "The user name in the target URL has a bad percent escape or a control character.";
            return false;
        }
        if (t.User.empty()) {
            Error = "The target URL has an empty user name before \"@\".";
            return false;
        }
    }

    std::string port;
    if (!authority.empty() && authority[0] == '[') {
        const size_t close = authority.find(']');
        if (close == std::string::npos) {
            Error = "The IPv6 address in the target URL has no closing \"]\".";
            return false;
        }
        t.Host = authority.substr(1, close - 1);
        const std::string after = authority.substr(close + 1);
        if (!after.empty() && after[0] != ':') {
            Error = "Unexpected text after the IPv6 address in the target URL.";
            return false;
        }
        if (!after.empty()) port = after.substr(1);
        // "x" makes the digit check below fail. Example: "[::1]:2121" gives host "::1" and port
        // 2121.
        if (!after.empty() && port.empty()) port = "x";  // "[::1]:" names no port
        if (!ValidIPv6(t.Host)) {
            Error = "\"" + t.Host + "\" is not an IPv6 address.";
            return false;
        }
    } else {
        const size_t colon = authority.find(':');
        t.Host = authority.substr(0, colon);
        if (colon != std::string::npos) port = authority.substr(colon + 1);
        // An empty port after ':' is also turned into "x", so it is rejected below.
        if (colon != std::string::npos && port.empty()) port = "x";
        if (t.Host.empty()) {
            Error = "The target URL names no server.";
            return false;
        }
        if (!ValidHostName(t.Host)) {
            Error = "\"" + t.Host + "\" is not a server name.";
            return false;
        }
    }
    if (!port.empty()) {
        // The length and digit checks come first, so std::stoi only ever sees one to five digits
        // and cannot throw. "00021" passes and gives 21.
        if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
            std::stoi(port) < 1 || std::stoi(port) > 65535) {
            Error = "The port in the target URL must be a number from 1 to 65535.";
            return false;
        }
        t.Port = std::stoi(port);
    }

    // The decoded folder is checked again for control bytes.
    if (!PercentDecode(path, t.Folder) || HasControl(t.Folder)) {
        Error = "The folder in the target URL has a bad percent escape or a control character.";
        return false;
    }
    if (t.Folder.empty() || t.Folder[0] != '/') t.Folder.insert(0, "/");
    if (t.Folder.back() != '/') t.Folder += '/';
    // Url keeps the text exactly as given, still percent-encoded.
    t.Url = Url;
    Target = t;
    Error.clear();
    return true;
}

}  // namespace corvaline
