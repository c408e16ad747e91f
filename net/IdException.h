// The exception family of the network layer. Every failure of a socket,
// a reply or a transfer reaches the caller as one of these, with a message
// the user can read.
#pragma once

#include <cstdint>
#include <string>

#include "platform/Classes.h"

namespace corvaline {

class EIdException : public Exception {
public:
    using Exception::Exception;
};

// A numbered reply that the current step does not accept; the message is the
// server's last reply line.
class EIdProtocolReplyError : public EIdException {
public:
    EIdProtocolReplyError(int16_t code, const std::string& msg)
        : EIdException(msg), ReplyErrorCode(code) {}
    int16_t ReplyErrorCode;
};

// A failed socket call; LastError is the Winsock-style error number.
class EIdSocketError : public EIdException {
public:
    EIdSocketError(int err, const std::string& msg) : EIdException(msg), LastError(err) {}
    int LastError;
};

// A wait ended by Cancel (or TIdFTP::Abort) before it was done: the socket
// error of a blocking call cancelled under it, "Interrupted system call."
class EIdAborted : public EIdSocketError {
public:
    EIdAborted() : EIdSocketError(10004, "Socket Error # 10004\r\nInterrupted system call.") {}
};

class EIdConnClosedGracefully : public EIdException {
public:
    EIdConnClosedGracefully() : EIdException("Connection Closed Gracefully.") {}
};

class EIdNotEnoughDataInBuffer : public EIdException {
public:
    EIdNotEnoughDataInBuffer() : EIdException("Not enough data in buffer.") {}
};

class EIdNoDataToRead : public EIdException {
public:
    EIdNoDataToRead() : EIdException("No data to read.") {}
};

class EIdAlreadyConnected : public EIdException {
public:
    EIdAlreadyConnected() : EIdException("Already connected.") {}
};

class EIdInvalidSocket : public EIdException {
public:
    EIdInvalidSocket() : EIdException("Cannot allocate socket.") {}
};

class EIdCouldNotBindSocket : public EIdException {
public:
    EIdCouldNotBindSocket()
        : EIdException("Could not bind socket. Address and port are already in use.") {}
};

class EIdStackCanNotLoadWinsock : public EIdException {
public:
    using EIdException::EIdException;
};

class EIdStackInitializationFailed : public EIdException {
public:
    EIdStackInitializationFailed() : EIdException("Winsock Initialization Error.") {}
};

// A line longer than the connection's limit arrived without its terminator.
class EIdReadLnMaxLineLengthExceeded : public EIdException {
public:
    EIdReadLnMaxLineLengthExceeded() : EIdException("Max line length exceeded.") {}
};

// A numbered reply whose lines together exceed the connection's limit.
class EIdReplyTooLong : public EIdException {
public:
    EIdReplyTooLong() : EIdException("Reply too long.") {}
};

class EIdFTPFileAlreadyExists : public EIdException {
public:
    EIdFTPFileAlreadyExists() : EIdException("Destination file already exists.") {}
};

// A download that the server reported complete although fewer bytes arrived
// than it had announced (by SIZE or in its 150 reply).
class EIdFTPTransferIncomplete : public EIdException {
public:
    EIdFTPTransferIncomplete(int64_t received, int64_t expected)
        : EIdException("Transfer incomplete: " + std::to_string(received) + " of " +
                       std::to_string(expected) + " bytes received."),
          Received(received),
          Expected(expected) {}
    int64_t Received;
    int64_t Expected;
};

// A download that brought more bytes than it may: more than the server
// announced (by SIZE or in its 150 reply), or, with no announced size, more
// than the limit the caller set. The transfer is broken off.
class EIdFTPTransferTooLarge : public EIdException {
public:
    EIdFTPTransferTooLarge(int64_t limit, bool announced)
        : EIdException(announced ? "Transfer broken off: the server sent more than the " +
                                       std::to_string(limit) + " bytes it announced."
                                 : "Transfer broken off: more than the limit of " +
                                       std::to_string(limit) + " bytes arrived."),
          Limit(limit),
          Announced(announced) {}
    int64_t Limit;
    bool Announced;
};

// A transfer that moved fewer bytes than the low-speed limit asks for over
// its whole period (as curl's --speed-limit and --speed-time).
class EIdTransferTooSlow : public EIdException {
public:
    EIdTransferTooSlow(int64_t bytesPerSecond, int seconds)
        : EIdException("Transfer broken off: less than " + std::to_string(bytesPerSecond) +
                       " bytes per second for " + std::to_string(seconds) + " seconds.") {}
};

// A passive-mode address reply that does not hold six numbers in range.
class EIdFTPInvalidPassiveReply : public EIdException {
public:
    using EIdException::EIdException;
};

// A TLS handshake, read or write that failed; the message names the reason.
class EIdTLSError : public EIdException {
public:
    using EIdException::EIdException;
};

// The server's certificate was not accepted (not trusted, expired, issued
// for another host, or not the pinned one). Reason is the short cause
// ("certificate has expired", "host name mismatch"); Fingerprint the
// certificate's SHA-256 fingerprint, for pinning a self-signed server.
class EIdTLSVerifyError : public EIdTLSError {
public:
    EIdTLSVerifyError(const std::string& reason, const std::string& fingerprint)
        : EIdTLSError("The server's certificate was not accepted: " + reason +
                      (fingerprint.empty() ? "" : " (SHA-256 fingerprint " + fingerprint + ")")),
          Reason(reason),
          Fingerprint(fingerprint) {}
    std::string Reason;
    std::string Fingerprint;
};

// TLS is required but the server refused AUTH TLS (or PROT P); nothing of
// the login was sent.
class EIdFTPTLSRequired : public EIdTLSError {
public:
    explicit EIdFTPTLSRequired(const std::string& reply)
        : EIdTLSError("The server does not offer TLS; the login was not sent (" + reply + ").") {}
};

}  // namespace corvaline
