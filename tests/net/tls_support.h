// Certificates and TLS servers for the network tests: a certificate
// authority and server certificates made fresh by scripts/tls-certs, and
// pyftpdlib (or vsftpd) serving explicit TLS with them.
#pragma once

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "net_support.h"

namespace nettest {

inline bool TlsPeersAvailable() {
    static int ok = -1;
    if (ok < 0)
        ok = std::system("/usr/bin/python3 -c 'import pyftpdlib, OpenSSL, cryptography' "
                         ">/dev/null 2>&1") == 0;
    return ok == 1;
}

// ca.pem; server, expired, otherhost, selfsigned (.pem/.key) with their
// SHA-256 fingerprints ("AB:CD:...").
class Certs {
public:
    Certs() {
        int rc = 0;
        std::string out = Run(std::string(kPython) + " " + CORVALINE_SOURCE_DIR +
                                  "/scripts/tls-certs '" + FDir.Path().string() + "'",
                              &rc);
        if (rc != 0) throw std::runtime_error("scripts/tls-certs failed");
        std::istringstream in(out);
        std::string name, fp;
        while (in >> name >> fp) FFingerprint[name] = fp;
    }
    std::string CA() const { return FDir / "ca.pem"; }
    std::string Pem(const std::string& stem) const { return FDir / (stem + ".pem"); }
    std::string Key(const std::string& stem) const { return FDir / (stem + ".key"); }
    std::string Fingerprint(const std::string& stem) const { return FFingerprint.at(stem); }
    // pyftpdlib's arguments for serving TLS with this certificate.
    std::vector<std::string> ServerArgs(const std::string& stem, bool required = true) const {
        std::vector<std::string> a = {"--certfile", Pem(stem), "--keyfile", Key(stem)};
        if (required) a.push_back("--tls-required");
        return a;
    }

private:
    TempDir FDir;
    std::map<std::string, std::string> FFingerprint;
};

}  // namespace nettest

namespace nettest {

// Debian's vsftpd with explicit TLS and its default session-reuse rule,
// run by scripts/vsftpd-server: anonymous login, uploads under "pub/".
// Available() is false when vsftpd is missing or this is not root.
class VsftpdServer {
public:
    static bool Available() { return ::access("/usr/sbin/vsftpd", X_OK) == 0 && ::geteuid() == 0; }

    VsftpdServer(const Certs& certs, int maxSeconds = 300) {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        const std::string script = std::string(CORVALINE_SOURCE_DIR) + "/scripts/vsftpd-server";
        const std::string pem = certs.Pem("server"), key = certs.Key("server");
        const std::string secs = std::to_string(maxSeconds), log = FLog / "log";
        pid_t parent = ::getpid();
        FPid = ::fork();
        if (FPid == 0) {
            ::setpgid(0, 0);
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (::getppid() != parent) ::_exit(1);
            ::dup2(out[1], 1);
            const char* argv[] = {kPython,       script.c_str(), "--certfile", pem.c_str(),
                                  "--keyfile",   key.c_str(),    "--max-seconds", secs.c_str(),
                                  "--log",       log.c_str(),    nullptr};
            ::execv(kPython, const_cast<char* const*>(argv));
            ::_exit(127);
        }
        ::close(out[1]);
        ::setpgid(FPid, FPid);
        std::istringstream in(ReadStartupLines(out[0], 2));
        in >> FPort >> FPub;
        if (FPort <= 0 || FPub.empty()) {
            Stop();
            throw std::runtime_error("vsftpd did not start");
        }
    }
    ~VsftpdServer() { Stop(); }
    VsftpdServer(const VsftpdServer&) = delete;
    VsftpdServer& operator=(const VsftpdServer&) = delete;

    int Port() const { return FPort; }
    // Where uploads to "pub/NAME" land.
    std::string Pub(const std::string& name) const { return FPub + "/" + name; }
    std::string Log() const { return ReadFile(FLog / "log"); }

    // The script stops vsftpd and its process group.
    void Stop() { StopServerScript(FPid); }

private:
    TempDir FLog;
    pid_t FPid = -1;
    int FPort = 0;
    std::string FPub;
};

}  // namespace nettest
