/*
 * Reads a Firefox places.sqlite bookmarks database into a TBookmarkNode tree. ReadFirefoxPlaces
 * checks that the path is a regular file. When a -wal or -journal file lies beside it, it reads a
 * private copy made by TPrivateCopy and opens that copy read-write; otherwise it opens the
 * original read-only with immutable=1 through a file: URI. QueryRows loads every moz_bookmarks row
 * joined with its moz_places URL, and QueryExtras adds tags and keywords keyed by place id.
 * TPlacesTree indexes the rows by parent, and Build walks down from the top root into the four
 * known roots, using Visited against cycles and FlattenInto for folders beyond kMaxFolderDepth.
 */
#include "bookmarks/FirefoxPlaces.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "platform/FileSys.h"

namespace corvaline::bookmarks {
namespace {

// One moz_bookmarks row with the URL of its moz_places row; the microsecond dates become seconds
// in SetDates.
struct TPlaceRow {
    int64_t Id = 0;
    int64_t Parent = 0;
    int Type = 0;  // 1 bookmark, 2 folder, 3 separator
    std::string Title;
    int64_t DateAdded = 0;  // microseconds since 1970
    int64_t LastModified = 0;
    int64_t PlaceId = 0;
    std::string Guid;
    std::string Url;
    // Tells a NULL URL (no joined place, as for folders and separators) from an empty one; IsLink
    // needs it set and the URL non-empty.
    bool HasUrl = false;
};

// A NULL column gives an empty string, never a string built from a null pointer.
std::string ColumnText(sqlite3_stmt* st, int col) {
    const unsigned char* t = sqlite3_column_text(st, col);
    return t ? reinterpret_cast<const char*>(t) : "";
}

// A private copy of the database and its side files, removed on destruction.
class TPrivateCopy {
public:
    // Dir stays empty when Make threw before or at mkdtemp, so nothing is removed; removal errors
    // are swallowed so the destructor cannot throw.
    ~TPrivateCopy() {
        if (Dir.empty()) return;
        std::error_code ec;
        std::filesystem::remove_all(Dir, ec);
    }

    // Returns the copied main file; the side files are copied beside it under the same suffixes,
    // so SQLite opening the copy finds them as it would the originals.
    std::string Make(const std::string& places) {
        const std::string base = GetTempDir();
        std::string templ = base + "corvaline-places-XXXXXX";
        if (!::mkdtemp(templ.data()))  // mkdtemp makes the folder with mode 0700
            throw EBookmarkError("cannot make a private folder below " + base + ": " + std::strerror(errno));
        Dir = templ;
        const std::string copy = Dir + "/places.sqlite";
        // The empty suffix is the main database, which must exist; the other three are SQLite's
        // side files.
        static const char* const kSides[] = {"", "-wal", "-shm", "-journal"};
        // The browser may checkpoint while we copy: copy again until the
        // files stood still during one whole copy.
        for (int attempt = 0; attempt < 5; ++attempt) {
            bool stable = true;
            for (const char* side : kSides) {
                const std::string src = places + side;
                struct stat before;
                // A side file that is gone is also removed from the copy, so a stale -wal from an
                // earlier attempt is never paired with a newer main file.
                if (::stat(src.c_str(), &before) != 0) {
                    if (*side == 0) throw EBookmarkError(places + ": " + std::strerror(errno));
                    ::unlink((copy + side).c_str());
                    continue;
                }
                CopyFile(src, copy + side);
                struct stat after;
                // Stable means size and nanosecond modification time did not change while this
                // file was copied.
                if (::stat(src.c_str(), &after) != 0 || after.st_size != before.st_size ||
                    after.st_mtim.tv_sec != before.st_mtim.tv_sec ||
                    after.st_mtim.tv_nsec != before.st_mtim.tv_nsec)
                    stable = false;
            }
            if (stable) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        // After five unsettled attempts, each followed by a 100 ms pause, the last copy is
        // returned as it is.
        return copy;
    }

private:
    std::string Dir;

    static void CopyFile(const std::string& from, const std::string& to) {
        // O_NONBLOCK keeps the open from waiting on a FIFO or device put at the source path.
        int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (in < 0) throw EBookmarkError(from + ": cannot open: " + std::strerror(errno));
        ::unlink(to.c_str());
        // Any old file is unlinked first, and O_EXCL with O_NOFOLLOW refuses whatever appears at
        // `to` afterwards, so an existing file or link is never written through.
        int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (out < 0) {
            int err = errno;
            ::close(in);
            throw EBookmarkError(to + ": cannot create: " + std::strerror(err));
        }
        // Reads and writes in 64 KiB blocks, retrying on EINTR and finishing partial writes from
        // `done`; the first error stops the copy and is thrown only after both descriptors are
        // closed.
        std::vector<char> buf(1 << 16);
        int err = 0;
        for (;;) {
            ssize_t n = ::read(in, buf.data(), buf.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                err = errno;
                break;
            }
            if (n == 0) break;
            for (ssize_t done = 0; done < n;) {
                ssize_t w = ::write(out, buf.data() + done, static_cast<size_t>(n - done));
                if (w < 0 && errno == EINTR) continue;
                if (w < 0) {
                    err = errno;
                    break;
                }
                done += w;
            }
            if (err) break;
        }
        ::close(in);
        // A close error on the copy counts as a failure, because data may not have been written.
        if (::close(out) != 0 && !err) err = errno;
        if (err) throw EBookmarkError("cannot copy " + from + ": " + std::strerror(err));
    }
};

// Builds a file: URI for SQLITE_OPEN_URI from an absolute path. '%', '?', '#', space, control and
// non-ASCII bytes are escaped so that no part of the path is read as a query or fragment: "/tmp/a
// b#1" becomes "file:/tmp/a%20b%231".
std::string UriPath(const std::string& path) {
    std::string abs = path;
    if (abs.empty() || abs[0] != '/') abs = std::filesystem::absolute(path).string();
    std::string out = "file:";
    static const char hex[] = "0123456789ABCDEF";
    for (unsigned char c : abs) {
        if (c == '%' || c == '?' || c == '#' || c <= 0x20 || c >= 0x7F) {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// Also closes the handle a failed sqlite3_open_v2 may still return; a null handle is a no-op.
struct TDbCloser {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};

// Tags and keywords by place: what Firefox keeps beside the tree.
struct TPlaceExtras {
    std::map<int64_t, std::vector<std::string>> Tags;
    std::map<int64_t, std::string> Keywords;
};

// Runs `sql` and hands every row to `take`; a table that an older Firefox
// did not have yields nothing.
template <typename F>
void ForEachRow(sqlite3* db, const char* sql, F&& take) {
    // A failed prepare, such as on a missing table, yields no rows and no error; the statement is
    // finalized even when `take` throws.
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) return;
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> stmt(st, sqlite3_finalize);
    while (sqlite3_step(st) == SQLITE_ROW) take(st);
}

// b.fk is the tagged place and t.title the tag's name; the ORDER BY lists each place's tags sorted
// by name, and empty names are dropped.
void QueryExtras(sqlite3* db, TPlaceExtras& x) {
    // A tag is a folder below the tags root holding one bookmark per
    // tagged place.
    ForEachRow(db,
               "SELECT b.fk, t.title FROM moz_bookmarks b JOIN moz_bookmarks t ON t.id = b.parent "
               "JOIN moz_bookmarks r ON r.id = t.parent WHERE r.guid = 'tags________' AND b.type = 1 "
               "ORDER BY b.fk, t.title",
               [&](sqlite3_stmt* st) {
                   std::string tag = ColumnText(st, 1);
                   if (!tag.empty()) x.Tags[sqlite3_column_int64(st, 0)].push_back(std::move(tag));
               });
    // emplace keeps the lowest-id keyword of a place and ignores later ones.
    ForEachRow(db, "SELECT place_id, keyword FROM moz_keywords ORDER BY id", [&](sqlite3_stmt* st) {
        x.Keywords.emplace(sqlite3_column_int64(st, 0), ColumnText(st, 1));
    });
}

// immutable=1 tells SQLite the file cannot change, so it takes no locks and ignores side files; it
// is used only when there are none. shownName puts the original path in errors, not the temporary
// copy's.
std::vector<TPlaceRow> QueryRows(const std::string& dbPath, bool immutable, const std::string& shownName,
                                 TPlaceExtras& extras) {
    sqlite3* raw = nullptr;
    int flags = immutable ? SQLITE_OPEN_READONLY | SQLITE_OPEN_URI : SQLITE_OPEN_READWRITE;
    const std::string name = immutable ? UriPath(dbPath) + "?immutable=1" : dbPath;
    int rc = sqlite3_open_v2(name.c_str(), &raw, flags, nullptr);
    std::unique_ptr<sqlite3, TDbCloser> db(raw);
    if (rc != SQLITE_OK)
        throw EBookmarkError(shownName + ": cannot open: " + (raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)));
    sqlite3_busy_timeout(db.get(), 2000);
    // Sorting by parent, then position, then id puts each folder's children in Firefox's order,
    // which TPlacesTree's Children lists keep.
    const char* sql =
        "SELECT b.id, b.parent, b.type, b.title, b.dateAdded, b.guid, p.url, p.title, b.lastModified, b.fk "
        "FROM moz_bookmarks b LEFT JOIN moz_places p ON p.id = b.fk "
        "ORDER BY b.parent, b.position, b.id";
    sqlite3_stmt* st = nullptr;
    rc = sqlite3_prepare_v2(db.get(), sql, -1, &st, nullptr);
    if (rc != SQLITE_OK) {
        std::string msg = sqlite3_errmsg(db.get());
        // A SQLite file lacking moz_bookmarks or moz_places fails with "no such table" and is
        // reported as not a bookmarks database.
        if (rc == SQLITE_NOTADB || msg.find("no such") != std::string::npos)
            throw EBookmarkError(shownName + ": not a Firefox bookmarks database (" + msg + ")");
        if (rc == SQLITE_CORRUPT) throw EBookmarkError(shownName + ": damaged database (" + msg + ")");
        throw EBookmarkError(shownName + ": " + msg);
    }
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> stmt(st, sqlite3_finalize);
    std::vector<TPlaceRow> rows;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        TPlaceRow r;
        r.Id = sqlite3_column_int64(st, 0);
        r.Parent = sqlite3_column_int64(st, 1);
        r.Type = sqlite3_column_int(st, 2);
        r.Title = ColumnText(st, 3);
        r.DateAdded = sqlite3_column_int64(st, 4);
        r.Guid = ColumnText(st, 5);
        r.HasUrl = sqlite3_column_type(st, 6) != SQLITE_NULL;
        r.Url = ColumnText(st, 6);
        // An untitled bookmark falls back to the page title from moz_places.
        if (r.Title.empty()) r.Title = ColumnText(st, 7);
        r.LastModified = sqlite3_column_int64(st, 8);
        r.PlaceId = sqlite3_column_int64(st, 9);
        rows.push_back(std::move(r));
    }
    // A step that ends in anything but SQLITE_DONE, such as a corruption or busy error, is
    // reported as a damaged database.
    if (rc != SQLITE_DONE)
        throw EBookmarkError(shownName + ": damaged database (" + sqlite3_errmsg(db.get()) + ")");
    // The statement is finalized before QueryExtras runs its own queries on the same connection.
    stmt.reset();
    QueryExtras(db.get(), extras);
    return rows;
}

class TPlacesTree {
public:
    // Children holds indices into Rows, in query order, for each parent id; Rows is not changed
    // afterwards, so the indices stay valid.
    TPlacesTree(std::vector<TPlaceRow> rows, TPlaceExtras extras) : Rows(std::move(rows)), X(std::move(extras)) {
        for (size_t i = 0; i < Rows.size(); ++i) Children[Rows[i].Parent].push_back(i);
    }

    TBookmarkNode Build() {
        TBookmarkNode root = TBookmarkNode::Folder("");
        const TPlaceRow* top = nullptr;
        for (const TPlaceRow& r : Rows)
            if (r.Guid == "root________" || (!top && r.Parent == 0 && r.Type == 2)) top = &r;
        if (!top) return root;
        Visited.insert(top->Id);
        struct {
            const char* Guid;
            const char* Name;
            const char* Role;
        } const kRoots[] = {{"menu________", "Bookmarks Menu", "menu"},
                            {"toolbar_____", "Bookmarks Toolbar", "toolbar"},
                            {"unfiled_____", "Other Bookmarks", "unfiled"},
                            {"mobile______", "Mobile Bookmarks", "mobile"}};
        // The roots are kept, empty ones too, in Firefox's own order, each
        // marked with its role: a restore puts their contents back into
        // the same roots.
        for (const auto& k : kRoots) {
            // Only folder children of the top with a known root GUID are taken, so the tags root
            // and its tag folders never appear as bookmarks.
            for (size_t i : Children[top->Id]) {
                const TPlaceRow& r = Rows[i];
                if (r.Guid != k.Guid || r.Type != 2 || !Visited.insert(r.Id).second) continue;
                TBookmarkNode f = TBookmarkNode::Folder(k.Name);
                f.Root = k.Role;
                f.IsToolbar = f.Root == "toolbar";
                f.IsUnfiled = f.Root == "unfiled";
                SetDates(f, r);
                Fill(r.Id, f, 1);
                root.Children.push_back(std::move(f));
            }
        }
        return root;
    }

private:
    std::vector<TPlaceRow> Rows;
    TPlaceExtras X;

    static void SetDates(TBookmarkNode& n, const TPlaceRow& r) {
        // Microseconds to whole seconds, and 0 or less to 0 (unknown): 1700000000123456 gives
        // 1700000000.
        n.DateAdded = r.DateAdded > 0 ? r.DateAdded / 1000000 : 0;
        n.DateModified = r.LastModified > 0 ? r.LastModified / 1000000 : 0;
    }

    TBookmarkNode Link(const TPlaceRow& r) const {
        TBookmarkNode n = TBookmarkNode::Link(r.Title, r.Url);
        SetDates(n, r);
        // Tags and keyword are looked up by place, so every bookmark of one URL gets the same
        // ones.
        if (auto t = X.Tags.find(r.PlaceId); t != X.Tags.end()) n.Tags = t->second;
        if (auto k = X.Keywords.find(r.PlaceId); k != X.Keywords.end()) n.Keyword = k->second;
        return n;
    }
    std::map<int64_t, std::vector<size_t>> Children;
    // Folders already walked: a damaged file can make a folder its own
    // ancestor (the root's parent one of its descendants), which would
    // otherwise be walked again and again.
    std::set<int64_t> Visited;

    // Bookmarks and "place:" queries (smart folders) alike.
    static bool IsLink(const TPlaceRow& r) { return r.Type == 1 && r.HasUrl && !r.Url.empty(); }

    // Folders nested too deeply: their bookmarks join the deepest folder
    // kept, walked without recursion.
    void FlattenInto(int64_t top, TBookmarkNode& folder) {
        // Separators and the titles of the flattened folders are lost. A folder's links come
        // before those of its subfolders, and the subfolders are taken last pushed first.
        std::vector<int64_t> stack{top};
        while (!stack.empty()) {
            int64_t id = stack.back();
            stack.pop_back();
            auto it = Children.find(id);
            if (it == Children.end()) continue;
            for (size_t i : it->second) {
                const TPlaceRow& r = Rows[i];
                if (r.Type == 2) {
                    if (Visited.insert(r.Id).second) stack.push_back(r.Id);
                } else if (IsLink(r)) {
                    folder.Children.push_back(Link(r));
                }
            }
        }
    }

    // Recurses while the child folder's depth stays within kMaxFolderDepth; the role folders start
    // at depth 1. With a limit of 3, a folder met at depth 3 has its contents flattened into the
    // depth-3 folder. Rows of any other type are ignored.
    void Fill(int64_t id, TBookmarkNode& folder, int depth) {
        auto it = Children.find(id);
        if (it == Children.end()) return;
        for (size_t i : it->second) {
            const TPlaceRow& r = Rows[i];
            if (r.Type == 1) {
                if (!IsLink(r)) continue;
                folder.Children.push_back(Link(r));
            } else if (r.Type == 3) {
                folder.Children.push_back(TBookmarkNode::Separator());
            } else if (r.Type == 2) {
                // Visited is checked before the depth, so a folder reached a second time through a
                // cycle is skipped entirely.
                if (!Visited.insert(r.Id).second) continue;
                if (depth + 1 > kMaxFolderDepth) {
                    FlattenInto(r.Id, folder);
                    continue;
                }
                TBookmarkNode f = TBookmarkNode::Folder(r.Title);
                SetDates(f, r);
                Fill(r.Id, f, depth + 1);
                folder.Children.push_back(std::move(f));
            }
        }
    }
};

// Follows symbolic links; any stat failure counts as absent.
bool Exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

TBookmarkNode ReadFirefoxPlaces(const std::string& placesPath) {
    struct stat st;
    if (::stat(placesPath.c_str(), &st) != 0)
        throw EBookmarkError(placesPath + ": " + std::strerror(errno));
    if (!S_ISREG(st.st_mode)) throw EBookmarkError(placesPath + ": not a regular file");
    std::vector<TPlaceRow> rows;
    TPlaceExtras extras;
    // Side files mean the main file may lack committed changes, or may be in the middle of a
    // transaction. An immutable open would ignore them, so a private copy is read instead; the
    // copy is deleted when `copy` goes out of scope, after QueryRows has closed its connection.
    if (Exists(placesPath + "-wal") || Exists(placesPath + "-journal")) {
        TPrivateCopy copy;
        rows = QueryRows(copy.Make(placesPath), false, placesPath, extras);
    } else {
        rows = QueryRows(placesPath, true, placesPath, extras);
    }
    return TPlacesTree(std::move(rows), std::move(extras)).Build();
}

}  // namespace corvaline::bookmarks
