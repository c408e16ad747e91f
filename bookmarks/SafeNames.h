// File and folder names that every system the archive may be restored on
// accepts: Windows, macOS and Linux.
#pragma once

#include <string>

namespace corvaline::bookmarks {

constexpr size_t kMaxNameBytes = 255;

// The host of an absolute URL ("https://user@www.example.org:8080/x" ->
// "www.example.org"); "" when there is none.
std::string UrlHost(const std::string& url);

// `title` made into a safe name stem: invalid UTF-8, control characters and
// / \ : * ? " < > | become "_", leading dots and spaces and trailing dots
// and spaces go, a reserved Windows device name (CON, PRN, AUX, NUL,
// COM0-9, LPT0-9, also before an extension) gets a "_" after the part
// before the first dot ("nul.txt" -> "nul_.txt"). An empty
// result falls back to the URL's host, then to the URL, then to `fallback`.
std::string SafeStem(const std::string& title, const std::string& url = "",
                     const std::string& fallback = "Bookmark");

// The key under which Windows and macOS see `name` as the same name: Unicode
// case folding, with composed and decomposed forms alike ("Café" in NFC and
// NFD, "Äpfel"/"äpfel", "ΣΊΣΥΦΟΣ"/"σίσυφος" each share one key).
std::string NameKey(const std::string& name);

// The stem with " (n)" for n > 1 and `extension` (".url" or "") appended, the
// stem cut on a UTF-8 boundary so that the whole stays within 255 bytes.
std::string NumberedName(const std::string& stem, int n, const std::string& extension);

// Cuts `s` to at most `maxBytes` bytes without splitting a UTF-8 sequence.
std::string CutUtf8(const std::string& s, size_t maxBytes);

}  // namespace corvaline::bookmarks
