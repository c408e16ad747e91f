// The blocking TCP connection: buffered reads, lines, streams, numbered
// replies, socket errors as exceptions, work (progress) events; and the TCP
// client that opens such a connection to a host.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "net/IdComponent.h"
#include "net/IdException.h"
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

    TNotifyEvent OnDisconnected;

    // ---- state
    virtual bool Connected();
    virtual void Disconnect();
    void DisconnectSocket();
    void CheckForDisconnect(bool ARaiseExceptionIfDisconnected = true, bool AIgnoreBuffer = false);

    // ---- reading
    // One wait (at most ATimeOut ms) and one receive; with AUseBuffer the
    // bytes go to the read buffer, otherwise to ADest (default: the receive
    // buffer) and OnWork reports them. Returns the bytes received.
    int64_t ReadFromStack(bool ARaiseExceptionIfDisconnected = true,
                          int ATimeOut = IdTimeoutInfinite, bool AUseBuffer = true,
                          void* ADest = nullptr, int64_t ADestSize = 0);
    std::string ReadLn(const std::string& ATerminator = "\n", int ATimeout = IdTimeoutInfinite);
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
    int16_t GetResponse(const std::vector<int16_t>& AAllowedResponses);
    int16_t CheckResponse(int16_t AResponse, const std::vector<int16_t>& AAllowedResponses);

protected:
    // Waits until the socket is readable; the anti-freeze serves the window
    // while it waits. A socket that is not open raises
    // EIdConnClosedGracefully.
    bool Readable(int AMSec);
    // Clears the socket state, the read buffer and the closed flag.
    void ResetConnection();
    // One receive into ADest (no work event, no buffering).
    int64_t ReceiveFromStack(bool ARaise, int ATimeOut, void* ADest, int64_t ADestSize);

    TIdSocketHandle FBinding;

private:
    const char* InputData() const { return FInputBuffer.data() + FInputStart; }
    void AppendInput(const char* data, size_t n);
    void RemoveInput(size_t n);
    std::string ReadReplyLine(int64_t& budget);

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

    TNotifyEvent OnConnected;

    // Opens the connection to Host:Port.
    virtual void Connect();

protected:
    std::string FHost;
    int FPort = 0;
    std::string FBoundIP;
    bool FUseNagle = true;
};

// Default sizes of one receive and of one send chunk of a stream transfer.
constexpr int IdDefaultBufferSize = 262144;
// Default longest line and reply.
constexpr int64_t IdDefaultMaxLineLength = 1 << 20;

}  // namespace corvaline
