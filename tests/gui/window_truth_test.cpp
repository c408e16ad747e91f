// What the window claims is what happened: an empty password field never
// gives an unencrypted "encrypted" backup, a command keeps the settings it
// started with, a cancelled command changes nothing and says so, and the
// status line shows its whole text or marks where it is cut.
#include <QAction>
#include <QApplication>
#include <QDialogButtonBox>
#include <QFontMetrics>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QTimer>

#include <functional>
#include <map>

#include "app/AccountForm.h"
#include "app/QtDialogs.h"
#include "app/ScheduleForm.h"

#include "gui/Artifacts.h"
#include "gui/CommandsFixture.h"
#include "widgets/Cgauges.h"

using namespace corvaline;
using namespace corvaline::test;

namespace {

class WindowTruthTest : public CommandsTest {
protected:
    // The lines the status label shows.
    static QStringList ShownLines(const TMainForm& f) { return f.Label1->text().split(QLatin1Char('\n')); }

    // Every shown line fits the label, and the label lies in the panel
    // without covering a visible control.
    static void ExpectStatusFits(const TMainForm& f) {
        const QFontMetrics fm(f.Label1->font());
        for (const QString& line : ShownLines(f)) {
            EXPECT_LE(fm.horizontalAdvance(line), f.Label1->width()) << line.toStdString();
        }
        EXPECT_GE(f.Label1->height(), static_cast<int>(ShownLines(f).size()) * fm.lineSpacing());
        EXPECT_TRUE(f.Panel1->rect().contains(f.Label1->geometry()));
        for (QWidget* w : f.Panel1->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
            if (w == f.Label1 || w->isHidden()) continue;
            EXPECT_FALSE(w->geometry().intersects(f.Label1->geometry())) << w->objectName().toStdString();
        }
    }
};

}  // namespace

TEST_F(WindowTruthTest, UsePasswordWithAnEmptyFieldWritesNothing) {
    MakeFavorites();
    TMainForm& f = OpenWatched();
    for (bool aes : {false, true}) {
        SCOPED_TRACE(aes ? "AES-256" : "traditional");
        f.StrongEncryption1->setChecked(aes);
        SetPassword(f, true, "");
        Dialogs->Answers = {(Root / "backup.zip").string()};
        Dialogs->Warnings.clear();
        f.btnBackup->click();
        EXPECT_FALSE(fs::exists(Root / "backup.zip"));
        EXPECT_EQ(Dialogs->Asked.size(), 0u) << "nothing is asked before the password";
        EXPECT_EQ(f.Status(), "No password typed: nothing was backed up");
        ASSERT_EQ(Dialogs->Warnings.size(), 1u);
        EXPECT_NE(Dialogs->Warnings[0].find("untick \"Use password\""), std::string::npos);
    }
    // Unticked, the same backup is written, unencrypted, as asked.
    SetPassword(f, false, "");
    f.btnBackup->click();
    bool encrypted = true;
    EXPECT_EQ(EntryNames(Root / "backup.zip", &encrypted), LinkNames());
    EXPECT_FALSE(encrypted);
    EXPECT_TRUE(Exceptions.empty());
}

// Whatever happens to the controls while a command runs, it goes on with
// the settings it started with; the controls are locked meanwhile and the
// dialogs that would hold it up do not open.
TEST_F(WindowTruthTest, ACommandKeepsTheSettingsItStartedWith) {
    MakeFavorites();
    TMainForm& f = OpenWatched();
    SetPassword(f, true, "first");
    f.CheckBox1->setChecked(false);
    bool changed = false;
    std::vector<std::string> enabledMidRun;
    f.OnStatusChange = [&](const std::string& s) {
        Seen.push_back(s);
        if (s != "Backup..." || changed) return;
        changed = true;
        for (QWidget* w : std::initializer_list<QWidget*>{f.CheckBox1, f.CheckBox2, f.MaskEdit1})
            if (w->isEnabled()) enabledMidRun.push_back(w->objectName().toStdString());
        for (QMenu* m : {f.File1, f.Help1})
            for (QAction* a : m->actions())
                if (a->isEnabled() && a != f.Exit1 && !a->isSeparator()) enabledMidRun.push_back(a->text().toStdString());
        // Changed all the same (a script, an accessibility tool).
        f.CheckBox1->setChecked(true);
        f.MaskEdit1->setText(QStringLiteral("second"));
        f.StrongEncryption1->setChecked(true);
        f.ScheduleBackups1->trigger();
        f.ScheduleBackups1Click(nullptr);
    };
    Dialogs->Answers = {(Root / "backup.zip").string()};
    f.btnBackup->click();
    EXPECT_TRUE(changed);
    EXPECT_TRUE(enabledMidRun.empty()) << enabledMidRun.front();
    EXPECT_EQ(Dialogs->ScheduleAsked, 0);
    EXPECT_TRUE(Exceptions.empty()) << Exceptions.front();
    EXPECT_EQ(f.Status(), "Backup Complete!");
    EXPECT_EQ(std::count(Seen.begin(), Seen.end(), "Start transfers..."), 0);

    // Written with the first password and the traditional cipher.
    std::string out;
    EXPECT_EQ(Shell("unzip -tq -P first " + Quote(Root / "backup.zip"), &out), 0) << out;
    EXPECT_TRUE(f.CheckBox1->isEnabled());
    EXPECT_TRUE(f.ScheduleBackups1->isEnabled());
    f.ScheduleBackups1Click(nullptr);
    EXPECT_EQ(Dialogs->ScheduleAsked, 1);
}

TEST_F(WindowTruthTest, ACancelledCommandChangesNothingAndSaysSo) {
    struct Case {
        bool backup;
        const char* status;
    } cases[] = {{true, "Backup cancelled"}, {false, "Restore cancelled"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        if (c.backup) MakeFavorites(); else fs::remove_all(Favorites());
        const bool existed = fs::exists(Favorites());
        TMainForm& f = OpenWatched();
        SetPassword(f, false, "");
        Dialogs->Answers = {""};
        (c.backup ? f.btnBackup : f.btnRestore)->click();
        EXPECT_EQ(Dialogs->Asked.size(), 1u);
        EXPECT_EQ(f.Status(), c.status);
        EXPECT_EQ(fs::exists(Favorites()), existed);
        EXPECT_TRUE(Exceptions.empty());
        EXPECT_TRUE(Dialogs->Messages.empty());
    }
}

// The first-start offer is shown whole (it names where the import is), a
// text too long for the free lines is elided with "…", and the tool tip
// holds every text whole.
TEST_F(WindowTruthTest, TheStatusLineShowsItsTextWholeOrMarksTheCut) {
    WriteFile(Root / "home/.mozilla/firefox/profiles.ini",
              "[Profile0]\nName=default-esr\nIsRelative=1\nPath=abcd.default-esr\n");
    WriteFile(Root / "home/.mozilla/firefox/abcd.default-esr/places.sqlite", "");
    TMainForm& f = Open();
    f.show();
    QApplication::processEvents();
    const std::string offer = f.Status();
    ASSERT_NE(offer.find("File > Import bookmarks\u2026"), std::string::npos) << offer;
    EXPECT_EQ(ShownLines(f).join(QLatin1Char(' ')).toStdString(), offer);
    EXPECT_EQ(f.Label1->toolTip().toStdString(), offer);
    ExpectStatusFits(f);
    EXPECT_TRUE(SaveArtifact(f, "first-start-offer.png"));

    const std::string longText = "Imported into " + std::string(300, 'x') + ": 12 written, 3 already there, 0 failed";
    f.ShowStatus(longText);
    EXPECT_EQ(f.Status(), longText);
    EXPECT_EQ(f.Label1->toolTip().toStdString(), longText);
    EXPECT_TRUE(f.Label1->text().endsWith(QChar(0x2026))) << f.Label1->text().toStdString();
    ExpectStatusFits(f);

    // With the gauge shown the status is one line, elided.
    f.ShowGauge(true);
    EXPECT_EQ(ShownLines(f).size(), 1);
    EXPECT_TRUE(f.Label1->text().endsWith(QChar(0x2026)));
    ExpectStatusFits(f);
    f.ShowGauge(false);
    f.ShowStatus("Backup Complete!");
    EXPECT_EQ(f.Label1->text(), QStringLiteral("Backup Complete!"));
    EXPECT_EQ(f.Label1->geometry(), QRect(5, 160, 252, 17));
}

namespace {

// The mnemonic letter of a caption ('&&' is a plain ampersand), or 0.
QChar Mnemonic(const QString& text) {
    for (qsizetype i = 0; i + 1 < text.size(); ++i) {
        if (text[i] != QLatin1Char('&')) continue;
        if (text[i + 1] != QLatin1Char('&')) return text[i + 1].toLower();
        ++i;
    }
    return QChar();
}

// Every caption of `w` that the keyboard reaches (buttons, labels) with its
// mnemonic; a label's must lead to a field that takes the focus.
void ExpectUniqueMnemonics(QWidget& w, const std::vector<QChar>& taken = {}) {
    std::map<QChar, QString> seen;
    for (QChar c : taken) seen[c] = QStringLiteral("(menu bar)");
    auto add = [&](const QString& text) {
        const QChar m = Mnemonic(text);
        if (m.isNull()) return;
        EXPECT_EQ(seen.count(m), 0u) << text.toStdString() << " and " << seen[m].toStdString();
        seen[m] = text;
    };
    for (QAbstractButton* b : w.findChildren<QAbstractButton*>()) add(b->text());
    for (QLabel* l : w.findChildren<QLabel*>()) {
        if (Mnemonic(l->text()).isNull()) continue;
        add(l->text());
        ASSERT_NE(l->buddy(), nullptr) << l->text().toStdString();
        EXPECT_NE(l->buddy()->focusPolicy(), Qt::NoFocus) << l->text().toStdString();
    }
}

}  // namespace

TEST_F(WindowTruthTest, EveryControlHasItsOwnKeyAndTheTabOrderFollowsTheLayout) {
    TMainForm& f = Open();
    ExpectUniqueMnemonics(f, {QLatin1Char('f'), QLatin1Char('h')});
    for (QAbstractButton* b : {static_cast<QAbstractButton*>(f.CheckBox1), static_cast<QAbstractButton*>(f.CheckBox2)})
        EXPECT_FALSE(Mnemonic(b->text()).isNull()) << b->text().toStdString();
    std::vector<QWidget*> order{f.btnBackup};
    for (QWidget* w = f.btnBackup->nextInFocusChain(); w != f.btnBackup && order.size() < 5; w = w->nextInFocusChain())
        if (w->focusPolicy() & Qt::TabFocus && w->parentWidget() == f.Panel1) order.push_back(w);
    EXPECT_EQ(order, (std::vector<QWidget*>{f.btnBackup, f.btnRestore, f.CheckBox2, f.MaskEdit1, f.CheckBox1}));
    EXPECT_EQ(f.Exit1->shortcut(), QKeySequence(QKeySequence::Quit));
    EXPECT_TRUE(f.Help1->actions().contains(f.About1));

    TAccountForm account(f.ServiceAccount());
    ExpectUniqueMnemonics(account);
    EXPECT_NE(account.findChild<QDialogButtonBox*>(), nullptr);
    TScheduleForm schedule(TScheduleJob{}, true);
    ExpectUniqueMnemonics(schedule);
    for (QPushButton* b : {schedule.btnArchive, schedule.btnPasswordFile})
        EXPECT_FALSE(Mnemonic(b->text()).isNull()) << b->text().toStdString();
    // Without "Use password" the note says nothing of a password file.
    TScheduleForm plain(TScheduleJob{}, false);
    for (QLabel* l : plain.findChildren<QLabel*>())
        EXPECT_FALSE(l->isVisibleTo(&plain) && l->text().contains(QStringLiteral("password")))
            << l->text().toStdString();
}

// Testing the connection keeps the focus where the user left it (a
// keystroke meanwhile must not land on OK or Cancel).
TEST_F(WindowTruthTest, TheConnectionTestKeepsTheFocus) {
    TServiceAccount a;
    a.Account = "alice-0123456789";
    a.Host = "127.0.0.1";
    a.Port = 1;  // nobody listens: the test fails at once
    TAccountForm form(a);
    form.show();
    form.activateWindow();
    QApplication::processEvents();
    form.btnTest->setFocus();
    QApplication::processEvents();
    ASSERT_EQ(QApplication::focusWidget(), form.btnTest);
    QWidget* focusDuring = nullptr;
    Application->OnProcessMessages = [&] {
        QApplication::processEvents();
        if (!focusDuring) focusDuring = QApplication::focusWidget();
    };
    form.btnTest->click();
    Application->OnProcessMessages = nullptr;
    EXPECT_EQ(QApplication::focusWidget(), form.btnTest);
    if (focusDuring) {
        EXPECT_EQ(focusDuring, form.btnTest);
    }
    EXPECT_FALSE(form.LabelResult->text().isEmpty());
}

TEST_F(WindowTruthTest, DialogsSayWhatTheyChooseAndMessagesCarryAnIcon) {
    TFileDialog save{fdkSave, "ZIP file|*.zip", "", {}};
    TFileDialog open{fdkOpen, "ZIP file|*.zip", "*.zip", {}};
    TFileDialog folder{fdkFolder, "", "", {}};
    EXPECT_EQ(FileDialogTitle(save), QStringLiteral("Save the backup as"));
    EXPECT_EQ(FileDialogTitle(open), QStringLiteral("Choose the backup to restore"));
    EXPECT_EQ(FileDialogTitle(folder), QStringLiteral("Choose the Favorites folder"));

    TQtDialogs dialogs(nullptr);
    struct Case {
        std::function<void()> show;
        QMessageBox::Icon icon;
    } cases[] = {{[&] { dialogs.ShowMessage("note"); }, QMessageBox::Information},
                 {[&] { dialogs.ShowWarning("danger"); }, QMessageBox::Warning},
                 // A server's reply that looks like markup is shown as written.
                 {[&] { dialogs.ShowWarning("550 <b>qor.bak</b>: <img src=x>"); }, QMessageBox::Warning}};
    for (const Case& c : cases) {
        QMessageBox::Icon seen = QMessageBox::NoIcon;
        Qt::TextFormat format = Qt::AutoText;
        int width = 0;
        QTimer::singleShot(0, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box) return;
            seen = box->icon();
            format = box->textFormat();
            width = box->width();
            box->accept();
        });
        c.show();
        EXPECT_EQ(seen, c.icon);
        EXPECT_EQ(format, Qt::PlainText);
        // Room for the whole title beside the title bar's buttons.
        EXPECT_GE(width, QFontMetrics(QApplication::font()).horizontalAdvance(QStringLiteral("Corvaline Pro 1.0")) + 100);
    }
}

TEST_F(WindowTruthTest, HelpIsPrintedWithoutAWindow) {
    const std::string program = std::string(CORVALINE_BINARY_DIR) + "/app/corvaline";
    if (!fs::exists(program)) GTEST_SKIP() << "the corvaline program is not built";
    std::string out;
    // No display at all: the help needs none.
    EXPECT_EQ(Shell("env -u DISPLAY -u WAYLAND_DISPLAY QT_QPA_PLATFORM=xcb timeout 10 " + Quote(program) + " --help",
                    &out),
              0)
        << out;
    EXPECT_NE(out.find("Usage: corvaline"), std::string::npos) << out;
    EXPECT_EQ(Shell("env -u DISPLAY timeout 10 " + Quote(program) + " --version", &out), 0);
    EXPECT_EQ(out, "Corvaline Pro 1.0\n");
}
