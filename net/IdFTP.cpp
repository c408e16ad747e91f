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
    try {
        GetResponse({220});
        if (AAutoLogin) {
            // A server that is content with the user name answers 230 at once.
            if (SendCmd("user " + CommandArgument(FUser), {230, 331}) == 331)
                SendCmd("pass " + CommandArgument(FPassword), {230});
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

void TIdFTP::Quit() {
    if (Connected()) {
        // The farewell is not answered; a connection that already broke
        // is simply closed.
        try {
            WriteLn("Quit");
        } catch (const EIdException&) {
        }
    }
    Disconnect();
}

void TIdFTP::Abort() {
    if (Connected()) WriteLn("ABOR");
    if (FDataChannel) {
        FAborted = true;
        if (auto* server = dynamic_cast<TIdSimpleServer*>(FDataChannel)) server->AbortListen();
        FDataChannel->Disconnect();
    }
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
    if (GetResponse(kTransferEnded) == 426) GetResponse({226});
}

void TIdFTP::PrepareDataChannel(TIdTCPConnection* AChannel) {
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

void TIdFTP::Transfer(const std::string& ACommand, bool AUpload,
                      const std::function<void(TIdTCPConnection&)>& AData) {
    FAborted = false;
    // Errors of the data phase after Abort are the abort itself: the
    // server's final reply tells how the transfer ended.
    auto dataPhase = [&](TIdTCPConnection& channel) {
        try {
            AData(channel);
        } catch (const EIdSocketError& e) {
            // The data socket was taken away under the transfer.
            if (!FAborted && e.LastError != Id_WSAENOTSOCK) throw;
        } catch (const EIdException&) {
            if (!FAborted) throw;
        }
        channel.Disconnect();
    };
    if (FPassive) {
        std::string ip;
        int port = 0;
        SendPassive(ip, port);
        WriteLn(ACommand);
        auto client = std::make_unique<TIdTCPClient>();
        PrepareDataChannel(client.get());
        IdFinally release([this] { FDataChannel = nullptr; });
        client->SetHost(ip);
        client->SetPort(port);
        client->Connect();
        GetResponse(AUpload ? kPassiveUploadStarted : kTransferStarted);
        dataPhase(*client);
    } else {
        auto server = std::make_unique<TIdSimpleServer>();
        PrepareDataChannel(server.get());
        IdFinally release([this] { FDataChannel = nullptr; });
        server->SetBoundIP(FBinding.IP());
        server->SetBoundPort(0);
        server->BeginListen();
        SendPort(server->ListenHandle().Port());
        SendCmd(ACommand, kTransferStarted);
        if (!AcceptDataConnection(*server)) {
            FinalReply();
            if (server->AbortRequested()) return;
            throw EIdException("The server did not open the data connection.");
        }
        // Closing the data connection afterwards tells the server that an
        // upload is complete.
        dataPhase(*server);
    }
    FinalReply();
}

void TIdFTP::InternalGet(const std::string& ACommand, TStream* ADest) {
    Transfer(ACommand, false,
             [ADest](TIdTCPConnection& c) { c.ReadStream(ADest, -1, true); });
}

void TIdFTP::InternalPut(const std::string& ACommand, TStream* ASource) {
    // Active uploads send the whole stream, passive ones from its position.
    bool all = !FPassive;
    Transfer(ACommand, true,
             [ASource, all](TIdTCPConnection& c) { c.WriteStream(ASource, all, false); });
}

void TIdFTP::Get(const std::string& ASourceFile, TStream* ADest) {
    CommandArgument(ASourceFile);
    InternalGet("retr " + ASourceFile, ADest);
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
