#include "bookmarks/BrowserExport.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>

#include "platform/FileSys.h"

namespace corvaline::bookmarks {
namespace {

using json = nlohmann::ordered_json;

int64_t Micro(int64_t seconds) { return seconds > 0 ? seconds * 1000000 : 0; }

struct TFirefoxWriter {
    TExportReport& R;
    int64_t Now = static_cast<int64_t>(std::time(nullptr));

    json Node(const TBookmarkNode& n, int index) {
        json j;
        if (n.IsSeparator) {
            ++R.Separators;
            j["index"] = index;
            j["typeCode"] = 3;
            j["type"] = "text/x-moz-place-separator";
            return j;
        }
        j["title"] = n.Title;
        j["index"] = index;
        // A date Firefox does not know is "now", as when it adds a bookmark.
        j["dateAdded"] = Micro(n.DateAdded ? n.DateAdded : Now);
        j["lastModified"] = Micro(n.DateModified ? n.DateModified : n.DateAdded ? n.DateAdded : Now);
        if (n.IsFolder) {
            ++R.Folders;
            j["typeCode"] = 2;
            j["type"] = "text/x-moz-place-container";
            j["children"] = Children(n);
        } else {
            ++R.Bookmarks;
            j["typeCode"] = 1;
            j["type"] = "text/x-moz-place";
            j["uri"] = n.Url;
            if (!n.Tags.empty()) {
                std::string tags;
                for (const std::string& t : n.Tags) tags += (tags.empty() ? "" : ",") + t;
                j["tags"] = tags;
            }
            if (!n.Keyword.empty()) j["keyword"] = n.Keyword;
        }
        return j;
    }

    json Children(const TBookmarkNode& folder) {
        json list = json::array();
        int i = 0;
        for (const TBookmarkNode& c : folder.Children) list.push_back(Node(c, i++));
        return list;
    }
};

}  // namespace

std::string FormatFirefoxBackup(const TBookmarkNode& root, TExportReport* reportOut) {
    TExportReport local;
    TExportReport& report = reportOut ? *reportOut : local;
    TFirefoxWriter w{report};
    struct TRoot {
        const char* Role;
        const char* Guid;
        const char* Title;
        const char* Name;
        TBookmarkNode Content;
    };
    TRoot roots[] = {{"menu", "menu________", "menu", "bookmarksMenuFolder", {}},
                     {"toolbar", "toolbar_____", "toolbar", "toolbarFolder", {}},
                     {"unfiled", "unfiled_____", "unfiled", "unfiledBookmarksFolder", {}},
                     {"mobile", "mobile______", "mobile", "mobileFolder", {}}};
    // A root's contents go back into that root; anything else at the top
    // joins the menu, in its order.
    for (const TBookmarkNode& c : root.Children) {
        TRoot* target = &roots[0];
        for (TRoot& r : roots)
            if (c.IsFolder && c.Root == r.Role) target = &r;
        if (c.IsFolder && !c.Root.empty() && target->Role == c.Root) {
            for (const TBookmarkNode& g : c.Children) target->Content.Children.push_back(g);
            if (!target->Content.DateAdded) target->Content.DateAdded = c.DateAdded;
            target->Content.DateModified = std::max(target->Content.DateModified, c.DateModified);
        } else {
            target->Content.Children.push_back(c);
        }
    }
    json top;
    top["guid"] = "root________";
    top["title"] = "";
    top["index"] = 0;
    top["dateAdded"] = Micro(w.Now);
    top["lastModified"] = Micro(w.Now);
    top["id"] = 1;
    top["typeCode"] = 2;
    top["type"] = "text/x-moz-place-container";
    top["root"] = "placesRoot";
    json children = json::array();
    int index = 0;
    for (TRoot& r : roots) {
        json j;
        j["guid"] = r.Guid;
        j["title"] = r.Title;
        j["index"] = index++;
        j["dateAdded"] = Micro(r.Content.DateAdded ? r.Content.DateAdded : w.Now);
        j["lastModified"] = Micro(r.Content.DateModified ? r.Content.DateModified : w.Now);
        j["typeCode"] = 2;
        j["type"] = "text/x-moz-place-container";
        j["root"] = r.Name;
        j["children"] = w.Children(r.Content);
        children.push_back(std::move(j));
    }
    top["children"] = std::move(children);
    // Titles from a damaged source may hold invalid UTF-8: replaced, not thrown.
    return top.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string FirefoxBackupName(size_t bookmarks) {
    const std::time_t now = std::time(nullptr);
    struct tm tm {};
    gmtime_r(&now, &tm);
    char date[16];
    std::strftime(date, sizeof date, "%Y-%m-%d", &tm);
    return std::string("bookmarks-") + date + "_" + std::to_string(bookmarks) + ".json";
}

void WriteFileAtomically(const std::string& path, const std::string& text) {
    const std::string dir = ExtractFileDir(path);
    std::string tmp;
    int fd = CreateWorkFile(dir.empty() ? "." : dir, tmp, 0666);
    if (fd < 0) throw EBookmarkError(path + ": cannot create: " + std::strerror(errno));
    int err = 0;
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            break;
        }
        done += static_cast<size_t>(n);
    }
    if (!err && ::fsync(fd) != 0) err = errno;
    if (::close(fd) != 0 && !err) err = errno;
    if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) err = errno;
    if (err) {
        ::unlink(tmp.c_str());
        throw EBookmarkError(path + ": cannot write: " + std::strerror(err));
    }
}

}  // namespace corvaline::bookmarks
