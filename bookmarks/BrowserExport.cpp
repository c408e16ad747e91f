/*
 * Turns a bookmark tree into Firefox's JSON backup or Chromium's Bookmarks file, and writes
 * bookmark files to disk. FormatFirefoxBackup regroups the top level into Firefox's four roots and
 * hands each root's contents to TFirefoxWriter, which walks the tree recursively.
 * FormatChromiumBookmarks regroups into the bar, other and mobile roots, and TChromiumWriter
 * builds the JSON and an MD5 over it in the same pass. Both writers count what they wrote or
 * dropped in a shared TExportReport. Files reach disk through WriteFileAtomically;
 * WriteChromiumBookmarks first checks for a running browser and keeps the old file, and
 * WriteBookmarkFile picks the format from the file name.
 */
#include "bookmarks/BrowserExport.h"

#include <fcntl.h>
#include <strings.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <signal.h>
#include <sys/stat.h>
#include <unicode/ustring.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>

#include "bookmarks/NetscapeHtml.h"
#include "bookmarks/Xbel.h"
#include "platform/FileSys.h"

namespace corvaline::bookmarks {
namespace {

using json = nlohmann::ordered_json;

// Firefox stores microseconds. Zero or negative seconds (unknown) give 0, and 100 gives 100000000.
int64_t Micro(int64_t seconds) { return seconds > 0 ? seconds * 1000000 : 0; }

// Builds Firefox place nodes recursively and counts each separator, folder and bookmark in R. Now
// is read once at construction, so every node without a date gets the same timestamp.
struct TFirefoxWriter {
    TExportReport& R;
    int64_t Now = static_cast<int64_t>(std::time(nullptr));

    json Node(const TBookmarkNode& n, int index) {
        json j;
        // A separator carries only its index and type, with no title or dates.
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
        // lastModified falls back first to the added date and then to Now. A node with DateAdded
        // 100 and no DateModified gets 100000000 for both fields.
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
                // Tags are joined by commas with no spaces, so {"a", "b"} becomes "a,b".
                for (const std::string& t : n.Tags) tags += (tags.empty() ? "" : ",") + t;
                j["tags"] = tags;
            }
            if (!n.Keyword.empty()) j["keyword"] = n.Keyword;
        }
        return j;
    }

    // Indexes restart at 0 in each folder and follow the children's order, so a separator takes an
    // index like any other child.
    json Children(const TBookmarkNode& folder) {
        json list = json::array();
        int i = 0;
        for (const TBookmarkNode& c : folder.Children) list.push_back(Node(c, i++));
        return list;
    }
};

// Chromium's dates: microseconds since 1601, as a decimal string.
std::string ChromeTime(int64_t seconds) {
    // 11644473600 is the number of seconds from 1601 to 1970, so 1 second gives
    // "11644473601000000". Zero or negative dates become "0".
    return seconds > 0 ? std::to_string((seconds + 11644473600LL) * 1000000) : "0";
}

// Builds a random version-4 UUID in lowercase hex. If RAND_bytes fails it throws instead of using
// unfilled bytes.
std::string NewGuid() {
    unsigned char b[16];
    if (RAND_bytes(b, sizeof b) != 1) throw EBookmarkError("no random numbers for the bookmarks' GUIDs");
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // variant 1
    static const char hex[] = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < 16; ++i) {
        // Dashes go before bytes 4, 6, 8 and 10, which gives the 8-4-4-4-12 grouping.
        if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
        s += hex[b[i] >> 4];
        s += hex[b[i] & 15];
    }
    return s;
}

// Converts UTF-8 to UTF-16 with two ICU calls. The first has no buffer and only measures the
// length; resetting e discards its overflow status. The second fills a string of that length.
// Invalid input bytes become U+FFFD instead of failing.
std::u16string Utf16(const std::string& s) {
    int32_t len = 0;
    UErrorCode e = U_ZERO_ERROR;
    u_strFromUTF8WithSub(nullptr, 0, &len, s.data(), static_cast<int32_t>(s.size()), 0xFFFD, nullptr, &e);
    std::u16string out(static_cast<size_t>(len), u'\0');
    e = U_ZERO_ERROR;
    u_strFromUTF8WithSub(reinterpret_cast<UChar*>(out.data()), len, &len, s.data(), static_cast<int32_t>(s.size()),
                         0xFFFD, nullptr, &e);
    return out;
}

// Chromium's checksum: MD5 over every node in file order, a folder as its
// id, its title in UTF-16 and "folder", a bookmark as its id, title,
// "url" and its URL.
class TChromiumWriter {
public:
    // This object owns Md and its destructor frees it. Copying is deleted so that two writers
    // never free the same context. The constructor throws if MD5 cannot be set up.
    explicit TChromiumWriter(TExportReport& r) : R(r), Md(EVP_MD_CTX_new()) {
        if (!Md || EVP_DigestInit_ex(Md, EVP_md5(), nullptr) != 1) throw EBookmarkError("no MD5 for the checksum");
    }
    ~TChromiumWriter() { EVP_MD_CTX_free(Md); }
    TChromiumWriter(const TChromiumWriter&) = delete;
    TChromiumWriter& operator=(const TChromiumWriter&) = delete;

    // Hashes the folder itself before any child, so the digest follows the file's preorder. Each
    // child takes the next id when it is reached, so ids are assigned in the same order.
    // Separators and place: URLs are skipped before they take an id. The folder passed in is not
    // counted in R.Folders; only its subfolders are.
    json Folder(const std::string& id, const std::string& title, const std::string& guid, const TBookmarkNode& n) {
        json j;
        Update(id);
        const std::u16string t = Utf16(title);
        EVP_DigestUpdate(Md, t.data(), t.size() * sizeof(char16_t));
        Update("folder");
        json children = json::array();
        for (const TBookmarkNode& c : n.Children) {
            if (c.IsSeparator) {
                ++R.DroppedSeparators;
            } else if (c.IsFolder) {
                ++R.Folders;
                children.push_back(Folder(std::to_string(NextId++), c.Title, NewGuid(), c));
            } else if (c.Url.rfind("place:", 0) == 0) {
                ++R.Dropped;
            } else {
                ++R.Bookmarks;
                // This format loses tags and keywords. Each bookmark that had any adds one to the
                // count, however many tags it held.
                R.DroppedTags += !c.Tags.empty();
                R.DroppedKeywords += !c.Keyword.empty();
                children.push_back(Link(c));
            }
        }
        j["children"] = std::move(children);
        j["date_added"] = ChromeTime(n.DateAdded);
        j["date_last_used"] = "0";
        j["date_modified"] = ChromeTime(n.DateModified);
        j["guid"] = guid;
        j["id"] = id;
        j["name"] = title;
        j["type"] = "folder";
        return j;
    }

    // Finalizes the digest, so call it only after every Folder call. MD5 yields 16 bytes, which
    // become 32 hex characters.
    std::string Checksum() {
        unsigned char d[EVP_MAX_MD_SIZE];
        unsigned int n = 0;
        EVP_DigestFinal_ex(Md, d, &n);
        static const char hex[] = "0123456789abcdef";
        std::string s;
        for (unsigned i = 0; i < n; ++i) {
            s += hex[d[i] >> 4];
            s += hex[d[i] & 15];
        }
        return s;
    }

    int NextId = 4;  // 1-3: the roots

private:
    TExportReport& R;
    EVP_MD_CTX* Md;

    // Hashes the raw bytes of s, with no terminator or length.
    void Update(const std::string& s) { EVP_DigestUpdate(Md, s.data(), s.size()); }

    // Hashes the id, the UTF-16 title, "url" and the URL in that order; a different order gives a
    // different checksum.
    json Link(const TBookmarkNode& c) {
        const std::string id = std::to_string(NextId++);
        Update(id);
        const std::u16string t = Utf16(c.Title);
        EVP_DigestUpdate(Md, t.data(), t.size() * sizeof(char16_t));
        Update("url");
        Update(c.Url);
        json j;
        j["date_added"] = ChromeTime(c.DateAdded);
        j["date_last_used"] = "0";
        j["guid"] = NewGuid();
        j["id"] = id;
        j["name"] = c.Title;
        j["type"] = "url";
        j["url"] = c.Url;
        return j;
    }
};

}  // namespace

std::string FormatChromiumBookmarks(const TBookmarkNode& root, TExportReport* reportOut) {
    TExportReport local;
    // report refers either to the caller's counters or to a local throwaway, so the writers always
    // have somewhere to count.
    TExportReport& report = reportOut ? *reportOut : local;
    TBookmarkNode bar = TBookmarkNode::Folder("Bookmarks bar"), other = TBookmarkNode::Folder("Other bookmarks"),
                  mobile = TBookmarkNode::Folder("Mobile bookmarks");
    for (const TBookmarkNode& c : root.Children) {
        // Only folders marked toolbar, mobile or unfiled are flattened into a Chromium root. The
        // menu root and everything else at the top become children of "Other bookmarks" as they
        // are. If two top folders share a root, their children are appended in order and the later
        // folder's dates win.
        TBookmarkNode* target = c.Root == "toolbar" ? &bar : c.Root == "mobile" ? &mobile : c.Root == "unfiled" ? &other : nullptr;
        if (c.IsFolder && target) {
            for (const TBookmarkNode& g : c.Children) target->Children.push_back(g);
            target->DateAdded = c.DateAdded;
            target->DateModified = c.DateModified;
        } else {
            other.Children.push_back(c);
        }
    }
    // The roots' ids and GUIDs are the ones Chromium gives them.
    TChromiumWriter w(report);
    json roots;
    // The roots are written bar, other, synced in that order, so the ids of their contents run
    // from 4 in that order.
    roots["bookmark_bar"] = w.Folder("1", bar.Title, "0bc5d13f-2cba-5d74-951f-3f233fe6c908", bar);
    roots["other"] = w.Folder("2", other.Title, "82b081ec-3dd3-529c-8475-ab6c344590dd", other);
    roots["synced"] = w.Folder("3", mobile.Title, "4cf2e351-0e85-532b-bb37-df045d8f8d0f", mobile);
    json doc;
    doc["checksum"] = w.Checksum();
    doc["roots"] = std::move(roots);
    doc["version"] = 1;
    // Indents by three spaces. Invalid UTF-8 in titles is replaced instead of making dump throw.
    return doc.dump(3, ' ', false, json::error_handler_t::replace);
}

// Chromium keeps SingletonLock as a symlink whose target is "HOST-PID". readlink does not add a
// NUL, so one byte of the buffer is held back for it.
bool ChromiumRunning(const std::string& userDataDir) {
    char target[512];
    const std::string lock = userDataDir + "/SingletonLock";
    const ssize_t n = ::readlink(lock.c_str(), target, sizeof target - 1);
    if (n < 0) return false;  // no lock: not running
    target[n] = '\0';
    // "HOST-PID"
    const std::string t(target);
    // rfind takes the last dash, so "my-host-1234" splits into host "my-host" and pid 1234. A
    // target with no dash counts as running.
    const size_t dash = t.rfind('-');
    if (dash == std::string::npos) return true;
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    if (t.substr(0, dash) != host) return true;  // another machine's: cannot tell
    const long pid = std::strtol(t.c_str() + dash + 1, nullptr, 10);
    // kill with signal 0 only tests whether the process exists. Success, or EPERM for another
    // user's process, means the pid is alive.
    return pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
}

// Refuses while the browser holds the user-data folder, then renames the current Bookmarks aside
// before writing; rename replaces any earlier kept copy. If that rename fails, nothing is written
// and the current file stays.
void WriteChromiumBookmarks(const std::string& profileDir, const std::string& text) {
    const std::string userData = ExtractFileDir(profileDir);
    if (ChromiumRunning(userData))
        throw EBookmarkError("the browser is running on " + userData +
                             "; close it first (it would write its own bookmarks over these when it quits)");
    const std::string file = profileDir + "/Bookmarks";
    struct stat st;
    if (::lstat(file.c_str(), &st) == 0) {
        const std::string kept = file + ".before-corvaline";
        if (::rename(file.c_str(), kept.c_str()) != 0)
            throw EBookmarkError(file + ": cannot keep the previous file: " + std::strerror(errno));
    }
    WriteFileAtomically(file, text);
}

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
        // Defaults to the menu. The loop below changes the target only for a folder whose Root
        // names one of the four roles.
        TRoot* target = &roots[0];
        for (TRoot& r : roots)
            if (c.IsFolder && c.Root == r.Role) target = &r;
        // The role check tells a real match from the menu default. A non-folder, or a folder with
        // an unknown Root, lands in the menu as a node of its own.
        if (c.IsFolder && !c.Root.empty() && target->Role == c.Root) {
            for (const TBookmarkNode& g : c.Children) target->Content.Children.push_back(g);
            // Merged roots keep the first nonzero added date and the latest modified date.
            if (!target->Content.DateAdded) target->Content.DateAdded = c.DateAdded;
            target->Content.DateModified = std::max(target->Content.DateModified, c.DateModified);
        } else {
            target->Content.Children.push_back(c);
        }
    }
    // The places root always gets id 1 and the current time. Its children are the four roots in
    // fixed order (menu, toolbar, unfiled, mobile), indexed 0 to 3.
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

// 42 bookmarks give "bookmarks-YYYY-MM-DD_42.json". The 16-byte buffer holds the 10-character date
// and its NUL.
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
    // The temp file is made in the target's own folder so the rename stays on one file system. An
    // empty folder part means the current folder.
    int fd = CreateWorkFile(dir.empty() ? "." : dir, tmp, 0666);
    if (fd < 0) throw EBookmarkError(path + ": cannot create: " + std::strerror(errno));
    int err = 0;
    size_t done = 0;
    // write may write less than asked or be interrupted, so the loop carries on after partial
    // writes and retries on EINTR.
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            break;
        }
        done += static_cast<size_t>(n);
    }
    // fsync runs before the rename so the new name never points at unwritten data. The first error
    // is kept and the later steps are skipped.
    if (!err && ::fsync(fd) != 0) err = errno;
    if (::close(fd) != 0 && !err) err = errno;
    if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) err = errno;
    // On any failure the temp file is removed and the target is left as it was.
    if (err) {
        ::unlink(tmp.c_str());
        throw EBookmarkError(path + ": cannot write: " + std::strerror(err));
    }
}

// A case-insensitive suffix test: "Backup.JSON" counts as JSON, and a path shorter than the suffix
// never matches.
TBookmarkFileFormat BookmarkFileFormatOf(const std::string& path) {
    const auto endsWith = [&path](const char* tail) {
        const size_t n = std::strlen(tail);
        return path.size() >= n && ::strcasecmp(path.c_str() + path.size() - n, tail) == 0;
    };
    if (endsWith(".json")) return bffFirefoxJson;
    if (endsWith(".xbel")) return bffXbel;
    return bffHtml;
}

// bffHtml breaks out to the final return, which also answers any value outside the enum.
const char* BookmarkFileFormatName(TBookmarkFileFormat format) {
    switch (format) {
        case bffFirefoxJson: return "a Firefox bookmarks backup";
        case bffXbel: return "XBEL";
        case bffHtml: break;
    }
    return "bookmarks.html";
}

// HTML is handed to WriteBookmarksHtml with the path, instead of going through WriteFileAtomically
// here.
void WriteBookmarkFile(const TBookmarkNode& root, const std::string& path) {
    switch (BookmarkFileFormatOf(path)) {
        case bffFirefoxJson: WriteFileAtomically(path, FormatFirefoxBackup(root)); return;
        case bffXbel: WriteFileAtomically(path, FormatXbel(root)); return;
        case bffHtml: break;
    }
    WriteBookmarksHtml(root, path);
}

}  // namespace corvaline::bookmarks
