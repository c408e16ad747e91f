// corvaline-cli import / export: the browsers' bookmarks into the Favorites
// tree, and the tree out as a bookmarks.html that every browser imports.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bookmarks/BrowserExport.h"
#include "bookmarks/BrowserImport.h"
#include "bookmarks/FavoritesTree.h"
#include "bookmarks/NetscapeHtml.h"
#include "bookmarks/Xbel.h"
#include "platform/Shell.h"
#include "tools/Cli.h"

namespace corvaline::cli {
namespace {

using namespace corvaline::bookmarks;

// Prints the import usage to `out`: to stdout for --help, which ends with exit 0, and to stderr
// just before an unexpected argument is rejected.
void ImportHelp(FILE* out) {
    std::fprintf(out,
        "usage: corvaline-cli import [--from SOURCE] [--profile PATH] [--into DIR]\n"
        "                            [--favorites DIR]\n"
        "       corvaline-cli import --list [--from BROWSER] [--profile PATH]\n"
        "\n"
        "Copies the browsers' bookmarks into the Favorites folder as Internet\n"
        "shortcuts (*.url): one folder per bookmark folder, one shortcut per\n"
        "bookmark. With several browsers or profiles each gets a folder of its own\n"
        "(\"Firefox - default-esr\", \"Chromium - Default\"). A bookmark already there\n"
        "(same folder, name and URL) is kept once; nothing is replaced or deleted.\n"
        "The browsers' own files are only read, also while the browser runs.\n"
        "\n"
        "  --from SOURCE    firefox, chromium, chrome, brave, edge or vivaldi (every\n"
        "                   profile of it), or a file: a bookmarks.html, a Chromium\n"
        "                   Bookmarks file (JSON), an XBEL file or a places.sqlite\n"
        "                   (default: every browser found)\n"
        "  --profile PATH   one profile folder (holding places.sqlite or Bookmarks)\n"
        "  --into DIR       the folder to import into (default: the Favorites folder)\n"
        "  --favorites DIR  the Favorites folder (default: ~/Favorites)\n"
        "  --list           list what was found: browser, profile, bookmarks, folder\n"
        "\n"
        "exit status: 0 everything was imported (or was there already), 1 some\n"
        "bookmarks or sources failed (each is listed), 2 nothing was imported\n"
        "(no browser found, bad arguments)\n");
}

// Prints the export usage to `out`: to stdout for --help, and to stderr before an unknown option
// or a missing output is reported.
void ExportHelp(FILE* out) {
    std::fprintf(out,
        "usage: corvaline-cli export FILE.html|FILE.json|FILE.xbel [--from DIR] [--favorites DIR]\n"
        "       corvaline-cli export --to BROWSER [--profile PATH] [--from DIR] [--favorites DIR]\n"
        "\n"
        "Writes the Internet shortcuts (*.url) of the Favorites folder and its\n"
        "sub-folders as a bookmark file: FILE.html in the Netscape format every\n"
        "browser imports, FILE.json as a Firefox bookmarks backup, FILE.xbel as\n"
        "XBEL (the XML format of bookmark-sync tools). The tree is the\n"
        "one the shortcuts were imported from (roots, order, separators, dates,\n"
        "tags, keywords), shortcuts added by hand following. Shell links (*.lnk)\n"
        "have no place in it and are counted as skipped. An existing FILE is\n"
        "replaced once the new one is complete.\n"
        "\n"
        "  --to firefox     write the backup into the profile's bookmarkbackups\n"
        "                   folder: Firefox's Library > Import and Backup > Restore\n"
        "                   lists it, and restoring it replaces the bookmarks\n"
        "  --to chromium|chrome|brave|edge|vivaldi\n"
        "                   replace the profile's Bookmarks file (refused while the\n"
        "                   browser runs; the previous file is kept beside it as\n"
        "                   Bookmarks.before-corvaline). Separators, tags, keywords\n"
        "                   and place: queries have no place there and are counted.\n"
        "  --profile PATH   the profile (default: the only one found)\n"
        "  --from DIR       the folder to export (default: the Favorites folder)\n"
        "  --favorites DIR  the Favorites folder (default: ~/Favorites)\n"
        "\n"
        "exit status: 0 written, 1 written but some shortcuts could not be read\n"
        "(each is listed), 2 nothing written (no shortcuts, bad arguments)\n");
}

// "--name VALUE" or "--name=VALUE"; false when `arg` is not this option.
bool TakeValue(const std::string& name, int argc, char** argv, int& i, std::string& value, bool& missing) {
    // On an exact match the value is the next argument, and `i` is advanced so that the caller's
    // loop skips it. For example, with argv {"import", "--from", "x"} and i = 1, value becomes "x"
    // and i becomes 2. With no next argument it still returns true but sets `missing`, so the
    // caller reports the option instead of trying the other names.
    std::string arg = argv[i];
    if (arg == name) {
        if (i + 1 >= argc) {
            missing = true;
            return true;
        }
        value = argv[++i];
        return true;
    }
    // The rfind at position 0 is a prefix test. The '=' is part of the prefix, so "--fromage" does
    // not match "--from". Everything after the first '=' is the value, so "--from=a=b" gives
    // "a=b".
    if (arg.rfind(name + "=", 0) == 0) {
        value = arg.substr(name.size() + 1);
        return true;
    }
    return false;
}

// Decides whether a --from value names a browser or is taken as a file path.
bool IsBrowserKey(const std::string& s) {
    for (const std::string& k : BrowserKeys())
        if (k == s) return true;
    return false;
}

// Both commands treat an empty result as having no home folder and then ask for an explicit
// folder.
std::string DefaultFavorites() { return GetFavoritesFolder(false); }

// Writes the prefixed message to stderr and returns kExitNothing, so callers can end with `return
// Bad(...)`.
int Bad(const char* cmd, const std::string& message) {
    std::fprintf(stderr, "corvaline-cli %s: %s\n", cmd, message.c_str());
    return kExitNothing;
}

// Each source is read in full just to count its bookmarks. A source that throws EBookmarkError is
// listed as unreadable and counted as failed, and the listing goes on with the next one.
int ListSources(const std::vector<TBookmarkSource>& sources) {
    if (sources.empty()) {
        std::fprintf(stderr, "corvaline-cli import: no browser bookmarks found\n");
        return kExitNothing;
    }
    int failed = 0;
    for (const TBookmarkSource& s : sources) {
        std::string count;
        try {
            count = std::to_string(CountBookmarks(ReadSource(s))) + " bookmarks";
        } catch (const EBookmarkError& e) {
            count = std::string("unreadable: ") + e.what();
            ++failed;
        }
        // The browser and profile are padded to 16 and 24 columns. The last column shows the
        // profile folder, or the file for a source given as a file.
        std::printf("%-16s %-24s %s  %s\n", s.BrowserName.c_str(), s.Profile.c_str(), count.c_str(),
                    (s.ProfileDir.empty() ? s.File : s.ProfileDir).c_str());
    }
    // Exit 0 when none failed, 2 when all failed, otherwise 1. For example, 3 sources with 1
    // unreadable give kExitPartial.
    return failed == 0 ? kExitOk : failed == static_cast<int>(sources.size()) ? kExitNothing : kExitPartial;
}

int RunImport(int argc, char** argv) {
    std::string from, profile, into, favorites;
    bool list = false;
    // argv[0] is skipped. Options may come in any order, and a repeated option keeps its last
    // value because TakeValue overwrites it.
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        bool missing = false;
        // --help is honoured wherever it appears, as long as no earlier argument was rejected
        // first.
        if (arg == "--help" || arg == "-h") {
            ImportHelp(stdout);
            return kExitOk;
        }
        if (arg == "--list") {
            list = true;
        } else if (TakeValue("--from", argc, argv, i, from, missing) ||
                   TakeValue("--profile", argc, argv, i, profile, missing) ||
                   TakeValue("--into", argc, argv, i, into, missing) ||
                   TakeValue("--favorites", argc, argv, i, favorites, missing)) {
            // `arg` still holds the option as typed, so the message names it, for example "--into
            // needs a value".
            if (missing) return Bad("import", arg + " needs a value");
        } else {
            ImportHelp(stderr);
            return Bad("import", "unexpected argument '" + arg + "'");
        }
    }
    std::vector<TBookmarkSource> sources;
    try {
        // There are three ways to choose sources: an explicit profile folder, a browser search
        // (all browsers when `from` is empty), or a single bookmark file.
        if (!profile.empty()) {
            // A profile needs its browser to be known, so only an empty --from or a browser key
            // may accompany it.
            if (!from.empty() && !IsBrowserKey(from))
                return Bad("import", "--profile goes with --from BROWSER, not with a file");
            sources.push_back(SourceFromProfileDir(profile, from));
        } else if (from.empty() || IsBrowserKey(from)) {
            sources = FindBrowserSources(from);
        } else {
            // A path that is missing, or is not a regular file, is rejected. A mistyped browser
            // name also lands here, so the message lists the valid browser names.
            struct stat st;
            if (::stat(from.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
                return Bad("import", "'" + from + "' is neither a browser (" +
                                         "firefox, chromium, chrome, brave, edge, vivaldi) nor a file");
            sources.push_back(SourceFromFile(from));
        }
    } catch (const EBookmarkError& e) {
        return Bad("import", e.what());
    }
    // --list only reports what was found and writes nothing.
    if (list) return ListSources(sources);
    // The message depends on whether a browser was named. An empty search with --list is handled
    // by ListSources instead.
    if (sources.empty())
        return Bad("import", from.empty() ? "no browser bookmarks found (Firefox, Chromium, Chrome, Brave, "
                                            "Edge, Vivaldi); give a file with --from FILE"
                                          : "no " + from + " profile with bookmarks found");
    // The target is chosen in this order: --into, then --favorites, then the default Favorites
    // folder.
    if (into.empty()) into = favorites.empty() ? DefaultFavorites() : favorites;
    if (into.empty()) return Bad("import", "no home folder: give the target with --into DIR");

    TImportReport report;
    try {
        // The callback only prints a notice when ImportSources finds another import writing into
        // the same folder; the waiting is left to ImportSources.
        report = ImportSources(sources, into, false, [&] {
            std::fprintf(stderr, "corvaline-cli import: another import is writing into %s; waiting for it\n",
                         into.c_str());
        });
    } catch (const EBookmarkError& e) {
        return Bad("import", e.what());
    }
    // Sources that could not be read report their error and print no counts. Counts go to stdout,
    // and per-bookmark errors go to stderr.
    for (const TSourceResult& r : report.Sources) {
        const std::string name = r.Source.FolderName();
        if (!r.ReadOk) {
            std::fprintf(stderr, "corvaline-cli import: %s: %s\n", name.c_str(), r.Error.c_str());
            continue;
        }
        std::printf("%s: %zu bookmarks: %zu written, %zu already there, %zu failed -> %s\n", name.c_str(),
                    r.Bookmarks, r.Write.Written, r.Write.AlreadyPresent, r.Write.Failed, r.TargetDir.c_str());
        for (const std::string& e : r.Write.Errors)
            std::fprintf(stderr, "corvaline-cli import: %s\n", e.c_str());
    }
    size_t readable = 0;
    // A true ReadOk adds 1, so this counts the readable sources.
    for (const auto& r : report.Sources) readable += r.ReadOk;
    std::printf("imported %zu of %zu sources into %s: %zu written, %zu already there, %zu failed\n",
                readable, report.Sources.size(), into.c_str(), report.Written(), report.AlreadyPresent(),
                report.Failed());
    // Nothing imported: no source could be read, or every bookmark failed
    // to be written (a read-only target) and none was there already.
    if (report.NothingDone() || (report.Written() + report.AlreadyPresent() == 0 && report.Failed() > 0))
        return kExitNothing;
    // This is reached only when something was written or already present. For example, 3 written
    // and 1 failed gives kExitPartial unless AllOk says otherwise.
    return report.AllOk() ? kExitOk : kExitPartial;
}

// Counts every folder at any depth below `n`, not `n` itself. For example, a root holding folder
// A, which holds folder B and one bookmark, gives 2.
size_t CountFolders(const TBookmarkNode& n) {
    size_t c = 0;
    for (const auto& ch : n.Children)
        if (ch.IsFolder) c += 1 + CountFolders(ch);
    return c;
}

// The profile folder `export --to BROWSER` writes into: --profile, else
// the only profile of that browser found.
bool ProfileTarget(const std::string& browser, const std::string& profile, std::string& dir, std::string& error) {
    // An explicit profile must be an existing directory. Trailing slashes are trimmed, keeping a
    // lone "/", so that appending "/Bookmarks" later yields a single separator: "p//" becomes "p".
    if (!profile.empty()) {
        struct stat st;
        if (::stat(profile.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            error = "no profile folder " + profile;
            return false;
        }
        dir = profile;
        while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
        return true;
    }
    // Without --profile, exactly one profile of that browser must exist. When there are none or
    // several, the error says how many were found and asks for --profile.
    const auto sources = FindBrowserSources(browser);
    if (sources.size() != 1) {
        error = sources.empty() ? "no " + browser + " profile found; give one with --profile PATH"
                                : std::to_string(sources.size()) + " " + browser +
                                      " profiles found; choose one with --profile PATH";
        return false;
    }
    dir = sources[0].ProfileDir;
    return true;
}


int RunExport(int argc, char** argv) {
    std::string file, from, favorites, to, profile;
    // Options are taken by TakeValue. Any other word starting with '-' and longer than one
    // character is an unknown option. Anything else, a lone "-" included, is the output file, and
    // a second such word is rejected.
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        bool missing = false;
        if (arg == "--help" || arg == "-h") {
            ExportHelp(stdout);
            return kExitOk;
        }
        if (TakeValue("--from", argc, argv, i, from, missing) ||
            TakeValue("--favorites", argc, argv, i, favorites, missing) ||
            TakeValue("--to", argc, argv, i, to, missing) || TakeValue("--profile", argc, argv, i, profile, missing)) {
            if (missing) return Bad("export", arg + " needs a value");
        } else if (arg.size() > 1 && arg[0] == '-') {
            ExportHelp(stderr);
            return Bad("export", "unknown option '" + arg + "'");
        } else if (file.empty()) {
            file = arg;
        } else {
            return Bad("export", "more than one output file: '" + file + "' and '" + arg + "'");
        }
    }
    // The browser name is checked before any profile search, so an unknown name never triggers
    // one.
    if (!to.empty()) {
        const auto& keys = BrowserKeys();
        if (std::find(keys.begin(), keys.end(), to) == keys.end())
            return Bad("export", "--to " + to + ": not a browser (firefox, chromium, chrome, brave, edge, vivaldi)");
    }
    // The command writes to exactly one place, so FILE and --to exclude each other, and --profile
    // only has meaning together with --to.
    if (!to.empty() && !file.empty()) return Bad("export", "give either FILE or --to, not both");
    if (!profile.empty() && to.empty()) return Bad("export", "--profile needs --to BROWSER");
    std::string profileDir;
    // The profile is resolved before the output check, so a missing or ambiguous profile is
    // reported first.
    if (!to.empty()) {
        std::string error;
        if (!ProfileTarget(to, profile, profileDir, error)) return Bad("export", error);
    }
    if (file.empty() && to.empty()) {
        ExportHelp(stderr);
        return Bad("export", "no output file given");
    }
    // With --to, `file` is still empty here and stat fails on an empty path, so only an explicit
    // FILE is tested for being a folder.
    struct stat st;
    if (::stat(file.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        return Bad("export", "'" + file + "' is a folder, not a file");
    // The source folder is chosen in this order: --from, then --favorites, then the default
    // Favorites folder.
    if (from.empty()) from = favorites.empty() ? DefaultFavorites() : favorites;
    if (from.empty()) return Bad("export", "no home folder: give the folder with --from DIR");

    TReadReport read;
    TBookmarkNode tree;
    try {
        // ReadFavoritesTree fills `read`: Read counts the shortcuts taken, Skipped counts other
        // files, and Errors holds one message per unreadable shortcut.
        tree = ReadFavoritesTree(from, &read);
    } catch (const EBookmarkError& e) {
        return Bad("export", e.what());
    }
    // Unreadable shortcuts are listed but do not stop the export; they only turn the final exit
    // status into 1.
    for (const std::string& e : read.Errors) std::fprintf(stderr, "corvaline-cli export: %s\n", e.c_str());
    // With no readable shortcut nothing is written and the exit is 2, even after errors were
    // listed.
    if (read.Read == 0)
        return Bad("export", "no Internet shortcuts (*.url) in " + from + "; nothing written");
    try {
        // The three outputs are a Chromium-family profile's Bookmarks file, a Firefox profile's
        // backup folder, or a FILE.
        if (!to.empty() && to != "firefox") {
            TExportReport x;
            // The text is formatted completely before writing. `file` is then set to the written
            // path, only for the summary line.
            const std::string text = FormatChromiumBookmarks(tree, &x);
            WriteChromiumBookmarks(profileDir, text);
            file = profileDir + "/Bookmarks";
            // What Chromium's format cannot hold, by name.
            if (x.Dropped || x.DroppedSeparators || x.DroppedTags || x.DroppedKeywords)
                std::printf("left out (Chromium cannot hold them): %zu place: queries, %zu separators; "
                            "tags of %zu and keywords of %zu bookmarks\n",
                            x.Dropped, x.DroppedSeparators, x.DroppedTags, x.DroppedKeywords);
        } else if (!to.empty()) {
            const std::string backups = profileDir + "/bookmarkbackups";
            // The backup folder is created with mode 0700 when missing; an existing one is
            // accepted.
            if (::mkdir(backups.c_str(), 0700) != 0 && errno != EEXIST)
                return Bad("export", backups + ": cannot create: " + std::strerror(errno));
            // The backup's name is derived from the number of shortcuts read.
            file = backups + "/" + FirefoxBackupName(read.Read);
            WriteFileAtomically(file, FormatFirefoxBackup(tree));
        } else {
            // The help text ties the format to FILE's extension; that choice is made inside
            // WriteBookmarkFile.
            WriteBookmarkFile(tree, file);
        }
    } catch (const EBookmarkError& e) {
        // Any write failure ends with exit 2, as nothing usable was written.
        std::fprintf(stderr, "corvaline-cli export: %s\n", e.what());
        return kExitNothing;
    }
    // Bookmarks are the shortcuts read, and folders are counted from the tree at every depth.
    // `file` is the FILE, or the path set above for --to.
    std::printf("exported %zu bookmarks in %zu folders from %s to %s", read.Read, CountFolders(tree),
                from.c_str(), file.c_str());
    // Skipped files are those ReadFavoritesTree did not take as shortcuts, such as the *.lnk links
    // named in the help.
    if (read.Skipped) std::printf(" (%zu other files skipped)", read.Skipped);
    std::printf("\n");
    return read.Errors.empty() ? kExitOk : kExitPartial;
}

// The commands are registered while namespace-scope constants are initialised; the stored bool
// exists only to make the call happen.
const bool registeredImport = RegisterCommand(
    {"import", "import [--from BROWSER|FILE] [--profile PATH] [--into DIR] [--list]  browsers' bookmarks into the Favorites folder",
     &RunImport});
const bool registeredExport = RegisterCommand(
    {"export", "export FILE.html [--from DIR]  the Favorites folder as a bookmarks.html for any browser",
     &RunExport});

}  // namespace
}  // namespace corvaline::cli
