// The backup folder on an FTP or FTPS server, behind the interface every
// protocol shares. The FTP client is borrowed: its owner sets it up (host,
// login, TLS, time-outs, data connection mode) and wires its work events
// to whatever shows progress; this store only drives it.
#pragma once

#include <string>

#include "net/RemoteStore.h"

namespace corvaline {

class TIdFTP;

class TFtpStore : public IRemoteStore {
public:
    // Folder as TRemoteTarget::Folder holds it: "/" is the folder the login
    // lands in; "/a/b/" is a/b below it (as ftp:// URLs name paths), and
    // "//a/" the absolute folder /a/.
    explicit TFtpStore(TIdFTP& Ftp, std::string Folder = "/");

    // Logs in (TIdFTP::Connect) and changes into the folder. A certificate
    // that is not accepted raises ERemoteIdentityError with the client's
    // own message (Changed: it is not the pinned one).
    void Connect() override;
    void Disconnect() override;
    bool Connected() const override;
    std::string Security() const override;
    std::string Fingerprint() const override;

    // A 452 or 552 reply raises ERemoteNoSpace with the server's reply.
    void Put(const std::string& LocalFile, const std::string& Name) override;
    // A 550 reply raises ERemoteNotFound with the server's reply.
    void Get(const std::string& Name, const std::string& LocalFile) override;
    // By SIZE: -1 also for a missing file (FTP does not tell them apart).
    int64_t Size(const std::string& Name) override;
    // RNFR/RNTO; a server without them raises EIdProtocolReplyError 500 or
    // 502 (the caller decides how to go on).
    void Rename(const std::string& From, const std::string& To) override;
    void Delete(const std::string& Name) override;
    // By STAT over the control connection (the listing of LIST, read as a
    // Unix listing; other formats give no files).
    std::vector<TRemoteFile> List() override;
    void Abort() override;

private:
    TIdFTP& FFtp;
    std::string FFolder;  // for CWD; empty: stay where the login lands
};

// Reads the plain files of a Unix-style listing ("-rw-r--r-- 1 u g 1234
// Dec 13 12:00 name"); other lines are skipped.
std::vector<TRemoteFile> ParseUnixListing(const std::vector<std::string>& Lines);

}  // namespace corvaline
