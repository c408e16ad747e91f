// XBEL, the XML Bookmark Exchange Language of bookmark-sync tools: folders,
// bookmarks and separators with titles and dates.
#pragma once

#include <string>

#include "bookmarks/BookmarkTree.h"

namespace corvaline::bookmarks {

// The tree of an XBEL document (titles, URLs, the order, separators, the
// "added" and "modified" dates). No network, no external entities or DTDs
// are loaded. Throws EBookmarkError naming `nameForErrors` for a document
// that is not XBEL or not well-formed.
TBookmarkNode ParseXbel(const std::string& text, const std::string& nameForErrors = "");
TBookmarkNode ReadXbel(const std::string& path);

// The tree as an XBEL 1.0 document (UTF-8). Tags and keywords have no
// place in XBEL and are left out.
std::string FormatXbel(const TBookmarkNode& root);

}  // namespace corvaline::bookmarks
