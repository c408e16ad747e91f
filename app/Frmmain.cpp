/*
 * The main window of a favorites backup tool. The constructor builds the controls, menu and
 * components, and FormCreate loads the INI settings into them; FormDestroy writes them back when
 * the window is destroyed. The Backup and Restore buttons go through RunCommand, which copies the
 * checkbox and password state into FRunSettings, disables the setting controls, runs FCommands,
 * logs out of IdFTP1 and then restores everything; the Use* accessors read that copy while a
 * command runs. Every menu handler runs inside HandleEvent and returns at once while a command is
 * running. Status text goes through SetStatus and LayoutStatus, and the zip and FTP events are
 * forwarded to FCommands.
 */
#include "app/Frmmain.h"

#include "app/AccountForm.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QFrame>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProxyStyle>
#include <QPushButton>
#include <QScreen>
#include <QTextLayout>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "app/QtDialogs.h"
#include "app/Settings.h"
#include "bookmarks/BrowserExport.h"
#include "bookmarks/BrowserImport.h"
#include "bookmarks/FavoritesTree.h"
#include "bookmarks/NetscapeHtml.h"
#include "jobs/Generations.h"
#include "net/IdAntiFreezeBase.h"
#include "net/IdFTP.h"
#include "platform/Classes.h"
#include "platform/FileSys.h"
#include "platform/IniFiles.h"
#include "platform/Shell.h"
#include "widgets/Cgauges.h"

namespace corvaline {

namespace {

// Used as the window title and as the first line of the About message.
const char* const kCaption = "Corvaline Pro 1.0";
// Every key that FormCreate reads and that FormDestroy and WriteFavoritesSetting write lives under
// this one section.
const char* const kSettingsSection = "Form";
// The subject that Tellafriend1Click passes to ComposeMail.
const char* const kMailSubject = "Hi,Tell you a utility software";
// Shown in the status line by OfferImport and returned by ImportHint, so the hint names the menu
// entry that does the import.
const char* const kImportHint = "File > Import bookmarks\u2026";

// Converts text for every Qt call in this file that takes a QString.
QString Q(const std::string& s) { return QString::fromStdString(s); }

// Runs a window event handler; whatever it raises goes to the application's
// exception display and the program goes on.
template <typename Handler>
void HandleEvent(Handler&& handler) {
    // The order of the handlers matters: an Exception keeps its own message, a std::exception is
    // wrapped with its what() text, and anything else becomes an Exception with an empty message.
    try {
        handler();
    } catch (const Exception& e) {
        Application->ShowException(e);
    } catch (const std::exception& e) {
        Application->ShowException(Exception(e.what()));
    } catch (...) {
        Application->ShowException(Exception(""));
    }
}

// Masks the password with '*' whatever the desktop style prefers.
class TPasswordStyle : public QProxyStyle {
public:
    // Only the password-character hint is replaced; every other hint is passed on to the wrapped
    // style unchanged.
    int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                  QStyleHintReturn* returnData) const override {
        if (hint == SH_LineEdit_PasswordCharacter) return '*';
        return QProxyStyle::styleHint(hint, option, widget, returnData);
    }
};

// Names a widget and sets its geometry in one step. It returns the same pointer, so creating and
// storing a control fits in one expression.
template <typename W>
W* Place(W* w, const char* name, int left, int top, int width, int height) {
    w->setObjectName(QLatin1String(name));
    w->setGeometry(left, top, width, height);
    return w;
}

}  // namespace

// An empty ExeName falls back to ExecutableFileName(). FExeName is later used to choose the
// settings file and to find the command-line tool next to the program.
TMainForm::TMainForm(const std::string& ExeName, QWidget* AParent)
    : QMainWindow(AParent), FExeName(ExeName.empty() ? ExecutableFileName() : ExeName) {
    setObjectName(QStringLiteral("MainForm"));
    // The flags give a title bar, system menu, minimize and close buttons but no maximize button,
    // which matches the fixed size set below.
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                   Qt::WindowCloseButtonHint);
    // The classic 8-point dialog font, mapped to a font every desktop has.
    QFont formFont(QStringLiteral("DejaVu Sans"));
    formFont.setPointSize(8);
    setFont(formFont);

    // Every message, warning and file question the handlers ask goes through this object, via
    // Dialogs().
    FDialogs = std::make_unique<TQtDialogs>(this);

    CreateControls();
    CreateMenu();
    CreateComponents();
    // With SetFixedSize the window takes its size hint as both its minimum and maximum, so the
    // user cannot resize it.
    layout()->setSizeConstraint(QLayout::SetFixedSize);  // single, fixed border
    // Computes the final size now, so the centring below uses the real width and height.
    adjustSize();
    // Centres the window on the available area of its screen. When there is no screen, the window
    // stays where Qt put it.
    if (const QScreen* s = screen())
        move(s->availableGeometry().center() - QPoint(width() / 2, height() / 2));

    // Runs last because it fills controls created above. It is not wrapped in HandleEvent, so an
    // exception leaves the constructor.
    FormCreate(this);  // a failure here ends the program, as at any start-up step
}

TMainForm::~TMainForm() {
    // FormDestroy writes the settings. It is wrapped so that a failing write is shown rather than
    // escaping the destructor.
    HandleEvent([this] { FormDestroy(this); });
}

void TMainForm::CreateControls() {
    // Every other control is a child of this panel, and the coordinates passed to Place are pixels
    // inside it.
    Panel1 = new QFrame(this);  // owned by the window from here on
    Panel1->setObjectName(QStringLiteral("Panel1"));
    Panel1->setFrameStyle(QFrame::Panel | QFrame::Raised);
    Panel1->setFixedSize(294, 179);  // the client area
    setCentralWidget(Panel1);

    // Backup and Restore stay enabled during a command; RunCommand itself refuses a second
    // command.
    btnBackup = Place(new QPushButton(QStringLiteral("&Backup"), Panel1), "btnBackup", 42, 32, 75, 25);
    btnRestore =
        Place(new QPushButton(QStringLiteral("&Restore"), Panel1), "btnRestore", 154, 32, 75, 25);
    CheckBox1 = Place(new QCheckBox(QStringLiteral("Use &network"), Panel1), "CheckBox1", 152, 63,
                      121, 25);
    CheckBox2 =
        Place(new QCheckBox(QStringLiteral("Use &password"), Panel1), "CheckBox2", 42, 65, 97, 17);
    MaskEdit1 = Place(new QLineEdit(Panel1), "MaskEdit1", 40, 88, 97, 21);
    // The field hides its text. The style set below makes the mask character '*'.
    MaskEdit1->setEchoMode(QLineEdit::Password);
    // QWidget::setStyle does not take ownership of the style, so the window is made its parent and
    // deletes it.
    auto* passwordStyle = new TPasswordStyle;  // parented to the window below
    passwordStyle->setParent(this);
    MaskEdit1->setStyle(passwordStyle);
    // Stays hidden until CheckBox2 is checked; CheckBox2Click shows and hides it.
    MaskEdit1->hide();
    // Hidden until ShowGauge(true). While it is hidden, LayoutStatus may use its area for a
    // wrapped status.
    CGauge1 = Place(new TCGauge(Panel1), "CGauge1", 40, 132, 215, 20);
    CGauge1->hide();
    // This geometry is the same rectangle as kDesign in LayoutStatus, which moves the label back
    // here when the status fits on one line.
    Label1 = Place(new QLabel(Panel1), "Label1", 5, 160, 252, 17);
    Label1->setTextFormat(Qt::PlainText);  // a path may hold "<"
    // Never shown and never placed. It only holds the tell-a-friend text that MemoText reads back.
    Memo1 = new QPlainTextEdit(Panel1);
    Memo1->setObjectName(QStringLiteral("Memo1"));
    Memo1->setLineWrapMode(QPlainTextEdit::NoWrap);
    // Called again in FormCreate once the URLs have been read from the settings.
    SetMemoText();
    Memo1->hide();

    // As the controls are laid out: the commands, then the password box
    // with its field, then the network box.
    setTabOrder(btnBackup, btnRestore);
    setTabOrder(btnRestore, CheckBox2);
    setTabOrder(CheckBox2, MaskEdit1);
    setTabOrder(MaskEdit1, CheckBox1);
    // The two commands go through RunCommand, which takes the settings snapshot, disables the
    // controls and handles cancellation; the checkbox only needs HandleEvent.
    connect(btnBackup, &QPushButton::clicked, this,
            [this] { RunCommand([this] { btnBackupClick(btnBackup); }); });
    connect(btnRestore, &QPushButton::clicked, this,
            [this] { RunCommand([this] { btnRestoreClick(btnRestore); }); });
    // toggled fires only when the state actually changes. If the stored value is true,
    // FormCreate's setChecked fires it and shows the field; if false, the box stays unchecked and
    // the field stays hidden.
    connect(CheckBox2, &QCheckBox::toggled, this,
            [this] { HandleEvent([this] { CheckBox2Click(CheckBox2); }); });
}

// The text is a fixed greeting followed by the two download URLs, each on its own line after its
// label.
void TMainForm::SetMemoText() {
    Memo1->setPlainText(QStringLiteral(
        "Hi,\n"
        "I keep my browser favorites safe with Corvaline - it backs them up and brings them "
        "back in a click; give it a try.\n"
        "Download web:\n") +
        Q(FDownloadPageUrl) + QStringLiteral("\nDownload directly :\n") + Q(FDirectDownloadUrl));
}

// FComponents is passed as the owner argument when IdAntiFreeze1 is created.
void TMainForm::CreateComponents() {
    // Zip1, UnZip1 and IdFTP1 come with the commands, their events wired
    // to the handlers below.
    FComponents = std::make_unique<TComponent>();
    IdAntiFreeze1 = TComponent::CreateOwned<TIdAntiFreeze>(FComponents.get());
    IdAntiFreeze1->SetName("IdAntiFreeze1");
}

// The menus get the form's font explicitly so the menu text matches the 8-point controls.
void TMainForm::CreateMenu() {
    File1 = menuBar()->addMenu(QStringLiteral("&File"));
    File1->setObjectName(QStringLiteral("File1"));
    File1->setFont(font());
    Tellafriend1 = File1->addAction(QStringLiteral("&Tell a friend"));
    Tellafriend1->setObjectName(QStringLiteral("Tellafriend1"));
    NetworkAccount1 = File1->addAction(QStringLiteral("&Network account\u2026"));
    NetworkAccount1->setObjectName(QStringLiteral("NetworkAccount1"));
    // Used with "Use password": AES-256 instead of the traditional cipher,
    // which every ZIP program opens but a known-plaintext attack breaks.
    StrongEncryption1 = File1->addAction(QStringLiteral("&Strong encryption (AES-256)"));
    StrongEncryption1->setObjectName(QStringLiteral("StrongEncryption1"));
    // The check state is read through UseStrongEncryption and saved as "aes".
    StrongEncryption1->setCheckable(true);
    File1->addSeparator();
    FavoritesFolder1 = File1->addAction(QStringLiteral("&Favorites folder\u2026"));
    FavoritesFolder1->setObjectName(QStringLiteral("FavoritesFolder1"));
    ImportBookmarks1 = File1->addAction(QStringLiteral("&Import bookmarks\u2026"));
    ImportBookmarks1->setObjectName(QStringLiteral("ImportBookmarks1"));
    ExportFavorites1 = File1->addAction(QStringLiteral("E&xport favorites\u2026"));
    ExportFavorites1->setObjectName(QStringLiteral("ExportFavorites1"));
    ScheduleBackups1 = File1->addAction(QStringLiteral("Sc&hedule backups\u2026"));
    ScheduleBackups1->setObjectName(QStringLiteral("ScheduleBackups1"));
    File1->addSeparator();
    Exit1 = File1->addAction(QStringLiteral("&Exit"));
    Exit1->setObjectName(QStringLiteral("Exit1"));
    Help1 = menuBar()->addMenu(QStringLiteral("&Help"));
    Help1->setObjectName(QStringLiteral("Help1"));
    Help1->setFont(font());
    Help2 = Help1->addAction(QStringLiteral("&Help Online"));
    Help2->setObjectName(QStringLiteral("Help2"));
    About1 = Help1->addAction(QStringLiteral("&About Corvaline\u2026"));
    About1->setObjectName(QStringLiteral("About1"));
    // Uses the platform's standard Quit key sequence.
    Exit1->setShortcut(QKeySequence::Quit);

    // The menu actions go through HandleEvent only. Each handler checks FCommands.Running()
    // itself, except Exit.
    connect(NetworkAccount1, &QAction::triggered, this,
            [this] { HandleEvent([this] { NetworkAccount1Click(NetworkAccount1); }); });
    connect(Tellafriend1, &QAction::triggered, this,
            [this] { HandleEvent([this] { Tellafriend1Click(Tellafriend1); }); });
    connect(FavoritesFolder1, &QAction::triggered, this,
            [this] { HandleEvent([this] { FavoritesFolder1Click(FavoritesFolder1); }); });
    connect(ImportBookmarks1, &QAction::triggered, this,
            [this] { HandleEvent([this] { ImportBookmarks1Click(ImportBookmarks1); }); });
    connect(ExportFavorites1, &QAction::triggered, this,
            [this] { HandleEvent([this] { ExportFavorites1Click(ExportFavorites1); }); });
    connect(ScheduleBackups1, &QAction::triggered, this,
            [this] { HandleEvent([this] { ScheduleBackups1Click(ScheduleBackups1); }); });
    // Exit works during a command: close() reaches closeEvent, which cancels the command, and
    // RunCommand then does not show the error the cancellation raises.
    connect(Exit1, &QAction::triggered, this,
            [this] { HandleEvent([this] { Exit1Click(Exit1); }); });
    connect(Help2, &QAction::triggered, this,
            [this] { HandleEvent([this] { Help2Click(Help2); }); });
    connect(About1, &QAction::triggered, this,
            [this] { HandleEvent([this] { About1Click(About1); }); });
}

void TMainForm::FormCreate(QObject*) {
    // The service account is loaded first and copied into FCommands, so the connection settings
    // are ready before any control is filled.
    FServiceAccount = LoadServiceAccount();
    UseServiceAccount();
    setWindowTitle(QLatin1String(kCaption));
    TempDir = GetTempDir();

    FSettingsFileName = ChooseSettingsFile(FExeName);
    // Opened with mode 0600, without the third argument that the writing code passes.
    const TIniFile ini(FSettingsFileName, 0600);
    // Defaults when a key is missing: network off, password on, an empty password and strong
    // encryption off.
    CheckBox1->setChecked(ini.ReadBool(kSettingsSection, "checkbox1", false));
    // Checking the box fires CheckBox2Click, which shows the password field.
    CheckBox2->setChecked(ini.ReadBool(kSettingsSection, "checkbox2", true));
    MaskEdit1->setText(Q(ini.ReadString(kSettingsSection, "le1", "")));
    StrongEncryption1->setChecked(ini.ReadBool(kSettingsSection, "aes", false));
    // The Favorites folder is the user's choice; by default ~/Favorites,
    // which is not made before something goes into it.
    const std::string favorites = ini.ReadString(kSettingsSection, "favorites", "");
    // Only a stored value that starts with PathDelim is accepted, with any trailing delimiter
    // removed: "/home/u/Favs/" becomes "/home/u/Favs". An empty or relative value falls back to
    // GetFavoritesFolder(false).
    FavoritesPath = !favorites.empty() && favorites[0] == PathDelim ? ExcludeTrailingPathDelimiter(favorites)
                                                                    : GetFavoritesFolder(false);
    // A missing or blank entry gives the built-in URL, so an empty value in the file can never
    // blank a link.
    auto url = [&ini](const char* key, const char* fallback) {
        const std::string v = ini.ReadString(kSettingsSection, key, "");
        return v.empty() ? std::string(fallback) : v;
    };
    FHelpPageUrl = url("helpurl", kHelpPageUrl);
    FDownloadPageUrl = url("downloadurl", kDownloadPageUrl);
    FDirectDownloadUrl = url("directurl", kDirectDownloadUrl);
    // Rewrites the memo now that the URLs come from the settings.
    SetMemoText();
    // Runs after FavoritesPath is known, since the offer depends on that folder.
    OfferImport();
}

void TMainForm::OfferImport() {
    // Nothing is offered when the folder already holds favorites or no path is set.
    if (FavoritesPath.empty() || HasFavorites(FavoritesPath)) return;
    const size_t profiles = BrowserProfileCount();
    if (profiles == 0) return;
    // The message tells a missing folder apart from an empty one, and states the number of browser
    // profiles found.
    SetStatus(ImportOffer(DirectoryExists(FavoritesPath) ? "No favorites yet in " + FavoritesPath
                                                         : std::string("No Favorites folder yet"),
                          profiles, kImportHint));
}

std::string TMainForm::ImportHint() { return kImportHint; }

void TMainForm::FormDestroy(QObject*) {
    // The file holds the password: private after every write, whatever
    // mode it had.
    TIniFile ini(FSettingsFileName, 0600, true);
    // Writes the same keys FormCreate reads. The URLs are written even when they equal the
    // built-in defaults, so from then on they are explicit values in the file.
    ini.WriteBool(kSettingsSection, "checkbox1", CheckBox1->isChecked());
    ini.WriteBool(kSettingsSection, "checkbox2", CheckBox2->isChecked());
    ini.WriteString(kSettingsSection, "le1", MaskEdit1->text().toStdString());
    ini.WriteBool(kSettingsSection, "aes", StrongEncryption1->isChecked());
    ini.WriteString(kSettingsSection, "favorites", FavoritesPath);
    ini.WriteString(kSettingsSection, "helpurl", FHelpPageUrl);
    ini.WriteString(kSettingsSection, "downloadurl", FDownloadPageUrl);
    ini.WriteString(kSettingsSection, "directurl", FDirectDownloadUrl);
}

// Writes only the folder key, so a folder change is kept at once rather than only when the window
// closes.
void TMainForm::WriteFavoritesSetting() {
    TIniFile ini(FSettingsFileName, 0600, true);
    ini.WriteString(kSettingsSection, "favorites", FavoritesPath);
}

void TMainForm::CheckBox2Click(QObject*) { MaskEdit1->setVisible(CheckBox2->isChecked()); }

void TMainForm::Exit1Click(QObject*) { close(); }

// Copies each account field into FCommands, so it must follow every change of FServiceAccount. TLS
// goes through EffectiveTLSPolicy rather than the raw field.
void TMainForm::UseServiceAccount() {
    NetAccount = FServiceAccount.Account;
    FCommands.Host = FServiceAccount.Host;
    FCommands.Port = FServiceAccount.Port;
    FCommands.Mode = FServiceAccount.Mode;
    FCommands.Timeout = FServiceAccount.Timeout;
    FCommands.TLS = EffectiveTLSPolicy(FServiceAccount);
    FCommands.TLSPinned = FServiceAccount.Fingerprint;
    FCommands.TLSCAFile = FServiceAccount.CAFile;
    FCommands.Url = FServiceAccount.Url;
    FCommands.UrlPassword = FServiceAccount.Password;
    FCommands.HostKeyPin = FServiceAccount.HostKey;
    FCommands.AllowInsecure = FServiceAccount.AllowInsecure;
}

void TMainForm::NetworkAccount1Click(QObject*) {
    // Refused during a command, since the connection settings would change under it.
    if (FCommands.Running()) return;
    TAccountForm form(FServiceAccount, this);
    // A cancelled dialog leaves the current account untouched.
    if (form.exec() != QDialog::Accepted) return;
    FServiceAccount = form.Account();
    UseServiceAccount();
}

void TMainForm::RememberTLS() {
    // Acts only when the policy is automatic, the last login did use TLS, and this has not been
    // recorded yet.
    if (!FCommands.LoginUsedTLS || FServiceAccount.TLS != tpAuto || FServiceAccount.TLSUsed)
        return;
    FServiceAccount.TLSUsed = true;
    // From now on, this run requires TLS instead of trying it.
    FCommands.TLS = tpRequired;
    // Only the TLSUsed flag is changed: the saved copy is re-read from the store rather than
    // written from FServiceAccount.
    TServiceAccount stored = LoadServiceAccount();
    stored.TLSUsed = true;
    try {
        SaveServiceAccount(stored);
    } catch (const Exception&) {
        // Still required for this run; the store stays as it was.
    }
}

void TMainForm::Help2Click(QObject*) {
    if (FCommands.Running()) return;
    // xdg-open is started detached. Only when it fails to start does the user get the URL in a
    // message.
    if (LaunchDetached("xdg-open", {FHelpPageUrl}) == lrStarted) return;
    Dialogs().ShowMessage("No web browser could be opened here (xdg-open is missing or has no browser "
                          "set up). The help page is at:\n\n" + FHelpPageUrl);
}

void TMainForm::About1Click(QObject*) {
    if (FCommands.Running()) return;
    Dialogs().ShowMessage(std::string(kCaption) +
                          "\n\nBacks up your Favorites (Internet shortcuts and links) into one ZIP archive, "
                          "optionally encrypted, on this computer or on the service's FTP server, and "
                          "restores them.\n\nThe command line: corvaline-cli --help");
}

void TMainForm::Tellafriend1Click(QObject*) {
    if (FCommands.Running()) return;
    // The body comes from MemoText with CR LF line ends; ComposeMail turns them into bare LF.
    if (ComposeMail(kMailSubject, MemoText())) return;
    Dialogs().ShowMessage("No mail program could be opened here (xdg-email is missing or has no mail "
                          "program set up). To tell a friend, send them this address:\n\n" + FDownloadPageUrl);
}

bool TMainForm::ComposeMail(const std::string& Subject, const std::string& Body) {
    // xdg-email writes every line break of the body as CR LF itself: handed
    // CR LF, the mail's lines would end in CR CR LF.
    std::string body;
    // Drops only a CR that comes just before an LF: "a\r\nb" becomes "a\nb", and a lone "\r" is
    // kept.
    for (size_t i = 0; i < Body.size(); ++i)
        if (!(Body[i] == '\r' && i + 1 < Body.size() && Body[i + 1] == '\n')) body += Body[i];
    return LaunchDetached("xdg-email", {"--subject", Subject, "--body", body}) == lrStarted;
}

std::string TMainForm::MemoText() const {
    std::string text;
    // Every line, the last one included, gets "\r\n": "a\nb" gives "a\r\nb\r\n", and an empty memo
    // gives "\r\n".
    for (const QString& line : Memo1->toPlainText().split(QLatin1Char('\n')))
        text += line.toStdString() + "\r\n";
    return text;
}

std::string TMainForm::Status() const { return FStatus; }

void TMainForm::SetStatus(const std::string& Text) {
    // FStatus keeps the full text; the label may show it wrapped or elided.
    FStatus = Text;
    Label1->setToolTip(Q(Text));  // the whole text where the line cuts it off
    LayoutStatus();
    // The observer, when set, receives the full text, not what the label shows.
    if (OnStatusChange) OnStatusChange(Text);
}

void TMainForm::LayoutStatus() {
    // The label's resting place, the same rectangle CreateControls gives Label1.
    static const QRect kDesign(5, 160, 252, 17);
    constexpr int kMargin = 4;  // around the lines of a wrapped status
    const QFontMetrics fm(Label1->font());
    QString text = Q(FStatus);
    // Line breaks in the status become spaces, so the text is laid out as one paragraph and only
    // wrapping breaks it.
    text.replace(QLatin1Char('\n'), QLatin1Char(' '));
    // The space between the password field and the bottom of the panel is
    // free while the gauge is hidden.
    const int top = MaskEdit1->geometry().bottom() + 4;
    // With the gauge hidden, the lines must fit between top and the design bottom, 176: (177 - 112
    // - 4) / 13 gives 4 lines for a line spacing of 13. With the gauge visible, the limit is
    // always 1.
    const int maxLines =
        CGauge1->isHidden() ? std::max(1, (kDesign.bottom() + 1 - top - kMargin) / fm.lineSpacing()) : 1;
    QStringList lines;
    QTextLayout layout(text, Label1->font());
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    // Each line is wrapped at the design width. On the last allowed line, all the remaining text
    // is elided instead of wrapped further, so with a limit of 1 the whole status becomes one
    // elided line.
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(kDesign.width());
        if (lines.size() == maxLines - 1) {
            lines << fm.elidedText(text.mid(line.textStart()), Qt::ElideRight, kDesign.width());
            break;
        }
        // Trailing spaces that wrapping leaves at the end of a line are trimmed.
        QString part = text.mid(line.textStart(), line.textLength());
        while (part.endsWith(QLatin1Char(' '))) part.chop(1);
        lines << part;
    }
    layout.endLayout();
    Label1->setText(lines.join(QLatin1Char('\n')));
    // One line keeps the design rectangle. More lines grow upward from the design bottom: 3 lines
    // at spacing 13 give a height of 43 and a top of 134.
    if (lines.size() <= 1) {
        Label1->setGeometry(kDesign);
    } else {
        const int height = static_cast<int>(lines.size()) * fm.lineSpacing() + kMargin;
        Label1->setGeometry(kDesign.left(), kDesign.bottom() + 1 - height, kDesign.width(), height);
    }
}

// Runs a command as a window event. Once the window has been closed under
// a running command, whatever the command raises on its way out is the
// cancellation itself and is not shown. The command takes the settings as
// they are when it starts; until it ends they cannot be changed.
template <typename Command>
void TMainForm::RunCommand(Command&& Run) {
    // Both buttons stay enabled, so this check is what turns away a second click during a command.
    if (FCommands.Running()) return;  // one command at a time
    // The snapshot fields are, in order: network, password, strong encryption and the password
    // text.
    FRunSettings = TCommandSettings{CheckBox1->isChecked(), CheckBox2->isChecked(),
                                    StrongEncryption1->isChecked(), MaskEdit1->text().toStdString()};
    // Disabling the control that has the focus would move it elsewhere.
    QPointer<QWidget> focus = QApplication::focusWidget();
    // Keeps the settings from changing while a command runs on them; Backup, Restore and Exit stay
    // enabled.
    EnableSettingControls(false);
    HandleEvent([&] {
        try {
            Run();
        } catch (...) {
            // After a cancellation, whatever the command throws is swallowed; otherwise it is
            // rethrown for HandleEvent to show.
            if (!FCommands.Cancelled()) throw;
        }
    });
    // A network command logs out when it ends, so no later command finds a
    // login it did not make.
    try {
        // Runs after failures too, and any error from the logout is ignored.
        IdFTP1->Quit();
    } catch (...) {
    }
    // From here the Use* accessors read the live controls again.
    FRunSettings.reset();
    EnableSettingControls(true);
    // Focus goes back only to a widget that still exists, is enabled and is visible.
    if (focus && focus->isEnabled() && focus->isVisible()) focus->setFocus();
}

void TMainForm::EnableSettingControls(bool Enabled) {
    // The settings that the snapshot copies, together with the menu entries that would change or
    // interrupt a command. Exit is left enabled so the window can still be closed.
    for (QWidget* w : std::initializer_list<QWidget*>{CheckBox1, CheckBox2, MaskEdit1}) w->setEnabled(Enabled);
    for (QAction* a : {Tellafriend1, NetworkAccount1, StrongEncryption1, FavoritesFolder1, ImportBookmarks1,
                       ExportFavorites1, ScheduleBackups1, Help2, About1})
        a->setEnabled(Enabled);
}

void TMainForm::ReportResult(TCommandResult Result, const char* Name) {
    // A cancellation only sets the status line. Success and any result other than a failure show
    // nothing.
    if (Result == crCancelled) {
        SetStatus(std::string(Name) + " cancelled");
        return;
    }
    if (Result != crFailed) return;
    const std::string& reason = FCommands.LoginError();
    const bool ssh = FCommands.LoginProtocol() == "SFTP";
    // The checks run in order: host-key mismatch, certificate mismatch, a login error on a URL
    // target, a login error on the plain FTP host, then a server reply. A failure that matches
    // none of them shows nothing.
    if (FCommands.LoginPinMismatch() && ssh) {
        Dialogs().ShowWarning(
            "The server's SSH host key is not the one on record for this account: nothing was sent to it, "
            "neither the login nor your favorites.\n\n" + reason +
            "\n\nThis may be someone posing as the server. It also happens when the server's administrator "
            "replaces its key: ask them for the new fingerprint, and only when it matches, pin it in "
            "File > Network account\u2026 (Test connection, Pin this host key).");
    } else if (FCommands.LoginPinMismatch()) {
        Dialogs().ShowWarning(
            "The server's certificate is not the one pinned for this account: nothing was sent to it, "
            "neither the login nor your favorites.\n\n" + reason +
            "\n\nThis may be someone posing as the service. It also happens when the service renews its "
            "certificate: ask the service for the new fingerprint, and only when it matches, pin it in "
            "File > Network account\u2026 (Test connection, Pin this certificate).");
    } else if (!reason.empty() && !FCommands.Url.empty()) {
        std::string text = FCommands.LoginProtocol() + " disconnected! The login to " + FCommands.TargetName() +
                           " failed:\n\n" + reason;
        // For an SFTP login that failed with a known host key, the fingerprint is shown so the
        // user can check it and then pin it.
        if (ssh && !FCommands.LoginFingerprint().empty())
            text += "\n\nThe server's host key is " + FCommands.LoginFingerprint() +
                    ". Check it with the server's administrator, then pin it in File > Network account\u2026 "
                    "(Test connection, Pin this host key).";
        Dialogs().ShowMessage(text);
    } else if (!reason.empty()) {
        // The plain FTP case names the host and port because there is no URL target to name.
        Dialogs().ShowMessage("FTP disconnected! The login to " + FCommands.Host + " (port " +
                              std::to_string(FCommands.Port) + ") failed:\n\n" + reason);
    } else if (!FCommands.ServerReply().empty()) {
        // Reached when the login worked but the server reported no backup to restore.
        Dialogs().ShowMessage(std::string(kNoBackupOnServer) + ": nothing was restored.\n\nThe server answered: " +
                              FCommands.ServerReply());
    }
}

void TMainForm::btnBackupClick(QObject*) {
    // "Use password" with an empty field never means "no password". (With
    // nothing to back up, the command says that instead.)
    if (UsePassword() && PasswordText().empty() && HasFavorites(FavoritesPath)) {
        SetStatus("No password typed: nothing was backed up");
        Dialogs().ShowWarning("\"Use password\" is ticked but the password field is empty, so nothing was "
                              "backed up.\n\nType the password, or untick \"Use password\" to back up "
                              "without one.");
        return;
    }
    TCommandResult result = crFailed;
    try {
        result = FCommands.Backup();
    } catch (...) {
        // TLS use is recorded whether the command returns or throws, so a login that used TLS is
        // remembered even when the backup fails afterwards.
        RememberTLS();
        throw;
    }
    RememberTLS();
    ReportResult(result, "Backup");
}

namespace {
// Declared here so btnRestoreClick can call the helper defined further down in the same unnamed
// namespace.
void ReadScheduledJob(TScheduleJob& Job);
}  // namespace

void TMainForm::btnRestoreClick(QObject*) {
    // The first restore from a file proposes the newest archive that the
    // scheduled backups keep, when they keep generations.
    if (FCommands.OpenDialog1.FileName.empty() && !UseNetwork()) {
        TScheduleJob job;
        ReadScheduledJob(job);
        // The newest generation is proposed only when the timer keeps generations and writes a
        // local archive.
        if (job.Keep > 0 && !job.Network && !job.Archive.empty())
            FCommands.OpenDialog1.FileName = LatestBackup(job.Archive);
    }
    TCommandResult result = crFailed;
    try {
        result = FCommands.Restore();
    } catch (...) {
        RememberTLS();
        throw;
    }
    RememberTLS();
    ReportResult(result, "Restore");
}

// --------------------------------------------------- the Favorites folder

void TMainForm::FavoritesFolder1Click(QObject*) {
    if (FCommands.Running()) return;
    TFileDialog dialog{fdkFolder, "", "", FavoritesPath};
    if (!Dialogs().Execute(dialog)) return;
    // The name is made absolute and any trailing delimiter is removed before the checks.
    const std::string chosen = ExcludeTrailingPathDelimiter(ExpandFileName(dialog.FileName));
    // Empty, relative or non-existent folders are refused, and the message shows the name as it
    // was entered.
    if (chosen.empty() || chosen[0] != PathDelim || !DirectoryExists(chosen)) {
        Dialogs().ShowMessage("Not a folder: " + dialog.FileName);
        return;
    }
    FavoritesPath = chosen;
    // Saved at once, and OfferImport may then offer an import into the new folder.
    WriteFavoritesSetting();
    SetStatus("Favorites folder: " + FavoritesPath);
    OfferImport();
}

namespace {

std::string Plural(size_t n, const char* one, const char* many) {
    // Plural(1, "file", "files") gives "1 file", and 0 gives "0 files".
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

void TMainForm::ImportBookmarks1Click(QObject*) {
    if (FCommands.Running()) return;
    // With no browser profile found, a file the user picks becomes the only source.
    std::vector<bookmarks::TBookmarkSource> sources = bookmarks::FindBrowserSources();
    if (sources.empty()) {
        // No browser profile here: a bookmark file another browser (or
        // computer) exported will do.
        TFileDialog dialog{fdkOpen,
                           "Bookmark file (bookmarks.html, Bookmarks, places.sqlite)|*.html;*.htm;*.json;"
                           "Bookmarks;places.sqlite|All files|*",
                           "", {}};
        SetStatus("No browser profile found: choose a bookmark file");
        // A cancelled file dialog leaves the status message set just above.
        if (!Dialogs().Execute(dialog)) return;
        sources.push_back(bookmarks::SourceFromFile(dialog.FileName));
    }
    std::vector<TImportChoice> items;
    for (const bookmarks::TBookmarkSource& source : sources) {
        TImportChoice item;
        // Browser profiles are labelled with the browser name and profile; file sources are
        // labelled with their path.
        item.Label = source.Kind == bookmarks::skFirefox || source.Kind == bookmarks::skChromium
                         ? source.BrowserName + " \u2014 " + source.Profile
                         : source.File;
        // Each source is read in full to count its bookmarks. One that fails is listed with its
        // error and unchecked.
        try {
            item.Count = bookmarks::CountBookmarks(bookmarks::ReadSource(source));
        } catch (const std::exception& e) {
            item.Error = e.what();
            item.Checked = false;
        }
        items.push_back(item);
    }
    // The dialog may change the Checked flags. items[i] matches sources[i] because one item is
    // pushed per source, in order.
    if (!Dialogs().ChooseImport(items)) return;
    std::vector<bookmarks::TBookmarkSource> chosen;
    for (size_t i = 0; i < items.size(); ++i)
        if (items[i].Checked && items[i].Error.empty()) chosen.push_back(sources[i]);
    if (chosen.empty()) return;

    SetStatus("Importing bookmarks...");
    const bookmarks::TImportReport report = bookmarks::ImportSources(chosen, FavoritesPath);
    std::string errors;
    // Errors gather both the sources that could not be read and the individual write failures
    // within each source.
    for (const bookmarks::TSourceResult& r : report.Sources) {
        if (!r.ReadOk) errors += "\n" + r.Source.FolderName() + ": " + r.Error;
        for (const std::string& e : r.Write.Errors) errors += "\n" + e;
    }
    if (report.NothingDone()) {
        SetStatus("Import failed: no bookmarks could be read");
    } else {
        SetStatus("Imported into " + FavoritesPath + ": " + std::to_string(report.Written()) + " written, " +
                  std::to_string(report.AlreadyPresent()) + " already there, " +
                  std::to_string(report.Failed()) + " failed");
    }
    if (!errors.empty()) Dialogs().ShowMessage("Some bookmarks could not be imported:" + errors);
}

void TMainForm::ExportFavorites1Click(QObject*) {
    if (FCommands.Running()) return;
    // A missing folder ends the export before any reading is done.
    if (!DirectoryExists(FavoritesPath)) {
        SetStatus("No Favorites folder at " + FavoritesPath + ": nothing to export");
        return;
    }
    bookmarks::TReadReport read;
    // The read report collects the number of files skipped and the messages for files that could
    // not be read.
    const bookmarks::TBookmarkNode tree = bookmarks::ReadFavoritesTree(FavoritesPath, &read);
    const size_t count = bookmarks::CountBookmarks(tree);
    if (count == 0) {
        SetStatus("No Internet shortcuts in " + FavoritesPath + ": nothing to export");
        return;
    }
    // The name's extension picks the format: bookmarks.html for any
    // browser, a Firefox bookmarks backup (.json, what Firefox's Library
    // restores), or XBEL for bookmark-sync tools.
    TFileDialog dialog{fdkSave,
                       "Bookmark file for any browser|*.html;*.htm|Firefox bookmarks backup|*.json|XBEL|*.xbel",
                       ".html", IncludeTrailingPathDelimiter(GetHomeDir()) + "bookmarks.html"};
    // The dialog proposes bookmarks.html in the home folder, and the default extension ".html" is
    // added to a name that has none.
    if (!Dialogs().Execute(dialog)) return;
    try {
        bookmarks::WriteBookmarkFile(tree, dialog.FileName);
    } catch (const bookmarks::EBookmarkError& e) {
        SetStatus("Nothing exported: " + std::string(e.what()));
        return;
    }
    // Files left out as links or other files, apart from those that could
    // not be read (which the reader counts among them, and are listed).
    const size_t unreadable = std::min(read.Errors.size(), read.Skipped);
    std::vector<std::string> notes;
    if (read.Skipped > unreadable)
        notes.push_back(Plural(read.Skipped - unreadable, "file", "files") + " left out: links or not shortcuts");
    if (unreadable) notes.push_back(std::to_string(unreadable) + " could not be read");
    std::string status = "Exported " + Plural(count, "favorite", "favorites") + " to " + dialog.FileName;
    // For example: "Exported 10 favorites to /h/b.html (3 files left out: links or not shortcuts;
    // 2 could not be read)".
    for (size_t i = 0; i < notes.size(); ++i) status += (i == 0 ? " (" : "; ") + notes[i];
    SetStatus(notes.empty() ? status : status + ")");
    if (!read.Errors.empty()) {
        std::string list;
        for (const std::string& e : read.Errors) list += "\n" + e;
        Dialogs().ShowMessage("Some favorites could not be read and are not in the file:" + list);
    }
}

// ----------------------------------------------------- scheduled backups

std::string TMainForm::CliProgram() const {
    // The program's own folder is searched first, then ../tools beside it, then the PATH. An empty
    // result means the tool was not found.
    const std::string dir = ExtractFileDir(FExeName);
    for (const std::string& candidate : {dir + "/corvaline-cli", dir + "/../tools/corvaline-cli"}) {
        // The two nearby candidates are tried only when the executable path has a folder part.
        if (!dir.empty() && FindInPath(candidate)) return ExpandFileName(candidate);
    }
    std::string found;
    return FindInPath("corvaline-cli", &found) ? ExpandFileName(found) : std::string();
}

namespace {

// The settings of the units written before, read back from their command.
void ReadScheduledJob(TScheduleJob& Job) {
    // Job is left as it was when no units can be read.
    TScheduleFrequency frequency = sfOff;
    std::vector<std::string> words;
    std::string error;
    if (!ReadScheduleUnits(frequency, words, error)) return;
    Job.Frequency = frequency;
    // The first two words are skipped. An option that takes a value consumes the next word, and
    // the value of --favorites is ignored. A bare word, or the word after "--", becomes the
    // archive, and the last one wins. For example, [p, x, --keep, 7, --aes, /b/f.zip] gives Keep
    // 7, Aes on and Archive "/b/f.zip".
    for (size_t i = 2; i < words.size(); ++i) {
        const std::string& w = words[i];
        const bool more = i + 1 < words.size();
        // atoi turns a value that is not a number into 0.
        if (w == "--keep" && more) Job.Keep = std::atoi(words[++i].c_str());
        else if (w == "--password-file" && more) Job.PasswordFile = words[++i];
        else if (w == "--favorites" && more) ++i;
        else if (w == "--aes") Job.Aes = true;
        else if (w == "--network") Job.Network = true;
        else if (w == "--" && more) Job.Archive = words[++i];
        else if (!w.empty() && w[0] != '-') Job.Archive = w;
    }
}

// A new file holding `Password` (and a line end), readable by its owner
// only; never replaces an existing file.
bool WritePasswordFile(const std::string& Path, const std::string& Password, std::string& Error) {
    // O_EXCL makes the call fail if the file exists, and O_NOFOLLOW refuses a symbolic link as the
    // last part of the path; the mode is 0600.
    const int fd = ::open(Path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    // The comma expression sets Error and then returns false.
    if (fd < 0) return Error = "Cannot create " + Path + ": " + std::strerror(errno), false;
    const std::string text = Password + "\n";
    // A single write call: any short write counts as failure.
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ok = ::close(fd) == 0 && ok;
    // On failure, the partly written file is removed.
    if (!ok) {
        Error = "Cannot write " + Path;
        ::unlink(Path.c_str());
    }
    return ok;
}

}  // namespace

void TMainForm::ScheduleBackups1Click(QObject*) {
    if (FCommands.Running()) return;  // its dialog would hold the command up
    TScheduleJob job;
    // The live network box gives the default, which ReadScheduledJob then overrides with the
    // settings of any existing units.
    job.Network = UseNetwork();
    ReadScheduledJob(job);
    // A password counts only when the box is ticked and the field is not empty.
    const bool password = UsePassword() && !PasswordText().empty();
    // A choice that is not complete yet is asked again, with what the user
    // chose so far.
    for (;;) {
        // The loop repeats until the choice is complete or the dialog is cancelled, keeping what
        // the user entered so far.
        if (!Dialogs().ChooseSchedule(job, password)) return;
        std::string missing;
        // An archive is required only for a local scheduled backup; a password file only when a
        // password is in use.
        if (job.Frequency != sfOff && !job.Network && job.Archive.empty())
            missing = "Choose the archive the scheduled backups write.";
        else if (job.Frequency != sfOff && password && job.PasswordFile.empty())
            missing = "\"Use password\" is on: choose the file that holds the password (yours, mode 0600). "
                      "The password itself is never written into the timer.";
        if (missing.empty()) break;
        Dialogs().ShowMessage(missing);
    }
    const bool systemd = UserSystemdAvailable();
    const std::string unitDir = ScheduleUnitDir();
    const std::string noSystemd =
        "No systemd user manager can be reached here (systemctl missing, or no user bus), so the timer "
        "cannot be started now. In your desktop session run:\n\n"
        "systemctl --user daemon-reload && systemctl --user enable --now " +
        std::string(kScheduleTimer);
    std::string error;

    if (job.Frequency == sfOff) {
        bool stopped = true;
        // The timer is disabled only when systemd can be reached and the timer file exists.
        if (systemd && FileExists(unitDir + "/" + kScheduleTimer))
            stopped = RunSystemctlUser({"disable", "--now", kScheduleTimer}) == 0;
        // Failing to remove the units stops here, before daemon-reload.
        if (!RemoveScheduleUnits(error)) {
            Dialogs().ShowMessage(error);
            return;
        }
        // The status also reports the timer as still running when the reload fails.
        if (systemd && RunSystemctlUser({"daemon-reload"}) != 0) stopped = false;
        SetStatus(stopped ? "Scheduled backups are off"
                          : "Scheduled backups: the timer is removed, but systemd could not stop it");
        return;
    }

    job.Program = CliProgram();
    if (job.Program.empty()) {
        Dialogs().ShowMessage("corvaline-cli, which runs the scheduled backups, cannot be found beside "
                              "this program or on the PATH.");
        return;
    }
    // Favorites is written only when it differs from the default folder, so a job that follows the
    // default keeps following it.
    if (FavoritesPath != GetFavoritesFolder(false)) job.Favorites = FavoritesPath;
    // Made absolute so the unit does not depend on this process's working directory.
    if (!job.Network) job.Archive = ExpandFileName(job.Archive);
    if (password) {
        job.PasswordFile = ExpandFileName(job.PasswordFile);
        if (!FileExists(job.PasswordFile)) {
            // A missing password file is created from the current password, but only after the
            // user agrees.
            if (!Dialogs().Confirm(job.PasswordFile + " does not exist. Write the password into it, readable "
                                   "only by you?"))
                return;
            if (!WritePasswordFile(job.PasswordFile, PasswordText(), error)) {
                Dialogs().ShowMessage(error);
                return;
            }
        }
        // Strong encryption is taken from the menu only when a password is used.
        job.Aes = UseStrongEncryption();
    }
    // The job is checked before any unit is written, and both steps report their failure through
    // error.
    if (!CheckScheduleJob(job, error)) {
        Dialogs().ShowMessage(error);
        return;
    }
    if (!WriteScheduleUnits(job, error)) {
        Dialogs().ShowMessage(error);
        return;
    }
    // Off has already returned above, so any frequency other than daily is shown as weekly.
    const std::string when = job.Frequency == sfDaily ? "Daily" : "Weekly";
    if (!systemd) {
        SetStatus(when + " backups written, but the timer is NOT started: no systemd here");
        Dialogs().ShowMessage("The timer and service are written to " + unitDir + ".\n\n" + noSystemd);
        return;
    }
    // daemon-reload runs first so systemd sees the new units. The short-circuit skips enabling the
    // timer when the reload fails.
    if (RunSystemctlUser({"daemon-reload"}) != 0 || RunSystemctlUser({"enable", "--now", kScheduleTimer}) != 0) {
        SetStatus(when + " backups written, but systemd refused the timer");
        Dialogs().ShowMessage("The timer and service are written to " + unitDir +
                              ", but systemd did not start the timer. Try:\n\nsystemctl --user enable --now " +
                              kScheduleTimer);
        return;
    }
    SetStatus(when + " backups are scheduled");
}

void TMainForm::closeEvent(QCloseEvent* Event) {
    // Cancels any running command before the window closes; RunCommand then does not show the
    // error that results.
    FCommands.Cancel();
    QMainWindow::closeEvent(Event);
}

// ------------------------------------------------------- the progress display

bool TMainForm::UseNetwork() { return FRunSettings ? FRunSettings->Network : CheckBox1->isChecked(); }

// While a command runs, this and the accessors around it return the snapshot taken at its start;
// otherwise they read the live controls.
bool TMainForm::UsePassword() { return FRunSettings ? FRunSettings->Password : CheckBox2->isChecked(); }

std::string TMainForm::PasswordText() {
    return FRunSettings ? FRunSettings->PasswordText : MaskEdit1->text().toStdString();
}

bool TMainForm::UseStrongEncryption() {
    return FRunSettings ? FRunSettings->Strong : StrongEncryption1->isChecked();
}

void TMainForm::ShowStatus(const std::string& Text) { SetStatus(Text); }

// Does nothing when the gauge is already in the requested state. Otherwise the status is laid out
// again, since its space depends on the gauge.
void TMainForm::ShowGauge(bool Visible) {
    if (CGauge1->isHidden() != Visible) return;
    CGauge1->setVisible(Visible);
    LayoutStatus();
}

void TMainForm::SetGaugeRange(int32_t MaxValue) {
    // The range always starts at 0.
    CGauge1->SetMinValue(0);
    CGauge1->SetMaxValue(MaxValue);
}

void TMainForm::SetGaugeProgress(int32_t Progress) {
    const int before = CGauge1->PercentDone();
    CGauge1->SetProgress(Progress);
    // repaint() draws at once rather than waiting for the event loop, but only when the whole
    // percentage changes, so frequent progress calls do not each redraw.
    if (CGauge1->PercentDone() != before && CGauge1->isVisible()) CGauge1->repaint();
}

void TMainForm::EnableCommands() {
    btnBackup->setEnabled(true);
    btnRestore->setEnabled(true);
}

void TMainForm::Zip1Begin(TComponent* Sender, const std::string& FileName, int32_t Count,
                          bool& Extract) {
    // The zip events are passed on unchanged. Extract is passed by reference, so FCommands decides
    // whether each file is extracted.
    FCommands.Zip1Begin(Sender, FileName, Count, Extract);
}

void TMainForm::Zip1Progress(TComponent* Sender, uint8_t ProgressByFile, uint8_t ProgressByArchive) {
    FCommands.Zip1Progress(Sender, ProgressByFile, ProgressByArchive);
}

void TMainForm::Zip1End(TComponent* Sender, const std::string& FileName, bool CRC_PASS) {
    FCommands.Zip1End(Sender, FileName, CRC_PASS);
}

void TMainForm::UnZip1Begin(TComponent* Sender, const std::string& FileName, int32_t Count,
                            bool& Extract) {
    FCommands.UnZip1Begin(Sender, FileName, Count, Extract);
}

void TMainForm::UnZip1Progress(TComponent* Sender, uint8_t ProgressByFile,
                               uint8_t ProgressByArchive) {
    FCommands.UnZip1Progress(Sender, ProgressByFile, ProgressByArchive);
}

void TMainForm::UnZip1End(TComponent* Sender, const std::string& FileName, bool CRC_PASS) {
    FCommands.UnZip1End(Sender, FileName, CRC_PASS);
}

void TMainForm::IdFTP1WorkBegin(TComponent* Sender, TWorkMode AWorkMode, int64_t AWorkCountMax) {
    // The FTP transfer events are passed on unchanged to FCommands, which drives the progress
    // display.
    FCommands.IdFTP1WorkBegin(Sender, AWorkMode, AWorkCountMax);
}

void TMainForm::IdFTP1Work(TComponent* Sender, TWorkMode AWorkMode, int64_t AWorkCount) {
    FCommands.IdFTP1Work(Sender, AWorkMode, AWorkCount);
}

void TMainForm::IdFTP1WorkEnd(TComponent* Sender, TWorkMode AWorkMode) {
    FCommands.IdFTP1WorkEnd(Sender, AWorkMode);
}

}  // namespace corvaline
