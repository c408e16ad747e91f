/*
 * Implements the OpenSSL side of the TLS layer: a custom BIO moves bytes with non-blocking send
 * and recv, TIdSSLContext builds one client SSL_CTX with its trust store, and each TIdSSLSocket
 * wraps one SSL object bound to such a BIO. Every socket operation clears the OpenSSL error queue
 * and errno, calls OpenSSL once, and turns a want-read or want-write into POLLIN or POLLOUT for
 * the caller's wait loop; any other failure goes through RaiseError. Certificates are checked in
 * VerifyPeer after Handshake has returned 0, against a pin or against the result OpenSSL recorded
 * during the handshake.
 */
#include "net/IdSSLOpenSSL.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "net/IdException.h"
#include "net/IdStackWinsock.h"

namespace corvaline {

namespace {

// ------------------------------------------------------------ socket BIO
// OpenSSL's own socket BIO writes with write(2): a peer that went away
// would end the process by SIGPIPE, and a blocking socket would block. This
// one sends and receives without waiting and without the signal; the
// connection waits for readiness itself.

int SocketOf(BIO* b) { return static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b))); }

// EAGAIN, EWOULDBLOCK and EINTR mean "try again later"; any other errno is a real failure and
// leaves the retry flags clear, so SSL_get_error reports a syscall error instead of a want.
bool Transient(int e) { return e == EAGAIN || e == EWOULDBLOCK || e == EINTR; }

// Clearing the retry flags first matters: a flag left over from an earlier call would make a hard
// failure look like a want-write.
int BioWrite(BIO* b, const char* data, int len) {
    BIO_clear_retry_flags(b);
    ssize_t r = ::send(SocketOf(b), data, static_cast<size_t>(len), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (r < 0) {
        if (Transient(errno)) BIO_set_retry_write(b);
        return -1;
    }
    return static_cast<int>(r);
}

// A recv result of 0 is passed on unchanged and reaches OpenSSL as end of file.
int BioRead(BIO* b, char* data, int len) {
    BIO_clear_retry_flags(b);
    ssize_t r = ::recv(SocketOf(b), data, static_cast<size_t>(len), MSG_DONTWAIT);
    if (r < 0) {
        if (Transient(errno)) BIO_set_retry_read(b);
        return -1;
    }
    return static_cast<int>(r);
}

// Only flush reports success, and it has nothing to do because every write goes straight to the
// socket; every other control command answers 0.
long BioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int BioCreate(BIO* b) {
    BIO_set_init(b, 1);
    return 1;
}

// Built once, on first use, and shared by every socket; it is null when BIO_meth_new fails, which
// the context constructor turns into an error.
BIO_METHOD* SocketMethod() {
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK,
                                     "corvaline socket");
        if (m) {
            BIO_meth_set_write(m, BioWrite);
            BIO_meth_set_read(m, BioRead);
            BIO_meth_set_ctrl(m, BioCtrl);
            BIO_meth_set_create(m, BioCreate);
        }
        return m;
    }();
    return method;
}

// The reason of the last OpenSSL failure, cleared from its queue.
std::string TakeErrors() {
    // The loop drains the whole queue so that stale entries never reach a later call; with entries
    // A then B queued, only A's reason is kept.
    std::string text;
    unsigned long e;
    while ((e = ERR_get_error()) != 0) {
        if (!text.empty()) continue;  // the first is the cause
        const char* reason = ERR_reason_error_string(e);
        text = reason ? reason : "error " + std::to_string(ERR_GET_REASON(e));
    }
    return text;
}

// Two upper-case hex digits per byte, joined by colons; the bytes 0xAB, 0x0C give "AB:0C".
std::string Hex(const unsigned char* p, unsigned n) {
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    for (unsigned i = 0; i < n; ++i) {
        if (i) s += ':';
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

std::string Base64(const unsigned char* p, unsigned n) {
    // Four output characters per started group of three bytes, plus one for the terminating NUL
    // that EVP_EncodeBlock writes; a 32-byte SHA-256 needs 45 bytes and yields 44 characters.
    std::vector<unsigned char> out(4 * ((n + 2) / 3) + 1);
    int len = EVP_EncodeBlock(out.data(), p, static_cast<int>(n));
    return std::string(reinterpret_cast<char*>(out.data()), static_cast<size_t>(len));
}

bool PubkeyPinMatches(X509* cert, const std::string& pins) {
    // The first call with a null output only measures the DER encoding; the second writes it and
    // advances p.
    int len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), nullptr);
    if (len <= 0) return false;
    std::vector<unsigned char> der(static_cast<size_t>(len));
    unsigned char* p = der.data();
    i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &p);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    if (!EVP_Digest(der.data(), der.size(), md, &n, EVP_sha256(), nullptr)) return false;
    // The pin is the base64 of the SHA-256 of the DER-encoded public key, so the key alone is
    // compared, not the whole certificate.
    const std::string mine = Base64(md, n);
    size_t start = 0;
    // Splits pins on ';' and tests each piece; a piece without the "sha256//" prefix, such as an
    // empty one after a trailing ';', never matches.
    while (start <= pins.size()) {
        size_t end = pins.find(';', start);
        std::string pin = pins.substr(start, end == std::string::npos ? std::string::npos
                                                                      : end - start);
        if (pin.rfind("sha256//", 0) == 0 && pin.substr(8) == mine) return true;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return false;
}

}  // namespace

const char* IdTLSPolicyName(TIdTLSPolicy APolicy) {
    switch (APolicy) {
        case tpOff: return "off";
        case tpRequired: return "required";
        // tpAuto and any value outside the enumeration both read "auto".
        default: return "auto";
    }
}

// Tries each policy's name in turn with SameText and leaves APolicy untouched when none matches.
bool IdTLSPolicyFromName(const std::string& AName, TIdTLSPolicy& APolicy) {
    for (TIdTLSPolicy p : {tpOff, tpAuto, tpRequired})
        if (SameText(AName, IdTLSPolicyName(p))) {
            APolicy = p;
            return true;
        }
    return false;
}

std::string IdNormalizeFingerprint(const std::string& AText) {
    std::string t = AText;
    // The prefix is cut only when something follows it; the text then loses its colons and spaces,
    // must be all hex, and is upper-cased.
    if (t.size() > 7 && SameText(t.substr(0, 7), "SHA256:")) t = t.substr(7);
    else if (t.size() > 8 && SameText(t.substr(0, 8), "SHA-256:")) t = t.substr(8);
    std::string hex;
    for (char c : t) {
        if (c == ':' || c == ' ') continue;
        if (!std::isxdigit(static_cast<unsigned char>(c))) return "";
        hex += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    // Exactly 64 digits, the size of a SHA-256 digest; the result is 32 pairs joined by colons, 95
    // characters, the same form Hex gives.
    if (hex.size() != 64) return "";
    std::string s;
    for (size_t i = 0; i < hex.size(); i += 2) {
        if (i) s += ':';
        s += hex.substr(i, 2);
    }
    return s;
}

void TIdSSLSessionFree::operator()(ssl_session_st* s) const { SSL_SESSION_free(s); }

// ------------------------------------------------------------ TIdSSLContext

TIdSSLContext::TIdSSLContext(const std::string& ACAFile) {
    FCtx = SSL_CTX_new(TLS_client_method());
    // The BIO method is checked here so that a socket never has to build a BIO from a null method.
    if (!FCtx || !SocketMethod()) throw EIdTLSError("TLS is not available: " + TakeErrors());
    SSL_CTX_set_min_proto_version(FCtx, TLS1_2_VERSION);
    // A peer that closes a data connection without a close-notify has
    // still sent what it sent; the byte count of the transfer tells a cut
    // one.
    SSL_CTX_set_options(FCtx, SSL_OP_IGNORE_UNEXPECTED_EOF);
    // Writes may be partial, and a retried write may come from a moved
    // buffer (the same bytes).
    SSL_CTX_set_mode(FCtx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // The certificate is checked after the handshake (VerifyPeer), so that
    // the reason can be told and a pinned certificate accepted.
    SSL_CTX_set_verify(FCtx, SSL_VERIFY_NONE, nullptr);
    // An empty CAFile means the system's default trust locations.
    int ok = ACAFile.empty() ? SSL_CTX_set_default_verify_paths(FCtx)
                             : SSL_CTX_load_verify_locations(FCtx, ACAFile.c_str(), nullptr);
    if (!ok) {
        std::string why = TakeErrors();
        // The context is freed by hand because a constructor that throws never runs its
        // destructor.
        SSL_CTX_free(FCtx);
        FCtx = nullptr;
        throw EIdTLSError("Cannot load the trusted certificates" +
                          (ACAFile.empty() ? std::string() : " from " + ACAFile) + ": " + why);
    }
}

TIdSSLContext::~TIdSSLContext() { SSL_CTX_free(FCtx); }

// ------------------------------------------------------------- TIdSSLSocket

TIdSSLSocket::TIdSSLSocket(std::shared_ptr<TIdSSLContext> AContext, int s,
                           const TIdTLSVerify& AVerify, ssl_session_st* AResume)
    : FContext(std::move(AContext)), FSocket(s), FVerify(AVerify) {
    // Starts from an empty error queue so that TakeErrors reports only why this constructor
    // failed.
    ERR_clear_error();
    FSSL = SSL_new(FContext->Handle());
    BIO* bio = FSSL ? BIO_new(SocketMethod()) : nullptr;
    if (!bio) {
        SSL_free(FSSL);
        throw EIdTLSError("TLS is not available: " + TakeErrors());
    }
    // The socket number travels as the BIO's data pointer; SocketOf turns it back.
    BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(s)));
    // One BIO serves reading and writing, and the SSL object now owns it, so SSL_free releases
    // both.
    SSL_set_bio(FSSL, bio, bio);
    if (!FVerify.Host.empty()) {
        // For an IP address the certificate is checked against the address and no server name is
        // sent; for a host name the name is sent for SNI and also set as the name to verify.
        if (TIdStack::IsIP(FVerify.Host)) {
            X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(FSSL), FVerify.Host.c_str());
        } else {
            SSL_set_tlsext_host_name(FSSL, FVerify.Host.c_str());
            SSL_set1_host(FSSL, FVerify.Host.c_str());
        }
    }
    // The handshake offers this session for resumption; whether it was taken shows in
    // SessionReused.
    if (AResume) SSL_set_session(FSSL, AResume);
    SSL_set_connect_state(FSSL);
}

TIdSSLSocket::~TIdSSLSocket() { SSL_free(FSSL); }

void TIdSSLSocket::RaiseError(int AResult, const char* AWhat) const {
    // SSL_get_error reads the error queue, so it has to run before TakeErrors empties it.
    int e = SSL_get_error(FSSL, AResult);
    std::string why = TakeErrors();
    // A syscall error with no OpenSSL reason is either end of file, worded as a close, or a socket
    // error raised as EIdSocketError through its Winsock number, e.g. ECONNRESET as 10054.
    if (e == SSL_ERROR_SYSCALL && why.empty()) {
        int err = errno;
        if (err == 0 || AResult == 0) why = "the server closed the connection";
        else TIdStack::RaiseSocketError(TIdStackWinsock::ErrnoToWSA(err));
    }
    if (why.empty()) why = "error " + std::to_string(e);
    throw EIdTLSError(std::string(AWhat) + ": " + why);
}

short TIdSSLSocket::WantOf(int AResult, const char* AWhat) const {
    switch (SSL_get_error(FSSL, AResult)) {
        // Only the two wants return; every other result raises.
        case SSL_ERROR_WANT_READ: return POLLIN;
        case SSL_ERROR_WANT_WRITE: return POLLOUT;
        default: RaiseError(AResult, AWhat);
    }
}

short TIdSSLSocket::Handshake() {
    ERR_clear_error();
    // errno is cleared so that RaiseError's errno==0 test tells an end of file from a stale value.
    errno = 0;
    int r = SSL_do_handshake(FSSL);
    return r == 1 ? 0 : WantOf(r, "TLS handshake failed");
}

void TIdSSLSocket::VerifyPeer() const {
    X509* cert = SSL_get0_peer_certificate(FSSL);
    if (!cert) throw EIdTLSVerifyError("the server sent no certificate", "");
    // Computed first so that every refusal below carries the fingerprint.
    const std::string fingerprint = PeerFingerprint();
    // A pin replaces both the chain and the host-name check: a match returns at once, a mismatch
    // refuses even a certificate OpenSSL would accept.
    if (!FVerify.Pinned.empty()) {
        bool match = FVerify.Pinned.rfind("sha256//", 0) == 0
                         ? PubkeyPinMatches(cert, FVerify.Pinned)
                         : IdNormalizeFingerprint(FVerify.Pinned) == fingerprint;
        if (!match) throw EIdTLSVerifyError("not the pinned certificate", fingerprint);
        return;
    }
    // The handshake ran with SSL_VERIFY_NONE, so OpenSSL recorded the chain and host-name result
    // without stopping; it is read here.
    long result = SSL_get_verify_result(FSSL);
    if (result != X509_V_OK) throw EIdTLSVerifyError(IdVerifyReason(result), fingerprint);
}

int64_t TIdSSLSocket::Read(void* ABuf, size_t ALen, short& AWait) {
    ERR_clear_error();
    errno = 0;
    size_t n = 0;
    int r = SSL_read_ex(FSSL, ABuf, ALen, &n);
    if (r == 1) return static_cast<int64_t>(n);
    switch (SSL_get_error(FSSL, r)) {
        // A close-notify from the peer reads as 0, like a plain end of file.
        case SSL_ERROR_ZERO_RETURN: return 0;
        case SSL_ERROR_WANT_READ: AWait = POLLIN; return -1;
        case SSL_ERROR_WANT_WRITE: AWait = POLLOUT; return -1;
        case SSL_ERROR_SYSCALL:
            if (errno == 0) return 0;  // the peer closed without a word
            break;
        default: break;
    }
    // Reached for a syscall error with errno set and for every other error kind.
    RaiseError(r, "TLS receive failed");
}

int64_t TIdSSLSocket::Write(const void* ABuf, size_t ALen, short& AWait) {
    ERR_clear_error();
    errno = 0;
    size_t n = 0;
    int r = SSL_write_ex(FSSL, ABuf, ALen, &n);
    // With partial writes enabled, n may be less than ALen; the caller sends the rest in a later
    // call.
    if (r == 1) return static_cast<int64_t>(n);
    AWait = WantOf(r, "TLS send failed");
    return -1;
}

short TIdSSLSocket::Shutdown() {
    // Nothing to say twice, on a connection whose handshake never finished,
    // or after a failure.
    if (FShutdownSent || !SSL_is_init_finished(FSSL)) return 0;
    ERR_clear_error();
    errno = 0;
    // A result of 0 (our close-notify sent, the peer's not yet received) counts as done like 1;
    // the peer's reply is not awaited.
    int r = SSL_shutdown(FSSL);
    if (r >= 0) {
        FShutdownSent = true;
        return 0;
    }
    int e = SSL_get_error(FSSL, r);
    // Emptied so that this failure does not show up in a later call's TakeErrors.
    ERR_clear_error();
    // FShutdownSent stays false here, so the next call sends the close-notify again.
    if (e == SSL_ERROR_WANT_WRITE) return POLLOUT;
    FShutdownSent = true;  // broken: give up
    return 0;
}

std::string TIdSSLSocket::Version() const {
    switch (SSL_version(FSSL)) {
        case TLS1_3_VERSION: return "TLS 1.3";
        case TLS1_2_VERSION: return "TLS 1.2";
        // Any other version is shown in OpenSSL's own wording.
        default: return SSL_get_version(FSSL);
    }
}

bool TIdSSLSocket::SessionReused() const { return SSL_session_reused(FSSL) == 1; }

// The texts OpenSSL gives, in the words our messages use.
std::string IdVerifyReason(long code) {
    // Both mismatch kinds share one wording; every other code keeps OpenSSL's text.
    switch (code) {
        case X509_V_ERR_HOSTNAME_MISMATCH:
        case X509_V_ERR_IP_ADDRESS_MISMATCH: return "host name mismatch";
        case X509_V_ERR_CERT_HAS_EXPIRED: return "certificate has expired";
        case X509_V_ERR_CERT_NOT_YET_VALID: return "certificate is not yet valid";
        default: return X509_verify_cert_error_string(code);
    }
}

std::string IdCertificateFingerprint(X509* ACert) {
    if (!ACert) return "";
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    // The digest covers the whole DER certificate, so this differs from the public-key pin; 32
    // bytes become 95 characters through Hex.
    if (!X509_digest(ACert, EVP_sha256(), md, &n)) return "";
    return Hex(md, n);
}

std::string TIdSSLSocket::PeerFingerprint() const {
    return IdCertificateFingerprint(SSL_get0_peer_certificate(FSSL));
}

// SSL_get1_session adds a reference the caller owns, so it can outlive this socket; it is null
// when there is no session.
ssl_session_st* TIdSSLSocket::Session() const { return SSL_get1_session(FSSL); }

}  // namespace corvaline
