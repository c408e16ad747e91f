// WebDAV servers for the store's tests: Apache (mod_dav) or rclone through
// scripts/dav-server, and the misbehaving server of dav_hostile_server.py.
// Each runs as a child process in its own process group, is stopped in the
// destructor, gets SIGTERM should this process die first, and stops by
// itself after a time limit in any case.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "tls_support.h"

namespace nettest {

class DavProcess {
public:
    // Runs argv (argv[0] a full path); Input goes to its standard input.
    // The first two lines it prints are the port and the server's pid.
    DavProcess(const std::vector<std::string>& argv, const std::string& input = "") {
        int out[2], in[2];
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        std::vector<const char*> args;
        for (const auto& a : argv) args.push_back(a.c_str());
        args.push_back(nullptr);
        pid_t parent = ::getpid();
        FPid = ::fork();
        if (FPid == 0) {
            ::setpgid(0, 0);
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (::getppid() != parent) ::_exit(1);
            ::dup2(out[1], 1);
            ::dup2(in[0], 0);
            ::execv(args[0], const_cast<char* const*>(args.data()));
            ::_exit(127);
        }
        ::close(out[1]);
        ::close(in[0]);
        if (!input.empty()) (void)!::write(in[1], input.data(), input.size());
        ::close(in[1]);
        if (FPid < 0) {
            ::close(out[0]);
            throw std::runtime_error("fork failed");
        }
        ::setpgid(FPid, FPid);
        std::istringstream lines(ReadStartupLines(out[0], 2));
        lines >> FPort;
        if (FPort <= 0) {
            Stop();
            throw std::runtime_error(argv.size() > 1 ? argv[1] + " did not start" : "server did not start");
        }
    }
    ~DavProcess() { Stop(); }
    DavProcess(const DavProcess&) = delete;
    DavProcess& operator=(const DavProcess&) = delete;

    int Port() const { return FPort; }

    // The script stops the server it started.
    void Stop() { StopServerScript(FPid, 300); }

private:
    pid_t FPid = -1;
    int FPort = 0;
};

inline bool RcloneAvailable() { return ::access("/usr/bin/rclone", X_OK) == 0; }
inline bool ApacheAvailable() {
    return ::access("/usr/sbin/apache2", X_OK) == 0 && ::access("/usr/bin/htpasswd", X_OK) == 0 &&
           ::access("/usr/lib/apache2/modules/mod_dav_fs.so", R_OK) == 0;
}

// A real WebDAV server serving a fresh folder (Root()) as user "alice".
class DavServer {
public:
    static constexpr const char* User = "alice";
    static constexpr const char* Password = "s3cret:p@ss word";

    DavServer(const std::string& kind, const Certs& certs, const std::string& alias = "",
              const std::string& auth = "basic") {
        // Apache serves as www-data when started as root: it must reach the folder.
        ::chmod(FRoot.Path().c_str(), 0777);
        ::chmod(FLog.Path().c_str(), 0777);
        std::vector<std::string> argv = {kPython, std::string(CORVALINE_SOURCE_DIR) + "/scripts/dav-server",
                                         "--kind", kind, "--root", FRoot.Path().string(),
                                         "--certfile", certs.Pem("server"), "--keyfile", certs.Key("server"),
                                         "--user", User, "--auth", auth, "--log", FLog.Path().string(),
                                         "--max-seconds", "300"};
        if (!alias.empty()) {
            argv.push_back("--alias");
            argv.push_back(alias);
        }
        FProcess = std::make_unique<DavProcess>(argv, std::string(Password) + "\n");
    }
    int Port() const { return FProcess->Port(); }
    const fs::path& Root() const { return FRoot.Path(); }
    // Apache's access log: one line per request that reached it.
    std::string AccessLog() const { return ReadFile((FLog.Path() / "access.log").string()); }
    void Stop() { FProcess->Stop(); }

private:
    TempDir FRoot;
    TempDir FLog;
    std::unique_ptr<DavProcess> FProcess;
};

// dav_hostile_server.py in one of its modes (see there); its file is
// "qor.bak" of HostileSize bytes.
constexpr int64_t HostileSize = 100000;

class HostileDavServer {
public:
    HostileDavServer(const std::string& mode, const Certs& certs, const std::string& cert = "server",
                     bool plain = false)
        : FProcess(Args(mode, certs, cert, plain)) {}
    int Port() const { return FProcess.Port(); }

private:
    static std::vector<std::string> Args(const std::string& mode, const Certs& certs,
                                         const std::string& cert, bool plain) {
        std::vector<std::string> a = {kPython, std::string(CORVALINE_SOURCE_DIR) + "/tests/net/dav_hostile_server.py",
                                      "--certfile", certs.Pem(cert), "--keyfile", certs.Key(cert),
                                      "--mode", mode, "--max-seconds", "120"};
        if (plain) a.push_back("--plain");
        return a;
    }
    DavProcess FProcess;
};

}  // namespace nettest
