#include "net/IdTCPConnection.h"

#include <arpa/inet.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>
#include <string_view>

#include "net/IdAntiFreezeBase.h"
#include "net/IdFileStream.h"
#include "net/IdFinally.h"

namespace corvaline {

namespace {

// The value of up to three leading characters as a signed number, 0 when they
// are not one.
int16_t ReplyCodeOf(const std::string& line) {
    std::string head = line.substr(0, 3);
    if (SameText(head, "+OK")) return 1;
    if (SameText(line.substr(0, 4), "-ERR")) return 0;
    size_t i = 0;
    bool negative = false;
    if (i < head.size() && (head[i] == '+' || head[i] == '-')) negative = head[i++] == '-';
    if (i == head.size()) return 0;
    int value = 0;
    for (; i < head.size(); ++i) {
        if (head[i] < '0' || head[i] > '9') return 0;
        value = value * 10 + (head[i] - '0');
    }
    return static_cast<int16_t>(negative ? -value : value);
}

}  // namespace

// ----------------------------------------------------------- TIdSocketHandle

TIdSocketHandle::~TIdSocketHandle() { CloseSocket(); }

void TIdSocketHandle::AllocateSocket() {
    CloseSocket();
    FHandle = GStack->CreateSocketHandle();
    if (FHandle == Id_INVALID_SOCKET) throw EIdInvalidSocket();
}

void TIdSocketHandle::CloseSocket() {
    if (FHandle == Id_INVALID_SOCKET) return;
    TIdStackSocketHandle h = FHandle;
    FHandle = Id_INVALID_SOCKET;
    GStack->WSShutdown(h, SHUT_WR);
    GStack->WSCloseSocket(h);
}

void TIdSocketHandle::Bind(const std::string& ip, int port) {
    if (GStack->WSBind(FHandle, ip, port) == Id_SOCKET_ERROR) {
        int err = GStack->WSGetLastError();
        if (err == Id_WSAEADDRINUSE) throw EIdCouldNotBindSocket();
        TIdStack::RaiseSocketError(err);
    }
    UpdateBindingLocal();
}

void TIdSocketHandle::Connect(const std::string& ip, int port) {
    GStack->CheckForSocketError(GStack->WSConnect(FHandle, ip, port));
    UpdateBindingLocal();
    UpdateBindingPeer();
}

void TIdSocketHandle::Listen(int backlog) {
    GStack->CheckForSocketError(GStack->WSListen(FHandle, backlog));
}

void TIdSocketHandle::Accept(TIdStackSocketHandle listener) {
    CloseSocket();
    TIdStackSocketHandle h = GStack->WSAccept(listener, FPeerIP, FPeerPort);
    GStack->CheckForSocketError(h);
    FHandle = h;
    UpdateBindingLocal();
}

void TIdSocketHandle::UpdateBindingLocal() { GStack->WSGetSockName(FHandle, FIP, FPort); }

void TIdSocketHandle::UpdateBindingPeer() { GStack->WSGetPeerName(FHandle, FPeerIP, FPeerPort); }

void TIdSocketHandle::Reset() {
    CloseSocket();
    FIP.clear();
    FPort = 0;
    FPeerIP.clear();
    FPeerPort = 0;
}

// ---------------------------------------------------------- TIdTCPConnection

TIdTCPConnection::TIdTCPConnection(TComponent* AOwner)
    : TIdComponent(AOwner),
      FRecvBufferSize(IdDefaultBufferSize),
      FSendBufferSize(IdDefaultBufferSize),
      FMaxLineLength(IdDefaultMaxLineLength) {}

// The socket closes quietly with the object: no events reach handlers of an
// owner that may be going away itself.
TIdTCPConnection::~TIdTCPConnection() {
    int h = FWakeHandle.exchange(-1);
    if (h >= 0) ::close(h);
}

void TIdTCPConnection::SetRecvBufferSize(int v) {
    FRecvBufferSize = std::max(1, v);
    FRecvBuffer.clear();
    FRecvBuffer.shrink_to_fit();
}

void TIdTCPConnection::SetSendBufferSize(int v) { FSendBufferSize = std::max(1, v); }

void TIdTCPConnection::ResetConnection() {
    FSSL.reset();
    FHeld = THeldReceive();
    FBinding.Reset();
    FInputBuffer.clear();
    FInputStart = 0;
    FClosedGracefully = false;
    FReadLnTimedOut = false;
    FCancelled.store(false);
    DrainWake();
}

bool TIdTCPConnection::Connected() {
    CheckForDisconnect(false);
    return FBinding.HandleAllocated();
}

void TIdTCPConnection::Disconnect() { DisconnectSocket(); }

void TIdTCPConnection::DisconnectSocket() {
    if (!FBinding.HandleAllocated()) return;
    DoStatus(hsDisconnecting, FBinding.PeerIP());
    if (FSSL) {
        FSSL->Shutdown();  // a close-notify if it fits now
        FSSL.reset();
    }
    FBinding.CloseSocket();
    FClosedGracefully = true;
    DoStatus(hsDisconnected);
    if (OnDisconnected) OnDisconnected(this);
}

void TIdTCPConnection::CheckForDisconnect(bool ARaiseExceptionIfDisconnected,
                                          bool AIgnoreBuffer) {
    if (FClosedGracefully || !FBinding.HandleAllocated()) {
        if (FBinding.HandleAllocated()) DisconnectSocket();
        if (ARaiseExceptionIfDisconnected && (InputBufferSize() == 0 || AIgnoreBuffer))
            throw EIdConnClosedGracefully();
    }
}

// ------------------------------------------------------------------ buffer

void TIdTCPConnection::AppendInput(const char* data, size_t n) {
    if (FInputStart > 0 && FInputStart == FInputBuffer.size()) {
        FInputBuffer.clear();
        FInputStart = 0;
    }
    FInputBuffer.insert(FInputBuffer.end(), data, data + n);
}

void TIdTCPConnection::RemoveInput(size_t n) {
    if (n > FInputBuffer.size() - FInputStart) throw EIdNotEnoughDataInBuffer();
    FInputStart += n;
    if (FInputStart == FInputBuffer.size()) {
        FInputBuffer.clear();
        FInputStart = 0;
    } else if (FInputStart >= 65536 && FInputStart * 2 >= FInputBuffer.size()) {
        // Move the rest down once the consumed part dominates.
        FInputBuffer.erase(FInputBuffer.begin(),
                           FInputBuffer.begin() + static_cast<std::ptrdiff_t>(FInputStart));
        FInputStart = 0;
    }
}

// ----------------------------------------------------------------- waiting

namespace {

// When the window was last served from a wait on this thread.
thread_local uint64_t tLastServed = 0;

void ServeWindow() {
    tLastServed = GetTickCount64();
    TIdAntiFreezeBase::DoProcess(true);
}

}  // namespace

uint64_t TIdTCPConnection::DeadlineAfter(int AMSec) {
    return AMSec < 0 ? kNoDeadline : GetTickCount64() + static_cast<uint64_t>(AMSec);
}

uint64_t TIdTCPConnection::DeadlineFor(int ATimeout) const {
    if (ATimeout == IdTimeoutDefault) {
        if (FReplyDeadline != kNoDeadline) return FReplyDeadline;
        return FReadTimeout > 0 ? DeadlineAfter(FReadTimeout) : kNoDeadline;
    }
    return ATimeout < 0 ? kNoDeadline : DeadlineAfter(ATimeout);
}

int TIdTCPConnection::WakeHandle() {
    int h = FWakeHandle.load();
    if (h < 0) {
        h = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (h >= 0) FWakeHandle.store(h);
    }
    return h;
}

void TIdTCPConnection::DrainWake() {
    int h = FWakeHandle.load();
    if (h < 0) return;
    eventfd_t v;
    ::eventfd_read(h, &v);
}

void TIdTCPConnection::WakeUp() {
    // Only async-signal-safe calls here.
    int h = FWakeHandle.load();
    if (h >= 0) ::eventfd_write(h, 1);
}

void TIdTCPConnection::Cancel() {
    FCancelled.store(true);
    WakeUp();
}

bool TIdTCPConnection::CancelRequested() const {
    return FCancelled.load() || (FCancelParent && FCancelParent->CancelRequested());
}

void TIdTCPConnection::CheckCancel() {
    if (!CancelRequested()) return;
    DisconnectSocket();
    throw EIdAborted();
}

void TIdTCPConnection::RaiseTimedOut() {
    DisconnectSocket();
    TIdStack::RaiseSocketError(Id_WSAETIMEDOUT);
}

TIdTCPConnection::TWaitResult TIdTCPConnection::WaitFor(TIdSocketHandle& AHandle, short AEvents,
                                                        uint64_t ADeadline,
                                                        TIdStackSocketHandle AWatch) {
    return WaitOn(AHandle.Handle(), AEvents, ADeadline, AWatch, AHandle);
}

TIdTCPConnection::TWaitResult TIdTCPConnection::WaitOn(TIdStackSocketHandle s, short AEvents,
                                                       uint64_t ADeadline,
                                                       TIdStackSocketHandle AWatch,
                                                       const TIdSocketHandle& AGuard) {
    const TIdStackSocketHandle guarded = AGuard.Handle();
    // Made before the first look at the cancel flag, so that a Cancel from
    // another thread either is seen there or wakes the wait.
    const int wake = WakeHandle();
    const int parentWake = FCancelParent ? FCancelParent->WakeHandle() : -1;
    while (true) {
        CheckCancel();
        if (AGuard.Handle() != guarded || guarded == Id_INVALID_SOCKET) return wrClosed;
        int wait = -1;
        if (ADeadline != kNoDeadline) {
            uint64_t now = GetTickCount64();
            if (now >= ADeadline) return wrTimedOut;
            wait = static_cast<int>(std::min<uint64_t>(ADeadline - now, INT32_MAX));
        }
        const bool serve = TIdAntiFreezeBase::ShouldUse();
        if (serve) {
            int idle = std::max(1, GAntiFreeze->IdleTimeOut());
            // A peer that keeps the wait short but never done (a reply
            // dripped a byte at a time) must not starve the window either.
            const uint64_t since = GetTickCount64() - tLastServed;
            if (since >= static_cast<uint64_t>(idle)) {
                ServeWindow();
                continue;  // the handler may have cancelled or closed
            }
            const int due = idle - static_cast<int>(since);
            wait = wait < 0 ? due : std::min(wait, due);
        } else if (wake < 0 || (FCancelParent && parentWake < 0)) {
            // Without a wake-up descriptor a cancel is noticed between slices.
            wait = wait < 0 ? 250 : std::min(wait, 250);
        }
        pollfd fds[4];
        size_t n = 0;
        fds[n++] = {s, AEvents, 0};
        const size_t watchAt = n;
        if (AWatch != Id_INVALID_SOCKET) fds[n++] = {AWatch, POLLIN, 0};
        const size_t wakeAt = n;
        if (wake >= 0) fds[n++] = {wake, POLLIN, 0};
        if (parentWake >= 0) fds[n++] = {parentWake, POLLIN, 0};
        int r = GStack->WSPoll(fds, n, wait);
        if (r == Id_SOCKET_ERROR) TIdStack::RaiseSocketError(GStack->WSGetLastError());
        if (r > 0) {
            // Errors and hang-ups count as ready: the call that follows
            // reports them.
            if (fds[0].revents) return wrReady;
            if (AWatch != Id_INVALID_SOCKET && fds[watchAt].revents) return wrWatch;
            if (wake >= 0 && fds[wakeAt].revents) {
                DrainWake();
                if (!CancelRequested()) return wrWoken;
            }
            // The parent's wake-up stands for its cancel flag, tested at the
            // top; one without a cancel is spent here so it cannot spin us.
            if (parentWake >= 0 && fds[n - 1].revents && !CancelRequested())
                FCancelParent->DrainWake();
            continue;
        }
        // Nothing came within the slice: the window's turn comes at the top.
    }
}

// ----------------------------------------------------------------- reading

int64_t TIdTCPConnection::ReceiveFromStack(bool ARaise, uint64_t ADeadline, bool ARaiseOnTimeOut,
                                           void* ADest, int64_t ADestSize) {
    // A transfer whose data never has to be waited for notices a cancel
    // here.
    CheckCancel();
    CheckForDisconnect(ARaise);
    if (!FBinding.HandleAllocated() || ADestSize <= 0) return 0;
    size_t want = static_cast<size_t>(ADestSize);
    // Take what is already there without a wait of its own; wait only when
    // nothing is.
    int64_t n;
    int err;
    while (true) {
        short events = POLLIN;
        n = StackRecv(ADest, want, err, events);
        if (err != Id_WSAEWOULDBLOCK) break;
        TWaitResult w = WaitFor(FBinding, events, ADeadline);
        if (w == wrTimedOut) {
            if (ARaiseOnTimeOut) RaiseTimedOut();
            return 0;
        }
        if (w == wrClosed) {  // closed by a window handler meanwhile
            CheckForDisconnect(ARaise);
            return 0;
        }
    }
    if (n == 0) {
        FClosedGracefully = true;
    } else if (n == Id_SOCKET_ERROR) {
        if (err != Id_WSAESHUTDOWN) TIdStack::RaiseSocketError(err);
        DisconnectSocket();
        n = 0;
        if (InputBufferSize() == 0) TIdStack::RaiseSocketError(err);
    }
    if (n > 0) FilterASCII(ADest, n);
    CheckForDisconnect(ARaise);
    return n;
}

void TIdTCPConnection::FilterASCII(void* AData, int64_t ACount) const {
    if (!FASCIIFilter) return;
    auto* p = static_cast<unsigned char*>(AData);
    for (int64_t i = 0; i < ACount; ++i) p[i] &= 0x7F;
}

int64_t TIdTCPConnection::ReceivePending(void* ADest, int64_t ASize) {
    if (FHeld.Held || !FBinding.HandleAllocated() || ASize <= 0) return 0;
    int err = 0;
    short events = POLLIN;
    int64_t n;
    try {
        n = StackRecv(ADest, static_cast<size_t>(ASize), err, events);
    } catch (...) {
        FHeld.Held = true;
        FHeld.Failure = std::current_exception();
        return 0;
    }
    if (n > 0) {
        FilterASCII(ADest, n);
        return n;
    }
    if (err != Id_WSAEWOULDBLOCK) {
        FHeld.Held = true;
        FHeld.Count = n;
        FHeld.Error = err;
    }
    return 0;
}

int64_t TIdTCPConnection::ReadFromStack(bool ARaiseExceptionIfDisconnected, int ATimeOut,
                                        bool AUseBuffer, void* ADest, int64_t ADestSize) {
    if (!ADest) {
        if (FRecvBuffer.size() != static_cast<size_t>(FRecvBufferSize))
            FRecvBuffer.resize(static_cast<size_t>(FRecvBufferSize));
        ADest = FRecvBuffer.data();
        ADestSize = FRecvBufferSize;
    }
    int64_t n = ReceiveFromStack(ARaiseExceptionIfDisconnected, DeadlineFor(ATimeOut),
                                 ATimeOut == IdTimeoutDefault, ADest, ADestSize);
    if (n > 0) {
        if (AUseBuffer)
            AppendInput(static_cast<const char*>(ADest), static_cast<size_t>(n));
        else
            DoWork(wmRead, n);
    }
    return n;
}

std::string TIdTCPConnection::ReadLn(const std::string& ATerminator, int ATimeout) {
    return ReadLnUntil(ATerminator, DeadlineFor(ATimeout), ATimeout == IdTimeoutDefault);
}

std::string TIdTCPConnection::ReadLnUntil(const std::string& ATerminator, uint64_t ADeadline,
                                          bool ARaiseOnTimeOut) {
    const std::string term = ATerminator.empty() ? std::string("\n") : ATerminator;
    FReadLnTimedOut = false;
    size_t searchFrom = 0;
    size_t pos;
    if (FRecvBuffer.size() != static_cast<size_t>(FRecvBufferSize))
        FRecvBuffer.resize(static_cast<size_t>(FRecvBufferSize));
    while (true) {
        std::string_view data(InputData(), static_cast<size_t>(InputBufferSize()));
        pos = data.find(term, searchFrom);
        if (pos != std::string_view::npos) break;
        // A peer that never ends its line must not fill our memory.
        if (static_cast<int64_t>(data.size()) > FMaxLineLength)
            throw EIdReadLnMaxLineLengthExceeded();
        searchFrom = data.size() >= term.size() ? data.size() - term.size() + 1 : 0;
        CheckForDisconnect(true, true);
        int64_t n = ReceiveFromStack(true, ADeadline, ARaiseOnTimeOut, FRecvBuffer.data(),
                                     FRecvBufferSize);
        if (n == 0) {
            FReadLnTimedOut = true;
            return "";
        }
        AppendInput(FRecvBuffer.data(), static_cast<size_t>(n));
    }
    if (static_cast<int64_t>(pos) > FMaxLineLength) throw EIdReadLnMaxLineLengthExceeded();
    std::string line(InputData(), pos);
    RemoveInput(pos + term.size());
    if (ATerminator.empty() || ATerminator == "\n")
        if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

std::string TIdTCPConnection::ReadLnWait() {
    while (true) {
        std::string line = Trim(ReadLn());
        if (!line.empty()) return line;
    }
}

void TIdTCPConnection::ReadBuffer(void* ABuffer, int64_t AByteCount) {
    if (AByteCount <= 0) return;
    while (InputBufferSize() < AByteCount) {
        if (ReadFromStack(true, IdTimeoutDefault, true) == 0) CheckForDisconnect(true, true);
    }
    std::memcpy(ABuffer, InputData(), static_cast<size_t>(AByteCount));
    RemoveInput(static_cast<size_t>(AByteCount));
}

int32_t TIdTCPConnection::ReadInteger(bool AConvert) {
    uint32_t v = 0;
    ReadBuffer(&v, 4);
    return static_cast<int32_t>(AConvert ? ntohl(v) : v);
}

void TIdTCPConnection::ReadStream(TStream* AStream, int64_t AByteCount,
                                  bool AReadUntilDisconnect) {
    if (AByteCount == -1 && !AReadUntilDisconnect) AByteCount = ReadInteger();
    if (AByteCount >= 0) AStream->SetSize(AStream->Position() + AByteCount);
    BeginWork(wmRead, AReadUntilDisconnect ? 0 : std::max<int64_t>(AByteCount, 0));
    IdFinally end([&] {
        EndWork(wmRead);
        int64_t pos = AStream->Position();
        if (AStream->Size() > pos) AStream->SetSize(pos);
    });
    const bool bounded = AByteCount >= 0;
    int64_t remaining = AByteCount;
    StartSpeedWatch();

    // Bytes that arrived with earlier reads come first.
    int64_t take = InputBufferSize();
    if (bounded) take = std::min(take, remaining);
    if (take > 0) {
        AStream->WriteBuffer(InputData(), take);
        RemoveInput(static_cast<size_t>(take));
        DoWork(wmRead, take);
        if (bounded) remaining -= take;
    }

    if (FRecvBuffer.size() != static_cast<size_t>(FRecvBufferSize))
        FRecvBuffer.resize(static_cast<size_t>(FRecvBufferSize));
    while ((!bounded || remaining > 0) && Connected()) {
        int64_t want = FRecvBufferSize;
        if (bounded) want = std::min(want, remaining);
        // A peer that sends nothing for ReadTimeout ends the transfer.
        int64_t n = ReceiveFromStack(!AReadUntilDisconnect, DeadlineFor(IdTimeoutDefault), true,
                                     FRecvBuffer.data(), want);
        if (n <= 0) continue;  // the loop condition notices a close
        // TLS hands out one record (16 KiB) per read: the records that
        // have arrived meanwhile join the first, so that the destination
        // gets few large writes.
        while (FSSL && n < want) {
            int64_t more = ReceivePending(FRecvBuffer.data() + n, want - n);
            if (more <= 0) break;
            n += more;
        }
        AStream->WriteBuffer(FRecvBuffer.data(), n);
        DoWork(wmRead, n);
        if (bounded) remaining -= n;
        CheckSpeed(n);
    }
    if (bounded && remaining > 0 && !AReadUntilDisconnect) throw EIdConnClosedGracefully();
}

void TIdTCPConnection::StartSpeedWatch() {
    FSpeedStart = GetTickCount64();
    FSpeedBytes = 0;
}

// Each stretch of LowSpeedSeconds must have moved its share; a stretch
// that did starts the next one.
void TIdTCPConnection::CheckSpeed(int64_t AMoved) {
    if (FLowSpeedBytes <= 0 || FLowSpeedSeconds <= 0) return;
    FSpeedBytes += AMoved;
    const uint64_t now = GetTickCount64();
    const uint64_t period = static_cast<uint64_t>(FLowSpeedSeconds) * 1000;
    if (now - FSpeedStart < period) return;
    const int64_t needed = FLowSpeedBytes * static_cast<int64_t>((now - FSpeedStart) / 1000);
    if (FSpeedBytes < needed) {
        DisconnectSocket();
        throw EIdTransferTooSlow(FLowSpeedBytes, FLowSpeedSeconds);
    }
    FSpeedStart = now;
    FSpeedBytes = 0;
}

std::string TIdTCPConnection::CurrentReadBuffer() {
    if (Connected()) ReadFromStack(false);
    std::string s(InputData(), static_cast<size_t>(InputBufferSize()));
    RemoveInput(s.size());
    return s;
}

std::string TIdTCPConnection::AllData() {
    while (Connected()) ReadFromStack(false);
    std::string s(InputData(), static_cast<size_t>(InputBufferSize()));
    RemoveInput(s.size());
    return s;
}

// ----------------------------------------------------------------- writing

void TIdTCPConnection::Write(const std::string& AOut) {
    if (!AOut.empty()) WriteBuffer(AOut.data(), static_cast<int64_t>(AOut.size()));
}

void TIdTCPConnection::WriteLn(const std::string& AOut) { Write(AOut + "\r\n"); }

void TIdTCPConnection::WriteBuffer(const void* ABuffer, int64_t AByteCount, bool) {
    if (AByteCount <= 0) return;
    CheckForDisconnect(true, true);
    auto* p = static_cast<const char*>(ABuffer);
    int64_t done = 0;
    // The peer must take some bytes within ReadTimeout of the last ones.
    uint64_t deadline = DeadlineFor(IdTimeoutDefault);
    while (done < AByteCount) {
        CheckCancel();
        if (!FBinding.HandleAllocated()) CheckForDisconnect(true, true);
        int err = 0;
        short events = POLLOUT;
        int64_t n = StackSend(p + done, static_cast<size_t>(AByteCount - done), err, events);
        if (err == Id_WSAEWOULDBLOCK) {
            // The peer does not read: wait, serving the window, until it
            // does, the time-out runs out or the wait is cancelled.
            switch (WaitFor(FBinding, events, deadline)) {
                case wrTimedOut: RaiseTimedOut();
                case wrClosed: CheckForDisconnect(true, true); break;
                default: break;
            }
            continue;
        }
        TIdAntiFreezeBase::DoProcess(false);
        if (n == 0) {
            FClosedGracefully = true;
            CheckForDisconnect(true, true);
        } else if (n == Id_SOCKET_ERROR) {
            if (err == Id_WSAESHUTDOWN) DisconnectSocket();
            TIdStack::RaiseSocketError(err);
        }
        DoWork(wmWrite, n);
        done += n;
        deadline = DeadlineFor(IdTimeoutDefault);
    }
}

bool TIdTCPConnection::WriteNow(const std::string& AOut) {
    if (AOut.empty() || !FBinding.HandleAllocated()) return AOut.empty();
    int err = 0;
    short events = 0;
    try {
        return StackSend(AOut.data(), AOut.size(), err, events) ==
               static_cast<int64_t>(AOut.size());
    } catch (const EIdException&) {
        return false;
    }
}

int64_t TIdTCPConnection::StackRecv(void* ABuf, size_t ALen, int& AErr, short& AWait) {
    AErr = 0;
    if (FHeld.Held) {
        THeldReceive held = std::move(FHeld);
        FHeld = THeldReceive();
        if (held.Failure) std::rethrow_exception(held.Failure);
        AErr = held.Error;
        AWait = POLLIN;
        return held.Count;
    }
    if (FSSL) {
        int64_t n = FSSL->Read(ABuf, ALen, AWait);
        if (n < 0) AErr = Id_WSAEWOULDBLOCK;
        return n;
    }
    int64_t n = GStack->WSRecv(FBinding.Handle(), ABuf, ALen, true);
    if (n == Id_SOCKET_ERROR) AErr = GStack->WSGetLastError();
    AWait = POLLIN;
    return n;
}

int64_t TIdTCPConnection::StackSend(const void* ABuf, size_t ALen, int& AErr, short& AWait) {
    AErr = 0;
    if (FSSL) {
        int64_t n = FSSL->Write(ABuf, ALen, AWait);
        if (n < 0) AErr = Id_WSAEWOULDBLOCK;
        return n;
    }
    int64_t n = GStack->WSSend(FBinding.Handle(), ABuf, ALen, true);
    if (n == Id_SOCKET_ERROR) AErr = GStack->WSGetLastError();
    AWait = POLLOUT;
    return n;
}

// --------------------------------------------------------------------- TLS

void TIdTCPConnection::StartTLS(std::shared_ptr<TIdSSLContext> AContext,
                                const TIdTLSVerify& AVerify, int ATimeout,
                                ssl_session_st* AResume) {
    CheckForDisconnect(true, true);
    // Bytes already buffered would be plain text the server sent before
    // the handshake: nothing may come between its reply and the handshake.
    if (InputBufferSize() > 0) {
        DisconnectSocket();
        throw EIdTLSError("TLS handshake failed: unexpected data before the handshake");
    }
    try {
        FSSL = std::make_unique<TIdSSLSocket>(std::move(AContext), FBinding.Handle(), AVerify,
                                              AResume);
        const uint64_t deadline = ATimeout > 0 ? DeadlineAfter(ATimeout) : kNoDeadline;
        while (short events = FSSL->Handshake()) {
            switch (WaitFor(FBinding, events, deadline)) {
                case wrTimedOut: RaiseTimedOut();
                case wrClosed: throw EIdAborted();
                default: break;
            }
        }
        FSSL->VerifyPeer();
    } catch (...) {
        // Nothing more is said over a connection whose TLS failed.
        FSSL.reset();
        DisconnectSocket();
        throw;
    }
}

void TIdTCPConnection::CloseTLS(bool AWaitForPeer) {
    if (!FSSL || !FBinding.HandleAllocated()) return;
    const uint64_t deadline = DeadlineFor(IdTimeoutDefault);
    try {
        while (short events = FSSL->Shutdown())
            if (WaitFor(FBinding, events, deadline) != wrReady) return;
        if (!AWaitForPeer) return;
        // The peer may have sent records we never read (a session ticket on
        // a data connection that only sends). Closing with them unread
        // resets the connection, and the reset destroys whatever of our
        // data the peer has not read yet: the end of an upload. So the peer
        // closes first, within ReadTimeout; what it still says is dropped,
        // up to a limit (a peer that talks on for ever is simply closed).
        GStack->WSShutdown(FBinding.Handle(), SHUT_WR);
        char scratch[16384];
        int64_t budget = 1 << 20;
        while (FBinding.HandleAllocated() && !FClosedGracefully && budget > 0) {
            int64_t n = ReceiveFromStack(false, deadline, false, scratch, sizeof scratch);
            if (n <= 0) break;
            budget -= n;
        }
    } catch (const EIdException&) {
    }
}

void TIdTCPConnection::WriteInteger(int32_t AValue, bool AConvert) {
    uint32_t v = static_cast<uint32_t>(AValue);
    if (AConvert) v = htonl(v);
    WriteBuffer(&v, 4, true);
}

void TIdTCPConnection::WriteStream(TStream* AStream, bool AAll, bool AWriteByteCount) {
    if (AAll) AStream->SetPosition(0);
    int64_t remaining = AStream->Size() - AStream->Position();
    if (remaining < 0) remaining = 0;
    if (AWriteByteCount) WriteInteger(static_cast<int32_t>(remaining));
    BeginWork(wmWrite, remaining);
    IdFinally end([&] { EndWork(wmWrite); });
    std::vector<char> buffer(static_cast<size_t>(std::min<int64_t>(remaining, FSendBufferSize)));
    StartSpeedWatch();
    while (remaining > 0) {
        int64_t want = std::min<int64_t>(remaining, FSendBufferSize);
        int64_t n = AStream->Read(buffer.data(), want);
        if (n <= 0) throw EIdNoDataToRead();
        WriteBuffer(buffer.data(), n, true);
        remaining -= n;
        CheckSpeed(n);
    }
}

int64_t TIdTCPConnection::WriteFile(const std::string& AFile, bool) {
    auto stream = TIdFileStream::OpenRead(AFile);
    int64_t size = stream->Size();
    WriteStream(stream.get(), true, false);
    return size;
}

// --------------------------------------------------------- numbered replies

int16_t TIdTCPConnection::SendCmd(const std::string& AOut,
                                  const std::vector<int16_t>& AResponse) {
    if (!AOut.empty()) WriteLn(AOut);
    return GetResponse(AResponse);
}

std::string TIdTCPConnection::ReadReplyLine(int64_t& budget) {
    // ReadLnWait, with the blank lines it skips counted against the reply's
    // budget so that no peer can keep us reading one reply forever.
    while (true) {
        std::string line = ReadLn();
        budget -= static_cast<int64_t>(line.size()) + 1;
        if (budget < 0) throw EIdReplyTooLong();
        line = Trim(line);
        if (!line.empty()) return line;
    }
}

int16_t TIdTCPConnection::GetResponse(const std::vector<int16_t>& AAllowedResponses,
                                      int ATimeout) {
    // One deadline for the whole reply: a peer that drips it a byte at a
    // time cannot stretch the wait.
    const uint64_t outer = FReplyDeadline;  // a handler may read a reply inside another's wait
    FReplyDeadline = ATimeout == IdTimeoutDefault
                         ? (FReadTimeout > 0 ? DeadlineAfter(FReadTimeout) : kNoDeadline)
                         : (ATimeout < 0 ? kNoDeadline : DeadlineAfter(ATimeout));
    IdFinally restore([this, outer] { FReplyDeadline = outer; });
    FReplyLines.Clear();
    int64_t budget = FMaxLineLength;
    std::string line = ReadReplyLine(budget);
    FReplyLines.Add(line);
    if (line.size() > 3 && line[3] == '-') {
        const std::string term = line.substr(0, 3) + " ";
        do {
            line = ReadReplyLine(budget);
            FReplyLines.Add(line);
        } while (line.size() >= 4 && !SameText(line.substr(0, 4), term));
    }
    FResultNo = ReplyCodeOf(line);
    return CheckResponse(FResultNo, AAllowedResponses);
}

std::string IdMaskSecret(const std::string& Text, const std::string& Secret) {
    if (Secret.empty()) return Text;
    std::string out = Text;
    for (size_t at = out.find(Secret); at != std::string::npos; at = out.find(Secret, at + 3))
        out.replace(at, Secret.size(), "***");
    return out;
}

int16_t TIdTCPConnection::CheckResponse(int16_t AResponse,
                                        const std::vector<int16_t>& AAllowedResponses) {
    if (!AAllowedResponses.empty() &&
        std::find(AAllowedResponses.begin(), AAllowedResponses.end(), AResponse) ==
            AAllowedResponses.end()) {
        std::string last = FReplyLines.Count() > 0 ? FReplyLines[FReplyLines.Count() - 1] : "";
        throw EIdProtocolReplyError(AResponse, IdMaskSecret(last, FReplySecret));
    }
    return AResponse;
}

// -------------------------------------------------------------- TIdTCPClient

void TIdTCPClient::Connect() {
    if (FBinding.HandleAllocated()) throw EIdAlreadyConnected();
    ResetConnection();
    FBinding.AllocateSocket();
    try {
        if (!FBoundIP.empty()) FBinding.Bind(FBoundIP, 0);
        std::string ip;
        if (SameText(FHost, "LOCALHOST")) {
            ip = "127.0.0.1";
        } else if (TIdStack::IsIP(FHost)) {
            ip = FHost;
        } else {
            DoStatus(hsResolving, FHost);
            ip = Resolve(FHost);
        }
        if (!FUseNagle) GStack->CheckForSocketError(GStack->WSSetNoDelay(FBinding.Handle(), true));
        DoStatus(hsConnecting, ip);
        ConnectBinding(ip);
    } catch (...) {
        FBinding.CloseSocket();
        throw;
    }
    DoStatus(hsConnected);
    if (OnConnected) OnConnected(this);
}

namespace {

// A name look-up on a helper thread. The look-up of the system cannot be
// interrupted, so a wait that ends first leaves it to finish on its own;
// the last owner of the job frees it.
struct TResolveJob {
    std::string Host;
    std::string IP;
    int Error = 0;  // Winsock number; 0 = found
    int Done = -1;  // signalled when the look-up ended
    ~TResolveJob() {
        if (Done >= 0) ::close(Done);
    }
};

}  // namespace

std::string TIdTCPClient::Resolve(const std::string& AHost) {
    auto job = std::make_shared<TResolveJob>();
    job->Host = AHost;
    job->Done = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (job->Done < 0) return GStack->ResolveHost(AHost);
    try {
        std::thread([job] {
            job->Error = TIdStackWinsock::LookUpHost(job->Host, job->IP);
            ::eventfd_write(job->Done, 1);
        }).detach();
    } catch (const std::system_error&) {
        return GStack->ResolveHost(AHost);  // no thread to be had: wait here
    }
    // The look-up is part of connecting: the same limit, and a cancel or
    // a handler closing the connection ends it.
    const uint64_t deadline = FConnectTimeout > 0 ? DeadlineAfter(FConnectTimeout) : kNoDeadline;
    while (true) {
        TWaitResult w = WaitOn(job->Done, POLLIN, deadline, Id_INVALID_SOCKET, FBinding);
        if (w == wrReady) break;
        if (w == wrTimedOut) TIdStack::RaiseSocketError(Id_WSAETIMEDOUT);
        if (w == wrClosed) throw EIdAborted();
    }
    if (job->Error != 0) TIdStack::RaiseSocketError(job->Error);
    return job->IP;
}

void TIdTCPClient::ConnectBinding(const std::string& AIP) {
    // A non-blocking connect, so that the wait has a limit, serves the
    // window and can be cancelled.
    const TIdStackSocketHandle s = FBinding.Handle();
    GStack->CheckForSocketError(GStack->WSSetNonBlocking(s, true));
    if (GStack->WSConnect(s, AIP, FPort) == Id_SOCKET_ERROR) {
        int err = GStack->WSGetLastError();
        if (err != Id_WSAEINPROGRESS && err != Id_WSAEWOULDBLOCK) TIdStack::RaiseSocketError(err);
        const uint64_t deadline = FConnectTimeout > 0 ? DeadlineAfter(FConnectTimeout) : kNoDeadline;
        while (true) {
            TWaitResult w = WaitFor(FBinding, POLLOUT, deadline);
            if (w == wrReady) break;
            if (w == wrTimedOut) TIdStack::RaiseSocketError(Id_WSAETIMEDOUT);
            // The connection was closed by a window handler (Disconnect):
            // that is a cancel too.
            if (w == wrClosed) throw EIdAborted();
        }
        err = GStack->WSGetSocketError(s);
        if (err != 0) TIdStack::RaiseSocketError(err);
    }
    GStack->CheckForSocketError(GStack->WSSetNonBlocking(s, false));
    FBinding.UpdateBindingLocal();
    FBinding.UpdateBindingPeer();
}

}  // namespace corvaline
