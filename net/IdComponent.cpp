/*
 * Each network component holds a reference on the socket stack for its whole lifetime. It tracks
 * read and write progress separately, as nested brackets in which only the outermost begin and end
 * reach the handlers.
 */
#include "net/IdComponent.h"

#include "net/IdStackWinsock.h"

namespace corvaline {

TIdComponent::TIdComponent(TComponent* AOwner) : TIdBaseComponent(AOwner) {
    IdStackAddRef();
}

TIdComponent::~TIdComponent() { IdStackRelease(); }

void TIdComponent::BeginWork(TWorkMode AWorkMode, int64_t ASize) {
    TWorkInfo& w = FWorkInfos[AWorkMode];
    // For nested begins with sizes 100 and then 50, level 1 stores 100 and level 2 changes
    // nothing; DoWork calls from the inner bracket still add to the same Position.
    if (++w.Level == 1) {
        w.Size = ASize;
        w.Position = 0;
        if (OnWorkBegin) OnWorkBegin(this, AWorkMode, ASize);
    }
}

void TIdComponent::DoWork(TWorkMode AWorkMode, int64_t ACount) {
    TWorkInfo& w = FWorkInfos[AWorkMode];
    // Work reported outside any bracket is ignored.
    if (w.Level > 0) {
        w.Position += ACount;
        if (OnWork) OnWork(this, AWorkMode, w.Position);
    }
}

void TIdComponent::EndWork(TWorkMode AWorkMode) {
    TWorkInfo& w = FWorkInfos[AWorkMode];
    if (w.Level == 0) return;
    // Lowered first, so a handler that raises cannot leave the bracket open.
    if (--w.Level == 0 && OnWorkEnd) OnWorkEnd(this, AWorkMode);
}

void TIdComponent::DoStatus(TIdStatus AStatus, const std::string& AArg) {
    if (!OnStatus) return;
    std::string text;
    switch (AStatus) {
        case hsResolving: text = "Resolving hostname " + AArg + "."; break;
        case hsConnecting: text = "Connecting to " + AArg + "."; break;
        case hsConnected: text = "Connected."; break;
        case hsDisconnecting: text = "Disconnecting from " + AArg + "."; break;
        case hsDisconnected: text = "Not connected."; break;
        // Free text is passed through unchanged.
        case hsStatusText: text = AArg; break;
    }
    OnStatus(this, AStatus, text);
}

}  // namespace corvaline
