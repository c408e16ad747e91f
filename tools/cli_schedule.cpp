// corvaline-cli schedule: backups at regular times through a systemd user
// timer, and what is set now.
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "jobs/Schedule.h"
#include "platform/FileSys.h"
#include "tools/Cli.h"

using namespace corvaline;

namespace corvaline::cli {
namespace {

// Printed after most argument errors in Schedule, and as the first line of Help.
constexpr const char* kUsage =
    "usage: corvaline-cli schedule [daily|weekly [--keep N] [--aes] [--password-file FILE]\n"
    "                              (--network | ARCHIVE) | off]\n";

// Help returns nothing, so Schedule pairs it with kExitOk through the comma operator.
void Help() {
    std::printf(
        "%s\n"
        "Backs up the Favorites folder at regular times through a systemd user timer\n"
        "(corvaline-backup.timer and .service in $XDG_CONFIG_HOME/systemd/user, by\n"
        "default ~/.config/systemd/user). A run missed while the computer was off\n"
        "happens at the next start.\n\n"
        "  daily, weekly         write the timer and service, and start the timer\n"
        "  off                   stop the timer and remove both units\n"
        "  (nothing)             show what is set and when it runs next\n"
        "  --keep N              keep N dated archives ARCHIVE-YYYYMMDD-HHMMSS.zip and\n"
        "                        delete older ones once a new one has been checked;\n"
        "                        with --network, N dated copies on the server\n"
        "  --aes                 AES-256 encryption (needs --password-file)\n"
        "  --password-file FILE  the password is the first line of FILE, which must\n"
        "                        belong to you with mode 0600 (or 0400); only the\n"
        "                        file's name goes into the unit, never the password\n"
        "  --network             upload to the service as qor.bak (the account store's\n"
        "                        account; see 'corvaline-cli account --help')\n"
        "  ARCHIVE               the archive to write (made absolute)\n\n"
        "exit status: 0 done, 1 the units were written or removed but systemd could not\n"
        "be told (the message says what to run), 2 bad arguments\n",
        kUsage);
}

// Callers count any nonzero result from RunSystemctlUser as a failure of that systemctl call.
int Systemctl(const std::vector<std::string>& args) { return RunSystemctlUser(args); }

// A non-empty word made only of the listed characters is returned as is. Any other word, including
// the empty one, is wrapped in single quotes, with each ' written as '\''. For example, it's
// becomes 'it'\''s', and an empty word becomes ''.
std::string ShellQuote(const std::string& w) {
    if (!w.empty() && w.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_./=:@,+") ==
                          std::string::npos)
        return w;
    std::string q = "'";
    for (char c : w) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// readlink does not add a NUL, so the string is built from the returned length n, with one byte of
// the buffer held back. On failure the result is empty.
std::string SelfPath() {
    char buf[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return std::string();
    return std::string(buf, static_cast<size_t>(n));
}

// Shared by Show, Off and Schedule when UserSystemdAvailable is false.
const char* kNoSystemd =
    "no systemd user manager can be reached here (systemctl missing, or no user bus at "
    "$XDG_RUNTIME_DIR/bus)";

// Exit status is kExitOk when nothing is scheduled or the units were shown. It is kExitPartial
// when the units cannot be read or list-timers fails.
int Show() {
    TScheduleFrequency f = sfOff;
    std::vector<std::string> cmd;
    std::string error;
    const std::string dir = ScheduleUnitDir();
    if (!ReadScheduleUnits(f, cmd, error)) {
        // A read failure means "nothing scheduled" only when both unit files are absent. If only
        // one of them exists, or they exist but cannot be read, it is reported as an error.
        if (!FileExists(dir + "/" + kScheduleService) && !FileExists(dir + "/" + kScheduleTimer)) {
            std::printf("no backup is scheduled\n");
            return kExitOk;
        }
        std::fprintf(stderr, "corvaline-cli schedule: %s\n", error.c_str());
        return kExitPartial;
    }
    std::string line;
    // The command words are joined by single spaces, each one shell-quoted, so the line can be
    // pasted into a shell.
    for (const std::string& w : cmd) line += (line.empty() ? "" : " ") + ShellQuote(w);
    std::printf("schedule: %s\ncommand:  %s\nunits:    %s/%s, %s\n", FrequencyName(f), line.c_str(), dir.c_str(),
                kScheduleTimer, kScheduleService);
    // With systemd reachable, the next run time comes from list-timers, and its exit status alone
    // decides the result.
    if (UserSystemdAvailable()) {
        std::printf("\n");
        const int listed = Systemctl({"list-timers", "--all", "--no-pager", kScheduleTimer});
        return listed == 0 ? kExitOk : kExitPartial;
    }
    std::printf("\n%s; the units as written:\n", kNoSystemd);
    for (const char* name : {kScheduleTimer, kScheduleService}) {
        std::ifstream in(dir + "/" + name);
        // A unit file that cannot be opened is skipped without a message.
        if (!in) continue;
        std::printf("\n# %s/%s\n", dir.c_str(), name);
        std::cout.flush();
        std::string l;
        while (std::getline(in, l)) std::printf("%s\n", l.c_str());
    }
    return kExitOk;
}

// The timer is stopped before the units are removed, and daemon-reload runs after the removal. A
// failed stop only sets kExitPartial; removal still goes ahead.
int Off() {
    const bool systemd = UserSystemdAvailable();
    int status = kExitOk;
    // disable runs only when the timer file exists, so 'off' with nothing scheduled makes no
    // systemctl call for this step.
    if (systemd && FileExists(ScheduleUnitDir() + "/" + kScheduleTimer) &&
        Systemctl({"disable", "--now", kScheduleTimer}) != 0) {
        std::fprintf(stderr, "corvaline-cli schedule: systemd could not stop %s\n", kScheduleTimer);
        status = kExitPartial;
    }
    std::string error;
    // A removal failure returns at once, skipping daemon-reload and the final message.
    if (!RemoveScheduleUnits(error)) {
        std::fprintf(stderr, "corvaline-cli schedule: %s\n", error.c_str());
        return kExitPartial;
    }
    if (systemd) {
        // A failed daemon-reload lowers the status to kExitPartial, but the success line is still
        // printed.
        if (Systemctl({"daemon-reload"}) != 0) status = kExitPartial;
        std::printf("scheduled backups are off\n");
    } else {
        std::printf("the units are removed; %s, so a timer that runs now stops at the next login\n", kNoSystemd);
    }
    return status;
}

// argv[1] is the frequency word. With no arguments, the current setting is shown instead.
int Schedule(int argc, char** argv) {
    if (argc < 2) return Show();
    const std::string first = argv[1];
    if (first == "--help" || first == "-h") return Help(), kExitOk;
    TScheduleJob job;
    // ParseFrequency also yields sfOff for "off", which the loop below checks to reject every
    // later argument.
    if (!ParseFrequency(first, job.Frequency)) {
        std::fprintf(stderr, "corvaline-cli schedule: daily, weekly or off expected, not '%s'\n%s", first.c_str(),
                     kUsage);
        return kExitNothing;
    }
    // After "--", every argument, even one starting with '-', is taken as ARCHIVE.
    bool optionsDone = false;
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        // A lone "-" is no option, so it is taken as the archive name.
        const bool option = !optionsDone && a.size() > 1 && a[0] == '-';
        if (option && job.Frequency == sfOff) {
            std::fprintf(stderr, "corvaline-cli schedule: 'off' takes no options\n");
            return kExitNothing;
        }
        // This is checked before argv[++i] is read, so the value read stays inside argv.
        if (option && (a == "--keep" || a == "--password-file") && i + 1 >= argc) {
            std::fprintf(stderr, "corvaline-cli schedule: %s needs a value\n", a.c_str());
            return kExitNothing;
        }
        if (!option) {
            // Only one ARCHIVE is accepted.
            if (!job.Archive.empty() || job.Frequency == sfOff) {
                std::fprintf(stderr, "corvaline-cli schedule: unexpected argument '%s'\n%s", a.c_str(), kUsage);
                return kExitNothing;
            }
            job.Archive = ExpandFileName(a);
        } else if (a == "--") {
            optionsDone = true;
        } else if (a == "--keep") {
            // strtol skips leading blanks and a sign, so " +5" gives 5. "5x" fails because *end is
            // 'x'. An out-of-range value becomes LONG_MAX or LONG_MIN and fails the 1..1000 check.
            // When --keep is repeated, the last value wins.
            const std::string v = argv[++i];
            char* end = nullptr;
            const long n = std::strtol(v.c_str(), &end, 10);
            if (v.empty() || *end || n < 1 || n > 1000) {
                std::fprintf(stderr, "corvaline-cli schedule: --keep takes a number from 1 to 1000, not '%s'\n",
                             v.c_str());
                return kExitNothing;
            }
            // The range check keeps the cast to int lossless.
            job.Keep = static_cast<int>(n);
        } else if (a == "--aes") {
            job.Aes = true;
        } else if (a == "--password-file") {
            // The path is made absolute, like ARCHIVE; when repeated, the last value wins.
            job.PasswordFile = ExpandFileName(argv[++i]);
        } else if (a == "--network") {
            job.Network = true;
        } else {
            std::fprintf(stderr, "corvaline-cli schedule: unknown option '%s'\n%s", a.c_str(), kUsage);
            return kExitNothing;
        }
    }
    // Off does all the work for 'off'; nothing after this applies to it.
    if (job.Frequency == sfOff) return Off();

    // The unit runs the binary found through /proc/self/exe; the path is empty when readlink
    // fails.
    job.Program = SelfPath();
    std::string error;
    // A rejected job is an argument error (exit 2), returned before WriteScheduleUnits is called.
    if (!CheckScheduleJob(job, error)) {
        std::fprintf(stderr, "corvaline-cli schedule: %s\n", error.c_str());
        return kExitNothing;
    }
    if (!WriteScheduleUnits(job, error)) {
        std::fprintf(stderr, "corvaline-cli schedule: %s\n", error.c_str());
        return kExitPartial;
    }
    const std::string dir = ScheduleUnitDir();
    std::printf("%s backups: %s/%s and %s written\n", FrequencyName(job.Frequency), dir.c_str(), kScheduleTimer,
                kScheduleService);
    // Without a reachable user manager, the units stay written but not started, and the message
    // gives the exact commands to run.
    if (!UserSystemdAvailable()) {
        std::fprintf(stderr,
                     "corvaline-cli schedule: %s: the timer is written but NOT started; in your desktop session "
                     "run: systemctl --user daemon-reload && systemctl --user enable --now %s\n",
                     kNoSystemd, kScheduleTimer);
        return kExitPartial;
    }
    // daemon-reload must come first so systemd loads the new or changed units. Because of the ||,
    // enable is not tried when the reload fails.
    if (Systemctl({"daemon-reload"}) != 0 || Systemctl({"enable", "--now", kScheduleTimer}) != 0) {
        std::fprintf(stderr,
                     "corvaline-cli schedule: systemd refused the timer (see above); the units are written but "
                     "the timer is not running\n");
        return kExitPartial;
    }
    std::printf("the timer is running; 'corvaline-cli schedule' shows when it runs next\n");
    return kExitOk;
}

// Runs during static initialisation; the bool exists only to make that call happen.
const bool registered = RegisterCommand(
    {"schedule", "schedule [daily|weekly|off] [--keep N] [--aes] [--password-file FILE] [--network | ARCHIVE]  "
                 "scheduled backups",
     Schedule});

}  // namespace
}  // namespace corvaline::cli
