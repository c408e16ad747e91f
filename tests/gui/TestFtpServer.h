// A pyftpdlib server on loopback for the commands' network tests, with the
// faults a real service can have: a slow data connection (so that a test
// can interrupt a transfer half way), no rename (RNFR/RNTO answered 500),
// no SIZE, a SIZE that reports 1 byte, a refused PASV, a file stored
// straight as qor.bak cut to half (--cut-direct). It records every command it receives, one per
// line, in its log file. The process group is stopped with the object;
// should the test die first the server gets SIGTERM, and it stops by
// itself after two minutes in any case.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace corvaline::test {

inline const char* const kTestFtpServerScript = R"PY(
import os, signal, sys
from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler, ThrottledDTPHandler
from pyftpdlib.servers import FTPServer

home, user, password, log = sys.argv[1:5]
flags = sys.argv[5:]
signal.signal(signal.SIGTERM, lambda *a: sys.exit(0))
signal.alarm(120)
signal.signal(signal.SIGALRM, lambda *a: sys.exit(0))

authorizer = DummyAuthorizer()
authorizer.add_user(user, password, home, perm="elradfmwMT")
refused = set()
if "--no-rename" in flags: refused |= {"RNFR", "RNTO"}
if "--no-size" in flags: refused |= {"SIZE"}
if "--refuse-pasv" in flags: refused |= {"PASV", "EPSV"}

class Handler(FTPHandler):
    auth_failed_timeout = 0.2
    proto_cmds = {k: v for k, v in FTPHandler.proto_cmds.items() if k not in refused}
    if "--short-size" in flags:
        def ftp_SIZE(self, path):
            self.respond("213 1")
    if "--cut-direct" in flags:
        # Keeps half of a file stored straight under the backup's name.
        def on_file_received(self, file):
            if os.path.basename(file) == "qor.bak":
                os.truncate(file, os.path.getsize(file) // 2)
    def pre_process_command(self, line, cmd, arg):
        with open(log, "a") as f:
            f.write(cmd + "\n")
        return FTPHandler.pre_process_command(self, line, cmd, arg)

Handler.authorizer = authorizer
for f in flags:
    if f.startswith("--throttle="):
        class Slow(ThrottledDTPHandler):
            read_limit = int(f.split("=")[1])
            write_limit = int(f.split("=")[1])
        Handler.dtp_handler = Slow
server = FTPServer(("127.0.0.1", 0), Handler)
print(server.socket.getsockname()[1], flush=True)
devnull = os.open(os.devnull, os.O_WRONLY)
os.dup2(devnull, 1)
try:
    server.serve_forever(handle_exit=False)
except SystemExit:
    pass
finally:
    server.close_all()
)PY";

class TTestFtpServer {
public:
    TTestFtpServer(const std::filesystem::path& home, const std::string& user,
                   const std::string& password, const std::vector<std::string>& flags = {})
        : FHome(home), FLog(home.parent_path() / (home.filename().string() + ".log")) {
        std::filesystem::create_directories(home);
        std::filesystem::remove(FLog);
        const std::filesystem::path script = home.parent_path() / "testftpserver.py";
        std::ofstream(script) << kTestFtpServerScript;
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return;
        std::vector<std::string> args{"/usr/bin/python3", script.string(), home.string(), user,
                                      password, FLog.string()};
        args.insert(args.end(), flags.begin(), flags.end());
        const pid_t parent = ::getpid();
        FPid = ::fork();
        if (FPid == 0) {
            ::setpgid(0, 0);
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (::getppid() != parent) ::_exit(1);
            ::dup2(out[1], 1);
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        if (FPid < 0) {
            ::close(out[0]);
            return;
        }
        std::string line;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd p{out[0], POLLIN, 0};
            if (::poll(&p, 1, 200) <= 0) continue;
            char buf[64];
            const ssize_t n = ::read(out[0], buf, sizeof buf);
            if (n <= 0) break;
            line.append(buf, static_cast<size_t>(n));
        }
        ::close(out[0]);
        FPort = std::atoi(line.c_str());
    }
    ~TTestFtpServer() {
        if (FPid <= 0) return;
        ::kill(-FPid, SIGTERM);
        for (int i = 0; i < 100 && ::waitpid(FPid, nullptr, WNOHANG) != FPid; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ::kill(-FPid, SIGKILL);
        ::waitpid(FPid, nullptr, WNOHANG);
    }
    TTestFtpServer(const TTestFtpServer&) = delete;
    TTestFtpServer& operator=(const TTestFtpServer&) = delete;

    int Port() const { return FPort; }
    std::filesystem::path File(const std::string& name) const { return FHome / name; }
    // The commands received so far, in order.
    std::vector<std::string> Commands() const {
        std::vector<std::string> commands;
        std::ifstream in(FLog);
        for (std::string line; std::getline(in, line);) commands.push_back(line);
        return commands;
    }
    void ClearLog() const { std::filesystem::remove(FLog); }

private:
    std::filesystem::path FHome;
    std::filesystem::path FLog;
    pid_t FPid = -1;
    int FPort = 0;
};

}  // namespace corvaline::test
