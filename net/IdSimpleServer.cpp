#include "net/IdSimpleServer.h"

#include <algorithm>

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
    while (!FAbortRequested) {
        // Never a zero-length test: waiting for the peer must not spin.
        int interval = FListenTimeout > 0 ? FListenTimeout
                       : TIdAntiFreezeBase::ShouldUse() ? GAntiFreeze->IdleTimeOut()
                                                        : 250;
        if (TIdAntiFreezeBase::ShouldUse()) interval = std::min(interval, GAntiFreeze->IdleTimeOut());
        int r = GStack->WSWaitReadable(FListenHandle.Handle(), interval, FAbortWatch);
        if (r == Id_SOCKET_ERROR) TIdStack::RaiseSocketError(GStack->WSGetLastError());
        if (r > 0) {
            // A peer that connected just before the watched socket spoke
            // still gets accepted.
            if (GStack->WSIsReadable(FListenHandle.Handle()) ||
                GStack->WSWaitReadable(FListenHandle.Handle(), 100) > 0) {
                FBinding.Accept(FListenHandle.Handle());
                return true;
            }
            return false;  // the watched socket spoke first
        }
        TIdAntiFreezeBase::DoProcess(true);
    }
    return false;
}

}  // namespace corvaline
