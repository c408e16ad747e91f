// corvaline-cli backup, restore and account: the window's two commands
// without the window, on the same Favorites folder, account store and
// masks, and the command that fills the account store.
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>

#include "archive/core/Err_msgs.h"
#include "archive/reader/Qblunzip.h"
#include "archive/writer/Qblzip.h"
#include "bookmarks/BookmarkTree.h"
#include "bookmarks/BrowserImport.h"
#include "jobs/Account.h"
#include "jobs/Commands.h"
#include "jobs/Generations.h"
#include "jobs/Schedule.h"
#include "platform/FileSys.h"
#include "platform/Shell.h"
#include "tools/Cli.h"
#include "tools/cli_secret.h"

namespace corvaline::cli {
namespace {

// ------------------------------------------------------------ backup, restore

struct TAppOptions {
    // Set by --network: the archive goes to or comes from the server, and then no ARCHIVE may be
    // given.
    bool Network = false;
    // Filled by ResolvePassword; HavePassword may be true with an empty Password, a case
    // RunAppCommand checks for before a backup.
    bool HavePassword = false;
    std::string Password;
    // What -P and --password-file gave, before ResolvePassword settles the password.
    TPasswordOptions PasswordOptions;
    bool Encrypt = false;  // backup -e: ask for a password when none is given
    bool Aes = false;      // backup --aes: AES-256 instead of the traditional cipher
    bool Salvage = false;  // restore --salvage: take what passes from a damaged archive
    int Timeout = 0;       // --timeout SECONDS; 0 = the account store's
    int Keep = 0;          // backup --keep N: dated generations, N kept; 0 = one archive
    bool Latest = false;   // restore --latest: the newest generation of ARCHIVE
    std::string LatestOf;  // with --latest: ARCHIVE as given
    bool FromBrowsers = false;  // backup --from-browsers: the browsers' bookmarks
    std::string Favorites;      // --favorites DIR; "" = ~/Favorites
    bool Quiet = false;         // -q: errors and the failure report only
    int Threads = -1;           // backup --threads N; -1 = the writer's default
    int64_t MaxSize = kDefaultMaxDownloadSize;  // restore --max-size: download bound
    bool List = false;          // restore --network --list: the backups on the server
    std::string From;           // restore --network --from NAME: a dated backup
    // ARCHIVE as given, later made absolute and possibly replaced by --latest or by the name with
    // .zip added.
    std::string Archive;
};

// Messages of the network layer carry CR LF line breaks (a terminal wants
// LF) and what a server or an archive said (shown escaped).
std::string Printable(const std::string& s) { return TerminalText(s); }

// What a login refused for the server's identity means, in the words of
// its protocol.
std::string IdentityWarning(const TFavoritesCommands& c) {
    // The login protocol picks the wording: an SSH host key for SFTP, a pinned certificate
    // otherwise.
    if (c.LoginProtocol() == "SFTP")
        return "the server's SSH host key is not the one on record: nothing was sent to it, neither the "
               "login nor your favorites. Someone may be posing as the server; if its administrator "
               "changed the key, check the new fingerprint with them and pin it "
               "(corvaline-cli account --host-key SHA256:...)";
    return "the server's certificate is not the one pinned for this account: nothing was sent to it. "
           "Someone may be posing as the server, or its certificate was renewed: check the new "
           "fingerprint and pin it (corvaline-cli account --fingerprint ...)";
}

// The window's controls as the arguments set them, the status line as
// lines on stderr (with the gauge's percentage while it runs, on a
// terminal), and the file dialog answered by ARCHIVE.
class TCliDisplay : public ICommandDisplay, public IUserDialogs {
public:
    // FTty records whether stderr is a terminal; only then is the percentage redrawn in place with
    // a carriage return.
    TCliDisplay(const char* Command, const TAppOptions& Options)
        : FCommand(Command), FOptions(Options), FTty(isatty(2) != 0) {}
    // The archive the next command reads or writes (a generation of
    // ARCHIVE, the newest backup).
    std::string Archive;
    // Ends a line the percentage left open, so what follows the command starts on a line of its
    // own.
    ~TCliDisplay() override { EndLine(); }

    // The window's options are answered from the parsed arguments, which this display only reads.
    bool UseNetwork() override { return FOptions.Network; }
    bool UsePassword() override { return FOptions.HavePassword; }
    bool UseStrongEncryption() override { return FOptions.Aes; }
    std::string PasswordText() override { return FOptions.Password; }

    void ShowStatus(const std::string& Text) override {
        // A step repeated for every favorite ("Backup...") is one line.
        const bool repeated = Text == FStatus;
        FStatus = Text;  // kept under -q too: a failure's last status is its reason
        if (FOptions.Quiet || repeated) return;
        EndLine();
        // A new status starts without a shown percentage, so the next DrawPercent prints even if
        // the percentage is unchanged.
        FShownPercent = -1;
        std::fputs(TerminalText(Text).c_str(), stderr);
        FOpenLine = true;
        // Off a terminal each status is a finished line, since no percentage is ever appended to
        // it there.
        if (!FTty) EndLine();
        std::fflush(stderr);
    }
    void ShowGauge(bool Visible) override {
        FGaugeVisible = Visible;
        if (Visible) DrawPercent();
    }
    void SetGaugeRange(int32_t MaxValue) override {
        FMax = MaxValue;
        // A smaller range keeps the stored progress inside it, so a later percentage never goes
        // above 100.
        if (FProgress > FMax) FProgress = FMax;
    }
    void SetGaugeProgress(int32_t Progress) override {
        // Clamped into 0..FMax, as the gauge widget clamps its own progress.
        FProgress = Progress < 0 ? 0 : Progress > FMax ? FMax : Progress;
        DrawPercent();
    }
    void EnableCommands() override {}
    IUserDialogs& Dialogs() override { return *this; }

    bool Execute(TFileDialog& Dialog) override {
        // The file dialog is answered with Archive; an empty name counts as a cancelled dialog.
        Dialog.FileName = Archive;
        return !Dialog.FileName.empty();
    }
    void ShowMessage(const std::string& Text) override {
        EndLine();
        std::fprintf(stderr, "%s\n", TerminalText(Text).c_str());
    }
    // The damaged-archive question is answered by --salvage.
    bool Confirm(const std::string& Text) override {
        // Only the question's first line is printed, followed by what --salvage decides.
        Note(Text.substr(0, Text.find('\n')));
        Note(FOptions.Salvage ? "--salvage: restoring the entries that pass their checks"
                              : "nothing restored; --salvage restores the entries that pass "
                                "their checks");
        return FOptions.Salvage;
    }
    // Each item on a line of its own.
    void ShowProblems(const std::string&, const std::vector<TItemProblem>& Items) override {
        for (const TItemProblem& p : Items)
            Note(p.FileName.empty() ? p.Message : p.FileName + ": " + p.Message);
        // Marks the problems as listed, so runCommand does not list the engine's problems a second
        // time.
        ProblemsShown = true;
    }
    // An error or a line of the failure report: always shown.
    void Note(const std::string& Text) {
        EndLine();
        std::fprintf(stderr, "corvaline-cli %s: %s\n", FCommand, TerminalText(Text).c_str());
    }
    // What went right: not shown with -q.
    void Info(const std::string& Text) {
        if (!FOptions.Quiet) Note(Text);
    }

    bool ProblemsShown = false;
    // Kept even under -q, where explainFailure repeats it as the reason a command ended.
    const std::string& LastStatus() const { return FStatus; }

    // Ends a line the gauge's percentage left open (before a prompt).
    void BreakLine() { EndLine(); }

private:
    void DrawPercent() {
        if (!FTty || FOptions.Quiet || !FGaugeVisible || FMax <= 0) return;
        // The product is computed in 64 bits so a large progress times 100 cannot overflow; e.g.
        // 30 of 120 gives 25.
        const int percent = static_cast<int>(int64_t{FProgress} * 100 / FMax);
        // Redraws only on a new percentage, so a long transfer prints at most about 101 updates
        // per status.
        if (percent == FShownPercent) return;
        FShownPercent = percent;
        // The carriage return overwrites the current status line with the status and percentage.
        std::fprintf(stderr, "\r%s %3d%%", TerminalText(FStatus).c_str(), percent);
        std::fflush(stderr);
        FOpenLine = true;
    }
    // Writes the line break only when something is left on the line, so calling it twice prints
    // one break.
    void EndLine() {
        if (!FOpenLine) return;
        std::fputc('\n', stderr);
        FOpenLine = false;
    }

    const char* FCommand;
    // A reference: the options must outlive the display, as RunAppCommand's o does.
    const TAppOptions& FOptions;
    bool FTty;
    bool FOpenLine = false;
    std::string FStatus;
    bool FGaugeVisible = false;
    int32_t FMax = 100;
    int32_t FProgress = 0;
    // -1 matches no percentage, so the first DrawPercent after a status always prints.
    int FShownPercent = -1;
};

// Any name other than backup gets the restore text.
void AppHelp(FILE* out, const std::string& name) {
    if (name == "backup") {
        std::fprintf(out,
            "usage: corvaline-cli backup [PASSWORD OPTIONS] [-e] [--aes] [-q] [--threads N]\n"
            "                            [--favorites DIR | --from-browsers]\n"
            "                            [--network [--timeout SECONDS] [--keep N] | [--keep N] ARCHIVE]\n"
            "\n"
            "Backs up every Internet shortcut (*.url) and shell link (*.lnk) of the\n"
            "Favorites folder and its sub-folders into one ZIP archive.\n"
            "\n"
            "  -P PASSWORD           encrypt the archive (traditional ZIP encryption)\n"
            "                        (visible to other users in the process list)\n"
            "  --password-file FILE  the password is the first line of FILE\n"
            "  -e                    encrypt: without another source, ask for the password\n"
            "                        (without echo, twice) on the terminal\n"
            "  --aes                 encrypt with AES-256 (WinZip AE-2) instead of the\n"
            "                        traditional cipher: strong and authenticated, opened\n"
            "                        by 7-Zip, WinZip and bsdtar (not by Windows Explorer);\n"
            "                        needs a password. A restore reads either cipher\n"
            "  --keep N              write ARCHIVE-YYYYMMDD-HHMMSS.zip beside ARCHIVE\n"
            "                        instead of replacing it, test it, and only then\n"
            "                        delete the oldest of these generations beyond N\n"
            "                        (1-1000); a run that fails deletes nothing\n"
            "  --favorites DIR       back up DIR instead of the Favorites folder\n"
            "  --from-browsers       back up the bookmarks of every browser found\n"
            "                        (Firefox, Chromium, Chrome, Brave, Edge, Vivaldi),\n"
            "                        turned into shortcuts in a private staging folder\n"
            "                        that is removed afterwards; the Favorites folder\n"
            "                        is not touched\n"
            "  --threads N           deflate on N threads (0, the default: one per\n"
            "                        processor); the archive is the same either way\n"
            "  -q, --quiet           print only errors and the failure report\n"
            "  --network             write the archive to tmp.zip (in a private folder below\n"
            "                        the temporary folder) and upload it to the service (or\n"
            "                        the account's URL target) as qor.bak\n"
            "  --network --keep N    also keep the backup on the server as\n"
            "                        qor-YYYYMMDD-HHMMSS.bak (UTC), and once it is there\n"
            "                        whole, delete the oldest of these beyond N (1-1000);\n"
            "                        qor.bak stays the newest\n"
            "  --timeout SECONDS     with --network: longest wait to connect, and for a\n"
            "                        reply or data (default: the account store's, else\n"
            "                        30 s to connect and 60 s of silence)\n"
            "  ARCHIVE               the archive to write; it gets the extension .zip when\n"
            "                        it has none, and an existing file of that name is\n"
            "                        replaced once the new archive is complete\n"
            "\n"
            "Without -P or --password-file the password is taken from $CORVALINE_PASSWORD.\n"
            "The status texts of the window are printed to stderr as they appear.\n"
            "The Favorites folder is $HOME/Favorites unless --favorites names another;\n"
            "the account comes from the account store (see 'corvaline-cli account --help').\n"
            "\n"
            "exit status: 0 the archive was written (and uploaded, or tested and old\n"
            "generations deleted), 1 the command failed or some items failed (each is\n"
            "listed), 2 bad arguments, or --from-browsers found nothing to back up\n");
        return;
    }
    std::fprintf(out,
        "usage: corvaline-cli restore [PASSWORD OPTIONS] [--salvage] [-q] [--favorites DIR]\n"
        "                             [--network [--timeout SECONDS] [--max-size SIZE]\n"
        "                              [--list | --from NAME] | [--latest] ARCHIVE]\n"
        "\n"
        "Restores the shortcuts (*.url) and links (*.lnk) of a backup archive into\n"
        "the Favorites folder, recreating its sub-folders. Favorites that the\n"
        "archive does not hold are left alone; a favorite is replaced only by an\n"
        "entry that passes its checksum.\n"
        "\n"
        "  -P PASSWORD           decrypt the archive with this password\n"
        "                        (visible to other users in the process list)\n"
        "  --password-file FILE  the password is the first line of FILE\n"
        "  --salvage             restore what passes its checks from an archive whose\n"
        "                        directory is missing (a cut download); still exits 1.\n"
        "                        Without a password, one is asked for on the\n"
        "                        terminal when an entry needs it\n"
        "  --latest              restore the newest ARCHIVE-YYYYMMDD-HHMMSS.zip written\n"
        "                        by backup --keep (else ARCHIVE itself); the file\n"
        "                        chosen is named\n"
        "  --favorites DIR       restore into DIR (made when missing) instead of the\n"
        "                        Favorites folder\n"
        "  -q, --quiet           print only errors and the failure report\n"
        "  --network             download qor.bak from the service into tmp.zip (in a\n"
        "                        private folder below the temporary folder) and\n"
        "                        restore from it (from the account's URL target when\n"
        "                        it has one)\n"
        "  --list                with --network: list qor.bak and the backups kept by\n"
        "                        backup --network --keep (newest first), restore nothing\n"
        "  --from NAME           with --network: restore the kept backup NAME\n"
        "                        (qor-YYYYMMDD-HHMMSS.bak, as --list shows it)\n"
        "  --timeout SECONDS     with --network: longest wait to connect, and for a\n"
        "                        reply or data (default: the account store's, else\n"
        "                        30 s to connect and 60 s of silence); a transfer\n"
        "                        slower than 1 KiB/s over that time is broken off\n"
        "  --max-size SIZE       with --network: download at most SIZE bytes (K, M, G\n"
        "                        allowed; default 256M) when the server does not say\n"
        "                        how big the backup is; never more than it says, nor\n"
        "                        than the free space. A download broken off leaves\n"
        "                        nothing behind\n"
        "  ARCHIVE               the archive to restore from\n"
        "\n"
        "Without -P or --password-file the password is taken from $CORVALINE_PASSWORD.\n"
        "The status texts of the window are printed to stderr as they appear.\n"
        "The Favorites folder is $HOME/Favorites unless --favorites names another;\n"
        "the account comes from the account store (see 'corvaline-cli account --help').\n"
        "\n"
        "exit status: 0 favorites were restored, 1 the command failed or some items\n"
        "failed (each is listed), 2 bad arguments, no archive found\n");
}

bool ParseTimeout(const std::string& text, int& seconds) {
    // At most 6 digits keeps atoi from overflowing; 0 is refused here, and the account command
    // accepts it by hand.
    if (text.empty() || text.size() > 6 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    seconds = std::atoi(text.c_str());
    return seconds >= 1 && seconds <= kMaxTimeoutSeconds;
}

// A byte count: digits with an optional K, M or G (binary units); at
// least 1 byte, at most 1 TiB.
bool ParseByteCount(const std::string& text, int64_t& bytes) {
    // digits is the index of the first non-digit: it must exist past the first character and be
    // the last one, a unit letter, and at most 13 digits may stand before it so atoll cannot
    // overflow.
    const size_t digits = text.find_first_not_of("0123456789");
    if (digits == 0 || text.empty() || (digits != std::string::npos && digits + 1 != text.size()) ||
        digits > 13)
        return false;
    int shift = 0;
    if (digits != std::string::npos) {
        const char unit = static_cast<char>(std::toupper(static_cast<unsigned char>(text.back())));
        // K, M and G are powers of 1024, as shifts of 10, 20 and 30 bits; any other letter is
        // refused.
        shift = unit == 'K' ? 10 : unit == 'M' ? 20 : unit == 'G' ? 30 : -1;
        if (shift < 0) return false;
    }
    const long long n = std::atoll(text.substr(0, digits).c_str());
    // Bounding n by 2 to the power (40 - shift) caps the result at 1 TiB: e.g. 256M gives n = 256,
    // shift 20 and 256 << 20 = 268435456 bytes.
    if (n < 1 || n > (int64_t{1} << (40 - shift))) return false;
    bytes = static_cast<int64_t>(n) << shift;
    return true;
}

// A whole number from `low` to `high`, digits only.
bool ParseCount(const std::string& text, int low, int high, int& value) {
    // The 6-digit limit keeps atoi in range before the bounds are checked.
    if (text.empty() || text.size() > 6 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    value = std::atoi(text.c_str());
    return value >= low && value <= high;
}

// Upper bounds for --keep and --threads, also quoted in their error messages.
constexpr int kMaxKeep = 1000;
constexpr int kMaxThreads = 256;

// Parses the arguments; false (after a message) on a bad one.
bool ParseAppArgs(int argc, char** argv, TAppOptions& o, bool& help) {
    const std::string name = argv[0];
    const bool backup = name == "backup";
    const auto bad = [&name](const std::string& text) {
        std::fprintf(stderr, "corvaline-cli %s: %s\n", name.c_str(), text.c_str());
        return false;
    };
    // After --, every argument is taken as the archive, even one starting with a dash.
    bool options = true;
    bool haveFavorites = false, haveMaxSize = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (options && a == "--") {
            options = false;
        } else if (options && (a == "--help" || a == "-h")) {
            help = true;
            return true;
        } else if (const int taken =
                       options ? TakePasswordOption(name.c_str(), argc, argv, i, o.PasswordOptions) : 0;
                   taken != 0) {
            if (taken < 0) return false;
        } else if (options && a == "--network") {
            o.Network = true;
        } else if (options && (a == "-q" || a == "--quiet")) {
            o.Quiet = true;
        } else if (options && a == "-e" && backup) {
            o.Encrypt = true;
        } else if (options && a == "--aes" && backup) {
            o.Aes = true;
        } else if (options && a == "--from-browsers" && backup) {
            o.FromBrowsers = true;
        } else if (options && a == "--salvage" && !backup) {
            o.Salvage = true;
        } else if (options && a == "--latest" && !backup) {
            o.Latest = true;
        } else if (options && a == "--list" && !backup) {
            o.List = true;
        } else if (options && a == "--from" && !backup) {
            // The name is checked before it is taken, so a missing or malformed name never reaches
            // the command.
            if (i + 1 >= argc || !IsServerBackupName(argv[i + 1]))
                return bad("--from takes the name of a backup kept on the server (qor-YYYYMMDD-HHMMSS.bak, "
                           "as restore --network --list shows)");
            o.From = argv[++i];
        } else if (options && a == "--timeout") {
            if (i + 1 >= argc || !ParseTimeout(argv[i + 1], o.Timeout))
                return bad("--timeout needs a number of seconds (1-" + std::to_string(kMaxTimeoutSeconds) + ")");
            ++i;
        } else if (options && a == "--max-size" && !backup) {
            if (i + 1 >= argc || !ParseByteCount(argv[i + 1], o.MaxSize))
                return bad("--max-size takes a number of bytes, with K, M or G (1 byte to 1T)");
            haveMaxSize = true;
            ++i;
        } else if (options && a == "--keep" && backup) {
            if (i + 1 >= argc || !ParseCount(argv[i + 1], 1, kMaxKeep, o.Keep))
                return bad("--keep takes a number of archives to keep (1-" + std::to_string(kMaxKeep) + ")");
            ++i;
        } else if (options && a == "--threads" && backup) {
            if (i + 1 >= argc || !ParseCount(argv[i + 1], 0, kMaxThreads, o.Threads))
                return bad("--threads takes a number of threads (0-" + std::to_string(kMaxThreads) +
                           "; 0: one per processor)");
            ++i;
        } else if (options && a == "--favorites") {
            if (i + 1 >= argc || argv[i + 1][0] == '\0') return bad("--favorites needs a folder");
            o.Favorites = argv[++i];
            haveFavorites = true;
        } else if (options && a.size() > 1 && a[0] == '-') {
            return bad("unknown option " + a);
        } else if (o.Archive.empty()) {
            o.Archive = a;
        } else {
            return bad("more than one archive given");
        }
    }
    // These options only make sense over the network and are refused with a local archive rather
    // than ignored.
    if (o.Timeout > 0 && !o.Network) return bad("--timeout goes with --network");
    if (haveMaxSize && !o.Network) return bad("--max-size bounds the download: it goes with --network");
    if ((o.List || !o.From.empty()) && !o.Network)
        return bad(std::string(o.List ? "--list" : "--from") + " names the backups on the server: it goes with --network");
    if (o.List && !o.From.empty()) return bad("--list and --from exclude each other");
    if (o.Latest && o.Network) return bad("--latest picks among local archives; not with --network");
    if (o.FromBrowsers && haveFavorites)
        return bad("--from-browsers and --favorites exclude each other (back up one or the other)");
    // Exactly one target is needed: both --network and an ARCHIVE, or neither, fail here.
    if (o.Network == !o.Archive.empty())
        return bad(o.Network ? "--network and an ARCHIVE exclude each other" : "give an ARCHIVE or --network");
    return true;
}

// The folder --favorites names, absolute and without a trailing separator;
// a backup needs it to exist, a restore makes it. "" after a message.
std::string FavoritesFolder(const std::string& name, const std::string& given, bool backup) {
    // An expansion that yields nothing is a bad name, reported before the existence checks.
    std::string dir = ExcludeTrailingPathDelimiter(ExpandFileName(given));
    if (dir.empty()) {
        std::fprintf(stderr, "corvaline-cli %s: bad folder: %s\n", name.c_str(), given.c_str());
        return std::string();
    }
    if (DirectoryExists(dir)) return dir;
    // A file of that name is neither backed up nor replaced by a folder.
    if (FileExists(dir)) {
        std::fprintf(stderr, "corvaline-cli %s: --favorites %s is not a folder\n", name.c_str(), dir.c_str());
        return std::string();
    }
    if (backup) {
        std::fprintf(stderr, "corvaline-cli backup: no such folder: %s\n", dir.c_str());
        return std::string();
    }
    // Made with mode 0700, so the folder restore creates is private to the user.
    if (!ForceDirectories(dir, 0700)) {
        std::fprintf(stderr, "corvaline-cli restore: cannot make the folder %s\n", dir.c_str());
        return std::string();
    }
    return dir;
}

// Checks a freshly written archive: every entry decodes with the password
// and passes its CRC, the directory is whole, and it holds as many entries
// as were packed.
// A reader set to test every entry of the archive at `Path` with the
// password given (if any).
void PrepareTest(TUnZip& z, const std::string& Path, const TAppOptions& o) {
    // The reader selects every entry (the pattern * with recursion) of the archive at Path.
    z.SetArchiveFile(Path);
    z.FileSpec().Clear();
    z.FileSpec().Add("*");
    z.SetRecurseDirs(true);
    z.Passwords().Clear();
    // Only a non-empty password is offered; without one, an encrypted entry fails the test.
    if (o.HavePassword && !o.Password.empty()) z.Passwords().Add(o.Password);
}

// Each reader error is collected as text; the backup passes only if the number of entries that
// passed equals Packed, none failed, the central directory is there and no error was reported.
// Worked case: 40 packed and 39 passed with no error reported prints "39 of 40 entries passed".
bool VerifyBackup(const std::string& Path, const TAppOptions& o, int Packed, TCliDisplay& display) {
    TUnZip z;
    PrepareTest(z, Path, o);
    std::vector<std::string> errors;
    z.OnError = [&errors](TComponent*, const std::string& FileName, const std::string& ExtendedMsg,
                          const std::string&, int ECode) {
        std::string text = LoadStr(ECode);
        if (text.empty()) text = "error " + std::to_string(ECode);
        // The extended message is added only when it says something more: not empty, not "0", not
        // the file name again.
        if (!ExtendedMsg.empty() && ExtendedMsg != "0" && ExtendedMsg != FileName) text += " (" + ExtendedMsg + ")";
        errors.push_back(FileName.empty() ? text : FileName + ": " + text);
    };
    // A corrupt header cancels the test, so a damaged archive is never read in salvage fashion and
    // counted as passing.
    z.OnCorruptZipHeader = [](TComponent*, THeaderTypeState, bool& Cancel) { Cancel = true; };
    const int passed = z.ExtractToVerify();
    const bool ok = passed == Packed && z.FailedCount() == 0 && !z.CentralDirMissing() && errors.empty();
    if (!ok) {
        for (const std::string& e : errors) display.Note("test of " + Path + ": " + e);
        if (errors.empty())
            display.Note("test of " + Path + ": " + std::to_string(passed) + " of " + std::to_string(Packed) +
                         " entries passed");
    }
    return ok;
}

// An existing backup reads back whole: a directory, and every entry
// decodes (with the password given) and passes its CRC. Silent.
bool TestsClean(const std::string& Path, const TAppOptions& o) {
    TUnZip z;
    PrepareTest(z, Path, o);
    bool errors = false;
    z.OnError = [&errors](TComponent*, const std::string&, const std::string&, const std::string&, int) {
        errors = true;
    };
    z.OnCorruptZipHeader = [](TComponent*, THeaderTypeState, bool& Cancel) { Cancel = true; };
    const int passed = z.ExtractToVerify();
    return passed > 0 && z.FailedCount() == 0 && !z.CentralDirMissing() && !errors;
}

// The browsers' bookmarks in a staging folder, told per browser and
// profile. Null (after the report) when nothing was imported.
std::unique_ptr<bookmarks::TBrowserStaging> StageBrowsers(TCliDisplay& display, bool& someFailed) {
    std::unique_ptr<bookmarks::TBrowserStaging> staging;
    try {
        // Create throwing means no staging folder exists: the message is shown and the caller
        // exits with kExitNothing.
        staging = bookmarks::TBrowserStaging::Create();
    } catch (const bookmarks::EBookmarkError& e) {
        display.Note(e.what());
        return nullptr;
    }
    const bookmarks::TImportReport& report = staging->Report();
    for (const bookmarks::TSourceResult& r : report.Sources) {
        const std::string name = r.Source.BrowserName + " (" + r.Source.Profile + ")";
        // A browser profile that could not be read is reported and skipped; the others are still
        // counted.
        if (!r.ReadOk) {
            display.Note(name + ": not imported: " + r.Error);
            continue;
        }
        for (const std::string& e : r.Write.Errors) display.Note(name + ": " + e);
        std::string line = name + ": " + std::to_string(r.Write.Written) + " bookmarks imported";
        if (r.Write.Failed > 0) line += ", " + std::to_string(r.Write.Failed) + " failed";
        // A line with failures is a Note and is shown under -q too; a clean one is Info and is
        // not.
        if (r.Write.Failed > 0) display.Note(line);
        else display.Info(line);
    }
    // Failures are passed back, so a backup that otherwise succeeds still exits 1 and names what
    // is missing.
    someFailed = report.Failed() > 0;
    if (report.Written() == 0) {
        display.Note(report.Sources.empty()
                         ? "no browser bookmarks found (Firefox, Chromium, Chrome, Brave, Edge, Vivaldi): "
                           "nothing was written"
                         : "no bookmarks could be imported: nothing was written");
        // Returning null drops the staging, so nothing imported is left behind.
        return nullptr;
    }
    return staging;
}

// Runs backup and restore: parse, check the archive and password, build the display and commands,
// then one of three paths: --list, a local --keep generation run, or a single run of the command.
int RunAppCommand(int argc, char** argv) {
    const std::string name = argv[0];
    const bool backup = name == "backup";
    TAppOptions o;
    bool help = false;
    // After a parse error, the short usage of the command named by argv[0] follows the message.
    if (!ParseAppArgs(argc, argv, o, help)) {
        std::fprintf(stderr, "usage: corvaline-cli %s\n",
                     backup ? "backup [PASSWORD OPTIONS] [-e] [--aes] [-q] [--threads N] "
                              "[--favorites DIR | --from-browsers] [--network [--keep N] | [--keep N] ARCHIVE]"
                            : "restore [PASSWORD OPTIONS] [--salvage] [-q] [--favorites DIR] "
                              "[--network [--list | --from NAME] | [--latest] ARCHIVE]");
        return kExitNothing;
    }
    if (help) {
        AppHelp(stdout, name);
        return kExitOk;
    }
    std::string favorites;
    if (!o.Favorites.empty()) {
        favorites = FavoritesFolder(name, o.Favorites, backup);
        // FavoritesFolder has printed why; nothing was started.
        if (favorites.empty()) return kExitNothing;
    }
    if (!o.Archive.empty()) {
        // Made absolute first, so --latest, the existence checks and the messages all see the same
        // name.
        o.Archive = ExpandFileName(o.Archive);
        if (o.Latest) {
            o.LatestOf = o.Archive;
            // LatestBackup picks among ARCHIVE-YYYYMMDD-HHMMSS.zip files and ARCHIVE itself;
            // LatestOf keeps the name given for the clean-test pass further on.
            const std::string latest = LatestBackup(o.Archive);
            if (latest.empty()) {
                std::fprintf(stderr,
                             "corvaline-cli restore: no backup of %s: neither %s-YYYYMMDD-HHMMSS.zip nor the "
                             "archive itself exists\n",
                             o.Archive.c_str(), GenerationBase(o.Archive).c_str());
                return kExitNothing;
            }
            o.Archive = latest;
        }
        // What the open dialog does with a name typed without its extension.
        if (!backup && !FileExists(o.Archive) && ExtractFileExt(o.Archive).empty() &&
            FileExists(o.Archive + ".zip"))
            o.Archive += ".zip";
        if (!backup && !FileExists(o.Archive)) {
            std::fprintf(stderr, "corvaline-cli restore: no such archive: %s\n", o.Archive.c_str());
            return kExitNothing;
        }
        if (backup && DirectoryExists(o.Archive)) {
            std::fprintf(stderr, "corvaline-cli backup: %s is a folder\n", o.Archive.c_str());
            return kExitNothing;
        }
        // Generations are written beside ARCHIVE, so its folder must already exist.
        if (backup && o.Keep > 0 && !DirectoryExists(ExtractFilePath(o.Archive))) {
            std::fprintf(stderr, "corvaline-cli backup: no such folder: %s\n", ExtractFilePath(o.Archive).c_str());
            return kExitNothing;
        }
    }
    // A scheduled run checks its password file as scheduling did, on the
    // very file it reads: no link, no FIFO, no file others could read.
    if (const char* scheduled = std::getenv(kScheduledVariable);
        scheduled && std::string(scheduled) == "1" && !o.PasswordOptions.File.empty() && !o.PasswordOptions.Given) {
        std::string error;
        if (!ReadPasswordFileChecked(o.PasswordOptions.File, o.PasswordOptions.Value, error)) {
            std::fprintf(stderr, "corvaline-cli %s: %s\n", name.c_str(), error.c_str());
            return kExitNothing;
        }
        o.PasswordOptions.Given = true;
    }
    // A backup asks for a password only with -e; a restore asks when an
    // entry needs one (below).
    if (!ResolvePassword(name.c_str(), o.PasswordOptions, backup && o.Encrypt, true, o.HavePassword,
                         o.Password))
        return kExitNothing;
    if (backup && o.Encrypt && !o.HavePassword) {
        std::fprintf(stderr, "corvaline-cli backup: -e needs a password: none was typed, and "
                             "neither --password-file nor $%s gives one\n", kPasswordVariable);
        return kExitNothing;
    }

    // A password asked for but empty (-P '', an empty password file) would
    // write the backup without encryption: refused, as the window does.
    if (backup && o.HavePassword && o.Password.empty() &&
        (o.PasswordOptions.Given || !o.PasswordOptions.File.empty())) {
        std::fprintf(stderr, "corvaline-cli backup: the password is empty, so nothing would be encrypted; "
                             "leave out -P/--password-file to back up without a password\n");
        return kExitNothing;
    }
    // AES needs a non-empty password; there is no unencrypted AES archive.
    if (backup && o.Aes && (!o.HavePassword || o.Password.empty())) {
        std::fprintf(stderr, "corvaline-cli backup: --aes needs a password (-e, -P, --password-file or $%s)\n",
                     kPasswordVariable);
        return kExitNothing;
    }

    // The display reads o by reference; o lives until the function returns, past the display.
    TCliDisplay display(argv[0], o);
    display.Archive = o.Archive;
    if (o.Latest) {
        // The newest generation that tests clean: a damaged newest one is
        // passed over, and the user is told.
        std::vector<std::string> skipped;
        const std::string good =
            LatestGoodBackup(o.LatestOf, [&o](const std::string& p) { return TestsClean(p, o); }, skipped);
        for (const std::string& p : skipped) display.Note("passed over " + p + ": it does not test clean");
        // Only when a newer generation was passed over does the choice differ from LatestBackup's,
        // and that is a Note, shown under -q too.
        if (!good.empty() && !skipped.empty()) {
            o.Archive = good;
            display.Archive = good;
            display.Note("restoring the newest backup that tests clean: " + o.Archive);
        } else {
            display.Info("restoring the newest backup: " + o.Archive);
        }
    }

    // The staging folder lives until the command is over, and is removed
    // with everything in it whichever way it ends.
    std::unique_ptr<bookmarks::TBrowserStaging> staging;
    bool browsersFailed = false;
    if (o.FromBrowsers) {
        // Nothing imported has been reported; the command stops with kExitNothing.
        staging = StageBrowsers(display, browsersFailed);
        if (!staging) return kExitNothing;
        // The backup reads the staging folder in place of the Favorites folder.
        favorites = staging->Path();
    }

    TFavoritesCommands commands(display);
    TServiceAccount account = LoadServiceAccount();
    commands.UseAccount(account);
    // A timeout given on the command line overrides the one UseAccount set from the store.
    if (o.Timeout > 0) commands.Timeout = o.Timeout;
    if (o.Network) {
        // Server-side generations and --from apply only to a network run; a local --keep is
        // handled by RunGeneration below.
        commands.KeepBackups = o.Keep;
        commands.RestoreFrom = o.From;
    }
    commands.MaxDownloadSize = o.MaxSize;
    commands.FavoritesPath = favorites.empty() ? GetFavoritesFolder(true) : favorites;
    commands.TempDir = GetTempDir();
    // -1, the default, leaves the zip writer's thread count as it is.
    if (o.Threads >= 0) commands.Zip1->SetThreads(o.Threads);
    // Only the password given is tried; without one, an entry that needs
    // it has one asked for on the terminal, once.
    bool asked = o.HavePassword;
    commands.UnZip1->OnGetPassword = [&asked, &display](TComponent*, const std::string&,
                                                        std::string& Password, bool& TryAgain) {
        // By default the entry is not tried again; only a non-empty typed password retries it.
        TryAgain = false;
        // Never prompts when stdin is not a terminal, so a scheduled or piped run cannot hang
        // waiting for input.
        if (asked || !::isatty(STDIN_FILENO)) return;
        asked = true;
        display.BreakLine();
        TryAgain = PromptPassword("Password: ", Password) && !Password.empty();
    };

    // Stays crFailed when the command throws before returning a result.
    TCommandResult result = crFailed;
    // An account that once logged in over TLS never goes back to clear text
    // by itself: auto means required from then on.
    const auto rememberTLS = [&] {
        // Records only the first TLS login of an account whose policy is auto and which has no TLS
        // login on record yet.
        if (!commands.LoginUsedTLS || account.TLS != tpAuto || account.TLSUsed) return;
        // Reloads the store and changes only TLSUsed, so the rest of the account is saved as
        // stored.
        TServiceAccount stored = LoadServiceAccount();
        stored.TLSUsed = true;
        try {
            SaveServiceAccount(stored);
        } catch (const Exception& e) {
            // A store that cannot be written is only reported; the command's own result stands.
            display.Note("the account store could not be updated: " + e.Message);
        }
    };
    // One run of the command; false when it raised (after the message).
    const auto runCommand = [&]() {
        try {
            result = backup ? commands.Backup() : commands.Restore();
        } catch (const Exception& e) {
            // Called on every path, so a login over TLS is remembered even when the command then
            // throws.
            rememberTLS();
            display.Note(Printable(e.Message));
            return false;
        } catch (const std::exception& e) {
            rememberTLS();
            display.Note(e.what());
            return false;
        }
        rememberTLS();
        // Whatever the engine reported and the command has not listed.
        if (!display.ProblemsShown && result != crDone && !commands.Problems().empty())
            display.ShowProblems("", commands.Problems());
        return true;
    };
    // Why nothing was done, when the command ended without its result.
    const auto explainFailure = [&] {
        // The first matching reason is printed: the login error with its identity hint, a missing
        // account, an empty Favorites folder under -q, or the last status under -q.
        if (!commands.LoginError().empty()) {
            display.Note(Printable(commands.LoginError()));
            // (FTP's message says it all, as it always did.)
            if (commands.LoginPinMismatch() && commands.LoginProtocol() != "FTP")
                display.Note(IdentityWarning(commands));
            else if (commands.LoginProtocol() == "SFTP" && !commands.LoginFingerprint().empty())
                display.Note("the server's host key is " + commands.LoginFingerprint() +
                             "; after checking it with the server's administrator, pin it with "
                             "corvaline-cli account --host-key " + commands.LoginFingerprint());
        } else if (commands.Count() < 0 && o.Network && account.Account.empty() && account.Url.empty())
            display.Note("no account is stored: corvaline-cli account NAME-KEY");
        else if (o.Quiet && backup && commands.Count() == 0 && commands.Problems().empty())
            // The status line that says so is not shown under -q.
            display.Note("no favorites (*.url, *.lnk) in " + commands.FavoritesPath + ": nothing was written");
        else if (o.Quiet && !display.LastStatus().empty())
            // The status line that ended the command is not shown under -q.
            display.Note(display.LastStatus());
    };
    const std::string browsersNote = "the bookmarks that could not be imported (listed above) are not in it";

    // --list prints each backup's name, with its size when the server gave one (Size 0 or more),
    // on stdout and restores nothing.
    if (!backup && o.List) {
        std::vector<TRemoteFile> list;
        TCommandResult listed = crFailed;
        try {
            // Only an exception is handled here; a result other than crDone is explained through
            // explainFailure.
            listed = commands.ListServerBackups(list);
        } catch (const Exception& e) {
            display.Note(Printable(e.Message));
            return kExitPartial;
        }
        if (listed != crDone) {
            explainFailure();
            return kExitPartial;
        }
        for (const TRemoteFile& f : list)
            std::printf("%s%s\n", f.Name.c_str(),
                        f.Size >= 0 ? ("  " + std::to_string(f.Size) + " bytes").c_str() : "");
        if (list.empty()) display.Info(kNoBackupOnServer);
        return kExitOk;
    }

    // A local --keep hands three steps to RunGeneration: writing the backup to the generation's
    // path, verifying it against the number of entries packed, and testing an existing generation
    // with TestsClean.
    if (backup && o.Keep > 0 && !o.Network) {
        bool raised = false;
        const TGenerationRun run = RunGeneration(
            o.Archive, o.Keep, std::time(nullptr),
            [&](const std::string& Path) {
                // Points the file dialog at the generation's file, so the command writes there
                // instead of ARCHIVE.
                display.Archive = Path;
                // raised separates a thrown command, already reported, from one that returned a
                // failed or partial result.
                raised = !runCommand();
                return !raised && result == crDone;
            },
            [&](const std::string& Path) { return VerifyBackup(Path, o, commands.Count(), display); },
            [&o](const std::string& Path) { return TestsClean(Path, o); });
        if (run.Ok()) {
            display.Info("written and tested: " + run.Path);
            for (const std::string& p : run.Pruned) display.Info("deleted old backup: " + p);
            // The generation is good, but the bookmarks that failed to import make the run exit 1.
            if (browsersFailed) {
                display.Note(browsersNote);
                return kExitPartial;
            }
            return kExitOk;
        }
        // The new generation is there and tested; only the deletion of an older one failed, listed
        // in run.Errors.
        if (run.Written && run.Verified) {
            // Written and tested, but an old generation could not be deleted.
            display.Info("written and tested: " + run.Path);
            for (const std::string& p : run.Pruned) display.Info("deleted old backup: " + p);
            for (const std::string& e : run.Errors) display.Note(e);
            return kExitPartial;
        }
        // A partial result that left a file behind: SetAsideIncomplete moves it to another name,
        // which is reported.
        if (!run.Written && !raised && result == crPartial && FileExists(run.Path)) {
            std::string error;
            const std::string aside = SetAsideIncomplete(run.Path, error);
            if (!error.empty()) display.Note(error);
            display.Note("incomplete backup written: " + aside + " (without the favorites listed above)");
        } else if (!run.Written) {
            if (!raised) explainFailure();
            display.Note("no backup was written");
        } else {
            for (const std::string& e : run.Errors) display.Note(e);
        }
        // Every failed generation run ends with this line and exit 1.
        display.Note("no older backup was deleted");
        return kExitPartial;
    }

    if (!runCommand()) return kExitPartial;
    // crPartial still names the archive, but exits 1 since some favorites are missing from it.
    if (result == crDone || result == crPartial) {
        // A network run has nothing local to name.
        if (!o.Network)
            display.Info(backup ? "written: " + commands.Zip1->ArchiveFile()
                                : "restored from: " + commands.ArchiveName);
        if (browsersFailed) display.Note(browsersNote);
        return result == crDone && !browsersFailed ? kExitOk : kExitPartial;
    }
    explainFailure();
    return kExitPartial;
}

// ------------------------------------------------------------------- account

void AccountHelp(FILE* out) {
    std::fprintf(out,
        "usage: corvaline-cli account [NAME-KEY | -] [--host HOST] [--port PORT]\n"
        "                             [--mode auto|passive|active] [--timeout SECONDS|0]\n"
        "                             [--tls required|auto|off] [--fingerprint SHA256|'']\n"
        "                             [--cacert FILE|''] [--test]\n"
        "       corvaline-cli account --url URL|'' [--password-file FILE | --ask-password]\n"
        "                             [--host-key SHA256:...|''] [--pin PIN|''] [--cacert FILE|'']\n"
        "                             [--insecure] [--timeout SECONDS|0] [--test]\n"
        "       corvaline-cli account\n"
        "\n"
        "Stores the network account (account name, \"-\", account key) that\n"
        "backup --network and restore --network log in with, and optionally where\n"
        "the service is reached (default %s, port %d), how data\n"
        "connections are opened (auto: passive first, active when passive cannot\n"
        "be used) and the time-out in seconds (0: the defaults, 30 s to connect\n"
        "and 60 s of silence). What is not given stays as stored. Without\n"
        "arguments, shows the stored account name and settings (never the key).\n"
        "\n"
        "--tls: FTP over TLS (explicit, AUTH TLS). required: a server without TLS\n"
        "is refused before the login is sent; auto (the default): TLS whenever the\n"
        "server offers it, and required from then on once it was used; off: plain\n"
        "FTP. The server's certificate is checked against the system's trusted\n"
        "certificates (or --cacert FILE) and the host name; --fingerprint pins a\n"
        "certificate (a self-signed server's) by its SHA-256 fingerprint, as\n"
        "'openssl x509 -fingerprint -sha256' shows it (or curl's sha256//BASE64\n"
        "of its public key). An empty value removes the fingerprint or file.\n"
        "--test logs in with the stored settings (after storing what is given) and\n"
        "tells the result, with the certificate's fingerprint.\n"
        "\n"
        "--url names a server of your own in place of the service:\n"
        "  ftp://[USER@]HOST[:PORT]/FOLDER/    FTP (TLS as --tls says)\n"
        "  ftps://[USER@]HOST[:PORT]/FOLDER/   FTP over TLS, required\n"
        "  sftp://[USER@]HOST[:PORT]/FOLDER/   SSH: the host key is checked against\n"
        "                                      ~/.ssh/known_hosts or --host-key; login\n"
        "                                      with the SSH agent or ~/.ssh/id_* first\n"
        "  davs://HOST[:PORT]/FOLDER/ or https://...   WebDAV over TLS (Nextcloud:\n"
        "                                      https://HOST/remote.php/dav/files/USER/)\n"
        "  dav:// or http://                   WebDAV in the clear, only with --insecure\n"
        "A URL takes no password: --password-file FILE (its first line) or\n"
        "--ask-password (typed without echo, or the first line of stdin) stores it\n"
        "here; an empty file removes it (SFTP then uses keys only). --host-key pins\n"
        "the SSH host key (as ssh-keygen -lf shows it, or as --test prints it on\n"
        "first contact); --pin is --fingerprint. --url '' goes back to the service\n"
        "(and forgets the URL's password, host key and --insecure).\n"
        "\n"
        "NAME-KEY on the command line can be seen by other users in the process\n"
        "list; give - instead to type it without echo (or pipe it on stdin).\n"
        "\n"
        "The store is %s,\n"
        "readable and writable by the user only.\n"
        "\n"
        "exit status: 0 stored (or shown), 1 the store cannot be written, 2 bad arguments\n",
        kServiceDomain, kServicePort, AccountStoreFileName().c_str());
}

// Up to 5 digits, then the range 1..65535.
bool ParsePort(const std::string& text, int& port) {
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    port = std::atoi(text.c_str());
    return port >= 1 && port <= 65535;
}

// account --test: logs in and out; 0 when the login succeeded, else 1.
int TestAccount(TServiceAccount account) {
    const TConnectionTest t = TestServiceConnection(account);
    std::printf("%s\n", Printable(t.Result).c_str());
    TRemoteTarget target;
    std::string error;
    // The host-key wording applies only to a URL that parses to an SFTP target; otherwise the
    // fingerprint is a certificate's.
    const bool ssh = !account.Url.empty() && ParseRemoteUrl(account.Url, target, error) && target.Scheme == rsSFTP;
    if (!t.Fingerprint.empty())
        std::printf("%s SHA-256 fingerprint: %s\n", ssh ? "host key" : "certificate", t.Fingerprint.c_str());
    // The pin command is suggested only when an SFTP login failed, the key's fingerprint is known
    // and no host key is stored yet.
    if (ssh && !t.Ok && !t.Fingerprint.empty() && account.HostKey.empty())
        std::printf("after checking it with the server's administrator: corvaline-cli account --host-key %s\n",
                    t.Fingerprint.c_str());
    // The same first-TLS-login rule as rememberTLS; a store that cannot be saved is ignored and
    // the test's result stands.
    if (t.Ok && t.UsedTLS && account.TLS == tpAuto && !account.TLSUsed) {
        account.TLSUsed = true;
        try {
            SaveServiceAccount(account);
        } catch (const Exception&) {
        }
    }
    return t.Ok ? kExitOk : kExitPartial;
}

// Reads every option first, then either shows the stored account (when nothing would change) or
// merges what was given into the stored account and saves it. -1 for timeout and 0 for port mean
// not given.
int RunAccount(int argc, char** argv) {
    std::string text, host;
    int port = 0;
    int timeout = -1;
    bool haveMode = false;
    TDataMode mode = dmAuto;
    bool haveTLS = false, havePin = false, haveCA = false;
    TIdTLSPolicy tls = tpAuto;
    std::string pin, cafile;
    bool haveUrl = false, haveUrlPassword = false, haveHostKey = false, insecure = false;
    std::string url, urlPassword, hostKey;
    bool test = false;
    bool haveText = false;
    bool options = true;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (options && a == "--") {
            options = false;
        } else if (options && (a == "--help" || a == "-h")) {
            AccountHelp(stdout);
            return kExitOk;
        } else if (options && (a == "--mode" || a == "--timeout")) {
            // A missing value becomes "", which both parsers refuse, so it is reported as a bad
            // value.
            const std::string v = i + 1 < argc ? argv[++i] : "";
            if (a == "--mode" && ParseDataMode(v, mode)) {
                haveMode = true;
            } else if (a == "--timeout" && (v == "0" || ParseTimeout(v, timeout))) {
                // "0" is accepted by hand, since ParseTimeout requires at least 1; it puts the
                // stored time-out back to the defaults.
                if (v == "0") timeout = 0;
            } else {
                std::fprintf(stderr, "corvaline-cli account: bad %s: '%s'\n", a.c_str() + 2, v.c_str());
                return kExitNothing;
            }
        } else if (options && a == "--test") {
            test = true;
        } else if (options && a == "--insecure") {
            insecure = true;
        } else if (options && a == "--ask-password") {
            // A terminal gets a prompt without echo; otherwise the first line of stdin is read.
            const bool ok = ::isatty(STDIN_FILENO) ? PromptPassword("Password for the URL's login: ", urlPassword)
                                                   : ReadFirstLine("/dev/stdin", urlPassword);
            if (!ok) {
                std::fprintf(stderr, "corvaline-cli account: no password could be read\n");
                return kExitNothing;
            }
            haveUrlPassword = true;
        } else if (options && (a == "--url" || a == "--password-file" || a == "--host-key")) {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "corvaline-cli account: %s needs a value\n", a.c_str());
                return kExitNothing;
            }
            const std::string v = argv[++i];
            if (a == "--url") {
                TRemoteTarget target;
                std::string error;
                if (!v.empty() && !ParseRemoteUrl(v, target, error)) {
                    // The sentence, never the URL (it may hold a password).
                    std::fprintf(stderr, "corvaline-cli account: bad --url: %s\n", error.c_str());
                    return kExitNothing;
                }
                url = v;
                haveUrl = true;
            } else if (a == "--password-file") {
                // Cleared first, so an empty file leaves no password and removes the stored one.
                urlPassword.clear();
                std::string line;
                if (!ReadFirstLine(v, line)) {
                    // An empty file has no first line: no password.
                    struct stat st {};
                    // A failed read is accepted only for a file that exists and has zero bytes;
                    // anything else is an error.
                    if (::stat(v.c_str(), &st) != 0 || st.st_size != 0) {
                        std::fprintf(stderr, "corvaline-cli account: cannot read the password file %s\n",
                                     v.c_str());
                        return kExitNothing;
                    }
                }
                urlPassword = line;
                haveUrlPassword = true;
            } else {
                // An empty value stays empty and removes the stored key; any other value must
                // normalise, and an empty result means it did not.
                hostKey = v.empty() ? v : NormalizeHostKey(v);
                if (!v.empty() && hostKey.empty()) {
                    std::fprintf(stderr,
                                 "corvaline-cli account: bad host-key: '%s' (SHA256: and 43 base64 "
                                 "characters, as ssh-keygen -lf shows it)\n",
                                 v.c_str());
                    return kExitNothing;
                }
                haveHostKey = true;
            }
        } else if (options && (a == "--tls" || a == "--fingerprint" || a == "--pin" || a == "--cacert")) {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "corvaline-cli account: %s needs a value\n", a.c_str());
                return kExitNothing;
            }
            const std::string v = argv[++i];
            bool ok = true;
            if (a == "--tls") {
                // Sets both ok and haveTLS, so a bad name is refused and a good one is marked as
                // given.
                ok = haveTLS = IdTLSPolicyFromName(v, tls);
            } else if (a == "--fingerprint" || a == "--pin") {
                pin = v.empty() ? v : NormalizePin(v);
                // An empty value removes the pin; a non-empty one must normalise to something.
                ok = havePin = v.empty() || !pin.empty();
            } else {
                cafile = v;
                // The CA file must be readable now, not only when the next login uses it.
                ok = haveCA = v.empty() || ::access(v.c_str(), R_OK) == 0;
            }
            if (!ok) {
                std::fprintf(stderr, "corvaline-cli account: bad %s: '%s'\n", a.c_str() + 2,
                             v.c_str());
                return kExitNothing;
            }
        } else if (options && (a == "--host" || a == "--port")) {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "corvaline-cli account: %s needs a value\n", a.c_str());
                return kExitNothing;
            }
            const std::string v = argv[++i];
            if (a == "--host") {
                // Spaces and line breaks are refused in a host name.
                if (v.empty() || v.find_first_of(" \t\r\n") != std::string::npos) {
                    std::fprintf(stderr, "corvaline-cli account: bad host: '%s'\n", v.c_str());
                    return kExitNothing;
                }
                host = v;
            } else if (!ParsePort(v, port)) {
                std::fprintf(stderr, "corvaline-cli account: bad port: '%s'\n", v.c_str());
                return kExitNothing;
            }
        } else if (options && a.size() > 1 && a[0] == '-' && a[1] == '-') {
            std::fprintf(stderr, "corvaline-cli account: unknown option %s\n", a.c_str());
            return kExitNothing;
        } else if (!haveText) {
            text = a;
            haveText = true;
        } else {
            std::fprintf(stderr, "corvaline-cli account: more than one account given\n");
            return kExitNothing;
        }
    }
    TServiceAccount account = LoadServiceAccount();
    // With nothing to change, the stored settings are shown, and --test alone still logs in with
    // them.
    if (!haveText && host.empty() && port == 0 && !haveMode && timeout < 0 && !haveTLS &&
        !havePin && !haveCA && !haveUrl && !haveUrlPassword && !haveHostKey && !insecure) {
        // Only the part before the first '-' is shown: for NAME-KEY that is NAME, so the key is
        // not printed.
        const size_t dash = account.Account.find('-');
        if (account.Url.empty())
            std::printf("account: %s\nservice: %s port %d\n",
                        account.Account.empty() ? "(none)" : account.Account.substr(0, dash).c_str(),
                        account.Host.c_str(), account.Port);
        if (account.Mode != dmAuto) std::printf("mode: %s\n", DataModeName(account.Mode));
        if (account.Timeout > 0) std::printf("timeout: %d s\n", account.Timeout);
        // Like the mode, the policy is shown when it is not the default.
        if (EffectiveTLSPolicy(account) != tpAuto)
            std::printf("tls: %s%s\n", IdTLSPolicyName(EffectiveTLSPolicy(account)),
                        account.TLS == tpAuto ? " (auto; TLS was used)" : "");
        if (!account.Fingerprint.empty())
            std::printf("fingerprint: %s\n", account.Fingerprint.c_str());
        if (!account.CAFile.empty()) std::printf("cacert: %s\n", account.CAFile.c_str());
        if (!account.Url.empty()) {
            std::printf("url: %s (in place of the service)\n", account.Url.c_str());
            std::printf("password: %s\n", account.Password.empty() ? "(none)" : "(stored)");
        }
        if (!account.HostKey.empty()) std::printf("host-key: %s\n", account.HostKey.c_str());
        if (account.AllowInsecure) std::printf("insecure: allowed (dav://, http://)\n");
        return test ? TestAccount(account) : kExitOk;
    }
    if (haveText && text == "-") {
        // From the terminal without echo, or the first line of stdin.
        const bool ok = ::isatty(STDIN_FILENO) ? PromptPassword("Account (NAME-KEY): ", text)
                                               : ReadFirstLine("/dev/stdin", text);
        // A failed read leaves the text empty, which is refused below as bad account text.
        if (!ok) text.clear();
    }
    if (haveText) {
        // The account text must be non-empty and on one line.
        if (text.empty() || text.find_first_of("\r\n") != std::string::npos) {
            std::fprintf(stderr, "corvaline-cli account: bad account text\n");
            return kExitNothing;
        }
        // Only a warning: the text is stored as given.
        if (text.find('-') == std::string::npos)
            std::fprintf(stderr,
                         "corvaline-cli account: warning: no \"-\" between account name and key\n");
        account.Account = text;
    }
    if (!host.empty()) account.Host = host;
    if (port != 0) account.Port = port;
    if (haveMode) account.Mode = mode;
    if (timeout >= 0) account.Timeout = timeout;
    if (haveTLS) {
        account.TLS = tls;
        account.TLSUsed = false;  // the user's choice starts afresh
    }
    if (havePin) account.Fingerprint = pin;
    if (haveCA) account.CAFile = cafile;
    if (haveUrl) {
        // Going back to the service forgets what belongs to the URL: its password, host key and
        // --insecure.
        if (url.empty()) {
            account.Password.clear();
            account.HostKey.clear();
            account.AllowInsecure = false;
        }
        account.Url = url;
    }
    // Applied after the URL, so a password or host key given with --url '' in the same call
    // survives the clearing above.
    if (haveUrlPassword) account.Password = urlPassword;
    if (haveHostKey) account.HostKey = hostKey;
    if (insecure) account.AllowInsecure = true;
    TRemoteTarget target;
    std::string error;
    if (!account.Url.empty() && ParseRemoteUrl(account.Url, target, error) && target.Scheme == rsDAV &&
        !account.AllowInsecure)
        std::fprintf(stderr,
                     "corvaline-cli account: warning: %s has no TLS; it is used only with --insecure\n",
                     account.Url.c_str());
    try {
        SaveServiceAccount(account);
    } catch (const Exception& e) {
        std::fprintf(stderr, "corvaline-cli account: %s\n", e.Message.c_str());
        // A store that cannot be written exits 1, and --test is not run.
        return kExitPartial;
    }
    return test ? TestAccount(account) : kExitOk;
}

// Registered while static objects are initialised; backup and restore share RunAppCommand, which
// tells them apart by argv[0].
const bool registeredBackup = RegisterCommand(
    {"backup", "backup [-P PASSWORD | --password-file FILE] [-e] [--keep N] [--from-browsers] [--network | ARCHIVE]  back up the Favorites folder",
     &RunAppCommand});
const bool registeredRestore = RegisterCommand(
    {"restore", "restore [-P PASSWORD | --password-file FILE] [--salvage] [--network [--list | --from NAME] | [--latest] ARCHIVE]  restore the Favorites folder",
     &RunAppCommand});
const bool registeredAccount = RegisterCommand(
    {"account", "account [NAME-KEY | -] [--url URL] [--host HOST] [--port PORT] [--mode M] [--timeout S]  store the network account",
     &RunAccount});

}  // namespace
}  // namespace corvaline::cli
