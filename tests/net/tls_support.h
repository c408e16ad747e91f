// Certificates and TLS servers for the network tests: a certificate
// authority and server certificates made fresh by scripts/tls-certs, and
// pyftpdlib (or vsftpd) serving explicit TLS with them.
#pragma once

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
