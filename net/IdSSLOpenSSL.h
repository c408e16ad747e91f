// TLS for the connections of the network layer, through OpenSSL. A context
// holds what every connection of one FTP session shares (the trust store,
// the minimum version); a TLS socket runs the client side of one connection
// over an already connected socket without ever blocking: each call does
// what it can now and tells which readiness (POLLIN, POLLOUT) to wait for,
// so that the connection's own wait routine keeps its time-outs, its cancel
// and the anti-freeze.
#pragma once

#include <poll.h>

#include <cstdint>
#include <memory>
#include <string>

// OpenSSL's types, without its headers in ours.
struct ssl_ctx_st;
struct ssl_st;
struct ssl_session_st;
struct x509_st;

namespace corvaline {

// Whether an FTP session uses TLS: never (the plain protocol), whenever the
// server accepts it, or only with it (a server without it is refused before
// the login is sent).
enum TIdTLSPolicy : uint8_t { tpOff, tpAuto, tpRequired };

// The policy's name in settings and on the command line ("off", "auto",
// "required"), and back; false for an unknown name.
const char* IdTLSPolicyName(TIdTLSPolicy APolicy);
bool IdTLSPolicyFromName(const std::string& AName, TIdTLSPolicy& APolicy);

// How the server's certificate is checked.
struct TIdTLSVerify {
    // The name (or IPv4 address) the certificate must be issued for.
    std::string Host;
    // A file of trusted certificates (PEM); empty = the system's trust store.
    std::string CAFile;
    // A pinned certificate: its SHA-256 fingerprint in hexadecimal (colons
    // and case do not matter, "SHA256:" in front is allowed), or curl's
    // form "sha256//" + base64 of the SHA-256 of its public key (several
    // separated by ";"). A pinned certificate is accepted whoever issued it;
    // any other is refused.
    std::string Pinned;
};

class TIdSSLContext {
public:
    // TLS 1.2 or newer; CAFile or the system's trust store. Raises
    // EIdTLSError when the trust store cannot be loaded.
    explicit TIdSSLContext(const std::string& ACAFile);
    ~TIdSSLContext();
    TIdSSLContext(const TIdSSLContext&) = delete;
    TIdSSLContext& operator=(const TIdSSLContext&) = delete;
    ssl_ctx_st* Handle() const { return FCtx; }

private:
    ssl_ctx_st* FCtx = nullptr;
};

class TIdSSLSocket {
public:
    // The client side over the connected socket s; with AResume the
    // handshake offers that session (the control connection's, for a data
    // connection).
    TIdSSLSocket(std::shared_ptr<TIdSSLContext> AContext, int s, const TIdTLSVerify& AVerify,
                 ssl_session_st* AResume = nullptr);
    ~TIdSSLSocket();
    TIdSSLSocket(const TIdSSLSocket&) = delete;
    TIdSSLSocket& operator=(const TIdSSLSocket&) = delete;

    // One step of the handshake: 0 when it is done, else the events to
    // wait for. A failure raises EIdTLSError.
    short Handshake();
    // Checks the peer's certificate as AVerify asked; raises
    // EIdTLSVerifyError with the reason.
    void VerifyPeer() const;
    // Reads up to ALen bytes: their count, 0 when the peer closed (with or
    // without a close-notify), or -1 with AWait set to the events to wait
    // for. A failure raises EIdTLSError.
    int64_t Read(void* ABuf, size_t ALen, short& AWait);
    // Writes some of the bytes: their count, or -1 with AWait set. Retried
    // with the same bytes after a wait. A failure raises EIdTLSError; a
    // connection reset or broken one raises EIdSocketError.
    int64_t Write(const void* ABuf, size_t ALen, short& AWait);
    // Sends a close-notify: 0 when it went (or there is nothing to close),
    // else the events to wait for before trying again.
    short Shutdown();

    // "TLS 1.3", "TLS 1.2".
    std::string Version() const;
    bool SessionReused() const;
    // The peer certificate's SHA-256 fingerprint, "AB:CD:..."; empty when none.
    std::string PeerFingerprint() const;
    // A new reference to the session, for a connection that resumes it;
    // free it with SSL_SESSION_free (see TIdSSLSession).
    ssl_session_st* Session() const;

private:
    [[noreturn]] void RaiseError(int AResult, const char* AWhat) const;
    short WantOf(int AResult, const char* AWhat) const;

    std::shared_ptr<TIdSSLContext> FContext;
    ssl_st* FSSL = nullptr;
    int FSocket;
    TIdTLSVerify FVerify;
    bool FShutdownSent = false;
};

// Owns one reference to a session.
struct TIdSSLSessionFree {
    void operator()(ssl_session_st* s) const;
};
using TIdSSLSession = std::unique_ptr<ssl_session_st, TIdSSLSessionFree>;

// Normalises a certificate fingerprint to "AB:CD:..." (64 hex digits);
// empty when the text is not one.
std::string IdNormalizeFingerprint(const std::string& AText);

// Why a certificate was not accepted, from OpenSSL's verify result, in
// the words our messages use ("certificate has expired", "host name
// mismatch", ...).
std::string IdVerifyReason(long ACode);

// A certificate's SHA-256 fingerprint, "AB:CD:..."; "" for none.
std::string IdCertificateFingerprint(x509_st* ACert);

}  // namespace corvaline
