#include "app/Frmmain.h"

#include <QAction>
#include <QCheckBox>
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
const char* const kZipFilter = "ZIP file|*.zip";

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
    OpenDialog1 = TFileDialog{fdkOpen, kZipFilter, "*.zip", {}};
    SaveDialog1 = TFileDialog{fdkSave, kZipFilter, "", {}};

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
    connect(CheckBox2, &QCheckBox::toggled, this,
            [this] { HandleEvent([this] { CheckBox2Click(CheckBox2); }); });
}

void TMainForm::CreateComponents() {
    FComponents = std::make_unique<TComponent>();
    IdFTP1 = TComponent::CreateOwned<TIdFTP>(FComponents.get());
    IdFTP1->SetName("IdFTP1");
    IdFTP1->SetPort(kServicePort);
    IdFTP1->OnWorkBegin = [this](TComponent* Sender, TWorkMode Mode, int64_t Max) {
        IdFTP1WorkBegin(Sender, Mode, Max);
    };
    IdFTP1->OnWork = [this](TComponent* Sender, TWorkMode Mode, int64_t Count) {
        IdFTP1Work(Sender, Mode, Count);
    };
    IdFTP1->OnWorkEnd = [this](TComponent* Sender, TWorkMode Mode) { IdFTP1WorkEnd(Sender, Mode); };
    IdAntiFreeze1 = TComponent::CreateOwned<TIdAntiFreeze>(FComponents.get());
    IdAntiFreeze1->SetName("IdAntiFreeze1");
}

void TMainForm::CreateMenu() {
    File1 = menuBar()->addMenu(QStringLiteral("&File"));
    File1->setObjectName(QStringLiteral("File1"));
    File1->setFont(font());
    Tellafriend1 = File1->addAction(QStringLiteral("&Tell a friend"));
    Tellafriend1->setObjectName(QStringLiteral("Tellafriend1"));
    Exit1 = File1->addAction(QStringLiteral("&Exit"));
    Exit1->setObjectName(QStringLiteral("Exit1"));
    Help1 = menuBar()->addMenu(QStringLiteral("&Help"));
    Help1->setObjectName(QStringLiteral("Help1"));
    Help1->setFont(font());
    Help2 = Help1->addAction(QStringLiteral("&Help Online"));
    Help2->setObjectName(QStringLiteral("Help2"));

    connect(Tellafriend1, &QAction::triggered, this,
            [this] { HandleEvent([this] { Tellafriend1Click(Tellafriend1); }); });
    connect(Exit1, &QAction::triggered, this,
            [this] { HandleEvent([this] { Exit1Click(Exit1); }); });
    connect(Help2, &QAction::triggered, this,
            [this] { HandleEvent([this] { Help2Click(Help2); }); });
}

void TMainForm::FormCreate(QObject*) {
    FServiceAccount = LoadServiceAccount();
    NetAccount = FServiceAccount.Account;
    setWindowTitle(QLatin1String(kCaption));
    FavoritesPath = GetFavoritesFolder(true);
    TempDir = GetTempDir();

    FSettingsFileName = ChooseSettingsFile(FExeName);
    const TIniFile ini(FSettingsFileName, 0600);
    CheckBox1->setChecked(ini.ReadBool(kSettingsSection, "checkbox1", false));
    // Checking the box fires CheckBox2Click, which shows the password field.
    CheckBox2->setChecked(ini.ReadBool(kSettingsSection, "checkbox2", true));
    MaskEdit1->setText(Q(ini.ReadString(kSettingsSection, "le1", "")));
}

void TMainForm::FormDestroy(QObject*) {
    TIniFile ini(FSettingsFileName, 0600);
    ini.WriteBool(kSettingsSection, "checkbox1", CheckBox1->isChecked());
    ini.WriteBool(kSettingsSection, "checkbox2", CheckBox2->isChecked());
    ini.WriteString(kSettingsSection, "le1", MaskEdit1->text().toStdString());
}

void TMainForm::CheckBox2Click(QObject*) { MaskEdit1->setVisible(CheckBox2->isChecked()); }

void TMainForm::Exit1Click(QObject*) { close(); }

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

// The archive components report percentages; an earlier upload may have
// left the gauge counting bytes, so put the percentage range back.
void TMainForm::ShowArchiveGauge() {
    CGauge1->SetMinValue(0);
    CGauge1->SetMaxValue(100);
    CGauge1->show();
}

void TMainForm::Zip1Begin(TComponent*, const std::string&, int32_t, bool&) {
    SetStatus("Backup...");
    ShowArchiveGauge();
}

void TMainForm::Zip1Progress(TComponent*, uint8_t, uint8_t ProgressByArchive) {
    CGauge1->SetProgress(ProgressByArchive);
    CGauge1->repaint();
}

void TMainForm::Zip1End(TComponent*, const std::string&, bool) {
    SetStatus(CheckBox1->isChecked() ? "Start transfers..." : "Backup Complete!");
    CGauge1->hide();
}

void TMainForm::UnZip1Begin(TComponent*, const std::string&, int32_t, bool&) {
    SetStatus("Restore...");
    ShowArchiveGauge();
}

void TMainForm::UnZip1Progress(TComponent* Sender, uint8_t ProgressByFile,
                               uint8_t ProgressByArchive) {
    Zip1Progress(Sender, ProgressByFile, ProgressByArchive);
}

void TMainForm::UnZip1End(TComponent*, const std::string&, bool) {
    SetStatus("Restore Complete!");
    btnBackup->setEnabled(true);
    btnRestore->setEnabled(true);
    CGauge1->hide();
}

void TMainForm::IdFTP1WorkBegin(TComponent*, TWorkMode, int64_t AWorkCountMax) {
    // A transfer of unknown size (a download reads until the server closes)
    // gets no gauge: a percentage of nothing would only mislead.
    if (AWorkCountMax > 0) {
        FWorkShift = 0;
        while ((AWorkCountMax >> FWorkShift) > INT32_MAX) ++FWorkShift;
        CGauge1->SetProgress(0);
        CGauge1->SetMaxValue(static_cast<int32_t>(AWorkCountMax >> FWorkShift));
        CGauge1->show();
    } else {
        FWorkShift = -1;
    }
    SetStatus("Start transfers...");
}

void TMainForm::IdFTP1Work(TComponent*, TWorkMode, int64_t AWorkCount) {
    if (FWorkShift >= 0)
        CGauge1->SetProgress(
            static_cast<int32_t>(std::clamp<int64_t>(AWorkCount >> FWorkShift, 0, INT32_MAX)));
    Application->ProcessMessages();
}

void TMainForm::IdFTP1WorkEnd(TComponent*, TWorkMode AWorkMode) {
    CGauge1->hide();
    CGauge1->SetProgress(0);
    SetStatus("Transfers complete!");
    if (AWorkMode == wmWrite) SetStatus("backup complete!");
    btnBackup->setEnabled(true);
    btnRestore->setEnabled(true);
    FWorkShift = -1;
}

}  // namespace corvaline
