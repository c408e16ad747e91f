// The socket stack: one process-wide object that wraps the operating
// system's socket calls, keeps their last error as a Winsock error number and
// turns it into the readable text of the error table.
#pragma once

#include <poll.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace corvaline {

using TIdStackSocketHandle = int;
constexpr TIdStackSocketHandle Id_INVALID_SOCKET = -1;
constexpr int Id_SOCKET_ERROR = -1;

// Winsock error numbers the layer tests for.
constexpr int Id_WSAEINTR = 10004;
constexpr int Id_WSAEWOULDBLOCK = 10035;
constexpr int Id_WSAEINPROGRESS = 10036;
constexpr int Id_WSAENOTSOCK = 10038;
constexpr int Id_WSAEADDRINUSE = 10048;
constexpr int Id_WSAETIMEDOUT = 10060;
constexpr int Id_WSAECONNREFUSED = 10061;
constexpr int Id_WSAESHUTDOWN = 10058;
constexpr int Id_WSAHOST_NOT_FOUND = 11001;
constexpr int Id_WSATRY_AGAIN = 11002;
constexpr int Id_WSANO_RECOVERY = 11003;

// Time-out value meaning "wait without limit".
constexpr int IdTimeoutInfinite = -2;
// Time-out value meaning "the connection's own time-out".
constexpr int IdTimeoutDefault = -1;

class TIdStack {
public:
    virtual ~TIdStack() = default;

    // Each call returns the system's result; on failure (-1) the error is kept
    // for WSGetLastError.
    virtual TIdStackSocketHandle CreateSocketHandle() = 0;
    virtual int WSBind(TIdStackSocketHandle s, const std::string& ip, int port) = 0;
    virtual int WSConnect(TIdStackSocketHandle s, const std::string& ip, int port) = 0;
    virtual int WSListen(TIdStackSocketHandle s, int backlog) = 0;
    virtual TIdStackSocketHandle WSAccept(TIdStackSocketHandle s, std::string& ip, int& port) = 0;
    // Blocking send, or with dontWait one that sends what fits now and fails
    // with the would-block error when nothing does.
    virtual int64_t WSSend(TIdStackSocketHandle s, const void* buf, size_t len,
                           bool dontWait = false) = 0;
    // Blocking receive, or with dontWait a receive that fails with the
    // would-block error when nothing is waiting.
    virtual int64_t WSRecv(TIdStackSocketHandle s, void* buf, size_t len, bool dontWait) = 0;
    virtual int WSShutdown(TIdStackSocketHandle s, int how) = 0;
    virtual int WSCloseSocket(TIdStackSocketHandle s) = 0;
    virtual int WSSetNoDelay(TIdStackSocketHandle s, bool on) = 0;
    virtual int WSGetSockName(TIdStackSocketHandle s, std::string& ip, int& port) = 0;
    virtual int WSGetPeerName(TIdStackSocketHandle s, std::string& ip, int& port) = 0;
    // Waits until s is readable (or, when watch is a socket, until watch is
    // readable): 1 when one of them is, 0 after the time-out, -1 on error.
    // A negative time-out waits without limit.
    virtual int WSWaitReadable(TIdStackSocketHandle s, int timeoutMs,
                               TIdStackSocketHandle watch = Id_INVALID_SOCKET) = 0;
    // True when s is readable right now.
    virtual bool WSIsReadable(TIdStackSocketHandle s) = 0;
    // poll(2) over fds: the number of ready entries, 0 after the time-out
    // (or when a signal interrupted the wait), -1 on error. A negative
    // time-out waits without limit.
    virtual int WSPoll(pollfd* fds, size_t n, int timeoutMs) = 0;
    // Switches a socket between blocking and non-blocking mode.
    virtual int WSSetNonBlocking(TIdStackSocketHandle s, bool on) = 0;
    // The pending error of a socket (after a non-blocking connect), as a
    // Winsock number; 0 when none.
    virtual int WSGetSocketError(TIdStackSocketHandle s) = 0;
    // Resolves a host name to a dotted IPv4 address; a failure raises
    // EIdSocketError.
    virtual std::string ResolveHost(const std::string& host) = 0;
    virtual int WSGetLastError() = 0;

    // Four numbers 0-255 separated by dots.
    static bool IsIP(const std::string& s);
    static std::string WSTranslateSocketErrorMsg(int err);
    // Raises EIdSocketError for err.
    [[noreturn]] static void RaiseSocketError(int err);
    // Raises EIdSocketError with the last error when result is -1.
    int64_t CheckForSocketError(int64_t result);
};

// The POSIX socket library, presented as the Winsock library the layer was
// built for: error numbers are mapped to their Winsock equivalents.
class TIdStackWinsock : public TIdStack {
public:
    TIdStackWinsock();
    TIdStackSocketHandle CreateSocketHandle() override;
    int WSBind(TIdStackSocketHandle s, const std::string& ip, int port) override;
    int WSConnect(TIdStackSocketHandle s, const std::string& ip, int port) override;
    int WSListen(TIdStackSocketHandle s, int backlog) override;
    TIdStackSocketHandle WSAccept(TIdStackSocketHandle s, std::string& ip, int& port) override;
    int64_t WSSend(TIdStackSocketHandle s, const void* buf, size_t len, bool dontWait) override;
    int64_t WSRecv(TIdStackSocketHandle s, void* buf, size_t len, bool dontWait) override;
    int WSShutdown(TIdStackSocketHandle s, int how) override;
    int WSCloseSocket(TIdStackSocketHandle s) override;
    int WSSetNoDelay(TIdStackSocketHandle s, bool on) override;
    int WSGetSockName(TIdStackSocketHandle s, std::string& ip, int& port) override;
    int WSGetPeerName(TIdStackSocketHandle s, std::string& ip, int& port) override;
    int WSWaitReadable(TIdStackSocketHandle s, int timeoutMs,
                       TIdStackSocketHandle watch) override;
    bool WSIsReadable(TIdStackSocketHandle s) override;
    int WSPoll(pollfd* fds, size_t n, int timeoutMs) override;
    int WSSetNonBlocking(TIdStackSocketHandle s, bool on) override;
    int WSGetSocketError(TIdStackSocketHandle s) override;
    std::string ResolveHost(const std::string& host) override;
    int WSGetLastError() override;

    // Looks a host name up (IPv4, first address) without raising: 0 and the
    // dotted address, or the Winsock number of the failure. Touches no
    // state of the stack, so any thread may call it.
    static int LookUpHost(const std::string& host, std::string& ip);

    // The Winsock number for an errno value (the errno itself when the table
    // has no equivalent).
    static int ErrnoToWSA(int e);
};

// The process-wide stack; exists while at least one network component lives.
extern TIdStack* GStack;

// Counting of live network components: the first creates the stack, the last
// destroys it.
void IdStackAddRef();
void IdStackRelease();

}  // namespace corvaline
