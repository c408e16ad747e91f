/*
 * Gathers a command's password from -P, a password file, an environment variable or a terminal
 * prompt without echo. It also prepares message text for display. TakePasswordArgs strips the
 * password options out of argv through TakePasswordOption into one TPasswordOptions. It then hands
 * them to ResolvePassword, which tries the sources in a fixed order, reading files with
 * ReadFirstLine and the terminal with PromptPassword. HidePasswords masks the password in
 * user:password@ parts after "://", and TerminalText makes control characters visible.
 */
#include "tools/cli_secret.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace corvaline::cli {

int TakePasswordOption(const char* command, int argc, char** argv, int& i, TPasswordOptions& o) {
    const std::string a = argv[i];
    const std::string fileEq = "--password-file=";
    if (a.compare(0, fileEq.size(), fileEq) == 0) {
        o.File = a.substr(fileEq.size());
        return 1;
    }
    if (a != "-P" && a != "--password-file") return 0;
    if (i + 1 >= argc) {
        std::fprintf(stderr, "corvaline-cli %s: %s needs a value\n", command, a.c_str());
        return -1;
    }
    if (a == "-P") {
        o.Given = true;
        o.Value = argv[++i];
    } else {
        o.File = argv[++i];
    }
    return 1;
}

// line is cleared only after fopen succeeds, so on failure it keeps its old value, and errno still
// holds the cause the caller reports. An empty file gives an empty line and true.
bool ReadFirstLine(const std::string& file, std::string& line) {
    FILE* f = std::fopen(file.c_str(), "rb");
    if (!f) return false;
    line.clear();
    int c;
    while ((c = std::fgetc(f)) != EOF && c != '\n') line += static_cast<char>(c);
    const bool ok = !std::ferror(f);
    std::fclose(f);
    // One trailing CR is dropped, so a file with CRLF line ends gives the same password.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return ok;
}

// /dev/tty is opened directly, so the prompt works even when standard input or output is
// redirected.
bool PromptPassword(const std::string& prompt, std::string& password) {
    const int fd = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return false;
    termios saved {};
    // When tcgetattr fails, the prompt and read still go ahead, with echo left unchanged.
    const bool term = ::tcgetattr(fd, &saved) == 0;
    if (term) {
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        // ECHONL keeps the newline echoed, so the cursor still moves on when Enter is pressed.
        quiet.c_lflag |= ECHONL;
        ::tcsetattr(fd, TCSANOW, &quiet);
    }
    (void)!::write(fd, prompt.data(), prompt.size());
    password.clear();
    bool got = false;
    char c;
    // Bytes are read one at a time, so nothing after the newline is consumed. got turns true on
    // the first byte, so pressing Enter alone returns true with an empty password, while immediate
    // EOF returns false.
    while (::read(fd, &c, 1) == 1) {
        got = true;
        if (c == '\n') break;
        password += c;
    }
    if (term) ::tcsetattr(fd, TCSANOW, &saved);
    ::close(fd);
    if (!password.empty() && password.back() == '\r') password.pop_back();
    return got;
}

bool ResolvePassword(const char* command, const TPasswordOptions& o, bool prompt, bool confirm,
                     bool& have, std::string& password, const char* variable) {
    // Returns true with have false when no source gives a password. It returns false only for an
    // unreadable file or differing typed passwords. A set but empty variable still counts as a
    // password.
    have = false;
    if (o.Given) {
        password = o.Value;
        have = true;
        return true;
    }
    if (!o.File.empty()) {
        if (!ReadFirstLine(o.File, password)) {
            std::fprintf(stderr, "corvaline-cli %s: cannot read the password file %s: %s\n", command,
                         o.File.c_str(), std::strerror(errno));
            return false;
        }
        have = true;
        return true;
    }
    if (const char* v = std::getenv(variable)) {
        password = v;
        have = true;
        return true;
    }
    // The check is on standard input, but PromptPassword reads /dev/tty; a failed prompt also
    // leaves have false.
    if (!prompt || !::isatty(STDIN_FILENO)) return true;
    if (!PromptPassword("Password: ", password)) return true;
    if (confirm) {
        std::string again;
        if (!PromptPassword("Verify password: ", again) || again != password) {
            std::fprintf(stderr, "corvaline-cli %s: the passwords differ\n", command);
            return false;
        }
    }
    have = true;
    return true;
}

// argv is compacted in place, starting at index 1 so argv[0] stays. The "--" itself and everything
// after it are copied through unexamined. argv[argc] is then set to nullptr.
bool TakePasswordArgs(const char* command, int& argc, char** argv, std::string& password,
                      bool& have) {
    TPasswordOptions o;
    int out = 1;
    bool options = true;
    for (int i = 1; i < argc; ++i) {
        if (options && std::strcmp(argv[i], "--") == 0) options = false;
        if (options) {
            const int taken = TakePasswordOption(command, argc, argv, i, o);
            if (taken < 0) return false;
            if (taken > 0) continue;
        }
        argv[out++] = argv[i];
    }
    argc = out;
    argv[argc] = nullptr;
    return ResolvePassword(command, o, false, false, have, password);
}

std::string HidePasswords(const std::string& text) {
    std::string out = text;
    size_t from = 0;
    for (;;) {
        const size_t scheme = out.find("://", from);
        if (scheme == std::string::npos) return out;
        const size_t start = scheme + 3;
        // The password may hold a "/": the user part ends at the last "@"
        // of the word (masking too much rather than too little).
        const size_t end = out.find_first_of(" \t\r\n'\"", start);
        const std::string authority =
            out.substr(start, end == std::string::npos ? std::string::npos : end - start);
        const size_t at = authority.rfind('@');
        const size_t colon = authority.find(':');
        if (at != std::string::npos && colon != std::string::npos && colon < at) {
            out.replace(start + colon + 1, at - colon - 1, "***");
            from = start + colon + 4;
        } else {
            // With no user:password part, the next search starts after this "://", so the loop
            // always moves forward.
            from = start;
        }
    }
}

std::string TerminalText(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // Only a CR directly before an LF is dropped; any other CR, including one at the very end,
        // becomes ^M.
        if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7F) {
            out += '^';
            out += c == 0x7F ? '?' : static_cast<char>(c + 0x40);
        } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            char hex[8];
            // i is advanced past the second byte of the C2 pair, so that byte is not emitted
            // again.
            std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(text[++i]));
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

}  // namespace corvaline::cli
