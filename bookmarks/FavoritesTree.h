// The Favorites tree on disk: one folder per bookmark folder, one Internet
// Shortcut (.url) file per bookmark.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "bookmarks/BookmarkTree.h"

namespace corvaline::bookmarks {

// The longest URL a shortcut holds, written and read alike: what the
// browsers allow (Chromium 2 MiB, Firefox 64 KiB).
constexpr size_t kMaxUrlBytes = 2 * 1024 * 1024;

// "[InternetShortcut]\r\nURL=<url>\r\n", as Windows writes it. Control
// characters in the URL are percent-encoded so the file stays two lines.
std::string FormatUrlFile(const std::string& url);

// The URL= value of the [InternetShortcut] section (CRLF or LF lines, key and
// section case-insensitive, an optional UTF-8 byte-order mark); false when
// there is none.
bool ParseUrlFile(const std::string& text, std::string& url);

// The keys of a shortcut's [Bookmark] section (names lower-cased, values
// as stored).
using TShortcutKeys = std::map<std::string, std::string>;

// Where a bookmark stands in the tree it came from.
struct TShortcutPlace {
    int Position = 0;          // among its folder's children, separators counted
    int SeparatorsBefore = 0;  // directly in front of it
    int SeparatorsAfter = 0;   // behind it, when it is the folder's last child
    const TBookmarkNode* Folder = nullptr;  // its folder, below the top
    int FolderPosition = -1;   // the folder's position among its siblings
    int FolderSeparatorsBefore = 0, FolderSeparatorsAfter = 0;  // around the folder
};

// An Internet Shortcut that Windows reads as FormatUrlFile(b.Url), with a
// [Bookmark] section holding what the browser's tree needs besides the
// URL: the exact title, the position and the separators around it, the
// dates, tags and keyword, and its folder's title, position, dates and
// role ("menu", "toolbar", "unfiled", "mobile"). Each shortcut carries its
// own part, so that deleting or renaming one by hand loses nothing else.
std::string FormatShortcut(const TBookmarkNode& b, const TShortcutPlace& place);

// ParseUrlFile, and the [Bookmark] section's keys into `keys` when given.
bool ParseShortcut(const std::string& text, std::string& url, TShortcutKeys* keys);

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
// Siblings of one name stay apart: the n-th folder or bookmark of a name
// in a folder gets "Name (n)"; a file of the same name and URL found there
// counts as already present, so importing again adds nothing. Names are
// compared as Windows and macOS would (Unicode case folding, composed and
// decomposed forms alike). A path longer than PATH_MAX and a URL longer
// than kMaxUrlBytes are refused and reported. The file's modification time
// is the bookmark's date when known. The target folder is locked while it
// is written: `onWait` is called when another writer holds it.
// Throws EBookmarkError only when the target itself cannot be opened.
TWriteReport WriteFavoritesTree(const TBookmarkNode& root, const std::string& targetDir,
                                const std::function<void()>& onWait = {});

struct TReadReport {
    size_t Read = 0;
    size_t Skipped = 0;  // not a shortcut (.lnk, other files), unreadable, too deep
    std::vector<std::string> Errors;
};

// Reads the .url files below `dir` into a tree. Where the shortcuts carry
// their place (FormatShortcut), the tree is the one they were written from:
// order, separators, titles, dates, tags, keywords, the roots' roles; a
// title is taken only while it still names the file (a file renamed by
// hand keeps its new name). Everything else follows in the old order:
// folders first, then bookmarks, each sorted by name, the title being the
// file name without ".url", the date its modification time. Symbolic
// links are not followed.
// Throws EBookmarkError when `dir` is not a readable folder.
TBookmarkNode ReadFavoritesTree(const std::string& dir, TReadReport* report = nullptr);

}  // namespace corvaline::bookmarks
