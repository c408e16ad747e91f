// The main window: two commands (back up and restore the Favorites
// folder), their options, the progress gauge and the status line, and a
// small menu.
#pragma once

#include <QMainWindow>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "jobs/Account.h"
#include "jobs/Commands.h"
#include "jobs/Dialogs.h"
#include "net/IdComponent.h"

class QAction;
class QCheckBox;
class QCloseEvent;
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
class TUnZip;
class TZip;

class TMainForm : public QMainWindow, public ICommandDisplay {
    Q_OBJECT

    // The backup and restore commands with their components; the window is
    // their display. Declared first: the members below refer to it.
    TFavoritesCommands FCommands{*this};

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
    QAction* NetworkAccount1 = nullptr;  // "Network account…"
    QAction* StrongEncryption1 = nullptr;  // check item "Strong encryption (AES-256)"
    QAction* FavoritesFolder1 = nullptr;   // "Favorites folder…"
    QAction* ImportBookmarks1 = nullptr;   // "Import bookmarks…"
    QAction* ExportFavorites1 = nullptr;   // "Export favorites…"
    QAction* ScheduleBackups1 = nullptr;   // "Schedule backups…"
    QAction* Exit1 = nullptr;
    QMenu* Help1 = nullptr;
    QAction* Help2 = nullptr;
    QAction* About1 = nullptr;             // "About Corvaline…"
    TFileDialog& OpenDialog1 = FCommands.OpenDialog1;
    TFileDialog& SaveDialog1 = FCommands.SaveDialog1;

    // Components, owned by the window and destroyed with it.
    TZip* const Zip1 = FCommands.Zip1;
    TUnZip* const UnZip1 = FCommands.UnZip1;
    TIdFTP* const IdFTP1 = FCommands.IdFTP1;
    TIdAntiFreeze* IdAntiFreeze1 = nullptr;

    // Filled by FormCreate (ArchiveName by every command).
    std::string& FavoritesPath = FCommands.FavoritesPath;  // no trailing separator
    std::string& TempDir = FCommands.TempDir;              // with a trailing separator
    std::string& ArchiveName = FCommands.ArchiveName;
    std::string& NetAccount = FCommands.NetAccount;        // "name-key"

    // The commands behind the two buttons.
    TFavoritesCommands& Commands() { return FCommands; }

    // Where the service is reached (from the account store).
    const TServiceAccount& ServiceAccount() const { return FServiceAccount; }
    const std::string& SettingsFileName() const { return FSettingsFileName; }

    // The file dialogs and message boxes the commands use; replaceable so
    // that a test can answer them.
    IUserDialogs& Dialogs() override { return *FDialogs; }
    void SetDialogs(std::unique_ptr<IUserDialogs> Value) { FDialogs = std::move(Value); }

    // Sees every text the status line shows, in order.
    std::function<void(const std::string&)> OnStatusChange;

    void FormCreate(QObject* Sender);
    void FormDestroy(QObject* Sender);
    void CheckBox2Click(QObject* Sender);
    void Exit1Click(QObject* Sender);
    void Help2Click(QObject* Sender);
    void Tellafriend1Click(QObject* Sender);
    // The program's name and version, and what it does.
    void About1Click(QObject* Sender);
    // Shows the account dialog; a saved account is used from the next
    // command on. Nothing while a command runs.
    void NetworkAccount1Click(QObject* Sender);
    // Chooses the Favorites folder that backups take and restores fill;
    // remembered in the settings at once.
    void FavoritesFolder1Click(QObject* Sender);
    // Lists the browsers' profiles found (a bookmark file is asked for
    // when there is none), imports the ticked ones into the Favorites
    // folder and shows what was written, already there, or failed.
    void ImportBookmarks1Click(QObject* Sender);
    // Writes the Favorites tree as a bookmarks.html chosen in a dialog.
    void ExportFavorites1Click(QObject* Sender);
    // Daily, weekly or no backups through a systemd user timer.
    void ScheduleBackups1Click(QObject* Sender);
    // Starts the mail program with a ready-made mail, without waiting for
    // it; false when there is none or it gave up at once.
    bool ComposeMail(const std::string& Subject, const std::string& Body);

    // The addresses from the settings (or their defaults).
    const std::string& HelpPageUrl() const { return FHelpPageUrl; }
    const std::string& DownloadPageUrl() const { return FDownloadPageUrl; }
    const std::string& DirectDownloadUrl() const { return FDirectDownloadUrl; }
    // The corvaline-cli a scheduled backup runs: beside this program, in
    // the build tree's tools/, or on the PATH; "" when none is found.
    std::string CliProgram() const;
    // The two commands; a click while one of them runs starts nothing.
    void btnBackupClick(QObject* Sender);
    void btnRestoreClick(QObject* Sender);

    // The components' events (the commands handle them and show the result
    // through this window). Progress of the archive components: begin and
    // end of every entry, and the percentage of the whole job in between.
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

    // The whole text of the status line (the line itself may show it
    // elided).
    std::string Status() const;

    // The "Tell a friend" mail body: the memo's lines, each ended by CR LF.
    std::string MemoText() const;

    // What the commands show, on the status line and the gauge.
    bool UseNetwork() override;
    bool UsePassword() override;
    std::string PasswordText() override;
    bool UseStrongEncryption() override;
    void ShowStatus(const std::string& Text) override;
    void ShowGauge(bool Visible) override;
    void SetGaugeRange(int32_t MaxValue) override;
    void SetGaugeProgress(int32_t Progress) override;
    void EnableCommands() override;
    std::string ImportHint() override;

protected:
    // Closing the window while a command runs stops the command; its
    // objects stay alive until it has returned.
    void closeEvent(QCloseEvent* Event) override;

private:
    // What a command takes from the window when it starts and uses until
    // it ends, whatever happens to the controls meanwhile.
    struct TCommandSettings {
        bool Network = false;
        bool Password = false;
        bool Strong = false;
        std::string PasswordText;
    };

    void CreateControls();
    void CreateComponents();
    void CreateMenu();
    // After a login over TLS under auto: the account requires TLS from now
    // on (stored).
    void RememberTLS();
    // The command fields from FServiceAccount.
    void UseServiceAccount();
    void SetStatus(const std::string& Text);
    void SetMemoText();
    // The status line's offer to import when the Favorites folder holds
    // nothing yet and a browser profile was found.
    void OfferImport();
    void WriteFavoritesSetting();
    template <typename Command>
    void RunCommand(Command&& Run);
    // The controls and menu items that change a command's settings or open
    // a dialog (which would hold the command up) are usable only between
    // commands.
    void EnableSettingControls(bool Enabled);
    // What the status line and a message say once a command has ended.
    void ReportResult(TCommandResult Result, const char* Name);
    // Lays the status line out for its text: wrapped over the free lines
    // above it while the gauge is hidden, else one line; what still does
    // not fit is elided.
    void LayoutStatus();

    std::string FExeName;
    std::string FSettingsFileName;
    std::string FHelpPageUrl = kHelpPageUrl;
    std::string FDownloadPageUrl = kDownloadPageUrl;
    std::string FDirectDownloadUrl = kDirectDownloadUrl;
    TServiceAccount FServiceAccount;
    std::unique_ptr<IUserDialogs> FDialogs;
    std::unique_ptr<TComponent> FComponents;  // owner of the anti-freeze
    std::optional<TCommandSettings> FRunSettings;  // while a command runs
    std::string FStatus;                           // the status line's whole text
};

}  // namespace corvaline
