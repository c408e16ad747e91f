#include "app/Frmmain.h"

#include "app/AccountForm.h"

#include <QAction>
#include <QCheckBox>
#include <QCloseEvent>
#include <QFrame>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QProxyStyle>
#include <QPushButton>
#include <QScreen>

#include <algorithm>
#include <climits>

#include "app/QtDialogs.h"
#include "net/IdAntiFreezeBase.h"
#include "net/IdFTP.h"
#include "app/Settings.h"
#include "platform/Classes.h"
#include "platform/FileSys.h"
#include "platform/IniFiles.h"
#include "platform/Shell.h"
#include "widgets/Cgauges.h"

namespace corvaline {

namespace {

const char* const kCaption = "Corvaline Pro 1.0";
const char* const kSettingsSection = "Form";
const char* const kMailSubject = "Hi,Tell you a utility software";

QString Q(const std::string& s) { return QString::fromStdString(s); }

// Runs a window event handler; whatever it raises goes to the application's
// exception display and the program goes on.
template <typename Handler>
void HandleEvent(Handler&& handler) {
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
    int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                  QStyleHintReturn* returnData) const override {
        if (hint == SH_LineEdit_PasswordCharacter) return '*';
        return QProxyStyle::styleHint(hint, option, widget, returnData);
    }
};

template <typename W>
W* Place(W* w, const char* name, int left, int top, int width, int height) {
    w->setObjectName(QLatin1String(name));
    w->setGeometry(left, top, width, height);
    return w;
}

}  // namespace

TMainForm::TMainForm(const std::string& ExeName, QWidget* AParent)
    : QMainWindow(AParent), FExeName(ExeName.empty() ? ExecutableFileName() : ExeName) {
    setObjectName(QStringLiteral("MainForm"));
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                   Qt::WindowCloseButtonHint);
    // The classic 8-point dialog font, mapped to a font every desktop has.
    QFont formFont(QStringLiteral("DejaVu Sans"));
    formFont.setPointSize(8);
    setFont(formFont);

    FDialogs = std::make_unique<TQtDialogs>(this);

    CreateControls();
    CreateMenu();
    CreateComponents();
    layout()->setSizeConstraint(QLayout::SetFixedSize);  // single, fixed border
    adjustSize();
    if (const QScreen* s = screen())
        move(s->availableGeometry().center() - QPoint(width() / 2, height() / 2));

    FormCreate(this);  // a failure here ends the program, as at any start-up step
}

TMainForm::~TMainForm() {
    HandleEvent([this] { FormDestroy(this); });
}

void TMainForm::CreateControls() {
    Panel1 = new QFrame(this);  // owned by the window from here on
    Panel1->setObjectName(QStringLiteral("Panel1"));
    Panel1->setFrameStyle(QFrame::Panel | QFrame::Raised);
    Panel1->setFixedSize(294, 179);  // the client area
    setCentralWidget(Panel1);

    btnBackup = Place(new QPushButton(QStringLiteral("&Backup"), Panel1), "btnBackup", 42, 32, 75, 25);
    btnRestore =
        Place(new QPushButton(QStringLiteral("&Restore"), Panel1), "btnRestore", 154, 32, 75, 25);
    CheckBox1 = Place(new QCheckBox(QStringLiteral("Use network"), Panel1), "CheckBox1", 152, 63,
                      121, 25);
    CheckBox2 =
        Place(new QCheckBox(QStringLiteral("Use password"), Panel1), "CheckBox2", 42, 65, 97, 17);
    MaskEdit1 = Place(new QLineEdit(Panel1), "MaskEdit1", 40, 88, 97, 21);
    MaskEdit1->setEchoMode(QLineEdit::Password);
    auto* passwordStyle = new TPasswordStyle;  // parented to the window below
    passwordStyle->setParent(this);
    MaskEdit1->setStyle(passwordStyle);
    MaskEdit1->hide();
    CGauge1 = Place(new TCGauge(Panel1), "CGauge1", 40, 132, 215, 20);
    CGauge1->hide();
    Label1 = Place(new QLabel(Panel1), "Label1", 5, 160, 252, 17);
    Memo1 = new QPlainTextEdit(Panel1);
    Memo1->setObjectName(QStringLiteral("Memo1"));
    Memo1->setLineWrapMode(QPlainTextEdit::NoWrap);
    Memo1->setPlainText(QStringLiteral(
        "Hi,\n"
        "I keep my browser favorites safe with Corvaline - it backs them up and brings them "
        "back in a click; give it a try.\n"
        "Download web:\n") +
        QLatin1String(kDownloadPageUrl) + QStringLiteral("\nDownload directly :\n") +
        QLatin1String(kDirectDownloadUrl));
    Memo1->hide();

    setTabOrder(btnBackup, btnRestore);
    connect(btnBackup, &QPushButton::clicked, this,
            [this] { RunCommand([this] { btnBackupClick(btnBackup); }); });
    connect(btnRestore, &QPushButton::clicked, this,
            [this] { RunCommand([this] { btnRestoreClick(btnRestore); }); });
    connect(CheckBox2, &QCheckBox::toggled, this,
            [this] { HandleEvent([this] { CheckBox2Click(CheckBox2); }); });
}

void TMainForm::CreateComponents() {
    // Zip1, UnZip1 and IdFTP1 come with the commands, their events wired
    // to the handlers below.
    FComponents = std::make_unique<TComponent>();
    IdAntiFreeze1 = TComponent::CreateOwned<TIdAntiFreeze>(FComponents.get());
    IdAntiFreeze1->SetName("IdAntiFreeze1");
}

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
    StrongEncryption1->setCheckable(true);
    Exit1 = File1->addAction(QStringLiteral("&Exit"));
    Exit1->setObjectName(QStringLiteral("Exit1"));
    Help1 = menuBar()->addMenu(QStringLiteral("&Help"));
    Help1->setObjectName(QStringLiteral("Help1"));
    Help1->setFont(font());
    Help2 = Help1->addAction(QStringLiteral("&Help Online"));
    Help2->setObjectName(QStringLiteral("Help2"));

    connect(NetworkAccount1, &QAction::triggered, this,
            [this] { HandleEvent([this] { NetworkAccount1Click(NetworkAccount1); }); });
    connect(Tellafriend1, &QAction::triggered, this,
            [this] { HandleEvent([this] { Tellafriend1Click(Tellafriend1); }); });
    connect(Exit1, &QAction::triggered, this,
            [this] { HandleEvent([this] { Exit1Click(Exit1); }); });
    connect(Help2, &QAction::triggered, this,
            [this] { HandleEvent([this] { Help2Click(Help2); }); });
}

void TMainForm::FormCreate(QObject*) {
    FServiceAccount = LoadServiceAccount();
    UseServiceAccount();
    setWindowTitle(QLatin1String(kCaption));
    FavoritesPath = GetFavoritesFolder(true);
    TempDir = GetTempDir();

    FSettingsFileName = ChooseSettingsFile(FExeName);
    const TIniFile ini(FSettingsFileName, 0600);
    CheckBox1->setChecked(ini.ReadBool(kSettingsSection, "checkbox1", false));
    // Checking the box fires CheckBox2Click, which shows the password field.
    CheckBox2->setChecked(ini.ReadBool(kSettingsSection, "checkbox2", true));
    MaskEdit1->setText(Q(ini.ReadString(kSettingsSection, "le1", "")));
    StrongEncryption1->setChecked(ini.ReadBool(kSettingsSection, "aes", false));
}

void TMainForm::FormDestroy(QObject*) {
    // The file holds the password: private after every write, whatever
    // mode it had.
    TIniFile ini(FSettingsFileName, 0600, true);
    ini.WriteBool(kSettingsSection, "checkbox1", CheckBox1->isChecked());
    ini.WriteBool(kSettingsSection, "checkbox2", CheckBox2->isChecked());
    ini.WriteString(kSettingsSection, "le1", MaskEdit1->text().toStdString());
    ini.WriteBool(kSettingsSection, "aes", StrongEncryption1->isChecked());
}

void TMainForm::CheckBox2Click(QObject*) { MaskEdit1->setVisible(CheckBox2->isChecked()); }

void TMainForm::Exit1Click(QObject*) { close(); }

void TMainForm::UseServiceAccount() {
    NetAccount = FServiceAccount.Account;
    FCommands.Host = FServiceAccount.Host;
    FCommands.Port = FServiceAccount.Port;
    FCommands.Mode = FServiceAccount.Mode;
    FCommands.Timeout = FServiceAccount.Timeout;
    FCommands.TLS = EffectiveTLSPolicy(FServiceAccount);
    FCommands.TLSPinned = FServiceAccount.Fingerprint;
    FCommands.TLSCAFile = FServiceAccount.CAFile;
}

void TMainForm::NetworkAccount1Click(QObject*) {
    if (FCommands.Running()) return;
    TAccountForm form(FServiceAccount, this);
    if (form.exec() != QDialog::Accepted) return;
    FServiceAccount = form.Account();
    UseServiceAccount();
}

void TMainForm::RememberTLS() {
    if (!FCommands.LoginUsedTLS || FServiceAccount.TLS != tpAuto || FServiceAccount.TLSUsed)
        return;
    FServiceAccount.TLSUsed = true;
    FCommands.TLS = tpRequired;
    TServiceAccount stored = LoadServiceAccount();
    stored.TLSUsed = true;
    try {
        SaveServiceAccount(stored);
    } catch (const Exception&) {
        // Still required for this run; the store stays as it was.
    }
}

void TMainForm::Help2Click(QObject*) { ShellOpen(kHelpPageUrl); }

void TMainForm::Tellafriend1Click(QObject*) { ComposeMail(kMailSubject, MemoText()); }

bool TMainForm::ComposeMail(const std::string& Subject, const std::string& Body) {
    return SendMail(Subject, Body);
}

std::string TMainForm::MemoText() const {
    std::string text;
    for (const QString& line : Memo1->toPlainText().split(QLatin1Char('\n')))
        text += line.toStdString() + "\r\n";
    return text;
}

std::string TMainForm::Status() const { return Label1->text().toStdString(); }

void TMainForm::SetStatus(const std::string& Text) {
    Label1->setText(Q(Text));
    if (OnStatusChange) OnStatusChange(Text);
}

// Runs a command as a window event. Once the window has been closed under
// a running command, whatever the command raises on its way out is the
// cancellation itself and is not shown.
template <typename Command>
void TMainForm::RunCommand(Command&& Run) {
    HandleEvent([&] {
        try {
            Run();
        } catch (...) {
            if (!FCommands.Cancelled()) throw;
        }
    });
}

void TMainForm::btnBackupClick(QObject*) {
    try {
        FCommands.Backup();
    } catch (...) {
        RememberTLS();
        throw;
    }
    RememberTLS();
}

void TMainForm::btnRestoreClick(QObject*) {
    try {
        FCommands.Restore();
    } catch (...) {
        RememberTLS();
        throw;
    }
    RememberTLS();
}

void TMainForm::closeEvent(QCloseEvent* Event) {
    FCommands.Cancel();
    QMainWindow::closeEvent(Event);
}

// ------------------------------------------------------- the progress display

bool TMainForm::UseNetwork() { return CheckBox1->isChecked(); }

bool TMainForm::UsePassword() { return CheckBox2->isChecked(); }

std::string TMainForm::PasswordText() { return MaskEdit1->text().toStdString(); }

bool TMainForm::UseStrongEncryption() { return StrongEncryption1->isChecked(); }

void TMainForm::ShowStatus(const std::string& Text) { SetStatus(Text); }

void TMainForm::ShowGauge(bool Visible) { CGauge1->setVisible(Visible); }

void TMainForm::SetGaugeRange(int32_t MaxValue) {
    CGauge1->SetMinValue(0);
    CGauge1->SetMaxValue(MaxValue);
}

void TMainForm::SetGaugeProgress(int32_t Progress) {
    const int before = CGauge1->PercentDone();
    CGauge1->SetProgress(Progress);
    if (CGauge1->PercentDone() != before && CGauge1->isVisible()) CGauge1->repaint();
}

void TMainForm::EnableCommands() {
    btnBackup->setEnabled(true);
    btnRestore->setEnabled(true);
}

void TMainForm::Zip1Begin(TComponent* Sender, const std::string& FileName, int32_t Count,
                          bool& Extract) {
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
    FCommands.IdFTP1WorkBegin(Sender, AWorkMode, AWorkCountMax);
}

void TMainForm::IdFTP1Work(TComponent* Sender, TWorkMode AWorkMode, int64_t AWorkCount) {
    FCommands.IdFTP1Work(Sender, AWorkMode, AWorkCount);
}

void TMainForm::IdFTP1WorkEnd(TComponent* Sender, TWorkMode AWorkMode) {
    FCommands.IdFTP1WorkEnd(Sender, AWorkMode);
}

}  // namespace corvaline
