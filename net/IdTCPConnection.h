// The blocking TCP connection: buffered reads, lines, streams, numbered
// replies, socket errors as exceptions, work (progress) events; and the TCP
// client that opens such a connection to a host.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "net/IdComponent.h"
#include "net/IdException.h"
#include "net/IdSSLOpenSSL.h"
#include "net/IdStackWinsock.h"
#include "platform/Classes.h"

namespace corvaline {

using TNotifyEvent = std::function<void(TComponent* Sender)>;

// One socket with its local and peer addresses.
class TIdSocketHandle {
public:
    TIdSocketHandle() = default;
    ~TIdSocketHandle();
    TIdSocketHandle(const TIdSocketHandle&) = delete;
    TIdSocketHandle& operator=(const TIdSocketHandle&) = delete;

    // Creates a stream socket; failure raises EIdInvalidSocket.
    void AllocateSocket();
    // Shuts down the sending direction and closes the socket.
    void CloseSocket();
    // Binds to ip:port (empty ip = any); failure raises EIdCouldNotBindSocket
    // when the address is in use, EIdSocketError otherwise.
    void Bind(const std::string& ip, int port);
    void Connect(const std::string& ip, int port);
    void Listen(int backlog);
    // Accepts a pending connection of listener into this handle.
    void Accept(TIdStackSocketHandle listener);
    void UpdateBindingLocal();
    void UpdateBindingPeer();
    void Reset();

    TIdStackSocketHandle Handle() const { return FHandle; }
    bool HandleAllocated() const { return FHandle != Id_INVALID_SOCKET; }
    const std::string& IP() const { return FIP; }
    int Port() const { return FPort; }
    const std::string& PeerIP() const { return FPeerIP; }
    int PeerPort() const { return FPeerPort; }

private:
    TIdStackSocketHandle FHandle = Id_INVALID_SOCKET;
    std::string FIP;
    int FPort = 0;
    std::string FPeerIP;
    int FPeerPort = 0;
};

// `Text` with every occurrence of `Secret` replaced by "***" (Text itself
// when Secret is empty).
std::string IdMaskSecret(const std::string& Text, const std::string& Secret);

class TIdTCPConnection : public TIdComponent {
public:
    explicit TIdTCPConnection(TComponent* AOwner = nullptr);
    ~TIdTCPConnection() override;

    // ---- properties
    TIdSocketHandle& Binding() { return FBinding; }
    int RecvBufferSize() const { return FRecvBufferSize; }
    void SetRecvBufferSize(int v);
    int SendBufferSize() const { return FSendBufferSize; }
    void SetSendBufferSize(int v);
    const TStringList& ReplyLines() const { return FReplyLines; }
    int16_t ResultNo() const { return FResultNo; }
    bool ClosedGracefully() const { return FClosedGracefully; }
    bool ReadLnTimedOut() const { return FReadLnTimedOut; }
    bool ASCIIFilter() const { return FASCIIFilter; }
    void SetASCIIFilter(bool v) { FASCIIFilter = v; }
    // The longest line ReadLn accepts, and the most text one reply may hold.
    int64_t MaxLineLength() const { return FMaxLineLength; }
    void SetMaxLineLength(int64_t v) { FMaxLineLength = v; }
    // Received bytes not yet consumed.
    int64_t InputBufferSize() const {
        return static_cast<int64_t>(FInputBuffer.size() - FInputStart);
    }
    // The longest wait, in milliseconds, for one whole reply or line, for
    // a peer to open or accept a connection, and for any byte to move in
    // either direction during a transfer; 0 = no limit. A wait that runs out
    // closes the connection and raises EIdSocketError 10060 ("Connection
    // timed out.").
    int ReadTimeout() const { return FReadTimeout; }
    void SetReadTimeout(int ms) { FReadTimeout = ms < 0 ? 0 : ms; }
    // The low-speed limit of a transfer (ReadStream, WriteStream), as
    // curl's --speed-limit and --speed-time: fewer than BytesPerSecond
    // bytes per second on average over any Seconds-long stretch of it
    // raise EIdTransferTooSlow and close the connection. A peer that sends
    // one byte now and then is thus ended even though it never stays
    // silent for ReadTimeout. 0 (the default) for either: no limit.
    void SetLowSpeedLimit(int64_t BytesPerSecond, int Seconds) {
        FLowSpeedBytes = BytesPerSecond < 0 ? 0 : BytesPerSecond;
        FLowSpeedSeconds = Seconds < 0 ? 0 : Seconds;
    }
    // A secret (the login password) that no reply quoted in an error
    // message shows: a server that echoes it gets "***" in its place.
    void SetReplySecret(const std::string& ASecret) { FReplySecret = ASecret; }
    int64_t LowSpeedBytes() const { return FLowSpeedBytes; }
    int LowSpeedSeconds() const { return FLowSpeedSeconds; }

    // Ends the wait that runs on this connection (or the next one, until the
    // connection is opened again) at once: the connection is closed and the
    // wait raises EIdAborted. Safe to call from a window handler inside the
    // anti-freeze, from another thread and from a signal handler.
    void Cancel();
    bool CancelRequested() const;
    // Waits of this connection also end when AParent is cancelled (a data
    // connection follows its control connection); null for none.
    void SetCancelParent(TIdTCPConnection* AParent) { FCancelParent = AParent; }

    TNotifyEvent OnDisconnected;

    // ---- TLS
    // Runs the client side of a TLS handshake on the open connection, at
    // most ATimeout milliseconds (0 = no limit) and cancellable, then checks
    // the server's certificate as AVerify asks. From then on every byte of
    // the connection goes through TLS, and closing it sends a close-notify.
    // With AResume the handshake offers that session. Any failure closes
    // the connection: EIdTLSError, EIdTLSVerifyError, 10060 for a handshake
    // that runs out of time, EIdAborted.
    void StartTLS(std::shared_ptr<TIdSSLContext> AContext, const TIdTLSVerify& AVerify,
                  int ATimeout, ssl_session_st* AResume = nullptr);
    bool TLSActive() const { return FSSL != nullptr; }
    // The TLS state of the open connection; null without TLS.
    const TIdSSLSocket* SSLSocket() const { return FSSL.get(); }
    // Sends the close-notify, waiting at most ReadTimeout for room in the
    // socket; with AWaitForPeer then waits (ReadTimeout from the last byte)
    // for the peer to close its side. Nothing without TLS. Errors are
    // ignored: the connection is closed next anyway.
    void CloseTLS(bool AWaitForPeer = false);

    // ---- state
    virtual bool Connected();
    virtual void Disconnect();
    void DisconnectSocket();
    void CheckForDisconnect(bool ARaiseExceptionIfDisconnected = true, bool AIgnoreBuffer = false);

    // ---- reading
    // One wait and one receive; with AUseBuffer the bytes go to the read
    // buffer, otherwise to ADest (default: the receive buffer) and OnWork
    // reports them. Returns the bytes received. Time-outs here and in
    // ReadLn: IdTimeoutDefault waits at most ReadTimeout and then raises
    // (see there); a time-out of 0 or more returns 0 (ReadLn: the empty
    // text, with ReadLnTimedOut set) when it runs out; IdTimeoutInfinite
    // waits without limit.
    int64_t ReadFromStack(bool ARaiseExceptionIfDisconnected = true,
                          int ATimeOut = IdTimeoutDefault, bool AUseBuffer = true,
                          void* ADest = nullptr, int64_t ADestSize = 0);
    // One line; the time-out covers the whole line.
    std::string ReadLn(const std::string& ATerminator = "\n", int ATimeout = IdTimeoutDefault);
    std::string ReadLnWait();
    void ReadBuffer(void* ABuffer, int64_t AByteCount);
    int32_t ReadInteger(bool AConvert = true);
    // Receives AByteCount bytes into AStream; -1 reads the count first as a
    // 4-byte integer, unless AReadUntilDisconnect, which reads until the
    // peer closes.
    void ReadStream(TStream* AStream, int64_t AByteCount = -1, bool AReadUntilDisconnect = false);
    std::string CurrentReadBuffer();
    std::string AllData();

    // ---- writing
    void Write(const std::string& AOut);
    void WriteLn(const std::string& AOut = "");
    void WriteBuffer(const void* ABuffer, int64_t AByteCount, bool AWriteNow = false);
    void WriteInteger(int32_t AValue, bool AConvert = true);
    void WriteStream(TStream* AStream, bool AAll = true, bool AWriteByteCount = false);
    int64_t WriteFile(const std::string& AFile, bool AEnableTransferFile = false);

    // ---- numbered replies
    int16_t SendCmd(const std::string& AOut, const std::vector<int16_t>& AResponse = {});
    // Reads one whole reply within ATimeout (IdTimeoutDefault: ReadTimeout).
    int16_t GetResponse(const std::vector<int16_t>& AAllowedResponses,
                        int ATimeout = IdTimeoutDefault);
    int16_t CheckResponse(int16_t AResponse, const std::vector<int16_t>& AAllowedResponses);

    // Sends AOut at once if the socket takes all of it without waiting;
    // false (nothing or part sent) otherwise. For requests that must not
    // block, such as an abort sent from a window handler.
    bool WriteNow(const std::string& AOut);

protected:
    // Milliseconds of the monotonic clock; kNoDeadline = no limit.
    static constexpr uint64_t kNoDeadline = UINT64_MAX;
    static uint64_t DeadlineAfter(int AMSec);
    // The deadline a time-out argument of ReadFromStack/ReadLn stands for.
    uint64_t DeadlineFor(int ATimeout) const;

    enum TWaitResult : uint8_t { wrReady, wrTimedOut, wrWatch, wrClosed, wrWoken };
    // Waits until s is ready for AEvents (POLLIN, POLLOUT), AWatch is
    // readable, or ADeadline passes. With an active anti-freeze no single
    // wait is longer than its idle time-out and the window is served
    // between them. wrClosed: a handler closed the socket meanwhile
    // (AHandle no longer holds s); wrWoken: the wake-up signal came without
    // a cancel (AbortListen). A cancel closes the connection and raises
    // EIdAborted.
    TWaitResult WaitFor(TIdSocketHandle& AHandle, short AEvents, uint64_t ADeadline,
                        TIdStackSocketHandle AWatch = Id_INVALID_SOCKET);
    // The same for any descriptor s, while AGuard keeps the socket it held
    // at the start (else wrClosed).
    TWaitResult WaitOn(TIdStackSocketHandle s, short AEvents, uint64_t ADeadline,
                       TIdStackSocketHandle AWatch, const TIdSocketHandle& AGuard);
    // When a cancel was requested: closes the connection, raises EIdAborted.
    void CheckCancel();
    // Closes the connection and raises EIdSocketError 10060.
    [[noreturn]] void RaiseTimedOut();
    // Rouses a wait of this connection without cancelling it.
    void WakeUp();
    // Clears the socket state, the read buffer, the closed flag and a
    // cancel request.
    void ResetConnection();
    // One receive into ADest (no work event, no buffering), waiting at most
    // until ADeadline; at the deadline raises 10060 when ARaiseOnTimeOut,
    // else returns 0.
    int64_t ReceiveFromStack(bool ARaise, uint64_t ADeadline, bool ARaiseOnTimeOut,
                             void* ADest, int64_t ADestSize);

    TIdSocketHandle FBinding;

private:
    const char* InputData() const { return FInputBuffer.data() + FInputStart; }
    void AppendInput(const char* data, size_t n);
    void RemoveInput(size_t n);
    std::string ReadReplyLine(int64_t& budget);
    std::string ReadLnUntil(const std::string& ATerminator, uint64_t ADeadline, bool ARaiseOnTimeOut);
    // One receive or send that does not wait, through TLS when it is on:
    // the byte count (0: the peer closed), or -1 with AErr the Winsock
    // error; for the would-block error AWait holds the events to wait for.
    // A receive first gives the outcome ReceivePending held back.
    int64_t StackRecv(void* ABuf, size_t ALen, int& AErr, short& AWait);
    // Up to ASize more bytes that have arrived already, without waiting;
    // 0 when none have. An end or failure met here is held back for the
    // next receive, so that the bytes before it are delivered first.
    int64_t ReceivePending(void* ADest, int64_t ASize);
    void FilterASCII(void* AData, int64_t ACount) const;
    int64_t StackSend(const void* ABuf, size_t ALen, int& AErr, short& AWait);
    // The wake-up descriptor, made on first use; -1 when none could be.
    int WakeHandle();
    void DrainWake();

    std::vector<char> FInputBuffer;
    size_t FInputStart = 0;
    std::vector<char> FRecvBuffer;
    int FRecvBufferSize;
    int FSendBufferSize;
    TStringList FReplyLines;
    int16_t FResultNo = 0;
    bool FClosedGracefully = false;
    bool FReadLnTimedOut = false;
    bool FASCIIFilter = false;
    int64_t FMaxLineLength;
    int FReadTimeout = 60000;
    std::string FReplySecret;
    int64_t FLowSpeedBytes = 0;
    int FLowSpeedSeconds = 0;
    // The stretch the low-speed limit measures: when it began (ms) and the
    // bytes moved since.
    uint64_t FSpeedStart = 0;
    int64_t FSpeedBytes = 0;
    void StartSpeedWatch();
    void CheckSpeed(int64_t AMoved);
    // The deadline of the reply being read (GetResponse), else kNoDeadline.
    uint64_t FReplyDeadline = kNoDeadline;
    std::atomic<bool> FCancelled{false};
    std::atomic<int> FWakeHandle{-1};
    TIdTCPConnection* FCancelParent = nullptr;
    std::unique_ptr<TIdSSLSocket> FSSL;
    // The outcome of a receive that ReceivePending held back: a count of
    // 0 or -1 with its error, or a failure to raise.
    struct THeldReceive {
        bool Held = false;
        int64_t Count = 0;
        int Error = 0;
        std::exception_ptr Failure;
    } FHeld;
};

class TIdTCPClient : public TIdTCPConnection {
public:
    explicit TIdTCPClient(TComponent* AOwner = nullptr) : TIdTCPConnection(AOwner) {}

    const std::string& Host() const { return FHost; }
    void SetHost(const std::string& v) { FHost = v; }
    int Port() const { return FPort; }
    void SetPort(int v) { FPort = v; }
    const std::string& BoundIP() const { return FBoundIP; }
    void SetBoundIP(const std::string& v) { FBoundIP = v; }
    bool UseNagle() const { return FUseNagle; }
    void SetUseNagle(bool v) { FUseNagle = v; }
    // The longest wait, in milliseconds, for the peer to accept Connect;
    // 0 = no limit. When it runs out Connect raises EIdSocketError 10060.
    int ConnectTimeout() const { return FConnectTimeout; }
    void SetConnectTimeout(int ms) { FConnectTimeout = ms < 0 ? 0 : ms; }

    TNotifyEvent OnConnected;

    // Opens the connection to Host:Port, waiting at most ConnectTimeout.
    virtual void Connect();

protected:
    // Looks the host name up within ConnectTimeout, cancellable.
    std::string Resolve(const std::string& AHost);
    void ConnectBinding(const std::string& AIP);

    std::string FHost;
    int FPort = 0;
    std::string FBoundIP;
    bool FUseNagle = true;
    int FConnectTimeout = 30000;
};

// Default sizes of one receive and of one send chunk of a stream transfer.
constexpr int IdDefaultBufferSize = 262144;
// Default longest line and reply.
constexpr int64_t IdDefaultMaxLineLength = 1 << 20;

}  // namespace corvaline
