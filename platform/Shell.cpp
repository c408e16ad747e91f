/*
 * Finds the user's home, configuration, Favorites and Trash folders from XDG variables, falling
 * back to the password database for the home. Also searches $PATH for tools, starts tools detached
 * and moves entries into the Trash. LaunchDetached starts every program: it resolves the tool with
 * FindInPath, runs it through a short-lived shell and reads the tool's exit status back over a
 * pipe. ShellOpen and SendMail wrap it with no grace period. MoveToTrash builds on GetTrashFolder
 * and, across file systems, on CopyRegularFile.
 */
#include "platform/Shell.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <ctime>
#include <vector>

#include "platform/Classes.h"
#include "platform/FileSys.h"

extern char** environ;

namespace corvaline {

namespace {

// Only an absolute value counts; an unset, empty or relative variable gives "", which every caller
// takes as the cue to fall back.
std::string EnvDir(const char* name) {
    const char* v = std::getenv(name);
    return v && *v == '/' ? std::string(v) : std::string();
}

// Percent-encodes a path for the Trash's info file (RFC 3986 unreserved
// characters and "/" stay).
std::string UrlEncodePath(const std::string& path) {
    // Every other byte becomes %XX in upper-case hex, so a space gives "%20" and a byte 0xC3 gives
    // "%C3".
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : path) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

// Copies a regular file's content and mode to `to` (which must not exist).
bool CopyRegularFile(const std::string& from, const std::string& to) {
    struct stat st{};
    if (stat(from.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    TFileHandle in(FileOpen(from, fmOpenRead));
    // CREATE_NEW makes the open fail when `to` already exists; the new file gets the source's
    // permission bits.
    TFileHandle out(FileOpenEx(to, GENERIC_WRITE, CREATE_NEW, st.st_mode & 07777));
    if (!in.Valid() || !out.Valid()) return false;
    std::vector<char> buf(1 << 16);
    bool ok = true;
    for (;;) {
        int64_t n = FileRead(in.Get(), buf.data(), static_cast<int64_t>(buf.size()));
        if (n < 0) { ok = false; break; }
        if (n == 0) break;
        if (FileWrite(out.Get(), buf.data(), n) != n) { ok = false; break; }
    }
    // The close result counts too, because a write error can surface only at close. On success the
    // source's modification time is carried over; on failure the partial copy is removed.
    ok = out.Close() && ok;
    if (ok) FileSetTimeByName(to, st.st_mtim.tv_sec);
    if (!ok) unlink(to.c_str());
    return ok;
}

}  // namespace

std::string GetHomeDir() {
    std::string home = EnvDir("HOME");
    if (!home.empty()) return ExcludeTrailingPathDelimiter(home);
    struct passwd pw{};
    struct passwd* result = nullptr;
    // Scratch space for the strings getpwuid_r fills in; the entry is used only when its home
    // directory is absolute.
    std::vector<char> buf(16384);
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result &&
        pw.pw_dir && *pw.pw_dir == '/')
        return ExcludeTrailingPathDelimiter(pw.pw_dir);
    return std::string();
}

std::string GetFavoritesFolder(bool create) {
    std::string home = GetHomeDir();
    if (home.empty()) return std::string();
    std::string fav = IncludeTrailingPathDelimiter(home) + "Favorites";
    if (create && !DirectoryExists(fav)) ForceDirectories(fav);
    return fav;
}

std::string GetConfigHome() {
    std::string base = EnvDir("XDG_CONFIG_HOME");
    // A value of "/" is returned as it is, since dropping its trailing separator would leave "".
    if (!base.empty()) return base.size() > 1 ? ExcludeTrailingPathDelimiter(base) : base;
    std::string home = GetHomeDir();
    return home.empty() ? std::string() : IncludeTrailingPathDelimiter(home) + ".config";
}

std::string GetUserConfigFolder(bool create) {
    std::string base = GetConfigHome();
    if (base.empty()) return std::string();
    std::string dir = IncludeTrailingPathDelimiter(base) + "corvaline/";
    if (create && !DirectoryExists(dir)) {
        // The parents get the default mode and only the last level is made 0700. A failing mkdir
        // is not reported; the path is returned either way.
        ForceDirectories(base);
        mkdir(ExcludeTrailingPathDelimiter(dir).c_str(), 0700);
    }
    return dir;
}

bool FindInPath(const std::string& tool, std::string* fullPath) {
    if (tool.empty()) return false;
    auto executable = [](const std::string& p) {
        struct stat st{};
        return stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(p.c_str(), X_OK) == 0;
    };
    // A name with a slash is checked as given (relative to the working directory) and never
    // searched for.
    if (tool.find('/') != std::string::npos) {
        if (!executable(tool)) return false;
        if (fullPath) *fullPath = tool;
        return true;
    }
    const char* path = std::getenv("PATH");
    // The fallback is used only when PATH is unset; a PATH that is set but empty is searched as
    // one empty entry.
    std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
    size_t i = 0;
    for (;;) {
        size_t j = dirs.find(':', i);
        std::string dir = dirs.substr(i, j == std::string::npos ? std::string::npos : j - i);
        // An empty entry means the current directory, so "/bin::/usr/bin", or a trailing colon,
        // also tries "./tool".
        std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + tool;
        if (executable(candidate)) {
            if (fullPath) *fullPath = candidate;
            return true;
        }
        if (j == std::string::npos) return false;
        i = j + 1;
    }
}

namespace {

// Closes a descriptor once, whichever way the function is left.
struct TFd {
    int Fd = -1;
    ~TFd() {
        if (Fd >= 0) ::close(Fd);
    }
    // Resets to -1 so the destructor does not close the same number again.
    void Close() {
        if (Fd >= 0) ::close(Fd);
        Fd = -1;
    }
};

}  // namespace

TLaunchResult LaunchDetached(const std::string& Tool, const std::vector<std::string>& Args, int GraceMs) {
    std::string exe;
    if (!FindInPath(Tool, &exe)) return lrMissing;

    int fds[2];
    // Both ends are close-on-exec; the shell inherits the write end only through the copy placed
    // on descriptor 3.
    if (::pipe2(fds, O_CLOEXEC) != 0) return lrFailed;
    TFd readEnd{fds[0]}, writeEnd{fds[1]};

    // A shell starts the tool in the background and exits at once, so the
    // tool is adopted by init and never waited for; the background part
    // reports the tool's exit status on descriptor 3 when it ends. Should
    // nobody read it any more, the write fails quietly.
    std::vector<std::string> argv{"/bin/sh", "-c",
                                  "{ \"$0\" \"$@\" 3>&-; echo $? >&3; } </dev/null >/dev/null 2>&1 &",
                                  exe};
    argv.insert(argv.end(), Args.begin(), Args.end());
    std::vector<char*> cargs;
    for (std::string& a : argv) cargs.push_back(a.data());
    cargs.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    if (::posix_spawn_file_actions_init(&actions) != 0) return lrFailed;
    ::posix_spawn_file_actions_adddup2(&actions, writeEnd.Fd, 3);
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, "/bin/sh", &actions, nullptr, cargs.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    // Closing our own write end leaves the background part as the only writer, so the read end
    // reaches end of file once that part has ended.
    writeEnd.Close();
    if (spawned != 0) return lrFailed;
    int status = 0;
    // The shell backgrounds the tool and exits at once, so this wait is short. A shell that failed
    // or was killed means the launch failed.
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return lrFailed;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return lrFailed;

    // The tool's own verdict, if it comes within the grace period.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(GraceMs);
    std::string reply;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0) return lrStarted;
        pollfd p{readEnd.Fd, POLLIN, 0};
        // Waits in slices of at most 50 ms so window events are processed between them; with 120
        // ms left the slices are 50, 50 and 20.
        const int r = ::poll(&p, 1, static_cast<int>(left < 50 ? left : 50));
        if (r < 0 && errno != EINTR) return lrStarted;
        if (r > 0) {
            char buf[16];
            const ssize_t n = ::read(readEnd.Fd, buf, sizeof buf);
            if (n > 0) {
                reply.append(buf, static_cast<size_t>(n));
                // The status arrives as a decimal line such as "0\n"; a partial read keeps waiting
                // for the newline.
                if (reply.find('\n') == std::string::npos) continue;
                // "0\n" gives lrStarted; any other status, such as "1\n", gives lrFailed.
                return std::atoi(reply.c_str()) == 0 ? lrStarted : lrFailed;
            }
            if (n < 0 && errno == EINTR) continue;
            // End of the pipe: the tool has ended and said how.
            if (reply.empty()) return lrStarted;  // killed before it could say: unknown
            return std::atoi(reply.c_str()) == 0 ? lrStarted : lrFailed;
        }
        Application->ProcessMessages();
    }
}

bool ShellOpen(const std::string& target, const std::string& tool) {
    // With no grace period the result is true once the shell has started the tool, whatever the
    // tool does afterwards.
    return LaunchDetached(tool, {target}, 0) == lrStarted;
}

bool SendMail(const std::string& subject, const std::string& body, const std::string& tool) {
    return LaunchDetached(tool, {"--subject", subject, "--body", body}, 0) == lrStarted;
}

std::string GetTrashFolder() {
    std::string base = EnvDir("XDG_DATA_HOME");
    if (base.empty()) {
        std::string home = GetHomeDir();
        if (home.empty()) return std::string();
        base = IncludeTrailingPathDelimiter(home) + ".local/share";
    }
    return IncludeTrailingPathDelimiter(base) + "Trash/";
}

bool MoveToTrash(const std::string& path) {
    std::string trash = GetTrashFolder();
    std::string source = ExcludeTrailingPathDelimiter(ExpandFileName(path));
    struct stat st{};
    // lstat is used, so a symbolic link is trashed itself rather than its target. The trailing
    // separator was dropped above, so "dir/" is named "dir".
    if (trash.empty() || source.empty() || lstat(source.c_str(), &st) != 0) return false;
    std::string files = trash + "files/", info = trash + "info/";
    if (!ForceDirectories(files, 0700) || !ForceDirectories(info, 0700)) return false;

    char date[32];
    time_t now = time(nullptr);
    struct tm lt{};
    localtime_r(&now, &lt);
    // Local time without a zone, the form the Trash info file carries.
    strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &lt);
    std::string content = "[Trash Info]\nPath=" + UrlEncodePath(source) +
                          "\nDeletionDate=" + date + "\n";

    // Claim a name by creating its info file exclusively, then move the
    // entry under that name.
    std::string name = ExtractFileName(source);
    for (int n = 1; n < 10000; ++n) {
        // Names tried in turn: "a.txt", then "a.txt.2", "a.txt.3" and so on up to "a.txt.9999".
        std::string candidate = n == 1 ? name : name + "." + std::to_string(n);
        std::string infoFile = info + candidate + ".trashinfo";
        // CREATE_NEW fails when the info file already exists, so two processes trashing the same
        // name at once cannot claim the same slot.
        TFileHandle f(FileOpenEx(infoFile, GENERIC_WRITE, CREATE_NEW, 0600));
        if (!f.Valid()) {
            if (errno == EEXIST) continue;
            return false;
        }
        bool ok = FileWrite(f.Get(), content.data(), static_cast<int64_t>(content.size())) ==
                  static_cast<int64_t>(content.size());
        ok = f.Close() && ok;
        std::string dest = files + candidate;
        if (ok && lstat(dest.c_str(), &st) == 0) {  // stale entry without info: next name
            // The claimed info file is given back so that it never describes an entry that was
            // already there.
            unlink(infoFile.c_str());
            continue;
        }
        if (ok) {
            ok = rename(source.c_str(), dest.c_str()) == 0;
            if (!ok && errno == EXDEV) {  // another file system: copy a plain file
                // A folder cannot be copied this way: CopyRegularFile refuses anything but a
                // regular file, so such a move fails.
                ok = CopyRegularFile(source, dest);
                // If the original cannot be removed, the copy is deleted so the entry does not end
                // up in both places; the unlink's errno is kept for the caller.
                if (ok && unlink(source.c_str()) != 0) {
                    int e = errno;
                    unlink(dest.c_str());
                    errno = e;
                    ok = false;
                }
            }
        }
        // Any failure removes the claimed info file and keeps the failing step's errno.
        if (!ok) {
            int e = errno;
            unlink(infoFile.c_str());
            errno = e;
        }
        return ok;
    }
    // Every name up to the 9999th was already taken.
    errno = EEXIST;
    return false;
}

}  // namespace corvaline
