/*
 * Loads and saves the user's service account (account text, host and port) in an INI file in the
 * user's configuration folder, and turns that account into an FTP login. Saving writes the host
 * and port only when they differ from the service's defaults, so loading a file without those keys
 * gives the defaults again.
 */
#include "app/Account.h"

#include "platform/IniFiles.h"
#include "platform/Shell.h"

namespace corvaline {

namespace {
const char* const kSection = "Account";
constexpr size_t kMaxPasswordLength = 10;
}  // namespace

std::string AccountStoreFileName() {
    const std::string folder = GetUserConfigFolder(true);
    // An empty folder gives an empty name: LoadServiceAccount then returns the defaults and
    // SaveServiceAccount raises.
    return folder.empty() ? std::string() : folder + "account.ini";
}

TServiceAccount LoadServiceAccount(const std::string& FileName) {
    TServiceAccount result;
    if (FileName.empty()) return result;
    const TIniFile ini(FileName);
    result.Account = ini.ReadString(kSection, "account", "");
    const std::string host = ini.ReadString(kSection, "host", "");
    if (!host.empty()) result.Host = host;
    const int port = ini.ReadInteger(kSection, "port", kServicePort);
    // A stored port of 0 or 70000 is ignored and the default port stays.
    if (port >= 1 && port <= 65535) result.Port = port;
    return result;
}

void SaveServiceAccount(const TServiceAccount& Account, const std::string& FileName) {
    if (FileName.empty()) throw Exception("No configuration folder for the account store");
    TIniFile ini(FileName, 0600);
    ini.WriteString(kSection, "account", Account.Account);
    // Deleting the key, rather than writing the default host, lets a later load fall back to
    // kServiceDomain.
    if (Account.Host.empty() || Account.Host == kServiceDomain)
        ini.DeleteKey(kSection, "host");
    else
        ini.WriteString(kSection, "host", Account.Host);
    if (Account.Port == kServicePort)
        ini.DeleteKey(kSection, "port");
    else
        ini.WriteInteger(kSection, "port", Account.Port);
}

TFtpLogin MakeFtpLogin(const TServiceAccount& Account) {
    TFtpLogin login;
    login.Host = Account.Host.empty() ? std::string(kServiceDomain) : Account.Host;
    login.Port = Account.Port;
    const std::string& text = Account.Account;
    const size_t dash = text.find('-');
    // Example: "bob-secret123456" has its dash at 3, so the name is "bob", the key is
    // "secret123456", the user is "bob@" plus the host and the password is "secret1234".
    const std::string name = dash == std::string::npos ? std::string() : text.substr(0, dash);
    const std::string key = dash == std::string::npos ? text : text.substr(dash + 1);
    login.User = name + "@" + login.Host;
    login.Password = key.substr(0, kMaxPasswordLength);
    return login;
}

}  // namespace corvaline
