// Firefox's places.sqlite, read without touching the browser's files.
#pragma once

#include <string>

#include "bookmarks/BookmarkTree.h"

namespace corvaline::bookmarks {

// Reads the bookmarks of a places.sqlite. The browser's database is never
// opened for writing and never locked: when a -wal (or -journal) file lies
// beside it (the browser is running, or was stopped without a clean
// shutdown) the database and those files are copied into a private folder
// (mode 0700 below $TMPDIR) and the copy is read, so the newest bookmarks
// in the -wal are seen; otherwise the file is opened with immutable=1.
// The roots become "Bookmarks Menu", "Bookmarks Toolbar", "Other Bookmarks"
// and "Mobile Bookmarks" (empty ones left out); tags, separators and
// place: queries are not bookmarks. Throws EBookmarkError.
TBookmarkNode ReadFirefoxPlaces(const std::string& placesPath);

}  // namespace corvaline::bookmarks
