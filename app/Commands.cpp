#include "app/Commands.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>

#include "archive/Qblunzip.h"
#include "archive/Qblzip.h"
#include "net/IdFTP.h"
#include "platform/FileSys.h"

namespace corvaline {

namespace {

const char* const kZipFilter = "ZIP file|*.zip";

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

// A folder of our own below the temporary folder, which on this system is
// usually shared by every user: "tmp.zip" holds the user's favorites and
// must be neither readable by others nor replaceable by them.
std::string PrivateTempFolder(const std::string& TempDir) {
    const std::string folder =
        IncludeTrailingPathDelimiter(TempDir) + "corvaline-" + std::to_string(::getuid());
    ::mkdir(folder.c_str(), 0700);
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() ||
        ((st.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0))
        throw EFCreateError("Cannot create file " + folder + "/" + kTempArchiveName);
    return folder + "/";
}

}  // namespace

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
    }
    ~TRun() {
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

TFavoritesCommands::~TFavoritesCommands() = default;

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

std::string TFavoritesCommands::TempArchiveName() const {
    return PrivateTempFolder(TempDir) + kTempArchiveName;
}

// Logs in afresh from the account text. False (after "FTP disconnected!")
// when the login fails for whatever reason.
bool TFavoritesCommands::Login() {
    if (IdFTP1->Connected()) IdFTP1->Disconnect();
    IdFTP1->Quit();
    TServiceAccount account;
    account.Account = NetAccount;
    account.Host = Host;
    account.Port = Port;
    const TFtpLogin login = MakeFtpLogin(account);
    IdFTP1->SetHost(login.Host);
    IdFTP1->SetPort(login.Port);
    IdFTP1->SetUser(login.User);
    IdFTP1->SetPassword(login.Password);
    FStep = stLogin;
    try {
        IdFTP1->Connect(true);
        if (FCancelled) return false;
        if (IdFTP1->Connected()) FDisplay.ShowStatus("FTP connected!");
    } catch (...) {
        FDisplay.ShowStatus("FTP disconnected!");
        return false;
    }
    return true;
}

TCommandResult TFavoritesCommands::Backup() {
    if (FRunning) return crBusy;
    TRun run(*this);
    FDisplay.ShowStatus("Start Backup...");
    const bool network = FDisplay.UseNetwork();
    CheckFolders(network);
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
    Zip1->SetStoredDirNames(sdRelative);
    Zip1->SetRecurseDirs(true);

    FStep = stCompress;
    const int packed = Zip1->Compress();
    FStep = stIdle;
    FCount = packed;
    Zip1->SetArchiveFile(target);
    if (packed > 0 && !FCancelled) {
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
        IdFTP1->Put(ArchiveName, kRemoteBackupName, false);
        FStep = stIdle;
        if (FCancelled) return crCancelled;
    }
    return packed > 0 ? crDone : crFailed;
}

TCommandResult TFavoritesCommands::Restore() {
    if (FRunning) return crBusy;
    TRun run(*this);
    FDisplay.ShowStatus("Start Restore...");
    const bool network = FDisplay.UseNetwork();
    CheckFolders(network);
    if (network) {
        if (!Login()) return FCancelled ? crCancelled : crFailed;
        ArchiveName = TempArchiveName();
        FStep = stTransfer;
        IdFTP1->Get(kRemoteBackupName, ArchiveName, true);
        FStep = stIdle;
        if (FCancelled) return crCancelled;
    } else {
        if (!FDisplay.Dialogs().Execute(OpenDialog1)) return crCancelled;
        ArchiveName = OpenDialog1.FileName;
    }

    UnZip1->SetArchiveFile(ArchiveName);
    // Only the passwords of this run are tried, not one that opened an
    // archive before.
    UnZip1->SetPassword(std::string());
    UnZip1->SetPasswords(TextToLines(FDisplay.UsePassword() ? FDisplay.PasswordText() : ""));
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
    if (FCount != 0) return crDone;
    FDisplay.ShowStatus("Restore failure !");
    FDisplay.Dialogs().ShowMessage("Password is invalid !");
    return crFailed;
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
            case stTransfer: IdFTP1->Abort(); break;
            // The login waits on the control connection; closing it ends the wait.
            case stLogin: IdFTP1->Disconnect(); break;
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

void TFavoritesCommands::Zip1End(TComponent*, const std::string&, bool) {
    FDisplay.ShowStatus(FDisplay.UseNetwork() ? "Start transfers..." : "Backup Complete!");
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
    FEntryFile.clear();
    FDisplay.ShowStatus("Restore Complete!");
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
    if (AWorkMode == wmWrite) FDisplay.ShowStatus("backup complete!");
    FDisplay.EnableCommands();
    FWorkShift = -1;
}

}  // namespace corvaline
