// The Chromium family's "Bookmarks" file (JSON).
#pragma once

#include <string>

#include "bookmarks/BookmarkTree.h"

namespace corvaline::bookmarks {

// The roots bookmark_bar, other and synced become the folders the browser
// shows ("Bookmarks bar", "Other bookmarks", "Mobile bookmarks", or the
// names stored in the file); empty roots are left out. date_added is in
// microseconds since 1601. Throws EBookmarkError for text that is not
// JSON (a damaged or half-written file) or has no "roots" object.
TBookmarkNode ParseChromiumBookmarks(const std::string& json, const std::string& nameForErrors = "");
TBookmarkNode ReadChromiumBookmarks(const std::string& path);

// Reads a file of at most `maxBytes` bytes whole; throws EBookmarkError.
std::string ReadWholeFile(const std::string& path, size_t maxBytes);

}  // namespace corvaline::bookmarks
