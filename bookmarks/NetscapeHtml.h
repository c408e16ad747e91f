// The Netscape bookmark file (bookmarks.html), which every browser imports
// and exports.
#pragma once

#include <string>

#include "bookmarks/BookmarkTree.h"

namespace corvaline::bookmarks {

// Parses a bookmark file with an HTML parser: <DT><H3> opens a folder whose
// contents are the <DL> that follows, <DT><A HREF ADD_DATE> is a bookmark,
// entities are decoded, missing </DT> and </P> are tolerated. The title of
// the page (<H1>) is not a folder: the top list's entries are the root's.
// Throws EBookmarkError when the text holds no bookmark list at all.
TBookmarkNode ParseBookmarksHtml(const std::string& html, const std::string& nameForErrors = "");
TBookmarkNode ReadBookmarksHtml(const std::string& path);

// The tree as a Netscape bookmark file. Top-level folders that a browser
// names as its toolbar or "other bookmarks" carry the attributes that put
// them back in place; a top-level "Bookmarks Menu" folder's entries go to the
// top list, as Firefox writes them.
std::string FormatBookmarksHtml(const TBookmarkNode& root);

// Writes FormatBookmarksHtml(root) to `path` under a temporary name in the
// same folder, then renames it into place. Throws EBookmarkError.
void WriteBookmarksHtml(const TBookmarkNode& root, const std::string& path);

}  // namespace corvaline::bookmarks
