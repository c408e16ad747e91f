#include "bookmarks/FavoritesTree.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "bookmarks/SafeNames.h"
#include "platform/FileSys.h"

namespace corvaline::bookmarks {
namespace {

// A shortcut holding the longest URL, every control character in it
// percent-encoded, with room for other keys.
constexpr size_t kMaxUrlFileBytes = 3 * kMaxUrlBytes + 64 * 1024;

std::string Lower(const std::string& s) {
    std::string out = s;
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool EndsWithNoCase(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && Lower(s.substr(s.size() - tail.size())) == tail;
}

std::string ErrnoText(int err) { return std::strerror(err); }

// A value of the [Bookmark] section: control characters, "%", spaces at
// either end (a reader trims them) and (in a tag) "," percent-encoded, so
// that every value stays one line and reads back the same.
std::string EncodeValue(const std::string& v, bool inList = false) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < v.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(v[i]);
        const bool edge = (i == 0 || i + 1 == v.size()) && (c == ' ' || c == '\t');
        if (c < 0x20 || c == 0x7F || c == '%' || edge || (inList && c == ',')) {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string DecodeValue(const std::string& v) {
    auto hexValue = [](char c) {
        return c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    };
    std::string out;
    for (size_t i = 0; i < v.size(); ++i) {
        if (v[i] == '%' && i + 2 < v.size() && hexValue(v[i + 1]) >= 0 && hexValue(v[i + 2]) >= 0) {
            out += static_cast<char>(hexValue(v[i + 1]) * 16 + hexValue(v[i + 2]));
            i += 2;
        } else {
            out += v[i];
        }
    }
    return out;
}

int64_t NumberValue(const TShortcutKeys& keys, const std::string& key, int64_t fallback = 0) {
    auto it = keys.find(key);
    if (it == keys.end() || it->second.empty()) return fallback;
    char* end = nullptr;
    errno = 0;
    long long v = std::strtoll(it->second.c_str(), &end, 10);
    return errno || *end ? fallback : v;
}

std::string TextValue(const TShortcutKeys& keys, const std::string& key) {
    auto it = keys.find(key);
    return it == keys.end() ? "" : DecodeValue(it->second);
}


// Closes a descriptor when it goes out of scope.
struct TFd {
    int Fd = -1;
    explicit TFd(int fd = -1) : Fd(fd) {}
    TFd(const TFd&) = delete;
    TFd& operator=(const TFd&) = delete;
    ~TFd() {
        if (Fd >= 0) ::close(Fd);
    }
};

// Reads a small regular file below `dirfd` without following a link and
// without blocking on a planted FIFO.
std::optional<std::string> ReadSmallFileAt(int dirfd, const std::string& name, std::string* error,
                                           struct stat* stOut = nullptr) {
    TFd fd(::openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (fd.Fd < 0) {
        if (error) *error = ErrnoText(errno);
        return std::nullopt;
    }
    struct stat st;
    if (::fstat(fd.Fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (error) *error = "not a regular file";
        return std::nullopt;
    }
    if (st.st_size > static_cast<off_t>(kMaxUrlFileBytes)) {
        if (error) *error = "too large for an Internet shortcut";
        return std::nullopt;
    }
    if (stOut) *stOut = st;
    std::string text;
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd.Fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (error) *error = ErrnoText(errno);
            return std::nullopt;
        }
        if (n == 0) break;
        text.append(buf, static_cast<size_t>(n));
        if (text.size() > kMaxUrlFileBytes) {
            if (error) *error = "too large for an Internet shortcut";
            return std::nullopt;
        }
    }
    return text;
}

struct TDirEntry {
    std::string Name;
    bool IsDir = false;   // a real folder, not a link to one
    bool IsFile = false;  // a regular file, not a link to one
    std::optional<std::string> Url;  // read on demand for .url files
    bool UrlRead = false;
};

// Every entry of the folder but "." and "..", in directory order.
std::vector<TDirEntry> ListEntries(int dirfd) {
    std::vector<TDirEntry> entries;
    int dupfd = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dupfd < 0) return entries;
    DIR* d = ::fdopendir(dupfd);
    if (!d) {
        ::close(dupfd);
        return entries;
    }
    while (struct dirent* e = ::readdir(d)) {
        if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) continue;
        TDirEntry entry;
        entry.Name = e->d_name;
        unsigned char type = e->d_type;
        if (type == DT_UNKNOWN) {
            struct stat st;
            if (::fstatat(dirfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0)
                type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
        }
        entry.IsDir = type == DT_DIR;
        entry.IsFile = type == DT_REG;
        entries.push_back(std::move(entry));
    }
    ::closedir(d);
    return entries;
}

// The writer's view of a folder, keyed by NameKey: a name it picks must
// not clash with an existing one that Windows or macOS would take for the
// same (case, composed or decomposed accents). Claimed: the entry stands
// for a sibling written or found in this run, so a second sibling of the
// same name and URL gets a name of its own. (Readers take every entry from
// ListEntries: case twins are two shortcuts.)
struct TSlot {
    TDirEntry Entry;
    bool Claimed = false;
};
using TDirMap = std::map<std::string, TSlot>;

TDirMap ListDir(int dirfd) {
    TDirMap map;
    for (TDirEntry& e : ListEntries(dirfd)) {
        std::string key = NameKey(e.Name);
        map.emplace(std::move(key), TSlot{std::move(e), false});
    }
    return map;
}

std::atomic<unsigned> gTempCounter{0};

// A temporary name in the engine's working-file form (".qbl-PID-XXXXXX.tmp"):
// a backup leaves such a file out, and a later restore removes it once the
// process that made it is gone (an import killed half-way).
std::string NewWorkFileName() {
    static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    unsigned n = gTempCounter++;
    std::string tail(6, '0');
    for (int i = 5; i >= 0; --i, n /= 36) tail[static_cast<size_t>(i)] = kDigits[n % 36];
    return kWorkFileMarker + std::to_string(::getpid()) + "-" + tail + ".tmp";
}

class TTreeWriter {
public:
    TTreeWriter(TWriteReport& report, size_t baseBytes) : R(report), BaseBytes(baseBytes) {}

    // `position`: the folder's place among its siblings (-1 for the top).
    void WriteFolder(int dirfd, const TBookmarkNode& folder, const std::string& rel, int depth,
                     const TShortcutPlace& self = {}) {
        TDirMap names = ListDir(dirfd);
        // Every bookmark's shortcut records its place: its position among
        // the folder's children, the separators in front of it (and behind
        // the last one), and its folder's own title, position, dates and
        // role, so that the tree can be rebuilt from the files alone.
        size_t last = folder.Children.size();
        for (size_t i = folder.Children.size(); i-- > 0;)
            if (!folder.Children[i].IsSeparator) {
                last = i;
                break;
            }
        int separators = 0;
        for (size_t i = 0; i < folder.Children.size(); ++i) {
            const TBookmarkNode& child = folder.Children[i];
            if (child.IsSeparator) {
                ++separators;
                continue;
            }
            // This child's own place in `folder`.
            TShortcutPlace place;
            place.Position = static_cast<int>(i);
            place.SeparatorsBefore = separators;
            if (i == last) place.SeparatorsAfter = static_cast<int>(folder.Children.size() - 1 - i);
            if (child.IsFolder) {
                WriteSubFolder(dirfd, names, child, rel, depth, place);
            } else {
                // ... and that of `folder` in its own parent.
                if (depth > 0) {
                    place.Folder = &folder;
                    place.FolderPosition = self.Position;
                    place.FolderSeparatorsBefore = self.SeparatorsBefore;
                    place.FolderSeparatorsAfter = self.SeparatorsAfter;
                }
                WriteBookmark(dirfd, names, child, rel, place);
            }
            separators = 0;
        }
    }

private:
    TWriteReport& R;
    size_t BaseBytes;  // the target folder's absolute path and its "/"

    // Whether rel + name stays a path that every tool can open by its
    // full name (a backup scan included); a longer one is refused.
    bool PathFits(const std::string& rel, const std::string& name, size_t count) {
        // The longest of the two: the final name, or the temporary name a
        // file is first written under.
        constexpr size_t kWorkNameBytes = 32;  // ".qbl-PID-XXXXXX.tmp"
        const size_t bytes = BaseBytes + rel.size() + std::max(name.size(), kWorkNameBytes);
        if (bytes < PATH_MAX) return true;
        Fail(rel + name + ": the path would be longer than " + std::to_string(PATH_MAX - 1) +
                 " bytes, " + std::to_string(count) + (count == 1 ? " bookmark" : " bookmarks") + " left out",
             count);
        return false;
    }

    void Fail(const std::string& what, size_t count = 1) {
        R.Failed += count;
        R.Errors.push_back(what);
    }

    void WriteSubFolder(int dirfd, TDirMap& names, const TBookmarkNode& child, const std::string& rel,
                        int depth, const TShortcutPlace& position) {
        const std::string stem = SafeStem(child.Title, "", "Folder");
        if (depth + 1 > kMaxFolderDepth) {
            Fail(rel + stem + ": folders nested too deeply, " +
                     std::to_string(CountBookmarks(child)) + " bookmarks left out",
                 CountBookmarks(child));
            return;
        }
        // The n-th sibling folder of one name goes into "Name (n)": the same
        // one again on every import, and never merged with its twin.
        for (int n = 1; n < 100000; ++n) {
            const std::string name = NumberedName(stem, n, "");
            const std::string key = NameKey(name);
            auto it = names.find(key);
            if (it != names.end()) {
                // a file or a link holds the name, or a twin took it
                if (!it->second.Entry.IsDir || it->second.Claimed) continue;
                it->second.Claimed = true;
                EnterFolder(dirfd, it->second.Entry.Name, child, rel, depth, position);
                return;
            }
            if (!PathFits(rel, name + "/", CountBookmarks(child))) return;
            if (::mkdirat(dirfd, name.c_str(), 0777) != 0) {
                if (errno == EEXIST) {
                    names.emplace(key, TSlot{TDirEntry{name, false, false, std::nullopt, false}, true});
                    continue;
                }
                Fail(rel + name + "/: cannot create the folder: " + ErrnoText(errno),
                     CountBookmarks(child));
                return;
            }
            ++R.FoldersCreated;
            names.emplace(key, TSlot{TDirEntry{name, true, false, std::nullopt, false}, true});
            EnterFolder(dirfd, name, child, rel, depth, position);
            return;
        }
        Fail(rel + stem + ": no free folder name", CountBookmarks(child));
    }

    void EnterFolder(int dirfd, const std::string& name, const TBookmarkNode& child,
                     const std::string& rel, int depth, const TShortcutPlace& position) {
        TFd sub(::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (sub.Fd < 0) {
            Fail(rel + name + "/: cannot open the folder: " + ErrnoText(errno), CountBookmarks(child));
            return;
        }
        WriteFolder(sub.Fd, child, rel + name + "/", depth + 1, position);
    }

    const std::optional<std::string>& UrlOf(int dirfd, TDirEntry& e) {
        if (!e.UrlRead) {
            e.UrlRead = true;
            if (e.IsFile && EndsWithNoCase(e.Name, ".url")) {
                if (auto text = ReadSmallFileAt(dirfd, e.Name, nullptr)) {
                    std::string url;
                    if (ParseUrlFile(*text, url)) e.Url = url;
                }
            }
        }
        return e.Url;
    }

    void WriteBookmark(int dirfd, TDirMap& names, const TBookmarkNode& b, const std::string& rel,
                       const TShortcutPlace& place) {
        const std::string stem = SafeStem(b.Title, b.Url);
        if (b.Url.size() > kMaxUrlBytes) {
            Fail(rel + NumberedName(stem, 1, ".url") + ": the URL is " + std::to_string(b.Url.size()) +
                 " bytes long, more than the " + std::to_string(kMaxUrlBytes) + " a shortcut may hold");
            return;
        }
        const std::string content = FormatShortcut(b, place);
        // Siblings of one name and URL each keep a file: the first one
        // found unclaimed with that URL is this bookmark's, so importing
        // again finds every one of them and adds nothing.
        for (int n = 1; n < 100000; ++n) {
            const std::string name = NumberedName(stem, n, ".url");
            const std::string key = NameKey(name);
            auto it = names.find(key);
            if (it != names.end()) {
                if (it->second.Claimed) continue;
                const auto& url = UrlOf(dirfd, it->second.Entry);
                if (url && *url == b.Url) {
                    it->second.Claimed = true;
                    ++R.AlreadyPresent;
                    return;
                }
                continue;
            }
            if (!PathFits(rel, name, 1)) return;
            std::string error;
            int rc = CreateFile(dirfd, name, content, b.DateAdded, error);
            if (rc == 0) {
                ++R.Written;
                names.emplace(key, TSlot{TDirEntry{name, false, true, b.Url, true}, true});
                return;
            }
            if (rc == EEXIST) {  // appeared since the folder was listed
                names.emplace(key, TSlot{TDirEntry{name, false, false, std::nullopt, true}, true});
                continue;
            }
            Fail(rel + name + ": " + error);
            return;
        }
        Fail(rel + stem + ".url: no free file name");
    }

    // Writes `content` under a temporary name and renames it to `name`
    // unless that exists. 0 on success, EEXIST when the name is taken,
    // another errno value (with `error` set) on failure.
    static int CreateFile(int dirfd, const std::string& name, const std::string& content,
                          int64_t date, std::string& error) {
        const std::string tmp = NewWorkFileName();
        int fd = ::openat(dirfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          0666);
        if (fd < 0) {
            int err = errno;
            error = "cannot create the file: " + ErrnoText(err);
            return err == EEXIST ? EIO : err;
        }
        int err = 0;
        size_t done = 0;
        while (done < content.size()) {
            ssize_t n = ::write(fd, content.data() + done, content.size() - done);
            if (n < 0) {
                if (errno == EINTR) continue;
                err = errno;
                break;
            }
            done += static_cast<size_t>(n);
        }
        if (!err && date > 0) {
            struct timespec times[2];
            times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(date);
            times[0].tv_nsec = times[1].tv_nsec = 0;
            ::futimens(fd, times);  // a date the file system refuses is no failure
        }
        if (::close(fd) != 0 && !err) err = errno;
        if (err) {
            ::unlinkat(dirfd, tmp.c_str(), 0);
            error = "cannot write the file: " + ErrnoText(err);
            return err;
        }
        int rc = ::renameat2(dirfd, tmp.c_str(), dirfd, name.c_str(), RENAME_NOREPLACE);
        if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
            // File systems without RENAME_NOREPLACE: a hard link refuses to
            // replace too.
            rc = ::linkat(dirfd, tmp.c_str(), dirfd, name.c_str(), 0);
            int e = errno;
            ::unlinkat(dirfd, tmp.c_str(), 0);
            errno = e;
        }
        if (rc != 0) {
            err = errno;
            ::unlinkat(dirfd, tmp.c_str(), 0);
            error = "cannot create the file: " + ErrnoText(err);
            return err;
        }
        return 0;
    }
};

// Whether `title` still names the file or folder `name` (numbered or not):
// when the user renamed it by hand, the name on disk wins.
bool TitleNames(const std::string& title, const std::string& url, const std::string& fallback,
                const std::string& name) {
    const std::string stem = SafeStem(title, url, fallback);
    if (NameKey(stem) == NameKey(name)) return true;
    // "Name (n)"
    if (name.size() < 4 || name.back() != ')') return false;
    size_t open = name.rfind(" (");
    if (open == std::string::npos) return false;
    const std::string digits = name.substr(open + 2, name.size() - open - 3);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return false;
    return NameKey(stem) == NameKey(name.substr(0, open));
}

// The role of a browser's root folder by the name the readers give it.
std::string RootRoleByName(const std::string& name) {
    static const std::pair<const char*, const char*> kNames[] = {
        {"Bookmarks Menu", "menu"},       {"Bookmarks Toolbar", "toolbar"}, {"Bookmarks bar", "toolbar"},
        {"Other Bookmarks", "unfiled"},   {"Other bookmarks", "unfiled"},   {"Mobile Bookmarks", "mobile"},
        {"Mobile bookmarks", "mobile"}};
    for (const auto& [n, role] : kNames)
        if (name == n) return role;
    return "";
}

class TTreeReader {
public:
    explicit TTreeReader(TReadReport& report) : R(report) {}

    // What the shortcuts of a folder say about the folder itself.
    struct TFolderPlace {
        bool Known = false;
        std::string Title;
        int64_t Position = -1, Added = 0, Modified = 0;
        int Before = 0, After = 0;  // separators
        std::string Root;
    };

    TFolderPlace ReadFolder(int dirfd, TBookmarkNode& folder, const std::string& rel, int depth) {
        std::vector<std::string> sorted;
        for (TDirEntry& e : ListEntries(dirfd)) sorted.push_back(std::move(e.Name));
        std::sort(sorted.begin(), sorted.end());
        struct TItem {
            TBookmarkNode Node;
            int64_t Position = INT64_MAX;  // unknown: after the known ones
            int Before = 0, After = 0;     // separators
        };
        std::vector<TItem> folders, links;
        TFolderPlace self;
        for (const std::string& name : sorted) {
            // a writer's temporary file (also in the form older versions used)
            if (IsWorkFileName(name) || name.rfind(".~corvaline-", 0) == 0) continue;
            struct stat st;
            if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                ++R.Skipped;
                R.Errors.push_back(rel + name + ": " + ErrnoText(errno));
                continue;
            }
            if (S_ISDIR(st.st_mode)) {
                if (depth + 1 > kMaxFolderDepth) {
                    ++R.Skipped;
                    R.Errors.push_back(rel + name + "/: folders nested too deeply, left out");
                    continue;
                }
                TFd sub(::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
                if (sub.Fd < 0) {
                    ++R.Skipped;
                    R.Errors.push_back(rel + name + "/: " + ErrnoText(errno));
                    continue;
                }
                TItem f{TBookmarkNode::Folder(name)};
                f.Node.DateAdded = st.st_mtime;
                const TFolderPlace p = ReadFolder(sub.Fd, f.Node, rel + name + "/", depth + 1);
                if (p.Known) {
                    if (TitleNames(p.Title, "", "Folder", name)) f.Node.Title = p.Title;
                    if (p.Position >= 0) f.Position = p.Position;
                    f.Before = p.Before;
                    f.After = p.After;
                    f.Node.DateAdded = p.Added;
                    f.Node.DateModified = p.Modified;
                    f.Node.Root = p.Root;
                    f.Node.IsToolbar = p.Root == "toolbar";
                    f.Node.IsUnfiled = p.Root == "unfiled";
                } else if (depth == 0) {
                    // A root with no shortcut of its own (an empty one) is
                    // known by the name the import gave it.
                    f.Node.Root = RootRoleByName(name);
                    f.Node.IsToolbar = f.Node.Root == "toolbar";
                    f.Node.IsUnfiled = f.Node.Root == "unfiled";
                }
                folders.push_back(std::move(f));
            } else if (S_ISREG(st.st_mode) && EndsWithNoCase(name, ".url")) {
                std::string error, url;
                struct stat fst;
                TShortcutKeys keys;
                auto text = ReadSmallFileAt(dirfd, name, &error, &fst);
                if (!text || !ParseShortcut(*text, url, &keys)) {
                    ++R.Skipped;
                    R.Errors.push_back(rel + name + ": " + (text ? "no URL in [InternetShortcut]" : error));
                    continue;
                }
                ++R.Read;
                const std::string stem = name.substr(0, name.size() - 4);
                TItem l{TBookmarkNode::Link(stem, url, fst.st_mtime)};
                if (keys.count("title")) {
                    const std::string title = TextValue(keys, "title");
                    if (TitleNames(title, url, "Bookmark", stem)) l.Node.Title = title;
                }
                l.Position = NumberValue(keys, "position", INT64_MAX);
                l.Before = static_cast<int>(std::clamp<int64_t>(NumberValue(keys, "separatorsbefore"), 0, 1000));
                l.After = static_cast<int>(std::clamp<int64_t>(NumberValue(keys, "separatorsafter"), 0, 1000));
                l.Node.DateAdded = NumberValue(keys, "added", l.Node.DateAdded);
                l.Node.DateModified = NumberValue(keys, "modified");
                l.Node.Keyword = TextValue(keys, "keyword");
                if (auto it = keys.find("tags"); it != keys.end()) {
                    size_t pos = 0;
                    while (pos <= it->second.size()) {
                        size_t comma = it->second.find(',', pos);
                        if (comma == std::string::npos) comma = it->second.size();
                        std::string tag = DecodeValue(it->second.substr(pos, comma - pos));
                        if (!tag.empty()) l.Node.Tags.push_back(std::move(tag));
                        pos = comma + 1;
                    }
                }
                if (!self.Known && keys.count("foldertitle")) {
                    self.Known = true;
                    self.Title = TextValue(keys, "foldertitle");
                    self.Position = NumberValue(keys, "folderposition", -1);
                    self.Added = NumberValue(keys, "folderadded");
                    self.Modified = NumberValue(keys, "foldermodified");
                    self.Before = static_cast<int>(std::clamp<int64_t>(NumberValue(keys, "folderseparatorsbefore"), 0, 1000));
                    self.After = static_cast<int>(std::clamp<int64_t>(NumberValue(keys, "folderseparatorsafter"), 0, 1000));
                    self.Root = TextValue(keys, "folderroot");
                }
                links.push_back(std::move(l));
            } else {
                ++R.Skipped;  // shell links and other files have no place in a bookmarks file
            }
        }
        // The recorded order; what has none (added by hand, or written by an
        // older version) follows: folders, then bookmarks, each by name.
        std::vector<TItem> items;
        for (auto& f : folders) items.push_back(std::move(f));
        for (auto& l : links) items.push_back(std::move(l));
        std::stable_sort(items.begin(), items.end(),
                         [](const TItem& a, const TItem& b) { return a.Position < b.Position; });
        for (size_t i = 0; i < items.size(); ++i) {
            for (int k = 0; k < items[i].Before; ++k) folder.Children.push_back(TBookmarkNode::Separator());
            folder.Children.push_back(std::move(items[i].Node));
            if (i + 1 == items.size())
                for (int k = 0; k < items[i].After; ++k) folder.Children.push_back(TBookmarkNode::Separator());
        }
        return self;
    }

private:
    TReadReport& R;
};

}  // namespace

size_t CountBookmarks(const TBookmarkNode& node) {
    if (node.IsSeparator) return 0;
    if (!node.IsFolder) return 1;
    size_t n = 0;
    for (const auto& c : node.Children) n += CountBookmarks(c);
    return n;
}

std::string FormatShortcut(const TBookmarkNode& b, const TShortcutPlace& place) {
    std::string text = FormatUrlFile(b.Url) + "[Bookmark]\r\n";
    auto line = [&](const char* key, const std::string& value) {
        text += std::string(key) + "=" + value + "\r\n";
    };
    line("Title", EncodeValue(b.Title));
    line("Position", std::to_string(place.Position));
    if (place.SeparatorsBefore) line("SeparatorsBefore", std::to_string(place.SeparatorsBefore));
    if (place.SeparatorsAfter) line("SeparatorsAfter", std::to_string(place.SeparatorsAfter));
    if (b.DateAdded) line("Added", std::to_string(b.DateAdded));
    if (b.DateModified) line("Modified", std::to_string(b.DateModified));
    if (!b.Tags.empty()) {
        std::string tags;
        for (const std::string& t : b.Tags) tags += (tags.empty() ? "" : ",") + EncodeValue(t, true);
        line("Tags", tags);
    }
    if (!b.Keyword.empty()) line("Keyword", EncodeValue(b.Keyword));
    if (const TBookmarkNode* f = place.Folder) {
        line("FolderTitle", EncodeValue(f->Title));
        if (place.FolderPosition >= 0) line("FolderPosition", std::to_string(place.FolderPosition));
        if (place.FolderSeparatorsBefore)
            line("FolderSeparatorsBefore", std::to_string(place.FolderSeparatorsBefore));
        if (place.FolderSeparatorsAfter)
            line("FolderSeparatorsAfter", std::to_string(place.FolderSeparatorsAfter));
        if (f->DateAdded) line("FolderAdded", std::to_string(f->DateAdded));
        if (f->DateModified) line("FolderModified", std::to_string(f->DateModified));
        if (!f->Root.empty()) line("FolderRoot", f->Root);
    }
    return text;
}

std::string FormatUrlFile(const std::string& url) {
    std::string safe;
    static const char hex[] = "0123456789ABCDEF";
    for (unsigned char c : url) {
        if (c < 0x20 || c == 0x7F) {
            safe += '%';
            safe += hex[c >> 4];
            safe += hex[c & 15];
        } else {
            safe += static_cast<char>(c);
        }
    }
    return "[InternetShortcut]\r\nURL=" + safe + "\r\n";
}

bool ParseUrlFile(const std::string& text, std::string& url) { return ParseShortcut(text, url, nullptr); }

bool ParseShortcut(const std::string& textIn, std::string& url, TShortcutKeys* keys) {
    std::string text = textIn;
    if (text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);
    bool inSection = false, inBookmark = false;
    bool found = false;
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t eol = text.find('\n', pos);
        std::string line = text.substr(pos, eol == std::string::npos ? std::string::npos : eol - pos);
        pos = eol == std::string::npos ? text.size() + 1 : eol + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos) continue;
        line.erase(0, start);
        if (line[0] == '[') {
            size_t close = line.find(']');
            const std::string section = close == std::string::npos ? "" : Lower(line.substr(1, close - 1));
            inSection = section == "internetshortcut";
            inBookmark = section == "bookmark";
            continue;
        }
        if (!inSection && !(inBookmark && keys)) continue;
        size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string key = line.substr(0, eq);
        while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.pop_back();
        std::string value = line.substr(eq + 1);
        value.erase(0, std::min(value.size(), value.find_first_not_of(" \t")));
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
        if (inBookmark) {
            keys->emplace(Lower(key), std::move(value));
            continue;
        }
        if (found || Lower(key) != "url") continue;
        url = std::move(value);
        found = !url.empty();
        if (!keys) return found;
    }
    return found;
}

TWriteReport WriteFavoritesTree(const TBookmarkNode& root, const std::string& targetDir,
                                const std::function<void()>& onWait) {
    std::error_code ec;
    std::filesystem::create_directories(targetDir, ec);
    TFd dir(::open(targetDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.Fd < 0)
        throw EBookmarkError("cannot open the folder " + targetDir + ": " +
                             (ec ? ec.message() : ErrnoText(errno)));
    // One writer at a time per folder: a second import waits and then finds
    // what the first one wrote, instead of numbering copies of it. The lock
    // is on the folder itself (no lock file to back up) and goes with the
    // descriptor, also when the process dies.
    if (::flock(dir.Fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK)
            throw EBookmarkError("cannot lock the folder " + targetDir + ": " + ErrnoText(errno));
        if (onWait) onWait();
        while (::flock(dir.Fd, LOCK_EX) != 0)
            if (errno != EINTR)
                throw EBookmarkError("cannot lock the folder " + targetDir + ": " + ErrnoText(errno));
    }
    std::string base = std::filesystem::absolute(targetDir, ec).lexically_normal().string();
    if (ec) base = targetDir;
    if (base.empty() || base.back() != '/') base += '/';
    TWriteReport report;
    TTreeWriter(report, base.size()).WriteFolder(dir.Fd, root, "", 0);
    return report;
}

TBookmarkNode ReadFavoritesTree(const std::string& dir, TReadReport* reportOut) {
    TFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.Fd < 0) throw EBookmarkError("cannot open the folder " + dir + ": " + ErrnoText(errno));
    TReadReport local;
    TReadReport& report = reportOut ? *reportOut : local;
    TBookmarkNode root = TBookmarkNode::Folder("");
    TTreeReader(report).ReadFolder(fd.Fd, root, "", 0);
    return root;
}

}  // namespace corvaline::bookmarks
