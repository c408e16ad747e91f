#include "jobs/Commands.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <thread>
#include <set>
#include <utility>

#include "archive/core/Err_msgs.h"
#include "archive/core/Qblfilescan.h"
#include "archive/reader/Qblunzip.h"
#include "archive/writer/Qblzip.h"
#include "bookmarks/BrowserImport.h"
#include "net/FtpStore.h"
#include "net/IdException.h"
#include "net/IdFTP.h"
#include "platform/FileSys.h"

namespace corvaline {

namespace {

const char* const kZipFilter = "ZIP file|*.zip";
// The network layer's own defaults, put back when no time-out is set.
constexpr int kDefaultConnectTimeoutMs = 30000;
constexpr int kDefaultReadTimeoutMs = 60000;

// Anything under that name, a dangling link included.
bool PathExists(const std::string& Path) {
    struct stat st {};
    return ::lstat(Path.c_str(), &st) == 0;
}

// The archive is built under a name of its own beside the target and
// replaces the target only once it is complete.
std::string NewSiblingName(const std::string& Target) {
    static std::atomic<unsigned> counter{0};
    std::string name;
    do {
        name = Target + ".new-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
    } while (PathExists(name));
    return name;
}

// A folder of this user's that no one else can enter (made so when it is
// ours but open); false for anything else: another user's folder, a link,
// a file.
bool OwnPrivateFolder(const std::string& Folder) {
    struct stat st {};
    if (::lstat(Folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
        return false;
    return (st.st_mode & 077) == 0 || ::chmod(Folder.c_str(), 0700) == 0;
}

int64_t SizeOfFile(const std::string& Path) {
    struct stat st {};
    return ::stat(Path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

// The reader's and writer's way of saying that the password was the
// trouble.
bool IsPasswordError(const std::string& ExtendedMsg, int ECode) {
    return ECode == ecInvalidPassword || (ECode == ecEventNotAssigned && ExtendedMsg == "OnGetPassword");
}

std::string ListProblems(const std::string& Title, const std::vector<TItemProblem>& Items) {
    std::string text = Title;
    for (const TItemProblem& p : Items)
        text += "\n" + (p.FileName.empty() ? p.Message : p.FileName + ": " + p.Message);
    return text;
}

// Bytes free for this user on the file system of `Folder`; -1 when unknown.
int64_t FreeSpace(const std::string& Folder) {
    struct statvfs vfs {};
    if (::statvfs(Folder.c_str(), &vfs) != 0) return -1;
    return static_cast<int64_t>(vfs.f_bavail) * static_cast<int64_t>(vfs.f_frsize);
}

// A name for a lock that every build of the program agrees on (FNV-1a).
std::string KeyHash(const std::string& Key) {
    uint64_t h = 14695981039346656037ull;
    for (unsigned char c : Key) {
        h ^= c;
        h *= 1099511628211ull;
    }
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
    return hex;
}

// Removes a working folder of ours: its files, then the folder.
void RemoveRunFolder(const std::string& Folder) {
    if (DIR* d = ::opendir(Folder.c_str())) {
        while (dirent* e = ::readdir(d)) {
            const std::string name = e->d_name;
            if (name != "." && name != "..") ::unlink((Folder + "/" + name).c_str());
        }
        ::closedir(d);
    }
    ::rmdir(Folder.c_str());
}

// The working folders ("run-PID-XXXXXX") of runs whose process is gone.
void RemoveDeadRunFolders(const std::string& Private) {
    DIR* d = ::opendir(Private.c_str());
    if (!d) return;
    std::vector<std::string> dead;
    while (dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name.rfind("run-", 0) != 0) continue;
        const long pid = std::strtol(name.c_str() + 4, nullptr, 10);
        if (pid <= 0 || pid == ::getpid()) continue;
        if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) dead.push_back(Private + name);
    }
    ::closedir(d);
    for (const std::string& f : dead) RemoveRunFolder(f);
}

}  // namespace

// The user's temporary folder is usually shared by every user: "tmp.zip"
// holds the user's favorites and must be neither readable by others nor
// replaceable by them, and another user must not be able to block it by
// taking its name first.
std::string PrivateTempFolder(const std::string& TempDir) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && *runtime == '/' && OwnPrivateFolder(ExcludeTrailingPathDelimiter(runtime))) {
        const std::string folder = IncludeTrailingPathDelimiter(runtime) + "corvaline";
        ::mkdir(folder.c_str(), 0700);
        if (OwnPrivateFolder(folder)) return folder + "/";
    }
    const std::string base = IncludeTrailingPathDelimiter(TempDir);
    const std::string usual = base + "corvaline-" + std::to_string(::geteuid());
    ::mkdir(usual.c_str(), 0700);
    if (OwnPrivateFolder(usual)) return usual + "/";
    // Someone else holds the usual name: a fresh folder of our own.
    std::string pattern = usual + "-XXXXXX";
    if (::mkdtemp(pattern.data()) && OwnPrivateFolder(pattern)) return pattern + "/";
    throw EFCreateError("Cannot create file " + usual + "/" + kTempArchiveName);
}

std::string RunLockFile(const std::string& TempDir, const std::string& Key) {
    return PrivateTempFolder(TempDir.empty() ? std::string("/tmp/") : TempDir) + "lock-" + KeyHash(Key);
}

namespace {

// Stops at the first favorite; `seen` keeps a linked folder from being
// walked twice (or forever).
bool FindFavorite(const std::string& Dir, std::set<std::pair<dev_t, ino_t>>& seen, int depth) {
    struct stat st {};
    if (depth > 64 || ::stat(Dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    if (!seen.emplace(st.st_dev, st.st_ino).second) return false;
    TSearchRec sr;
    std::vector<std::string> folders;
    for (int r = FindFirst(IncludeTrailingPathDelimiter(Dir) + "*", faAnyFile, sr); r == 0; r = FindNext(sr)) {
        if (sr.Name == "." || sr.Name == "..") continue;
        if (sr.Attr & faDirectory) {
            if ((sr.Attr & faHidden) == 0) folders.push_back(IncludeTrailingPathDelimiter(Dir) + sr.Name);
        } else if (MatchesMask(sr.Name, "*.url") || MatchesMask(sr.Name, "*.lnk")) {
            FindClose(sr);
            return true;
        }
    }
    FindClose(sr);
    for (const std::string& f : folders)
        if (FindFavorite(f, seen, depth + 1)) return true;
    return false;
}

}  // namespace

bool HasFavorites(const std::string& Folder) {
    std::set<std::pair<dev_t, ino_t>> seen;
    return !Folder.empty() && FindFavorite(Folder, seen, 0);
}

size_t BrowserProfileCount(const std::string& Home) {
    try {
        return bookmarks::FindBrowserSources("", Home).size();
    } catch (...) {
        return 0;  // only an offer depends on it
    }
}

std::string ImportOffer(const std::string& Lead, size_t Profiles, const std::string& Hint) {
    if (Profiles == 0) return Lead + " \u2014 " + Hint + " brings bookmarks in";
    return Lead + ": " + std::to_string(Profiles) + (Profiles == 1 ? " browser profile" : " browser profiles") +
           " found \u2014 " + Hint + " copies them";
}

void ICommandDisplay::ShowProblems(const std::string& Title, const std::vector<TItemProblem>& Items) {
    Dialogs().ShowMessage(ListProblems(Title, Items));
}

std::string ServerBackupName(std::time_t When) {
    std::tm tm {};
    ::gmtime_r(&When, &tm);
    char name[32];
    std::strftime(name, sizeof name, "qor-%Y%m%d-%H%M%S.bak", &tm);
    return name;
}

bool IsServerBackupName(const std::string& Name) {
    // qor-YYYYMMDD-HHMMSS.bak
    static const std::string shape = "qor-########-######.bak";
    if (Name.size() != shape.size()) return false;
    for (size_t i = 0; i < shape.size(); ++i)
        if (shape[i] == '#' ? !std::isdigit(static_cast<unsigned char>(Name[i])) : Name[i] != shape[i])
            return false;
    return true;
}

TStringList TextToLines(const std::string& Text) {
    TStringList lines;
    size_t start = 0;
    while (start < Text.size()) {
        size_t end = Text.find_first_of("\r\n", start);
        if (end == std::string::npos) end = Text.size();
        lines.Add(Text.substr(start, end - start));
        if (end < Text.size() && Text[end] == '\r' && end + 1 < Text.size() && Text[end + 1] == '\n')
            ++end;
        start = end + 1;
    }
    return lines;
}

// Marks a command as running for its lifetime, whichever way it ends.
class TFavoritesCommands::TRun {
public:
    explicit TRun(TFavoritesCommands& c) : FCommands(c) {
        FCommands.FRunning = true;
        FCommands.FCancelled = false;
        FCommands.FStep = stIdle;
        FCommands.FCount = -1;
        FCommands.FProblems.clear();
        FCommands.FLoginError.clear();
        FCommands.FLoginPinMismatch = false;
        FCommands.FServerReply.clear();
        FCommands.FDamaged = false;
        FCommands.FLoginFingerprint.clear();
        FCommands.FHistoryProblems.clear();
    }
    ~TRun() {
        FCommands.EndStore();
        FCommands.Unlock();
        FCommands.FRunning = false;
        FCommands.FStep = stIdle;
    }
    TRun(const TRun&) = delete;
    TRun& operator=(const TRun&) = delete;

private:
    TFavoritesCommands& FCommands;
};

TFavoritesCommands::TFavoritesCommands(ICommandDisplay& ADisplay, TComponent* AOwner)
    : TComponent(AOwner), FDisplay(ADisplay) {
    OpenDialog1 = TFileDialog{fdkOpen, kZipFilter, "*.zip", {}};
    SaveDialog1 = TFileDialog{fdkSave, kZipFilter, "", {}};

    Zip1 = CreateOwned<TZip>(this);
    Zip1->SetName("Zip1");
    Zip1->SetArcType(atZip);
    Zip1->SetCompressMethod(cmDeflate);
    Zip1->SetDefaultExt(".zip");
    Zip1->SetSwitch(swAdd);
    Zip1->SetAttributes(TqblFileAttrs{fsZeroAttr, fsReadOnly, fsHidden, fsSysFile, fsVolumeID,
                                      fsDirectory, fsArchive, fsCompressed, fsEncrypted});
    Zip1->SetAttributesEx(TqblFileAttrs{});
    Zip1->SetDeleteOptions(doAllowUndo);
    Zip1->OnBegin = [this](TComponent* Sender, const std::string& FileName, int Count,
                           bool& Extract) { Zip1Begin(Sender, FileName, Count, Extract); };
    Zip1->OnProgress = [this](TComponent* Sender, uint8_t ByFile, uint8_t ByArchive) {
        Zip1Progress(Sender, ByFile, ByArchive);
    };
    Zip1->OnEnd = [this](TComponent* Sender, const std::string& FileName, bool CRC_PASS) {
        Zip1End(Sender, FileName, CRC_PASS);
    };
    auto onError = [this](TComponent*, const std::string& FileName, const std::string& ExtendedMsg,
                          const std::string&, int ECode) { AddProblem(FileName, ExtendedMsg, ECode); };
    Zip1->OnError = onError;

    UnZip1 = CreateOwned<TUnZip>(this);
    UnZip1->SetName("UnZip1");
    UnZip1->SetCpuType(cptAuto);
    UnZip1->SetCreateStoredDirs(true);
    UnZip1->OnBegin = [this](TComponent* Sender, const std::string& FileName, int Count,
                             bool& Extract) { UnZip1Begin(Sender, FileName, Count, Extract); };
    UnZip1->OnProgress = [this](TComponent* Sender, uint8_t ByFile, uint8_t ByArchive) {
        UnZip1Progress(Sender, ByFile, ByArchive);
    };
    UnZip1->OnEnd = [this](TComponent* Sender, const std::string& FileName, bool CRC_PASS) {
        UnZip1End(Sender, FileName, CRC_PASS);
    };
    UnZip1->OnError = onError;
    UnZip1->OnCorruptZipHeader = [this](TComponent*, THeaderTypeState, bool& Cancel) {
        UnZip1CorruptZipHeader(Cancel);
    };

    IdFTP1 = CreateOwned<TIdFTP>(this);
    IdFTP1->SetName("IdFTP1");
    IdFTP1->SetPort(kServicePort);
    IdFTP1->OnWorkBegin = [this](TComponent* Sender, TWorkMode Mode, int64_t Max) {
        IdFTP1WorkBegin(Sender, Mode, Max);
    };
    IdFTP1->OnWork = [this](TComponent* Sender, TWorkMode Mode, int64_t Count) {
        IdFTP1Work(Sender, Mode, Count);
    };
    IdFTP1->OnWorkEnd = [this](TComponent* Sender, TWorkMode Mode) { IdFTP1WorkEnd(Sender, Mode); };
}

TFavoritesCommands::~TFavoritesCommands() {
    Unlock();
    if (!FRunFolder.empty()) RemoveRunFolder(FRunFolder);
}

// Waits (cancellable, saying so) for the lock on `Key`, then holds it until
// the command ends. Raises when the wait runs out.
void TFavoritesCommands::Lock(const std::string& Key, const std::string& What) {
    // Without a private folder for the lock file the run goes on unlocked,
    // as it always did; only a run that holds the lock stops it.
    std::string file;
    try {
        file = RunLockFile(TempDir, Key);
    } catch (const Exception&) {
        return;
    }
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(LockWaitSeconds);
    bool told = false;
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK && errno != EINTR) break;  // no locks here: go on unlocked
        if (FCancelled) {
            ::close(fd);
            return;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            ::close(fd);
            throw Exception("Another Corvaline backup or restore is using " + What +
                            ": nothing was done (waited " + std::to_string(LockWaitSeconds) + " s).");
        }
        if (!told) {
            FDisplay.ShowStatus("Waiting for another Corvaline backup or restore using " + What + "...");
            told = true;
        }
        Application->ProcessMessages();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    FLocks.push_back(fd);
}

void TFavoritesCommands::Unlock() {
    for (int fd : FLocks) ::close(fd);
    FLocks.clear();
}

// ------------------------------------------------------------ the commands

// The commands scan and write below FavoritesPath: it must be a real,
// absolute folder (an empty path would make the scan start at the root).
void TFavoritesCommands::CheckFolders(bool Network) const {
    if (FavoritesPath.empty() || FavoritesPath[0] != PathDelim || !DirectoryExists(FavoritesPath))
        throw Exception("The Favorites folder cannot be found" +
                        (FavoritesPath.empty() ? std::string() : ": " + FavoritesPath));
    if (Network && (TempDir.empty() || !DirectoryExists(TempDir)))
        throw Exception("The temporary folder cannot be found" +
                        (TempDir.empty() ? std::string() : ": " + TempDir));
}

// "tmp.zip" in a folder of this object's own inside the private folder, so
// that two runs (the window and a scheduled job) never write, upload or
// restore each other's file.
std::string TFavoritesCommands::TempArchiveName() {
    if (FPrivateFolder.empty() || !OwnPrivateFolder(ExcludeTrailingPathDelimiter(FPrivateFolder))) {
        FPrivateFolder = PrivateTempFolder(TempDir);
        FRunFolder.clear();
    }
    if (FRunFolder.empty() || !OwnPrivateFolder(FRunFolder)) {
        RemoveDeadRunFolders(FPrivateFolder);
        std::string pattern = FPrivateFolder + "run-" + std::to_string(::getpid()) + "-XXXXXX";
        if (!::mkdtemp(pattern.data()))
            throw EFCreateError("Cannot create file " + pattern + "/" + kTempArchiveName + ". " +
                                SysErrorMessage(errno));
        FRunFolder = pattern;
    }
    return FRunFolder + "/" + kTempArchiveName;
}

// The key of the server copy this account reaches.
std::string TFavoritesCommands::ServerKey() const {
    if (!Url.empty()) {
        TRemoteTarget target;
        std::string error;
        // The URL holds no secret (the parser refuses one).
        return "server:" + (ParseRemoteUrl(Url, target, error) ? target.Url : Url);
    }
    TServiceAccount account;
    account.Account = NetAccount;
    account.Host = Host;
    account.Port = Port;
    const TFtpLogin login = MakeFtpLogin(account);
    return "server:" + login.Host + ":" + std::to_string(login.Port) + "/" + login.User;
}

// Locks what the command works on: the Favorites folder and, over the
// network, the server copy (always in this order).
void TFavoritesCommands::LockFor(bool Network) {
    char real[PATH_MAX];
    const std::string folder = ::realpath(FavoritesPath.c_str(), real) ? std::string(real) : FavoritesPath;
    Lock("favorites:" + folder, "the Favorites folder " + FavoritesPath);
    if (Network && !FCancelled) Lock(ServerKey(), "the backup on " + TargetName());
}

void TFavoritesCommands::AddProblem(const std::string& FileName, const std::string& ExtendedMsg,
                                    int ECode) {
    // An empty Favorites folder is no failure of an item (the command
    // tells it in its own way).
    if (ECode == ecNothingToDo) return;
    TItemProblem problem;
    problem.FileName = FileName;
    problem.Message = LoadStr(ECode);
    if (problem.Message.empty()) problem.Message = "error " + std::to_string(ECode);
    if (!ExtendedMsg.empty() && ExtendedMsg != "0" && ExtendedMsg != FileName)
        problem.Message += FileName.empty() ? ": " + ExtendedMsg : " (" + ExtendedMsg + ")";
    problem.Password = IsPasswordError(ExtendedMsg, ECode);
    FProblems.push_back(problem);
}

// The archive has no readable directory (a cut download, a damaged
// file): only the entries found by walking it can be restored, and only
// the user can say whether that is wanted.
void TFavoritesCommands::UnZip1CorruptZipHeader(bool& Cancel) {
    FDamaged = true;
    FDisplay.ShowStatus("The backup is damaged!");
    Cancel = !FDisplay.Dialogs().Confirm(
        "The backup is damaged: its directory is missing or unreadable (a cut download or "
        "upload?).\nRestore only the entries that pass their checks?");
}

void TFavoritesCommands::UseAccount(const TServiceAccount& Account) {
    NetAccount = Account.Account;
    Host = Account.Host;
    Port = Account.Port;
    Mode = Account.Mode;
    Timeout = Account.Timeout;
    TLS = EffectiveTLSPolicy(Account);
    TLSPinned = Account.Fingerprint;
    TLSCAFile = Account.CAFile;
    Url = Account.Url;
    UrlPassword = Account.Password;
    HostKeyPin = Account.HostKey;
    AllowInsecure = Account.AllowInsecure;
}

std::string TFavoritesCommands::TargetName() const {
    TRemoteTarget target;
    std::string error;
    if (!Url.empty() && ParseRemoteUrl(Url, target, error)) return target.Host;
    return Host;
}

// The store the target names. The FTP client is set up as the service's
// (or the ftp:// URL's) login asks, whichever store is used.
std::unique_ptr<IRemoteStore> TFavoritesCommands::MakeStore() {
    IdFTP1->SetPassive(Mode != dmActive);
    IdFTP1->SetPassiveFallback(Mode == dmAuto);
    IdFTP1->SetConnectTimeout(Timeout > 0 ? Timeout * 1000 : kDefaultConnectTimeoutMs);
    IdFTP1->SetReadTimeout(Timeout > 0 ? Timeout * 1000 : kDefaultReadTimeoutMs);
    const int lowSpeedSeconds = LowSpeedSeconds > 0 ? LowSpeedSeconds
                                : Timeout > 0        ? Timeout
                                                     : kDefaultReadTimeoutMs / 1000;
    IdFTP1->SetLowSpeedLimit(LowSpeedBytes, lowSpeedSeconds);
    FProtocol = "FTP";
    FStoreIsFtp = false;
    if (StoreFactory) return StoreFactory();
    if (Url.empty()) {
        TServiceAccount account;
        account.Account = NetAccount;
        account.Host = Host;
        account.Port = Port;
        const TFtpLogin login = MakeFtpLogin(account);
        IdFTP1->SetHost(login.Host);
        IdFTP1->SetPort(login.Port);
        IdFTP1->SetUser(login.User);
        IdFTP1->SetPassword(login.Password);
        IdFTP1->SetTLSPolicy(TLS);
        IdFTP1->SetTLSPinned(TLSPinned);
        IdFTP1->SetTLSCAFile(TLSCAFile);
        FStoreIsFtp = true;
        return std::make_unique<TFtpStore>(*IdFTP1);
    }
    TServiceAccount account;
    account.Url = Url;
    account.Password = UrlPassword;
    account.HostKey = HostKeyPin;
    account.Fingerprint = TLSPinned;
    account.CAFile = TLSCAFile;
    account.AllowInsecure = AllowInsecure;
    account.TLS = TLS;
    account.Timeout = Timeout;
    // The same waits as the FTP client's.
    TRemoteOptions options = RemoteOptionsFor(account);
    options.ConnectTimeoutMs = IdFTP1->ConnectTimeout();
    options.ReadTimeoutMs = IdFTP1->ReadTimeout();
    options.LowSpeedBytes = LowSpeedBytes;
    options.LowSpeedSeconds = lowSpeedSeconds;
    std::unique_ptr<IRemoteStore> store = MakeUrlStore(account, *IdFTP1, FProtocol, options);
    FStoreIsFtp = FProtocol == "FTP";
    return store;
}

// Ends the command's session with a store of its own; the FTP client's
// stays as it always did (the window logs it out after each command).
void TFavoritesCommands::EndStore() {
    std::unique_ptr<IRemoteStore> done;
    {
        std::lock_guard<std::recursive_mutex> lock(FStoreMutex);
        if (FStore && !FStoreIsFtp) done = std::move(FStore);
    }
    if (done) done->Disconnect();
}

// Logs in afresh from the account text (or the URL target). False (after
// "FTP disconnected!", or the protocol's word) when the login fails for
// whatever reason.
bool TFavoritesCommands::Login() {
    {
        std::unique_ptr<IRemoteStore> old;
        {
            std::lock_guard<std::recursive_mutex> lock(FStoreMutex);
            old = std::move(FStore);
        }
        if (old) old->Disconnect();
    }
    if (IdFTP1->Connected()) IdFTP1->Disconnect();
    IdFTP1->Quit();
    LoginUsedTLS = false;
    std::unique_ptr<IRemoteStore> store;
    try {
        store = MakeStore();
    } catch (const Exception& e) {
        FLoginError = e.Message;
        FDisplay.ShowStatus(FProtocol + " disconnected!");
        return false;
    }
    store->OnDownloadSize = nullptr;
    if (!FStoreIsFtp) {
        // The FTP client's work events are wired to the gauge already.
        store->OnWorkBegin = [this](TWorkMode Mode, int64_t Max) { IdFTP1WorkBegin(this, Mode, Max); };
        store->OnWork = [this](TWorkMode Mode, int64_t Count) { IdFTP1Work(this, Mode, Count); };
        store->OnWorkEnd = [this](TWorkMode Mode) { IdFTP1WorkEnd(this, Mode); };
    }
    {
        std::lock_guard<std::recursive_mutex> lock(FStoreMutex);
        FStore = std::move(store);
    }
    FStep = stLogin;
    // A Cancel that came before the store was in place.
    if (FCancelled) return false;
    try {
        FStore->Connect();
        if (FCancelled) return false;
        if (FStore->Connected()) {
            // Whether the login and the archive cross the network encrypted.
            const std::string security = FStore->Security();
            FLoginFingerprint = FStore->Fingerprint();
            LoginUsedTLS = security.rfind("TLS", 0) == 0;
            FDisplay.ShowStatus(security.empty() ? FProtocol + " connected!"
                                                 : FProtocol + " connected! (" + security + ")");
        }
    } catch (const ERemoteIdentityError& e) {
        FLoginError = e.Message;
        FLoginFingerprint = e.Fingerprint;
        FLoginPinMismatch = e.Changed;
        FDisplay.ShowStatus(FProtocol + " disconnected!");
        return false;
    } catch (const Exception& e) {
        FLoginError = e.Message;
        FDisplay.ShowStatus(FProtocol + " disconnected!");
        return false;
    } catch (...) {
        FDisplay.ShowStatus(FProtocol + " disconnected!");
        return false;
    }
    return true;
}

TCommandResult TFavoritesCommands::Backup() {
    if (FRunning) return crBusy;
    TRun run(*this);
    FDisplay.ShowStatus("Start Backup...");
    const bool network = FDisplay.UseNetwork();
    if (!FavoritesPath.empty() && FavoritesPath[0] == PathDelim && !HasFavorites(FavoritesPath)) {
        FCount = 0;
        const std::string lead = DirectoryExists(FavoritesPath)
                                     ? "No favorites in " + FavoritesPath + ": nothing was backed up"
                                     : "No Favorites folder at " + FavoritesPath + ": nothing was backed up";
        FDisplay.ShowStatus(ImportOffer(lead, BrowserProfileCount(), FDisplay.ImportHint()));
        return crFailed;
    }
    CheckFolders(network);
    LockFor(network);
    if (FCancelled) return crCancelled;
    if (network) {
        if (!Login()) return FCancelled ? crCancelled : crFailed;
        ArchiveName = TempArchiveName();
    } else {
        if (!FDisplay.Dialogs().Execute(SaveDialog1)) return crCancelled;
        ArchiveName = SaveDialog1.FileName;
    }

    // The writer adds to an existing archive, so the new one is built under
    // a fresh name and then takes the place of the old one. Until then the
    // old archive stays as it was, so a backup that fails loses nothing.
    Zip1->SetArchiveFile(ArchiveName);
    const std::string target = Zip1->ArchiveFile();
    if (network) DeleteFile(target);  // no stale "tmp.zip" can be uploaded
    const std::string work = NewSiblingName(target);
    Zip1->SetArchiveFile(work);
    Zip1->FileSpec().Clear();
    Zip1->FileSpec().Add(FavoritesPath + PathDelim + "*.lnk");
    Zip1->FileSpec().Add(FavoritesPath + PathDelim + "*.url");
    Zip1->SetPassword(FDisplay.UsePassword() ? FDisplay.PasswordText() : std::string());
    Zip1->SetCipher(FDisplay.UseStrongEncryption() ? zcAes256 : zcTraditional);
    Zip1->SetStoredDirNames(sdRelative);
    Zip1->SetRecurseDirs(true);

    FStep = stCompress;
    const int packed = Zip1->Compress();
    FStep = stIdle;
    FCount = packed;
    Zip1->SetArchiveFile(target);
    if (packed > 0 && !FCancelled) {
        // The new archive keeps the mode of the one it replaces (a private
        // archive stays private); a new one holds favorites and is the
        // user's alone.
        struct stat old {};
        const bool replaces = ::stat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode);
        ::chmod(work.c_str(), replaces ? (old.st_mode & 0777) : 0600);
        if (!RenameFile(work, target)) {
            const int err = GetLastError();
            DeleteFile(work);
            throw EFCreateError("Cannot create file " + target + ". " + SysErrorMessage(err));
        }
    } else {
        DeleteFile(work);
    }
    if (FCancelled) return crCancelled;

    if (FDisplay.UseNetwork()) {
        FStep = stTransfer;
        Upload();
        FStep = stIdle;
        if (FCancelled) return crCancelled;
    }
    if (packed <= 0) return crFailed;
    // qor.bak is in place; what went wrong with the dated copies is told
    // after it (the backup itself is done).
    if (!FHistoryProblems.empty()) {
        FDisplay.ShowStatus("backup complete, but the older backups on the server are not as asked!");
        FDisplay.ShowProblems(std::string("The backup is on the server as ") + kRemoteBackupName + ", but:",
                              FHistoryProblems);
        FProblems.insert(FProblems.end(), FHistoryProblems.begin(), FHistoryProblems.end());
        return crPartial;
    }
    // Files the scan found that are not in the archive (unreadable,
    // vanished while it ran): the archive is what could be saved, and the
    // user learns what is missing from it.
    const int skipped = Zip1->SkippedCount();
    if (skipped == 0 && FProblems.empty()) {
        // The one final status (over the network the upload said it).
        if (!network) FDisplay.ShowStatus("Backup Complete!");
        return crDone;
    }
    const int left = skipped > 0 ? skipped : static_cast<int>(FProblems.size());
    FDisplay.ShowStatus("Backup incomplete: " + std::to_string(left) +
                        (left == 1 ? " favorite" : " favorites") + " left out!");
    FDisplay.ShowProblems("These favorites were left out of the backup:", FProblems);
    return crPartial;
}

namespace {

// "The server holds N of the M bytes ..." when a size the server reports
// differs from what was sent (-1: it cannot tell, and the rename decides).
void CheckStoredSize(int64_t Stored, int64_t Sent, const std::string& What, const std::string& Kept) {
    if (Stored >= 0 && Stored != Sent)
        throw EIdException("The server holds " + std::to_string(Stored) + " of the " + std::to_string(Sent) +
                           " bytes " + What + Kept);
}

}  // namespace

// Uploads ArchiveName under a name of its own and puts it in the place of
// "qor.bak" only once the server confirmed the whole file, so that an
// interrupted backup leaves the previous one on the server as it was.
// With KeepBackups the same archive is then kept under its dated name.
void TFavoritesCommands::Upload() {
    IRemoteStore& store = *FStore;
    try {
        store.Put(ArchiveName, kRemoteUploadName);
    } catch (const ERemoteNoSpace& e) {
        // The server's own words say it for FTP; the others get a sentence.
        if (FStoreIsFtp) throw;
        throw ERemoteNoSpace("The server has no room for the backup; the previous backup (" +
                             std::string(kRemoteBackupName) + ") was kept. " + e.Message);
    }
    if (FCancelled) return;
    const int64_t sent = SizeOfFile(ArchiveName);
    CheckStoredSize(store.Size(kRemoteUploadName), sent, "uploaded",
                    std::string("; the previous backup (") + kRemoteBackupName + ") was kept.");
    try {
        store.Rename(kRemoteUploadName, kRemoteBackupName);
    } catch (const EIdProtocolReplyError& e) {
        if (!FStoreIsFtp || (e.ReplyErrorCode != 500 && e.ReplyErrorCode != 502)) throw;
        // A server without RNFR/RNTO: the upload goes straight over the
        // previous backup, checked the same way, and the user is told. The
        // verified upload stays on the server until then.
        FDisplay.ShowStatus("No rename on this server: writing qor.bak directly...");
        store.Put(ArchiveName, kRemoteBackupName);
        if (FCancelled) return;
        CheckStoredSize(store.Size(kRemoteBackupName), sent, std::string("written to ") + kRemoteBackupName,
                        std::string("; the whole backup is kept on the server as ") + kRemoteUploadName + ".");
        try {
            store.Delete(kRemoteUploadName);
        } catch (const EIdProtocolReplyError&) {
        }
        if (KeepBackups > 0) KeepServerBackup();
        if (FCancelled) return;
        FDisplay.ShowStatus("backup complete! (qor.bak was written directly: the server cannot rename)");
        return;
    }
    if (KeepBackups > 0) KeepServerBackup();
    if (FCancelled) return;
    FDisplay.ShowStatus("backup complete!");
}

// The dated copy of the backup just placed: copied on the server where the
// protocol can, else (FTP, SFTP) the verified archive is uploaded a second
// time; either way under a name of its own, checked, then renamed to its
// dated name. qor.bak is in place before this starts, so whatever fails
// here never touches it; a failure is reported (FHistoryProblems) and
// older backups are then left alone.
void TFavoritesCommands::KeepServerBackup() {
    const std::string name = ServerBackupName(std::time(nullptr));
    const std::string part = name + ".part";
    FDisplay.ShowStatus("Keeping this backup on the server as " + name + "...");
    try {
        if (!FStore->Copy(kRemoteBackupName, part)) FStore->Put(ArchiveName, part);
        if (FCancelled) return;
        const int64_t sent = SizeOfFile(ArchiveName);
        CheckStoredSize(FStore->Size(part), sent, "uploaded as " + part, ".");
        FStore->Rename(part, name);
    } catch (const EIdAborted&) {
        if (FCancelled) return;
        throw;
    } catch (const Exception& e) {
        FHistoryProblems.push_back({name, "not kept: " + e.Message, false});
        try {
            FStore->Delete(part);
        } catch (...) {
        }
        return;
    }
    if (FCancelled) return;
    PruneServerBackups(name);
}

// Removes the server backups beyond the KeepBackups newest (by their
// names, which sort by time); only names of that exact shape, never
// qor.bak. Failures are reported, not raised.
void TFavoritesCommands::PruneServerBackups(const std::string& Newest) {
    std::vector<std::string> names;
    try {
        for (const TRemoteFile& f : FStore->List())
            if (IsServerBackupName(f.Name)) names.push_back(f.Name);
    } catch (const Exception& e) {
        FHistoryProblems.push_back({"", "The older backups on the server could not be listed: " + e.Message, false});
        return;
    }
    // The one just made counts even if the listing came too early for it.
    if (std::find(names.begin(), names.end(), Newest) == names.end()) names.push_back(Newest);
    std::sort(names.begin(), names.end(), std::greater<>());
    for (size_t i = static_cast<size_t>(KeepBackups); i < names.size() && !FCancelled; ++i) {
        try {
            FStore->Delete(names[i]);
        } catch (const Exception& e) {
            FHistoryProblems.push_back({names[i], "could not be removed: " + e.Message, false});
        }
    }
}

// Downloads "qor.bak" (or RestoreFrom) into ArchiveName, never more than
// the server announced, than MaxDownloadSize when it announces nothing,
// nor than the free space allows; whatever fails leaves no file behind.
// When the server has no such backup the status line says so and the
// result is false; other failures leave the call.
bool TFavoritesCommands::Download() {
    const std::string name = RestoreFrom.empty() ? std::string(kRemoteBackupName) : RestoreFrom;
    const std::string folder = ExtractFilePath(ArchiveName);
    const int64_t free = FreeSpace(folder);
    const int64_t room = free < 0 ? -1 : std::max<int64_t>(free - kDownloadFreeSpaceReserve, 0);
    int64_t limit = MaxDownloadSize > 0 ? MaxDownloadSize : -1;  // -1: none
    if (room >= 0 && (limit < 0 || room < limit)) limit = room;
    IRemoteStore& store = *FStore;
    store.MaxDownloadSize = limit < 0 ? 0 : std::max<int64_t>(limit, 1);
    store.OnDownloadSize = [room, folder](int64_t Announced) {
        if (Announced >= 0 && room >= 0 && Announced > room)
            throw EIdException("The backup on the server has " + std::to_string(Announced) +
                               " bytes, more than the room in " + folder + " (" + std::to_string(room) +
                               " bytes free for it): nothing was downloaded.");
    };
    const auto finished = [this, &store] {
        FStep = stIdle;
        store.OnDownloadSize = nullptr;
    };
    FStep = stTransfer;
    try {
        store.Get(name, ArchiveName);
    } catch (const ERemoteNotFound& e) {
        finished();
        DeleteFile(ArchiveName);
        FServerReply = e.Message;
        FDisplay.ShowStatus(RestoreFrom.empty() ? std::string(kNoBackupOnServer)
                                                : "There is no backup " + RestoreFrom + " on the server");
        return false;
    } catch (...) {
        finished();
        DeleteFile(ArchiveName);
        throw;
    }
    finished();
    return true;
}

TCommandResult TFavoritesCommands::ListServerBackups(std::vector<TRemoteFile>& Backups) {
    Backups.clear();
    if (FRunning) return crBusy;
    TRun run(*this);
    if (!TempDir.empty()) Lock(ServerKey(), "the backup on " + TargetName());
    if (FCancelled) return crCancelled;
    if (!Login()) return FCancelled ? crCancelled : crFailed;
    for (const TRemoteFile& f : FStore->List())
        if (f.Name == kRemoteBackupName || IsServerBackupName(f.Name)) Backups.push_back(f);
    // qor.bak first (the newest), then the dated ones, newest first.
    std::sort(Backups.begin(), Backups.end(), [](const TRemoteFile& a, const TRemoteFile& b) {
        if ((a.Name == kRemoteBackupName) != (b.Name == kRemoteBackupName)) return a.Name == kRemoteBackupName;
        return a.Name > b.Name;
    });
    return crDone;
}

TCommandResult TFavoritesCommands::Restore() {
    if (FRunning) return crBusy;
    TRun run(*this);
    FDisplay.ShowStatus("Start Restore...");
    const bool network = FDisplay.UseNetwork();
    // A Favorites folder that does not exist yet is made for the restore,
    // once there is an archive to restore: a cancelled or failed command
    // leaves none behind.
    const bool makeFavorites =
        !FavoritesPath.empty() && FavoritesPath[0] == PathDelim && !DirectoryExists(FavoritesPath);
    if (!makeFavorites) CheckFolders(network);
    if (network && !RestoreFrom.empty() && !IsServerBackupName(RestoreFrom))
        throw Exception("\"" + RestoreFrom + "\" is not the name of a backup on the server "
                        "(qor-YYYYMMDD-HHMMSS.bak, as the list of them shows).");
    LockFor(network);
    if (FCancelled) return crCancelled;
    if (network) {
        if (!Login()) return FCancelled ? crCancelled : crFailed;
        ArchiveName = TempArchiveName();
        if (!Download()) return crFailed;
        if (FCancelled) {
            DeleteFile(ArchiveName);
            return crCancelled;
        }
    } else {
        if (!FDisplay.Dialogs().Execute(OpenDialog1)) return crCancelled;
        ArchiveName = OpenDialog1.FileName;
    }
    if (makeFavorites) {
        ForceDirectories(FavoritesPath);
        CheckFolders(network);
    }

    // Working files that a killed run of ours left among the favorites.
    RemoveStaleWorkFiles(FavoritesPath, true);

    UnZip1->SetArchiveFile(ArchiveName);
    // Only the password of this run is tried, not one that opened an
    // archive before; it is one password, line breaks and all, as the
    // backup used it.
    UnZip1->SetPassword(std::string());
    TStringList passwords;
    if (FDisplay.UsePassword() && !FDisplay.PasswordText().empty())
        passwords.Add(FDisplay.PasswordText());
    UnZip1->SetPasswords(passwords);
    UnZip1->FileSpec().Clear();
    UnZip1->FileSpec().Add("*.lnk");
    UnZip1->FileSpec().Add("*.url");
    UnZip1->SetUseStoredDirs(true);
    UnZip1->SetRecurseDirs(true);
    UnZip1->SetExtractDir(FavoritesPath);

    FStep = stExtract;
    FRestored = 0;
    const int extracted = UnZip1->Extract();
    FStep = stIdle;
    // The reader also counts an entry that failed its checksum (a wrong
    // password passes the one-byte test once in 256 times); such an entry
    // restored nothing.
    FCount = extracted == 0 ? 0 : FRestored;
    if (FCancelled) return crCancelled;

    // A wrong password: entries failed for it and none that needed it
    // passed (an empty favorite is never encrypted, so it says nothing
    // about the password). What did extract stays.
    const int passwordFailed = std::max<int>(
        UnZip1->PasswordFailedCount(),
        static_cast<int>(std::count_if(FProblems.begin(), FProblems.end(),
                                       [](const TItemProblem& p) { return p.Password; })));
    const bool wrongPassword = passwordFailed > 0 && UnZip1->EncryptedPassedCount() == 0;
    std::vector<TItemProblem> failed;
    for (const TItemProblem& p : FProblems)
        if (!(wrongPassword && p.Password)) failed.push_back(p);
    if (FDamaged && FCount == 0 && failed.empty()) {
        FDisplay.ShowStatus("Restore failure !");
        return crFailed;
    }
    if (FCount == 0 || wrongPassword) {
        FDisplay.ShowStatus("Restore failure !");
        if (wrongPassword || failed.empty())
            FDisplay.Dialogs().ShowMessage("Password is invalid !");
        else
            FDisplay.ShowProblems("No favorite could be restored:", failed);
        return crFailed;
    }
    const int failures = std::max(UnZip1->FailedCount(), static_cast<int>(failed.size()));
    if (failures == 0 && !FDamaged) {
        FDisplay.ShowStatus("Restore Complete!");
        return crDone;
    }
    FDisplay.ShowStatus(FDamaged ? "Restore incomplete: the backup is damaged!"
                                 : "Restore incomplete: " + std::to_string(failures) +
                                       (failures == 1 ? " entry" : " entries") + " failed!");
    if (!failed.empty()) FDisplay.ShowProblems("These entries were not restored:", failed);
    return crPartial;
}

void TFavoritesCommands::Cancel() {
    if (!FRunning) return;
    FCancelled = true;
    // Best effort: a connection that fails while it is told to stop ends
    // the command just as well, and the caller may be an event handler
    // that must not raise.
    try {
        switch (FStep) {
            case stCompress: Zip1->SetCancel(true); break;
            case stExtract: UnZip1->SetCancel(true); break;
            // Ends the wait at once: connecting, a reply, the data.
            case stLogin:
            case stTransfer: {
                std::lock_guard<std::recursive_mutex> lock(FStoreMutex);
                if (FStore)
                    FStore->Abort();
                else
                    IdFTP1->Abort();
                break;
            }
            case stIdle: break;
        }
    } catch (...) {
    }
}

// ------------------------------------------------------------ what they show

// The archive components report percentages; an earlier upload may have
// left the gauge counting bytes, so put the percentage range back.
void TFavoritesCommands::ShowArchiveGauge() {
    FDisplay.SetGaugeRange(100);
    FDisplay.ShowGauge(true);
}

void TFavoritesCommands::Zip1Begin(TComponent*, const std::string&, int32_t, bool&) {
    FDisplay.ShowStatus("Backup...");
    ShowArchiveGauge();
}

void TFavoritesCommands::Zip1Progress(TComponent*, uint8_t, uint8_t ProgressByArchive) {
    FDisplay.SetGaugeProgress(ProgressByArchive);
}

// One favorite is packed: the backup is not done yet (the command says so
// once, at its end).
void TFavoritesCommands::Zip1End(TComponent*, const std::string&, bool) {
    FDisplay.ShowGauge(false);
}

void TFavoritesCommands::UnZip1Begin(TComponent*, const std::string& FileName, int32_t, bool&) {
    FEntryFile = FileName;
    FEntryFileExisted = PathExists(FileName);
    FDisplay.ShowStatus("Restore...");
    ShowArchiveGauge();
}

void TFavoritesCommands::UnZip1Progress(TComponent* Sender, uint8_t ProgressByFile,
                                        uint8_t ProgressByArchive) {
    Zip1Progress(Sender, ProgressByFile, ProgressByArchive);
}

void TFavoritesCommands::UnZip1End(TComponent*, const std::string& FileName, bool CRC_PASS) {
    // An entry that failed its check never replaces a favorite (the reader
    // keeps the old file then); a file it newly created holds wrong bytes
    // (a wrong password that passed the one-byte test, a damaged entry),
    // so it goes too.
    if (!CRC_PASS && FStep == stExtract && !FEntryFileExisted && FileName == FEntryFile &&
        FileName.compare(0, FavoritesPath.size() + 1, FavoritesPath + PathDelim) == 0 &&
        FileExists(FileName))
        DeleteFile(FileName);
    if (CRC_PASS && FStep == stExtract) ++FRestored;
    // An entry that failed without a report of its own failed its check.
    if (!CRC_PASS && FStep == stExtract &&
        std::none_of(FProblems.begin(), FProblems.end(),
                     [&](const TItemProblem& p) { return p.FileName == FileName; }))
        AddProblem(FileName, "", ecCrcError);
    FEntryFile.clear();
    FDisplay.EnableCommands();
    FDisplay.ShowGauge(false);
}

void TFavoritesCommands::IdFTP1WorkBegin(TComponent*, TWorkMode, int64_t AWorkCountMax) {
    // A transfer of unknown size (a download reads until the server closes)
    // gets no gauge: a percentage of nothing would only mislead.
    if (AWorkCountMax > 0) {
        FWorkShift = 0;
        while ((AWorkCountMax >> FWorkShift) > INT32_MAX) ++FWorkShift;
        FDisplay.SetGaugeProgress(0);
        FDisplay.SetGaugeRange(static_cast<int32_t>(AWorkCountMax >> FWorkShift));
        FDisplay.ShowGauge(true);
    } else {
        FWorkShift = -1;
    }
    FDisplay.ShowStatus("Start transfers...");
}

void TFavoritesCommands::IdFTP1Work(TComponent*, TWorkMode, int64_t AWorkCount) {
    if (FWorkShift >= 0) {
        const int64_t shown = AWorkCount >> FWorkShift;
        FDisplay.SetGaugeProgress(static_cast<int32_t>(shown < 0 ? 0 : shown > INT32_MAX ? INT32_MAX : shown));
    }
    Application->ProcessMessages();
}

void TFavoritesCommands::IdFTP1WorkEnd(TComponent*, TWorkMode AWorkMode) {
    FDisplay.ShowGauge(false);
    FDisplay.SetGaugeProgress(0);
    FDisplay.ShowStatus("Transfers complete!");
    // A backup's upload is complete only once it has taken the place of
    // the previous one: the command says so then.
    if (AWorkMode == wmWrite && FStep != stTransfer) FDisplay.ShowStatus("backup complete!");
    FDisplay.EnableCommands();
    FWorkShift = -1;
}

}  // namespace corvaline
