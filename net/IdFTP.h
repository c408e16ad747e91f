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

class TIdSimpleServer;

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
    // No error message quotes it: a server reply that echoes it shows
    // "***" instead.
    void SetPassword(const std::string& v) {
        FPassword = v;
        SetReplySecret(v);
    }
    bool Passive() const { return FPassive; }
    void SetPassive(bool v) { FPassive = v; }
    // With Passive: when the server refuses PASV (or its reply cannot be
    // used), or the passive data connection cannot be opened, the transfer
    // is made in active mode instead, and so are the later transfers of
    // the session (until the next Connect). Off by default.
    bool PassiveFallback() const { return FPassiveFallback; }
    void SetPassiveFallback(bool v) { FPassiveFallback = v; }
    // True when the last transfer (or the running one) uses an active data
    // connection: Passive is off or the session fell back to active mode.
    bool UsedActive() const { return FUsedActive; }
    TIdFTPTransferType TransferType() const { return FTransferType; }
    // Stores the type and, while connected, tells the server; nothing when
    // unchanged or while a data connection is open.
    void SetTransferType(TIdFTPTransferType v);
    // The server's system description from the login (" UNIX Type: L8").
    const std::string& SystemDesc() const { return FSystemDesc; }
    // The data connection while a transfer runs, else null.
    TIdTCPConnection* DataChannel() const { return FDataChannel; }

    // ---- TLS (explicit FTPS): AUTH TLS before the login, then PBSZ 0 and
    // PROT P, and TLS on every data connection, which resumes the control
    // connection's session and ends with a close-notify.
    // tpOff (the default): plain FTP. tpAuto: TLS when the server accepts
    // AUTH TLS, plain when it refuses it. tpRequired: a server that refuses
    // it is left before the user name is sent (EIdFTPTLSRequired). Either
    // way a certificate that is not accepted ends the connection before the
    // login (EIdTLSVerifyError), and so does a refused PROT P.
    TIdTLSPolicy TLSPolicy() const { return FTLSPolicy; }
    void SetTLSPolicy(TIdTLSPolicy v) { FTLSPolicy = v; }
    // Trusted certificates (PEM file) in place of the system's trust store.
    const std::string& TLSCAFile() const { return FTLSCAFile; }
    void SetTLSCAFile(const std::string& v) { FTLSCAFile = v; }
    // A pinned certificate (see TIdTLSVerify::Pinned); empty = none.
    const std::string& TLSPinned() const { return FTLSPinned; }
    void SetTLSPinned(const std::string& v) { FTLSPinned = v; }
    // The name the certificate must be issued for; empty = Host.
    const std::string& TLSHost() const { return FTLSHost; }
    void SetTLSHost(const std::string& v) { FTLSHost = v; }
    // "TLS 1.3" while the control connection is encrypted, else empty.
    std::string TLSVersion() const;
    // The SHA-256 fingerprint of the certificate the server showed in the
    // last handshake ("AB:CD:..."), also when it was not accepted; empty
    // when none was shown.
    const std::string& TLSFingerprint() const { return FTLSFingerprint; }
    // Whether the last transfer's data connection resumed the control
    // connection's TLS session.
    bool DataTLSResumed() const { return FDataTLSResumed; }

    // ---- operations
    // Connects and, with automatic login, logs in, sets the transfer type
    // and asks for the system; any failure closes the connection.
    void Connect() override { Connect(true); }
    void Connect(bool AAutoLogin);
    // Sends "Quit" and closes at once; nothing when not connected.
    void Quit();
    // Ends whatever wait is running, from a window handler inside the
    // anti-freeze (for another thread or a signal handler: Cancel). While
    // data moves: sends "ABOR", closes the data connection and reads the
    // server's final reply, waiting for it at most a few seconds; a
    // confirmed abort ends Get/Put quietly, an unconfirmed one raises
    // EIdAborted. Any other time (connecting,
    // logging in, a command's reply, waiting for the data connection) the
    // control connection is cancelled: the call raises EIdAborted and the
    // connection is closed.
    void Abort();
    // The size of a remote file by the SIZE command; -1 when the server
    // does not know it (a 5xx reply, also when it lacks the command).
    int64_t Size(const std::string& AFileName);
    // Renames a remote file (RNFR, RNTO). A refusal raises
    // EIdProtocolReplyError with the reply's code in ReplyErrorCode (500 or
    // 502: the server lacks the commands).
    void Rename(const std::string& AFrom, const std::string& ATo);
    // Downloads a file. In binary mode the size is asked first (SIZE; a
    // byte count in the 150 reply counts too): OnWorkBegin announces it as
    // the maximum (0 when unknown), and a download that ends with fewer
    // bytes raises EIdFTPTransferIncomplete, whatever the final reply says.
    // The most bytes a download may bring when the server announces no
    // size (neither SIZE nor its 150 reply); 0 (the default): no limit.
    // With an announced size that size is the limit. Either way the first
    // byte past it breaks the transfer off (both connections are closed)
    // and raises EIdFTPTransferTooLarge, with nothing more written.
    int64_t MaxDownloadSize() const { return FMaxDownloadSize; }
    void SetMaxDownloadSize(int64_t v) { FMaxDownloadSize = v < 0 ? 0 : v; }
    // Called with the announced size (-1 when none) once it is known and
    // before any byte of the download is written: a caller may refuse a
    // download it has no room for by raising.
    std::function<void(int64_t AAnnounced)> OnDownloadSize;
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
    // The byte count a 150 reply announces ("(1234 bytes)"), else -1.
    int64_t AnnouncedSize() const;
    // Opens the active data connection, sends ACommand, waits for the peer.
    std::unique_ptr<TIdSimpleServer> OpenActive(const std::string& ACommand);
    // Opens the passive data connection and sends ACommand; null when
    // passive mode failed and may fall back to active mode.
    std::unique_ptr<TIdTCPClient> OpenPassive(const std::string& ACommand, bool AUpload);
    void InternalGet(const std::string& ACommand, TStream* ADest, int64_t AExpected);
    void InternalPut(const std::string& ACommand, TStream* ASource);
    // Active mode: waits for the server's data connection; false when the
    // wait ended without one.
    bool AcceptDataConnection(TIdSimpleServer& AServer);

    TIdTLSVerify TLSVerify() const;
    // AUTH TLS and the handshake, as the policy asks; before the login.
    void NegotiateTLS();
    // TLS on a data connection just opened.
    void ProtectDataChannel(TIdTCPConnection& AChannel);

    TIdTLSPolicy FTLSPolicy = tpOff;
    std::string FTLSCAFile;
    std::string FTLSPinned;
    std::string FTLSHost;
    std::string FTLSFingerprint;
    std::shared_ptr<TIdSSLContext> FSSLContext;
    bool FDataProtected = false;  // PROT P is in force
    bool FDataTLSResumed = false;
    std::string FUser;
    std::string FPassword;
    bool FPassive = false;
    bool FPassiveFallback = false;
    bool FPassiveFailed = false;  // this session fell back to active mode
    bool FUsedActive = false;
    bool FInDataPhase = false;
    TIdFTPTransferType FTransferType = ftBinary;
    std::string FSystemDesc;
    TIdTCPConnection* FDataChannel = nullptr;
    bool FAborted = false;
    int64_t FMaxDownloadSize = 0;
};

// Splits a passive-mode reply line into host and port; raises
// EIdFTPInvalidPassiveReply when it does not hold six numbers in range.
void IdFTPParsePassiveReply(const std::string& ALine, std::string& AIP, int& APort);

}  // namespace corvaline
