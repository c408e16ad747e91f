// The Favorites tree on disk: one folder per bookmark folder, one Internet
// Shortcut (.url) file per bookmark.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bookmarks/BookmarkTree.h"

namespace corvaline::bookmarks {

// "[InternetShortcut]\r\nURL=<url>\r\n", as Windows writes it. Control
// characters in the URL are percent-encoded so the file stays two lines.
std::string FormatUrlFile(const std::string& url);

// The URL= value of the [InternetShortcut] section (CRLF or LF lines, key and
// section case-insensitive, an optional UTF-8 byte-order mark); false when
// there is none.
bool ParseUrlFile(const std::string& text, std::string& url);

struct TWriteReport {
    size_t Written = 0;         // new .url files
    size_t AlreadyPresent = 0;  // same folder, name and URL were there already
    size_t Failed = 0;
    size_t FoldersCreated = 0;
    std::vector<std::string> Errors;  // one line per failure
};

// Writes the children of `root` below the folder `targetDir` (created with
// its parents when missing). Never follows a symbolic link found inside the
// target, never writes outside it, never replaces an existing file: each
// file is written under a temporary name and renamed into a free name.
// A bookmark whose folder, name and URL exist already is kept once;
// another bookmark of the same name gets "Name (2).url" and so on. Names
// are compared as Windows would (ASCII letters without case). The file's
// modification time is the bookmark's date when known.
// Throws EBookmarkError only when the target itself cannot be opened.
TWriteReport WriteFavoritesTree(const TBookmarkNode& root, const std::string& targetDir);

struct TReadReport {
    size_t Read = 0;
    size_t Skipped = 0;  // not a shortcut (.lnk, other files), unreadable, too deep
    std::vector<std::string> Errors;
};

// Reads the .url files below `dir` into a tree (folders first, then
// bookmarks, each sorted by name; the title is the file name without
// ".url", the date its modification time). Symbolic links are not followed.
// Throws EBookmarkError when `dir` is not a readable folder.
TBookmarkNode ReadFavoritesTree(const std::string& dir, TReadReport* report = nullptr);

}  // namespace corvaline::bookmarks
