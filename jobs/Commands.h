// The backup and restore commands without a display: they drive the
// archive writer, the archive reader and the FTP client, and report what
// happens through a small display interface. The window implements that
// interface with its status line and gauge, the command line with stderr,
// so both run exactly the same steps.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "jobs/Account.h"
#include "jobs/Dialogs.h"
#include "net/IdComponent.h"
#include "net/RemoteStore.h"
#include "platform/Classes.h"

namespace corvaline {

class TIdFTP;
class TUnZip;
class TZip;

// A file the archive engine could not take or restore, and why.
struct TItemProblem {
    std::string FileName;
    std::string Message;
    bool Password = false;  // it failed for want of the right password
};

// What the commands need from whoever shows them.
class ICommandDisplay {
public:
    virtual ~ICommandDisplay() = default;
    // "Use network", "Use password" and the password as they stand now.
    // They are read whenever a step needs them.
    virtual bool UseNetwork() = 0;
    virtual bool UsePassword() = 0;
    virtual std::string PasswordText() = 0;
    // With a password, the backup is enciphered with AES-256 (WinZip AE-2)
    // instead of the traditional ZIP cipher. Off by default.
    virtual bool UseStrongEncryption() { return false; }
    // The one-line status text.
    virtual void ShowStatus(const std::string& Text) = 0;
    // The progress gauge: shown or hidden, its range 0..MaxValue
    // (MaxValue > 0), its position (drawn at once when it shows a new
    // percentage).
    virtual void ShowGauge(bool Visible) = 0;
    virtual void SetGaugeRange(int32_t MaxValue) = 0;
    virtual void SetGaugeProgress(int32_t Progress) = 0;
    // The two command buttons become usable.
    virtual void EnableCommands() = 0;
    // File choices and plain messages.
    virtual IUserDialogs& Dialogs() = 0;
    // The items a command could not take or restore, told once after the
    // command: by default one message listing them all under `Title`.
    virtual void ShowProblems(const std::string& Title, const std::vector<TItemProblem>& Items);
    // How this front end imports the browsers' bookmarks, as the status
    // line names it when there is nothing to back up.
    virtual std::string ImportHint() { return "corvaline-cli import"; }
};

// True when `Folder` holds a shortcut or link (*.url, *.lnk, any case)
// anywhere below it, as a backup would take it (hidden folders are left
// out, linked folders followed once).
bool HasFavorites(const std::string& Folder);

// The browser profiles with bookmarks on this account (below `Home`, ""
// for the user's home); 0 when none, or when looking fails.
size_t BrowserProfileCount(const std::string& Home = "");

// What the status line says when `Folder` has no favorites, offering the
// import: "No Favorites folder yet: 2 browser profiles found — <Hint>
// copies them" (`Lead` is what comes before the colon).
std::string ImportOffer(const std::string& Lead, size_t Profiles, const std::string& Hint);


// How a command ended.
enum TCommandResult : uint8_t {
    crDone,       // archive written (and uploaded) / entries restored
    crFailed,     // login refused, nothing packed, nothing restored
    crCancelled,  // the file dialog was cancelled, or Cancel was called
    crBusy,       // another command was running: nothing was started
    crPartial     // done, but favorites were left out or entries failed
};

// The name the archive is uploaded under before it takes the place of the
// previous backup, in the same remote folder.
inline constexpr const char* kRemoteUploadName = "qor.bak.part";

// What a network restore says when the server holds no backup.
inline constexpr const char* kNoBackupOnServer = "There is no backup on the server yet";

// The backups a server keeps beside qor.bak (TFavoritesCommands::
// KeepBackups): "qor-YYYYMMDD-HHMMSS.bak", the time of the backup in UTC.
std::string ServerBackupName(std::time_t When);
// True for exactly that pattern (so a name to restore from can name no
// other file and no path).
bool IsServerBackupName(const std::string& Name);

// The user's own folder for the temporary archive, with a trailing
// separator: $XDG_RUNTIME_DIR/corvaline/ when $XDG_RUNTIME_DIR is an
// absolute folder of this user; else "corvaline-UID" below `TempDir` when
// that is (or can be made) a folder of this user that no one else can
// enter; else a fresh private folder below `TempDir` (mkdtemp). Raises
// EFCreateError when none can be had.
std::string PrivateTempFolder(const std::string& TempDir);

// The lock file a run takes (flock) while it works on `Key`: "favorites:"
// and the Favorites folder's real path, or "server:HOST:PORT/USER" for the
// server copy that login reaches. It lies in the user's private folder below `TempDir`
// (see PrivateTempFolder), so every run of this user finds it.
std::string RunLockFile(const std::string& TempDir, const std::string& Key);

// The most a network restore downloads when the server does not say how
// big the backup is (TFavoritesCommands::MaxDownloadSize).
inline constexpr int64_t kDefaultMaxDownloadSize = int64_t{256} << 20;
// Room left free on the download's file system: a download that would eat
// into it is refused before it starts, or broken off.
inline constexpr int64_t kDownloadFreeSpaceReserve = int64_t{16} << 20;

class TFavoritesCommands : public TComponent {
public:
    explicit TFavoritesCommands(ICommandDisplay& ADisplay, TComponent* AOwner = nullptr);
    ~TFavoritesCommands() override;

    // The components, owned by this object.
    TZip* Zip1 = nullptr;
    TUnZip* UnZip1 = nullptr;
    TIdFTP* IdFTP1 = nullptr;
    TFileDialog OpenDialog1;
    TFileDialog SaveDialog1;

    std::string FavoritesPath;  // absolute, no trailing separator
    std::string TempDir;        // with a trailing separator
    std::string ArchiveName;    // the archive of the last command
    std::string NetAccount;     // "name-key"
    std::string Host = kServiceDomain;
    int Port = kServicePort;
    TDataMode Mode = dmAuto;    // how data connections are opened
    int Timeout = 0;            // seconds; 0 = the network layer's defaults
    TIdTLSPolicy TLS = tpOff;   // FTP over TLS (EffectiveTLSPolicy of the account)
    std::string TLSPinned;      // a pinned certificate, see TServiceAccount
    std::string TLSCAFile;      // trusted certificates; empty = the system's
    // A target URL (ftp, ftps, sftp, davs/https, dav/http) in place of the
    // service; empty: the service's FTP server (NetAccount, Host, Port).
    std::string Url;
    // The URL target's login password; empty: none (SSH keys, the agent).
    std::string UrlPassword;
    // SSH: the host key's pinned fingerprint ("SHA256:..."); empty: the
    // known-hosts file.
    std::string HostKeyPin;
    // dav:// and http:// targets (no TLS) are used only with this set.
    bool AllowInsecure = false;
    // Takes the account store's target, login and trust settings.
    void UseAccount(const TServiceAccount& Account);
    // Made in place of the store the target names (tests); null: none.
    std::function<std::unique_ptr<IRemoteStore>()> StoreFactory;
    // A network backup also keeps this many backups on the server as
    // ServerBackupName (the newest beside qor.bak, older ones beyond the
    // number removed once the new one is verified); 0: only qor.bak.
    int KeepBackups = 0;
    // A network restore downloads this server backup in place of qor.bak
    // (it must pass IsServerBackupName); empty: qor.bak.
    std::string RestoreFrom;
    // The last login was encrypted (the caller marks the account's TLSUsed).
    bool LoginUsedTLS = false;
    // A network restore downloads at most this many bytes when the server
    // announces no size (and never more than it announces, nor more than
    // the free space, less kDownloadFreeSpaceReserve); 0 = no limit but
    // the free space.
    int64_t MaxDownloadSize = kDefaultMaxDownloadSize;
    // Transfers that move fewer than LowSpeedBytes per second over
    // LowSpeedSeconds are broken off (0 = Timeout, else 60 s); 0 bytes =
    // no low-speed limit.
    int64_t LowSpeedBytes = 1024;
    int LowSpeedSeconds = 0;
    // Another run of this user working on the same Favorites folder or the
    // same server copy holds a lock: a command waits for it this long
    // (saying so, and can be cancelled), then gives up without doing
    // anything.
    int LockWaitSeconds = 600;

    // A Favorites folder without a shortcut or link (or none at all) is
    // not backed up: the status line says so and offers the import, and
    // no archive is written or replaced (crFailed, Count() 0).
    // Backs the *.url and *.lnk files of FavoritesPath up into one archive:
    // a file chosen in SaveDialog1, or "tmp.zip" in a private folder
    // uploaded as kRemoteUploadName and renamed to "qor.bak" once the
    // server has it whole. An existing archive (local or on the server) is
    // replaced only by a complete new one. Files left out are listed after
    // the command (crPartial). Exceptions of the upload (and a missing
    // Favorites folder) leave the call; a refused login does not.
    TCommandResult Backup();
    // Restores the *.url and *.lnk entries of an archive (chosen in
    // OpenDialog1, or "qor.bak" downloaded into "tmp.zip") into
    // FavoritesPath. crFailed (after "Restore failure !" and the message
    // "Password is invalid !") when no entry passed its checksum, or when
    // entries failed for their password and none that needed it passed.
    // An archive without a readable directory is restored only when the
    // user agrees (Dialogs().Confirm), and never counts as done. Entries
    // that failed are listed after the command (crPartial). Exceptions of
    // the download leave the call.
    TCommandResult Restore();
    // Logs in and lists qor.bak and the server backups (ServerBackupName),
    // newest first: crDone, or crFailed when the login or the listing
    // failed (LoginError, or the exception leaves the call).
    TCommandResult ListServerBackups(std::vector<TRemoteFile>& Backups);

    // True while Backup or Restore runs; a call of either meanwhile starts
    // nothing (the archive engine and the cipher keep process-wide state).
    bool Running() const { return FRunning; }
    // Stops the running command as soon as it can: the archive operation is
    // cancelled, a transfer is aborted, a login is broken off; no further
    // step runs. Nothing happens when no command runs.
    void Cancel();
    bool Cancelled() const { return FCancelled; }
    // Files packed, or entries restored (that passed their checksum), by the
    // last command; -1 when it ended before the archive step (login
    // refused, dialog cancelled).
    int Count() const { return FCount; }
    // What the last command could not take or restore.
    const std::vector<TItemProblem>& Problems() const { return FProblems; }
    // Why the last login failed (the network layer's message), or "".
    const std::string& LoginError() const { return FLoginError; }
    // The last login was refused because the server's certificate is not
    // the pinned one (an impostor, or a renewed certificate).
    bool LoginPinMismatch() const { return FLoginPinMismatch; }
    // The protocol of the last login ("FTP", "SFTP", "WebDAV") and the
    // server's identity it saw (certificate or host key fingerprint).
    const std::string& LoginProtocol() const { return FProtocol; }
    const std::string& LoginFingerprint() const { return FLoginFingerprint; }
    // The server the commands reach, for messages: Host, or the URL's.
    std::string TargetName() const;
    // The server's reply when the last restore found no backup there.
    const std::string& ServerReply() const { return FServerReply; }
    // The last restore's archive had no readable directory.
    bool Damaged() const { return FDamaged; }
    // The working archive of a network command: "tmp.zip" in a folder of
    // this object's own ("run-PID-XXXXXX" in PrivateTempFolder, made on
    // first use, removed with the object; those of dead processes are
    // removed when a new one is made).
    std::string TempArchiveName();

    // What the components' events show (wired by the constructor).
    void Zip1Begin(TComponent* Sender, const std::string& FileName, int32_t Count, bool& Extract);
    void Zip1Progress(TComponent* Sender, uint8_t ProgressByFile, uint8_t ProgressByArchive);
    void Zip1End(TComponent* Sender, const std::string& FileName, bool CRC_PASS);
    void UnZip1Begin(TComponent* Sender, const std::string& FileName, int32_t Count,
                     bool& Extract);
    void UnZip1Progress(TComponent* Sender, uint8_t ProgressByFile, uint8_t ProgressByArchive);
    void UnZip1End(TComponent* Sender, const std::string& FileName, bool CRC_PASS);
    void IdFTP1WorkBegin(TComponent* Sender, TWorkMode AWorkMode, int64_t AWorkCountMax);
    void IdFTP1Work(TComponent* Sender, TWorkMode AWorkMode, int64_t AWorkCount);
    void IdFTP1WorkEnd(TComponent* Sender, TWorkMode AWorkMode);

private:
    enum TStep : uint8_t { stIdle, stLogin, stCompress, stTransfer, stExtract };
    class TRun;

    void CheckFolders(bool Network) const;
    bool Login();
    std::unique_ptr<IRemoteStore> MakeStore();
    void EndStore();
    void Upload();
    void KeepServerBackup();
    void PruneServerBackups(const std::string& Newest);
    bool Download();
    void ShowArchiveGauge();
    void AddProblem(const std::string& FileName, const std::string& ExtendedMsg, int ECode);
    void UnZip1CorruptZipHeader(bool& Cancel);

    ICommandDisplay& FDisplay;
    bool FRunning = false;
    bool FCancelled = false;
    TStep FStep = stIdle;
    int FCount = -1;
    // A transfer's byte counts are shown shifted right by this much so that
    // they fit the gauge's 32-bit range; -1 while the size is unknown.
    int FWorkShift = -1;
    // The file the reader is writing, and whether it existed before.
    std::string FEntryFile;
    bool FEntryFileExisted = false;
    int FRestored = 0;  // entries of this restore that passed their check
    std::vector<TItemProblem> FProblems;
    std::string FLoginError;
    bool FLoginPinMismatch = false;
    std::string FServerReply;
    bool FDamaged = false;
    std::string FProtocol = "FTP";
    std::string FLoginFingerprint;
    // The store of the running command (the FTP one drives IdFTP1); the
    // mutex guards swapping it against Cancel (from another thread, or
    // from a window handler run inside a wait, hence recursive).
    std::unique_ptr<IRemoteStore> FStore;
    bool FStoreIsFtp = false;
    std::recursive_mutex FStoreMutex;
    // What went wrong with the server's history after qor.bak was placed.
    std::vector<TItemProblem> FHistoryProblems;
    std::string FPrivateFolder;  // chosen once per run
    // This object's own working folder inside FPrivateFolder (removed with
    // it): two runs never share a working file.
    std::string FRunFolder;
    std::vector<int> FLocks;  // the lock files this command holds
    void Lock(const std::string& Key, const std::string& What);
    void LockFor(bool Network);
    std::string ServerKey() const;
    void Unlock();
};

// The lines of a text (CR LF, LF or CR breaks) as a string list; an empty
// text gives an empty list.
TStringList TextToLines(const std::string& Text);

}  // namespace corvaline
