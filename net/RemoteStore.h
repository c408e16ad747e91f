// One folder on a server that keeps the backups, whatever protocol reaches
// it: FTP or FTPS (the FTP client), SFTP (libssh) or WebDAV (libcurl). The
// commands upload, check, rename, list and download through this interface
// only, so every protocol gets the same guarantees: an upload under a
// temporary name, a size check, an atomic replace, bounded downloads and
// waits, cancel from another thread, progress, and nothing secret in a
// message.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "net/IdComponent.h"
#include "net/IdException.h"

namespace corvaline {

// The protocols a target URL may name.
enum TRemoteScheme : uint8_t {
    rsFTP,    // ftp://   (TLS as the account's policy says)
    rsFTPS,   // ftps://  (explicit TLS, required)
    rsSFTP,   // sftp://
    rsDAVS,   // davs:// or https://  (WebDAV over TLS)
    rsDAV     // dav:// or http://    (WebDAV in the clear: only with AllowInsecure)
};

// A parsed target: "sftp://USER@HOST[:PORT]/PATH/", "davs://HOST[:PORT]/PATH/",
// "https://...", "ftp://...", "ftps://...". Folder always starts and ends
// with "/" (percent-escapes decoded); Port is the scheme's default when the
// URL names none (21, 21, 22, 443, 80). A password in the URL is refused by
// the parser (it would end up in process lists and shell histories).
struct TRemoteTarget {
    TRemoteScheme Scheme = rsFTP;
    std::string User;
    std::string Host;  // without brackets for an IPv6 literal
    int Port = 0;
    std::string Folder = "/";
    // The URL as the user wrote it, without any secret; for messages.
    std::string Url;
};

// Parses Url into Target; false with Error (a sentence for the user) when
// the URL is not one of the forms above, names an unknown scheme, carries a
// password, a port outside 1..65535, or control characters.
bool ParseRemoteUrl(const std::string& Url, TRemoteTarget& Target, std::string& Error);

// Decodes the %XX escapes of a URL's part into Out; false for a broken one.
bool PercentDecode(const std::string& In, std::string& Out);

// One file of the target folder as List() reports it.
struct TRemoteFile {
    std::string Name;
    int64_t Size = -1;      // -1: unknown
    int64_t ModTime = -1;   // seconds since the epoch (UTC); -1: unknown
};

// How a store connects and what it trusts. Time-outs in milliseconds; a
// transfer moving fewer than LowSpeedBytes per second for LowSpeedSeconds
// is broken off (0 bytes: no such limit).
struct TRemoteOptions {
    std::string Password;        // login password (SFTP after the keys; WebDAV Basic/Digest)
    int ConnectTimeoutMs = 15000;
    int ReadTimeoutMs = 60000;
    int64_t LowSpeedBytes = 1024;
    int LowSpeedSeconds = 60;
    // TLS (FTPS, WebDAV): trusted certificates in place of the system's,
    // and a pinned certificate ("AB:CD:..." SHA-256 of the certificate, or
    // curl's "sha256//BASE64" of its public key).
    std::string CAFile;
    // SSH: the host key's pinned SHA-256 fingerprint ("SHA256:BASE64", as
    // ssh-keygen -l prints it); TLS: see above. Empty: the system's trust
    // (TLS) or the known-hosts file (SSH).
    std::string Pinned;
    // SSH: the known-hosts file ("" = ~/.ssh/known_hosts) and the private
    // key files tried after the agent ("" = ~/.ssh/id_ed25519, id_ecdsa,
    // id_rsa); UseAgent false leaves the agent out (tests).
    std::string KnownHostsFile;
    std::vector<std::string> IdentityFiles;
    bool UseAgent = true;
    // dav:// and http:// (no TLS) are refused unless this is set.
    bool AllowInsecure = false;
};

// The target holds no such file (a download of a missing backup).
class ERemoteNotFound : public EIdException {
public:
    using EIdException::EIdException;
};

// The server is not the one known or pinned: an SSH host key that changed
// or is unknown, a TLS certificate that is not trusted or not the pinned
// one. Nothing secret was sent. Fingerprint: what the server showed (to
// pin it after checking), Changed: it differs from a key or pin on record
// (someone may be posing as the server).
class ERemoteIdentityError : public EIdException {
public:
    ERemoteIdentityError(const std::string& msg, const std::string& fingerprint, bool changed)
        : EIdException(msg), Fingerprint(fingerprint), Changed(changed) {}
    std::string Fingerprint;
    bool Changed;
};

// The server refused the login (wrong user, password or key).
class ERemoteAuthError : public EIdException {
public:
    using EIdException::EIdException;
};

// The server has no room for the upload (WebDAV 507, SFTP/FTP disk full).
class ERemoteNoSpace : public EIdException {
public:
    using EIdException::EIdException;
};

class IRemoteStore {
public:
    virtual ~IRemoteStore() = default;

    // Connects, checks the server's identity (before any secret is sent)
    // and logs in; raises ERemoteIdentityError, ERemoteAuthError or
    // another EIdException. Connected after a normal return.
    virtual void Connect() = 0;
    // Closes the connection; never raises, safe when not connected.
    virtual void Disconnect() = 0;
    virtual bool Connected() const = 0;
    // What the login used, for the status line: "TLS 1.3", "SSH", "" (none).
    virtual std::string Security() const = 0;
    // The server's identity as last seen: the certificate's or host key's
    // SHA-256 fingerprint, "" when it showed none.
    virtual std::string Fingerprint() const = 0;

    // Sends LocalFile as Name in the target folder, replacing a file of
    // that name. Progress through OnWork*; Abort() breaks it off.
    virtual void Put(const std::string& LocalFile, const std::string& Name) = 0;
    // Fetches Name into LocalFile (created or truncated). Never writes more
    // than the server announced, nor more than MaxDownloadSize when it is
    // > 0 (EIdFTPTransferTooLarge); OnDownloadSize is called with the
    // announced size (-1: none) before the first byte is written and may
    // raise to refuse. A download shorter than announced raises
    // EIdFTPTransferIncomplete. ERemoteNotFound when there is no such file.
    // On any failure LocalFile may hold part of the data: the caller
    // removes it.
    virtual void Get(const std::string& Name, const std::string& LocalFile) = 0;
    // The size of Name; -1 when the server cannot tell; ERemoteNotFound
    // when there is no such file.
    virtual int64_t Size(const std::string& Name) = 0;
    // Renames From to To, replacing To. Atomic where the protocol allows;
    // otherwise To is replaced only once From is whole (the old To removed
    // just before, never earlier).
    virtual void Rename(const std::string& From, const std::string& To) = 0;
    // Removes Name; no error when it is already gone.
    virtual void Delete(const std::string& Name) = 0;
    // Copies From to To on the server (replacing To) where the protocol can
    // (WebDAV COPY); false, with nothing done, where it cannot: the caller
    // uploads the file again instead.
    virtual bool Copy(const std::string& From, const std::string& To) {
        (void)From;
        (void)To;
        return false;
    }
    // The plain files of the target folder.
    virtual std::vector<TRemoteFile> List() = 0;
    // From any thread: breaks off the current wait or transfer (it raises
    // EIdAborted) and every later one until Connect.
    virtual void Abort() = 0;

    int64_t MaxDownloadSize = 0;
    std::function<void(int64_t Announced)> OnDownloadSize;
    std::function<void(TWorkMode Mode, int64_t Max)> OnWorkBegin;
    std::function<void(TWorkMode Mode, int64_t Count)> OnWork;
    std::function<void(TWorkMode Mode)> OnWorkEnd;
};

// The stores of each protocol; the target's scheme must match.
std::unique_ptr<IRemoteStore> MakeSftpStore(const TRemoteTarget& Target, const TRemoteOptions& Options);
std::unique_ptr<IRemoteStore> MakeDavStore(const TRemoteTarget& Target, const TRemoteOptions& Options);

}  // namespace corvaline
