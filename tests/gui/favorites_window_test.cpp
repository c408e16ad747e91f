// The window's Favorites folder as a setting, the browsers' bookmarks in
// and out of it, scheduled backups, and the desktop's browser and mail
// program (or the address to copy when there is none).
#include <QAction>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <functional>

#include "app/ImportForm.h"
#include "app/ScheduleForm.h"
#include "bookmarks/BrowserImport.h"
#include "bookmarks/NetscapeHtml.h"
#include "gui/CommandsFixture.h"
#include "platform/IniFiles.h"

using namespace corvaline;
using namespace corvaline::test;

namespace {

// The em dash joins the clauses of the expected status lines and profile labels, so each expected
// string is built from the same character the window writes.
const char* const kDash = "\u2014";

// Answers the import and schedule dialogs through callbacks as well.
class TWindowDialogs : public TScriptedDialogs {
public:
    // ChooseImport passes the list of found sources to this callback, and changing Checked in that
    // vector changes which sources the window imports. If no callback is set, ChooseImport returns
    // false, which the tests treat as a cancelled dialog.
    std::function<bool(std::vector<TImportChoice>&)> OnImport;
    // The callback gets the job the window proposes and whether a password is in use. It edits the
    // job in place and returns true to accept. If it is unset, the schedule dialog counts as
    // cancelled.
    std::function<bool(TScheduleJob&, bool)> OnSchedule;
    // The && short-circuit answers false for a missing callback without calling it.
    bool ChooseImport(std::vector<TImportChoice>& Items) override { return OnImport && OnImport(Items); }
    bool ChooseSchedule(TScheduleJob& Job, bool UsePassword) override {
        return OnSchedule && OnSchedule(Job, UsePassword);
    }
};

class FavoritesWindowTest : public CommandsTest {
protected:
    // Opens the watched form and replaces its dialogs with a fresh TWindowDialogs. The form takes
    // ownership through the unique_ptr, while Window and Dialogs keep raw pointers to it. Those
    // pointers are valid only until Form is reset, so after each reopen this must run again before
    // Window is touched.
    TMainForm& OpenWindow() {
        TMainForm& f = OpenWatched();
        auto dialogs = std::make_unique<TWindowDialogs>();
        Window = dialogs.get();
        Dialogs = dialogs.get();
        f.SetDialogs(std::move(dialogs));
        return f;
    }

    // A Chromium profile (below $XDG_CONFIG_HOME) with three bookmarks.
    void MakeChromiumProfile() {
        // There are three url entries: one in bookmark_bar, one nested under News, and one in
        // other. The synced folder is empty, so this profile counts 3 bookmarks.
        WriteFile(Root / "config/chromium/Default/Bookmarks", R"({"version": 1, "roots": {
          "bookmark_bar": {"type": "folder", "name": "Bookmarks bar", "children": [
            {"type": "url", "name": "Debian", "url": "https://www.debian.org/", "date_added": "13300000000000000"},
            {"type": "folder", "name": "News", "children": [
              {"type": "url", "name": "LWN", "url": "https://lwn.net/"}]}]},
          "other": {"type": "folder", "name": "Other bookmarks", "children": [
            {"type": "url", "name": "Kernel", "url": "https://kernel.org/"}]},
          "synced": {"type": "folder", "name": "Mobile bookmarks", "children": []}}})");
    }

    // A Firefox profile whose database cannot be read (an empty file).
    void MakeBrokenFirefoxProfile() {
        // With IsRelative=1, Path resolves inside the firefox folder, so a profile named
        // default-esr is found. Its places.sqlite is empty and cannot be read, so the profile is
        // listed with an Error.
        WriteFile(Root / "home/.mozilla/firefox/profiles.ini",
                  "[Profile0]\nName=default-esr\nIsRelative=1\nPath=abcd.default-esr\n");
        WriteFile(Root / "home/.mozilla/firefox/abcd.default-esr/places.sqlite", "");
    }

    // Collects every .url file below the Favorites folder, recursively. A missing folder yields an
    // empty list instead of an iterator error. The order follows directory iteration and is not
    // sorted, so callers count or search the result, and index it only when exactly one file
    // exists.
    std::vector<fs::path> UrlFiles() const {
        std::vector<fs::path> files;
        if (!fs::exists(Favorites())) return files;
        for (const auto& e : fs::recursive_directory_iterator(Favorites()))
            if (e.path().extension() == ".url") files.push_back(e.path());
        return files;
    }

    // A folder of stand-ins for desktop tools that becomes the whole PATH.
    fs::path Tools() {
        // SaveEnv makes PATH this single empty folder. A helper program is then found only if a
        // test writes it here with Tool, so by default xdg-open, xdg-email and systemctl are all
        // absent.
        const fs::path tools = Root / "tools";
        fs::create_directories(tools);
        SaveEnv("PATH", tools.string());
        return tools;
    }
    // Writes a shell script and makes owner_all its whole permission set, so only the owner can
    // read, write and run it. Calling this again with the same name replaces the script partway
    // through a test.
    static void Tool(const fs::path& dir, const std::string& name, const std::string& body) {
        WriteFile(dir / name, "#!/bin/sh\n" + body);
        fs::permissions(dir / name, fs::perms::owner_all);
    }
    // Polls up to 500 times at 10 ms intervals, about five seconds in all, for a file written by a
    // tool running in the background. On timeout it returns silently, and the ReadFile expectation
    // that follows reports the failure.
    static void WaitFor(const fs::path& p) {
        for (int i = 0; i < 500 && !fs::exists(p); ++i) usleep(10000);
    }

    // The same object as Dialogs, typed so tests can reach OnImport and OnSchedule. Each
    // OpenWindow call replaces it.
    TWindowDialogs* Window = nullptr;
};

// ------------------------------------------------------------ the setting

TEST_F(FavoritesWindowTest, ChosenFolderIsRememberedAndUsedByBackupAndRestore) {
    TMainForm& f = OpenWindow();
    EXPECT_EQ(f.FavoritesPath, Favorites().string());
    EXPECT_FALSE(fs::exists(Favorites()));  // not made before something goes in

    const fs::path mine = Root / "My Links";
    WriteFile(mine / "Sub/Debian.url", "[InternetShortcut]\r\nURL=https://www.debian.org/\r\n");
    // The answer ends in a slash, and the checks that follow expect the stored path without it.
    Window->Answers = {mine.string() + "/"};
    f.FavoritesFolder1->trigger();
    ASSERT_EQ(Window->Asked.size(), 1u);
    EXPECT_EQ(Window->Asked[0].Kind, fdkFolder);
    EXPECT_EQ(f.FavoritesPath, mine.string());
    EXPECT_EQ(f.Status(), "Favorites folder: " + mine.string());
    // Written at once, not only at exit.
    EXPECT_EQ(TIniFile(IniFileName()).ReadString("Form", "favorites", ""), mine.string());

    // Closing and reopening shows the choice comes back from the INI file, not from the first
    // window's state.
    Form.reset();
    TMainForm& g = OpenWindow();
    EXPECT_EQ(g.FavoritesPath, mine.string());
    SetPassword(g, false, "");
    Window->Answers = {(Root / "b.zip").string()};
    g.btnBackup->click();
    // Entry names are relative to the chosen folder, so the archive holds Sub/Debian.url and
    // nothing from the default Favorites path.
    EXPECT_EQ(EntryNames(Root / "b.zip"), (std::vector<std::string>{"Sub/Debian.url"}));

    // A restore into a folder that does not exist yet makes it.
    Form.reset();
    // The setting is written straight into the INI file before the form opens, and it points at a
    // folder that does not exist yet.
    TIniFile(IniFileName(), 0600, true).WriteString("Form", "favorites", (Root / "new/place").string());
    TMainForm& h = OpenWindow();
    SetPassword(h, false, "");
    Window->Answers = {(Root / "b.zip").string()};
    h.btnRestore->click();
    EXPECT_TRUE(fs::is_regular_file(Root / "new/place/Sub/Debian.url"));
    EXPECT_TRUE(Exceptions.empty());
}

TEST_F(FavoritesWindowTest, ARelativeOrEmptySettingFallsBackToTheDefault) {
    // A relative path and an empty value are both replaced by the default. The form is reopened
    // for each value so the setting is read fresh, and streaming value names the failing case.
    for (const std::string value : {"relative/folder", ""}) {
        TIniFile(IniFileName(), 0600, true).WriteString("Form", "favorites", value);
        EXPECT_EQ(OpenWindow().FavoritesPath, Favorites().string()) << value;
        Form.reset();
    }
}

// ------------------------------------------------- nothing to back up

TEST_F(FavoritesWindowTest, BackupWithoutFavoritesSaysSoOffersTheImportAndWritesNothing) {
    // Each case prepares files, sets the network box and gives the exact status line the backup
    // must end with.
    struct Case {
        const char* name;
        std::function<void()> prepare;
        bool network;
        std::string status;
    };
    const std::string fav = Favorites().string();
    const std::vector<Case> cases = {
        {"no folder", [] {}, false,
         "No Favorites folder at " + fav + ": nothing was backed up " + kDash +
             " File > Import bookmarks\u2026 brings bookmarks in"},
        {"only other files",
         [this] {
             // notes.txt is not a shortcut and the .url inside .hidden is not counted. The folder
             // therefore exists but holds no favorites, so the wording is "No favorites in"
             // instead of "No Favorites folder at".
             WriteFile(Favorites() / "notes.txt", "not a favorite");
             WriteFile(Favorites() / ".hidden/Secret.url", "hidden folders are not backed up");
         },
         false, "No favorites in " + fav + ": nothing was backed up " + kDash +
                    " File > Import bookmarks\u2026 brings bookmarks in"},
        {"browser found, network on", [this] { MakeChromiumProfile(); }, true,
         "No favorites in " + fav + ": nothing was backed up: 1 browser profile found " + kDash +
             " File > Import bookmarks\u2026 copies them"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.prepare();
        TMainForm& f = OpenWindow();
        f.CheckBox1->setChecked(c.network);
        // An archive already exists and the queued answer names it. Had the backup gone ahead it
        // would have replaced old.zip, so unchanged contents prove nothing was written.
        WriteFile(Root / "old.zip", "an earlier backup");
        Window->Answers = {(Root / "old.zip").string()};
        // Seen gathers status lines, and clearing it leaves only this click's two lines to
        // compare.
        Seen.clear();
        f.btnBackup->click();
        // No dialog, no login, no archive: just the offer.
        EXPECT_EQ(Seen, (std::vector<std::string>{"Start Backup...", c.status}));
        EXPECT_TRUE(Window->Asked.empty());
        EXPECT_EQ(f.Commands().Count(), 0);
        EXPECT_EQ(ReadFile(Root / "old.zip"), "an earlier backup");
        EXPECT_TRUE(Exceptions.empty());
        // No message box either: the offer appears only in the status line.
        EXPECT_TRUE(Window->Messages.empty());
        // The form is reset before the next case. Root is not cleared, so each case builds on the
        // files the earlier cases wrote.
        Form.reset();
    }
}

// ------------------------------------------------------- first start

TEST_F(FavoritesWindowTest, FirstStartOffersTheImportOnlyWhenABrowserProfileIsThere) {
    // No profile and no Favorites folder leave the status empty, because there is nothing to
    // offer.
    EXPECT_EQ(OpenWindow().Status(), "");
    Form.reset();

    MakeBrokenFirefoxProfile();  // found, whether or not it can be read
    // The unreadable profile still counts as 1 found profile.
    EXPECT_EQ(OpenWindow().Status(), std::string("No Favorites folder yet: 1 browser profile found ") + kDash +
                                         " File > Import bookmarks\u2026 copies them");
    EXPECT_TRUE(Window->Messages.empty());  // nothing pops up unasked
    EXPECT_TRUE(Window->Asked.empty());
    Form.reset();

    // The Firefox profile from before is still there, so adding Chromium makes 2. Because the
    // folder now exists but is empty, the wording becomes "No favorites yet in" followed by the
    // path.
    MakeChromiumProfile();
    fs::create_directories(Favorites());  // made empty by an older version
    EXPECT_EQ(OpenWindow().Status(), "No favorites yet in " + Favorites().string() + ": 2 browser profiles found " +
                                         kDash + " File > Import bookmarks\u2026 copies them");
    Form.reset();

    // One shortcut in the folder is enough to drop the offer, even with two profiles present.
    WriteFile(Favorites() / "Mine.url", "[InternetShortcut]\r\nURL=https://example.org/\r\n");
    EXPECT_EQ(OpenWindow().Status(), "");
}

// ------------------------------------------------------------- import

TEST_F(FavoritesWindowTest, ImportListsProfilesWithCountsAndImportsTheTickedOnes) {
    MakeChromiumProfile();
    MakeBrokenFirefoxProfile();
    TMainForm& f = OpenWindow();
    std::vector<TImportChoice> offered;
    // Keeps a copy of the list as offered and accepts it unchanged.
    Window->OnImport = [&](std::vector<TImportChoice>& items) {
        offered = items;
        return true;  // as offered: every readable one
    };
    f.ImportBookmarks1->trigger();
    // Firefox is offered first and Chromium second. The unreadable Firefox profile carries an
    // Error and arrives unticked, while Chromium arrives ticked with a count of 3.
    ASSERT_EQ(offered.size(), 2u);
    EXPECT_EQ(offered[0].Label, std::string("Firefox ") + kDash + " default-esr");
    EXPECT_FALSE(offered[0].Error.empty());
    EXPECT_FALSE(offered[0].Checked);
    EXPECT_EQ(offered[1].Label, std::string("Chromium ") + kDash + " Default");
    EXPECT_EQ(offered[1].Count, 3u);
    EXPECT_TRUE(offered[1].Error.empty());
    EXPECT_TRUE(offered[1].Checked);
    // "3 written" matches Chromium's three url entries. The unticked Firefox profile adds neither
    // shortcuts nor failures.
    EXPECT_EQ(f.Status(), "Imported into " + Favorites().string() + ": 3 written, 0 already there, 0 failed");
    ASSERT_EQ(UrlFiles().size(), 3u);
    bool debian = false;
    for (const fs::path& p : UrlFiles())
        debian = debian || ReadFile(p).rfind("[InternetShortcut]\r\nURL=https://www.debian.org/\r\n", 0) == 0;
    EXPECT_TRUE(debian);

    // Twice imported is once there.
    f.ImportBookmarks1->trigger();
    // The second run finds each shortcut already present, so it writes nothing and the file count
    // stays 3.
    EXPECT_EQ(f.Status(), "Imported into " + Favorites().string() + ": 0 written, 3 already there, 0 failed");
    EXPECT_EQ(UrlFiles().size(), 3u);

    // Cancelled, or nothing ticked: nothing happens.
    Seen.clear();
    // Every source is unticked and then accepted. After that, with no callback set, the dialog
    // counts as cancelled. Neither run changes the status, so Seen stays empty.
    Window->OnImport = [](std::vector<TImportChoice>& items) {
        for (TImportChoice& i : items) i.Checked = false;
        return true;
    };
    f.ImportBookmarks1->trigger();
    Window->OnImport = nullptr;
    f.ImportBookmarks1->trigger();
    EXPECT_TRUE(Seen.empty());
    EXPECT_TRUE(Exceptions.empty());
    EXPECT_TRUE(Window->Messages.empty());

    // The import makes a backup possible.
    SetPassword(f, false, "");
    Window->Answers = {(Root / "b.zip").string()};
    f.btnBackup->click();
    // The archive has one entry for each imported shortcut.
    EXPECT_EQ(EntryNames(Root / "b.zip").size(), 3u);
}

TEST_F(FavoritesWindowTest, WithoutABrowserProfileABookmarkFileIsAskedFor) {
    TMainForm& f = OpenWindow();
    // A Netscape bookmark file with one link. Its &amp; entities must come back as a plain & in
    // both the URL and the title.
    WriteFile(Root / "exported.html",
              "<!DOCTYPE NETSCAPE-Bookmark-file-1>\n<DL><p>\n"
              "<DT><A HREF=\"https://example.org/a?x=1&amp;y=2\">A &amp; B</A>\n</DL>\n");
    Window->Answers = {(Root / "exported.html").string()};
    // With no browser profile under Root, the window asks for a file and offers that file as the
    // only source. The callback accepts only if the file yields exactly one bookmark.
    Window->OnImport = [](std::vector<TImportChoice>& items) { return items.size() == 1 && items[0].Count == 1; };
    f.ImportBookmarks1->trigger();
    ASSERT_EQ(Window->Asked.size(), 1u);
    EXPECT_EQ(Window->Asked[0].Kind, fdkOpen);
    EXPECT_EQ(f.Status(), "Imported into " + Favorites().string() + ": 1 written, 0 already there, 0 failed");
    ASSERT_EQ(UrlFiles().size(), 1u);
    // The shortcut's two lines come first (its place in the tree follows).
    EXPECT_EQ(ReadFile(UrlFiles()[0]).rfind("[InternetShortcut]\r\nURL=https://example.org/a?x=1&y=2\r\n", 0), 0u);
}

TEST_F(FavoritesWindowTest, ImportFormShowsCountsAndUnreadableProfilesAndReturnsTheTicks) {
    // Three choices are built with default fields. Only the third gets an Error and Checked set to
    // false, and the others keep the default, which the form shows ticked.
    std::vector<TImportChoice> items(3);
    items[0].Label = "Firefox";
    items[0].Count = 1;
    items[1].Label = "Chromium";
    items[1].Count = 12;
    items[2].Label = "Brave";
    items[2].Error = "damaged";
    items[2].Checked = false;
    TImportForm form(items);
    ASSERT_EQ(form.ListSources->count(), 3);
    // A count of 1 gets the singular "bookmark"; 12 gets the plural.
    EXPECT_EQ(form.ListSources->item(0)->text().toStdString(), "Firefox (1 bookmark)");
    EXPECT_EQ(form.ListSources->item(1)->text().toStdString(), "Chromium (12 bookmarks)");
    EXPECT_NE(form.ListSources->item(2)->text().toStdString().find("cannot be read: damaged"), std::string::npos);
    // A source that cannot be read shows its error and is not enabled, so it cannot be ticked.
    EXPECT_FALSE(form.ListSources->item(2)->flags() & Qt::ItemIsEnabled);
    QPushButton* import = form.Buttons->button(QDialogButtonBox::Ok);
    EXPECT_TRUE(import->isEnabled());

    form.ListSources->item(0)->setCheckState(Qt::Unchecked);
    // Items() returns the choices with Checked read back from each row's check state.
    std::vector<TImportChoice> got = form.Items();
    EXPECT_FALSE(got[0].Checked);
    EXPECT_TRUE(got[1].Checked);
    EXPECT_FALSE(got[2].Checked);
    form.ListSources->item(1)->setCheckState(Qt::Unchecked);
    // Unticking the last ticked row leaves none ticked, so the Ok button turns off.
    EXPECT_FALSE(import->isEnabled());  // nothing ticked, nothing to import
}

// ------------------------------------------------------------- export

TEST_F(FavoritesWindowTest, ExportWritesABookmarksFileOfTheFavoritesTree) {
    TMainForm& f = OpenWindow();
    f.ExportFavorites1->trigger();  // no folder yet
    EXPECT_EQ(f.Status(), "No Favorites folder at " + Favorites().string() + ": nothing to export");
    // When there is nothing to export, no save dialog is asked.
    EXPECT_TRUE(Window->Asked.empty());

    WriteFile(Favorites() / "Debian.url", "[InternetShortcut]\r\nURL=https://www.debian.org/\r\n");
    // Both the file name and the URL contain characters that HTML must escape. This checks that
    // the writer escapes them and the reader restores them.
    WriteFile(Favorites() / "News/A <b> & \"c\".url", "[InternetShortcut]\r\nURL=https://example.org/?a=1&b=2\r\n");
    // A .lnk file is not a shortcut. It is left out and counted, which gives "2 favorites" plus "1
    // file left out".
    WriteFile(Favorites() / "Tool.lnk", std::string("L\0\0\0", 4));
    const fs::path out = Root / "out" / "bookmarks.html";
    fs::create_directories(out.parent_path());
    Window->Answers = {out.string()};
    f.ExportFavorites1->trigger();
    ASSERT_EQ(Window->Asked.size(), 1u);
    EXPECT_EQ(Window->Asked[0].Kind, fdkSave);
    EXPECT_EQ(f.Status(), "Exported 2 favorites to " + out.string() + " (1 file left out: links or not shortcuts)");

    const std::string html = ReadFile(out);
    EXPECT_EQ(html.rfind("<!DOCTYPE NETSCAPE-Bookmark-file-1>", 0), 0u);
    // The & in the URL is written as &amp; inside the HREF attribute.
    EXPECT_NE(html.find("HREF=\"https://example.org/?a=1&amp;b=2\""), std::string::npos);
    // Read back by the reader every browser's file goes through.
    const bookmarks::TBookmarkNode tree = bookmarks::ReadBookmarksHtml(out.string());
    EXPECT_EQ(bookmarks::CountBookmarks(tree), 2u);
    bool news = false;
    // The News subfolder must come back as a folder node holding one link, with its title and URL
    // unchanged after escaping and reading.
    for (const auto& n : tree.Children)
        if (n.IsFolder && n.Title == "News")
            news = n.Children.size() == 1 && n.Children[0].Title == "A <b> & \"c\"" &&
                   n.Children[0].Url == "https://example.org/?a=1&b=2";
    EXPECT_TRUE(news);

    // The name picks the format: a Firefox bookmarks backup, and XBEL
    // read back through the importer of such files.
    for (const char* name : {"bookmarks.json", "bookmarks.XBEL"}) {
        Window->Answers = {(Root / "out" / name).string()};
        f.ExportFavorites1->trigger();
        const std::string file = (Root / "out" / name).string();
        EXPECT_EQ(f.Status(), "Exported 2 favorites to " + file + " (1 file left out: links or not shortcuts)");
        const std::string text = ReadFile(file);
        EXPECT_NE(text.find("https://www.debian.org/"), std::string::npos) << name;
        // The JSON output is checked only for the placesRoot marker. The XBEL file is read back
        // through SourceFromFile and must again yield 2 bookmarks.
        if (std::string(name).find("json") != std::string::npos)
            EXPECT_NE(text.find("placesRoot"), std::string::npos) << text.substr(0, 200);
        else
            EXPECT_EQ(bookmarks::CountBookmarks(bookmarks::ReadSource(bookmarks::SourceFromFile(file))), 2u);
    }
    // The filter of the last save dialog includes the XBEL pattern, so the format is offered in
    // the dialog as well as chosen by the file name.
    EXPECT_NE(Window->Asked.back().Filter.find("*.xbel"), std::string::npos);

    // A shortcut that cannot be read is said, not counted among the links.
    WriteFile(Favorites() / "Broken.url", "[InternetShortcut]\r\n");
    Window->Answers = {out.string()};
    f.ExportFavorites1->trigger();
    EXPECT_EQ(f.Status(), "Exported 2 favorites to " + out.string() +
                              " (1 file left out: links or not shortcuts; 1 could not be read)");
    ASSERT_EQ(Window->Messages.size(), 1u);
    EXPECT_NE(Window->Messages[0].find("Broken.url"), std::string::npos) << Window->Messages[0];
    // Removed so later exports in this test do not raise the message again.
    fs::remove(Favorites() / "Broken.url");

    // Cancelled: nothing written, nothing said.
    fs::remove(out);
    f.ExportFavorites1->trigger();
    EXPECT_FALSE(fs::exists(out));
    EXPECT_TRUE(Exceptions.empty());
}

// ----------------------------------------------------- scheduled backups

class ScheduleWindowTest : public FavoritesWindowTest {
protected:
    // Puts the CLI script in Root/bin, the path the service must name in full, and makes PATH the
    // empty tools folder, so systemctl is missing unless a test writes it.
    void SetUp() override {
        FavoritesWindowTest::SetUp();
        // The CLI the units run, beside the program.
        Tool(Root / "bin", "corvaline-cli", "exit 0\n");
        ToolsDir = Tools();
        UnitDir = Root / "config/systemd/user";
    }
    // Text of the service unit the window wrote under UnitDir.
    std::string Service() const { return ReadFile(UnitDir / kScheduleService); }

    fs::path ToolsDir, UnitDir;
};

TEST_F(ScheduleWindowTest, UnitsAreWrittenAndTheMissingSystemdIsToldHonestly) {
    MakeFavorites();
    TMainForm& f = OpenWindow();
    SetPassword(f, false, "");
    // It starts as true, so reading false afterwards proves the callback ran and was told no
    // password is in use.
    bool askedPassword = true;
    Window->OnSchedule = [&](TScheduleJob& job, bool usePassword) {
        askedPassword = usePassword;
        // A fresh setup proposes sfOff.
        EXPECT_EQ(job.Frequency, sfOff);
        job.Frequency = sfDaily;
        job.Keep = 3;
        job.Archive = (Root / "backups/fav.zip").string();
        return true;
    };
    fs::create_directories(Root / "backups");
    f.ScheduleBackups1->trigger();
    EXPECT_FALSE(askedPassword);
    // With no systemctl on PATH the units are still written but the timer is not started, and one
    // message gives the command to start it by hand.
    EXPECT_EQ(f.Status(), "Daily backups written, but the timer is NOT started: no systemd here");
    ASSERT_EQ(Window->Messages.size(), 1u);
    EXPECT_NE(Window->Messages[0].find("systemctl --user enable --now corvaline-backup.timer"), std::string::npos);
    // ExecStart names the CLI by its absolute path with --keep 3. The archive follows --, which
    // ends the options, so the archive name is never read as an option.
    EXPECT_NE(Service().find("ExecStart=" + (Root / "bin/corvaline-cli").string() + " backup --keep 3 -- " +
                             (Root / "backups/fav.zip").string()),
              std::string::npos)
        << Service();
    EXPECT_NE(ReadFile(UnitDir / kScheduleTimer).find("Persistent=true"), std::string::npos);

    // Opened again, the dialog shows what is set; off removes it.
    TScheduleJob seen;
    // When the dialog opens again it shows the job read back from the units, and choosing off
    // deletes both unit files.
    Window->OnSchedule = [&](TScheduleJob& job, bool) {
        seen = job;
        job.Frequency = sfOff;
        return true;
    };
    f.ScheduleBackups1->trigger();
    EXPECT_EQ(seen.Frequency, sfDaily);
    EXPECT_EQ(seen.Keep, 3);
    EXPECT_EQ(seen.Archive, (Root / "backups/fav.zip").string());
    EXPECT_EQ(f.Status(), "Scheduled backups are off");
    EXPECT_FALSE(fs::exists(UnitDir / kScheduleService));
    EXPECT_FALSE(fs::exists(UnitDir / kScheduleTimer));
    EXPECT_TRUE(Exceptions.empty());
}

TEST_F(ScheduleWindowTest, RestoreProposesTheNewestGenerationTheScheduleKeeps) {
    MakeFavorites();
    TMainForm& f = OpenWindow();
    SetPassword(f, false, "");
    const fs::path arc = Root / "backups/fav.zip";
    fs::create_directories(arc.parent_path());
    // Weekly with Keep 2, so restore looks for dated generations named after fav.zip.
    Window->OnSchedule = [&](TScheduleJob& job, bool) {
        job.Frequency = sfWeekly;
        job.Keep = 2;
        job.Archive = arc.string();
        return true;
    };
    f.ScheduleBackups1->trigger();
    // The three stamps are written out of order, and the second one is the newest, so the choice
    // cannot depend on write order. The .part file has a later stamp but does not end in .zip, so
    // it is not a generation.
    for (const char* stamp : {"20261201-010000", "20261212-230000", "20261205-120000"})
        WriteFile(Root / ("backups/fav-" + std::string(stamp) + ".zip"), "x");
    WriteFile(Root / "backups/fav-20261213-000000.zip.part", "not a generation");

    f.btnRestore->click();  // the open dialog is cancelled
    ASSERT_FALSE(Window->Asked.empty());
    // FileName is the file the restore dialog was opened with.
    EXPECT_EQ(Window->Asked.back().FileName, (Root / "backups/fav-20261212-230000.zip").string());
    EXPECT_TRUE(Exceptions.empty());
}

TEST_F(ScheduleWindowTest, AnEncryptedScheduleTakesAPasswordFileAndNeverThePassword) {
    TMainForm& f = OpenWindow();
    // Encryption with a password plus strong encryption, so the service must pass --aes and a
    // password file.
    SetPassword(f, true, "s3cret pw");
    f.StrongEncryption1->setChecked(true);
    const fs::path secret = Root / "home/.backup-password";

    // Without a password file the schedule is refused, and the dialog is
    // asked again with the choices made so far (here then cancelled).
    int asked = 0;
    // The first call picks weekly and network and accepts. The refusal reopens the dialog, and the
    // second call checks those choices were kept, then cancels, leaving asked at 2.
    Window->OnSchedule = [&](TScheduleJob& job, bool usePassword) {
        EXPECT_TRUE(usePassword);
        if (++asked == 2) {
            EXPECT_EQ(job.Frequency, sfWeekly);
            EXPECT_TRUE(job.Network);
            return false;
        }
        job.Frequency = sfWeekly;
        job.Network = true;
        return true;
    };
    f.ScheduleBackups1->trigger();
    EXPECT_EQ(asked, 2);
    ASSERT_EQ(Window->Messages.size(), 1u);
    EXPECT_NE(Window->Messages[0].find("password"), std::string::npos);
    // After the refusal no unit was written.
    EXPECT_FALSE(fs::exists(UnitDir / kScheduleService));

    // A file that does not exist is written, private, when the user agrees.
    Window->OnSchedule = [&](TScheduleJob& job, bool) {
        job.Frequency = sfWeekly;
        job.Network = true;
        job.PasswordFile = secret.string();
        return true;
    };
    // One "yes" for the question whether to create the missing password file.
    Window->ConfirmAnswers = {true};
    f.ScheduleBackups1->trigger();
    ASSERT_EQ(Window->Questions.size(), 1u);
    EXPECT_EQ(ReadFile(secret), "s3cret pw\n");
    struct stat st {};
    ASSERT_EQ(::stat(secret.c_str(), &st), 0);
    // The mask keeps only the permission bits, and 0600 means the owner alone can read and write.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string service = Service();
    // The password text is stored only in the file, and the unit names the file instead.
    EXPECT_EQ(service.find("s3cret"), std::string::npos);
    EXPECT_NE(service.find("backup --aes --password-file " + secret.string() + " --network"), std::string::npos)
        << service;
    EXPECT_EQ(f.Status(), "Weekly backups written, but the timer is NOT started: no systemd here");

    // A password file others can read is refused.
    ::chmod(secret.c_str(), 0644);
    fs::remove(UnitDir / kScheduleService);
    f.ScheduleBackups1->trigger();
    EXPECT_FALSE(fs::exists(UnitDir / kScheduleService));
    EXPECT_TRUE(Exceptions.empty());
}

TEST_F(ScheduleWindowTest, WithAUserSystemdTheTimerIsEnabledAndTheChosenFolderGoesAlong) {
    // A user manager to talk to: systemctl that records its calls, and the
    // bus socket it would use.
    const fs::path calls = Root / "systemctl.calls";
    // Each call appends its arguments as one line to calls, so the exact sequence of systemctl
    // invocations can be compared.
    Tool(ToolsDir, "systemctl", "echo \"$*\" >> '" + calls.string() + "'\n");
    const fs::path run = Root / "run";
    fs::create_directories(run);
    // XDG_RUNTIME_DIR points at run, and a socket bound there as bus makes a user manager appear
    // to be running.
    SaveEnv("XDG_RUNTIME_DIR", run.string());
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string bus = (run / "bus").string();
    // sun_path is a fixed-size array, and the strict less-than leaves room for strcpy's
    // terminating NUL.
    ASSERT_LT(bus.size(), sizeof addr.sun_path);
    std::strcpy(addr.sun_path, bus.c_str());
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

    const fs::path mine = Root / "mine";
    WriteFile(mine / "a.url", "[InternetShortcut]\r\nURL=https://a.example/\r\n");
    // The folder is set in the INI file before opening, and the service must pass it on with
    // --favorites.
    TIniFile(IniFileName(), 0600, true).WriteString("Form", "favorites", mine.string());
    TMainForm& f = OpenWindow();
    SetPassword(f, false, "");
    Window->OnSchedule = [&](TScheduleJob& job, bool) {
        job.Frequency = sfDaily;
        job.Archive = "relative.zip";  // made absolute
        return true;
    };
    f.ScheduleBackups1->trigger();
    EXPECT_EQ(f.Status(), "Daily backups are scheduled");
    // daemon-reload runs before enable --now, so systemd reads the new units before starting the
    // timer.
    EXPECT_EQ(ReadFile(calls), "--user daemon-reload\n--user enable --now corvaline-backup.timer\n");
    // The chosen folder comes after --favorites, and after -- comes the archive, now an absolute
    // path starting with /.
    EXPECT_NE(Service().find("backup --favorites " + mine.string() + " -- /"), std::string::npos) << Service();

    Window->OnSchedule = [&](TScheduleJob& job, bool) {
        job.Frequency = sfOff;
        return true;
    };
    f.ScheduleBackups1->trigger();
    EXPECT_EQ(ReadFile(calls), "--user daemon-reload\n--user enable --now corvaline-backup.timer\n"
                               "--user disable --now corvaline-backup.timer\n--user daemon-reload\n");
    EXPECT_EQ(f.Status(), "Scheduled backups are off");

    // A timer systemd refuses to stop is not called off.
    Window->OnSchedule = [&](TScheduleJob& job, bool) {
        job.Frequency = sfDaily;
        job.Archive = "relative.zip";
        return true;
    };
    f.ScheduleBackups1->trigger();
    // The rewritten systemctl fails only when its second argument is disable, that is on "--user
    // disable". The units are removed anyway, and the status says so without a message box.
    Tool(ToolsDir, "systemctl", "[ \"$2\" = disable ] && exit 1\nexit 0\n");
    Window->OnSchedule = [&](TScheduleJob& job, bool) {
        job.Frequency = sfOff;
        return true;
    };
    f.ScheduleBackups1->trigger();
    EXPECT_EQ(f.Status(), "Scheduled backups: the timer is removed, but systemd could not stop it");
    ::close(sock);
    EXPECT_TRUE(Window->Messages.empty());
    EXPECT_TRUE(Exceptions.empty());
}

TEST_F(ScheduleWindowTest, ScheduleFormReturnsTheChoices) {
    TScheduleJob job;
    job.Frequency = sfWeekly;
    job.Keep = 4;
    job.Archive = "/x/fav.zip";
    // false means no password is in use, so the password file field is disabled.
    TScheduleForm form(job, false);
    EXPECT_TRUE(form.RadioWeekly->isChecked());
    EXPECT_EQ(form.SpinKeep->value(), 4);
    EXPECT_FALSE(form.EditPasswordFile->isEnabled());
    form.RadioDaily->setChecked(true);
    // The spaces around the archive name are trimmed in Job().
    form.EditArchive->setText(" /y/other.zip ");
    TScheduleJob got = form.Job();
    EXPECT_EQ(got.Frequency, sfDaily);
    EXPECT_EQ(got.Archive, "/y/other.zip");
    EXPECT_EQ(got.Keep, 4);
    EXPECT_TRUE(got.PasswordFile.empty());
    // The service keeps one backup: no generations, no archive.
    form.CheckNetwork->setChecked(true);
    // With network on, the Keep box is disabled and Job() returns Keep 0 and an empty archive.
    EXPECT_FALSE(form.SpinKeep->isEnabled());
    got = form.Job();
    EXPECT_TRUE(got.Network);
    EXPECT_EQ(got.Keep, 0);
    EXPECT_TRUE(got.Archive.empty());
    form.RadioOff->setChecked(true);
    // Off disables the network box as well.
    EXPECT_FALSE(form.CheckNetwork->isEnabled());

    // With a password in use, the password file field is enabled and its text goes into Job().
    TScheduleForm withPassword(job, true);
    withPassword.EditPasswordFile->setText("/p/file");
    EXPECT_EQ(withPassword.Job().PasswordFile, "/p/file");
}

// --------------------------------------------------- browser and mail

TEST_F(FavoritesWindowTest, HelpAndMailFallBackToAMessageWithTheAddress) {
    const fs::path tools = Tools();  // neither xdg-open nor xdg-email
    TMainForm& f = OpenWindow();
    // The help address used when the settings give none.
    EXPECT_EQ(f.HelpPageUrl(), "https://github.com/corvaline/corvaline#readme");
    f.Help2->trigger();
    f.Tellafriend1->trigger();
    // Each action without a tool shows one message, with the address on a line of its own so it
    // can be copied.
    ASSERT_EQ(Window->Messages.size(), 2u);
    EXPECT_NE(Window->Messages[0].find("\nhttps://github.com/corvaline/corvaline#readme"), std::string::npos);
    EXPECT_NE(Window->Messages[1].find("\n" + f.DownloadPageUrl()), std::string::npos);
    EXPECT_EQ(f.DownloadPageUrl().rfind("https://github.com/corvaline/corvaline", 0), 0u);

    // Tools that give up at once (no handler for the scheme): the same.
    Tool(tools, "xdg-open", "exit 3\n");
    Tool(tools, "xdg-email", "exit 4\n");
    f.Help2->trigger();
    f.Tellafriend1->trigger();
    // Two more messages, one for each action, because failing tools count the same as missing
    // ones.
    EXPECT_EQ(Window->Messages.size(), 4u);

    // Tools that work: no message, and the address from the settings.
    Form.reset();
    // The quotes and the & check that the address reaches xdg-open as a single argument,
    // unchanged.
    TIniFile(IniFileName(), 0600, true).WriteString("Form", "helpurl", "https://help.example/x?a=1&b='2'");
    const fs::path opened = Root / "opened", mailed = Root / "mailed";
    Tool(tools, "xdg-open", "printf '%s' \"$1\" > '" + opened.string() + "'\n");
    // Prints each argument followed by |, so the output shows where the subject and body arguments
    // begin and end.
    Tool(tools, "xdg-email", "printf '%s|' \"$@\" > '" + mailed.string() + "'\n");
    TMainForm& g = OpenWindow();
    g.Help2->trigger();
    g.Tellafriend1->trigger();
    // The tools may still be running when trigger returns, so the test waits for their files
    // before reading.
    WaitFor(opened);
    WaitFor(mailed);
    EXPECT_EQ(ReadFile(opened), "https://help.example/x?a=1&b='2'");
    EXPECT_EQ(ReadFile(mailed).rfind("--subject|Hi,Tell you a utility software|--body|Hi,\n", 0), 0u);
    EXPECT_TRUE(Window->Messages.empty());
    Form.reset();
    // After the window closes, the settings hold the download address as well.
    EXPECT_EQ(TIniFile(IniFileName()).ReadString("Form", "downloadurl", ""), kDownloadPageUrl);
}

TEST_F(FavoritesWindowTest, ABrowserThatStaysOpenIsNotWaitedFor) {
    const fs::path tools = Tools();
    const fs::path done = Root / "done";
    // Stays in the foreground, as xdg-open does with a browser it starts.
    Tool(tools, "xdg-open", "/bin/sleep 4\n: > '" + done.string() + "'\n");
    TMainForm& f = OpenWindow();
    // The tool sleeps 4 seconds before writing done, so done being absent right after trigger
    // shows the window did not wait for it.
    f.Help2->trigger();
    EXPECT_FALSE(fs::exists(done));  // returned long before the tool ended
    EXPECT_TRUE(Window->Messages.empty());
}

}  // namespace
