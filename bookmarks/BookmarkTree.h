// The browsers' bookmarks as one in-memory tree: folders holding folders and
// bookmarks, whatever the browser or file they came from.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace corvaline::bookmarks {

// A bookmark source that cannot be read (missing, damaged, half-written,
// locked): the message names the file and says what is wrong.
class EBookmarkError : public std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct TBookmarkNode {
    bool IsFolder = false;
    std::string Title;     // UTF-8 as the browser shows it; may be empty
    std::string Url;       // bookmarks only
    int64_t DateAdded = 0; // seconds since 1970 (UTC); 0 when unknown
    int64_t DateModified = 0;
    // Netscape-format hints for the browser's special folders.
    bool IsToolbar = false;
    bool IsUnfiled = false;
    // A separator line between its siblings (neither folder nor bookmark).
    bool IsSeparator = false;
    // One of the browser's root folders: "menu", "toolbar", "unfiled",
    // "mobile"; empty for every other folder.
    std::string Root;
    std::vector<std::string> Tags;  // bookmarks only
    std::string Keyword;            // bookmarks only
    std::vector<TBookmarkNode> Children;  // folders only

    static TBookmarkNode Separator() {
        TBookmarkNode n;
        n.IsSeparator = true;
        return n;
    }

    static TBookmarkNode Folder(std::string title) {
        TBookmarkNode n;
        n.IsFolder = true;
        n.Title = std::move(title);
        return n;
    }
    static TBookmarkNode Link(std::string title, std::string url, int64_t date = 0) {
        TBookmarkNode n;
        n.Title = std::move(title);
        n.Url = std::move(url);
        n.DateAdded = date;
        return n;
    }
};

// Bookmarks (not folders) below `node`.
size_t CountBookmarks(const TBookmarkNode& node);

// Folders nested deeper than this are not followed (a hostile file could
// otherwise exhaust the stack); their bookmarks are counted as skipped.
constexpr int kMaxFolderDepth = 100;

}  // namespace corvaline::bookmarks
