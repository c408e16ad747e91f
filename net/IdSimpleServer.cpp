#include "net/IdSimpleServer.h"

#include "net/IdAntiFreezeBase.h"
#include "net/IdFinally.h"

namespace corvaline {

void TIdSimpleServer::BeginListen() {
    ResetConnection();
    FAbortRequested = false;
    if (!FListenHandle.HandleAllocated()) {
        FListenHandle.AllocateSocket();
        try {
            FListenHandle.Bind(FBoundIP, FBoundPort);
            FListenHandle.Listen(1);
        } catch (...) {
            FListenHandle.Reset();
            throw;
        }
    }
    FListening = true;
}

bool TIdSimpleServer::Listen() {
    if (!FListening) BeginListen();
    IdFinally close([this] {
        FListenHandle.Reset();
        FListening = false;
    });
    const int limit = FListenTimeout > 0 ? FListenTimeout : ReadTimeout();
    const uint64_t deadline = limit > 0 ? DeadlineAfter(limit) : kNoDeadline;
    while (!FAbortRequested) {
        switch (WaitFor(FListenHandle, POLLIN, deadline, FAbortWatch)) {
            case wrReady:
                try {
                    FBinding.Accept(FListenHandle.Handle());
                } catch (const EIdSocketError& e) {
                    // A peer that gave up before it was accepted.
                    if (e.LastError != 10053 && e.LastError != 10054) throw;
                    break;
                }
                // A connection from anyone but the expected peer is not
                // the data we wait for (another host could push its own
                // file at us or take ours): close it and wait on.
                if (!FAllowedPeerIP.empty() && FBinding.PeerIP() != FAllowedPeerIP) {
                    FBinding.Reset();
                    break;
                }
                return true;
            case wrTimedOut: TIdStack::RaiseSocketError(Id_WSAETIMEDOUT);
            case wrWatch:
                // A peer that connected just before the watched socket spoke
                // still gets accepted.
                if (GStack->WSIsReadable(FListenHandle.Handle()) ||
                    GStack->WSWaitReadable(FListenHandle.Handle(), 100) > 0)
                    continue;
                return false;  // the watched socket spoke first
            case wrClosed: return false;
            case wrWoken: break;
        }
    }
    return false;
}

}  // namespace corvaline
