/*
 * Turns a Chromium-family Bookmarks JSON file into a TBookmarkNode tree. ReadChromiumBookmarks
 * reads the file whole, up to a size cap, and passes the text to ParseChromiumBookmarks. That
 * function makes one folder per known root, tagged with its role, and fills it through
 * ReadChildren, which recurses until kMaxFolderDepth. Anything deeper is flattened iteratively by
 * FlattenInto. ChromeDate turns each date_added string into Unix seconds.
 */
#include "bookmarks/ChromiumBookmarks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "platform/FileSys.h"

namespace corvaline::bookmarks {
namespace {

using nlohmann::json;

// Files larger than this are refused by ReadWholeFile with an EBookmarkError.
constexpr size_t kMaxJsonBytes = 256u * 1024 * 1024;
// Seconds between 1601-01-01 and 1970-01-01.
constexpr int64_t kEpochDelta1601 = 11644473600LL;

// A missing key and a non-string value both give "", which callers treat as absent.
std::string GetString(const json& j, const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

// date_added is a decimal string of microseconds since 1601. For example, "13000000000000000"
// gives 13000000000 s, minus 11644473600, which is 1355526400. Non-digits, an empty string or a
// pre-1970 result give 0.
int64_t ChromeDate(const json& j) {
    std::string s = GetString(j, "date_added");
    // 18 digits fit int64_t whatever they are (and reach far beyond year 30000).
    if (s.empty() || s.size() > 18) return 0;
    int64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return 0;
        v = v * 10 + (c - '0');
    }
    int64_t secs = v / 1000000 - kEpochDelta1601;
    return secs > 0 ? secs : 0;
}

// Folders nested deeper than kMaxFolderDepth: their bookmarks join the
// deepest folder kept, walked without recursion.
void FlattenInto(const json& top, TBookmarkNode& folder) {
    // Nested folder names are dropped; only their links survive. Folders are visited by popping a
    // stack, so links from later sibling folders come first.
    std::vector<const json*> stack{&top};
    while (!stack.empty()) {
        const json* f = stack.back();
        stack.pop_back();
        auto it = f->find("children");
        if (it == f->end() || !it->is_array()) continue;
        for (const json& c : *it) {
            if (!c.is_object()) continue;
            const std::string type = GetString(c, "type");
            if (type == "folder") stack.push_back(&c);
            else if (type == "url" && !GetString(c, "url").empty())
                folder.Children.push_back(TBookmarkNode::Link(GetString(c, "name"), GetString(c, "url"), ChromeDate(c)));
        }
    }
}

// `depth` is the level of `folderJson` itself; the roots start at 1. Non-object children, links
// with an empty URL, and any type other than url or folder are skipped.
void ReadChildren(const json& folderJson, TBookmarkNode& folder, int depth) {
    auto it = folderJson.find("children");
    if (it == folderJson.end() || !it->is_array()) return;
    for (const json& c : *it) {
        if (!c.is_object()) continue;
        const std::string type = GetString(c, "type");
        if (type == "url") {
            std::string url = GetString(c, "url");
            if (!url.empty()) folder.Children.push_back(TBookmarkNode::Link(GetString(c, "name"), url, ChromeDate(c)));
        } else if (type == "folder") {
            // Rather than erroring, the whole subtree of a too-deep folder lands flat in `folder`.
            if (depth + 1 > kMaxFolderDepth) {
                FlattenInto(c, folder);
                continue;
            }
            TBookmarkNode f = TBookmarkNode::Folder(GetString(c, "name"));
            f.DateAdded = ChromeDate(c);
            ReadChildren(c, f, depth + 1);
            folder.Children.push_back(std::move(f));
        }
    }
}

}  // namespace

// Wraps the platform reader and turns its failure into an EBookmarkError prefixed with the path.
std::string ReadWholeFile(const std::string& path, size_t maxBytes) {
    std::string text, error;
    if (!corvaline::ReadWholeFile(path, maxBytes, text, error)) throw EBookmarkError(path + ": " + error);
    return text;
}

TBookmarkNode ParseChromiumBookmarks(const std::string& text, const std::string& nameForErrors) {
    const std::string what = nameForErrors.empty() ? "the Bookmarks file" : nameForErrors;
    json doc;
    try {
        doc = json::parse(text);
    } catch (const json::parse_error& e) {
        // e.byte points the user to where the text breaks off.
        throw EBookmarkError(what + ": damaged or half-written (not valid JSON at byte " +
                             std::to_string(e.byte) + ")");
    } catch (const json::exception&) {
        // Valid syntax the parser still refuses, such as a number beyond a double (1e999).
        throw EBookmarkError(what + ": damaged or half-written (a value out of range)");
    }
    if (!doc.is_object()) throw EBookmarkError(what + ": not a Chromium Bookmarks file (no object)");
    auto roots = doc.find("roots");
    if (roots == doc.end() || !roots->is_object())
        throw EBookmarkError(what + ": not a Chromium Bookmarks file (no \"roots\")");
    // The root is an untitled folder. Its children follow kRoots order (bar, other, synced),
    // whatever the order in the JSON.
    TBookmarkNode root = TBookmarkNode::Folder("");
    struct {
        const char* Key;
        const char* Name;
        const char* Role;
    } const kRoots[] = {{"bookmark_bar", "Bookmarks bar", "toolbar"},
                        {"other", "Other bookmarks", "unfiled"},
                        {"synced", "Mobile bookmarks", "mobile"}};
    for (const auto& r : kRoots) {
        auto it = roots->find(r.Key);
        if (it == roots->end() || !it->is_object()) continue;
        std::string name = GetString(*it, "name");
        // A name stored in the file takes precedence over the default.
        TBookmarkNode f = TBookmarkNode::Folder(name.empty() ? r.Name : name);
        f.Root = r.Role;
        f.IsToolbar = f.Root == "toolbar";
        f.IsUnfiled = f.Root == "unfiled";
        f.DateAdded = ChromeDate(*it);
        ReadChildren(*it, f, 1);
        // Every root is kept, an empty one too: it is where the browser's
        // own tree has it.
        root.Children.push_back(std::move(f));
    }
    return root;
}

TBookmarkNode ReadChromiumBookmarks(const std::string& path) {
    return ParseChromiumBookmarks(ReadWholeFile(path, kMaxJsonBytes), path);
}

}  // namespace corvaline::bookmarks
