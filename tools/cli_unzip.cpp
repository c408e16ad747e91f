// corvaline-cli unzip, list and test: the archive reader from the command
// line. Reports go to stderr as "<message text>: <name>"; progress is shown
// only on a terminal.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "archive/core/Err_msgs.h"
#include "archive/core/Qblstreams.h"
#include "archive/reader/Qblunzip.h"
#include "platform/DosTime.h"
#include "platform/FileSys.h"
#include "tools/Cli.h"
#include "tools/cli_secret.h"

using namespace corvaline;

namespace corvaline::cli {
namespace {

struct TOptions {
    std::string Password;
    bool HavePassword = false;
    std::string Dir;
    bool NeverOverwrite = false;
    bool Quiet = false;
    bool Pipe = false;  // -p: entries to standard output
    std::string Archive;
    std::vector<std::string> Masks;
};

// Parses "[-P PASSWORD] [-d DIR] [-n] [-p] [-q] ARCHIVE [MASK...]"; `allowed` lists
// the option letters of the command. Returns false (after a message) on
// bad arguments; `help` is set for --help.
bool ParseArgs(const char* cmd, int argc, char** argv, const char* allowed, TOptions& o, bool& help) {
    help = false;
    // -P, --password-file and $CORVALINE_PASSWORD, as every command takes them.
    if (std::strchr(allowed, 'P') && !TakePasswordArgs(cmd, argc, argv, o.Password, o.HavePassword))
        return false;
    bool optionsDone = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (!optionsDone && (a == "--help" || a == "-h")) {
            help = true;
            return true;
        }
        if (!optionsDone && a == "--") {
            optionsDone = true;
            continue;
        }
        if (!optionsDone && a.size() == 2 && a[0] == '-' && a[1] != '-') {
            const char opt = a[1];
            if (!std::strchr(allowed, opt)) {
                std::fprintf(stderr, "corvaline-cli %s: unknown option '%s'\n", cmd, a.c_str());
                return false;
            }
            if (opt == 'n' || opt == 'q' || opt == 'p') {
                (opt == 'n' ? o.NeverOverwrite : opt == 'q' ? o.Quiet : o.Pipe) = true;
                continue;
            }
            if (i + 1 >= argc) {
                std::fprintf(stderr, "corvaline-cli %s: option '%s' needs a value\n", cmd, a.c_str());
                return false;
            }
            if (opt == 'P') {
                o.Password = argv[++i];
                o.HavePassword = true;
            } else if (opt == 'd') {
                o.Dir = argv[++i];
            }
            continue;
        }
        if (!optionsDone && a.size() > 1 && a[0] == '-') {
            std::fprintf(stderr, "corvaline-cli %s: unknown option '%s'\n", cmd, a.c_str());
            return false;
        }
        if (o.Archive.empty())
            o.Archive = a;
        else
            o.Masks.push_back(a);
    }
    if (o.Archive.empty()) {
        std::fprintf(stderr, "corvaline-cli %s: no archive given (see --help)\n", cmd);
        return false;
    }
    return true;
}

// Opens the archive in a reader; false (after a message) when it is
// missing, unreadable or not a ZIP archive.
bool OpenArchive(const char* cmd, TUnZip& z, const std::string& archive) {
    if (!FileExists(archive)) {
        std::fprintf(stderr, "corvaline-cli %s: %s: %s\n", cmd, LoadStr(ecFileNotFound).c_str(), archive.c_str());
        return false;
    }
    z.SetArchiveFile(ExpandFileName(archive));
    if (z.ArchiveFile().empty()) {
        std::fprintf(stderr, "corvaline-cli %s: %s: %s\n", cmd, LoadStr(ecOpenError).c_str(), archive.c_str());
        return false;
    }
    if (!Zip_ArcType.Contains(z.ArcType())) {
        std::fprintf(stderr, "corvaline-cli %s: not a ZIP archive: %s\n", cmd, archive.c_str());
        return false;
    }
    return true;
}

// Asks for the password of an entry at the terminal, without echo.
bool AskPassword(const std::string& name, std::string& password) {
    return PromptPassword("password for " + name + ": ", password) && !password.empty();
}

// A name as it may be shown on a terminal: control characters are written
// as ^X (ESC as ^[, DEL as ^?), C1 controls as \x9b, so that an entry name
// cannot drive the terminal.
std::string Printable(const std::string& name) {
    std::string out;
    out.reserve(name.size());
    for (size_t i = 0; i < name.size(); ++i) {
        const auto c = static_cast<unsigned char>(name[i]);
        if (c < 0x20 || c == 0x7F) {
            out += '^';
            out += c == 0x7F ? '?' : static_cast<char>(c + 0x40);
        } else if (c == 0xC2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(name[i + 1]) <= 0x9F) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(name[++i]));
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// What a run of the reader did, collected from its events.
struct TRunReport {
    const char* Cmd = "";
    int Passed = 0;
    int Failed = 0;
    int FailedEvents = 0;     // failures that reached OnEnd
    int Skipped = 0;
    int PasswordSkipped = 0;
    bool Damaged = false;     // read by the local-header walk  // failed entries skipped for want of the right password
    int ErrorsSinceEnd = 0;   // reports since the last entry ended
    int Folders = 0;          // folder entries done
    bool Progress = false;
    bool ProgressShown = false;
    std::string Current;

    void ClearProgress() {
        if (ProgressShown) {
            std::fprintf(stderr, "\r\033[K");
            ProgressShown = false;
        }
    }

    void Install(TUnZip& z, bool interactivePassword) {
        Progress = ::isatty(STDERR_FILENO) != 0;
        z.OnError = [this](TComponent*, const std::string& FileName, const std::string& ExtendedMsg,
                           const std::string&, int ECode) {
            ClearProgress();
            ++ErrorsSinceEnd;
            std::string text = LoadStr(ECode);
            if (text.empty()) text = "Error " + std::to_string(ECode);
            if (ECode == ecEventNotAssigned && ExtendedMsg == "OnGetPassword") {
                text = "no valid password (use -P PASSWORD, --password-file FILE or CORVALINE_PASSWORD)";
            } else if (ECode == ecEventNotAssigned && ExtendedMsg == "OnNextVolume") {
                text = "entries on other volumes of a multi-volume archive cannot be read; volume needed";
            } else if (ECode == ecNameMismatch) {
                text = "warning: " + text + " (local header: " + Printable(ExtendedMsg) + ")";
            } else if (!ExtendedMsg.empty() && (ECode == ecEventNotAssigned || ECode == ecUnsupportedMethod ||
                                                ECode == ecBadBlock || ECode == ecMemoryLimit ||
                                                ECode == ecDataEndNotFound)) {
                text += " (" + ExtendedMsg + ")";
            }
            if (ECode == ecNameMismatch) --ErrorsSinceEnd;  // a warning: the entry may still pass
            std::fprintf(stderr, "corvaline-cli %s: %s: %s\n", Cmd, text.c_str(), Printable(FileName).c_str());
        };
        z.OnCorruptZipHeader = [this, &z](TComponent*, THeaderTypeState, bool& Cancel) {
            ClearProgress();
            std::fprintf(stderr, "corvaline-cli %s: %s: %s\n", Cmd, LoadStr(ecCentralDirMissing).c_str(),
                         Printable(z.ArchiveFile()).c_str());
            Cancel = false;  // read what the local headers give
        };
        z.OnBegin = [this](TComponent*, const std::string& FileName, int, bool&) { Current = FileName; };
        z.OnProgress = [this](TComponent*, uint8_t byFile, uint8_t byArchive) {
            if (!Progress) return;
            std::fprintf(stderr, "\r\033[K%3u%% %3u%% %s", byArchive, byFile, Printable(Current).c_str());
            ProgressShown = true;
        };
        if (interactivePassword && ::isatty(STDIN_FILENO))
            z.OnGetPassword = [this](TComponent*, const std::string& FileName, std::string& Password,
                                     bool& TryAgain) {
                ClearProgress();
                TryAgain = AskPassword(FileName, Password);
            };
    }

    // Counts one entry's result; false for a failure that needs its own
    // message (not a password skip, whose reason was reported already).
    bool Count(const TUnZip& z, const std::string& name, bool pass) {
        const bool reported = ErrorsSinceEnd > 0;
        ErrorsSinceEnd = 0;
        if (pass && !name.empty() && name.back() == '/') {  // a folder: not a file extracted
            ++Folders;
            return true;
        }
        if (pass) {
            ++Passed;
            return true;
        }
        ++Failed;
        ++FailedEvents;
        if (z.Encrypted() && z.PasswordFailed()) {
            ++PasswordSkipped;
            return true;
        }
        return reported;
    }

    // The engine's own counts of the run: every selected entry that was not
    // delivered is a failure, also one that never reached an event.
    void Finish(const TUnZip& z) {
        Failed = std::max(Failed, z.FailedCount());
        PasswordSkipped = z.PasswordFailedCount();
        Damaged = z.CentralDirMissing();
    }

    // The summary's tail for an archive read without its directory: what
    // came after the cut cannot be known, so the run is not a clean one.
    const char* DamagedNote() const { return Damaged ? " (archive damaged: central directory missing)" : ""; }

    // 0 everything passed, 1 some failed, 2 nothing could be done.
    int ExitStatus() const {
        if (Failed == 0) return Damaged ? kExitPartial : kExitOk;
        if (Passed == 0 && Failed == PasswordSkipped) return kExitNothing;
        return kExitPartial;
    }
};

void PrepareReader(TUnZip& z, const TOptions& o) {
    z.FileSpec().Clear();
    if (o.Masks.empty())
        z.FileSpec().Add("*");
    else
        for (const std::string& m : o.Masks) z.FileSpec().Add(m);
    z.SetRecurseDirs(true);
    z.Passwords().Clear();
    if (o.HavePassword) z.Passwords().Add(o.Password);
}

// ---------------------------------------------------------------- unzip

// unzip -p: the data of each named entry (every entry when no name is
// given) to standard output, in the order the names are given; reports go
// to stderr only. A name without a folder means the entry at the top, as
// Info-ZIP's unzip reads it. A name that selects nothing is reported and
// counted as a failure.
int PipeEntries(TUnZip& z, const TOptions& o) {
    TRunReport report;
    report.Cmd = "unzip";
    report.Install(z, !o.HavePassword);
    report.Progress = false;  // the terminal may be where the data goes
    z.OnEnd = [&report, &z](TComponent*, const std::string& FileName, bool pass) {
        if (!report.Count(z, FileName, pass))
            std::fprintf(stderr, "corvaline-cli unzip: %s: %s\n", LoadStr(ecCrcError).c_str(),
                         Printable(FileName).c_str());
    };
    std::fflush(stdout);
    THandleStream32 out(STDOUT_FILENO);
    const std::vector<std::string> names = o.Masks.empty() ? std::vector<std::string>{"*"} : o.Masks;
    z.SetRecurseDirs(o.Masks.empty());
    int missing = 0, failed = 0;
    for (const std::string& name : names) {
        const int before = report.Passed + report.FailedEvents + report.Folders;
        z.ExtractToFileStream(name, out);
        failed += z.FailedCount();
        if (report.Passed + report.FailedEvents + report.Folders == before && z.FailedCount() == 0) {
            std::fprintf(stderr, "corvaline-cli unzip: no entry %s in %s\n", Printable(name).c_str(),
                         Printable(o.Archive).c_str());
            ++missing;
        }
        if (z.CentralDirMissing()) report.Damaged = true;
    }
    report.Failed = std::max(report.FailedEvents, failed) + missing;
    if (report.Passed == 0 && report.Folders == 0) return kExitNothing;
    return report.ExitStatus();
}

int CmdUnzip(int argc, char** argv) {
    TOptions o;
    bool help = false;
    if (!ParseArgs("unzip", argc, argv, "Pdnpq", o, help)) return kExitNothing;
    if (help) {
        std::printf(
            "usage: corvaline-cli unzip [-q] [-P PASSWORD] [-d DIR] [-n] ARCHIVE [MASK...]\n"
            "       corvaline-cli unzip -p [-P PASSWORD] ARCHIVE [NAME...]\n\n"
            "Extracts the entries the masks select (all when none are given) below DIR\n"
            "(default: the current folder), recreating the stored folders.\n\n"
            "  -P PASSWORD  password of encrypted entries (every account on this machine\n"
            "               can read a command line: prefer --password-file or the\n"
            "               CORVALINE_PASSWORD environment variable; without either,\n"
            "               a terminal is asked)\n"
            "  --password-file FILE  the password is the first line of FILE\n"
            "  -d DIR       destination folder (created when missing)\n"
            "  -n           never overwrite existing files (they are skipped)\n"
            "  -p           write the named entries' data to standard output, one after\n"
            "               the other, and nothing else (a name without a folder is\n"
            "               looked for at the top; no name: every entry)\n"
            "  -q           quiet: no progress and no summary line\n\n"
            "Masks use * and ?; a mask without a folder matches in every folder.\n"
            "exit status: 0 all extracted and checked, 1 some entries failed (or the archive\n"
            "has lost its central directory and was read from its local headers),\n"
            "2 nothing could be done (archive missing or unreadable, wrong password, bad arguments)\n");
        return kExitOk;
    }
    if (o.Pipe && (!o.Dir.empty() || o.NeverOverwrite)) {
        std::fprintf(stderr, "corvaline-cli unzip: -p writes to standard output; -d and -n do not go with it\n");
        return kExitNothing;
    }
    TUnZip z;
    if (!OpenArchive("unzip", z, o.Archive)) return kExitNothing;
    PrepareReader(z, o);
    if (o.Pipe) return PipeEntries(z, o);
    z.SetUseStoredDirs(true);
    z.SetCreateStoredDirs(true);
    z.SetExtractDir(ExpandFileName(o.Dir.empty() ? GetCurrentDir() : o.Dir));

    TRunReport report;
    report.Cmd = "unzip";
    report.Install(z, !o.HavePassword);
    if (o.Quiet) report.Progress = false;
    if (o.NeverOverwrite) {
        z.SetConfirmOverwrites(true);
        z.OnFileExists = [&report](TComponent*, const std::string&, std::string&, TOverwriteMode& mode) {
            mode = omSkip;
            ++report.Skipped;
        };
    }
    z.OnEnd = [&report, &z](TComponent*, const std::string& FileName, bool pass) {
        if (!report.Count(z, FileName, pass)) {
            report.ClearProgress();
            std::fprintf(stderr, "corvaline-cli unzip: %s: %s\n", LoadStr(ecCrcError).c_str(),
                         Printable(FileName).c_str());
        }
    };
    const int count = z.Extract();
    report.ClearProgress();
    report.Finish(z);
    if (report.Passed + report.FailedEvents + report.Folders == 0 && report.Skipped == 0) {
        std::fprintf(stderr, "corvaline-cli unzip: nothing to extract from %s\n", o.Archive.c_str());
        return kExitNothing;
    }
    if (!o.Quiet) {
        std::printf("%d file%s extracted", count, count == 1 ? "" : "s");
        if (report.Skipped) std::printf(", %d skipped (exist)", report.Skipped);
        if (report.Failed) std::printf(", %d failed", report.Failed);
        std::printf("%s", report.DamagedNote());
        std::printf("\n");
    } else if (report.Failed) {
        std::fprintf(stderr, "corvaline-cli unzip: %d failed%s\n", report.Failed, report.DamagedNote());
    }
    return report.ExitStatus();
}

// ---------------------------------------------------------------- test

int CmdTest(int argc, char** argv) {
    TOptions o;
    bool help = false;
    if (!ParseArgs("test", argc, argv, "Pq", o, help)) return kExitNothing;
    if (help) {
        std::printf(
            "usage: corvaline-cli test [-q] [-P PASSWORD] ARCHIVE [MASK...]\n\n"
            "Decodes every selected entry without writing anything and checks its CRC-32;\n"
            "prints OK or failed per entry (with -q only the failed ones) and a summary.\n\n"
            "exit status: 0 all entries OK, 1 some failed (or the central directory is\n"
            "missing), 2 nothing could be done\n");
        return kExitOk;
    }
    TUnZip z;
    if (!OpenArchive("test", z, o.Archive)) return kExitNothing;
    PrepareReader(z, o);
    TRunReport report;
    report.Cmd = "test";
    report.Install(z, !o.HavePassword);
    if (o.Quiet) report.Progress = false;
    z.OnEnd = [&report, &z, &o](TComponent*, const std::string& FileName, bool pass) {
        report.ClearProgress();
        const bool explained = report.Count(z, FileName, pass);
        if (!FileName.empty() && FileName.back() == '/' && pass) return;  // folders: nothing to test
        if (pass && o.Quiet) return;
        const bool noPassword = !pass && z.Encrypted() && z.PasswordFailed();
        // A failure without a report of its own is a checksum failure.
        const std::string why = noPassword ? " (no valid password)"
                                : explained ? ""
                                            : " (" + LoadStr(ecCrcError) + ")";
        std::printf("%-6s %s%s\n", pass ? "OK" : "failed", Printable(FileName).c_str(), why.c_str());
    };
    z.ExtractToVerify();
    report.ClearProgress();
    report.Finish(z);
    if (report.Passed + report.FailedEvents + report.Folders == 0) {
        std::fprintf(stderr, "corvaline-cli test: no entries to test in %s\n", o.Archive.c_str());
        return kExitNothing;
    }
    std::printf("%d OK, %d failed%s\n", report.Passed, report.Failed, report.DamagedNote());
    return report.ExitStatus();
}

// ---------------------------------------------------------------- list

std::string FormatDosDate(uint32_t dos) {
    const unsigned date = dos >> 16, time = dos & 0xFFFF;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u", (date >> 9) + 1980, (date >> 5) & 15, date & 31,
                  time >> 11, (time >> 5) & 63, (time & 31) * 2);
    return buf;
}

int CmdList(int argc, char** argv) {
    TOptions o;
    bool help = false;
    if (!ParseArgs("list", argc, argv, "q", o, help)) return kExitNothing;
    if (help) {
        std::printf(
            "usage: corvaline-cli list [-q] ARCHIVE [MASK...]\n\n"
            "One line per entry: size, packed size, method, date, CRC-32, an encryption\n"
            "mark (*) and the name; then the totals.\n\n"
            "  -q  the entry lines only, without the heading and the totals\n");
        return kExitOk;
    }
    TUnZip z;
    if (!OpenArchive("list", z, o.Archive)) return kExitNothing;
    PrepareReader(z, o);
    TRunReport report;
    report.Cmd = "list";
    report.Install(z, false);
    std::vector<TZipEntryInfo> entries;
    z.ListEntries(entries);
    if (z.CentralDirMissing())
        std::fprintf(stderr, "corvaline-cli list: %s: %s\n", LoadStr(ecCentralDirMissing).c_str(),
                     Printable(o.Archive).c_str());
    if (!o.Quiet) {
        std::printf("%12s %12s  %-8s  %-19s  %-8s   %s\n", "Size", "Packed", "Method", "Date", "CRC-32", "Name");
        std::printf("------------ ------------  --------  -------------------  --------   ----\n");
    }
    int64_t size = 0, packed = 0;
    int files = 0;
    for (const TZipEntryInfo& e : entries) {
        const bool enc = (e.Header.Flags & gpfEncrypted) != 0;
        std::printf("%12lld %12lld  %-8s  %s  %08x %c %s\n", static_cast<long long>(e.UnpackedSize),
                    static_cast<long long>(e.PackedSize),
                    TUnZip::MethodName(e).c_str(),
                    FormatDosDate(e.Header.DateTime).c_str(), e.Header.Crc32, enc ? '*' : ' ', Printable(e.Name).c_str());
        size += e.UnpackedSize;
        packed += e.PackedSize;
        if (!e.IsFolder) ++files;
    }
    if (!o.Quiet) {
        std::printf("------------ ------------                                      ----\n");
        std::printf("%12lld %12lld  %d file%s, %d entr%s\n", static_cast<long long>(size),
                    static_cast<long long>(packed), files, files == 1 ? "" : "s",
                    static_cast<int>(entries.size()), entries.size() == 1 ? "y" : "ies");
    }
    // Entries that could not be read were reported and are not listed.
    return z.FailedCount() > 0 || z.CentralDirMissing() ? kExitPartial : kExitOk;
}

const bool registeredUnzip = RegisterCommand(
    {"unzip", "unzip [-q] [-p] [-P PASSWORD] [-d DIR] [-n] ARCHIVE [MASK...]  extract entries", CmdUnzip});
const bool registeredList = RegisterCommand({"list", "list [-q] ARCHIVE  list the entries of an archive", CmdList});
const bool registeredTest =
    RegisterCommand({"test", "test [-q] [-P PASSWORD] ARCHIVE  check every entry without writing", CmdTest});

}  // namespace
}  // namespace corvaline::cli
