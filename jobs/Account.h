// The service the program backs up to, and the user's account with it.
// Nothing here needs a display: the window and the command line share it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "net/IdSSLOpenSSL.h"
#include "net/RemoteStore.h"

namespace corvaline {

class TIdFTP;

// The service's domain name: the FTP host and the second half of the FTP
// user name.
inline constexpr const char* kServiceDomain = "corvaline.example";
inline constexpr int kServicePort = 21;
// Defaults of the addresses the window shows (settings "helpurl",
// "downloadurl" and "directurl" replace them): the project's own pages.
inline constexpr const char* kHelpPageUrl = "https://github.com/corvaline/corvaline#readme";
inline constexpr const char* kDownloadPageUrl = "https://github.com/corvaline/corvaline/releases";
inline constexpr const char* kDirectDownloadUrl = "https://github.com/corvaline/corvaline/releases/latest";

// The archive as the server keeps it, and the local copy on its way there.
inline constexpr const char* kRemoteBackupName = "qor.bak";
inline constexpr const char* kTempArchiveName = "tmp.zip";

// How the data connections of the service are opened.
enum TDataMode : uint8_t {
    dmAuto,     // passive first, active when passive cannot be used
    dmPassive,  // passive only
    dmActive    // active only
};

// What the account store holds: the account text ("name-key"), where the
// service is reached, the data connection mode and the time-out (seconds
// to connect, and of silence while waiting for a reply or data; 0 = the
// network layer's defaults).
struct TServiceAccount {
    std::string Account;
    std::string Host = kServiceDomain;
    int Port = kServicePort;
    TDataMode Mode = dmAuto;
    int Timeout = 0;
    // FTP over TLS. TLS: the policy as the user set it (new accounts: auto).
    // TLSUsed: the service was once reached over TLS, so auto means
    // required from then on (no silent downgrade). Fingerprint: a pinned
    // certificate (a self-signed server's), "AB:CD:..." SHA-256 or curl's
    // "sha256//BASE64" of its public key. CAFile: trusted certificates in
    // place of the system's.
    TIdTLSPolicy TLS = tpAuto;
    bool TLSUsed = false;
    std::string Fingerprint;
    std::string CAFile;
    // A target of the user's own in place of the service (ftp, ftps, sftp,
    // davs/https, dav/http URL, see ParseRemoteUrl); empty: the service,
    // with Account, Host and Port as above. Password: its login password
    // ("" for none: SSH keys or the agent); HostKey: an SSH host key pinned
    // by its fingerprint ("SHA256:..."); AllowInsecure: a dav:// or http://
    // target may be used (the password and the favorites cross the network
    // in the clear).
    std::string Url;
    std::string Password;
    std::string HostKey;
    bool AllowInsecure = false;
};

// An SSH host key fingerprint as the store keeps it ("SHA256:" and the
// unpadded base64 of 32 bytes, as ssh-keygen -l prints it); empty when the
// text is not one.
std::string NormalizeHostKey(const std::string& Text);

// Logs in to the account's service (or its URL target) and out again
// (time-out Timeout, else 15 s). Ok: whether the login succeeded. Result: what happened, for the
// user ("Logged in over TLS 1.3.", "Logged in without TLS.", or the
// error). Fingerprint: the certificate's SHA-256 fingerprint when the
// server showed one (to pin a self-signed server's), or the SSH host key's
// ("SHA256:..."): an unknown host key is not Ok and shows it, to pin after
// checking. UsedTLS: the login was encrypted.
struct TConnectionTest {
    bool Ok = false;
    bool UsedTLS = false;
    std::string Result;
    std::string Fingerprint;
};
TConnectionTest TestServiceConnection(const TServiceAccount& Account);

// The account's URL target as a store: SFTP and WebDAV through their own
// stores; FTP and FTPS through Ftp, set up here for the target (host,
// port, user, password, TLS: required for ftps://, the account's policy
// for ftp://). Protocol: "FTP", "SFTP" or "WebDAV". Raises Exception with
// a sentence for the user when the URL does not parse, or names dav:// or
// http:// without AllowInsecure.
// Options: what the SFTP or WebDAV store is given (RemoteOptionsFor the
// account, unless the caller adjusted them; the pins are set here).
std::unique_ptr<IRemoteStore> MakeUrlStore(const TServiceAccount& Account, TIdFTP& Ftp, std::string& Protocol,
                                           TRemoteOptions Options);
// What a URL target's store is given: the password, the CA file, the
// opt-in for clear text and the time-outs (Timeout, else the store's).
TRemoteOptions RemoteOptionsFor(const TServiceAccount& Account);
// The protocol's name for messages.
const char* RemoteProtocolName(TRemoteScheme Scheme);

// The policy a login uses: auto after TLS was once used is required.
TIdTLSPolicy EffectiveTLSPolicy(const TServiceAccount& Account);

// A pin as the store keeps it: a certificate's SHA-256 fingerprint
// normalised to "AB:CD:...", or curl's "sha256//..." form as given; empty
// when the text is neither.
std::string NormalizePin(const std::string& Text);

// The store's words for the modes ("auto", "passive", "active"); false for
// any other text.
bool ParseDataMode(const std::string& Text, TDataMode& Mode);
const char* DataModeName(TDataMode Mode);

// Seconds a time-out may be given in (1 s to one day).
inline constexpr int kMaxTimeoutSeconds = 86400;

// The user name and password an FTP login uses.
struct TFtpLogin {
    std::string Host;
    int Port = kServicePort;
    std::string User;
    std::string Password;
};

// The account store: "account.ini" in the user's configuration folder,
// readable and writable by the user only.
std::string AccountStoreFileName();

// Reads the store; a missing file or key gives the defaults (no account,
// the service's host and port, dmAuto, no time-out of our own). A port
// outside 1..65535, an unknown mode or a time-out outside
// 1..kMaxTimeoutSeconds counts as missing. A store that others may read
// (made by hand) is made private (0600) on the way.
TServiceAccount LoadServiceAccount(const std::string& FileName = AccountStoreFileName());

// Writes the store, replacing it atomically and leaving it with mode 0600
// whatever mode it had; raises Exception when the file cannot be written.
// Values equal to the defaults are not stored.
void SaveServiceAccount(const TServiceAccount& Account,
                        const std::string& FileName = AccountStoreFileName());

// The login for an account text: the name before the first "-" and "@"
// and the host make the user; at most 10 characters after the first "-"
// are the password. Without a "-" the name is empty and the password is
// the first 10 characters of the text.
TFtpLogin MakeFtpLogin(const TServiceAccount& Account);

}  // namespace corvaline
