// Code pages: the OEM code page of archive names is CP437, the ANSI code
// page of the program's text is UTF-8.
//
// Names stored in archives are CP437 unless general-purpose bit 11 of the
// entry is set, in which case they are UTF-8. The writer stores a name in
// CP437 when CP437 can carry it exactly and as UTF-8 with bit 11 otherwise,
// so no name is lost (NameToArchive); the reader reverses that
// (NameFromArchive).
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace corvaline {

// The Unicode code point of every CP437 byte. Bytes 0x00-0x7F map to
// themselves (control characters included), 0x80-0xFF to the IBM PC
// characters.
extern const std::array<uint16_t, 256> Cp437ToUnicode;

// True when `s` is well-formed UTF-8 (no overlongs, surrogates or values
// above U+10FFFF).
bool IsValidUtf8(const std::string& s);

// CP437 bytes to UTF-8. Never fails.
std::string OemToAnsi(const std::string& oem);
// UTF-8 to CP437. A character CP437 lacks (or a malformed UTF-8 byte)
// becomes "?"; `lossless`, when given, tells whether none did.
std::string AnsiToOem(const std::string& ansi, bool* lossless = nullptr);
// True when every character of the UTF-8 text exists in CP437.
bool CanBeOem(const std::string& utf8);

// The bytes to store for a UTF-8 name and whether bit 11 (UTF-8) must be
// set: CP437 when it carries the name exactly, else the UTF-8 bytes.
// `convertToOem` false (the writer's TranslateOemChar off) stores plain
// names unchanged; names outside ASCII then still get bit 11, since they
// are UTF-8.
std::string NameToArchive(const std::string& utf8, bool& flagBit11, bool convertToOem = true);
// The UTF-8 name for stored bytes: bit 11 set and valid UTF-8 -> as is;
// otherwise the bytes are CP437 (converted when `convertFromOem`, else
// returned as they are).
std::string NameFromArchive(const std::string& stored, bool bit11, bool convertFromOem = true);

}  // namespace corvaline
