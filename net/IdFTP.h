// The FTP client: logs in over its control connection and moves files over
// a separate data connection per transfer, active (the client listens) or
// passive (the client connects).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "net/IdTCPConnection.h"

namespace corvaline {

enum TIdFTPTransferType : uint8_t { ftBinary, ftASCII };

class TIdFTP : public TIdTCPClient {
public:
    explicit TIdFTP(TComponent* AOwner = nullptr);
    ~TIdFTP() override;

    // ---- properties
    const std::string& User() const { return FUser; }
    void SetUser(const std::string& v) { FUser = v; }
    // The same login name under the name some callers know it by.
    const std::string& Username() const { return FUser; }
    void SetUsername(const std::string& v) { FUser = v; }
    const std::string& Password() const { return FPassword; }
    void SetPassword(const std::string& v) { FPassword = v; }
    bool Passive() const { return FPassive; }
    void SetPassive(bool v) { FPassive = v; }
    TIdFTPTransferType TransferType() const { return FTransferType; }
    // Stores the type and, while connected, tells the server; nothing when
    // unchanged or while a data connection is open.
    void SetTransferType(TIdFTPTransferType v);
    // The server's system description from the login (" UNIX Type: L8").
    const std::string& SystemDesc() const { return FSystemDesc; }
    // The data connection while a transfer runs, else null.
    TIdTCPConnection* DataChannel() const { return FDataChannel; }

    // ---- operations
    // Connects and, with automatic login, logs in, sets the transfer type
    // and asks for the system; any failure closes the connection.
    void Connect() override { Connect(true); }
    void Connect(bool AAutoLogin);
    // Sends "Quit" and closes at once; nothing when not connected.
    void Quit();
    // Sends "ABOR" and closes the data connection of a running transfer.
    void Abort();
    void Get(const std::string& ASourceFile, TStream* ADest);
    void Get(const std::string& ASourceFile, const std::string& ADestFile,
             bool ACanOverwrite = false);
    void Put(TStream* ASource, const std::string& ADestFile = "", bool AAppend = false);
    void Put(const std::string& ASourceFile, const std::string& ADestFile = "",
             bool AAppend = false);

private:
    void SendTransferType();
    void SendPort(int APort);
    void SendPassive(std::string& AIP, int& APort);
    void FinalReply();
    void PrepareDataChannel(TIdTCPConnection* AChannel);
    // Opens the data connection of the current mode, sends ACommand, runs
    // AData on the connection, releases it and reads the final reply.
    void Transfer(const std::string& ACommand, bool AUpload,
                  const std::function<void(TIdTCPConnection&)>& AData);
    void InternalGet(const std::string& ACommand, TStream* ADest);
    void InternalPut(const std::string& ACommand, TStream* ASource);
    // Active mode: waits for the server's data connection; false when the
    // wait ended without one.
    bool AcceptDataConnection(class TIdSimpleServer& AServer);

    std::string FUser;
    std::string FPassword;
    bool FPassive = false;
    TIdFTPTransferType FTransferType = ftBinary;
    std::string FSystemDesc;
    TIdTCPConnection* FDataChannel = nullptr;
    bool FAborted = false;
};

// Splits a passive-mode reply line into host and port; raises
// EIdFTPInvalidPassiveReply when it does not hold six numbers in range.
void IdFTPParsePassiveReply(const std::string& ALine, std::string& AIP, int& APort);

}  // namespace corvaline
