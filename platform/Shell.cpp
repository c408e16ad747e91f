#include "platform/Shell.h"

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "platform/FileSys.h"

extern char** environ;

namespace corvaline {

namespace {

// Runs argv[0] (searched in $PATH) with stdin, stdout and stderr on
// /dev/null and waits for it; returns its exit status, or -1 when it could
// not be started or did not exit normally.
int RunAndWait(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    int r = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (r != 0) return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    // posix_spawnp reports a missing program as exit status 127.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string EnvDir(const char* name) {
    const char* v = std::getenv(name);
    return v && *v == '/' ? std::string(v) : std::string();
}

// Percent-encodes a path for the Trash's info file (RFC 3986 unreserved
// characters and "/" stay).
std::string UrlEncodePath(const std::string& path) {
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

std::string GetUserConfigFolder(bool create) {
    std::string base = EnvDir("XDG_CONFIG_HOME");
    if (base.empty()) {
        std::string home = GetHomeDir();
        if (home.empty()) return std::string();
        base = IncludeTrailingPathDelimiter(home) + ".config";
    }
    std::string dir = IncludeTrailingPathDelimiter(base) + "corvaline/";
    if (create && !DirectoryExists(dir)) {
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
    if (tool.find('/') != std::string::npos) {
        if (!executable(tool)) return false;
        if (fullPath) *fullPath = tool;
        return true;
    }
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
    size_t i = 0;
    for (;;) {
        size_t j = dirs.find(':', i);
        std::string dir = dirs.substr(i, j == std::string::npos ? std::string::npos : j - i);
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

// Starts `exe` with `args` detached: a shell starts it in the background
// and exits at once, so the tool is adopted by init, no child of ours is
// left to reap, and the caller never waits for it. The arguments are passed
// as arguments, never as shell text. False when the shell failed.
bool StartDetached(const std::string& exe, const std::vector<std::string>& args) {
    std::vector<std::string> argv{"/bin/sh", "-c", "\"$0\" \"$@\" </dev/null >/dev/null 2>&1 &",
                                  exe};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunAndWait(argv) == 0;
}

}  // namespace

bool ShellOpen(const std::string& target, const std::string& tool) {
    std::string exe;
    if (!FindInPath(tool, &exe)) return false;
    return StartDetached(exe, {target});
}

bool SendMail(const std::string& subject, const std::string& body, const std::string& tool) {
    std::string exe;
    if (!FindInPath(tool, &exe)) return false;
    return StartDetached(exe, {"--subject", subject, "--body", body});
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
    if (trash.empty() || source.empty() || lstat(source.c_str(), &st) != 0) return false;
    std::string files = trash + "files/", info = trash + "info/";
    if (!ForceDirectories(files, 0700) || !ForceDirectories(info, 0700)) return false;

    char date[32];
    time_t now = time(nullptr);
    struct tm lt{};
    localtime_r(&now, &lt);
    strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &lt);
    std::string content = "[Trash Info]\nPath=" + UrlEncodePath(source) +
                          "\nDeletionDate=" + date + "\n";

    // Claim a name by creating its info file exclusively, then move the
    // entry under that name.
    std::string name = ExtractFileName(source);
    for (int n = 1; n < 10000; ++n) {
        std::string candidate = n == 1 ? name : name + "." + std::to_string(n);
        std::string infoFile = info + candidate + ".trashinfo";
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
            unlink(infoFile.c_str());
            continue;
        }
        if (ok) {
            ok = rename(source.c_str(), dest.c_str()) == 0;
            if (!ok && errno == EXDEV) {  // another file system: copy a plain file
                ok = CopyRegularFile(source, dest);
                if (ok && unlink(source.c_str()) != 0) {
                    int e = errno;
                    unlink(dest.c_str());
                    errno = e;
                    ok = false;
                }
            }
        }
        if (!ok) {
            int e = errno;
            unlink(infoFile.c_str());
            errno = e;
        }
        return ok;
    }
    errno = EEXIST;
    return false;
}

}  // namespace corvaline
