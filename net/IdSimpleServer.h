// A listener for exactly one connection: it accepts one peer into its own
// binding and then works as an ordinary connection. The FTP client uses it
// for active-mode data connections.
#pragma once

#include <string>

#include "net/IdTCPConnection.h"

namespace corvaline {

class TIdSimpleServer : public TIdTCPConnection {
public:
    explicit TIdSimpleServer(TComponent* AOwner = nullptr) : TIdTCPConnection(AOwner) {}

    const std::string& BoundIP() const { return FBoundIP; }
    void SetBoundIP(const std::string& v) { FBoundIP = v; }
    int BoundPort() const { return FBoundPort; }
    void SetBoundPort(int v) { FBoundPort = v; }
    // Interval of the readiness tests while waiting for the peer; 0 tests
    // in the anti-freeze's idle intervals (250 ms without one). The wait
    // itself has no limit.
    int ListenTimeout() const { return FListenTimeout; }
    void SetListenTimeout(int v) { FListenTimeout = v; }
    bool Listening() const { return FListening; }
    // The listening socket (its Port is the one to announce to the peer).
    TIdSocketHandle& ListenHandle() { return FListenHandle; }
    // A socket whose readability also ends the wait (for example the
    // control connection over which a server reports that it will not
    // connect); none by default.
    void SetAbortWatch(TIdStackSocketHandle h) { FAbortWatch = h; }

    // Creates, binds and opens the listening socket (backlog 1).
    void BeginListen();
    // Waits until a peer connects or AbortListen is called (or the watched
    // socket becomes readable); accepts the peer into Binding. The listening
    // socket is closed in either case. Returns whether a peer was accepted.
    bool Listen();
    void AbortListen() { FAbortRequested = true; }
    bool AbortRequested() const { return FAbortRequested; }

private:
    std::string FBoundIP;
    int FBoundPort = 0;
    int FListenTimeout = 0;
    bool FListening = false;
    bool FAbortRequested = false;
    TIdStackSocketHandle FAbortWatch = Id_INVALID_SOCKET;
    TIdSocketHandle FListenHandle;
};

}  // namespace corvaline
