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
    // The longest wait for the peer, in milliseconds; 0 = ReadTimeout.
    // When it runs out Listen raises EIdSocketError 10060.
    int ListenTimeout() const { return FListenTimeout; }
    void SetListenTimeout(int v) { FListenTimeout = v < 0 ? 0 : v; }
    // When set, only a peer from this address is accepted; others are
    // closed at once and the wait goes on.
    const std::string& AllowedPeerIP() const { return FAllowedPeerIP; }
    void SetAllowedPeerIP(const std::string& v) { FAllowedPeerIP = v; }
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
    // Ends the wait of Listen quietly (it returns false); also from another
    // thread.
    void AbortListen() {
        FAbortRequested = true;
        WakeUp();
    }
    bool AbortRequested() const { return FAbortRequested; }

private:
    std::string FBoundIP;
    int FBoundPort = 0;
    int FListenTimeout = 0;
    bool FListening = false;
    std::atomic<bool> FAbortRequested{false};
    std::string FAllowedPeerIP;
    TIdStackSocketHandle FAbortWatch = Id_INVALID_SOCKET;
    TIdSocketHandle FListenHandle;
};

}  // namespace corvaline
