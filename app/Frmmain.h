// The main window: two commands (back up and restore the Favorites
// folder), their options, the progress gauge and the status line, and a
// small menu.
#pragma once

#include <QMainWindow>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "app/Account.h"
#include "app/Dialogs.h"
#include "net/IdComponent.h"

class QAction;
class QCheckBox;
class QFrame;
class QLabel;
class QLineEdit;
class QMenu;
class QPlainTextEdit;
class QPushButton;

namespace corvaline {

class TCGauge;
class TIdAntiFreeze;
class TIdFTP;

class TMainForm : public QMainWindow {
    Q_OBJECT

public:
    // `ExeName` decides where the settings live (the executable's path with
    // ".INI"); empty means the running executable. FormCreate runs here.
    explicit TMainForm(const std::string& ExeName = {}, QWidget* AParent = nullptr);
    // Runs FormDestroy, which writes the settings.
    ~TMainForm() override;

    // Controls, named as in the window's layout.
    QFrame* Panel1 = nullptr;
    QPushButton* btnBackup = nullptr;
    QPushButton* btnRestore = nullptr;
    QCheckBox* CheckBox1 = nullptr;  // "Use network"
    QCheckBox* CheckBox2 = nullptr;  // "Use password"
    QLineEdit* MaskEdit1 = nullptr;  // the password
    TCGauge* CGauge1 = nullptr;
    QLabel* Label1 = nullptr;        // status line
    QPlainTextEdit* Memo1 = nullptr; // body of the "Tell a friend" mail
    QMenu* File1 = nullptr;
    QAction* Tellafriend1 = nullptr;
    QAction* Exit1 = nullptr;
    QMenu* Help1 = nullptr;
    QAction* Help2 = nullptr;
    TFileDialog OpenDialog1;
    TFileDialog SaveDialog1;

    // Components, owned by the window and destroyed with it.
    TIdFTP* IdFTP1 = nullptr;
    TIdAntiFreeze* IdAntiFreeze1 = nullptr;

    // Filled by FormCreate (ArchiveName by every command).
    std::string FavoritesPath;  // no trailing separator
    std::string TempDir;        // with a trailing separator
    std::string ArchiveName;
    std::string NetAccount;     // "name-key"

    // Where the service is reached (from the account store).
    const TServiceAccount& ServiceAccount() const { return FServiceAccount; }
    const std::string& SettingsFileName() const { return FSettingsFileName; }

    // The file dialogs and message boxes the commands use; replaceable so
    // that a test can answer them.
    IUserDialogs& Dialogs() { return *FDialogs; }
    void SetDialogs(std::unique_ptr<IUserDialogs> Value) { FDialogs = std::move(Value); }

    // Sees every text the status line shows, in order.
    std::function<void(const std::string&)> OnStatusChange;

    void FormCreate(QObject* Sender);
    void FormDestroy(QObject* Sender);
    void CheckBox2Click(QObject* Sender);
    void Exit1Click(QObject* Sender);
    void Help2Click(QObject* Sender);
    void Tellafriend1Click(QObject* Sender);
    bool ComposeMail(const std::string& Subject, const std::string& Body);

    // Progress of the archive components: begin and end of every entry,
    // and the percentage of the whole job in between.
    void Zip1Begin(TComponent* Sender, const std::string& FileName, int32_t Count, bool& Extract);
    void Zip1Progress(TComponent* Sender, uint8_t ProgressByFile, uint8_t ProgressByArchive);
    void Zip1End(TComponent* Sender, const std::string& FileName, bool CRC_PASS);
    void UnZip1Begin(TComponent* Sender, const std::string& FileName, int32_t Count,
                     bool& Extract);
    void UnZip1Progress(TComponent* Sender, uint8_t ProgressByFile, uint8_t ProgressByArchive);
    void UnZip1End(TComponent* Sender, const std::string& FileName, bool CRC_PASS);
    // Progress of the FTP transfers, in bytes.
    void IdFTP1WorkBegin(TComponent* Sender, TWorkMode AWorkMode, int64_t AWorkCountMax);
    void IdFTP1Work(TComponent* Sender, TWorkMode AWorkMode, int64_t AWorkCount);
    void IdFTP1WorkEnd(TComponent* Sender, TWorkMode AWorkMode);

    // The text of the status line.
    std::string Status() const;

    // The "Tell a friend" mail body: the memo's lines, each ended by CR LF.
    std::string MemoText() const;

private:
    void CreateControls();
    void CreateComponents();
    void CreateMenu();
    void SetStatus(const std::string& Text);
    void ShowArchiveGauge();

    std::string FExeName;
    std::string FSettingsFileName;
    TServiceAccount FServiceAccount;
    std::unique_ptr<IUserDialogs> FDialogs;
    std::unique_ptr<TComponent> FComponents;  // owner of the non-visual components
    // A transfer's byte counts are shown shifted right by this much so that
    // they fit the gauge's range; -1 while the size is unknown.
    int FWorkShift = -1;
};

}  // namespace corvaline
