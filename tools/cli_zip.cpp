// corvaline-cli zip: writes or updates a ZIP archive from folders, and
// deletes entries from one.
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "archive/core/Err_msgs.h"
#include "archive/writer/Qblzip.h"
#include "platform/FileSys.h"
#include "tools/Cli.h"
#include "tools/cli_secret.h"

namespace corvaline::cli {
namespace {

// The one-line synopsis is printed after any bad argument and is also registered with the command,
// so the general usage list in main shows it too.
const char* const kSynopsis =
    "zip [-r] [-q] [-0|-1|-6|-9] [--threads N] [-e | -P PASSWORD | --password-file FILE] [--aes] [-x MASK]... ARCHIVE SOURCE...  (or zip -d ARCHIVE MASK...)";

// RunZip sends this to stdout only for --help or -h; argument errors print just the synopsis to
// stderr instead.
void Help(FILE* out) {
    std::fprintf(out,
        "usage: corvaline-cli zip [-r] [-q] [-0|-1|-6|-9] [--threads N]\n"
        "                         [-e | -P PASSWORD | --password-file FILE]\n"
        "                         [--aes] [-x MASK]... ARCHIVE SOURCE...\n"
        "       corvaline-cli zip [-q] -d ARCHIVE MASK...\n"
        "\n"
        "Writes the files of each SOURCE into the ZIP archive ARCHIVE, or updates it.\n"
        "\n"
        "  SOURCE       a folder (every file in it) or a folder followed by a mask\n"
        "               (\"dir/*.url\"); entries are named relative to that folder, so\n"
        "               'zip -r out.zip ~/Favorites' stores Links/News.url\n"
        "  -r           recurse into sub-folders (empty folders are stored too)\n"
        "  -0           store every file without compression\n"
        "  -1, -6, -9   Deflate fast, normal (the default) or maximum\n"
        "  --threads N  deflate on N threads (0, the default: one per processor;\n"
        "               1: only the main thread); the archive is the same either\n"
        "               way. The older spelling -j N still works, with a note:\n"
        "               -j will mean 'junk folder names' as in Info-ZIP\n"
        "  -q, --quiet  no progress; only errors and the failure report\n"
        "  -e           encrypt the entries (traditional ZIP encryption) with a\n"
        "               password typed twice at the terminal, without echo\n"
        "  -P PASSWORD  encrypt with PASSWORD (every account on this machine can\n"
        "               read a command line: prefer -e, --password-file or the\n"
        "               CORVALINE_PASSWORD environment variable)\n"
        "  --password-file FILE  encrypt with the first line of FILE\n"
        "  --aes        encrypt new entries with AES-256 (WinZip AE-2: 7-Zip, WinZip\n"
        "               and bsdtar open them; Windows Explorer does not) instead of\n"
        "               the traditional ZIP cipher, which every ZIP program opens\n"
        "               but a known-plaintext attack breaks; needs a password\n"
        "  -x MASK      leave out files matching MASK (repeatable); a mask with a\n"
        "               folder part matches that folder relative to SOURCE\n"
        "  -d           delete the entries that the MASKs select (\"*.lnk\",\n"
        "               \"Links/*\")\n"
        "  ARCHIVE      gets the extension .zip when it has none\n"
        "\n"
        "An existing archive is updated: new files are added, files that changed\n"
        "since they were stored replace their entries, unchanged entries are kept.\n"
        "The archive is rebuilt beside the old one and replaces it only when\n"
        "complete, so an interrupted run leaves the old archive as it was.\n"
        "\n"
        "Errors are printed to stderr as the message and the file name; with a\n"
        "terminal on stderr a progress percentage is shown.\n"
        "\n"
        "exit status: 0 every selected file was packed (or every selected entry\n"
        "deleted), 1 an error was reported or some files were left out (an\n"
        "archive that cannot be read in full is refused and left as it was),\n"
        "2 nothing was done (nothing to do, bad arguments)\n");
}

// ParseArgs fills these and RunZip turns them into TZip settings; in delete mode Sources holds
// entry masks rather than folders.
struct TZipOptions {
    bool Recurse = false;
    bool Delete = false;
    bool Store = false;
    // Matches -6, so a run with no level letter deflates at normal level.
    TDeflateType Level = dtDeflateN;
    // Passed to SetThreads unchanged, so 0 reaches the engine as is.
    int Threads = 0;
    std::string Password;
    bool PromptPassword = false;  // -e
    bool Aes = false;             // --aes
    bool Quiet = false;           // -q
    bool OldThreads = false;      // the thread count came as -j N
    std::vector<std::string> Excludes;
    std::string Archive;
    std::vector<std::string> Sources;
};

// Parses the arguments; returns false (after a message) on a bad one.
bool ParseArgs(int argc, char** argv, TZipOptions& o, bool& help) {
    // Cleared by "--"; after it every argument, even one starting with '-', becomes ARCHIVE or a
    // SOURCE.
    bool options = true;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (options && a == "--") {
            options = false;
        } else if (options && (a == "--help" || a == "-h")) {
            // Returns at once, before the ARCHIVE and SOURCE check, so "zip --help" succeeds with
            // nothing else given.
            help = true;
            return true;
        } else if (options && (a == "--threads" || a == "-j")) {
            // -j N is the old spelling; 0 (one per processor) is new with --threads.
            const bool old = a == "-j";
            // A missing value becomes empty and fails the check below.
            const std::string v = i + 1 < argc ? argv[i + 1] : "";
            char* end = nullptr;
            // Only digit strings of at most four characters are parsed, anything else gives -1:
            // "12" gives 12, while "-3", "12x" and "99999" give -1; the length limit keeps strtol
            // far from overflow.
            const long n = !v.empty() && v.find_first_not_of("0123456789") == std::string::npos && v.size() <= 4
                               ? std::strtol(v.c_str(), &end, 10)
                               : -1;
            // -j takes 1 to 256 and --threads 0 to 256, so "-j 0" is refused while "--threads 0"
            // is accepted.
            if (n < (old ? 1 : 0) || n > 256) {
                std::fprintf(stderr, "corvaline-cli zip: %s needs a thread count from %d to 256\n", a.c_str(),
                             old ? 1 : 0);
                return false;
            }
            o.Threads = static_cast<int>(n);
            o.OldThreads = old;
            // Skips the value just consumed.
            ++i;
        } else if (options && a == "--quiet") {
            o.Quiet = true;
        } else if (options && a == "--aes") {
            o.Aes = true;
        } else if (options && a == "-x") {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "corvaline-cli zip: %s needs a value\n", a.c_str());
                return false;
            }
            // The value is taken as is, even when it starts with '-'.
            o.Excludes.emplace_back() = argv[++i];
        } else if (options && a.size() > 1 && a[0] == '-') {
            for (size_t k = 1; k < a.size(); ++k) {
                switch (a[k]) {
                    case 'r': o.Recurse = true; break;
                    case 'q': o.Quiet = true; break;
                    case 'e': o.PromptPassword = true; break;
                    case 'd': o.Delete = true; break;
                    case '0': o.Store = true; break;
                    // Each level letter also clears Store, which is how a later level overrides an
                    // earlier -0.
                    case '1': o.Level = dtDeflateF; o.Store = false; break;
                    case '6': o.Level = dtDeflateN; o.Store = false; break;
                    case '9': o.Level = dtDeflateX; o.Store = false; break;
                    default:
                        std::fprintf(stderr, "corvaline-cli zip: unknown option -%c\n", a[k]);
                        return false;
                }
            }
        } else if (o.Archive.empty()) {
            o.Archive = a;
        } else {
            o.Sources.push_back(a);
        }
    }
    // Both are required; in delete mode the masks fill Sources, hence the differing message.
    if (o.Archive.empty() || o.Sources.empty()) {
        std::fprintf(stderr, "corvaline-cli zip: %s\n",
                     o.Archive.empty() ? "no archive given" : o.Delete ? "no mask given" : "no source given");
        return false;
    }
    return true;
}

// The FileSpec line of a SOURCE: a folder means every file in it.
bool SourceSpec(const std::string& source, std::string& spec) {
    const std::string full = ExpandFileName(source);
    if (DirectoryExists(full)) {
        spec = IncludeTrailingPathDelimiter(full) + "*";
        return true;
    }
    const std::string dir = ExtractFilePath(full);
    if (dir.empty() || !DirectoryExists(dir)) {
        std::fprintf(stderr, "corvaline-cli zip: no such folder: %s\n", source.c_str());
        return false;
    }
    spec = full;
    return true;
}

// Parses arguments, settles the password, configures one TZip, installs its callbacks, runs
// Compress and maps the counts to exit codes 0, 1 or 2.
int RunZip(int argc, char** argv) {
    TZipOptions o;
    bool help = false;
    // -P, --password-file and $CORVALINE_PASSWORD, in one place for every command.
    bool havePassword = false;
    // Password arguments are handled before ParseArgs; a failure in either prints the synopsis and
    // exits 2 without touching any archive.
    if (!TakePasswordArgs("zip", argc, argv, o.Password, havePassword) || !ParseArgs(argc, argv, o, help)) {
        std::fprintf(stderr, "usage: corvaline-cli %s\n", kSynopsis);
        return kExitNothing;
    }
    if (help) {
        Help(stdout);
        return kExitOk;
    }
    // Under -q the deprecation note is not printed.
    if (o.OldThreads && !o.Quiet)
        std::fprintf(stderr, "corvaline-cli zip: -j N is deprecated: use --threads N; -j will mean 'junk folder "
                             "names' as in Info-ZIP\n");
    // The terminal prompt runs only for -e with no password from another source; a prompt that
    // returns success but no password is treated as failure too.
    if (o.PromptPassword && !havePassword &&
        (!ResolvePassword("zip", TPasswordOptions{}, true, true, havePassword, o.Password) || !havePassword)) {
        std::fprintf(stderr, "corvaline-cli zip: -e needs a password typed at the terminal\n");
        return kExitNothing;
    }
    // Checked after the prompt, so a password from any source satisfies --aes.
    if (o.Aes && o.Password.empty()) {
        std::fprintf(stderr, "corvaline-cli zip: --aes needs a password (-e, -P, --password-file or $%s)\n",
                     kPasswordVariable);
        return kExitNothing;
    }
    // Many short-lived buffers of the same sizes: keep freed memory for
    // reuse instead of returning it to the system after every file.
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
    // Buffers of 4 MiB or more still get their own mappings; smaller ones come from the reused
    // heap.
    mallopt(M_MMAP_THRESHOLD, 4 << 20);

    // Everything the run needs is set through setters before Compress.
    TZip zip(nullptr);
    const std::string archive = ExpandFileName(o.Archive);
    zip.SetArchiveFile(archive);
    // Build the new archive beside the old one, so that it replaces it by
    // an atomic rename.
    zip.SetTempDir(ExtractFilePath(zip.ArchiveFile()));
    // Entries are named relative to the source folder, as the help text describes.
    zip.SetStoredDirNames(sdRelative);
    zip.SetRecurseDirs(o.Recurse);

    // Holds delete masks or add specs; both go to SetFileSpec below.
    TStringList specs;
    if (o.Delete) {
        zip.SetSwitch(swDelete);
        for (const std::string& m : o.Sources) specs.Add(m);
    } else {
        for (const std::string& s : o.Sources) {
            std::string spec;
            // One bad source ends the run with exit 2 before Compress, so the archive is not
            // touched.
            if (!SourceSpec(s, spec)) return kExitNothing;
            specs.Add(spec);
        }
        zip.SetSwitch(swAdd);
        // Empty sub-folders are stored only when recursing.
        zip.SetStoreEmptySubDirs(o.Recurse);
        // Every file of the folder, hidden ones and those in hidden folders too.
        zip.SetAttributes(TqblFileAttrs{fsZeroAttr, fsReadOnly, fsHidden, fsSysFile, fsVolumeID,
                                        fsDirectory, fsArchive, fsCompressed, fsEncrypted});
        zip.SetIncludeHiddenDirs(true);
        zip.SetCompressMethod(o.Store ? cmStore : cmDeflate);
        zip.SetDeflateType(o.Level);
        zip.SetThreads(o.Threads);
        zip.SetPassword(o.Password);
        zip.SetCipher(o.Aes ? zcAes256 : zcTraditional);
        TStringList ex;
        for (const std::string& x : o.Excludes) ex.Add(x);
        // An empty exclude list is set too.
        zip.SetExcludeSpec(ex);
    }
    zip.SetFileSpec(specs);

    // Counted by OnError and OnNonWriteableArchive; any count above zero makes the exit status 1.
    int errors = 0;
    zip.OnError = [&](TComponent*, const std::string& FileName, const std::string& ExtendedMsg,
                      const std::string&, int ECode) {
        // These two codes are not counted as errors; the done == 0 check below reports them with
        // exit 2.
        if (ECode == ecNothingToDo || ECode == ecNothingToDelete) return;
        ++errors;
        std::string what = FileName;
        // The extended message is added unless empty, "0" or equal to the file name: alone when
        // FileName is empty, else in parentheses, e.g. "a.txt (detail)".
        if (!ExtendedMsg.empty() && ExtendedMsg != "0" && ExtendedMsg != FileName)
            what += what.empty() ? ExtendedMsg : " (" + ExtendedMsg + ")";
        // With a terminal on stderr, the leading "\r" returns to the line start so the message
        // overwrites a progress percentage.
        std::fprintf(stderr, "%scorvaline-cli zip: %s: %s\n", isatty(2) ? "\r" : "", LoadStr(ECode).c_str(),
                     what.c_str());
    };
    // Updating: a changed file replaces its entry, an unchanged one keeps it.
    zip.OnReplaceFile = [](TComponent*, const std::string&, const std::string&, double, double, int64_t,
                           int64_t, uint32_t, uint32_t, bool& Replace) { Replace = true; };
    // A duplicate name is never renamed.
    zip.OnRenameDupeFile = [](TComponent*, const std::string&, std::string&, bool& Rename) { Rename = false; };
    zip.OnNonWriteableArchive = [&](TComponent*, const std::string& Name, bool& WriteToFile) {
        // The decision rests on access(W_OK); a refusal counts as an error and is reported.
        WriteToFile = ::access(Name.c_str(), W_OK) == 0;
        if (!WriteToFile) {
            ++errors;
            std::fprintf(stderr, "corvaline-cli zip: the archive is not writeable: %s\n", Name.c_str());
        }
    };
    // Progress is shown only on a terminal and never under -q.
    const bool tty = isatty(2) && !o.Quiet;
    // -1 means nothing shown yet, so the first callback prints and the closing erase is skipped
    // when nothing was printed.
    int shown = -1;
    if (tty) {
        zip.OnProgress = [&](TComponent*, uint8_t, uint8_t ByArchive) {
            // Prints only when the archive-wide percentage changes, not on every callback.
            if (ByArchive == shown) return;
            shown = ByArchive;
            std::fprintf(stderr, "\r%3d%%", ByArchive);
            std::fflush(stderr);
        };
    }

    const int done = zip.Compress();
    // Overwrites the "NNN%" text with spaces and returns to the line start.
    if (tty && shown >= 0) std::fprintf(stderr, "\r    \r");
    // Any reported error, or a file the scan found and the archive lacks,
    // fails the run: the archive is not the complete copy asked for.
    if (errors > 0 || zip.SkippedCount() > 0) {
        if (zip.SkippedCount() > 0)
            std::fprintf(stderr, "corvaline-cli zip: %s: %d file(s) left out\n", zip.ArchiveFile().c_str(),
                         zip.SkippedCount());
        return kExitPartial;
    }
    // Zero with no errors means nothing matched or nothing changed, which exits 2.
    if (done == 0) {
        std::fprintf(stderr, "corvaline-cli zip: nothing to do: %s\n",
                     o.Delete ? "no entry matches" : "the archive is up to date");
        return kExitNothing;
    }
    return kExitOk;
}

// Runs during static initialization, adding zip to main's registry before main looks commands up;
// the value itself is unused.
const bool registered = RegisterCommand({"zip", kSynopsis, &RunZip});

}  // namespace
}  // namespace corvaline::cli
