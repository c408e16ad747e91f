// Pieces of scripted FTP servers for the tests of this folder: the login,
// the commands a transfer starts with, data connections opened the way the
// client's mode asks for, and measuring how a client call ended.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <time.h>

#include <chrono>
#include <string>
#include <vector>

#include "net/IdFTP.h"
#include "net_support.h"

namespace ftpscript {

using corvaline::EIdAborted;
using corvaline::EIdException;
using corvaline::EIdProtocolReplyError;
using corvaline::EIdSocketError;
using nettest::Peer;
using Log = std::vector<std::string>;

// Reads one command into the log and answers it (no answer when empty).
inline void Answer(Peer& p, Log& log, const std::string& reply) {
    log.push_back(p.Line());
    if (!reply.empty()) p.Send(reply + "\r\n");
}

// Greeting, user, password, binary type and system query.
inline void Login(Peer& p, Log& log) {
    p.Send("220 scripted\r\n");
    Answer(p, log, "331 Password required");
    Answer(p, log, "230 Logged in");
    Answer(p, log, "200 Type set");
    Answer(p, log, "215 UNIX Type: L8");
}

// The next command into the log; a size query on the way is logged and
// answered with `sizeReply`.
inline std::string Command(Peer& p, Log& log,
                           const std::string& sizeReply = "550 Could not get file size.") {
    std::string cmd = p.Line();
    log.push_back(cmd);
    if (cmd.rfind("SIZE ", 0) != 0) return cmd;
    p.Send(sizeReply + "\r\n");
    cmd = p.Line();
    log.push_back(cmd);
    return cmd;
}

inline std::string PasvAddress(const std::string& host, int port) {
    std::string h = host;
    for (char& c : h)
        if (c == '.') c = ',';
    return h + "," + std::to_string(port / 256) + "," + std::to_string(port % 256);
}

// The port announced by a "PORT h1,h2,h3,h4,p1,p2" command; 0 when none.
inline int PortOf(const std::string& cmd) {
    size_t c4 = 0;
    for (int i = 0; i < 4; ++i) {
        c4 = cmd.find(',', c4 + 1);
        if (c4 == std::string::npos) return 0;
    }
    return std::atoi(cmd.c_str() + c4 + 1) * 256 + std::atoi(cmd.c_str() + cmd.rfind(',') + 1);
}

// A TCP connection from `source` (a loopback address such as 127.0.0.2) to
// 127.0.0.1:port; -1 when it fails.
inline int ConnectFrom(const std::string& source, int port) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &a.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(s);
        return -1;
    }
    return s;
}

// Sets up the data connection of one transfer the way the client's mode
// asks for (PASV or PORT, then the transfer command answered with
// `started`); returns its descriptor, or -1 when the client went away.
inline int OpenData(Peer& p, Log& log, const std::string& started = "150 Opening BINARY mode data connection",
                    const std::string& sizeReply = "550 Could not get file size.") {
    std::string cmd = Command(p, log, sizeReply);
    if (cmd == "PASV") {
        int port = 0;
        int listener = nettest::ListenLoopback(port);
        p.Send("227 Entering Passive Mode (" + PasvAddress("127.0.0.1", port) + ").\r\n");
        log.push_back(p.Line());
        int data = nettest::AcceptWithin(listener, 10000);
        ::close(listener);
        p.Send(started + "\r\n");
        return data;
    }
    if (cmd.rfind("PORT ", 0) != 0) return -1;
    p.Send("200 PORT command successful\r\n");
    Answer(p, log, started);
    return nettest::ConnectLoopback(PortOf(cmd));
}

inline void SendAll(int fd, const std::string& s) {
    size_t done = 0;
    while (done < s.size()) {
        ssize_t n = ::send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

}  // namespace ftpscript

namespace nettest {

// A listener whose accept queue is full: a connection to it is never
// accepted (the kernel drops the handshake), as with a host that does not
// answer.
class Unanswering {
public:
    Unanswering() {
        FListener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(FListener, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(FListener, 0);
        socklen_t len = sizeof a;
        ::getsockname(FListener, reinterpret_cast<sockaddr*>(&a), &len);
        FPort = ntohs(a.sin_port);
        FFiller = nettest::ConnectLoopback(FPort);
    }
    ~Unanswering() {
        ::close(FFiller);
        ::close(FListener);
    }
    int Port() const { return FPort; }

private:
    int FListener = -1, FFiller = -1, FPort = 0;
};

}  // namespace nettest

namespace ftpscript {

// ------------------------------------------------------------ outcomes

// How a client call ended, how long it took and what it cost.
struct TResult {
    bool Raised = false;
    std::string Class;  // "EIdSocketError", "EIdAborted", ...
    std::string Message;
    int SocketError = 0;
    int ReplyCode = 0;
    double Wall = 0;  // seconds
    double Cpu = 0;   // seconds of the whole process's processor time
};

inline double ProcessCpu() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

template <typename F>
TResult Measure(F&& operation) {
    TResult r;
    const auto start = std::chrono::steady_clock::now();
    const double cpu0 = ProcessCpu();
    try {
        operation();
    } catch (const EIdAborted& e) {
        r = {true, "EIdAborted", e.Message, e.LastError};
    } catch (const EIdSocketError& e) {
        r = {true, "EIdSocketError", e.Message, e.LastError};
    } catch (const EIdProtocolReplyError& e) {
        r = {true, "EIdProtocolReplyError", e.Message, 0, e.ReplyErrorCode};
    } catch (const corvaline::EIdFTPTransferIncomplete& e) {
        r = {true, "EIdFTPTransferIncomplete", e.Message};
    } catch (const corvaline::EIdConnClosedGracefully& e) {
        r = {true, "EIdConnClosedGracefully", e.Message};
    } catch (const EIdException& e) {
        r = {true, "EIdException", e.Message};
    } catch (const std::exception& e) {
        r = {true, "std::exception", e.what()};
    }
    r.Cpu = ProcessCpu() - cpu0;
    r.Wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return r;
}

inline std::string Describe(const TResult& r) {
    return (r.Raised ? r.Class + ": " + r.Message : std::string("no exception")) + " after " +
           std::to_string(r.Wall) + " s, " + std::to_string(r.Cpu) + " s CPU";
}

}  // namespace ftpscript
