// Helpers for the network tests: a real FTP server (pyftpdlib) run as a
// child process, a scripted server on loopback, a memory stream and small
// file utilities. Header-only, shared by the tests of this folder.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/Classes.h"

namespace nettest {

namespace fs = std::filesystem;
using corvaline::TSeekOrigin;
using corvaline::TStream;

inline const char* kPython = "/usr/bin/python3";

inline bool PyftpdlibAvailable() {
    static int ok = -1;
    if (ok < 0) ok = std::system("/usr/bin/python3 -c 'import pyftpdlib' >/dev/null 2>&1") == 0;
    return ok == 1;
}

// A fresh temporary folder, removed with the object.
class TempDir {
public:
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "corvaline-net-XXXXXX").string();
        char* p = ::mkdtemp(tmpl.data());
        if (!p) throw std::runtime_error("mkdtemp failed");
        FPath = p;
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(FPath, ec);
    }
    const fs::path& Path() const { return FPath; }
    std::string operator/(const std::string& name) const { return (FPath / name).string(); }

private:
    fs::path FPath;
};

// What a starting server prints on Fd until it has written Lines lines,
// closed it, or 20 seconds passed; Fd is closed afterwards.
inline std::string ReadStartupLines(int Fd, int Lines) {
    std::string text;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::count(text.begin(), text.end(), '\n') < Lines && std::chrono::steady_clock::now() < deadline) {
        pollfd p{Fd, POLLIN, 0};
        if (::poll(&p, 1, 200) <= 0) continue;
        char buf[512];
        ssize_t n = ::read(Fd, buf, sizeof buf);
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    ::close(Fd);
    return text;
}

// pyftpdlib on a free loopback port, with its own home and one user. The
// process group is stopped in the destructor; should this process die first,
// the server gets SIGTERM from the kernel, and it stops by itself after
// MaxSeconds in any case.
class FtpServer {
public:
    static constexpr const char* User = "tester";
    static constexpr const char* Password = "p@ss:word";

    // AExtra: further arguments of scripts/ftpserver (TLS, for one). With
    // ALog the server's log of every command goes to Log().
    explicit FtpServer(int maxSeconds = 600, const std::vector<std::string>& AExtra = {},
                       bool ALog = false) {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        std::string script = std::string(CORVALINE_SOURCE_DIR) + "/scripts/ftpserver";
        std::string home = FHome.Path().string();
        std::string secs = std::to_string(maxSeconds);
        const std::string logPath = (FLogDir.Path() / "log").string();
        pid_t parent = ::getpid();
        FPid = ::fork();
        if (FPid == 0) {
            ::setpgid(0, 0);
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (::getppid() != parent) ::_exit(1);
            ::dup2(out[1], 1);
            int devnull = ::open("/dev/null", O_RDONLY);
            ::dup2(devnull, 0);
            std::vector<const char*> argv = {kPython, script.c_str(), "--home", home.c_str(),
                                             "--user", User, "--password", Password,
                                             "--max-seconds", secs.c_str()};
            for (const auto& e : AExtra) argv.push_back(e.c_str());
            if (ALog) {
                argv.push_back("--log-commands");
                int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
                if (log >= 0) ::dup2(log, 2);
            }
            argv.push_back(nullptr);
            ::execv(kPython, const_cast<char* const*>(argv.data()));
            ::_exit(127);
        }
        ::close(out[1]);
        if (FPid < 0) {
            ::close(out[0]);
            throw std::runtime_error("fork failed");
        }
        ::setpgid(FPid, FPid);
        // The first line is the port.
        FPort = std::atoi(ReadStartupLines(out[0], 1).c_str());
        if (FPort <= 0) {
            Stop();
            throw std::runtime_error("the FTP server did not start");
        }
    }
    ~FtpServer() { Stop(); }
    FtpServer(const FtpServer&) = delete;
    FtpServer& operator=(const FtpServer&) = delete;

    int Port() const { return FPort; }
    // What the server logged so far (with ALog: every command it received).
    std::string Log() const {
        std::ifstream f(FLogDir.Path() / "log", std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), {});
    }
    // The server's view of the user's files.
    const fs::path& Home() const { return FHome.Path(); }
    std::string Url(const std::string& remote) const {
        return "ftp://" + std::string(User) + ":p%40ss%3Aword@127.0.0.1:" +
               std::to_string(FPort) + "/" + remote;
    }

    void Stop() {
        if (FPid <= 0) return;
        ::kill(-FPid, SIGTERM);
        for (int i = 0; i < 100; ++i) {
            if (::waitpid(FPid, nullptr, WNOHANG) == FPid) {
                ::kill(-FPid, SIGKILL);  // anything it left behind
                FPid = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ::kill(-FPid, SIGKILL);
        ::waitpid(FPid, nullptr, 0);
        FPid = -1;
    }

private:
    TempDir FHome;
    TempDir FLogDir;
    pid_t FPid = -1;
    int FPort = 0;
};

// ------------------------------------------------------------ raw sockets

inline int ListenLoopback(int& port) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(s, 4);
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return s;
}

// A port on which nothing listens (bound, then closed).
inline int ClosedPort() {
    int port = 0;
    int s = ListenLoopback(port);
    ::close(s);
    return port;
}

// One side of a scripted conversation, with a time limit on every wait so
// that a test can never hang on it.
class Peer {
public:
    explicit Peer(int fd) : FFd(fd) {
        timeval tv{10, 0};
        ::setsockopt(FFd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::setsockopt(FFd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    }
    ~Peer() { Close(); }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    void Send(const std::string& s) {
        size_t done = 0;
        while (done < s.size()) {
            ssize_t n = ::send(FFd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return;
            done += static_cast<size_t>(n);
        }
    }
    // One line without its CR LF; "<eof>" when the other side closed or
    // nothing came within the time limit.
    std::string Line() {
        while (true) {
            size_t nl = FBuf.find('\n');
            if (nl != std::string::npos) {
                std::string line = FBuf.substr(0, nl);
                FBuf.erase(0, nl + 1);
                if (!line.empty() && line.back() == '\r') line.pop_back();
                return line;
            }
            char b[4096];
            ssize_t n = ::recv(FFd, b, sizeof b, 0);
            if (n <= 0) return "<eof>";
            FBuf.append(b, static_cast<size_t>(n));
        }
    }
    // Everything until the other side closes.
    std::string ReadAll() {
        std::string all = FBuf;
        FBuf.clear();
        char b[65536];
        ssize_t n;
        while ((n = ::recv(FFd, b, sizeof b, 0)) > 0) all.append(b, static_cast<size_t>(n));
        return all;
    }
    void Close() {
        if (FFd >= 0) ::close(FFd);
        FFd = -1;
    }
    int Fd() const { return FFd; }

private:
    int FFd;
    std::string FBuf;
};

inline int ConnectLoopback(int port) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(s);
        return -1;
    }
    return s;
}

// Accepts on a listening socket with a time limit; -1 when nobody came.
inline int AcceptWithin(int listener, int ms) {
    pollfd p{listener, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return -1;
    return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

// A server for one connection on loopback whose conversation is a function
// run on its own thread. Joined in the destructor.
class ScriptedServer {
public:
    explicit ScriptedServer(std::function<void(Peer&)> script) {
        FListener = ListenLoopback(FPort);
        FThread = std::thread([this, script = std::move(script)] {
            int c = AcceptWithin(FListener, 15000);
            if (c < 0) return;
            Peer peer(c);
            script(peer);
        });
    }
    ~ScriptedServer() {
        if (FThread.joinable()) FThread.join();
        ::close(FListener);
    }
    void Join() {
        if (FThread.joinable()) FThread.join();
    }
    int Port() const { return FPort; }

private:
    int FListener = -1;
    int FPort = 0;
    std::thread FThread;
};

// --------------------------------------------------------------- streams

class MemoryStream : public TStream {
public:
    std::string Data;
    int64_t Pos = 0;

    int64_t Read(void* b, int64_t n) override {
        int64_t k = std::max<int64_t>(0, std::min<int64_t>(n, static_cast<int64_t>(Data.size()) - Pos));
        std::memcpy(b, Data.data() + Pos, static_cast<size_t>(k));
        Pos += k;
        return k;
    }
    int64_t Write(const void* b, int64_t n) override {
        if (Pos + n > static_cast<int64_t>(Data.size())) Data.resize(static_cast<size_t>(Pos + n));
        std::memcpy(Data.data() + Pos, b, static_cast<size_t>(n));
        Pos += n;
        return n;
    }
    int64_t Seek(int64_t off, TSeekOrigin o) override {
        Pos = (o == corvaline::soBeginning ? 0 : o == corvaline::soCurrent ? Pos
                                                                            : static_cast<int64_t>(Data.size())) + off;
        return Pos;
    }
    void SetSize(int64_t n) override { Data.resize(static_cast<size_t>(n)); }
    int64_t GetSize() override { return static_cast<int64_t>(Data.size()); }
};

// ----------------------------------------------------------------- files

inline void WriteRandomFile(const std::string& path, int64_t size, uint64_t seed) {
    std::ofstream f(path, std::ios::binary);
    std::mt19937_64 rng(seed);
    std::vector<uint64_t> block(1 << 16);
    while (size > 0) {
        for (auto& v : block) v = rng();
        int64_t n = std::min<int64_t>(size, static_cast<int64_t>(block.size() * 8));
        f.write(reinterpret_cast<const char*>(block.data()), n);
        size -= n;
    }
}

// Stops a server script run in a process group of its own: SIGTERM lets
// the script stop the server it started; what is left of the group after
// Tries × 50 ms is killed. Pid becomes -1.
inline void StopServerScript(pid_t& Pid, int Tries = 100) {
    if (Pid <= 0) return;
    ::kill(Pid, SIGTERM);
    bool reaped = false;
    for (int i = 0; i < Tries && !reaped; ++i) {
        reaped = ::waitpid(Pid, nullptr, WNOHANG) == Pid;
        if (!reaped) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(-Pid, SIGKILL);
    if (!reaped) ::waitpid(Pid, nullptr, 0);
    Pid = -1;
}

inline std::string ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

inline void WriteFile(const std::string& path, const std::string& data) {
    std::ofstream f(path, std::ios::binary);
    f.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// Runs a shell command and returns its standard output; status in *rc.
inline std::string Run(const std::string& cmd, int* rc = nullptr) {
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return out;
    char b[4096];
    size_t n;
    while ((n = std::fread(b, 1, sizeof b, p)) > 0) out.append(b, n);
    int st = ::pclose(p);
    if (rc) *rc = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}

inline std::string Sha256(const std::string& path) {
    std::string out = Run("sha256sum '" + path + "'");
    return out.substr(0, 64);
}

inline int OpenFdCount() {
    int n = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (readdir(d)) ++n;
        ::closedir(d);
    }
    return n;
}

}  // namespace nettest
