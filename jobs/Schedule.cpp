// Scheduled backups as a systemd user timer and service; see Schedule.h.
#include "jobs/Schedule.h"

#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/FileSys.h"
#include "platform/Shell.h"

// Passed to posix_spawnp in RunSystemctlUser, so systemctl gets this process's own environment,
// including PATH and XDG_RUNTIME_DIR.
extern char** environ;

namespace corvaline {
namespace {

// Reads errno when called, so callers must call it before anything else can change errno.
std::string Errno(const std::string& what, const std::string& path) {
    return what + " " + path + ": " + std::strerror(errno);
}

// Writes to a unique temporary file beside path (mkstemp fills in the XXXXXX inside tmp itself)
// and renames it over path. Because the rename stays in one folder, a reader sees either the old
// file or the new one whole, never a half-written unit. On any failure the temporary file is
// removed and path is untouched.
bool WriteFileAtomically(const std::string& path, const std::string& text, std::string& error) {
    std::string tmp = path + ".XXXXXX";
    const int fd = ::mkstemp(tmp.data());
    if (fd < 0) return error = Errno("cannot create", tmp), false;
    // mkstemp creates the file with mode 0600; unit files are set to 0644 instead.
    bool ok = ::fchmod(fd, 0644) == 0;
    for (size_t done = 0; ok && done < text.size();) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        // An interrupted write is retried; a write of 0 bytes counts as a failure, so the loop
        // cannot spin forever.
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) done += static_cast<size_t>(n);
    }
    // close runs even after a failed write, so the descriptor never leaks; a failing close also
    // counts, since it can report a deferred write error.
    ok = ::close(fd) == 0 && ok;
    if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
        error = Errno("cannot write", path);
        ::unlink(tmp.c_str());
        return false;
    }
    return true;
}

// Unit files are small; anything larger is not one of ours.
bool ReadFile(const std::string& path, std::string& text) {
    std::string error;
    return ReadWholeFile(path, 1 << 20, text, error);
}

// The value of the first "Key=" line of a unit text (no continuation
// lines: the units written here have none).
std::string UnitValue(const std::string& text, const std::string& key) {
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos) continue;
        if (line.compare(start, key.size() + 1, key + "=") == 0) return line.substr(start + key.size() + 1);
    }
    return std::string();
}

// Spaces, control characters, DEL, quotes and backslashes need quoting. An empty word needs quotes
// to survive as a word at all, and a bare ";" is a command separator in ExecStart=.
bool NeedsQuotes(const std::string& w) {
    if (w.empty() || w == ";") return true;
    for (unsigned char c : w)
        if (c <= ' ' || c == 0x7F || c == '"' || c == '\'' || c == '\\') return true;
    return false;
}

// Gives -1 for any character that is not a hex digit, which SystemdSplit treats as a bad \x
// escape.
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// Only these three lowercase words are accepted; F is left unchanged when the word is not one of
// them.
bool ParseFrequency(const std::string& Word, TScheduleFrequency& F) {
    if (Word == "daily") F = sfDaily;
    else if (Word == "weekly") F = sfWeekly;
    else if (Word == "off") F = sfOff;
    else return false;
    return true;
}

// Every value other than sfDaily and sfWeekly is named "off", so ParseFrequency(FrequencyName(F))
// returns these three values unchanged.
const char* FrequencyName(TScheduleFrequency F) {
    return F == sfDaily ? "daily" : F == sfWeekly ? "weekly" : "off";
}

// For a config home of /home/u/.config this gives /home/u/.config/systemd/user.
std::string ScheduleUnitDir() {
    // A relative XDG_CONFIG_HOME is invalid and ignored, as the base
    // directory rules say.
    const std::string base = GetConfigHome();
    return (base.empty() ? std::string("/.config") : base) + "/systemd/user";
}

// Each option is added only when set, and Keep 0 leaves out --keep. The archive follows "--" so
// that a name starting with "-" is not read as an option. Example: Program /usr/bin/corvaline-cli,
// Keep 7, Archive /b/fav gives "/usr/bin/corvaline-cli backup --keep 7 -- /b/fav". With Network
// set, --network stands in place of the archive.
std::vector<std::string> ScheduleCommand(const TScheduleJob& Job) {
    std::vector<std::string> argv{Job.Program, "backup"};
    if (!Job.Favorites.empty()) argv.insert(argv.end(), {"--favorites", Job.Favorites});
    if (Job.Keep > 0) argv.insert(argv.end(), {"--keep", std::to_string(Job.Keep)});
    if (Job.Aes) argv.push_back("--aes");
    if (!Job.PasswordFile.empty()) argv.insert(argv.end(), {"--password-file", Job.PasswordFile});
    if (Job.Network)
        argv.push_back("--network");
    else
        argv.insert(argv.end(), {"--", Job.Archive});
    return argv;
}

namespace {

// systemd refuses an executable name holding one of these (quoted or not,
// "Executable name contains special characters").
bool ExecutableNameRefused(const std::string& Path) {
    for (unsigned char c : Path)
        if (c < ' ' || c == 0x7F || c == '"' || c == '\'' || c == '\\') return true;
    return false;
}

// The launcher a program whose own name systemd refuses is started by.
const char* const kEnvLauncher = "/usr/bin/env";

}  // namespace

// Quotes an argument, not a program name, so every "$" is doubled.
std::string SystemdQuote(const std::string& Word) { return SystemdQuoteWord(Word, false); }

// Words are joined with single spaces. When the program's name is refused, "/usr/bin/env --" comes
// first and the name is quoted as an ordinary argument, with "$" doubled. Example: ["/opt/a\"b",
// "backup"] gives /usr/bin/env -- "/opt/a\"b" backup.
std::string SystemdExecStart(const std::vector<std::string>& Argv) {
    std::string exec;
    for (size_t i = 0; i < Argv.size(); ++i) {
        if (i == 0 && ExecutableNameRefused(Argv[0])) exec = std::string(kEnvLauncher) + " --";
        // systemd expands no variable in the executable's name (only
        // specifiers): a "$" there stays as it is.
        const bool program = i == 0 && exec.empty();
        exec += (exec.empty() ? "" : " ") + SystemdQuoteWord(Argv[i], program);
    }
    return exec;
}

// Works in two passes. First every "%" becomes "%%" so it is not read as a specifier, and outside
// the program name every "$" becomes "$$". Then, only if the original word needs quotes, the
// result is wrapped in double quotes with escapes. Example: the argument "a b$" becomes "\"a
// b$$\"". A "%" or "$" alone never forces quotes.
std::string SystemdQuoteWord(const std::string& Word, bool Program) {
    std::string body;
    for (char c : Word) {
        if (c == '%') body += "%%";
        else if (c == '$' && !Program) body += "$$";
        else body += c;
    }
    if (!NeedsQuotes(Word)) return body;
    std::string q = "\"";
    for (char ch : body) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            q += '\\';
            q += ch;
        } else if (c == '\n') {
            q += "\\n";
        } else if (c == '\t') {
            q += "\\t";
        } else if (c < ' ' || c == 0x7F) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            q += hex;
        } else {
            q += ch;
        }
    }
    return q + "\"";
}

// Reads back the subset of ExecStart= syntax that SystemdQuoteWord writes and rejects anything
// else. Quotes may open and close mid-word and the parts join: a"b c"d gives one word, "ab cd".
// Example: /bin/x "a b" $$HOME gives ["/bin/x", "a b", "$HOME"]. On an error, Words may hold the
// words parsed so far.
bool SystemdSplit(const std::string& Line, std::vector<std::string>& Words, std::string& Error) {
    Words.clear();
    size_t i = 0;
    const size_t n = Line.size();
    while (true) {
        while (i < n && (Line[i] == ' ' || Line[i] == '\t')) ++i;
        if (i >= n) break;
        std::string w;
        char quote = 0;
        // The executable's name takes no variables: "$" is itself there.
        const bool program = Words.empty();
        for (; i < n; ++i) {
            const char c = Line[i];
            if (!quote && (c == ' ' || c == '\t')) break;
            if (!quote && (c == '"' || c == '\'')) {
                quote = c;
                continue;
            }
            if (quote && c == quote) {
                quote = 0;
                continue;
            }
            if (c == '%') {
                if (i + 1 < n && Line[i + 1] == '%') {
                    w += '%';
                    ++i;
                    continue;
                }
                return Error = "unsupported specifier in: " + Line, false;
            }
            if (c == '$' && program) {
                w += c;
                continue;
            }
            if (c == '$') {
                if (i + 1 < n && Line[i + 1] == '$') {
                    w += '$';
                    ++i;
                    continue;
                }
                return Error = "unsupported variable in: " + Line, false;
            }
            if (c != '\\') {
                w += c;
                continue;
            }
            // This step consumes the backslash; a backslash at the very end of the line has
            // nothing to escape.
            if (++i >= n) return Error = "trailing backslash in: " + Line, false;
            switch (const char e = Line[i]) {
                case 'n': w += '\n'; break;
                case 't': w += '\t'; break;
                case 'r': w += '\r'; break;
                case 'a': w += '\a'; break;
                case 'b': w += '\b'; break;
                case 'f': w += '\f'; break;
                case 'v': w += '\v'; break;
                case 's': w += ' '; break;
                case '\\': case '"': case '\'': w += e; break;
                // Exactly two hex digits must follow; i += 2 together with the loop's ++i steps
                // past both.
                case 'x': {
                    const int hi = i + 1 < n ? HexValue(Line[i + 1]) : -1;
                    const int lo = i + 2 < n ? HexValue(Line[i + 2]) : -1;
                    if (hi < 0 || lo < 0) return Error = "bad \\x escape in: " + Line, false;
                    w += static_cast<char>(hi * 16 + lo);
                    i += 2;
                    break;
                }
                default: return Error = "unsupported escape in: " + Line, false;
            }
        }
        if (quote) return Error = "unterminated quote in: " + Line, false;
        Words.push_back(std::move(w));
    }
    // A line that is blank or empty has no program to run, so it is an error.
    if (Words.empty()) return Error = "empty command line", false;
    return true;
}

// The ExecStart= value is built by the same quoting that ReadScheduleUnits undoes, so the command
// read back matches ScheduleCommand(Job). Type=oneshot, Nice=10 and the idle I/O class run the
// backup as one low-priority job.
std::string ServiceUnitText(const TScheduleJob& Job) {
    const std::string exec = SystemdExecStart(ScheduleCommand(Job));
    return "# Written by 'corvaline-cli schedule'; change it with that command.\n"
           "[Unit]\n"
           "Description=Corvaline backup of the Favorites folder\n"
           "Documentation=man:corvaline-cli(1)\n"
           "\n"
           "[Service]\n"
           "Type=oneshot\n"
           // The run checks its password file as strictly as scheduling did.
           "Environment=" + std::string(kScheduledVariable) + "=1\n"
           "ExecStart=" + exec + "\n"
           "Nice=10\n"
           "IOSchedulingClass=idle\n";
}

// The frequency name is the OnCalendar= value itself ("daily" or "weekly"), so ReadScheduleUnits
// can parse it back and spot a value changed by hand. Persistent=true makes up for a run missed
// while the machine was off, and RandomizedDelaySec spreads the start over up to 10 minutes.
std::string TimerUnitText(const TScheduleJob& Job) {
    return std::string("# Written by 'corvaline-cli schedule'; change it with that command.\n"
                       "[Unit]\n"
                       "Description=Corvaline backup of the Favorites folder, ") +
           FrequencyName(Job.Frequency) +
           "\n"
           "Documentation=man:corvaline-cli(1)\n"
           "\n"
           "[Timer]\n"
           "OnCalendar=" + FrequencyName(Job.Frequency) + "\n"
           "Persistent=true\n"
           "RandomizedDelaySec=10min\n"
           "Unit=" + kScheduleService + "\n"
           "\n"
           "[Install]\n"
           "WantedBy=timers.target\n";
}

// Both give "" when the unit text has no such line.
std::string ServiceExecStart(const std::string& UnitText) { return UnitValue(UnitText, "ExecStart"); }
std::string TimerCalendar(const std::string& UnitText) { return UnitValue(UnitText, "OnCalendar"); }

namespace {

// Opens the password file without following a link and without waiting on
// a FIFO, and checks what it is: a regular file of this user that no one
// else may read or write. -1 with a reason.
int OpenPasswordFile(const std::string& Path, std::string& Error) {
    // O_NOFOLLOW makes the open fail on a symbolic link, and O_NONBLOCK keeps it from waiting on a
    // FIFO with no writer. O_CLOEXEC keeps the descriptor out of children such as the one
    // RunSystemctlUser spawns.
    const int fd = ::open(Path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        struct stat lst {};
        // Either sign, ELOOP or lstat finding a link, is reported as a symbolic link, giving a
        // clearer message than the bare errno text.
        if (errno == ELOOP || (::lstat(Path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)))
            Error = "the password file is a symbolic link (give the file itself): " + Path;
        else
            Error = Errno("cannot read the password file", Path);
        return -1;
    }
    struct stat st {};
    // Every rejection made after the open goes through fail, which closes fd so the descriptor
    // never leaks.
    const auto fail = [&](const std::string& Why) {
        ::close(fd);
        Error = Why;
        return -1;
    };
    if (::fstat(fd, &st) != 0) return fail(Errno("cannot read the password file", Path));
    if (!S_ISREG(st.st_mode)) return fail("the password file is not a regular file: " + Path);
    if (st.st_uid != ::geteuid()) return fail("the password file belongs to another user: " + Path);
    // Any group or other permission bit fails the check. Example: mode 0640 gives "has mode 0640".
    if (st.st_mode & 077) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        return fail("the password file " + Path + " has mode " + mode +
                    "; other users must not read it (chmod 600 " + Path + ")");
    }
    return fd;
}

}  // namespace

// Runs only the checks of OpenPasswordFile and reads nothing.
bool CheckPasswordFile(const std::string& Path, std::string& Error) {
    const int fd = OpenPasswordFile(Path, Error);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

// Reads one byte at a time up to the first newline, so only the first line is the password, and a
// trailing "\r" from a CRLF line is dropped. An empty file gives an empty password and true. errno
// is saved before close, which could change it.
bool ReadPasswordFileChecked(const std::string& Path, std::string& Password, std::string& Error) {
    const int fd = OpenPasswordFile(Path, Error);
    if (fd < 0) return false;
    Password.clear();
    char c;
    ssize_t n;
    while ((n = ::read(fd, &c, 1)) == 1 && c != '\n') Password += c;
    const int err = errno;
    ::close(fd);
    if (n < 0) {
        errno = err;
        Error = Errno("cannot read the password file", Path);
        return false;
    }
    if (!Password.empty() && Password.back() == '\r') Password.pop_back();
    return true;
}

// The checks run in order and the first one that fails sets Error. Keep from 0 to 1000 passes, and
// 0 simply leaves out --keep. The folder is everything up to and including the last "/": "/b/fav"
// gives "/b/", and "/fav" gives "/".
bool CheckScheduleJob(const TScheduleJob& Job, std::string& Error) {
    if (Job.Program.empty() || Job.Program[0] != '/')
        return Error = "the program's own path is unknown", false;
    if (Job.Network && !Job.Archive.empty())
        return Error = "give either --network or an archive name, not both", false;
    if (!Job.Network) {
        if (Job.Archive.empty()) return Error = "no archive name given (or --network)", false;
        if (Job.Archive[0] != '/') return Error = "the archive name must be an absolute path", false;
        const std::string folder = Job.Archive.substr(0, Job.Archive.rfind('/') + 1);
        struct stat st {};
        if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            return Error = "the archive's folder does not exist: " + folder, false;
    }
    if (Job.Keep < 0 || Job.Keep > 1000) return Error = "--keep takes a number from 1 to 1000", false;
    if (Job.Aes && Job.PasswordFile.empty())
        return Error = "--aes needs a password: give --password-file FILE", false;
    if (!Job.PasswordFile.empty()) {
        if (Job.PasswordFile[0] != '/') return Error = "the password file must be an absolute path", false;
        if (!CheckPasswordFile(Job.PasswordFile, Error)) return false;
    }
    return true;
}

// The folder is created with mode 0755 if needed. Each unit is replaced atomically, but the pair
// is not: if the timer write fails, the new service stays with the old timer or none.
bool WriteScheduleUnits(const TScheduleJob& Job, std::string& Error, const std::string& DirArg) {
    const std::string dir = DirArg.empty() ? ScheduleUnitDir() : DirArg;
    if (!ForceDirectories(dir, 0755)) return Error = Errno("cannot create", dir), false;
    // The service first: a timer must never point at a missing service.
    return WriteFileAtomically(dir + "/" + kScheduleService, ServiceUnitText(Job), Error) &&
           WriteFileAtomically(dir + "/" + kScheduleTimer, TimerUnitText(Job), Error);
}

// Removes the timer before the service, the reverse of writing. A file that is already missing is
// fine. Both removals are tried, and Error keeps the last failure.
bool RemoveScheduleUnits(std::string& Error, const std::string& DirArg) {
    const std::string dir = DirArg.empty() ? ScheduleUnitDir() : DirArg;
    bool ok = true;
    for (const char* name : {kScheduleTimer, kScheduleService}) {
        const std::string path = dir + "/" + name;
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
            Error = Errno("cannot remove", path);
            ok = false;
        }
    }
    return ok;
}

// The service file is required. A missing timer file means sfOff, while a timer whose OnCalendar=
// is not one of the three words is an error.
bool ReadScheduleUnits(TScheduleFrequency& Frequency, std::vector<std::string>& Command, std::string& Error,
                       const std::string& DirArg) {
    const std::string dir = DirArg.empty() ? ScheduleUnitDir() : DirArg;
    std::string service, timer;
    if (!ReadFile(dir + "/" + kScheduleService, service))
        return Error = "no scheduled backup (" + dir + "/" + kScheduleService + " is missing)", false;
    Frequency = sfOff;
    if (ReadFile(dir + "/" + kScheduleTimer, timer) && !ParseFrequency(TimerCalendar(timer), Frequency))
        return Error = "the timer's OnCalendar= was changed by hand: " + TimerCalendar(timer), false;
    if (!SystemdSplit(ServiceExecStart(service), Command, Error)) return false;
    // The launcher of a program whose name systemd refuses is not the
    // command.
    if (Command.size() > 2 && Command[0] == kEnvLauncher && Command[1] == "--")
        Command.erase(Command.begin(), Command.begin() + 2);
    return true;
}

// Runs nothing. It needs an executable systemctl in some non-empty PATH entry and a socket at
// $XDG_RUNTIME_DIR/bus, the user bus that "systemctl --user" talks to.
bool UserSystemdAvailable() {
    bool haveSystemctl = false;
    if (const char* path = std::getenv("PATH")) {
        std::istringstream dirs(path);
        std::string d;
        while (!haveSystemctl && std::getline(dirs, d, ':'))
            haveSystemctl = !d.empty() && ::access((d + "/systemctl").c_str(), X_OK) == 0;
    }
    if (!haveSystemctl) return false;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || !*runtime) return false;
    struct stat st {};
    return ::stat((std::string(runtime) + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// Returns systemctl's exit status, or -1 when it cannot be started, cannot be waited for, or did
// not exit normally (for example, it was killed by a signal). posix_spawnp searches PATH for
// systemctl.
int RunSystemctlUser(const std::vector<std::string>& Args) {
    std::vector<std::string> argv{"systemctl", "--user"};
    argv.insert(argv.end(), Args.begin(), Args.end());
    std::vector<char*> args;
    // The const_cast only fits posix_spawnp's parameter type. The pointers stay valid because argv
    // outlives args.
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // Flushed first so that output this process has buffered appears before systemctl's.
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t pid = 0;
    if (::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0)
        if (errno != EINTR) return -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

}  // namespace corvaline
