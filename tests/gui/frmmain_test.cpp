/*
 * Exercises the main window through the GuiTest fixture, where Open builds a TMainForm under a
 * scratch Root and Form.reset destroys it, which is also when the settings file gets written.
 * Exceptions and Dialogs collect what the window reports instead of showing it, so tests can
 * assert on them. The cases cover first-run defaults, the fixed layout, how the INI file is
 * parsed, found, written and given mode 0600, and the menu commands that start desktop tools
 * looked up through PATH. The last cases drive the archive and transfer event handlers by hand and
 * check the status line and gauge. Fake tools write their arguments NUL-separated, and Arguments
 * splits them back.
 */
#include <QAction>
#include <QCheckBox>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStyle>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "app/Settings.h"
#include "gui/GuiFixture.h"
#include "platform/IniFiles.h"
#include "widgets/Cgauges.h"

using namespace corvaline;
using namespace corvaline::test;

namespace {

// Splits a file of NUL-terminated arguments.
std::vector<std::string> Arguments(const std::string& data) {
    // Each NUL closes one argument, so "a\0b\0" gives {"a","b"}. Text after the last NUL is
    // dropped, so "a\0b" gives only {"a"}, and empty data gives an empty list.
    std::vector<std::string> args;
    std::string cur;
    for (char c : data) {
        if (c == '\0') {
            args.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    return args;
}

// A stand-in for a desktop tool: records its arguments in `record`.
void FakeTool(const fs::path& dir, const std::string& name, const fs::path& record) {
    const fs::path tool = dir / name;
    // The script writes to record.part and then renames it onto record, so a test that polls for
    // record to exist never reads a half-written argument list.
    GuiTest::WriteFile(tool, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\0' \"$a\"; done > '" +
                                 record.string() + ".part'\n/bin/mv '" + record.string() + ".part' '" +
                                 record.string() + "'\n");
    // Setting owner_all replaces any other mode bits and makes the script executable, which is
    // needed for it to be found and run through PATH.
    fs::permissions(tool, fs::perms::owner_all);
}

}  // namespace

// With no INI file present, the window must come up with built-in defaults: network off, password
// on, an empty visible password field and a hidden gauge.
TEST_F(GuiTest, FirstRunWithoutSettingsFile) {
    TMainForm& f = Open();
    EXPECT_EQ(f.windowTitle().toStdString(), "Corvaline Pro 1.0");
    EXPECT_FALSE(f.CheckBox1->isChecked());
    EXPECT_TRUE(f.CheckBox2->isChecked());
    EXPECT_FALSE(f.MaskEdit1->isHidden());
    EXPECT_TRUE(f.MaskEdit1->text().isEmpty());
    EXPECT_TRUE(f.CGauge1->isHidden());
    EXPECT_EQ(f.Status(), "");
    EXPECT_EQ(f.FavoritesPath, (Root / "home" / "Favorites").string());
    EXPECT_FALSE(fs::exists(f.FavoritesPath));  // made when something goes into it
    // TempDir carries a trailing slash, so callers join names onto it by plain concatenation.
    EXPECT_EQ(f.TempDir, (Root / "tmp").string() + "/");
    EXPECT_EQ(f.NetAccount, "");
    EXPECT_EQ(f.SettingsFileName(), IniFileName());
    EXPECT_FALSE(fs::exists(IniFileName()));  // nothing is written before exit
    EXPECT_TRUE(Exceptions.empty());
}

TEST_F(GuiTest, ControlsSitWhereTheWindowLayoutPutsThem) {
    TMainForm& f = Open();
    struct Case {
        QWidget* w;
        const char* name;
        QRect rect;
        const char* caption;
    } cases[] = {
        {f.btnBackup, "btnBackup", {42, 32, 75, 25}, "&Backup"},
        {f.btnRestore, "btnRestore", {154, 32, 75, 25}, "&Restore"},
        {f.CheckBox1, "CheckBox1", {152, 63, 121, 25}, "Use &network"},
        {f.CheckBox2, "CheckBox2", {42, 65, 97, 17}, "Use &password"},
        {f.MaskEdit1, "MaskEdit1", {40, 88, 97, 21}, nullptr},
        {f.CGauge1, "CGauge1", {40, 132, 215, 20}, nullptr},
        {f.Label1, "Label1", {5, 160, 252, 17}, nullptr},
    };
    for (const Case& c : cases) {
        // findChild looks each widget up by objectName, so this catches a pointer and an object
        // name that do not match.
        EXPECT_EQ(c.w, f.findChild<QWidget*>(c.name)) << c.name;
        EXPECT_EQ(c.w->geometry(), c.rect) << c.name;
        EXPECT_EQ(c.w->parentWidget(), f.Panel1) << c.name;
        // Only widgets that cast to QAbstractButton have their caption compared, so the null
        // captions in the table are never used.
        if (auto* b = qobject_cast<QAbstractButton*>(c.w)) {
            EXPECT_EQ(b->text(), c.caption);
        }
    }
    EXPECT_EQ(f.Panel1->size(), QSize(294, 179));
    EXPECT_EQ(f.centralWidget(), f.Panel1);
    EXPECT_EQ(f.font().family(), "DejaVu Sans");
    EXPECT_EQ(f.font().pointSize(), 8);
    EXPECT_EQ(f.CGauge1->Kind(), gkHorizontalBar);
    EXPECT_EQ(f.MaskEdit1->echoMode(), QLineEdit::Password);
    EXPECT_EQ(f.MaskEdit1->style()->styleHint(QStyle::SH_LineEdit_PasswordCharacter, nullptr,
                                               f.MaskEdit1),
              '*');
    EXPECT_TRUE(f.Memo1->isHidden());
    EXPECT_FALSE(f.windowFlags() & Qt::WindowMaximizeButtonHint);
    // Equal minimum and maximum sizes fix the window size, and together with the missing maximize
    // hint this keeps the geometries above valid.
    EXPECT_EQ(f.minimumSize(), f.maximumSize());  // not resizable

    const auto menus = f.menuBar()->actions();
    ASSERT_EQ(menus.size(), 2);
    EXPECT_EQ(menus[0]->text(), "&File");
    EXPECT_EQ(menus[1]->text(), "&Help");
    EXPECT_EQ(f.Tellafriend1->text(), "&Tell a friend");
    EXPECT_EQ(f.Exit1->text(), "&Exit");
    EXPECT_EQ(f.Help2->text(), "&Help Online");
    EXPECT_EQ(f.OpenDialog1.Filter, "ZIP file|*.zip");
    EXPECT_EQ(f.OpenDialog1.DefaultExt, "*.zip");
    EXPECT_EQ(f.SaveDialog1.Filter, "ZIP file|*.zip");
    EXPECT_EQ(f.SaveDialog1.DefaultExt, "");
}

TEST_F(GuiTest, UsePasswordOffHidesTheFieldAndTheBoxTogglesIt) {
    // The stored password is loaded even while "use password" is off; only the field's visibility
    // follows checkbox2.
    WriteFile(IniFileName(), "[Form]\ncheckbox1=1\ncheckbox2=0\nle1=abc\n");
    TMainForm& f = Open();
    EXPECT_TRUE(f.CheckBox1->isChecked());
    EXPECT_FALSE(f.CheckBox2->isChecked());
    EXPECT_TRUE(f.MaskEdit1->isHidden());
    EXPECT_EQ(f.MaskEdit1->text(), "abc");
    // Each click flips checkbox2 and, through its handler, the field's visibility, so two clicks
    // restore the hidden state.
    f.CheckBox2->click();
    EXPECT_FALSE(f.MaskEdit1->isHidden());
    f.CheckBox2->click();
    EXPECT_TRUE(f.MaskEdit1->isHidden());
}

// The section "[form]" and key "CHECKBOX1" differ in case from what the window writes, so lookups
// must ignore case. Traced through the cases, a value that is not an integer keeps the default
// ("yes" stays false, "abc" stays true), any non-zero integer counts as checked ("7", "-1", and
// hex "0x1"), and "0" clears the box.
TEST_F(GuiTest, MalformedSettingsFallBackToTheDefaults) {
    struct Case {
        const char* checkbox1;
        const char* checkbox2;
        bool network, password;
    } cases[] = {
        {"yes", "abc", false, true},
        {"7", "0", true, false},
        {"", "", false, true},
        {"0x1", "-1", true, true},
    };
    for (const Case& c : cases) {
        WriteFile(IniFileName(), std::string("[form]\nCHECKBOX1=") + c.checkbox1 +
                                     "\ncheckbox2=" + c.checkbox2 + "\n");
        TMainForm& f = Open();
        EXPECT_EQ(f.CheckBox1->isChecked(), c.network) << c.checkbox1;
        EXPECT_EQ(f.CheckBox2->isChecked(), c.password) << c.checkbox2;
        EXPECT_EQ(f.MaskEdit1->isHidden(), !c.password);
        // Destroying the form writes the settings back, but the next iteration's WriteFile
        // overwrites them, so each case starts from its own file.
        Form.reset();
    }
}

// The password comes back exactly as typed (spaces and quotes around it
// included), and the settings file is private after every exit, whatever
// mode it had.
TEST_F(GuiTest, ThePasswordComesBackAsTypedAndTheFileStaysPrivate) {
    // Leading and trailing spaces and surrounding quotes are the cases an INI reader could trim or
    // unquote, so each must survive a write and a read unchanged.
    for (const char* typed : {"  sp \"q\" ace  ", " lead", "\"quoted\"", "plain"}) {
        SCOPED_TRACE(typed);
        Open().MaskEdit1->setText(QString::fromUtf8(typed));
        ::chmod(IniFileName().c_str(), 0644);
        // The file was just made 0644, so a 0600 result shows the exit path sets the mode on every
        // write rather than only on creation.
        Form.reset();
        struct stat st {};
        ASSERT_EQ(stat(IniFileName().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(Open().MaskEdit1->text().toStdString(), typed);
        Form.reset();
        ::chmod(IniFileName().c_str(), 0644);
    }
    // The last loop value was "plain", so this checks the stored form of a value that needs no
    // quoting.
    EXPECT_NE(ReadFile(IniFileName()).find("le1=plain\n"), std::string::npos)
        << "a plain password is stored as it stands";
    EXPECT_TRUE(Exceptions.empty());
}

TEST_F(GuiTest, ExitWritesTheSettingsWithThePasswordInPlainText) {
    TMainForm& f = Open();
    // Starting from the defaults, one click each turns network on and password off, which the
    // saved values 1 and 0 then reflect.
    f.CheckBox1->click();
    f.MaskEdit1->setText("s3cret pw");
    f.CheckBox2->click();  // the password is kept even when unused
    Form.reset();

    ASSERT_TRUE(fs::exists(IniFileName()));
    // The "?" default tells a missing key apart from an empty stored value.
    const TIniFile ini(IniFileName());
    EXPECT_EQ(ini.ReadString("Form", "checkbox1", "?"), "1");
    EXPECT_EQ(ini.ReadString("Form", "checkbox2", "?"), "0");
    EXPECT_EQ(ini.ReadString("Form", "le1", "?"), "s3cret pw");
    struct stat st {};
    ASSERT_EQ(stat(IniFileName().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    TMainForm& again = Open();
    EXPECT_TRUE(again.CheckBox1->isChecked());
    EXPECT_FALSE(again.CheckBox2->isChecked());
    EXPECT_EQ(again.MaskEdit1->text(), "s3cret pw");
    EXPECT_TRUE(Exceptions.empty());
}

TEST_F(GuiTest, TheExecutableNameNamesTheSettingsFile) {
    // The executable's extension is swapped for ".INI"; the dot in the folder "x.y" is not taken
    // as an extension, and a name with no extension simply gets ".INI" appended.
    EXPECT_EQ(SettingsFileFor("/usr/bin/corvaline"), "/usr/bin/corvaline.INI");
    EXPECT_EQ(SettingsFileFor("/opt/x.y/backup.bin"), "/opt/x.y/backup.INI");

    // ExeName drives where the window looks, so a matching INI beside other.exe must be picked up
    // on open.
    ExeName = (Root / "bin" / "other.exe").string();
    WriteFile(Root / "bin" / "other.INI", "[Form]\ncheckbox2=0\n");
    TMainForm& f = Open();
    EXPECT_EQ(f.SettingsFileName(), (Root / "bin" / "other.INI").string());
    EXPECT_FALSE(f.CheckBox2->isChecked());
}

TEST_F(GuiTest, UnwritableProgramFolderKeepsSettingsInTheConfigFolder) {
    // A folder that cannot take the file (here: one that is not there; a
    // read-only install folder behaves the same for an ordinary user).
    ExeName = (Root / "opt" / "corvaline").string();
    // The program folder does not exist, so the settings go to the per-user config folder instead.
    TMainForm& f = Open();
    const std::string expected = (Root / "config" / "corvaline" / "corvaline.INI").string();
    EXPECT_EQ(f.SettingsFileName(), expected);
    f.MaskEdit1->setText("x");
    Form.reset();
    EXPECT_TRUE(Exceptions.empty());
    // Reading back with a fresh TIniFile shows the exit actually wrote to the fallback path.
    EXPECT_EQ(TIniFile(expected).ReadString("Form", "le1", ""), "x");

    // Once bin is read-only, a program placed there must also fall back to the config path.
    fs::permissions(Root / "bin", fs::perms::owner_read | fs::perms::owner_exec);
    // A process that can still write despite the mode bits (such as root) would keep the file
    // beside the program, so the check is skipped.
    if (access((Root / "bin").c_str(), W_OK) == 0) return;  // privileged: writes anyway
    ExeName = (Root / "bin" / "corvaline").string();
    EXPECT_EQ(Open().SettingsFileName(), expected);
}

// A program folder that is not the user's own (another account's, or an
// installed program's, also for root) never takes the settings file, with
// the password field in it.
TEST_F(GuiTest, SettingsStayBesideOnlyAProgramInTheUsersOwnFolder) {
    const std::string config = (Root / "config" / "corvaline" / "corvaline.INI").string();
    // System program folders resolve to the config path, while a folder under Root that the user
    // owns keeps the file beside the program.
    EXPECT_EQ(ChooseSettingsFile("/usr/bin/corvaline"), config);
    EXPECT_EQ(ChooseSettingsFile("/usr/local/bin/corvaline"), config);
    EXPECT_EQ(ChooseSettingsFile((Root / "bin" / "corvaline").string()),
              (Root / "bin" / "corvaline.INI").string());
    // chown to a different owner needs root, so ordinary runs stop after the cases above.
    if (::geteuid() != 0) return;  // only root can give the folder away
    ASSERT_EQ(::chown((Root / "bin").c_str(), 65534, 65534), 0);
    EXPECT_EQ(ChooseSettingsFile((Root / "bin" / "corvaline").string()), config);
}

TEST_F(GuiTest, SettingsThatCannotBeWrittenAreReportedNotLost) {
    Open();
    // Removing the folder under the open window makes the write on destruction fail.
    fs::remove_all(Root / "bin");  // the folder disappears while the window is open
    Form.reset();
    // The failure is reported exactly once through Exceptions, naming the file, instead of ending
    // silently.
    ASSERT_EQ(Exceptions.size(), 1u);
    EXPECT_EQ(Exceptions[0], "Unable to write to " + IniFileName());
}

TEST_F(GuiTest, ExitClosesTheWindow) {
    TMainForm& f = Open();
    f.show();
    ASSERT_TRUE(f.isVisible());
    f.Exit1->trigger();
    EXPECT_FALSE(f.isVisible());
}

TEST_F(GuiTest, TellAFriendHandsSubjectAndBodyToTheMailProgram) {
    const fs::path tools = Root / "tools";
    fs::create_directories(tools);
    // PATH holds only the empty tools folder, so no mail program can be found at first.
    SaveEnv("PATH", tools.string());
    TMainForm& f = Open();

    // No mail program: the address to pass on is shown instead.
    EXPECT_FALSE(f.ComposeMail("s", "b"));
    f.Tellafriend1->trigger();
    EXPECT_TRUE(Exceptions.empty());
    ASSERT_EQ(Dialogs->Messages.size(), 1u);
    EXPECT_NE(Dialogs->Messages[0].find(f.DownloadPageUrl()), std::string::npos);
    Dialogs->Messages.clear();

    // A mail program that stays open a while (as a compose window does):
    // the window does not wait for it.
    const fs::path record = Root / "mail.args";
    FakeTool(tools, "xdg-email-now", record);
    // The wrapper sleeps 3 s before running the recorder, so a trigger that returns within 2 s
    // shows the program was started without waiting for it.
    WriteFile(tools / "xdg-email", "#!/bin/sh\n/bin/sleep 3\nexec '" + (tools / "xdg-email-now").string() +
                                       "' \"$@\"\n");
    fs::permissions(tools / "xdg-email", fs::perms::owner_all);
    const auto start = std::chrono::steady_clock::now();
    f.Tellafriend1->trigger();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    // The record is still missing right after the trigger, which confirms the tool was still
    // running when control came back.
    EXPECT_FALSE(fs::exists(record));
    // Waits up to 500 × 20 ms = 10 s for the background tool to write its arguments.
    for (int i = 0; i < 500 && !fs::exists(record); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto args = Arguments(ReadFile(record));
    ASSERT_EQ(args.size(), 4u);
    EXPECT_EQ(args[0], "--subject");
    EXPECT_EQ(args[1], "Hi,Tell you a utility software");
    EXPECT_EQ(args[2], "--body");
    // The memo's lines end in CR LF; xdg-email makes CR LF of every line
    // break itself, so it gets plain ones (else the mail has CR CR LF).
    const std::string& body = args[3];
    EXPECT_EQ(body.find('\r'), std::string::npos);
    std::string memo = f.MemoText();
    // Erasing the CR of each CR LF pair turns the memo text into exactly what the mail program
    // should have received.
    for (size_t p; (p = memo.find("\r\n")) != std::string::npos;) memo.erase(p, 1);
    EXPECT_EQ(body, memo);
    EXPECT_EQ(body.rfind("Hi,\n", 0), 0u);
    EXPECT_NE(body.find("Corvaline"), std::string::npos);
    EXPECT_NE(body.find("\nDownload web:\n" + f.DownloadPageUrl() + "\n"), std::string::npos);
    EXPECT_NE(body.find("\nDownload directly :\nhttps://"), std::string::npos);
    // Six line breaks pin the body's shape: greeting, text and the two download sections.
    EXPECT_EQ(std::count(body.begin(), body.end(), '\n'), 6);
}

TEST_F(GuiTest, HelpOnlineOpensTheHelpPage) {
    const fs::path tools = Root / "tools";
    fs::create_directories(tools);
    // Unlike the mail test, the system folders stay on PATH after the fake tool, so only xdg-open
    // is replaced.
    SaveEnv("PATH", tools.string() + ":/usr/bin:/bin");
    const fs::path record = Root / "open.args";
    FakeTool(tools, "xdg-open", record);
    TMainForm& f = Open();
    f.Help2->trigger();
    // Waits up to 500 × 10 ms = 5 s for the opener to record its single argument, the help page
    // address.
    for (int i = 0; i < 500 && !fs::exists(record); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const auto args = Arguments(ReadFile(record));
    ASSERT_EQ(args.size(), 1u);
    EXPECT_EQ(args[0], "https://github.com/corvaline/corvaline#readme");
}

TEST_F(GuiTest, ArchiveEventsDriveTheStatusLineAndTheGauge) {
    TMainForm& f = Open();
    std::vector<std::string> seen;
    f.OnStatusChange = [&](const std::string& s) { seen.push_back(s); };
    bool extract = true;

    // A leftover maximum of 5000 checks that Zip1Begin resets the gauge range to 100 rather than
    // reusing it.
    f.CGauge1->SetMaxValue(5000);  // left over from an upload
    f.Zip1Begin(nullptr, "a.url", 2, extract);
    EXPECT_EQ(f.Status(), "Backup...");
    EXPECT_FALSE(f.CGauge1->isHidden());
    EXPECT_EQ(f.CGauge1->MaxValue(), 100);
    // The last argument becomes the gauge's progress, here 40 of 100.
    f.Zip1Progress(nullptr, 80, 40);
    EXPECT_EQ(f.CGauge1->Progress(), 40);
    // One entry packed is no backup done: the command says so at its end.
    f.Zip1End(nullptr, "a.url", true);
    EXPECT_EQ(f.Status(), "Backup...");
    EXPECT_TRUE(f.CGauge1->isHidden());
    f.CheckBox1->setChecked(true);
    f.Zip1Begin(nullptr, "b.lnk", 2, extract);
    f.Zip1End(nullptr, "b.lnk", true);
    EXPECT_EQ(f.Status(), "Backup...");
    // Neither handler clears the extract flag passed by reference, so every entry is still
    // processed.
    EXPECT_TRUE(extract);

    // The buttons start disabled so the test can show that UnZip1End enables them again.
    f.btnBackup->setEnabled(false);
    f.btnRestore->setEnabled(false);
    f.UnZip1Begin(nullptr, "a.url", 1, extract);
    EXPECT_EQ(f.Status(), "Restore...");
    EXPECT_FALSE(f.CGauge1->isHidden());
    f.UnZip1Progress(nullptr, 100, 100);
    // 100 of a maximum of 100 is 100 %.
    EXPECT_EQ(f.CGauge1->PercentDone(), 100);
    f.UnZip1End(nullptr, "a.url", false);
    EXPECT_EQ(f.Status(), "Restore...");
    EXPECT_TRUE(f.CGauge1->isHidden());
    EXPECT_TRUE(f.btnBackup->isEnabled());
    EXPECT_TRUE(f.btnRestore->isEnabled());

    // The status callback fires once per Begin, even when the text repeats, while the End handlers
    // add no entries.
    const std::vector<std::string> expected{"Backup...", "Backup...", "Restore..."};
    EXPECT_EQ(seen, expected);
}

TEST_F(GuiTest, TransferEventsShowBytesDoneAndTheEnd) {
    TMainForm& f = Open();
    std::vector<std::string> seen;
    f.OnStatusChange = [&](const std::string& s) { seen.push_back(s); };
    int processed = 0;
    // Counting OnProcessMessages shows that each Work event lets the event loop run.
    Application->OnProcessMessages = [&] { ++processed; };

    // An upload announces its size: the gauge counts bytes up to 100 %.
    f.btnBackup->setEnabled(false);
    f.IdFTP1WorkBegin(nullptr, wmWrite, 1000);
    EXPECT_FALSE(f.CGauge1->isHidden());
    // For a known size, the gauge maximum is the byte count itself, so 500 of 1000 reads as 50 %.
    EXPECT_EQ(f.CGauge1->MaxValue(), 1000);
    f.IdFTP1Work(nullptr, wmWrite, 500);
    EXPECT_EQ(f.CGauge1->PercentDone(), 50);
    f.IdFTP1Work(nullptr, wmWrite, 1000);
    EXPECT_EQ(f.CGauge1->PercentDone(), 100);
    EXPECT_EQ(processed, 2);
    // Ending a write hides the gauge, resets progress to 0, enables Backup again and posts two
    // statuses, the second only for uploads.
    f.IdFTP1WorkEnd(nullptr, wmWrite);
    EXPECT_TRUE(f.CGauge1->isHidden());
    EXPECT_EQ(f.CGauge1->Progress(), 0);
    EXPECT_TRUE(f.btnBackup->isEnabled());
    EXPECT_EQ(seen, (std::vector<std::string>{"Start transfers...", "Transfers complete!",
                                              "backup complete!"}));

    // A download of unknown size: no gauge rather than a false percentage.
    seen.clear();
    // A size of 0 means unknown, so the gauge stays hidden through the whole download.
    f.IdFTP1WorkBegin(nullptr, wmRead, 0);
    EXPECT_TRUE(f.CGauge1->isHidden());
    f.IdFTP1Work(nullptr, wmRead, 5000);
    EXPECT_TRUE(f.CGauge1->isHidden());
    // Messages are still processed for the hidden-gauge Work call, bringing the count to 3.
    EXPECT_EQ(processed, 3);
    f.IdFTP1WorkEnd(nullptr, wmRead);
    EXPECT_EQ(seen, (std::vector<std::string>{"Start transfers...", "Transfers complete!"}));

    // Sizes beyond the gauge's 32-bit range are scaled, not wrapped.
    const int64_t six = int64_t{6} << 30;
    f.IdFTP1WorkBegin(nullptr, wmWrite, six);
    EXPECT_GT(f.CGauge1->MaxValue(), 0);
    f.IdFTP1Work(nullptr, wmWrite, six / 2);
    EXPECT_EQ(f.CGauge1->PercentDone(), 50);
    f.IdFTP1WorkEnd(nullptr, wmWrite);
    // The hook captures the local counter by reference, so it is cleared before that counter goes
    // out of scope.
    Application->OnProcessMessages = nullptr;
}
