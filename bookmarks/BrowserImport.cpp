/*
 * Finds the bookmark sources of installed browsers and imports them into a folder tree.
 * FindBrowserSources finds Firefox profiles through profiles.ini and installs.ini, and
 * Chromium-family profiles through their user-data folders. SourceFromProfileDir and
 * SourceFromFile build a single source by hand. ImportSources reads each source with ReadSource,
 * wraps it in a folder of its own when needed, passes it to WriteFavoritesTree, and collects
 * per-source results in TImportReport. TBrowserStaging imports every browser into a temporary
 * folder; its destructor removes that folder, and a signal handler sharing gStagingPath removes it
 * if the process is interrupted.
 */
#include "bookmarks/BrowserImport.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "bookmarks/ChromiumBookmarks.h"
#include "bookmarks/FirefoxPlaces.h"
#include "bookmarks/NetscapeHtml.h"
#include "bookmarks/SafeNames.h"
#include "bookmarks/Xbel.h"
#include "platform/FileSys.h"
#include "platform/Shell.h"

namespace corvaline::bookmarks {
namespace {

namespace fs = std::filesystem;

// An empty argument means the current user's home.
std::string HomeDir(const std::string& home) { return home.empty() ? GetHomeDir() : home; }

// The error_code overload makes a missing or unreadable path answer false instead of throwing;
// IsDir works the same way.
bool IsFile(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

bool IsDir(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}

// Used only to spot one profile reached by two paths. If the path cannot be resolved, it is
// compared as given.
std::string Canonical(const fs::path& p) {
    std::error_code ec;
    fs::path c = fs::weakly_canonical(p, ec);
    return ec ? p.string() : c.string();
}

// A small INI reader for profiles.ini and installs.ini: section -> key -> value.
using TIni = std::map<std::string, std::map<std::string, std::string>>;

// A missing file gives an empty map. Keys before any section go under "", a repeated key keeps its
// last value, and lines starting with ';' or '#' are skipped. "[Profile0]" opens the section
// "Profile0".
TIni ReadIni(const fs::path& path) {
    TIni ini;
    std::ifstream in(path);
    std::string line, section;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == ';' || line[0] == '#') continue;
        if (line[0] == '[') {
            section = line.substr(1, line.find(']') - 1);
            ini[section];
            continue;
        }
        size_t eq = line.find('=');
        if (eq != std::string::npos) ini[section][line.substr(0, eq)] = line.substr(eq + 1);
    }
    return ini;
}

void FindFirefox(const std::string& home, const std::string& configHome,
                 std::vector<TBookmarkSource>& out) {
    // Covers the native, XDG, snap and Flatpak locations, searched in this order.
    const fs::path bases[] = {fs::path(home) / ".mozilla/firefox", fs::path(configHome) / "mozilla/firefox",
                              fs::path(home) / "snap/firefox/common/.mozilla/firefox",
                              fs::path(home) / ".var/app/org.mozilla.firefox/.mozilla/firefox"};
    // seen holds canonical profile paths across all bases and both ini files, so a profile listed
    // twice is reported once, under the first name found. profiles.ini entries come before
    // installs.ini ones.
    std::set<std::string> seen;
    for (const fs::path& base : bases) {
        if (!IsDir(base)) continue;
        std::vector<std::pair<std::string, fs::path>> found;  // name, folder
        for (auto& [section, keys] : ReadIni(base / "profiles.ini")) {
            if (section.rfind("Profile", 0) != 0 || !keys.count("Path")) continue;
            // Path is relative to base unless IsRelative is exactly "0".
            bool relative = !keys.count("IsRelative") || keys.at("IsRelative") != "0";
            fs::path dir = relative ? base / keys.at("Path") : fs::path(keys.at("Path"));
            found.emplace_back(keys.count("Name") ? keys.at("Name") : dir.filename().string(), dir);
        }
        // installs.ini names each install's default profile, which is named here after its own
        // folder.
        for (auto& [section, keys] : ReadIni(base / "installs.ini")) {
            if (!keys.count("Default")) continue;
            fs::path dir = keys.at("Default");
            if (dir.is_relative()) dir = base / dir;
            found.emplace_back(dir.filename().string(), dir);
        }
        for (auto& [name, dir] : found) {
            // Only folders that hold places.sqlite become sources.
            if (!IsFile(dir / "places.sqlite")) continue;
            if (!seen.insert(Canonical(dir)).second) continue;
            TBookmarkSource s;
            s.Kind = skFirefox;
            s.Browser = "firefox";
            s.BrowserName = "Firefox";
            s.Profile = name;
            s.ProfileDir = dir.string();
            s.File = (dir / "places.sqlite").string();
            out.push_back(std::move(s));
        }
    }
}

struct TChromiumBrowser {
    const char* Key;
    const char* Name;
    std::vector<const char*> ConfigDirs;   // below $XDG_CONFIG_HOME
    std::vector<const char*> HomeDirs;     // below $HOME (Flatpak, snap)
};

// The keys must match BrowserKeys, because FindBrowserSources and SourceFromProfileDir compare
// browser names against them.
const std::vector<TChromiumBrowser>& ChromiumBrowsers() {
    static const std::vector<TChromiumBrowser> list = {
        {"chromium", "Chromium", {"chromium"},
         {".var/app/org.chromium.Chromium/config/chromium", "snap/chromium/common/chromium"}},
        {"chrome", "Google Chrome", {"google-chrome", "google-chrome-beta", "google-chrome-unstable"},
         {".var/app/com.google.Chrome/config/google-chrome"}},
        {"brave", "Brave", {"BraveSoftware/Brave-Browser"},
         {".var/app/com.brave.Browser/config/BraveSoftware/Brave-Browser"}},
        {"edge", "Microsoft Edge", {"microsoft-edge", "microsoft-edge-beta", "microsoft-edge-dev"},
         {".var/app/com.microsoft.Edge/config/microsoft-edge"}},
        {"vivaldi", "Vivaldi", {"vivaldi", "vivaldi-snapshot"},
         {".var/app/com.vivaldi.Vivaldi/config/vivaldi"}},
    };
    return list;
}

// Profile names as the browser shows them, from "Local State".
std::map<std::string, std::string> ChromiumProfileNames(const fs::path& userData) {
    std::map<std::string, std::string> names;
    try {
        // 64u << 20 is 64 MiB (67108864 bytes), passed as the read limit. Any failure, including a
        // missing "profile" or "info_cache" key that at() throws on, leaves the map empty or
        // partly filled.
        auto doc = nlohmann::json::parse(ReadWholeFile((userData / "Local State").string(), 64u << 20));
        for (auto& [dir, info] : doc.at("profile").at("info_cache").items())
            if (info.contains("name") && info["name"].is_string()) names[dir] = info["name"];
    } catch (...) {
        // Without a readable Local State the folder name serves.
    }
    return names;
}

void FindChromium(const TChromiumBrowser& b, const std::string& home, const std::string& configHome,
                  std::vector<TBookmarkSource>& out) {
    std::vector<fs::path> roots;
    for (const char* d : b.ConfigDirs) roots.push_back(fs::path(configHome) / d);
    for (const char* d : b.HomeDirs) roots.push_back(fs::path(home) / d);
    // A browser may have several user-data folders (release channels, Flatpak, snap), and each one
    // is scanned the same way.
    for (const fs::path& userData : roots) {
        if (!IsDir(userData)) continue;
        std::vector<std::string> dirs;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(userData, ec)) {
            std::string name = e.path().filename().string();
            // Only "Default" and "Profile N" folders count, and only when they hold a Bookmarks
            // file.
            if ((name == "Default" || name.rfind("Profile ", 0) == 0) && IsFile(e.path() / "Bookmarks"))
                dirs.push_back(name);
        }
        // Sorting is lexical, so "Default" comes before "Profile 1", and "Profile 10" before
        // "Profile 2".
        std::sort(dirs.begin(), dirs.end());
        auto names = ChromiumProfileNames(userData);
        for (const std::string& d : dirs) {
            TBookmarkSource s;
            s.Kind = skChromium;
            s.Browser = b.Key;
            s.BrowserName = b.Name;
            s.Profile = names.count(d) && !names[d].empty() ? names[d] : d;
            s.ProfileDir = (userData / d).string();
            s.File = (userData / d / "Bookmarks").string();
            out.push_back(std::move(s));
        }
    }
}

// When a home is given, the config folder is taken under that home instead of the running user's
// setting.
std::string ConfigHome(const std::string& home, bool homeGiven) {
    return homeGiven ? (fs::path(home) / ".config").string() : GetConfigHome();
}

}  // namespace

// File sources, and sources with no profile folder, are named after the file. Others read like
// "Firefox - default".
std::string TBookmarkSource::FolderName() const {
    if (Kind == skHtmlFile || Kind == skJsonFile || Kind == skXbelFile || ProfileDir.empty())
        return fs::path(File).filename().string();
    return BrowserName + " - " + Profile;
}

const std::vector<std::string>& BrowserKeys() {
    static const std::vector<std::string> keys = {"firefox", "chromium", "chrome", "brave", "edge", "vivaldi"};
    return keys;
}

// An empty browser key means all browsers. Firefox sources come first, then the Chromium family in
// list order. No home means no sources.
std::vector<TBookmarkSource> FindBrowserSources(const std::string& browser, const std::string& homeIn) {
    std::vector<TBookmarkSource> out;
    const std::string home = HomeDir(homeIn);
    if (home.empty()) return out;
    const std::string configHome = ConfigHome(home, !homeIn.empty());
    if (browser.empty() || browser == "firefox") FindFirefox(home, configHome, out);
    for (const auto& b : ChromiumBrowsers())
        if (browser.empty() || browser == b.Key) FindChromium(b, home, configHome, out);
    return out;
}

TBookmarkSource SourceFromProfileDir(const std::string& dir, const std::string& browser) {
    TBookmarkSource s;
    s.ProfileDir = dir;
    s.Profile = fs::path(dir).filename().string();
    // A trailing separator leaves filename() empty, so "a/b/" takes "b" from the parent path.
    if (s.Profile.empty()) s.Profile = fs::path(dir).parent_path().filename().string();
    const bool places = IsFile(fs::path(dir) / "places.sqlite");
    const bool json = IsFile(fs::path(dir) / "Bookmarks");
    // When no browser is named and both files are present, Firefox wins.
    if (places && (browser.empty() || browser == "firefox")) {
        s.Kind = skFirefox;
        s.Browser = "firefox";
        s.BrowserName = "Firefox";
        s.File = (fs::path(dir) / "places.sqlite").string();
        return s;
    }
    if (json && browser != "firefox") {
        s.Kind = skChromium;
        // An unknown key keeps the display name "Chromium".
        s.Browser = browser.empty() ? "chromium" : browser;
        s.BrowserName = "Chromium";
        for (const auto& b : ChromiumBrowsers())
            if (s.Browser == b.Key) s.BrowserName = b.Name;
        s.File = (fs::path(dir) / "Bookmarks").string();
        return s;
    }
    if (!IsDir(dir)) throw EBookmarkError(dir + ": no such profile folder");
    throw EBookmarkError(dir + ": no " + (browser == "firefox" ? std::string("places.sqlite")
                                          : browser.empty() ? std::string("places.sqlite or Bookmarks")
                                                            : std::string("Bookmarks")) +
                         " in this profile folder");
}

// Picks the kind from the first 512 bytes. The SQLite header means Firefox places. Otherwise
// leading blanks and UTF-8 BOM bytes are skipped; then '{' means JSON, "<xbel" anywhere in those
// bytes means XBEL, and anything else, an empty file included, means HTML.
TBookmarkSource SourceFromFile(const std::string& path) {
    TBookmarkSource s;
    s.Browser = "file";
    s.BrowserName = "file";
    s.File = path;
    s.Profile = fs::path(path).filename().string();
    std::string head;
    {
        std::ifstream in(path, std::ios::binary);
        if (!in) throw EBookmarkError(path + ": cannot open: " + std::strerror(errno));
        head.resize(512);
        in.read(head.data(), static_cast<std::streamsize>(head.size()));
        head.resize(static_cast<size_t>(in.gcount()));
    }
    if (head.rfind("SQLite format 3", 0) == 0) {
        s.Kind = skFirefox;
        return s;
    }
    size_t first = head.find_first_not_of(" \t\r\n\xEF\xBB\xBF");
    s.Kind = first != std::string::npos && head[first] == '{' ? skJsonFile
             : head.find("<xbel") != std::string::npos     ? skXbelFile
                                                           : skHtmlFile;
    return s;
}

// JSON files go to the Chromium reader. The final throw covers a Kind outside the enum.
TBookmarkNode ReadSource(const TBookmarkSource& s) {
    switch (s.Kind) {
        case skFirefox: return ReadFirefoxPlaces(s.File);
        case skChromium:
        case skJsonFile: return ReadChromiumBookmarks(s.File);
        case skHtmlFile: return ReadBookmarksHtml(s.File);
        case skXbelFile: return ReadXbel(s.File);
    }
    throw EBookmarkError(s.File + ": unknown kind of source");
}

size_t TImportReport::Written() const {
    size_t n = 0;
    for (const auto& s : Sources) n += s.Write.Written;
    return n;
}
size_t TImportReport::AlreadyPresent() const {
    size_t n = 0;
    for (const auto& s : Sources) n += s.Write.AlreadyPresent;
    return n;
}
// A source that could not be read counts as one failure; a source that was read counts its write
// failures.
size_t TImportReport::Failed() const {
    size_t n = 0;
    for (const auto& s : Sources) n += s.ReadOk ? s.Write.Failed : 1;
    return n;
}
// An empty source list is never all OK. NothingDone is true when no source could be read,
// including for an empty list.
bool TImportReport::AllOk() const { return !Sources.empty() && Failed() == 0; }
bool TImportReport::NothingDone() const {
    for (const auto& s : Sources)
        if (s.ReadOk) return false;
    return true;
}

TImportReport ImportSources(const std::vector<TBookmarkSource>& sources, const std::string& targetDir,
                            bool folderPerSource, const std::function<void()>& onWait) {
    TImportReport report;
    // More than one source always gets a folder per source, whatever the caller asked.
    folderPerSource = folderPerSource || sources.size() > 1;
    // Two sources of the same name ("Firefox - default" in two locations)
    // get folders of their own, not one merged folder.
    std::map<std::string, int> used;
    for (const TBookmarkSource& s : sources) {
        TSourceResult r;
        r.Source = s;
        TBookmarkNode tree;
        // A read error is kept in the result, and the loop goes on with the next source.
        try {
            tree = ReadSource(s);
            r.ReadOk = true;
            r.Bookmarks = CountBookmarks(tree);
        } catch (const EBookmarkError& e) {
            r.Error = e.what();
        }
        if (r.ReadOk) {
            if (folderPerSource) {
                std::string stem = SafeStem(s.FolderName(), "", "Bookmarks");
                // Stems are counted by NameKey, so a second source with the same stem gets n = 2
                // and a numbered name from NumberedName.
                int n = ++used[NameKey(stem)];
                tree.IsFolder = true;
                tree.Title = NumberedName(stem, n, "");
                r.TargetDir = (fs::path(targetDir) / tree.Title).string();
                // The renamed tree goes under an untitled top so that WriteFavoritesTree writes it
                // as one subfolder of targetDir, the path r.TargetDir records.
                TBookmarkNode top = TBookmarkNode::Folder("");
                top.Children.push_back(std::move(tree));
                tree = std::move(top);
            } else {
                r.TargetDir = targetDir;
            }
            r.Write = WriteFavoritesTree(tree, targetDir, onWait);
        }
        report.Sources.push_back(std::move(r));
    }
    return report;
}

namespace {

// The staging folder of this process while it exists, for the signal
// handler (which may use nothing but async-signal-safe calls).
char gStagingPath[4096];
// Holds the actions in place before the handler was installed, indexed like kStagingSignals. They
// are restored when the staging ends or the signal arrives.
struct sigaction gStagingSaved[3];
constexpr int kStagingSignals[3] = {SIGINT, SIGTERM, SIGHUP};

// The record layout that getdents64 returns. Reclen is each record's full length, and Name runs up
// to its NUL.
struct TDirent64 {
    uint64_t Ino;
    int64_t Off;
    unsigned short Reclen;
    unsigned char Type;
    char Name[1];
};

// Removes `Name` below the folder `Dir` with everything in it, by system
// calls alone (safe in a signal handler); links are removed, not followed.
void RemoveTreeAt(int Dir, const char* Name, int Depth) {
    // unlinkat removes files and links outright. EISDIR or EPERM is how unlink refuses a
    // directory; any other error ends the attempt, and a Depth over 128 stops the recursion.
    if (::unlinkat(Dir, Name, 0) == 0 || (errno != EISDIR && errno != EPERM) || Depth > 128) return;
    const int fd = ::openat(Dir, Name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    alignas(8) char buf[1024];
    // Deleting entries while reading can make getdents skip some, so the folder is reread from the
    // start, up to four passes, until a pass finds nothing left.
    for (int pass = 0; pass < 4; ++pass) {
        bool any = false;
        ::lseek(fd, 0, SEEK_SET);
        for (long n; (n = ::syscall(SYS_getdents64, fd, buf, sizeof buf)) > 0;) {
            for (long off = 0; off < n;) {
                const auto* d = reinterpret_cast<const TDirent64*>(buf + off);
                // The offset advances before the name test, so a skipped "." or ".." still moves
                // the loop on.
                off += d->Reclen;
                if (d->Name[0] == '.' && (d->Name[1] == 0 || (d->Name[1] == '.' && d->Name[2] == 0))) continue;
                RemoveTreeAt(fd, d->Name, Depth + 1);
                any = true;
            }
        }
        if (!any) break;
    }
    ::close(fd);
    ::unlinkat(Dir, Name, AT_REMOVEDIR);
}

// SIGINT, SIGTERM, SIGHUP while a staging folder exists: it goes, then the
// signal does what it did before.
void RemoveStagingAndDie(int Sig) {
    // Clearing the path stops the destructor from treating it as registered. The handler runs with
    // Sig blocked, so the signal raised after restoring the earlier action is delivered once the
    // handler returns, for example as default termination.
    if (gStagingPath[0]) RemoveTreeAt(AT_FDCWD, gStagingPath, 0);
    gStagingPath[0] = 0;
    for (int i = 0; i < 3; ++i)
        if (kStagingSignals[i] == Sig) ::sigaction(Sig, &gStagingSaved[i], nullptr);
    ::raise(Sig);
}

const char* const kStagingPrefix = "corvaline-browsers-";

// Staging folders ("corvaline-browsers-PID-XXXXXX") of this user's runs
// whose process is gone: a run killed outright (SIGKILL, a crash) left them.
void RemoveDeadStaging(const std::string& Base) {
    std::error_code ec;
    std::vector<fs::path> dead;
    for (const auto& e : fs::directory_iterator(Base, ec)) {
        const std::string name = e.path().filename().string();
        if (name.rfind(kStagingPrefix, 0) != 0) continue;
        // The pid follows the prefix, and strtol stops at the next dash.
        const long pid = std::strtol(name.c_str() + std::strlen(kStagingPrefix), nullptr, 10);
        struct stat st {};
        // lstat skips links, and only this user's folders belonging to other processes are
        // considered.
        if (pid <= 0 || pid == ::getpid() || ::lstat(e.path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
            st.st_uid != ::geteuid())
            continue;
        // ESRCH means there is no such process. Success or EPERM means it is alive, and its folder
        // stays. Paths are collected first and removed after the listing ends.
        if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) dead.push_back(e.path());
    }
    for (const fs::path& p : dead) fs::remove_all(p, ec);
}

}  // namespace

// Only the staging that registered gStagingPath restores the signal actions; any other only
// removes its folder.
TBrowserStaging::~TBrowserStaging() {
    if (FPath.empty()) return;
    std::error_code ec;
    fs::remove_all(FPath, ec);
    if (gStagingPath[0] && FPath == gStagingPath) {
        gStagingPath[0] = 0;
        for (int i = 0; i < 3; ++i) ::sigaction(kStagingSignals[i], &gStagingSaved[i], nullptr);
    }
}

std::unique_ptr<TBrowserStaging> TBrowserStaging::Create(const std::string& home) {
    const std::string base = GetTempDir();
    RemoveDeadStaging(base);
    // mkdtemp replaces the six X characters and creates the folder with owner-only access.
    std::string templ = base + kStagingPrefix + std::to_string(::getpid()) + "-XXXXXX";
    if (!::mkdtemp(templ.data()))
        throw EBookmarkError("cannot make a staging folder below " + base + ": " + std::strerror(errno));
    std::unique_ptr<TBrowserStaging> staging(new TBrowserStaging());
    staging->FPath = templ;
    // A signal that ends the program takes the staging folder with it.
    if (!gStagingPath[0] && templ.size() < sizeof gStagingPath) {
        std::memcpy(gStagingPath, templ.c_str(), templ.size() + 1);
        struct sigaction sa {};
        sa.sa_handler = RemoveStagingAndDie;
        sigemptyset(&sa.sa_mask);
        for (int i = 0; i < 3; ++i) {
            ::sigaction(kStagingSignals[i], &sa, &gStagingSaved[i]);
            // A signal the caller ignores (nohup) stays ignored.
            if (gStagingSaved[i].sa_handler == SIG_IGN) ::sigaction(kStagingSignals[i], &gStagingSaved[i], nullptr);
        }
    }
    // Imports every browser found for home. With more than one source, each gets its own folder
    // there.
    auto sources = FindBrowserSources("", home);
    staging->FReport = ImportSources(sources, staging->FPath, false);
    return staging;
}

}  // namespace corvaline::bookmarks
