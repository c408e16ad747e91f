// The backup and restore buttons of the window, with the file dialogs
// answered by the test: what gets into the archive, what comes back, what
// the status line says, and what a failed or interrupted command leaves.
#include <QLabel>

#include "gui/CommandsFixture.h"
#include "widgets/Cgauges.h"

using namespace corvaline;
using namespace corvaline::test;

TEST_F(CommandsTest, LocalBackupAndRestoreRoundTrip) {
    MakeFavorites();
    TMainForm& f = OpenWatched();
    SetPassword(f, false, "");
    const fs::path archive = Root / "backup.zip";

    Dialogs->Answers = {archive.string()};
    f.btnBackup->click();
    ASSERT_EQ(Dialogs->Asked.size(), 1u);
    EXPECT_EQ(Dialogs->Asked[0].Kind, fdkSave);
    EXPECT_EQ(Dialogs->Asked[0].Filter, "ZIP file|*.zip");
    EXPECT_TRUE(Exceptions.empty());
    EXPECT_EQ(Seen, LocalSequence(true, Links.size()));
    EXPECT_EQ(f.Status(), "Backup Complete!");
    EXPECT_TRUE(f.CGauge1->isHidden());
    EXPECT_EQ(f.ArchiveName, archive.string());
    std::string out;
    EXPECT_EQ(Shell("unzip -tq " + Quote(archive), &out), 0) << out;
    bool encrypted = true;
    EXPECT_EQ(EntryNames(archive, &encrypted), LinkNames());
    EXPECT_FALSE(encrypted);
    // Nothing but the archive is left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(Root), fs::directory_iterator()), 5);

    EmptyFavorites();
    Seen.clear();
    Dialogs->Answers = {archive.string()};
    f.btnRestore->click();
    ASSERT_EQ(Dialogs->Asked.size(), 2u);
    EXPECT_EQ(Dialogs->Asked[1].Kind, fdkOpen);
    EXPECT_EQ(Dialogs->Asked[1].DefaultExt, "*.zip");
    EXPECT_TRUE(Exceptions.empty());
    EXPECT_TRUE(Dialogs->Messages.empty());
    EXPECT_EQ(ReadFavorites(), Links);
    EXPECT_EQ(Seen, LocalSequence(false, Links.size()));
    EXPECT_EQ(f.Status(), "Restore Complete!");

    // A second restore in the same run over the restored favorites.
    WriteFile(Favorites() / "Google.url", "changed");
    WriteFile(Favorites() / "Mine.url", "not in the backup");
    Dialogs->Answers = {archive.string()};
    f.btnRestore->click();
    TFileMap expected = Links;
    expected["Mine.url"] = "not in the backup";
    EXPECT_EQ(ReadFavorites(), expected);
    EXPECT_EQ(f.Status(), "Restore Complete!");
}

TEST_F(CommandsTest, CancelledDialogsEndTheCommandsQuietly) {
    MakeFavorites();
    TMainForm& f = OpenWatched();
    SetPassword(f, false, "");
    f.btnBackup->click();  // no answer queued: the dialog is cancelled
    f.btnRestore->click();
    EXPECT_EQ(Seen, (std::vector<std::string>{"Start Backup...", "Backup cancelled", "Start Restore...",
                                              "Restore cancelled"}));
    EXPECT_TRUE(Exceptions.empty());
    EXPECT_TRUE(Dialogs->Messages.empty());
    EXPECT_EQ(std::distance(fs::directory_iterator(Root), fs::directory_iterator()), 4);
}

TEST_F(CommandsTest, EmptyFavoritesWriteNoArchiveAndKeepAnOldOne) {
    TMainForm& f = OpenWatched();
    WriteFile(Favorites() / "notes.txt", "no links here");
    fs::create_directories(Favorites() / "Sub");

    Dialogs->Answers = {(Root / "new.zip").string()};
    f.btnBackup->click();
    EXPECT_FALSE(fs::exists(Root / "new.zip"));
    // Said on the status line, with the way to fill the folder.
    ASSERT_EQ(Seen.size(), 2u);
    EXPECT_EQ(Seen[0], "Start Backup...");
    EXPECT_EQ(Seen[1].rfind("No favorites in " + Favorites().string() + ": nothing was backed up", 0), 0u);
    EXPECT_TRUE(Exceptions.empty());

    // An earlier backup under the chosen name survives a backup that
    // produced nothing.
    WriteFile(Root / "old.zip", "an earlier backup");
    Dialogs->Answers = {(Root / "old.zip").string()};
    f.btnBackup->click();
    EXPECT_EQ(ReadFile(Root / "old.zip"), "an earlier backup");
    EXPECT_EQ(f.Status(), Seen[1]);
}

TEST_F(CommandsTest, ChosenNamesAreReplacedNotAddedTo) {
    MakeFavorites();
    TMainForm& f = OpenWatched();
    SetPassword(f, false, "");
    // An old archive with an entry the new backup must not carry on.
    ASSERT_EQ(Shell("cd " + Quote(Root) + " && echo old > Stale.url && zip -q mybackup.zip Stale.url"
                    " && cp mybackup.zip old.bak && rm Stale.url"), 0);

    struct Case {
        const char* chosen;
        const char* written;
    } cases[] = {
        {"mybackup", "mybackup.zip"},  // the extension is added
        {"old.bak", "old.bak"},        // another extension is kept
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.chosen);
        Dialogs->Answers = {(Root / c.chosen).string()};
        f.btnBackup->click();
        EXPECT_EQ(EntryNames(Root / c.written), LinkNames());
        EXPECT_EQ(Shell("unzip -tq " + Quote(Root / c.written)), 0);
    }
    EXPECT_FALSE(fs::exists(Root / "mybackup"));
    EXPECT_TRUE(Exceptions.empty());
}

TEST_F(CommandsTest, PasswordEncryptsAndOnlyTheRightOneRestores) {
    MakeFavorites();
    TMainForm& f = OpenWatched();
    const fs::path archive = Root / "secret.zip";
    SetPassword(f, true, "s3cret pass");
    Dialogs->Answers = {archive.string()};
    f.btnBackup->click();
    bool encrypted = false;
    EXPECT_EQ(EntryNames(archive, &encrypted), LinkNames());
    EXPECT_TRUE(encrypted);
    EXPECT_EQ(Shell("unzip -tq -P 's3cret pass' " + Quote(archive)), 0);
    EXPECT_NE(Shell("unzip -tq -P wrong " + Quote(archive)), 0);

    // The right password restores (and is remembered by nothing afterwards).
    EmptyFavorites();
    Dialogs->Answers = {archive.string()};
    f.btnRestore->click();
    EXPECT_EQ(ReadFavorites(), Links);
    EXPECT_TRUE(Dialogs->Messages.empty());

    // Favorites that differ from the backup, and one the backup would add.
    WriteFile(Favorites() / "Google.url", "my own newer shortcut");
    fs::remove(Favorites() / "Links/Debian.url");
    const TFileMap before = ReadFavorites();
    struct Case {
        const char* name;
        bool use;
        const char* password;
    } cases[] = {{"box unchecked", false, "s3cret pass"}, {"wrong password", true, "wrong"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Seen.clear();
        Dialogs->Messages.clear();
        SetPassword(f, c.use, c.password);
        Dialogs->Answers = {archive.string()};
        f.btnRestore->click();
        ASSERT_FALSE(Seen.empty());
        EXPECT_EQ(Seen.front(), "Start Restore...");
        EXPECT_EQ(Seen.back(), "Restore failure !");
        EXPECT_EQ(Dialogs->Messages, std::vector<std::string>{"Password is invalid !"});
        EXPECT_EQ(ReadFavorites(), before);
        EXPECT_TRUE(Exceptions.empty());
    }
}

TEST_F(CommandsTest, DamagedEntriesNeverReplaceOrAddFavorites) {
    // An archive whose "Good.url" is sound and whose other two entries fail
    // their checksum: one would replace a favorite, one would be new.
    const fs::path archive = Root / "damaged.zip";
    ASSERT_EQ(Shell("/usr/bin/python3 -c \"import sys, zipfile\n"
                    "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
                    "    for n in ('Good.url', 'Mine.url', 'Sub/New.url'): z.writestr(n, n[:4] * 50)\n"
                    "data = bytearray(open(sys.argv[1], 'rb').read())\n"
                    "for name in (b'Mine.url', b'Sub/New.url'):\n"
                    "    data[data.index(name) + len(name) + 3] ^= 0x55\n"
                    "open(sys.argv[1], 'wb').write(data)\" " + Quote(archive)),
              0);
    TMainForm& f = OpenWatched();
    WriteFile(Favorites() / "Mine.url", "my favorite");
    SetPassword(f, false, "");
    Dialogs->Answers = {archive.string()};
    f.btnRestore->click();
    std::string good;
    for (int i = 0; i < 50; ++i) good += "Good";
    EXPECT_EQ(ReadFavorites(), (TFileMap{{"Good.url", good}, {"Mine.url", "my favorite"}}));
    // ... and the restore does not claim to be complete.
    EXPECT_EQ(f.Status(), "Restore incomplete: 2 entries failed!");
    EXPECT_EQ(Dialogs->Messages.size(), 1u);
}

TEST_F(CommandsTest, AClickWhileACommandRunsStartsNothing) {
    MakeFavorites();
    TMainForm& f = OpenWatched();
    SetPassword(f, false, "");
    int clicks = 0;
    f.OnStatusChange = [&](const std::string& s) {
        Seen.push_back(s);
        if (s == "Backup..." && clicks++ == 0) {
            // The window stays responsive during a backup; both buttons
            // are clicked in the middle of it.
            Dialogs->Answers = {(Root / "other.zip").string(), (Root / "other.zip").string()};
            f.btnBackup->click();
            f.btnRestore->click();
        }
    };
    Dialogs->Answers = {(Root / "first.zip").string()};
    f.btnBackup->click();
    EXPECT_EQ(Dialogs->Asked.size(), 1u);
    EXPECT_EQ(Seen, LocalSequence(true, Links.size()));
    EXPECT_EQ(EntryNames(Root / "first.zip"), LinkNames());
    EXPECT_FALSE(fs::exists(Root / "other.zip"));
    EXPECT_TRUE(Exceptions.empty());

    // Afterwards the buttons work again.
    Dialogs->Answers = {(Root / "second.zip").string()};
    f.btnBackup->click();
    EXPECT_EQ(EntryNames(Root / "second.zip"), LinkNames());
}

TEST_F(CommandsTest, ClosingTheWindowCancelsTheRunningCommand) {
    MakeFavorites();
    TMainForm& f = OpenWatched();
    SetPassword(f, false, "");
    const fs::path archive = Root / "backup.zip";
    Dialogs->Answers = {archive.string()};
    f.btnBackup->click();
    ASSERT_TRUE(fs::exists(archive));
    const std::string complete = ReadFile(archive);

    struct Case {
        const char* name;
        QPushButton* button;
        const char* closeAt;
    } cases[] = {{"backup", f.btnBackup, "Backup..."}, {"restore", f.btnRestore, "Restore..."}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.button == f.btnRestore) EmptyFavorites();
        const TFileMap before = ReadFavorites();
        bool closed = false;
        f.OnStatusChange = [&](const std::string& s) {
            Seen.push_back(s);
            if (s == c.closeAt && !closed) {
                closed = true;
                f.close();
            }
        };
        Dialogs->Answers = {archive.string()};
        c.button->click();
        EXPECT_TRUE(closed);
        EXPECT_FALSE(f.Commands().Running());
        EXPECT_TRUE(f.Commands().Cancelled());
        EXPECT_TRUE(Exceptions.empty());
        EXPECT_TRUE(Dialogs->Messages.empty());
        // The old archive stays, and no half-written favorite is left.
        EXPECT_EQ(ReadFile(archive), complete);
        EXPECT_EQ(ReadFavorites(), before);
        EXPECT_EQ(std::distance(fs::directory_iterator(Root), fs::directory_iterator()), 5);
    }
}

TEST_F(CommandsTest, NoFavoritesFolderIsReportedAndNothingIsScanned) {
    TMainForm& f = OpenWatched();
    f.FavoritesPath = "";
    Dialogs->Answers = {(Root / "x.zip").string()};
    f.btnBackup->click();
    ASSERT_EQ(Exceptions.size(), 1u);
    EXPECT_EQ(Exceptions[0], "The Favorites folder cannot be found");
    EXPECT_TRUE(Dialogs->Asked.empty());
    EXPECT_FALSE(f.Commands().Running());
}
