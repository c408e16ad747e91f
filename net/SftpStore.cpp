// The SFTP store: the target folder on an SSH server, through libssh.
//
// The TCP connection is ours (a socket handed to libssh), so that Abort()
// and the time-outs can break off any wait of libssh from another thread
// by shutting the socket down, without ever calling into the session from
// there (libssh sessions are not thread-safe). A watch thread does that
// when the server stays silent for ReadTimeoutMs or a transfer falls under
// the low-speed limit; the working thread then sees the session fail and
// raises the reason.
//
// The host key is checked right after the key exchange, before the user
// name or anything secret goes out: against the pinned fingerprint when
// one is set, else against the known-hosts file (never written here).
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libssh/libssh.h>
#include <libssh/sftp.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include "net/IdStackWinsock.h"
#include "net/RemoteStore.h"

namespace corvaline {

namespace {

// Transfers move in requests of this size (OpenSSH's server takes up to
// 256 KiB per message), several of them outstanding at a time.
constexpr size_t kChunk = 64 * 1024;
constexpr int kReadsInFlight = 32;
// A listing longer than this is refused rather than held in memory.
constexpr size_t kMaxListEntries = 100000;
// Status codes of later SFTP versions that some servers send anyway.
constexpr int kFxNoSpaceOnFilesystem = 14;
constexpr int kFxQuotaExceeded = 15;

int64_t NowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Server-supplied text for a message: control characters shown as '?'.
std::string Printable(const std::string& s) {
    std::string out = s.substr(0, 300);
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    return out;
}

struct SessionFree {
    void operator()(ssh_session s) const {
        ssh_disconnect(s);
        ssh_free(s);
    }
};
struct SftpFree {
    void operator()(sftp_session s) const { sftp_free(s); }
};
struct FileClose {
    void operator()(sftp_file f) const { sftp_close(f); }
};
struct DirClose {
    void operator()(sftp_dir d) const { sftp_closedir(d); }
};
struct AttrFree {
    void operator()(sftp_attributes a) const { sftp_attributes_free(a); }
};
struct KeyFree {
    void operator()(ssh_key k) const { ssh_key_free(k); }
};
using SessionPtr = std::unique_ptr<ssh_session_struct, SessionFree>;
using SftpPtr = std::unique_ptr<sftp_session_struct, SftpFree>;
using FilePtr = std::unique_ptr<sftp_file_struct, FileClose>;
using DirPtr = std::unique_ptr<sftp_dir_struct, DirClose>;
using AttrPtr = std::unique_ptr<sftp_attributes_struct, AttrFree>;
using KeyPtr = std::unique_ptr<ssh_key_struct, KeyFree>;

// A local file descriptor, closed with the object.
class TLocalFd {
public:
    explicit TLocalFd(int fd) : FFd(fd) {}
    ~TLocalFd() {
        if (FFd >= 0) ::close(FFd);
    }
    TLocalFd(const TLocalFd&) = delete;
    TLocalFd& operator=(const TLocalFd&) = delete;
    int Get() const { return FFd; }
    int Release() {
        const int fd = FFd;
        FFd = -1;
        return fd;
    }
    // Closes now, reporting a failure of close (a full local disk shows here
    // on some file systems).
    bool Close() {
        const int fd = FFd;
        FFd = -1;
        return ::close(fd) == 0;
    }

private:
    int FFd;
};

// Watches the working thread from a thread of its own: when the server is
// silent for longer than the armed limit, or a transfer moves less than
// the low-speed limit asks for over its period, Trip is called (it shuts
// the socket down, which ends libssh's wait).
class TWatch {
public:
    enum TReason { wrNone, wrSilence, wrSlow };

    explicit TWatch(std::function<void()> ATrip) : FTrip(std::move(ATrip)) {
        FThread = std::thread([this] { Run(); });
    }
    ~TWatch() {
        {
            std::lock_guard<std::mutex> l(FLock);
            FStop = true;
        }
        FWake.notify_all();
        FThread.join();
    }
    TWatch(const TWatch&) = delete;
    TWatch& operator=(const TWatch&) = delete;

    // Starts watching: at most ASilenceMs between two signs of life (0: no
    // limit); with ALowBytes > 0 a transfer's every stretch of ALowSeconds
    // must move ALowBytes per second.
    void Arm(int ASilenceMs, int64_t ALowBytes = 0, int ALowSeconds = 0) {
        std::lock_guard<std::mutex> l(FLock);
        FSilenceMs = ASilenceMs;
        FLowBytes = ALowSeconds > 0 ? ALowBytes : 0;
        FLowSeconds = ALowSeconds;
        FLast = NowMs();
        FStretchStart = FLast;
        FBytes = 0;
        FStretchBytes = 0;
        FArmed = true;
        FReason = wrNone;
        FWake.notify_all();
    }
    void Disarm() {
        std::lock_guard<std::mutex> l(FLock);
        FArmed = false;
    }
    // A sign of life from the server, with the bytes it moved.
    void Alive(int64_t ABytes = 0) {
        FLast.store(NowMs(), std::memory_order_relaxed);
        FBytes.fetch_add(ABytes, std::memory_order_relaxed);
    }
    TReason Reason() const { return FReason.load(); }

private:
    void Run() {
        std::unique_lock<std::mutex> l(FLock);
        while (!FStop) {
            // Idle until armed; then a look every 50 ms.
            if (!FArmed)
                FWake.wait(l);
            else
                FWake.wait_for(l, std::chrono::milliseconds(50));
            if (!FArmed || FStop) continue;
            const int64_t now = NowMs();
            TReason reason = wrNone;
            if (FSilenceMs > 0 && now - FLast.load() > FSilenceMs) reason = wrSilence;
            if (reason == wrNone && FLowBytes > 0 && now - FStretchStart >= FLowSeconds * 1000LL) {
                const int64_t moved = FBytes.load() - FStretchBytes;
                if (moved < FLowBytes * FLowSeconds) reason = wrSlow;
                FStretchStart = now;
                FStretchBytes = FBytes.load();
            }
            if (reason != wrNone) {
                FReason = reason;
                FArmed = false;
                FTrip();
            }
        }
    }

    std::function<void()> FTrip;
    std::mutex FLock;
    std::condition_variable FWake;
    std::thread FThread;
    bool FStop = false;
    bool FArmed = false;
    int FSilenceMs = 0;
    int64_t FLowBytes = 0;
    int FLowSeconds = 0;
    std::atomic<int64_t> FLast{0};
    std::atomic<int64_t> FBytes{0};
    int64_t FStretchStart = 0;
    int64_t FStretchBytes = 0;
    std::atomic<TReason> FReason{wrNone};
};

// Keeps the watch armed for one step of the work.
class TWatchScope {
public:
    TWatchScope(TWatch& AWatch, int ASilenceMs, int64_t ALowBytes = 0, int ALowSeconds = 0)
        : FWatch(AWatch) {
        FWatch.Arm(ASilenceMs, ALowBytes, ALowSeconds);
    }
    ~TWatchScope() { FWatch.Disarm(); }
    TWatchScope(const TWatchScope&) = delete;
    TWatchScope& operator=(const TWatchScope&) = delete;

private:
    TWatch& FWatch;
};

// The passphrase prompt of libssh's key loading: there is no one to ask,
// so an encrypted key is skipped (without this, OpenSSL would ask on the
// terminal).
int RefusePassphrase(const char*, char*, size_t, int, int, void*) { return -1; }

std::string HomeDir() {
    if (const char* h = ::getenv("HOME"); h && *h) return h;
    if (const passwd* p = ::getpwuid(::getuid())) return p->pw_dir;
    return "";
}

std::string BaseName(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// "SHA256:BASE64" without the padding, as ssh-keygen -l prints it; a pin
// may be given with or without the prefix or padding.
std::string NormalizedPin(std::string pin) {
    while (!pin.empty() && (pin.back() == '=' || pin.back() == ' ')) pin.pop_back();
    while (!pin.empty() && pin.front() == ' ') pin.erase(0, 1);
    if (pin.rfind("SHA256:", 0) != 0) pin = "SHA256:" + pin;
    return pin;
}

class TSftpStore : public IRemoteStore {
public:
    TSftpStore(const TRemoteTarget& ATarget, const TRemoteOptions& AOptions)
        : FTarget(ATarget), FOptions(AOptions), FWatch([this] { BreakSocket(); }) {
        if (FTarget.Scheme != rsSFTP) throw EIdException("Not an SFTP target: " + FTarget.Url);
        if (FTarget.Folder.empty() || FTarget.Folder.back() != '/') FTarget.Folder += '/';
    }
    ~TSftpStore() override { Disconnect(); }

    void Connect() override;
    void Disconnect() override;
    bool Connected() const override { return FSftp != nullptr; }
    std::string Security() const override { return FSecurity; }
    std::string Fingerprint() const override { return FFingerprint; }
    void Put(const std::string& LocalFile, const std::string& Name) override {
        Guarded([&] { PutFile(LocalFile, Name); });
    }
    void Get(const std::string& Name, const std::string& LocalFile) override {
        Guarded([&] { GetFile(Name, LocalFile); });
    }
    int64_t Size(const std::string& Name) override {
        return Guarded([&] { return SizeOf(Name); });
    }
    void Rename(const std::string& From, const std::string& To) override {
        Guarded([&] { RenameFile(From, To); });
    }
    void Delete(const std::string& Name) override {
        Guarded([&] { DeleteFile(Name); });
    }
    std::vector<TRemoteFile> List() override {
        return Guarded([&] { return ListFolder(); });
    }
    void Abort() override {
        FAborted = true;
        BreakSocket();
    }

private:
    // Runs one request; when it left the connection broken, the session
    // goes once the request's open files are closed (their handles point
    // into it).
    template <class F>
    auto Guarded(F&& AWork) -> decltype(AWork()) {
        try {
            return AWork();
        } catch (...) {
            if (FBroken) Disconnect();
            throw;
        }
    }
    void PutFile(const std::string& LocalFile, const std::string& Name);
    void GetFile(const std::string& Name, const std::string& LocalFile);
    int64_t SizeOf(const std::string& Name);
    void RenameFile(const std::string& From, const std::string& To);
    void DeleteFile(const std::string& Name);
    std::vector<TRemoteFile> ListFolder();
    void OpenSocket();
    void CheckHostKey();
    void Authenticate();
    void Ready();
    // "host", "host:port", "[v6::literal]:port", for messages.
    std::string Where() const {
        const std::string host =
            FTarget.Host.find(':') != std::string::npos ? "[" + FTarget.Host + "]" : FTarget.Host;
        return Printable(FTarget.Port == 22 ? host : host + ":" + std::to_string(FTarget.Port));
    }
    std::string PathOf(const std::string& Name) const;
    // Shuts the socket down (from any thread): every wait of libssh on it
    // ends at once.
    void BreakSocket() {
        std::lock_guard<std::mutex> l(FFdLock);
        if (FFd >= 0) ::shutdown(FFd, SHUT_RDWR);
    }
    // Raises the reason a session call failed: Abort, a time-out, the
    // server's SFTP status, or the session's error. A connection that is
    // gone is marked broken (closed once the request unwinds).
    [[noreturn]] void Fail(const std::string& AWhat, const std::string& APath = "");
    // True when the failure was the SFTP status "no such file".
    bool NoSuchFile() const { return FSftp && sftp_get_error(FSftp.get()) == SSH_FX_NO_SUCH_FILE; }
    void Ensure() {
        if (FAborted) throw EIdAborted();
        if (!Connected()) throw EIdException("Not connected to " + Where() + ".");
    }
    bool RenameReplacing(const std::string& AFrom, const std::string& ATo);
    bool PosixRename(const std::string& AFrom, const std::string& ATo);
    bool Exists(const std::string& APath);
    [[noreturn]] void WriteFailed(const std::string& APath, int64_t ARemaining);

    TRemoteTarget FTarget;
    TRemoteOptions FOptions;
    SessionPtr FSession;
    SftpPtr FSftp;
    std::mutex FFdLock;
    int FFd = -1;         // the connection's socket (FFdLock guards it)
    int FSessionFd = -1;  // the session's descriptor of the same socket
    dev_t FSocketDev = 0;
    ino_t FSocketIno = 0;
    std::atomic<bool> FAborted{false};
    bool FBroken = false;  // the session failed; closed after the request
    bool FPosixRename = false;
    std::string FSecurity;
    std::string FFingerprint;
    TWatch FWatch;  // last: its thread stops before the rest goes
};

std::string TSftpStore::PathOf(const std::string& Name) const {
    if (Name.empty() || Name == "." || Name == ".." || Name.find('/') != std::string::npos ||
        std::any_of(Name.begin(), Name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; }))
        throw EIdException("Not a file name: \"" + Printable(Name) + "\".");
    return FTarget.Folder + Name;
}

void TSftpStore::Fail(const std::string& AWhat, const std::string& APath) {
    const TWatch::TReason reason = FWatch.Reason();
    int status = SSH_FX_OK;
    if (FSftp) status = sftp_get_error(FSftp.get());
    const bool alive = FSession && ssh_is_connected(FSession.get()) && !FAborted && reason == TWatch::wrNone;
    std::string detail = FSession ? Printable(ssh_get_error(FSession.get())) : "";
    if (!alive) FBroken = true;
    if (FAborted) throw EIdAborted();
    if (reason == TWatch::wrSilence)
        throw EIdSocketError(10060, AWhat + ": connection timed out (" + Where() + " was silent for " +
                                        std::to_string(FOptions.ReadTimeoutMs / 1000) + " s).");
    if (reason == TWatch::wrSlow) throw EIdTransferTooSlow(FOptions.LowSpeedBytes, FOptions.LowSpeedSeconds);
    const std::string what = AWhat + (APath.empty() ? "" : " " + Printable(APath));
    if (alive) {
        switch (status) {
        case SSH_FX_NO_SUCH_FILE:
            throw ERemoteNotFound(what + ": no such file on " + Where() + ".");
        case SSH_FX_PERMISSION_DENIED:
            throw EIdException(what + ": permission denied by " + Where() + ".");
        case kFxNoSpaceOnFilesystem:
        case kFxQuotaExceeded:
            throw ERemoteNoSpace(what + ": the server has no room left for the file.");
        case SSH_FX_OK:
            break;
        default:
            if (!detail.empty()) throw EIdException(what + ": " + detail);
            throw EIdException(what + ": the server refused (SFTP status " + std::to_string(status) + ").");
        }
    }
    if (detail.empty()) detail = "the connection was lost";
    throw EIdException(what + ": " + detail + " (" + Where() + ").");
}

void TSftpStore::OpenSocket() {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(FTarget.Port);
    if (int rc = ::getaddrinfo(FTarget.Host.c_str(), port.c_str(), &hints, &found); rc != 0)
        throw EIdSocketError(11001, "Cannot find the server " + Printable(FTarget.Host) + ": " + gai_strerror(rc) + ".");
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, ::freeaddrinfo);
    const int64_t deadline = FOptions.ConnectTimeoutMs > 0 ? NowMs() + FOptions.ConnectTimeoutMs : -1;
    int lastError = ECONNREFUSED;
    for (addrinfo* a = found; a; a = a->ai_next) {
        TLocalFd fd(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol));
        if (fd.Get() < 0) {
            lastError = errno;
            continue;
        }
        {
            std::lock_guard<std::mutex> l(FFdLock);
            FFd = fd.Get();
        }
        int err = ::connect(fd.Get(), a->ai_addr, a->ai_addrlen) == 0 ? 0 : errno;
        while (err == EINPROGRESS) {
            if (FAborted) break;
            int wait = 100;
            if (deadline >= 0) wait = static_cast<int>(std::min<int64_t>(100, deadline - NowMs()));
            if (wait <= 0) {
                err = ETIMEDOUT;
                break;
            }
            pollfd p{fd.Get(), POLLOUT, 0};
            if (::poll(&p, 1, wait) > 0) {
                socklen_t len = sizeof err;
                ::getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &err, &len);
                if (err == 0 && (p.revents & POLLHUP)) err = ECONNRESET;
            }
        }
        {
            std::lock_guard<std::mutex> l(FFdLock);
            FFd = -1;
        }
        if (FAborted) throw EIdAborted();
        if (err == 0) {
            const int on = 1;
            ::setsockopt(fd.Get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            std::lock_guard<std::mutex> l(FFdLock);
            ::fcntl(fd.Get(), F_SETFL, ::fcntl(fd.Get(), F_GETFL) & ~O_NONBLOCK);
            // The session gets a descriptor of its own for the socket:
            // libssh closes it when the connection fails but not on a
            // normal disconnect, while ours stays open (and its number
            // ours) until Disconnect, for Abort to shut the socket down.
            const int forSession = ::fcntl(fd.Get(), F_DUPFD_CLOEXEC, 0);
            if (forSession < 0) throw EIdSocketError(TIdStackWinsock::ErrnoToWSA(errno), std::string("Cannot connect: ") + std::strerror(errno) + ".");
            struct stat st {};
            ::fstat(fd.Get(), &st);
            FSocketDev = st.st_dev;
            FSocketIno = st.st_ino;
            FSessionFd = forSession;
            FFd = fd.Release();
            ssh_options_set(FSession.get(), SSH_OPTIONS_FD, &FSessionFd);
            if (FAborted) ::shutdown(FFd, SHUT_RDWR);
            return;
        }
        lastError = err;
        if (err == ETIMEDOUT) break;
    }
    if (lastError == ETIMEDOUT)
        throw EIdSocketError(10060, "Connection timed out: " + Where() + " did not answer within " +
                                        std::to_string(FOptions.ConnectTimeoutMs / 1000) + " s.");
    throw EIdSocketError(TIdStackWinsock::ErrnoToWSA(lastError), "Cannot connect to " + Where() + ": " + std::strerror(lastError) + ".");
}

void TSftpStore::Connect() {
    Disconnect();
    FAborted = false;
    FFingerprint.clear();
    FSecurity.clear();
    FSession.reset(ssh_new());
    if (!FSession) throw EIdException("Cannot start an SSH session (out of memory).");
    ssh_session s = FSession.get();
    // Only what the account says counts: no ~/.ssh/config.
    const bool no = false;
    ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no);
    ssh_options_set(s, SSH_OPTIONS_HOST, FTarget.Host.c_str());
    const unsigned int port = static_cast<unsigned int>(FTarget.Port > 0 ? FTarget.Port : 22);
    ssh_options_set(s, SSH_OPTIONS_PORT, &port);
    if (!FTarget.User.empty()) ssh_options_set(s, SSH_OPTIONS_USER, FTarget.User.c_str());
    const std::string known =
        !FOptions.KnownHostsFile.empty() ? FOptions.KnownHostsFile : HomeDir() + "/.ssh/known_hosts";
    ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, known.c_str());
    // libssh's own limit on its waits stays behind the watch's.
    const long secs = FOptions.ReadTimeoutMs > 0 ? FOptions.ReadTimeoutMs / 1000 + 5 : 0;
    if (secs > 0) ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &secs);
    // AES-GCM first: with the processor's AES instructions it is the
    // fastest of the ciphers both sides offer.
    const char* ciphers = "aes128-gcm@openssh.com,aes256-gcm@openssh.com,chacha20-poly1305@openssh.com,"
                          "aes128-ctr,aes192-ctr,aes256-ctr";
    ssh_options_set(s, SSH_OPTIONS_CIPHERS_C_S, ciphers);
    ssh_options_set(s, SSH_OPTIONS_CIPHERS_S_C, ciphers);
    const int quiet = SSH_LOG_NOLOG;
    ssh_options_set(s, SSH_OPTIONS_LOG_VERBOSITY, &quiet);

    try {
        OpenSocket();
        {
            TWatchScope watch(FWatch, FOptions.ReadTimeoutMs);
            if (ssh_connect(s) != SSH_OK) Fail("SSH connection to " + Where());
        }
        CheckHostKey();
        Authenticate();
        Ready();
    } catch (...) {
        Disconnect();
        throw;
    }
}

void TSftpStore::CheckHostKey() {
    ssh_key raw = nullptr;
    if (ssh_get_server_publickey(FSession.get(), &raw) != SSH_OK) Fail("Reading the host key of " + Where());
    KeyPtr key(raw);
    unsigned char* hash = nullptr;
    size_t len = 0;
    if (ssh_get_publickey_hash(key.get(), SSH_PUBLICKEY_HASH_SHA256, &hash, &len) != 0)
        Fail("Reading the host key of " + Where());
    char* text = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, len);
    ssh_clean_pubkey_hash(&hash);
    if (!text) Fail("Reading the host key of " + Where());
    FFingerprint = text;
    ssh_string_free_char(text);
    const std::string type = ssh_key_type_to_char(ssh_key_type(key.get())) ? ssh_key_type_to_char(ssh_key_type(key.get())) : "?";
    const char* cipher = ssh_get_cipher_out(FSession.get());
    FSecurity = "SSH (" + type + (cipher ? std::string(", ") + cipher : "") + ")";

    const std::string changed =
        "WARNING: the host key of " + Where() + " is not the one on record (it now shows " + type + " " +
        FFingerprint + "). Someone may be posing as the server to intercept the login and the backup, "
        "or its administrator replaced the key. Nothing was sent to it. Check the new fingerprint with the "
        "server's administrator before trusting it.";
    if (!FOptions.Pinned.empty()) {
        if (NormalizedPin(FOptions.Pinned) != FFingerprint) {
            Disconnect();
            throw ERemoteIdentityError(changed, FFingerprint, true);
        }
        return;
    }
    const ssh_known_hosts_e state = ssh_session_is_known_server(FSession.get());
    switch (state) {
    case SSH_KNOWN_HOSTS_OK:
        return;
    case SSH_KNOWN_HOSTS_CHANGED:
    case SSH_KNOWN_HOSTS_OTHER:
        Disconnect();
        throw ERemoteIdentityError(changed, FFingerprint, true);
    case SSH_KNOWN_HOSTS_NOT_FOUND:
    case SSH_KNOWN_HOSTS_UNKNOWN:
        Disconnect();
        throw ERemoteIdentityError("The server " + Where() + " is not known yet: its host key (" + type +
                                       ") has the fingerprint " + FFingerprint +
                                       ". Compare it with the one the server's administrator gives, then pin it "
                                       "to connect. Nothing was sent to the server.",
                                   FFingerprint, false);
    case SSH_KNOWN_HOSTS_ERROR:
    default:
        Fail("Checking the host key of " + Where() + " against " + Printable(FOptions.KnownHostsFile));
    }
}

void TSftpStore::Authenticate() {
    ssh_session s = FSession.get();
    TWatchScope watch(FWatch, FOptions.ReadTimeoutMs);
    int rc = ssh_userauth_none(s, nullptr);
    if (rc == SSH_AUTH_SUCCESS) return;
    if (rc == SSH_AUTH_ERROR) Fail("Login to " + Where());
    FWatch.Alive();
    const int methods = ssh_userauth_list(s, nullptr);
    std::vector<std::string> tried;
    auto check = [&](int result) {
        FWatch.Alive();
        if (result == SSH_AUTH_SUCCESS) return true;
        // A failure of the connection, not a refusal: nothing more to try.
        if (result == SSH_AUTH_ERROR && (!ssh_is_connected(s) || FAborted || FWatch.Reason() != TWatch::wrNone))
            Fail("Login to " + Where());
        return false;
    };

    if ((methods & SSH_AUTH_METHOD_PUBLICKEY) && FOptions.UseAgent && ::getenv("SSH_AUTH_SOCK")) {
        tried.push_back("the SSH agent");
        if (check(ssh_userauth_agent(s, nullptr))) return;
    }
    if (methods & SSH_AUTH_METHOD_PUBLICKEY) {
        std::vector<std::string> files = FOptions.IdentityFiles;
        if (files.empty())
            for (const char* n : {"id_ed25519", "id_ecdsa", "id_rsa"}) files.push_back(HomeDir() + "/.ssh/" + n);
        for (const std::string& file : files) {
            if (::access(file.c_str(), R_OK) != 0) continue;
            ssh_key raw = nullptr;
            // An encrypted key cannot be unlocked without asking: skipped.
            if (ssh_pki_import_privkey_file(file.c_str(), nullptr, RefusePassphrase, nullptr, &raw) != SSH_OK) {
                tried.push_back("key file " + BaseName(file) + " (not readable or protected by a passphrase)");
                continue;
            }
            KeyPtr key(raw);
            tried.push_back("key file " + BaseName(file));
            if (check(ssh_userauth_publickey(s, nullptr, key.get()))) return;
        }
    }
    if (!FOptions.Password.empty() && (methods & SSH_AUTH_METHOD_PASSWORD)) {
        tried.push_back("the password");
        if (check(ssh_userauth_password(s, nullptr, FOptions.Password.c_str()))) return;
    } else if (!FOptions.Password.empty() && (methods & SSH_AUTH_METHOD_INTERACTIVE)) {
        // Servers that ask through PAM: one hidden prompt gets the password.
        tried.push_back("the password (keyboard-interactive)");
        rc = ssh_userauth_kbdint(s, nullptr, nullptr);
        for (int round = 0; rc == SSH_AUTH_INFO && round < 4; ++round) {
            const int prompts = ssh_userauth_kbdint_getnprompts(s);
            char echo = 1;
            if (prompts == 1) ssh_userauth_kbdint_getprompt(s, 0, &echo);
            if (prompts > 1 || (prompts == 1 && echo)) break;
            if (prompts == 1) ssh_userauth_kbdint_setanswer(s, 0, FOptions.Password.c_str());
            rc = ssh_userauth_kbdint(s, nullptr, nullptr);
        }
        if (check(rc == SSH_AUTH_INFO ? SSH_AUTH_DENIED : rc)) return;
    }

    std::string offered;
    for (auto [bit, name] : {std::pair{SSH_AUTH_METHOD_PUBLICKEY, "publickey"},
                             std::pair{SSH_AUTH_METHOD_PASSWORD, "password"},
                             std::pair{SSH_AUTH_METHOD_INTERACTIVE, "keyboard-interactive"}})
        if (methods & bit) offered += std::string(offered.empty() ? "" : ", ") + name;
    std::string list;
    for (size_t i = 0; i < tried.size(); ++i) list += (i ? ", " : "") + tried[i];
    const std::string user = FTarget.User.empty() ? "the login" : "the login of " + Printable(FTarget.User);
    Disconnect();
    if (tried.empty())
        throw ERemoteAuthError(Where() + " refused " + user + ": nothing to try (the server accepts " +
                               (offered.empty() ? "no known method" : offered) +
                               "; no agent, no key file and no password were available).");
    throw ERemoteAuthError(Where() + " refused " + user + "; tried: " + list + " (the server accepts " +
                           (offered.empty() ? "no known method" : offered) + ").");
}

void TSftpStore::Ready() {
    TWatchScope watch(FWatch, FOptions.ReadTimeoutMs);
    FSftp.reset(sftp_new(FSession.get()));
    if (!FSftp) Fail("Opening the SFTP channel on " + Where());
    if (sftp_init(FSftp.get()) != SSH_OK) Fail("Starting SFTP on " + Where());
    FPosixRename = sftp_extension_supported(FSftp.get(), "posix-rename@openssh.com", "1") != 0;
}

void TSftpStore::Disconnect() {
    FBroken = false;
    FSftp.reset();
    std::lock_guard<std::mutex> l(FFdLock);
    FSession.reset();
    // The session's descriptor, unless libssh closed it already (then its
    // number may belong to another file: it is not this socket, which our
    // own descriptor keeps open).
    struct stat st {};
    if (FSessionFd >= 0 && ::fstat(FSessionFd, &st) == 0 && st.st_dev == FSocketDev && st.st_ino == FSocketIno)
        ::close(FSessionFd);
    FSessionFd = -1;
    if (FFd >= 0) ::close(FFd);
    FFd = -1;
}

// --------------------------------------------------------------- transfers

void TSftpStore::PutFile(const std::string& LocalFile, const std::string& Name) {
    Ensure();
    const std::string path = PathOf(Name);
    TLocalFd local(::open(LocalFile.c_str(), O_RDONLY | O_CLOEXEC));
    if (local.Get() < 0) throw EIdException("Cannot open " + LocalFile + ": " + std::strerror(errno) + ".");
    struct stat st {};
    ::fstat(local.Get(), &st);
    const int64_t size = st.st_size;

    TWatchScope watch(FWatch, FOptions.ReadTimeoutMs, FOptions.LowSpeedBytes, FOptions.LowSpeedSeconds);
    FilePtr file(sftp_open(FSftp.get(), path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
    if (!file) Fail("Creating", path);
    if (OnWorkBegin) OnWorkBegin(wmWrite, size);
    struct End {
        TSftpStore* Store;
        ~End() {
            if (Store->OnWorkEnd) Store->OnWorkEnd(wmWrite);
        }
    } end{this};
    std::vector<char> buf(kChunk);
    int64_t done = 0;
    while (true) {
        if (FAborted) throw EIdAborted();
        const ssize_t n = ::read(local.Get(), buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw EIdException("Reading " + LocalFile + ": " + std::strerror(errno) + ".");
        if (n == 0) break;
        size_t off = 0;
        while (off < static_cast<size_t>(n)) {
            const ssize_t w = sftp_write(file.get(), buf.data() + off, static_cast<size_t>(n) - off);
            if (w <= 0) WriteFailed(path, size - done);
            off += static_cast<size_t>(w);
            FWatch.Alive(w);
        }
        done += n;
        if (OnWork) OnWork(wmWrite, done);
    }
    if (sftp_close(file.release()) != SSH_OK) WriteFailed(path, 0);
}

void TSftpStore::WriteFailed(const std::string& APath, int64_t ARemaining) {
    // OpenSSH's server reports a full disk as a plain failure; the free
    // room of the folder tells it apart.
    if (FSftp && !FAborted && FWatch.Reason() == TWatch::wrNone && ssh_is_connected(FSession.get()) &&
        sftp_get_error(FSftp.get()) == SSH_FX_FAILURE) {
        const int status = sftp_get_error(FSftp.get());
        if (sftp_statvfs_t vfs = sftp_statvfs(FSftp.get(), FTarget.Folder.c_str())) {
            const uint64_t room = vfs->f_bavail * std::max<uint64_t>(vfs->f_frsize, 1);
            sftp_statvfs_free(vfs);
            if (room < static_cast<uint64_t>(std::max<int64_t>(ARemaining, 0)) + 1024 * 1024)
                throw ERemoteNoSpace("Writing " + Printable(APath) + ": the server has no room left for the file (" +
                                     std::to_string(room / 1024) + " KiB free on " + Where() + ").");
        }
        // The write's status, not the statvfs request's, is the one to report.
        FSftp->errnum = status;
    }
    Fail("Writing", APath);
}

void TSftpStore::GetFile(const std::string& Name, const std::string& LocalFile) {
    Ensure();
    const std::string path = PathOf(Name);
    TWatchScope watch(FWatch, FOptions.ReadTimeoutMs, FOptions.LowSpeedBytes, FOptions.LowSpeedSeconds);
    FilePtr file(sftp_open(FSftp.get(), path.c_str(), O_RDONLY, 0));
    if (!file) Fail("Opening", path);
    int64_t announced = -1;
    {
        AttrPtr attr(sftp_fstat(file.get()));
        if (!attr) Fail("Reading the size of", path);
        if (attr->type == SSH_FILEXFER_TYPE_DIRECTORY)
            throw ERemoteNotFound("Downloading " + Printable(path) + ": it is a folder, not a file.");
        if (attr->flags & SSH_FILEXFER_ATTR_SIZE) announced = static_cast<int64_t>(attr->size);
    }
    if (OnDownloadSize) OnDownloadSize(announced);
    if (announced >= 0 && MaxDownloadSize > 0 && announced > MaxDownloadSize)
        throw EIdFTPTransferTooLarge(MaxDownloadSize, false);
    // No more than announced, or than the caller's limit.
    const int64_t limit = announced >= 0 ? announced : MaxDownloadSize > 0 ? MaxDownloadSize : -1;

    TLocalFd local(::open(LocalFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (local.Get() < 0) throw EIdException("Cannot create " + LocalFile + ": " + std::strerror(errno) + ".");
    if (OnWorkBegin) OnWorkBegin(wmRead, std::max<int64_t>(announced, 0));
    struct End {
        TSftpStore* Store;
        ~End() {
            if (Store->OnWorkEnd) Store->OnWorkEnd(wmRead);
        }
    } end{this};

    // Reads are pipelined: up to kReadsInFlight requests outstanding, each
    // answered in order. Requests stop at the limit; one more, past it,
    // tells whether the file holds more than that.
    struct TRequest {
        int Id;
        int64_t Offset;
        uint32_t Length;
    };
    std::deque<TRequest> inFlight;
    std::vector<char> buf(kChunk);
    int64_t next = 0;      // offset of the next request
    int64_t received = 0;  // bytes written to LocalFile, in order
    bool eof = false;
    // Broken off while the connection is still good (a refusal of ours):
    // the answers still on their way are read and dropped, so that the
    // session does not keep them.
    struct TDrain {
        TSftpStore& Store;
        sftp_file File;
        std::deque<TRequest>& Requests;
        std::vector<char>& Buf;
        int Exceptions = std::uncaught_exceptions();
        ~TDrain() {
            if (std::uncaught_exceptions() == Exceptions || Store.FBroken || Store.FAborted ||
                Store.FWatch.Reason() != TWatch::wrNone)
                return;
            for (const TRequest& r : Requests)
                if (sftp_async_read(File, Buf.data(), r.Length, static_cast<uint32_t>(r.Id)) < 0) break;
        }
    } drain{*this, file.get(), inFlight, buf};
    auto request = [&](uint32_t len) {
        const int id = sftp_async_read_begin(file.get(), len);
        if (id < 0) Fail("Reading", path);
        inFlight.push_back({id, next, len});
        next += len;
    };
    while (true) {
        if (FAborted) throw EIdAborted();
        while (!eof && static_cast<int>(inFlight.size()) < kReadsInFlight && (limit < 0 || next <= limit)) {
            int64_t len = static_cast<int64_t>(kChunk);
            if (limit >= 0 && next < limit) len = std::min<int64_t>(len, limit - next);
            if (limit >= 0 && next == limit) len = 1;  // the probe past the end
            request(static_cast<uint32_t>(len));
        }
        if (inFlight.empty()) break;
        const TRequest r = inFlight.front();
        inFlight.pop_front();
        const int n = sftp_async_read(file.get(), buf.data(), r.Length, static_cast<uint32_t>(r.Id));
        if (n < 0) Fail("Reading", path);
        FWatch.Alive(n);
        if (eof) continue;  // answers to requests made before the end showed
        if (n == 0) {
            eof = true;
            continue;
        }
        if (limit >= 0 && r.Offset + n > limit) {
            if (announced >= 0) throw EIdFTPTransferTooLarge(announced, true);
            throw EIdFTPTransferTooLarge(MaxDownloadSize, false);
        }
        for (size_t off = 0; off < static_cast<size_t>(n);) {
            const ssize_t w = ::write(local.Get(), buf.data() + off, static_cast<size_t>(n) - off);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) throw EIdException("Writing " + LocalFile + ": " + std::strerror(errno) + ".");
            off += static_cast<size_t>(w);
        }
        received += n;
        if (OnWork) OnWork(wmRead, received);
        if (static_cast<uint32_t>(n) < r.Length) {
            // A short answer: the later requests no longer line up. Their
            // answers are read and dropped, then reading goes on from here.
            while (!inFlight.empty()) {
                const TRequest d = inFlight.front();
                inFlight.pop_front();
                if (sftp_async_read(file.get(), buf.data(), d.Length, static_cast<uint32_t>(d.Id)) < 0)
                    Fail("Reading", path);
            }
            next = received;
            if (sftp_seek64(file.get(), static_cast<uint64_t>(next)) != 0) Fail("Reading", path);
        }
    }
    if (!local.Close()) throw EIdException("Writing " + LocalFile + ": " + std::strerror(errno) + ".");
    if (announced >= 0 && received < announced) throw EIdFTPTransferIncomplete(received, announced);
}

int64_t TSftpStore::SizeOf(const std::string& Name) {
    Ensure();
    const std::string path = PathOf(Name);
    TWatchScope watch(FWatch, FOptions.ReadTimeoutMs);
    AttrPtr attr(sftp_stat(FSftp.get(), path.c_str()));
    if (!attr) Fail("Reading the size of", path);
    return attr->flags & SSH_FILEXFER_ATTR_SIZE ? static_cast<int64_t>(attr->size) : -1;
}

bool TSftpStore::Exists(const std::string& APath) {
    AttrPtr attr(sftp_lstat(FSftp.get(), APath.c_str()));
    if (attr) return true;
    if (NoSuchFile()) return false;
    Fail("Looking for", APath);
}

// libssh (0.10) has no call for OpenSSH's posix-rename extension, which
// replaces the target atomically; its request is one SFTP message sent on
// the session's channel while no other request is outstanding, and the
// answer is one status message read back from it.
bool TSftpStore::PosixRename(const std::string& AFrom, const std::string& ATo) {
    constexpr uint8_t kExtended = 200, kStatus = 101;
    constexpr uint32_t kId = 0x7fff0001;
    auto u32 = [](std::string& out, uint32_t v) {
        for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xff);
    };
    auto str = [&](std::string& out, const std::string& v) {
        u32(out, static_cast<uint32_t>(v.size()));
        out += v;
    };
    std::string body(1, static_cast<char>(kExtended));
    u32(body, kId);
    str(body, "posix-rename@openssh.com");
    str(body, AFrom);
    str(body, ATo);
    std::string packet;
    u32(packet, static_cast<uint32_t>(body.size()));
    packet += body;
    ssh_channel channel = FSftp->channel;
    if (ssh_channel_write(channel, packet.data(), static_cast<uint32_t>(packet.size())) !=
        static_cast<int>(packet.size()))
        return false;
    auto readExactly = [&](char* into, size_t n) {
        for (size_t got = 0; got < n;) {
            const int r = ssh_channel_read(channel, into + got, static_cast<uint32_t>(n - got), 0);
            if (r <= 0) return false;
            got += static_cast<size_t>(r);
            FWatch.Alive();
        }
        return true;
    };
    unsigned char head[4];
    if (!readExactly(reinterpret_cast<char*>(head), 4)) return false;
    const uint32_t len = (uint32_t{head[0]} << 24) | (uint32_t{head[1]} << 16) | (uint32_t{head[2]} << 8) | head[3];
    if (len < 9 || len > 64 * 1024) throw EIdException("Renaming on " + Where() + ": the server's answer is malformed.");
    std::string reply(len, '\0');
    if (!readExactly(reply.data(), len)) return false;
    auto at = [&](size_t i) {
        return (uint32_t{static_cast<unsigned char>(reply[i])} << 24) |
               (uint32_t{static_cast<unsigned char>(reply[i + 1])} << 16) |
               (uint32_t{static_cast<unsigned char>(reply[i + 2])} << 8) | static_cast<unsigned char>(reply[i + 3]);
    };
    if (static_cast<uint8_t>(reply[0]) != kStatus || at(1) != kId)
        throw EIdException("Renaming on " + Where() + ": the server's answer is malformed.");
    const uint32_t code = at(5);
    // Fail() reports the status as for any other request.
    FSftp->errnum = static_cast<int>(code);
    return code == SSH_FX_OK;
}

void TSftpStore::RenameFile(const std::string& From, const std::string& To) {
    Ensure();
    const std::string from = PathOf(From), to = PathOf(To);
    TWatchScope watch(FWatch, FOptions.ReadTimeoutMs);
    if (FPosixRename) {
        if (PosixRename(from, to)) return;
        if (sftp_get_error(FSftp.get()) != SSH_FX_OP_UNSUPPORTED) Fail("Renaming " + Printable(from) + " to", to);
        FPosixRename = false;  // listed but not served: the plain way
    }
    // A plain SFTP rename refuses an existing target: the old file is put
    // aside first and removed only once the new one is in place.
    if (sftp_rename(FSftp.get(), from.c_str(), to.c_str()) == SSH_OK) return;
    if (!Exists(from)) Fail("Renaming " + Printable(from) + " to", to);
    if (!Exists(to)) Fail("Renaming " + Printable(from) + " to", to);
    const std::string aside = to + ".old-" + std::to_string(::getpid()) + "-" + std::to_string(NowMs());
    if (sftp_rename(FSftp.get(), to.c_str(), aside.c_str()) != SSH_OK)
        Fail("Putting " + Printable(to) + " aside as", aside);
    if (sftp_rename(FSftp.get(), from.c_str(), to.c_str()) != SSH_OK) {
        // Keep the old copy as the target whatever happened.
        const bool alive = ssh_is_connected(FSession.get()) && !FAborted;
        if (alive && sftp_rename(FSftp.get(), aside.c_str(), to.c_str()) != SSH_OK)
            throw EIdException("Renaming " + Printable(from) + " to " + Printable(to) +
                               " failed, and the previous copy could not be put back: it is " + Printable(aside) +
                               " on " + Where() + ".");
        Fail("Renaming " + Printable(from) + " to", to);
    }
    sftp_unlink(FSftp.get(), aside.c_str());
}

void TSftpStore::DeleteFile(const std::string& Name) {
    Ensure();
    const std::string path = PathOf(Name);
    TWatchScope watch(FWatch, FOptions.ReadTimeoutMs);
    if (sftp_unlink(FSftp.get(), path.c_str()) == SSH_OK || NoSuchFile()) return;
    Fail("Removing", path);
}

std::vector<TRemoteFile> TSftpStore::ListFolder() {
    Ensure();
    TWatchScope watch(FWatch, FOptions.ReadTimeoutMs);
    DirPtr dir(sftp_opendir(FSftp.get(), FTarget.Folder.c_str()));
    if (!dir) Fail("Listing", FTarget.Folder);
    std::vector<TRemoteFile> files;
    size_t entries = 0;
    while (AttrPtr attr{sftp_readdir(FSftp.get(), dir.get())}) {
        FWatch.Alive();
        if (++entries > kMaxListEntries)
            throw EIdException("Listing " + Printable(FTarget.Folder) + ": more than " +
                               std::to_string(kMaxListEntries) + " entries; refused.");
        if (attr->type != SSH_FILEXFER_TYPE_REGULAR || !attr->name) continue;
        TRemoteFile f;
        f.Name = attr->name;
        if (attr->flags & SSH_FILEXFER_ATTR_SIZE) f.Size = static_cast<int64_t>(attr->size);
        if (attr->flags & SSH_FILEXFER_ATTR_ACMODTIME) f.ModTime = attr->mtime;
        files.push_back(std::move(f));
    }
    if (!sftp_dir_eof(dir.get())) Fail("Listing", FTarget.Folder);
    return files;
}

}  // namespace

std::unique_ptr<IRemoteStore> MakeSftpStore(const TRemoteTarget& Target, const TRemoteOptions& Options) {
    return std::make_unique<TSftpStore>(Target, Options);
}

}  // namespace corvaline
