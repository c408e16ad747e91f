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

    void WriteFolder(int dirfd, const TBookmarkNode& folder, const std::string& rel, int depth) {
        TDirMap names = ListDir(dirfd);
        for (const TBookmarkNode& child : folder.Children) {
            if (child.IsFolder)
                WriteSubFolder(dirfd, names, child, rel, depth);
            else
                WriteBookmark(dirfd, names, child, rel);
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
                        int depth) {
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
                EnterFolder(dirfd, it->second.Entry.Name, child, rel, depth);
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
            EnterFolder(dirfd, name, child, rel, depth);
            return;
        }
        Fail(rel + stem + ": no free folder name", CountBookmarks(child));
    }

    void EnterFolder(int dirfd, const std::string& name, const TBookmarkNode& child,
                     const std::string& rel, int depth) {
        TFd sub(::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (sub.Fd < 0) {
            Fail(rel + name + "/: cannot open the folder: " + ErrnoText(errno), CountBookmarks(child));
            return;
        }
        WriteFolder(sub.Fd, child, rel + name + "/", depth + 1);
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

    void WriteBookmark(int dirfd, TDirMap& names, const TBookmarkNode& b, const std::string& rel) {
        const std::string stem = SafeStem(b.Title, b.Url);
        if (b.Url.size() > kMaxUrlBytes) {
            Fail(rel + NumberedName(stem, 1, ".url") + ": the URL is " + std::to_string(b.Url.size()) +
                 " bytes long, more than the " + std::to_string(kMaxUrlBytes) + " a shortcut may hold");
            return;
        }
        const std::string content = FormatUrlFile(b.Url);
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

class TTreeReader {
public:
    explicit TTreeReader(TReadReport& report) : R(report) {}

    void ReadFolder(int dirfd, TBookmarkNode& folder, const std::string& rel, int depth) {
        std::vector<std::string> sorted;
        for (TDirEntry& e : ListEntries(dirfd)) sorted.push_back(std::move(e.Name));
        std::sort(sorted.begin(), sorted.end());
        std::vector<TBookmarkNode> folders, links;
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
                TBookmarkNode f = TBookmarkNode::Folder(name);
                f.DateAdded = st.st_mtime;
                ReadFolder(sub.Fd, f, rel + name + "/", depth + 1);
                folders.push_back(std::move(f));
            } else if (S_ISREG(st.st_mode) && EndsWithNoCase(name, ".url")) {
                std::string error, url;
                struct stat fst;
                auto text = ReadSmallFileAt(dirfd, name, &error, &fst);
                if (!text || !ParseUrlFile(*text, url)) {
                    ++R.Skipped;
                    R.Errors.push_back(rel + name + ": " + (text ? "no URL in [InternetShortcut]" : error));
                    continue;
                }
                ++R.Read;
                links.push_back(TBookmarkNode::Link(name.substr(0, name.size() - 4), url, fst.st_mtime));
            } else {
                ++R.Skipped;  // shell links and other files have no place in a bookmarks file
            }
        }
        for (auto& f : folders) folder.Children.push_back(std::move(f));
        for (auto& l : links) folder.Children.push_back(std::move(l));
    }

private:
    TReadReport& R;
};

}  // namespace

size_t CountBookmarks(const TBookmarkNode& node) {
    if (!node.IsFolder) return 1;
    size_t n = 0;
    for (const auto& c : node.Children) n += CountBookmarks(c);
    return n;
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

bool ParseUrlFile(const std::string& textIn, std::string& url) {
    std::string text = textIn;
    if (text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);
    bool inSection = false;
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
            inSection = close != std::string::npos && Lower(line.substr(1, close - 1)) == "internetshortcut";
            continue;
        }
        if (!inSection) continue;
        size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string key = line.substr(0, eq);
        while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.pop_back();
        if (Lower(key) != "url") continue;
        url = line.substr(eq + 1);
        url.erase(0, std::min(url.size(), url.find_first_not_of(" \t")));
        while (!url.empty() && (url.back() == ' ' || url.back() == '\t')) url.pop_back();
        return !url.empty();
    }
    return false;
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
