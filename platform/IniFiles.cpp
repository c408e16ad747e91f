/*
 * Reads and writes INI-style settings files by loading the whole file on every call and, for
 * changes, writing it back whole, so each call sees the file as it is on disk at that moment.
 * LoadText splits the file into lines and remembers a UTF-8 byte-order mark and the line ending.
 * FindSection and FindKey locate the first matching section and key, compared with SameText. Reads
 * unquote the value; writes quote it where needed, edit the line list and pass it to SaveText.
 * SaveText writes a temporary file beside the real target and renames it over the target. Write
 * failures throw EIniFileException.
 */
#include "platform/IniFiles.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

#include "platform/FileSys.h"

namespace corvaline {

namespace {

// The file as lines, with what is needed to write it back unchanged.
struct TIniText {
    // Lines are stored without their end-of-line bytes; "a\n\n" gives "a" and "", and is written
    // back the same.
    std::vector<std::string> Lines;
    // Becomes "\r\n" when any line ended in CR, and then every line is written back with CRLF.
    std::string Eol = "\n";
    // The three byte-order-mark bytes when the file starts with them, written back before the
    // first line.
    std::string Bom;
};

// Reads the file; false (with errno) only when it exists and cannot be read.
bool LoadText(const std::string& fileName, TIniText& text) {
    TFileHandle f(FileOpen(fileName, fmOpenRead));
    // A missing file, or a missing folder on the way, counts as empty: reads return defaults and
    // writes create the file.
    if (!f.Valid()) return errno == ENOENT || errno == ENOTDIR;
    std::string s;
    char buf[8192];
    for (;;) {
        int64_t n = FileRead(f.Get(), buf, sizeof buf);
        if (n < 0) return false;
        if (n == 0) break;
        s.append(buf, static_cast<size_t>(n));
    }
    if (s.compare(0, 3, "\xEF\xBB\xBF") == 0) {
        text.Bom = s.substr(0, 3);
        s.erase(0, 3);
    }
    size_t i = 0;
    while (i < s.size()) {
        // For example, "a\r\nb" gives the lines "a" and "b" and Eol "\r\n".
        size_t j = s.find('\n', i);
        std::string line = s.substr(i, j == std::string::npos ? std::string::npos : j - i);
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
            text.Eol = "\r\n";
        }
        text.Lines.push_back(line);
        if (j == std::string::npos) break;
        i = j + 1;
    }
    return true;
}

// "[Name]" -> Name; false for other lines.
bool SectionName(const std::string& line, std::string& name) {
    std::string t = Trim(line);
    // Text after the first ']' is ignored, so "[Main] ; note" gives "Main".
    if (t.size() < 2 || t[0] != '[') return false;
    size_t close = t.find(']');
    if (close == std::string::npos) return false;
    name = Trim(t.substr(1, close - 1));
    return true;
}

// "Key=Value" -> Key, Value (both trimmed); false for comments and others.
bool KeyValue(const std::string& line, std::string& key, std::string& value) {
    std::string t = Trim(line);
    // Lines starting with '[' are rejected here, so a section header holding '=' is never taken
    // for a key.
    if (t.empty() || t[0] == ';' || t[0] == '#' || t[0] == '[') return false;
    size_t eq = t.find('=');
    if (eq == std::string::npos) return false;
    key = Trim(t.substr(0, eq));
    value = Trim(t.substr(eq + 1));
    // "=x" has an empty key and is not a key line.
    return !key.empty();
}

// Line range [begin, end) of the body of the first section `section`;
// begin = -1 when it does not exist.
void FindSection(const TIniText& text, const std::string& section, int& header, int& end) {
    header = -1;
    end = static_cast<int>(text.Lines.size());
    std::string name;
    for (int i = 0; i < static_cast<int>(text.Lines.size()); ++i) {
        if (!SectionName(text.Lines[static_cast<size_t>(i)], name)) continue;
        // Once a header has matched, the next header of any name ends the body; later sections
        // with the same name are never seen.
        if (header >= 0) {
            end = i;
            return;
        }
        if (SameText(name, section)) header = i;
    }
}

// Returns the first line of the body whose key matches, so with duplicate keys the first one wins;
// -1 when none does.
int FindKey(const TIniText& text, int header, int end, const std::string& ident) {
    std::string key, value;
    for (int i = header + 1; i < end; ++i)
        if (KeyValue(text.Lines[static_cast<size_t>(i)], key, value) && SameText(key, ident))
            return i;
    return -1;
}

std::string Unquote(const std::string& v) {
    // Quotes are removed only in matching pairs: 'a' gives a, while "a' stays as it is.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
        return v.substr(1, v.size() - 2);
    return v;
}

bool HasLineBreak(const std::string& s) { return s.find_first_of("\r\n") != std::string::npos; }

// The text that reads back as `v`: quoted when trimming or unquoting would
// change it, else `v` itself.
std::string QuoteValue(const std::string& v) {
    if (v.empty()) return v;
    // For example, " x" is stored as "\" x\"" because trimming would drop the blank, and 'a' is
    // stored as "\"'a'\"" so unquoting removes only the outer pair.
    const bool blankEdge = Trim(v) != v;
    if (blankEdge || Unquote(v) != v) return "\"" + v + "\"";
    return v;
}

[[noreturn]] void Fail(const std::string& fileName) {
    throw EIniFileException("Unable to write to " + fileName);
}

// The file a write replaces: the target of a symbolic link, so the link stays.
std::string RealTarget(const std::string& fileName) {
    if (!IsSymLink(fileName)) return fileName;
    // A path that realpath cannot resolve, such as a dangling link, falls back to the link's own
    // name, and the rename then replaces the link.
    char* real = realpath(fileName.c_str(), nullptr);
    if (!real) return fileName;
    std::string r(real);
    free(real);
    return r;
}

// Writes the text to a temporary file beside the target and renames it
// over the target.
bool SaveText(const std::string& fileName, const TIniText& text, mode_t createMode,
              bool enforceMode) {
    std::string target = RealTarget(fileName);
    std::string data = text.Bom;
    for (const auto& line : text.Lines) data += line + text.Eol;

    struct stat st{};
    // An existing file keeps its permission bits unless enforceMode is set; a new file gets
    // createMode.
    const bool exists = stat(target.c_str(), &st) == 0;
    const bool keepMode = exists && !enforceMode;
    std::string folder = ExtractFilePath(target);
    std::string tmp;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        // The temporary file sits in the target's folder so the rename stays on one file system.
        // Up to 100 names are tried while they exist; any other open error gives up at once.
        tmp = folder + "." + ExtractFileName(target) + "." + std::to_string(getpid()) + "." +
              std::to_string(attempt) + ".tmp";
        fd = open(tmp.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC,
                  keepMode ? (st.st_mode & 07777) : createMode);
        if (fd < 0 && errno != EEXIST) return false;
    }
    if (fd < 0) return false;
    // open() applied the umask; a kept or enforced mode is set exactly.
    if (keepMode)
        (void)fchmod(fd, st.st_mode & 07777);
    else if (enforceMode && fchmod(fd, createMode) != 0) {
        close(fd);
        unlink(tmp.c_str());
        return false;
    }
    bool ok = FileWrite(fd, data.data(), static_cast<int64_t>(data.size())) ==
                  static_cast<int64_t>(data.size()) &&
              fsync(fd) == 0;
    // close runs even after a failed write, so the descriptor is always released.
    ok = close(fd) == 0 && ok;
    if (ok) ok = rename(tmp.c_str(), target.c_str()) == 0;
    if (!ok) {
        // errno is saved around unlink so the caller sees why the write, close or rename failed.
        int e = errno;
        unlink(tmp.c_str());
        errno = e;
    }
    return ok;
}

}  // namespace

TIniFile::TIniFile(std::string FileName, mode_t createMode, bool enforceMode)
    : FFileName(std::move(FileName)), FCreateMode(createMode), FEnforceMode(enforceMode) {}

std::string TIniFile::ReadString(const std::string& Section, const std::string& Ident,
                                 const std::string& Default) const {
    TIniText text;
    if (!LoadText(FFileName, text)) return Default;
    int header, end;
    FindSection(text, Section, header, end);
    if (header < 0) return Default;
    int line = FindKey(text, header, end, Ident);
    if (line < 0) return Default;
    std::string key, value;
    KeyValue(text.Lines[static_cast<size_t>(line)], key, value);
    return Unquote(value);
}

int TIniFile::ReadInteger(const std::string& Section, const std::string& Ident,
                          int Default) const {
    std::string v = ReadString(Section, Ident, "");
    if (v.empty()) return Default;
    const char* s = v.c_str();
    bool neg = false;
    // Accepts an optional sign, then "$" or "0x" for hex. "-$10" gives -16, and "$FFFFFFFF"
    // (4294967295) is within the hex limit and comes back as -1 through the uint32_t cast.
    if (*s == '-' || *s == '+') neg = *s++ == '-';
    int base = 10;
    if (*s == '$') {
        base = 16;
        ++s;
    } else if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        s += 2;
    }
    if (!*s) return Default;
    char* endp = nullptr;
    errno = 0;
    long long n = std::strtoll(s, &endp, base);
    // Trailing text ("12abc"), overflow, or a second sign after the prefix ("+-5") gives Default.
    // Decimal text above INT32_MAX, such as "3000000000", is rejected by the range check below.
    if (*endp != 0 || errno == ERANGE || *s == '-' || *s == '+') return Default;
    if (neg) n = -n;
    if (n < INT32_MIN || n > (base == 16 ? int64_t{UINT32_MAX} : int64_t{INT32_MAX}))
        return Default;
    return static_cast<int>(static_cast<uint32_t>(n));
}

bool TIniFile::ReadBool(const std::string& Section, const std::string& Ident,
                        bool Default) const {
    // Any non-zero integer is true; text such as "true" is no integer and gives Default.
    return ReadInteger(Section, Ident, Default ? 1 : 0) != 0;
}

void TIniFile::WriteString(const std::string& Section, const std::string& Ident,
                           const std::string& Value) {
    // Names and values that could not be read back as written are refused: line breaks, ']' in the
    // section, '=' in the key, blank names.
    if (HasLineBreak(Section) || HasLineBreak(Ident) || HasLineBreak(Value) ||
        Section.find(']') != std::string::npos || Ident.find('=') != std::string::npos ||
        Trim(Ident).empty() || Trim(Section).empty())
        Fail(FFileName);
    TIniText text;
    if (!LoadText(FFileName, text)) Fail(FFileName);
    int header, end;
    FindSection(text, Section, header, end);
    const std::string stored = QuoteValue(Value);
    std::string entry = Ident + "=" + stored;
    if (header < 0) {
        // A missing section is appended at the end of the file.
        text.Lines.push_back("[" + Section + "]");
        text.Lines.push_back(entry);
    } else {
        int line = FindKey(text, header, end, Ident);
        if (line >= 0) {
            std::string key, value;
            KeyValue(text.Lines[static_cast<size_t>(line)], key, value);
            // The key keeps the spelling it has in the file; only the value is replaced.
            text.Lines[static_cast<size_t>(line)] = key + "=" + stored;
        } else {
            // After the section's last non-blank line.
            int at = end;
            while (at > header + 1 && Trim(text.Lines[static_cast<size_t>(at - 1)]).empty()) --at;
            text.Lines.insert(text.Lines.begin() + at, entry);
        }
    }
    if (!SaveText(FFileName, text, FCreateMode, FEnforceMode)) Fail(FFileName);
}

void TIniFile::WriteInteger(const std::string& Section, const std::string& Ident, int Value) {
    // Decimal text, which ReadInteger parses back to the same value.
    WriteString(Section, Ident, std::to_string(Value));
}

void TIniFile::WriteBool(const std::string& Section, const std::string& Ident, bool Value) {
    WriteString(Section, Ident, Value ? "1" : "0");
}

bool TIniFile::SectionExists(const std::string& Section) const {
    TIniText text;
    if (!LoadText(FFileName, text)) return false;
    int header, end;
    FindSection(text, Section, header, end);
    return header >= 0;
}

bool TIniFile::ValueExists(const std::string& Section, const std::string& Ident) const {
    TIniText text;
    if (!LoadText(FFileName, text)) return false;
    int header, end;
    FindSection(text, Section, header, end);
    return header >= 0 && FindKey(text, header, end, Ident) >= 0;
}

void TIniFile::ReadSection(const std::string& Section, TStringList& Idents) const {
    Idents.Clear();
    TIniText text;
    // Keys are taken only from the first section with this name; keys already in the list are
    // skipped.
    if (!LoadText(FFileName, text)) return;
    int header, end;
    FindSection(text, Section, header, end);
    if (header < 0) return;
    std::string key, value;
    for (int i = header + 1; i < end; ++i)
        if (KeyValue(text.Lines[static_cast<size_t>(i)], key, value) && Idents.IndexOf(key) < 0)
            Idents.Add(key);
}

void TIniFile::ReadSections(TStringList& Sections) const {
    Sections.Clear();
    TIniText text;
    if (!LoadText(FFileName, text)) return;
    std::string name;
    for (const auto& line : text.Lines)
        if (SectionName(line, name) && Sections.IndexOf(name) < 0) Sections.Add(name);
}

void TIniFile::EraseSection(const std::string& Section) {
    TIniText text;
    // An unreadable file throws; a missing section leaves the file unwritten.
    if (!LoadText(FFileName, text)) Fail(FFileName);
    int header, end;
    FindSection(text, Section, header, end);
    if (header < 0) return;
    // Removes the header and body of the first matching section only.
    text.Lines.erase(text.Lines.begin() + header, text.Lines.begin() + end);
    if (!SaveText(FFileName, text, FCreateMode, FEnforceMode)) Fail(FFileName);
}

void TIniFile::DeleteKey(const std::string& Section, const std::string& Ident) {
    TIniText text;
    if (!LoadText(FFileName, text)) Fail(FFileName);
    int header, end;
    FindSection(text, Section, header, end);
    if (header < 0) return;
    int line = FindKey(text, header, end, Ident);
    if (line < 0) return;
    // Only the first matching key line is removed; a later duplicate would then be found by reads.
    text.Lines.erase(text.Lines.begin() + line);
    if (!SaveText(FFileName, text, FCreateMode, FEnforceMode)) Fail(FFileName);
}

}  // namespace corvaline
