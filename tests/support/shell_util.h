// Helpers of the tests that drive other programs and `corvaline-cli`
// through the shell: run a command and collect what it printed, quote an
// argument, find a tool.
#pragma once

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>

namespace shelltest {

// The command-line tool of this build.
inline const std::string kCli = CORVALINE_BINARY_DIR "/tools/corvaline-cli";
// Debian's python3, never whatever another python on the PATH would be.
inline const std::string kPython = "/usr/bin/python3";

// One argument for /bin/sh, taken literally whatever it holds.
inline std::string Quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

struct RunResult {
    // The exit status; -1 when the shell was killed by a signal or never
    // started. A command the shell ran that dies of a signal shows as the
    // shell reports it, 128 + the signal's number.
    int Status = -1;
    std::string Output;  // stdout and stderr together
};

// Where a command's standard input comes from: nothing by default, so a
// program that unexpectedly asks for input fails instead of waiting.
enum class Input { Null, Inherit };

// Runs `cmd` with /bin/sh, in `cwd` when one is given. Redirections inside
// `cmd` apply to it alone; the whole command's stdout and stderr are
// collected.
inline RunResult Sh(const std::string& cmd, const std::filesystem::path& cwd = {}, Input in = Input::Null) {
    std::string full = "( " + cmd + "\n)";
    if (!cwd.empty()) full = "cd " + Quote(cwd.string()) + " && " + full;
    full = "{ " + full + "; } 2>&1";
    if (in == Input::Null) full += " </dev/null";
    RunResult r;
    FILE* p = popen(full.c_str(), "r");
    if (!p) return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.Output.append(buf, n);
    const int st = pclose(p);
    r.Status = st != -1 && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

// `corvaline-cli` with the given (already quoted) arguments.
inline RunResult Cli(const std::string& args, const std::filesystem::path& cwd = {}, Input in = Input::Null) {
    return Sh(Quote(kCli) + " " + args, cwd, in);
}

inline bool HaveTool(const std::string& tool) {
    return std::system(("command -v " + Quote(tool) + " >/dev/null 2>&1").c_str()) == 0;
}

// The account that tests run commands as when they need a second, unprivileged
// user (as root, through setpriv).
inline const std::string kNobody = "setpriv --reuid=65534 --regid=65534 --clear-groups ";

// A copy of `program` that every account can run, wherever the build lies:
// a clone under /root (mode 0700) is out of reach for a second account. The
// copy goes into a folder of its own below /tmp (mode 0755), made once per
// program and test process and removed when the process ends; "" when it
// cannot be made.
inline std::string ReachableProgram(const std::string& program = kCli) {
    namespace fs = std::filesystem;
    struct Copies {
        std::mutex Lock;
        std::map<std::string, std::string> Paths;
        std::string Dir;
        ~Copies() {
            std::error_code ec;
            if (!Dir.empty()) fs::remove_all(Dir, ec);
        }
    };
    static Copies copies;
    std::lock_guard<std::mutex> guard(copies.Lock);
    if (auto it = copies.Paths.find(program); it != copies.Paths.end()) return it->second;
    if (copies.Dir.empty()) {
        char templ[] = "/tmp/corvaline-programs-XXXXXX";
        if (!::mkdtemp(templ)) return "";
        copies.Dir = templ;
        ::chmod(templ, 0755);
    }
    const std::string copy = copies.Dir + "/" + fs::path(program).filename().string();
    std::error_code ec;
    fs::copy_file(program, copy, fs::copy_options::overwrite_existing, ec);
    if (ec || ::chmod(copy.c_str(), 0755) != 0) return "";
    return copies.Paths[program] = copy;
}

// `command` (already quoted) run as the second account when this process is
// root, as it is otherwise.
inline std::string AsNobody(const std::string& command) {
    return ::geteuid() == 0 ? kNobody + command : command;
}

inline bool Contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

}  // namespace shelltest
