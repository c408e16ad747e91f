/*
 * Implements TIdStack over POSIX IPv4 stream sockets, speaking Winsock's error numbers: each WS
 * call returns -1 on failure and leaves the errno translated by ErrnoToWSA in a per-thread slot
 * that WSGetLastError reads. Calls interrupted by a signal are mostly retried inside, so callers
 * see only real results. RaiseSocketError turns a number into EIdSocketError with a readable text
 * from a table. The shared stack behind GStack is created by the first IdStackAddRef and destroyed
 * by the matching last IdStackRelease, both under one mutex.
 */
#include "net/IdStackWinsock.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

#include "net/IdException.h"
#include "platform/Classes.h"

namespace corvaline {

// Null until the first IdStackAddRef; it points into gStackOwner and does not own the object.
TIdStack* GStack = nullptr;

namespace {

// The error of the last failed call on this thread, as a Winsock number.
thread_local int tLastError = 0;

// gStackRefs counts the open IdStackAddRef calls; the mutex guards it together with gStackOwner
// and GStack.
std::mutex gStackMutex;
int gStackRefs = 0;
std::unique_ptr<TIdStack> gStackOwner;

// Records the error only for -1, the failure value of every wrapped call, and returns the result
// unchanged, so a call can be wrapped in place.
template <typename R>
R Keep(R result) {
    if (result == -1) tLastError = TIdStackWinsock::ErrnoToWSA(errno);
    return result;
}

// Accepts only a dotted IPv4 address, no host name; an empty ip means any local address
// (INADDR_ANY).
bool ToSockAddr(const std::string& ip, int port, sockaddr_in& sa) {
    std::memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    if (ip.empty()) {
        sa.sin_addr.s_addr = htonl(INADDR_ANY);
        return true;
    }
    return inet_pton(AF_INET, ip.c_str(), &sa.sin_addr) == 1;
}

// The port comes back in host byte order, so 0x1F90 on the wire reads 8080.
void FromSockAddr(const sockaddr_in& sa, std::string& ip, int& port) {
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &sa.sin_addr, text, sizeof text);
    ip = text;
    port = ntohs(sa.sin_port);
}

struct ErrorText {
    int Code;
    const char* Text;
};

// Searched linearly by WSTranslateSocketErrorMsg; a code not listed has no text.
constexpr ErrorText kErrorTexts[] = {
    {10004, "Interrupted system call."},
    {10009, "Bad file number."},
    {10013, "Access denied."},
    {10014, "Bad address."},
    {10022, "Invalid argument."},
    {10024, "Too many open files."},
    {10035, "Operation would block. "},
    {10036, "Operation now in progress."},
    {10037, "Operation already in progress."},
    {10038, "Socket operation on non-socket."},
    {10039, "Destination address required."},
    {10040, "Message too long."},
    {10041, "Protocol wrong type for socket."},
    {10042, "Bad protocol option."},
    {10043, "Protocol not supported."},
    {10044, "Socket type not supported."},
    {10045, "Operation not supported on socket."},
    {10046, "Protocol family not supported."},
    {10047, "Address family not supported by protocol family."},
    {10048, "Address already in use."},
    {10049, "Cannot assign requested address."},
    {10050, "Network is down."},
    {10051, "Network is unreachable."},
    {10052, "Net dropped connection or reset."},
    {10053, "Software caused connection abort."},
    {10054, "Connection reset by peer."},
    {10055, "No buffer space available."},
    {10056, "Socket is already connected."},
    {10057, "Socket is not connected."},
    {10058, "Cannot send or receive after socket is closed."},
    {10059, "Too many references, cannot splice."},
    {10060, "Connection timed out."},
    {10061, "Connection refused."},
    {10062, "Too many levels of symbolic links."},
    {10063, "File name too long."},
    {10064, "Host is down."},
    {10065, "No route to host."},
    {10066, "Directory not empty"},
    // Name look-up failures, so that a mistyped host reads clearly.
    {11001, "Host not found."},
    {11002, "Nonauthoritative host not found."},
    {11003, "Non-recoverable name server error."},
    {11004, "Valid name, no data record of requested type."},
};

}  // namespace

// ----------------------------------------------------------------- TIdStack

bool TIdStack::IsIP(const std::string& s) {
    int fields = 0;
    size_t i = 0;
    while (true) {
        size_t start = i;
        int value = 0;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - start < 3) {
            value = value * 10 + (s[i] - '0');
            ++i;
        }
        if (i == start || value > 255) return false;
        ++fields;
        if (i == s.size()) return fields == 4;
        if (s[i] != '.' || fields == 4) return false;
        ++i;
    }
}

// Returns an empty string for a number not in the table.
std::string TIdStack::WSTranslateSocketErrorMsg(int err) {
    for (const ErrorText& e : kErrorTexts)
        if (e.Code == err) return e.Text;
    return "";
}

// The message has two lines, e.g. "Socket Error # 10060" and then "Connection timed out.".
void TIdStack::RaiseSocketError(int err) {
    throw EIdSocketError(err, "Socket Error # " + std::to_string(err) + "\r\n" +
                                  WSTranslateSocketErrorMsg(err));
}

int64_t TIdStack::CheckForSocketError(int64_t result) {
    // Uses the last error of the calling thread, so it must follow the failed call on the same
    // thread.
    if (result == Id_SOCKET_ERROR) RaiseSocketError(WSGetLastError());
    return result;
}

// ----------------------------------------------------------- TIdStackWinsock

TIdStackWinsock::TIdStackWinsock() = default;

int TIdStackWinsock::ErrnoToWSA(int e) {
    switch (e) {
        case EINTR: return 10004;
        case EBADF: return 10009;
        case EACCES: case EPERM: return 10013;
        case EFAULT: return 10014;
        case EINVAL: return 10022;
        case EMFILE: case ENFILE: return 10024;
        case EAGAIN: return 10035;  // EWOULDBLOCK is the same value on Linux
        case EINPROGRESS: return 10036;
        case EALREADY: return 10037;
        case ENOTSOCK: return 10038;
        case EDESTADDRREQ: return 10039;
        case EMSGSIZE: return 10040;
        case EPROTOTYPE: return 10041;
        case ENOPROTOOPT: return 10042;
        case EPROTONOSUPPORT: return 10043;
        case ESOCKTNOSUPPORT: return 10044;
        case EOPNOTSUPP: return 10045;
        case EPFNOSUPPORT: return 10046;
        case EAFNOSUPPORT: return 10047;
        case EADDRINUSE: return 10048;
        case EADDRNOTAVAIL: return 10049;
        case ENETDOWN: return 10050;
        case ENETUNREACH: return 10051;
        case ENETRESET: return 10052;
        case ECONNABORTED: return 10053;
        case ECONNRESET: return 10054;
        case ENOBUFS: case ENOMEM: return 10055;
        case EISCONN: return 10056;
        case ENOTCONN: return 10057;
        case ESHUTDOWN: case EPIPE: return 10058;
        case ETOOMANYREFS: return 10059;
        case ETIMEDOUT: return 10060;
        case ECONNREFUSED: return 10061;
        case ELOOP: return 10062;
        case ENAMETOOLONG: return 10063;
        case EHOSTDOWN: return 10064;
        case EHOSTUNREACH: return 10065;
        case ENOTEMPTY: return 10066;
        // An errno with no Winsock counterpart passes through as its own number.
        default: return e;
    }
}

TIdStackSocketHandle TIdStackWinsock::CreateSocketHandle() {
    // Close-on-exec: a child process started by the program must not keep
    // our connections alive.
    return Keep(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
}

int TIdStackWinsock::WSBind(TIdStackSocketHandle s, const std::string& ip, int port) {
    sockaddr_in sa;
    if (!ToSockAddr(ip, port, sa)) {
        // A text that is not an IPv4 address fails before any system call, as "cannot assign
        // requested address".
        tLastError = 10049;
        return -1;
    }
    return Keep(::bind(s, reinterpret_cast<const sockaddr*>(&sa), sizeof sa));
}

int TIdStackWinsock::WSConnect(TIdStackSocketHandle s, const std::string& ip, int port) {
    sockaddr_in sa;
    if (!ToSockAddr(ip, port, sa)) {
        tLastError = 10049;
        return -1;
    }
    int r;
    // The connect is retried while a signal interrupts it.
    do {
        r = ::connect(s, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    } while (r == -1 && errno == EINTR);
    return Keep(r);
}

int TIdStackWinsock::WSListen(TIdStackSocketHandle s, int backlog) {
    return Keep(::listen(s, backlog));
}

TIdStackSocketHandle TIdStackWinsock::WSAccept(TIdStackSocketHandle s, std::string& ip,
                                               int& port) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    int r;
    do {
        // accept4 sets close-on-exec on the accepted socket in the same call; ip and port are
        // filled only on success.
        r = ::accept4(s, reinterpret_cast<sockaddr*>(&sa), &len, SOCK_CLOEXEC);
    } while (r == -1 && errno == EINTR);
    if (r != -1) FromSockAddr(sa, ip, port);
    return Keep(r);
}

int64_t TIdStackWinsock::WSSend(TIdStackSocketHandle s, const void* buf, size_t len,
                                bool dontWait) {
    ssize_t r;
    do {
        // MSG_NOSIGNAL makes a write to a closed peer fail with EPIPE, reported as 10058, instead
        // of raising SIGPIPE; dontWait chooses per call whether a full buffer blocks.
        r = ::send(s, buf, len, MSG_NOSIGNAL | (dontWait ? MSG_DONTWAIT : 0));
    } while (r == -1 && errno == EINTR);
    return Keep(static_cast<int64_t>(r));
}

int64_t TIdStackWinsock::WSRecv(TIdStackSocketHandle s, void* buf, size_t len, bool dontWait) {
    ssize_t r;
    do {
        r = ::recv(s, buf, len, dontWait ? MSG_DONTWAIT : 0);
    } while (r == -1 && errno == EINTR);
    // A result of 0 means the peer closed the connection.
    return Keep(static_cast<int64_t>(r));
}

int TIdStackWinsock::WSShutdown(TIdStackSocketHandle s, int how) {
    return Keep(::shutdown(s, how));
}

int TIdStackWinsock::WSCloseSocket(TIdStackSocketHandle s) { return Keep(::close(s)); }

int TIdStackWinsock::WSSetNoDelay(TIdStackSocketHandle s, bool on) {
    int v = on ? 1 : 0;
    return Keep(::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &v, sizeof v));
}

int TIdStackWinsock::WSGetSockName(TIdStackSocketHandle s, std::string& ip, int& port) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    int r = Keep(::getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len));
    if (r == 0) FromSockAddr(sa, ip, port);
    return r;
}

int TIdStackWinsock::WSGetPeerName(TIdStackSocketHandle s, std::string& ip, int& port) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    int r = Keep(::getpeername(s, reinterpret_cast<sockaddr*>(&sa), &len));
    if (r == 0) FromSockAddr(sa, ip, port);
    return r;
}

int TIdStackWinsock::WSWaitReadable(TIdStackSocketHandle s, int timeoutMs,
                                    TIdStackSocketHandle watch) {
    // poll rather than select: no limit on descriptor numbers.
    pollfd fds[2] = {{s, POLLIN, 0}, {watch, POLLIN, 0}};
    nfds_t n = watch == Id_INVALID_SOCKET ? 1 : 2;
    // A negative time-out waits without limit; otherwise one absolute deadline is fixed so that
    // retries after a signal do not lengthen the wait.
    uint64_t deadline = timeoutMs < 0 ? 0 : GetTickCount64() + static_cast<uint64_t>(timeoutMs);
    while (true) {
        // The remaining time is worked out afresh on each pass: with 500 ms asked and a signal
        // after 200 ms, the next poll waits 300 ms; std::min keeps a passed deadline at 0 instead
        // of wrapping around.
        int wait = timeoutMs < 0 ? -1 : static_cast<int>(deadline - std::min(deadline, GetTickCount64()));
        int r = ::poll(fds, n, wait);
        if (r >= 0) return r > 0 ? 1 : 0;
        if (errno != EINTR) return Keep(-1);
    }
}

bool TIdStackWinsock::WSIsReadable(TIdStackSocketHandle s) {
    pollfd fd{s, POLLIN, 0};
    // A zero-time poll; a failure counts as not readable.
    return ::poll(&fd, 1, 0) > 0;
}

int TIdStackWinsock::WSPoll(pollfd* fds, size_t n, int timeoutMs) {
    int r = ::poll(fds, static_cast<nfds_t>(n), timeoutMs < 0 ? -1 : timeoutMs);
    // An interrupted poll reads like a time-out with nothing ready.
    if (r == -1 && errno == EINTR) return 0;  // the caller's loop looks again
    return Keep(r);
}

int TIdStackWinsock::WSSetNonBlocking(TIdStackSocketHandle s, bool on) {
    // Reads the flags and changes only O_NONBLOCK, so the other file status flags stay as they
    // are.
    int flags = Keep(::fcntl(s, F_GETFL));
    if (flags == -1) return -1;
    flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    return Keep(::fcntl(s, F_SETFL, flags));
}

int TIdStackWinsock::WSGetSocketError(TIdStackSocketHandle s) {
    int err = 0;
    socklen_t len = sizeof err;
    // SO_ERROR gives the pending error of the socket, such as the outcome of a non-blocking
    // connect; 0 means none.
    if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) == -1) err = errno;
    return err == 0 ? 0 : ErrnoToWSA(err);
}

int TIdStackWinsock::LookUpHost(const std::string& host, std::string& ip) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int r = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
    if (r != 0 || !res) {
        if (res) ::freeaddrinfo(res);
        // getaddrinfo's failures are mapped to the three name look-up numbers: temporary,
        // non-recoverable or host not found; 0 means success.
        return r == EAI_AGAIN ? Id_WSATRY_AGAIN
               : (r == EAI_FAIL || r == EAI_MEMORY || r == EAI_SYSTEM) ? Id_WSANO_RECOVERY
                                                                        : Id_WSAHOST_NOT_FOUND;
    }
    int port = 0;
    // Only the first IPv4 address is used; the port is ignored.
    FromSockAddr(*reinterpret_cast<const sockaddr_in*>(res->ai_addr), ip, port);
    ::freeaddrinfo(res);
    return 0;
}

std::string TIdStackWinsock::ResolveHost(const std::string& host) {
    std::string ip;
    int err = LookUpHost(host, ip);
    if (err != 0) RaiseSocketError(err);
    return ip;
}

// Per thread, so a failure on one thread never overwrites another thread's error.
int TIdStackWinsock::WSGetLastError() { return tLastError; }

// ------------------------------------------------------------ lifetime

void IdStackAddRef() {
    std::lock_guard<std::mutex> lock(gStackMutex);
    // Only the first reference creates the stack; later ones just count.
    if (gStackRefs++ == 0) {
        gStackOwner = std::make_unique<TIdStackWinsock>();
        GStack = gStackOwner.get();
    }
}

void IdStackRelease() {
    std::lock_guard<std::mutex> lock(gStackMutex);
    // A release without a matching add-reference is ignored; GStack is cleared before the stack is
    // destroyed.
    if (gStackRefs > 0 && --gStackRefs == 0) {
        GStack = nullptr;
        gStackOwner.reset();
    }
}

}  // namespace corvaline
