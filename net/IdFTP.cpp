#include "net/IdFTP.h"

#include <algorithm>
#include <functional>

#include "net/IdFileStream.h"
#include "net/IdFinally.h"
#include "net/IdSimpleServer.h"

namespace corvaline {

namespace {

const std::vector<int16_t> kTransferStarted = {125, 150};
const std::vector<int16_t> kPassiveUploadStarted = {110, 125, 150};
const std::vector<int16_t> kTransferEnded = {225, 226, 250, 426};
// How long an aborted transfer waits for the server to confirm the abort.
constexpr int kAbortReplyWait = 3000;

bool ParseByte(const std::string& text, int& value) {
    std::string t = Trim(text);
    if (t.empty() || t.size() > 3) return false;
    value = 0;
    for (char c : t) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    return value <= 255;
}

// A line break inside an argument would smuggle further commands to the
// server (a percent-decoded "%0d%0a" in a name, say).
const std::string& CommandArgument(const std::string& text) {
    if (text.find_first_of("\r\n") != std::string::npos)
        throw EIdException("Line breaks are not allowed in FTP command arguments.");
    return text;
}

}  // namespace

void IdFTPParsePassiveReply(const std::string& ALine, std::string& AIP, int& APort) {
    std::string s = Trim(ALine);
    size_t open = s.find('(');
    size_t close = s.find(')');
    std::string address;
    if (open != std::string::npos && close != std::string::npos) {
        if (close > open) address = s.substr(open + 1, close - open - 1);
    } else {
        size_t space = s.rfind(' ');
        address = space == std::string::npos ? s : s.substr(space + 1);
    }
    int fields[6];
    size_t start = 0;
    for (int i = 0; i < 6; ++i) {
        size_t comma = address.find(',', start);
        if ((i < 5 && comma == std::string::npos) || (i == 5 && comma != std::string::npos) ||
            !ParseByte(address.substr(start, comma == std::string::npos ? std::string::npos
                                                                        : comma - start),
                       fields[i]))
            throw EIdFTPInvalidPassiveReply("Invalid passive mode reply: " + s);
        start = comma + 1;
    }
    AIP = std::to_string(fields[0]) + "." + std::to_string(fields[1]) + "." +
          std::to_string(fields[2]) + "." + std::to_string(fields[3]);
    APort = fields[4] * 256 + fields[5];
    if (APort == 0) throw EIdFTPInvalidPassiveReply("Invalid passive mode reply: " + s);
}

TIdFTP::TIdFTP(TComponent* AOwner) : TIdTCPClient(AOwner) { FPort = 21; }

TIdFTP::~TIdFTP() = default;

// ------------------------------------------------------------------ session

void TIdFTP::Connect(bool AAutoLogin) {
    TIdTCPClient::Connect();
    // A new session tries passive mode afresh.
    FPassiveFailed = false;
    FUsedActive = false;
    FDataProtected = false;
    FTLSFingerprint.clear();
    try {
        GetResponse({220});
        NegotiateTLS();
        if (AAutoLogin) {
            // A server that is content with the user name answers 230 at once.
            if (SendCmd("user " + CommandArgument(FUser), {230, 331}) == 331)
                SendCmd("pass " + CommandArgument(FPassword), {230});
            if (TLSActive()) {
                // Every data connection of the session is encrypted too.
                SendCmd("PBSZ 0", {200});
                if (SendCmd("PROT P") != 200)
                    throw EIdTLSError("The server refuses to encrypt the data connections: " +
                                      ReplyLines()[ReplyLines().Count() - 1]);
                FDataProtected = true;
            }
            SendTransferType();
            if (SendCmd("syst", {200, 215, 500}) == 500) {
                FSystemDesc = "Unknown";
            } else {
                const std::string& last = ReplyLines()[ReplyLines().Count() - 1];
                FSystemDesc = last.size() > 3 ? last.substr(3) : "";
            }
        }
    } catch (...) {
        try {
            Disconnect();
        } catch (...) {
        }
        throw;
    }
}

// -------------------------------------------------------------------- TLS

TIdTLSVerify TIdFTP::TLSVerify() const {
    TIdTLSVerify v;
    v.Host = FTLSHost.empty() ? FHost : FTLSHost;
    v.CAFile = FTLSCAFile;
    v.Pinned = FTLSPinned;
    return v;
}

std::string TIdFTP::TLSVersion() const {
    return SSLSocket() ? SSLSocket()->Version() : std::string();
}

void TIdFTP::NegotiateTLS() {
    if (FTLSPolicy == tpOff) return;
    // The trust store is loaded once per session; a bad CA file fails here,
    // before anything is sent.
    FSSLContext = std::make_shared<TIdSSLContext>(FTLSCAFile);
    if (SendCmd("AUTH TLS") != 234) {
        if (FTLSPolicy == tpRequired)
            throw EIdFTPTLSRequired(ReplyLines()[ReplyLines().Count() - 1]);
        FSSLContext.reset();
        return;  // tpAuto: the plain protocol
    }
    // The handshake is part of connecting: it has the connect time-out.
    try {
        StartTLS(FSSLContext, TLSVerify(), ConnectTimeout());
    } catch (const EIdTLSVerifyError& e) {
        FTLSFingerprint = e.Fingerprint;
        throw;
    }
    FTLSFingerprint = SSLSocket()->PeerFingerprint();
}

void TIdFTP::ProtectDataChannel(TIdTCPConnection& AChannel) {
    FDataTLSResumed = false;
    if (!FDataProtected || !SSLSocket()) return;
    // Servers commonly accept a data connection only when it resumes the
    // control connection's session: it proves the same client opened it.
    TIdSSLSession session(SSLSocket()->Session());
    int limit = ConnectTimeout();
    if (ReadTimeout() > 0 && (limit == 0 || ReadTimeout() < limit)) limit = ReadTimeout();
    AChannel.StartTLS(FSSLContext, TLSVerify(), limit, session.get());
    FDataTLSResumed = AChannel.SSLSocket()->SessionReused();
}

void TIdFTP::Quit() {
    if (Connected()) {
        // The farewell is not answered, and it is not waited for either: a
        // server that no longer reads (or a connection that broke) is
        // simply closed.
        WriteNow("Quit\r\n");
    }
    Disconnect();
}

void TIdFTP::Abort() {
    if (FDataChannel && FInDataPhase) {
        // Data is moving: the server is told, the data connection closed,
        // and the transfer reads how the server ended it.
        if (Connected()) WriteNow("ABOR\r\n");
        FAborted = true;
        FDataChannel->Cancel();
        FDataChannel->Disconnect();
        return;
    }
    // Any other wait (a second Abort during the confirmation too) ends at
    // once; the data connection, if any, follows its control connection.
    Cancel();
}

int64_t TIdFTP::Size(const std::string& AFileName) {
    int16_t code = SendCmd("SIZE " + CommandArgument(AFileName));
    if (code >= 500 && code <= 599) return -1;
    CheckResponse(code, {213});
    const std::string& last = ReplyLines()[ReplyLines().Count() - 1];
    // "213 <digits>"; anything else is a size we do not know.
    std::string digits = Trim(last.size() > 3 ? last.substr(3) : "");
    if (digits.empty() || digits.size() > 18 ||
        digits.find_first_not_of("0123456789") != std::string::npos)
        return -1;
    return std::stoll(digits);
}

void TIdFTP::Rename(const std::string& AFrom, const std::string& ATo) {
    CommandArgument(AFrom);
    CommandArgument(ATo);
    SendCmd("RNFR " + AFrom, {350});
    SendCmd("RNTO " + ATo, {250, 200});
}

void TIdFTP::SetTransferType(TIdFTPTransferType v) {
    if (v == FTransferType || FDataChannel) return;
    FTransferType = v;
    if (Connected()) SendTransferType();
}

void TIdFTP::SendTransferType() {
    SendCmd(std::string("type ") + (FTransferType == ftBinary ? "I" : "A"), {200});
}

// ---------------------------------------------------------- data addresses

void TIdFTP::SendPort(int APort) {
    std::string address = FBinding.IP();
    std::replace(address.begin(), address.end(), '.', ',');
    SendCmd("PORT " + address + "," + std::to_string(APort / 256) + "," +
                std::to_string(APort % 256),
            {200});
}

void TIdFTP::SendPassive(std::string& AIP, int& APort) {
    SendCmd("PASV", {227});
    IdFTPParsePassiveReply(ReplyLines()[ReplyLines().Count() - 1], AIP, APort);
}

void TIdFTP::FinalReply() {
    // After an abort the confirmation is awaited only briefly: the user
    // asked to stop.
    const int wait = !FAborted              ? IdTimeoutDefault
                     : ReadTimeout() > 0 ? std::min(ReadTimeout(), kAbortReplyWait)
                                         : kAbortReplyWait;
    try {
        // After an abort the server may have ended the transfer on the
        // closed data connection before it read ABOR, which then finds no
        // transfer (225).
        if (GetResponse(kTransferEnded, wait) == 426)
            GetResponse(FAborted ? std::vector<int16_t>{225, 226} : std::vector<int16_t>{226},
                        wait);
    } catch (const EIdSocketError& e) {
        if (FAborted && e.LastError == Id_WSAETIMEDOUT) throw EIdAborted();
        throw;
    }
}

int64_t TIdFTP::AnnouncedSize() const {
    // "150 Opening BINARY mode data connection for x (1234 bytes)."
    if (ReplyLines().Count() == 0) return -1;
    const std::string& line = ReplyLines()[ReplyLines().Count() - 1];
    size_t open = line.rfind('(');
    if (open == std::string::npos) return -1;
    size_t i = open + 1, start = i;
    while (i < line.size() && line[i] >= '0' && line[i] <= '9') ++i;
    if (i == start || i - start > 18) return -1;
    std::string rest = line.substr(i);
    if (!SameText(Trim(rest).substr(0, 6), "bytes)")) return -1;
    return std::stoll(line.substr(start, i - start));
}

void TIdFTP::PrepareDataChannel(TIdTCPConnection* AChannel) {
    // The data connection keeps the control connection's limits and ends
    // with it when that is cancelled.
    AChannel->SetReadTimeout(ReadTimeout());
    AChannel->SetLowSpeedLimit(LowSpeedBytes(), LowSpeedSeconds());
    AChannel->SetCancelParent(this);
    if (auto* client = dynamic_cast<TIdTCPClient*>(AChannel)) {
        // Opening it is a wait for the peer like accepting one: bounded by
        // both limits.
        int limit = ConnectTimeout();
        if (ReadTimeout() > 0 && (limit == 0 || ReadTimeout() < limit)) limit = ReadTimeout();
        client->SetConnectTimeout(limit);
    }
    AChannel->OnWork = OnWork;
    AChannel->OnWorkBegin = OnWorkBegin;
    AChannel->OnWorkEnd = OnWorkEnd;
    // The transfer moves data in chunks of the control connection's sizes.
    AChannel->SetRecvBufferSize(RecvBufferSize());
    AChannel->SetSendBufferSize(SendBufferSize());
    FDataChannel = AChannel;
}

bool TIdFTP::AcceptDataConnection(TIdSimpleServer& AServer) {
    // The server reports on the control connection when it cannot connect;
    // that ends the wait instead of leaving us waiting for ever.
    AServer.SetAbortWatch(FBinding.Handle());
    if (InputBufferSize() > 0 &&
        GStack->WSWaitReadable(AServer.ListenHandle().Handle(), 100) <= 0)
        return false;
    return AServer.Listen();
}

// ---------------------------------------------------------------- transfers

std::unique_ptr<TIdTCPClient> TIdFTP::OpenPassive(const std::string& ACommand, bool AUpload) {
    std::string ip;
    int port = 0;
    try {
        SendPassive(ip, port);
    } catch (const EIdProtocolReplyError&) {
        if (!FPassiveFallback) throw;
        return nullptr;
    } catch (const EIdFTPInvalidPassiveReply&) {
        if (!FPassiveFallback) throw;
        return nullptr;
    }
    auto client = std::make_unique<TIdTCPClient>();
    PrepareDataChannel(client.get());
    // The data goes where the control connection goes, whatever host the
    // reply names: a hostile or confused server must not send our upload
    // to another host, nor have us fetch from one.
    client->SetHost(FBinding.PeerIP());
    client->SetPort(port);
    try {
        // Opened before the command is sent, so that a failure leaves no
        // command pending and the transfer can still be made actively.
        client->Connect();
    } catch (const EIdAborted&) {
        FDataChannel = nullptr;
        throw;
    } catch (const EIdSocketError&) {
        FDataChannel = nullptr;
        if (!FPassiveFallback) throw;
        return nullptr;
    }
    try {
        SendCmd(ACommand, AUpload ? kPassiveUploadStarted : kTransferStarted);
    } catch (...) {
        FDataChannel = nullptr;
        throw;
    }
    return client;
}

std::unique_ptr<TIdSimpleServer> TIdFTP::OpenActive(const std::string& ACommand) {
    auto server = std::make_unique<TIdSimpleServer>();
    // Should this fail, Transfer forgets the data channel on its way out.
    PrepareDataChannel(server.get());
    server->SetBoundIP(FBinding.IP());
    server->SetBoundPort(0);
    // Only the server may bring the data (or take ours).
    server->SetAllowedPeerIP(FBinding.PeerIP());
    server->BeginListen();
    SendPort(server->ListenHandle().Port());
    SendCmd(ACommand, kTransferStarted);
    if (!AcceptDataConnection(*server)) {
        FinalReply();
        if (server->AbortRequested()) return nullptr;
        throw EIdException("The server did not open the data connection.");
    }
    return server;
}

void TIdFTP::Transfer(const std::string& ACommand, bool AUpload,
                      const std::function<void(TIdTCPConnection&)>& AData) {
    FAborted = false;
    FInDataPhase = false;
    std::unique_ptr<TIdTCPConnection> channel;
    IdFinally release([this] {
        FDataChannel = nullptr;
        FInDataPhase = false;
    });
    if (FPassive && !FPassiveFailed) {
        FUsedActive = false;
        channel = OpenPassive(ACommand, AUpload);
        // Passive mode does not work with this server (or the way to it):
        // the rest of the session uses active mode.
        if (!channel) FPassiveFailed = true;
    }
    if (!channel) {
        FUsedActive = true;
        channel = OpenActive(ACommand);
        if (!channel) return;  // aborted while waiting; the server confirmed
    }
    ProtectDataChannel(*channel);
    // Errors of the data phase after Abort are the abort itself: the
    // server's final reply tells how the transfer ended.
    FInDataPhase = true;
    try {
        AData(*channel);
    } catch (const EIdSocketError& e) {
        // The data socket was taken away under the transfer.
        if (!FAborted && e.LastError != Id_WSAENOTSOCK) throw;
    } catch (const EIdFTPTransferTooLarge&) {
        // The peer is still sending (or not reading): neither connection
        // is at a reply boundary any more.
        channel->Disconnect();
        DisconnectSocket();
        throw;
    } catch (const EIdTransferTooSlow&) {
        channel->Disconnect();
        DisconnectSocket();
        throw;
    } catch (const EIdException&) {
        if (!FAborted) throw;
    } catch (...) {
        // The caller's own refusal (OnDownloadSize, the destination).
        channel->Disconnect();
        DisconnectSocket();
        throw;
    }
    FInDataPhase = false;
    // Closing the data connection tells the server that an upload is
    // complete; with TLS the close-notify says that nothing was cut.
    if (!FAborted) channel->CloseTLS(true);
    channel->Disconnect();
    FinalReply();
}

namespace {

// The destination of a download, refusing the first byte past its limit.
class TBoundedStream : public TStream {
public:
    TBoundedStream(TStream& ADest, int64_t ALimit, bool AAnnounced)
        : FDest(ADest), FLimit(ALimit), FAnnounced(AAnnounced) {}
    int64_t Read(void* Buffer, int64_t Count) override { return FDest.Read(Buffer, Count); }
    int64_t Write(const void* Buffer, int64_t Count) override {
        if (FLimit >= 0 && Count > FLimit - FWritten) throw EIdFTPTransferTooLarge(FLimit, FAnnounced);
        const int64_t n = FDest.Write(Buffer, Count);
        if (n > 0) FWritten += n;
        return n;
    }
    int64_t Seek(int64_t Offset, TSeekOrigin Origin) override { return FDest.Seek(Offset, Origin); }
    void SetSize(int64_t NewSize) override { FDest.SetSize(NewSize); }
    int64_t GetSize() override { return FDest.GetSize(); }

private:
    TStream& FDest;
    int64_t FLimit;
    bool FAnnounced;
    int64_t FWritten = 0;
};

}  // namespace

void TIdFTP::InternalGet(const std::string& ACommand, TStream* ADest, int64_t AExpected) {
    int64_t expected = -1;
    int64_t received = 0;
    Transfer(ACommand, false, [&](TIdTCPConnection& c) {
        if (FTransferType == ftBinary) {
            // The 150 reply's count is about this very transfer.
            int64_t announced = AnnouncedSize();
            expected = announced >= 0 ? announced : AExpected;
        }
        if (OnDownloadSize) OnDownloadSize(expected);
        const int64_t start = ADest->Position();
        // No more than announced, or than the caller's limit.
        const int64_t limit = expected >= 0 ? expected : FMaxDownloadSize > 0 ? FMaxDownloadSize : -1;
        TBoundedStream bounded(*ADest, limit, expected >= 0);
        // The work bracket announces the size the gauge runs to.
        c.BeginWork(wmRead, std::max<int64_t>(expected, 0));
        IdFinally end([&] {
            received = ADest->Position() - start;
            c.EndWork(wmRead);
        });
        c.ReadStream(&bounded, -1, true);
    });
    // The server may call a transfer complete that the data connection cut
    // short; the byte count tells.
    if (!FAborted && expected >= 0 && received < expected)
        throw EIdFTPTransferIncomplete(received, expected);
}

void TIdFTP::InternalPut(const std::string& ACommand, TStream* ASource) {
    // Active uploads send the whole stream, passive ones from its position.
    Transfer(ACommand, true, [this, ASource](TIdTCPConnection& c) {
        c.WriteStream(ASource, FUsedActive, false);
    });
}

void TIdFTP::Get(const std::string& ASourceFile, TStream* ADest) {
    CommandArgument(ASourceFile);
    // The size lets the gauge follow the download and tells a cut one. A
    // byte count means little in ASCII mode, where line ends change it.
    int64_t expected = -1;
    if (FTransferType == ftBinary) {
        try {
            expected = Size(ASourceFile);
        } catch (const EIdProtocolReplyError&) {
        }
    }
    InternalGet("retr " + ASourceFile, ADest, expected);
}

void TIdFTP::Get(const std::string& ASourceFile, const std::string& ADestFile,
                 bool ACanOverwrite) {
    CommandArgument(ASourceFile);
    if (TIdFileStream::Exists(ADestFile) && !ACanOverwrite) throw EIdFTPFileAlreadyExists();
    auto dest = TIdFileStream::Create(ADestFile);
    Get(ASourceFile, dest.get());
}

void TIdFTP::Put(TStream* ASource, const std::string& ADestFile, bool AAppend) {
    CommandArgument(ADestFile);
    if (ADestFile.empty())
        InternalPut("STOU " + ADestFile, ASource);
    else if (AAppend)
        InternalPut("APPE " + ADestFile, ASource);
    else
        InternalPut("STOR " + ADestFile, ASource);
}

void TIdFTP::Put(const std::string& ASourceFile, const std::string& ADestFile, bool AAppend) {
    auto source = TIdFileStream::OpenRead(ASourceFile);
    Put(source.get(), ADestFile, AAppend);
}

}  // namespace corvaline
