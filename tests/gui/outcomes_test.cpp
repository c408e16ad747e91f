// What the end of a command claims, in the window (dialogs answered by the
// test) and from corvaline-cli, when some items fail: a wrong password, a
// damaged entry, a cut archive, a favorite that cannot be read. Every
// summary line and exit status is checked against what is on disk.
#include <sys/stat.h>
#include <unistd.h>

#include "gui/CommandsFixture.h"
#include "support/shell_util.h"

using namespace corvaline;
using namespace corvaline::test;

namespace {

const std::string kCli = std::string(CORVALINE_BINARY_DIR) + "/tools/corvaline-cli";

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

}  // namespace

class OutcomesTest : public CommandsTest {
protected:
    void SetUp() override {
        CommandsTest::SetUp();
        SaveEnv("CORVALINE_PASSWORD", "");
        unsetenv("CORVALINE_PASSWORD");
    }

    int Cli(const std::string& args, std::string* out = nullptr) {
        return Shell("cd " + Quote(Root) + " && " + kCli + " " + args + " </dev/null", out);
    }

    // An archive of `files` made by Python's zipfile (stored entries), with
    // the data of the entries in `damaged` changed after the fact.
    void MakeArchive(const fs::path& archive, const TFileMap& files,
                     const std::vector<std::string>& damaged = {}) {
        const fs::path source = Root / "archive-source";
        fs::remove_all(source);
        for (const auto& [name, data] : files) WriteFile(source / name, data);
        std::string script =
            "import os, sys, zipfile\n"
            "src, out = sys.argv[1], sys.argv[2]\n"
            "with zipfile.ZipFile(out, 'w') as z:\n"
            "    for root, dirs, names in sorted(os.walk(src)):\n"
            "        for n in sorted(names):\n"
            "            p = os.path.join(root, n)\n"
            "            z.write(p, os.path.relpath(p, src))\n"
            "data = bytearray(open(out, 'rb').read())\n"
            "for name in sys.argv[3:]:\n"
            "    b = name.encode()\n"
            "    data[data.index(b) + len(b) + 3] ^= 0x55\n"
            "open(out, 'wb').write(data)\n";
        WriteFile(Root / "make.py", script);
        std::string cmd = "/usr/bin/python3 " + Quote(Root / "make.py") + " " + Quote(source) + " " +
                          Quote(archive);
        for (const std::string& d : damaged) cmd += " '" + d + "'";
        ASSERT_EQ(Shell(cmd), 0);
        fs::remove_all(source);
    }

    // Runs `command` as an unprivileged account when this test runs as
    // root (which reads any file), so that a file without read permission
    // is unreadable; everything below Root then belongs to that account.
    std::string Unprivileged(const std::string& command) {
        if (::geteuid() != 0) return command;
        Shell("chown -R 65534:65534 " + Quote(Root));
        return "setpriv --reuid=65534 --regid=65534 --clear-groups " + command;
    }
};

// A backup holding an empty favorite (never encrypted) restored with a
// wrong password: the designed failure, not "Restore Complete!".
TEST_F(OutcomesTest, AWrongPasswordFailsEvenWhenAnEmptyFavoritePasses) {
    WriteFile(Favorites() / "Empty.url", "");
    WriteFile(Favorites() / "A.url", std::string(500, 'a'));
    WriteFile(Favorites() / "Sub/B.url", std::string(700, 'b'));
    std::string out;
    ASSERT_EQ(Cli("backup -P right backup.zip", &out), 0) << out;
    EmptyFavorites();

    EXPECT_EQ(Cli("restore -P wrong backup.zip", &out), 1) << out;
    EXPECT_TRUE(Contains(out, "Restore failure !\nPassword is invalid !\n")) << out;
    EXPECT_FALSE(Contains(out, "restored from")) << out;
    EXPECT_EQ(ReadFavorites().count("A.url"), 0u);

    EmptyFavorites();
    TMainForm& f = OpenWatched();
    SetPassword(f, true, "wrong");
    Dialogs->Answers = {(Root / "backup.zip").string()};
    f.btnRestore->click();
    EXPECT_EQ(f.Status(), "Restore failure !");
    EXPECT_EQ(Dialogs->Messages, std::vector<std::string>{"Password is invalid !"});
    EXPECT_EQ(f.Commands().Count(), 1) << "the empty favorite did extract";
    EXPECT_EQ(ReadFavorites(), (TFileMap{{"Empty.url", ""}}));

    // The right one restores everything, with nothing to report.
    Dialogs->Messages.clear();
    SetPassword(f, true, "right");
    Dialogs->Answers = {(Root / "backup.zip").string()};
    f.btnRestore->click();
    EXPECT_EQ(f.Status(), "Restore Complete!");
    EXPECT_TRUE(Dialogs->Messages.empty());
    EXPECT_EQ(ReadFavorites().size(), 3u);
    EXPECT_TRUE(Exceptions.empty());
}

// Entries that fail their check are listed after the command (one dialog
// in the window, one line each from the CLI, exit 1); the others restore.
TEST_F(OutcomesTest, DamagedEntriesAreListedAfterTheRestore) {
    const fs::path archive = Root / "damaged.zip";
    MakeArchive(archive,
                {{"Good.url", std::string(200, 'g')},
                 {"Mine.url", std::string(200, 'm')},
                 {"Sub/New.url", std::string(200, 'n')}},
                {"Mine.url", "Sub/New.url"});

    std::string out;
    EXPECT_EQ(Cli("restore damaged.zip", &out), 1) << out;
    EXPECT_TRUE(Contains(out, "Mine.url")) << out;
    EXPECT_TRUE(Contains(out, "New.url")) << out;
    EXPECT_FALSE(Contains(out, "Restore Complete!\nrestored")) << out;
    EXPECT_EQ(ReadFavorites(), (TFileMap{{"Good.url", std::string(200, 'g')}}));

    EmptyFavorites();
    TMainForm& f = OpenWatched();
    SetPassword(f, false, "");
    Dialogs->Answers = {archive.string()};
    f.btnRestore->click();
    ASSERT_EQ(Dialogs->Messages.size(), 1u);
    const std::string& listed = Dialogs->Messages[0];
    EXPECT_TRUE(Contains(listed, "Mine.url")) << listed;
    EXPECT_TRUE(Contains(listed, "New.url")) << listed;
    EXPECT_FALSE(Contains(listed, "Good.url")) << listed;
    EXPECT_EQ(f.Status(), "Restore incomplete: 2 entries failed!");
    EXPECT_EQ(ReadFavorites(), (TFileMap{{"Good.url", std::string(200, 'g')}}));
    EXPECT_TRUE(Exceptions.empty());
}

// A cut archive (no central directory): the user is told it is damaged
// and decides; nothing is restored without consent, and even with it the
// command does not claim success.
TEST_F(OutcomesTest, ACutArchiveRestoresOnlyWithConsentAndNeverCountsAsDone) {
    TFileMap files;
    for (int i = 0; i < 12; ++i) {
        std::string data;
        for (int j = 0; j < 3000; ++j) data += static_cast<char>((i * 7919 + j * 104729) % 251);
        files["F" + std::to_string(10 + i) + ".url"] = data;
    }
    const fs::path archive = Root / "cut.zip";
    MakeArchive(archive, files);
    fs::resize_file(archive, fs::file_size(archive) / 2);

    std::string out;
    EXPECT_EQ(Cli("restore cut.zip", &out), 1) << out;
    EXPECT_TRUE(Contains(out, "damaged")) << out;
    EXPECT_TRUE(ReadFavorites().empty()) << out;
    EXPECT_EQ(Cli("restore --salvage cut.zip", &out), 1) << out;
    const TFileMap salvaged = ReadFavorites();
    EXPECT_GE(salvaged.size(), 4u) << out;
    EXPECT_LT(salvaged.size(), files.size());
    for (const auto& [name, data] : salvaged) EXPECT_EQ(data, files[name]) << name;

    struct Case {
        bool agree;
        const char* status;
    } cases[] = {{false, "Restore failure !"}, {true, "Restore incomplete: the backup is damaged!"}};
    TMainForm& f = OpenWatched();
    SetPassword(f, false, "");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.agree);
        EmptyFavorites();
        Dialogs->Questions.clear();
        Dialogs->Messages.clear();
        Dialogs->ConfirmAnswers = {c.agree};
        Dialogs->Answers = {archive.string()};
        f.btnRestore->click();
        ASSERT_EQ(Dialogs->Questions.size(), 1u);
        EXPECT_TRUE(Contains(Dialogs->Questions[0], "damaged")) << Dialogs->Questions[0];
        EXPECT_EQ(f.Status(), c.status);
        EXPECT_TRUE(f.Commands().Damaged());
        EXPECT_EQ(ReadFavorites(), c.agree ? salvaged : TFileMap{});
        for (const std::string& m : Dialogs->Messages) EXPECT_NE(m, "Password is invalid !");
    }
    EXPECT_TRUE(Exceptions.empty());
}

// A favorite that cannot be read is left out of the backup: the archive
// holds the others, and the file is named (window: status line and one
// dialog; CLI: stderr and exit 1).
TEST_F(OutcomesTest, FavoritesLeftOutOfABackupAreReported) {
    MakeFavorites();
    WriteFile(Favorites() / "Locked.url", "secret shortcut");
    ::chmod((Favorites() / "Locked.url").c_str(), 0);
    std::string out;
    const std::string cli = ::geteuid() == 0 ? shelltest::ReachableProgram(kCli) : kCli;
    const int status = Shell(Unprivileged("env HOME=" + Quote(Root / "home") + " " + cli +
                                          " backup " + Quote(Root / "out.zip")),
                             &out);
    EXPECT_EQ(status, 1) << out;
    EXPECT_TRUE(Contains(out, "Locked.url")) << out;
    EXPECT_EQ(EntryNames(Root / "out.zip"), LinkNames()) << out;
    if (::geteuid() == 0) Shell("chown -R 0:0 " + Quote(Root));
    fs::remove(Favorites() / "Locked.url");

    // In the window: favorites that vanish while the backup runs.
    TMainForm& f = OpenWatched();
    SetPassword(f, false, "");
    for (int i = 0; i < 4; ++i) WriteFile(Favorites() / ("Gone" + std::to_string(i) + ".url"), "x");
    bool removed = false;
    f.OnStatusChange = [&](const std::string& s) {
        Seen.push_back(s);
        if (s == "Backup..." && !removed) {
            removed = true;
            for (int i = 0; i < 4; ++i) fs::remove(Favorites() / ("Gone" + std::to_string(i) + ".url"));
        }
    };
    Dialogs->Answers = {(Root / "window.zip").string()};
    f.btnBackup->click();
    ASSERT_EQ(Dialogs->Messages.size(), 1u);
    EXPECT_TRUE(Contains(Dialogs->Messages[0], "Gone")) << Dialogs->Messages[0];
    EXPECT_EQ(f.Status().rfind("Backup incomplete: ", 0), 0u) << f.Status();
    // At most the file being packed when the others vanished is in.
    int goneInArchive = 0;
    for (const std::string& n : EntryNames(Root / "window.zip")) goneInArchive += Contains(n, "Gone");
    EXPECT_LE(goneInArchive, 1);
    EXPECT_TRUE(Exceptions.empty());
}

// Working files of ours that a killed run left among the favorites are
// removed before a restore; anything else that looks alike stays.
TEST_F(OutcomesTest, ARestoreRemovesOurStaleWorkingFilesFirst) {
    const fs::path archive = Root / "a.zip";
    MakeArchive(archive, {{"A.url", "a"}});
    WriteFile(Favorites() / "Sub/.qbl-999999-AbC123.tmp", "left by a killed run");
    WriteFile(Favorites() / ".qbl-notours.tmp", "someone else's");
    std::string out;
    ASSERT_EQ(Cli("restore a.zip", &out), 0) << out;
    EXPECT_EQ(ReadFavorites(), (TFileMap{{".qbl-notours.tmp", "someone else's"}, {"A.url", "a"}}));
}
