#include "app/Launch.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "platform/Classes.h"
#include "platform/Shell.h"

extern char** environ;

namespace corvaline {

namespace {

// Closes a descriptor once, whichever way the function is left.
struct TFd {
    int Fd = -1;
    ~TFd() {
        if (Fd >= 0) ::close(Fd);
    }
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
    writeEnd.Close();
    if (spawned != 0) return lrFailed;
    int status = 0;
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
        const int r = ::poll(&p, 1, static_cast<int>(left < 50 ? left : 50));
        if (r < 0 && errno != EINTR) return lrStarted;
        if (r > 0) {
            char buf[16];
            const ssize_t n = ::read(readEnd.Fd, buf, sizeof buf);
            if (n > 0) {
                reply.append(buf, static_cast<size_t>(n));
                if (reply.find('\n') == std::string::npos) continue;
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

}  // namespace corvaline
