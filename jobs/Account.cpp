/*
 * Reads, writes and uses the user's service account. LoadServiceAccount and SaveServiceAccount map
 * a TServiceAccount onto keys of the "Account" section of an INI store; values that fail
 * validation load as defaults, and values equal to the defaults are deleted on save. MakeFtpLogin
 * turns the account text into the service's FTP user and password. MakeUrlStore picks an SFTP,
 * WebDAV or FTP store for a URL target instead. TestServiceConnection logs in once by whichever
 * route the account names and reports the outcome. EffectiveTLSPolicy ties the saved TLSUsed flag
 * to the policy that each login uses.
 */
#include "jobs/Account.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>

#include "net/FtpStore.h"
#include "net/IdException.h"
#include "net/IdFTP.h"
#include "platform/IniFiles.h"
#include "platform/Shell.h"

namespace corvaline {

namespace {
const char* const kSection = "Account";
// MakeFtpLogin cuts the key to this length: "bob-abcdefghijkl" gives the password "abcdefghij".
constexpr size_t kMaxPasswordLength = 10;
}  // namespace

std::string AccountStoreFileName() {
    const std::string folder = GetUserConfigFolder(true);
    // An empty name makes LoadServiceAccount return the defaults and SaveServiceAccount raise
    // Exception.
    return folder.empty() ? std::string() : folder + "account.ini";
}

// Mode is written only on a match, so the caller's preset value survives unknown text.
// LoadServiceAccount relies on this and falls back to its default.
bool ParseDataMode(const std::string& Text, TDataMode& Mode) {
    for (TDataMode m : {dmAuto, dmPassive, dmActive})
        if (SameText(Text, DataModeName(m))) {
            Mode = m;
            return true;
        }
    return false;
}

const char* DataModeName(TDataMode Mode) {
    switch (Mode) {
        case dmPassive: return "passive";
        case dmActive: return "active";
        // dmAuto, and any value outside the enum, falls out of the switch to "auto".
        case dmAuto: break;
    }
    return "auto";
}

const char* RemoteProtocolName(TRemoteScheme Scheme) {
    switch (Scheme) {
        case rsSFTP: return "SFTP";
        case rsDAVS:
        case rsDAV: return "WebDAV";
        // rsDAV and rsDAVS both read "WebDAV"; FTP, FTPS and any other value fall to "FTP".
        case rsFTP:
        case rsFTPS: break;
    }
    return "FTP";
}

TRemoteOptions RemoteOptionsFor(const TServiceAccount& Account) {
    TRemoteOptions o;
    o.Password = Account.Password;
    // Seconds become milliseconds for both time-outs, so 30 gives 30000. With 0 or less, the
    // option defaults stay.
    if (Account.Timeout > 0) o.ConnectTimeoutMs = o.ReadTimeoutMs = Account.Timeout * 1000;
    o.CAFile = Account.CAFile;
    o.AllowInsecure = Account.AllowInsecure;
    return o;
}

std::unique_ptr<IRemoteStore> MakeUrlStore(const TServiceAccount& Account, TIdFTP& Ftp, std::string& Protocol,
                                           TRemoteOptions options) {
    TRemoteTarget target;
    std::string error;
    if (!ParseRemoteUrl(Account.Url, target, error)) throw Exception(error);
    Protocol = RemoteProtocolName(target.Scheme);
    switch (target.Scheme) {
        case rsSFTP:
            // options is a by-value copy, so this pin reaches only this store. SFTP is pinned to
            // the SSH host key and WebDAV to the certificate fingerprint.
            options.Pinned = Account.HostKey;
            return MakeSftpStore(target, options);
        case rsDAV:
            if (!Account.AllowInsecure)
                throw Exception(target.Url + " is WebDAV without TLS: the password and the favorites would "
                                "cross the network in the clear. Use davs:// or https://, or allow it "
                                "explicitly (corvaline-cli account --insecure).");
            [[fallthrough]];
        case rsDAVS:
            options.Pinned = Account.Fingerprint;
            return MakeDavStore(target, options);
        case rsFTP:
        case rsFTPS: break;
    }
    // FTP and FTPS build no connection object of their own: the caller's Ftp is set up here and
    // the returned store is built on it.
    Ftp.SetHost(target.Host);
    Ftp.SetPort(target.Port);
    Ftp.SetUser(target.User.empty() ? std::string("anonymous") : target.User);
    // A URL without a user logs in as "anonymous". The password is "anonymous@" only when the
    // account has no password either.
    Ftp.SetPassword(target.User.empty() && Account.Password.empty() ? std::string("anonymous@")
                                                                     : Account.Password);
    Ftp.SetTLSPolicy(target.Scheme == rsFTPS ? tpRequired : EffectiveTLSPolicy(Account));
    Ftp.SetTLSPinned(Account.Fingerprint);
    Ftp.SetTLSCAFile(Account.CAFile);
    return std::make_unique<TFtpStore>(Ftp, target.Folder);
}

std::string NormalizeHostKey(const std::string& Text) {
    std::string key = Text;
    // Text without the "SHA256:" prefix, or with nothing after it, yields "".
    if (key.size() > 7 && SameText(key.substr(0, 7), "SHA256:")) key.erase(0, 7);
    else return "";
    while (!key.empty() && key.back() == '=') key.pop_back();
    if (key.size() != 43) return "";  // 32 bytes in unpadded base64
    for (unsigned char c : key)
        if (!std::isalnum(c) && c != '+' && c != '/') return "";
    // The result always carries the prefix spelled "SHA256:", whatever spelling the input matched.
    return "SHA256:" + key;
}

namespace {

// A login through a URL target's store, and out again.
TConnectionTest TestUrlTarget(const TServiceAccount& Account) {
    TConnectionTest t;
    TIdFTP ftp;
    // The 15-second default goes to ftp here and to the store options through quick, since
    // RemoteOptionsFor leaves the time-outs unset for 0.
    const int ms = (Account.Timeout > 0 ? Account.Timeout : 15) * 1000;
    ftp.SetConnectTimeout(ms);
    ftp.SetReadTimeout(ms);
    std::unique_ptr<IRemoteStore> store;
    try {
        std::string protocol;
        TServiceAccount quick = Account;
        if (quick.Timeout <= 0) quick.Timeout = 15;
        store = MakeUrlStore(quick, ftp, protocol, RemoteOptionsFor(quick));
        store->Connect();
        t.Ok = true;
        const std::string security = store->Security();
        // A security text starting with "TLS" counts as encrypted; an empty one means a clear
        // login.
        t.UsedTLS = security.rfind("TLS", 0) == 0;
        t.Result = security.empty() ? "Logged in without TLS." : "Logged in over " + security + ".";
        t.Fingerprint = store->Fingerprint();
        store->Disconnect();
    } catch (const ERemoteIdentityError& e) {
        t.Result = e.Message;
        t.Fingerprint = e.Fingerprint;
    } catch (const Exception& e) {
        t.Result = e.Message;
        if (store) t.Fingerprint = store->Fingerprint();
    }
    // Also reached after a failed Connect or login, so the store is closed on every path that
    // built one.
    if (store) store->Disconnect();
    return t;
}

}  // namespace

TConnectionTest TestServiceConnection(const TServiceAccount& Account) {
    // URL targets take the store route; otherwise the service's own FTP login comes from
    // MakeFtpLogin.
    if (!Account.Url.empty()) return TestUrlTarget(Account);
    TConnectionTest t;
    const TFtpLogin login = MakeFtpLogin(Account);
    TIdFTP ftp;
    ftp.SetHost(login.Host);
    ftp.SetPort(login.Port);
    ftp.SetUser(login.User);
    ftp.SetPassword(login.Password);
    ftp.SetTLSPolicy(EffectiveTLSPolicy(Account));
    ftp.SetTLSPinned(Account.Fingerprint);
    ftp.SetTLSCAFile(Account.CAFile);
    const int ms = (Account.Timeout > 0 ? Account.Timeout : 15) * 1000;
    ftp.SetConnectTimeout(ms);
    ftp.SetReadTimeout(ms);
    try {
        ftp.Connect(true);
        t.Ok = true;
        t.UsedTLS = ftp.TLSActive();
        t.Result = t.UsedTLS ? "Logged in over " + ftp.TLSVersion() + "."
                             : std::string("Logged in without TLS.");
        ftp.Quit();
    } catch (const Exception& e) {
        t.Result = e.Message;
    }
    // Read even after a failure, so the fingerprint of a rejected self-signed certificate still
    // reaches the user.
    t.Fingerprint = ftp.TLSFingerprint();
    return t;
}

TIdTLSPolicy EffectiveTLSPolicy(const TServiceAccount& Account) {
    // An auto policy with TLSUsed set gives tpRequired; any explicit policy is returned unchanged.
    return Account.TLS == tpAuto && Account.TLSUsed ? tpRequired : Account.TLS;
}

std::string NormalizePin(const std::string& Text) {
    // curl's form is kept verbatim when something follows the prefix and it has no whitespace; any
    // other text goes to IdNormalizeFingerprint.
    if (Text.rfind("sha256//", 0) == 0)
        return Text.size() > 8 && Text.find_first_of(" \t\r\n") == std::string::npos ? Text : "";
    return IdNormalizeFingerprint(Text);
}

TServiceAccount LoadServiceAccount(const std::string& FileName) {
    TServiceAccount result;
    if (FileName.empty()) return result;
    // lstat makes a symlink fail S_ISREG, so only the user's own regular file gets its group and
    // other bits cleared. A failing chmod is ignored.
    struct stat st {};
    if (::lstat(FileName.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
        (st.st_mode & 077) != 0)
        (void)::chmod(FileName.c_str(), 0600);
    const TIniFile ini(FileName);
    result.Account = ini.ReadString(kSection, "account", "");
    const std::string host = ini.ReadString(kSection, "host", "");
    // An empty host keeps kServiceDomain, and a port outside 1..65535 keeps kServicePort.
    if (!host.empty()) result.Host = host;
    const int port = ini.ReadInteger(kSection, "port", kServicePort);
    if (port >= 1 && port <= 65535) result.Port = port;
    TDataMode mode = dmAuto;
    if (ParseDataMode(ini.ReadString(kSection, "mode", ""), mode)) result.Mode = mode;
    const int timeout = ini.ReadInteger(kSection, "timeout", 0);
    if (timeout >= 1 && timeout <= kMaxTimeoutSeconds) result.Timeout = timeout;
    TIdTLSPolicy tls = tpAuto;
    if (IdTLSPolicyFromName(ini.ReadString(kSection, "tls", ""), tls)) result.TLS = tls;
    result.TLSUsed = ini.ReadBool(kSection, "tlsused", false);
    // Pins and host keys that do not normalise load as empty, that is, as no pin.
    result.Fingerprint = NormalizePin(ini.ReadString(kSection, "fingerprint", ""));
    result.CAFile = ini.ReadString(kSection, "cacert", "");
    result.Url = ini.ReadString(kSection, "url", "");
    result.Password = ini.ReadString(kSection, "password", "");
    result.HostKey = NormalizeHostKey(ini.ReadString(kSection, "hostkey", ""));
    result.AllowInsecure = ini.ReadBool(kSection, "insecure", false);
    return result;
}

void SaveServiceAccount(const TServiceAccount& Account, const std::string& FileName) {
    if (FileName.empty()) throw Exception("No configuration folder for the account store");
    TIniFile ini(FileName, 0600, true);
    ini.WriteString(kSection, "account", Account.Account);
    // Defaults are deleted rather than written, and LoadServiceAccount restores them for missing
    // keys, so a save followed by a load gives back the same account.
    if (Account.Host.empty() || Account.Host == kServiceDomain)
        ini.DeleteKey(kSection, "host");
    else
        ini.WriteString(kSection, "host", Account.Host);
    if (Account.Port == kServicePort)
        ini.DeleteKey(kSection, "port");
    else
        ini.WriteInteger(kSection, "port", Account.Port);
    if (Account.Mode == dmAuto)
        ini.DeleteKey(kSection, "mode");
    else
        ini.WriteString(kSection, "mode", DataModeName(Account.Mode));
    if (Account.Timeout <= 0)
        ini.DeleteKey(kSection, "timeout");
    else
        ini.WriteInteger(kSection, "timeout", Account.Timeout);
    if (Account.TLS == tpAuto)
        ini.DeleteKey(kSection, "tls");
    else
        ini.WriteString(kSection, "tls", IdTLSPolicyName(Account.TLS));
    if (Account.TLSUsed)
        ini.WriteBool(kSection, "tlsused", true);
    else
        ini.DeleteKey(kSection, "tlsused");
    if (Account.Fingerprint.empty())
        ini.DeleteKey(kSection, "fingerprint");
    else
        ini.WriteString(kSection, "fingerprint", Account.Fingerprint);
    if (Account.CAFile.empty())
        ini.DeleteKey(kSection, "cacert");
    else
        ini.WriteString(kSection, "cacert", Account.CAFile);
    // Empty text deletes the key, so a cleared URL, password or host key leaves no stale value
    // behind.
    const auto writeOrDelete = [&ini](const char* Key, const std::string& Value) {
        if (Value.empty())
            ini.DeleteKey(kSection, Key);
        else
            ini.WriteString(kSection, Key, Value);
    };
    writeOrDelete("url", Account.Url);
    writeOrDelete("password", Account.Password);
    writeOrDelete("hostkey", Account.HostKey);
    if (Account.AllowInsecure)
        ini.WriteBool(kSection, "insecure", true);
    else
        ini.DeleteKey(kSection, "insecure");
}

TFtpLogin MakeFtpLogin(const TServiceAccount& Account) {
    TFtpLogin login;
    login.Host = Account.Host.empty() ? std::string(kServiceDomain) : Account.Host;
    login.Port = Account.Port;
    const std::string& text = Account.Account;
    const size_t dash = text.find('-');
    const std::string name = dash == std::string::npos ? std::string() : text.substr(0, dash);
    const std::string key = dash == std::string::npos ? text : text.substr(dash + 1);
    login.User = name + "@" + login.Host;
    login.Password = key.substr(0, kMaxPasswordLength);
    return login;
}

}  // namespace corvaline
