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

// Writes `text` to `path` under a temporary name in the same folder and
// renames it into place; throws EBookmarkError.
void WriteFileAtomically(const std::string& path, const std::string& text);

}  // namespace corvaline::bookmarks
