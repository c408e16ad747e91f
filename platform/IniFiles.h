// Private-profile (INI) files: "[Section]" headers and "Key=Value" lines.
// Section and key names compare without regard to ASCII case; values are
// trimmed of blanks and of one pair of enclosing quotes when read, so a
// value that would lose something that way (leading or trailing blanks, or
// enclosing quotes of its own) is written inside a pair of double quotes;
// any other value is written as it stands. Every
// write goes straight to disk: the file is re-read, the one line changed
// (comments, order and all other content stay as they are) and written to
// a temporary file in the same folder that then replaces the original, so
// a crash never leaves a half-written file.
#pragma once

#include <sys/types.h>

#include <string>

#include "platform/Classes.h"

namespace corvaline {

// A write that could not be done: "Unable to write to <file>".
class EIniFileException : public Exception {
    using Exception::Exception;
};

class TIniFile {
public:
    // `createMode` is the permission of the file when a write creates it
    // (less the umask). An existing file keeps its mode, unless
    // `enforceMode`: then every write leaves the file with exactly
    // `createMode` (0600 for private settings), whatever mode it had.
    explicit TIniFile(std::string FileName, mode_t createMode = 0666, bool enforceMode = false);

    const std::string& FileName() const { return FFileName; }

    std::string ReadString(const std::string& Section, const std::string& Ident,
                           const std::string& Default) const;
    // Decimal, or hexadecimal with "0x" or "$"; Default when missing or
    // malformed.
    int ReadInteger(const std::string& Section, const std::string& Ident, int Default) const;
    // A number: non-zero is true; Default when missing or not a number.
    bool ReadBool(const std::string& Section, const std::string& Ident, bool Default) const;

    // Raise EIniFileException when the file cannot be written.
    void WriteString(const std::string& Section, const std::string& Ident,
                     const std::string& Value);
    void WriteInteger(const std::string& Section, const std::string& Ident, int Value);
    void WriteBool(const std::string& Section, const std::string& Ident, bool Value);  // "1"/"0"

    bool SectionExists(const std::string& Section) const;
    bool ValueExists(const std::string& Section, const std::string& Ident) const;
    // The key names of a section, in file order.
    void ReadSection(const std::string& Section, TStringList& Idents) const;
    void ReadSections(TStringList& Sections) const;
    void EraseSection(const std::string& Section);
    void DeleteKey(const std::string& Section, const std::string& Ident);

private:
    std::string FFileName;
    mode_t FCreateMode;
    bool FEnforceMode;
};

}  // namespace corvaline
