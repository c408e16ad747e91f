// The service the program backs up to, and the user's account with it.
// Nothing here needs a display: the window and the command line share it.
#pragma once

#include <string>

namespace corvaline {

// The service's domain name: the FTP host and the second half of the FTP
// user name.
inline constexpr const char* kServiceDomain = "corvaline.example";
inline constexpr int kServicePort = 21;
inline constexpr const char* kHelpPageUrl = "https://www.corvaline.example/help/";
inline constexpr const char* kDownloadPageUrl = "https://www.corvaline.example/download/";
inline constexpr const char* kDirectDownloadUrl =
    "https://download.corvaline.example/corvaline-1.0.tar.gz";

// The archive as the server keeps it, and the local copy on its way there.
inline constexpr const char* kRemoteBackupName = "qor.bak";
inline constexpr const char* kTempArchiveName = "tmp.zip";

// What the account store holds: the account text ("name-key") and where
// the service is reached.
struct TServiceAccount {
    std::string Account;
    std::string Host = kServiceDomain;
    int Port = kServicePort;
};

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
// the service's host and port). A port outside 1..65535 counts as missing.
TServiceAccount LoadServiceAccount(const std::string& FileName = AccountStoreFileName());

// Writes the store (created with mode 0600); raises Exception when the
// file cannot be written. An empty host is not stored (the default holds).
void SaveServiceAccount(const TServiceAccount& Account,
                        const std::string& FileName = AccountStoreFileName());

// The login for an account text: the name before the first "-" and "@"
// and the host make the user; at most 10 characters after the first "-"
// are the password. Without a "-" the name is empty and the password is
// the first 10 characters of the text.
TFtpLogin MakeFtpLogin(const TServiceAccount& Account);

}  // namespace corvaline
