// The Favorites tree back into the browsers: Firefox's JSON bookmarks
// backup (what its Library restores) and Chromium's Bookmarks file.
#pragma once

#include <string>

#include "bookmarks/BookmarkTree.h"

namespace corvaline::bookmarks {

// What a browser's format could not hold, counted for the report.
struct TExportReport {
    size_t Bookmarks = 0;   // written
    size_t Folders = 0;     // written, the roots not counted
    size_t Separators = 0;  // written
    size_t Dropped = 0;     // bookmarks the format cannot hold (Chromium: place: queries)
    size_t DroppedSeparators = 0, DroppedTags = 0, DroppedKeywords = 0;
};

// Firefox's bookmarks backup (the JSON that Library > Import and Backup >
// Restore reads, and that Firefox restores by itself into a profile
// without places.sqlite): the four roots with their contents, top-level
// entries without a root going to the menu, as Firefox's own HTML import
// puts them; order, separators, titles, dates, tags, keywords and place:
// queries as they are.
std::string FormatFirefoxBackup(const TBookmarkNode& root, TExportReport* report = nullptr);

// The name Firefox lists a backup under: bookmarks-YYYY-MM-DD_N.json
// (N bookmarks, today's UTC date).
std::string FirefoxBackupName(size_t bookmarks);

// Chromium's Bookmarks file (the format of Chrome, Brave, Edge and
// Vivaldi too) with its MD5 checksum: the toolbar root becomes the
// bookmarks bar, the mobile root the mobile bookmarks, everything else
// "Other bookmarks" (the menu root as a folder of its own name there).
// Separators, tags, keywords and place: queries have no place in it: they
// are left out and counted in `report`.
std::string FormatChromiumBookmarks(const TBookmarkNode& root, TExportReport* report = nullptr);

// Whether a Chromium-family browser has the user-data folder `userDataDir`
// open (its SingletonLock names a live process, or one on another host).
bool ChromiumRunning(const std::string& userDataDir);

// Writes `text` as the profile's Bookmarks file, the previous one kept as
// "Bookmarks.before-corvaline"; refused (EBookmarkError) while the browser
// runs, since it would write its own tree over it when it closes.
void WriteChromiumBookmarks(const std::string& profileDir, const std::string& text);

// Writes `text` to `path` under a temporary name in the same folder and
// renames it into place; throws EBookmarkError.
void WriteFileAtomically(const std::string& path, const std::string& text);

// The bookmark file formats a tree can be saved in, told by the name's
// extension (any case): .json a Firefox bookmarks backup, .xbel XBEL,
// anything else a bookmarks.html every browser imports.
enum TBookmarkFileFormat : uint8_t { bffHtml, bffFirefoxJson, bffXbel };
TBookmarkFileFormat BookmarkFileFormatOf(const std::string& path);
const char* BookmarkFileFormatName(TBookmarkFileFormat format);
// Writes the tree to `path` in the format its name asks for; throws
// EBookmarkError.
void WriteBookmarkFile(const TBookmarkNode& root, const std::string& path);

}  // namespace corvaline::bookmarks
