/*
 * Adapts a borrowed FTP client to the shared remote-store interface. Connect logs in and changes
 * into the configured folder, the file methods pass through to the client, and certain numeric
 * replies become the store's own exceptions. Get and List change client settings for one call and
 * restore them through small scope guards, so a thrown error cannot leave them changed. List reads
 * the directory listing from the STAT reply on the control connection and hands the inner lines to
 * ParseUnixListing, which keeps only plain files.
 */
#include "net/FtpStore.h"

#include <cstdlib>
#include <sstream>

#include "net/IdFTP.h"

namespace corvaline {

namespace {

// Replies at most this long are read as a listing (the client's usual
// bound is one line's worth).
constexpr int64_t kMaxListingBytes = int64_t{4} << 20;

// Names are pasted into a raw command line, so CR, LF or NUL would end that command early and
// start another; an empty name would leave the command without its argument.
void CheckArgument(const std::string& Text) {
    if (Text.empty() || Text.find_first_of("\r\n") != std::string::npos || Text.find('\0') != std::string::npos)
        throw EIdException("Bad name for the FTP server.");
}

}  // namespace

TFtpStore::TFtpStore(TIdFTP& Ftp, std::string Folder) : FFtp(Ftp) {
    // "/" and "" leave FFolder empty, so Connect sends no CWD and stays where the login lands.
    if (Folder.size() > 1) {
        // "/a/b/" -> "a/b" (below the login folder), "//a/" -> "/a".
        FFolder = Folder.substr(1);
        // The size check keeps "//" as "/" (the absolute root) instead of emptying it to mean the
        // login folder.
        if (FFolder.size() > 1 && FFolder.back() == '/') FFolder.pop_back();
    }
}

void TFtpStore::Connect() {
    try {
        FFtp.Connect(true);
    } catch (const EIdTLSVerifyError& e) {
        // Changed is true only when a pin is set and the client reports that the certificate
        // differs from it; any other rejection is reported as not changed.
        throw ERemoteIdentityError(e.Message, e.Fingerprint,
                                   !FFtp.TLSPinned().empty() && e.Reason == "not the pinned certificate");
    }
    // CWD is sent only after a successful login and accepts only reply 250.
    if (!FFolder.empty() && FFtp.Connected()) {
        CheckArgument(FFolder);
        FFtp.SendCmd("CWD " + FFolder, {250});
    }
}

void TFtpStore::Disconnect() {
    try {
        // Errors from Quit are swallowed so Disconnect does not throw, for example on a connection
        // that has already dropped.
        FFtp.Quit();
    } catch (...) {
    }
}

bool TFtpStore::Connected() const { return const_cast<TIdFTP&>(FFtp).Connected(); }

std::string TFtpStore::Security() const { return FFtp.TLSActive() ? FFtp.TLSVersion() : std::string(); }

std::string TFtpStore::Fingerprint() const { return FFtp.TLSFingerprint(); }

void TFtpStore::Put(const std::string& LocalFile, const std::string& Name) {
    try {
        FFtp.Put(LocalFile, Name, false);
    } catch (const EIdProtocolReplyError& e) {
        if (e.ReplyErrorCode == 452 || e.ReplyErrorCode == 552) throw ERemoteNoSpace(e.Message);
        throw;
    }
}

void TFtpStore::Get(const std::string& Name, const std::string& LocalFile) {
    // The limit and size callback are set again before each download. The guard clears the
    // callback on every exit, including a throw, so the client is not left holding this store's
    // handler.
    FFtp.SetMaxDownloadSize(MaxDownloadSize);
    FFtp.OnDownloadSize = OnDownloadSize;
    struct TReset {
        TIdFTP& Ftp;
        ~TReset() { Ftp.OnDownloadSize = nullptr; }
    } reset{FFtp};
    try {
        FFtp.Get(Name, LocalFile, true);
    } catch (const EIdProtocolReplyError& e) {
        if (e.ReplyErrorCode == 550) throw ERemoteNotFound(e.Message);
        throw;
    }
}

int64_t TFtpStore::Size(const std::string& Name) { return FFtp.Size(Name); }

void TFtpStore::Rename(const std::string& From, const std::string& To) { FFtp.Rename(From, To); }

void TFtpStore::Delete(const std::string& Name) {
    CheckArgument(Name);
    try {
        FFtp.SendCmd("DELE " + Name, {250});
    } catch (const EIdProtocolReplyError& e) {
        if (e.ReplyErrorCode != 550) throw;  // 550: already gone
    }
}

std::vector<TRemoteFile> TFtpStore::List() {
    // The whole listing arrives as one multi-line reply bounded by the client's line limit, so the
    // limit is raised to 4 MiB for this call and the old value is put back by the guard.
    const int64_t usual = FFtp.MaxLineLength();
    FFtp.SetMaxLineLength(kMaxListingBytes);
    struct TReset {
        TIdFTP& Ftp;
        int64_t Usual;
        ~TReset() { Ftp.SetMaxLineLength(Usual); }
    } reset{FFtp, usual};
    FFtp.SendCmd("STAT .", {211, 212, 213});
    std::vector<std::string> lines;
    const TStringList& reply = FFtp.ReplyLines();
    // The first and last lines are the reply's own ("213-Status of ...",
    // "213 End of status"); the listing lies between them.
    for (int i = 1; i + 1 < reply.Count(); ++i) lines.push_back(reply[i]);
    return ParseUnixListing(lines);
}

void TFtpStore::Abort() { FFtp.Abort(); }

std::vector<TRemoteFile> ParseUnixListing(const std::vector<std::string>& Lines) {
    std::vector<TRemoteFile> files;
    for (std::string line : Lines) {
        const size_t start = line.find_first_not_of(' ');
        if (start == std::string::npos) continue;
        line.erase(0, start);
        // Drops a per-line reply-code prefix; "213--rw-r--r-- ..." becomes "-rw-r--r-- ...".
        if (line.size() > 4 && line[3] == '-' && line.compare(0, 3, "213") == 0) line.erase(0, 4);
        if (line.empty() || line[0] != '-') continue;  // plain files only
        // mode links owner group size month day time|year name
        std::istringstream in(line);
        std::string field[8];
        for (std::string& f : field) in >> f;
        // A line with fewer than eight fields leaves the stream failed and is skipped.
        if (!in) continue;
        std::string name;
        std::getline(in, name);
        // The remainder starts with the separator after the eighth field. Exactly one space is
        // removed, so names with leading or inner spaces are kept whole.
        if (name.size() < 2 || name[0] != ' ') continue;
        name.erase(0, 1);
        TRemoteFile file;
        file.Name = name;
        char* end = nullptr;
        const long long size = std::strtoll(field[4].c_str(), &end, 10);
        // Size is set only when the fifth field is all digits and not negative; otherwise it stays
        // as TRemoteFile sets it.
        if (end && *end == '\0' && size >= 0) file.Size = size;
        files.push_back(file);
    }
    return files;
}

}  // namespace corvaline
