// Helpers for the SFTP tests: OpenSSH's sshd run by scripts/sshd-server,
// test keys, and the processes of the server's sessions (to cut or stall
// one). Header-only.
#pragma once

#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "net_support.h"

namespace nettest {

inline bool SshdAvailable() {
    return ::access("/usr/sbin/sshd", X_OK) == 0 && ::access("/usr/bin/ssh-keygen", X_OK) == 0 &&
           ::access("/usr/bin/sftp", X_OK) == 0;
}

// A new key pair at Path (and Path.pub); Passphrase "" leaves it
// unencrypted.
// Type "rsa-pem": an RSA key in the older PEM format (OpenSSL reads it).
inline void MakeKey(const std::string& Path, const std::string& Passphrase = "", const std::string& Type = "ed25519") {
    ::unlink(Path.c_str());
    ::unlink((Path + ".pub").c_str());
    int rc = -1;
    const std::string type = Type == "rsa-pem" ? "rsa -b 2048 -m PEM" : Type;
    Run("ssh-keygen -q -t " + type + " -N '" + Passphrase + "' -C corvaline-test -f '" + Path + "' </dev/null", &rc);
    if (rc != 0) throw std::runtime_error("ssh-keygen failed");
}

// The "SHA256:..." fingerprint of a public key file, as ssh-keygen -l prints it.
inline std::string KeyFingerprint(const std::string& PubFile) {
    std::istringstream in(Run("ssh-keygen -l -E sha256 -f '" + PubFile + "'"));
    std::string bits, fp;
    in >> bits >> fp;
    return fp;
}

// The processes below Pid (sshd's per-connection processes).
inline std::vector<pid_t> Descendants(pid_t Pid) {
    std::multimap<pid_t, pid_t> children;
    if (DIR* d = ::opendir("/proc")) {
        while (dirent* e = ::readdir(d)) {
            const pid_t p = static_cast<pid_t>(std::atoi(e->d_name));
            if (p <= 0) continue;
            std::ifstream f("/proc/" + std::string(e->d_name) + "/stat");
            std::string stat((std::istreambuf_iterator<char>(f)), {});
            const size_t close = stat.rfind(')');
            if (close == std::string::npos) continue;
            std::istringstream rest(stat.substr(close + 1));
            std::string state;
            pid_t ppid = 0;
            rest >> state >> ppid;
            children.emplace(ppid, p);
        }
        ::closedir(d);
    }
    std::vector<pid_t> found, todo{Pid};
    while (!todo.empty()) {
        const pid_t p = todo.back();
        todo.pop_back();
        auto [a, b] = children.equal_range(p);
        for (auto it = a; it != b; ++it) {
            found.push_back(it->second);
            todo.push_back(it->second);
        }
    }
    return found;
}

struct SshdOptions {
    std::string AuthorizedKeys;  // required
    std::string HostKey;         // "": made by the script
    std::string Password;        // "": no password logins
    int SmallFolderKiB = 0;
    std::string Subsystem;  // "": internal-sftp
};

// scripts/sshd-server on a free loopback port; stopped in the destructor
// (and by the kernel's SIGTERM should this process die first).
class SshdServer {
public:
    explicit SshdServer(const SshdOptions& o, int maxSeconds = 300) {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        const std::string script = std::string(CORVALINE_SOURCE_DIR) + "/scripts/sshd-server";
        const std::string secs = std::to_string(maxSeconds), log = FLog / "log";
        const std::string small = std::to_string(o.SmallFolderKiB);
        std::vector<std::string> args = {kPython, script, "--authorized-keys", o.AuthorizedKeys,
                                         "--max-seconds", secs, "--log", log};
        if (!o.HostKey.empty()) args.insert(args.end(), {"--host-key", o.HostKey});
        if (!o.Password.empty()) args.insert(args.end(), {"--password", o.Password});
        if (o.SmallFolderKiB > 0) args.insert(args.end(), {"--small-folder", small});
        if (!o.Subsystem.empty()) args.insert(args.end(), {"--subsystem", o.Subsystem});
        pid_t parent = ::getpid();
        FPid = ::fork();
        if (FPid == 0) {
            ::setpgid(0, 0);
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (::getppid() != parent) ::_exit(1);
            ::dup2(out[1], 1);
            std::vector<const char*> argv;
            for (const auto& a : args) argv.push_back(a.c_str());
            argv.push_back(nullptr);
            ::execv(kPython, const_cast<char* const*>(argv.data()));
            ::_exit(127);
        }
        ::close(out[1]);
        ::setpgid(FPid, FPid);
        std::istringstream in(ReadStartupLines(out[0], 4));
        std::string type, key;
        in >> FPort >> FSshdPid >> type >> key >> FFolder;
        FHostKey = type + " " + key;
        if (FPort <= 0 || FFolder.empty()) {
            Stop();
            throw std::runtime_error("sshd did not start");
        }
        if (FFolder.back() != '/') FFolder += '/';
    }
    ~SshdServer() { Stop(); }
    SshdServer(const SshdServer&) = delete;
    SshdServer& operator=(const SshdServer&) = delete;

    int Port() const { return FPort; }
    // The folder the account writes to, with a trailing "/".
    const std::string& Folder() const { return FFolder; }
    // "ssh-ed25519 AAAA..." of the server's host key.
    const std::string& HostKey() const { return FHostKey; }
    std::string Log() const { return ReadFile(FLog / "log"); }
    // A known_hosts line for this server.
    std::string KnownHostsLine() const { return "[127.0.0.1]:" + std::to_string(FPort) + " " + FHostKey + "\n"; }
    // Sends Sig to every session process (the per-connection sshd
    // processes); how many got it.
    int SignalSessions(int Sig) const {
        int n = 0;
        for (pid_t p : Descendants(FSshdPid)) n += ::kill(p, Sig) == 0;
        return n;
    }

    // The script stops its server and the server's sessions.
    void Stop() { StopServerScript(FPid); }

private:
    TempDir FLog;
    pid_t FPid = -1;
    pid_t FSshdPid = -1;
    int FPort = 0;
    std::string FFolder;
    std::string FHostKey;
};

// An ssh-agent of the test's own, holding the keys added to it; killed in
// the destructor.
class SshAgent {
public:
    SshAgent() {
        FSocket = FDir / "agent.sock";
        std::string out = Run("ssh-agent -s -a '" + FSocket + "' 2>/dev/null");
        const size_t at = out.find("SSH_AGENT_PID=");
        if (at != std::string::npos) FPid = std::atoi(out.c_str() + at + 14);
        if (FPid <= 0) throw std::runtime_error("ssh-agent did not start");
    }
    ~SshAgent() {
        if (FPid > 0) ::kill(FPid, SIGTERM);
    }
    SshAgent(const SshAgent&) = delete;
    SshAgent& operator=(const SshAgent&) = delete;
    bool Add(const std::string& KeyFile) {
        int rc = -1;
        Run("SSH_AUTH_SOCK='" + FSocket + "' ssh-add '" + KeyFile + "' 2>/dev/null", &rc);
        return rc == 0;
    }
    const std::string& Socket() const { return FSocket; }

private:
    TempDir FDir;
    std::string FSocket;
    pid_t FPid = -1;
};

}  // namespace nettest
