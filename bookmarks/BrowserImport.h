// Finding the browsers' bookmarks on this account and importing them into a
// Favorites tree.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bookmarks/BookmarkTree.h"
#include "bookmarks/FavoritesTree.h"

namespace corvaline::bookmarks {

enum TSourceKind : uint8_t { skFirefox, skChromium, skHtmlFile, skJsonFile, skXbelFile };

struct TBookmarkSource {
    TSourceKind Kind = skHtmlFile;
    std::string Browser;      // firefox, chromium, chrome, brave, edge, vivaldi; "file"
    std::string BrowserName;  // Firefox, Chromium, Google Chrome, Brave, Microsoft Edge, Vivaldi
    std::string Profile;      // the profile's name as the browser shows it
    std::string ProfileDir;   // "" for a file
    std::string File;         // places.sqlite, Bookmarks, or the file given

    // The folder this source gets when several are imported at once
    // ("Firefox - default-esr", "Chromium - Default", "bookmarks.html").
    std::string FolderName() const;
};

// The browser keys accepted by FindBrowserSources and `import --from`.
const std::vector<std::string>& BrowserKeys();

// Every profile with bookmarks of the given browser ("" for all) below
// `home` ("" for the user's home): Firefox through profiles.ini and
// installs.ini in ~/.mozilla/firefox, ~/.config/mozilla/firefox and the
// snap and Flatpak locations; the Chromium family's Default and "Profile N"
// folders under $XDG_CONFIG_HOME (or ~/.config), snap and Flatpak.
std::vector<TBookmarkSource> FindBrowserSources(const std::string& browser = "",
                                                const std::string& home = "");

// A profile folder given by the user: Firefox when it holds places.sqlite,
// Chromium's family when it holds Bookmarks (the browser key, when given,
// names it). Throws EBookmarkError when it holds neither.
TBookmarkSource SourceFromProfileDir(const std::string& dir, const std::string& browser = "");

// A bookmark file given by the user: bookmarks.html, a Chromium Bookmarks
// JSON file or a places.sqlite, told apart by their contents.
TBookmarkSource SourceFromFile(const std::string& path);

// Reads a source's bookmarks; throws EBookmarkError.
TBookmarkNode ReadSource(const TBookmarkSource& source);

struct TSourceResult {
    TBookmarkSource Source;
    bool ReadOk = false;
    std::string Error;      // why the source could not be read
    size_t Bookmarks = 0;   // found in the source
    std::string TargetDir;  // where its tree went
    TWriteReport Write;
};

struct TImportReport {
    std::vector<TSourceResult> Sources;
    size_t Written() const;
    size_t AlreadyPresent() const;
    size_t Failed() const;          // bookmarks not written, plus unreadable sources
    bool AllOk() const;             // every source read, every bookmark written or present
    bool NothingDone() const;       // no source could be read
};

// Imports the sources into `targetDir`: with one source its folders go
// straight into `targetDir`; with several, each gets a folder of its own
// (FolderName, numbered when two would share one). A source that cannot
// be read is reported and the others go on. Throws EBookmarkError only when
// `targetDir` cannot be made or opened. `onWait` is called when another
// import holds the target folder (this one then waits for it).
TImportReport ImportSources(const std::vector<TBookmarkSource>& sources, const std::string& targetDir,
                            bool folderPerSource = false, const std::function<void()>& onWait = {});

// A private staging tree of every browser's bookmarks, for a backup that
// carries them: a folder made with mode 0700 below $TMPDIR, removed with
// everything in it when the object is destroyed.
class TBrowserStaging {
public:
    ~TBrowserStaging();
    TBrowserStaging(const TBrowserStaging&) = delete;
    TBrowserStaging& operator=(const TBrowserStaging&) = delete;

    // The folder to back up (its sub-folders are the browsers' trees).
    const std::string& Path() const { return FPath; }
    const TImportReport& Report() const { return FReport; }

    // Finds every browser below `home` ("" for the user's home) and imports
    // them into a new staging folder, one folder per browser and profile
    // when there are several. Throws EBookmarkError when the staging folder
    // cannot be made; a browser that cannot be read is in Report().
    static std::unique_ptr<TBrowserStaging> Create(const std::string& home = "");

private:
    TBrowserStaging() = default;
    std::string FPath;
    TImportReport FReport;
};

}  // namespace corvaline::bookmarks
