// The FTP client against scripted servers on loopback: the replies and
// orders a friendly server never produces.
#include <gtest/gtest.h>

#include "net/IdFTP.h"
#include "net_support.h"

using namespace corvaline;
using nettest::Peer;
using nettest::ScriptedServer;

namespace {

using Log = std::vector<std::string>;

// Reads one command into the log and answers it.
void Answer(Peer& p, Log& log, const std::string& reply) {
    // Each command is logged as received; an empty reply reads a command without answering, as
    // used for Quit.
    log.push_back(p.Line());
    if (!reply.empty()) p.Send(reply + "\r\n");
}

// Greeting, user, password, binary type and system query.
void Login(Peer& p, Log& log) {
    // After these five steps the log holds four commands at indices 0 to 3, so a test's first
    // command of interest is log[4].
    p.Send("220 scripted\r\n");
    Answer(p, log, "331 Password required");
    Answer(p, log, "230 Logged in");
    Answer(p, log, "200 Type set");
    Answer(p, log, "215 UNIX Type: L8");
}

void ConnectTo(TIdFTP& ftp, int port) {
    ftp.SetHost("127.0.0.1");
    ftp.SetPort(port);
    ftp.SetUser("anna");
    ftp.SetPassword("pw");
    ftp.Connect(true);
}

// The size query a download starts with, answered as by a server that does
// not know the size.
void SizeUnknown(Peer& p) {
    // Reads the SIZE command without logging it, so log indices after a download start skip SIZE.
    std::string cmd = p.Line();
    EXPECT_EQ(cmd.rfind("SIZE ", 0), 0u) << cmd;
    p.Send("550 Could not get file size.\r\n");
}

// Encodes the port as two bytes, high first: 51207 gives "127,0,0,1,200,7" because 51207 = 200 *
// 256 + 7.
std::string PasvAddress(int port) {
    return "127,0,0,1," + std::to_string(port / 256) + "," + std::to_string(port % 256);
}

// The port announced by a "PORT h1,h2,h3,h4,p1,p2" command.
int PortOf(const std::string& cmd) {
    // Starting the search at 1 and repeating it four times leaves c4 on the comma just before p1.
    size_t c4 = 0;
    for (int i = 0; i < 4; ++i) c4 = cmd.find(',', c4 + 1);
    // atoi stops at the next comma: for "PORT 127,0,0,1,200,7", p1 is 200 and p2 (after the last
    // comma) is 7, giving 51207.
    int p1 = std::atoi(cmd.c_str() + c4 + 1);
    int p2 = std::atoi(cmd.c_str() + cmd.rfind(',') + 1);
    return p1 * 256 + p2;
}

}  // namespace

TEST(FtpLogin, UserRepliesAndSystemQuery) {
    struct Case {
        const char* UserReply;
        const char* SystReply;
        Log Expected;
        std::string SystemDesc;
    };
    const Case cases[] = {
        {"331 Password required", "215 UNIX Type: L8",
         {"user anna", "pass pw", "type I", "syst", "type A", "Quit", "<eof>"}, " UNIX Type: L8"},
        {"230 No password needed", "500 'SYST': command not understood",
         {"user anna", "type I", "syst", "type A", "Quit", "<eof>"}, "Unknown"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.UserReply);
        Log log;
        ScriptedServer server([&](Peer& p) {
            // A multi-line greeting (220- then 220) must be read to its last line before USER is
            // sent.
            p.Send("220-Welcome\r\n220 ready\r\n");
            Answer(p, log, c.UserReply);
            // Only a 331 reply leads to a password command; with 230 the second case expects no
            // "pass" entry.
            if (std::string(c.UserReply).rfind("331", 0) == 0) Answer(p, log, "230 Logged in");
            Answer(p, log, "200 Type set to I");
            Answer(p, log, c.SystReply);
            Answer(p, log, "200 Type set to A");
            Answer(p, log, "");  // Quit is not answered
            // Logs "<eof>" once the client closes after Quit, which ends every expected log.
            log.push_back(p.Line());
        });
        TIdFTP ftp;
        ConnectTo(ftp, server.Port());
        EXPECT_TRUE(ftp.Connected());
        EXPECT_EQ(ftp.SystemDesc(), c.SystemDesc);
        ftp.SetTransferType(ftASCII);
        // Setting the type already in effect sends nothing, so the expected log has one "type A".
        ftp.SetTransferType(ftASCII);  // unchanged: nothing sent
        ftp.Quit();
        EXPECT_FALSE(ftp.Connected());
        // A Quit on a closed connection sends nothing and does not raise.
        ftp.Quit();  // closed: nothing at all
        server.Join();
        EXPECT_EQ(log, c.Expected);
    }
}

// Each failure during connect raises with the server's reply, or a closed-connection message, and
// leaves the client disconnected.
TEST(FtpLogin, FailuresCloseTheConnection) {
    struct Case {
        const char* Name;
        std::function<void(Peer&)> Script;
        std::string Message;
    };
    const Case cases[] = {
        {"greeting refused", [](Peer& p) { p.Send("421 Too many users\r\n"); p.Line(); },
         "421 Too many users"},
        {"password refused",
         [](Peer& p) {
             Log log;
             p.Send("220 hi\r\n");
             Answer(p, log, "331 Password required");
             Answer(p, log, "530 Login incorrect.");
             // Waits for the client to close before the script ends.
             p.Line();
         },
         "530 Login incorrect."},
        {"server leaves during login",
         [](Peer& p) {
             Log log;
             p.Send("220 hi\r\n");
             // The script returns after reading USER, closing the connection mid-login.
             log.push_back(p.Line());
         },
         "Connection Closed Gracefully."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        ScriptedServer server(c.Script);
        TIdFTP ftp;
        try {
            ConnectTo(ftp, server.Port());
            FAIL() << "no exception";
        } catch (const EIdException& e) {
            EXPECT_EQ(e.Message, c.Message);
        }
        EXPECT_FALSE(ftp.Connected());
    }
}

// Passive downloads accept the address with or without parentheses and several final replies: 226,
// 426 followed by 226, and 250.
TEST(FtpTransfer, PassiveDownloadsWithBothReplyFormsAndFinalReplies) {
    struct Case {
        bool Parentheses;
        std::vector<std::string> Final;
    };
    const Case cases[] = {
        {true, {"226 Transfer complete."}},
        {false, {"226 Transfer complete."}},
        {true, {"426 Connection closed; transfer aborted.", "226 Abort successful"}},
        {false, {"250 ok"}},
    };
    // 100008 bytes, enough that the data arrives in several reads.
    const std::string payload = "payload " + std::string(100000, 'q');
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Final[0] + (c.Parentheses ? " (parentheses)" : " (plain)"));
        Log log;
        ScriptedServer server([&](Peer& p) {
            Login(p, log);
            SizeUnknown(p);
            int dataPort = 0;
            int listener = nettest::ListenLoopback(dataPort);
            std::string address = PasvAddress(dataPort);
            Answer(p, log,
                   c.Parentheses ? "227 Entering Passive Mode (" + address + ")."
                                 : "227 Entering Passive Mode " + address);
            // The transfer command is logged before the accept, so the client must connect after
            // sending it, and 150 only follows the accept.
            log.push_back(p.Line());  // retr, answered once the data connection is there
            int data = nettest::AcceptWithin(listener, 10000);
            ::close(listener);
            p.Send("150 Opening BINARY mode data connection\r\n");
            {
                // The scope ends d's lifetime before the final replies are sent.
                Peer d(data);
                d.Send(payload);
            }
            for (const std::string& f : c.Final) p.Send(f + "\r\n");
            p.Line();
        });
        TIdFTP ftp;
        ftp.SetPassive(true);
        ConnectTo(ftp, server.Port());
        nettest::MemoryStream dest;
        ftp.Get("qor.bak", &dest);
        EXPECT_EQ(dest.Data, payload);
        // The data channel is released once the download completes.
        EXPECT_EQ(ftp.DataChannel(), nullptr);
        ftp.Disconnect();
        server.Join();
        // Index 4 is PASV, not SIZE, because SizeUnknown does not log.
        EXPECT_EQ(log[4], "PASV");
        EXPECT_EQ(log[5], "retr qor.bak");
    }
}

// A 426 followed by 451, rather than 226, raises with the 451 reply, and the control connection
// stays usable.
TEST(FtpTransfer, AbortedTransferMustBeConfirmedWith226) {
    ScriptedServer server([](Peer& p) {
        Log log;
        Login(p, log);
        SizeUnknown(p);
        int dataPort = 0;
        int listener = nettest::ListenLoopback(dataPort);
        Answer(p, log, "227 Entering Passive Mode (" + PasvAddress(dataPort) + ")");
        p.Line();
        int data = nettest::AcceptWithin(listener, 10000);
        ::close(listener);
        p.Send("150 go\r\n");
        ::close(data);
        p.Send("426 Connection closed; transfer aborted.\r\n451 Local error\r\n");
        p.Line();
    });
    TIdFTP ftp;
    ftp.SetPassive(true);
    ConnectTo(ftp, server.Port());
    nettest::MemoryStream dest;
    try {
        ftp.Get("x", &dest);
        FAIL() << "no exception";
    } catch (const EIdProtocolReplyError& e) {
        EXPECT_EQ(e.Message, "451 Local error");
    }
    EXPECT_TRUE(ftp.Connected());
}

// Put with an empty name sends "STOU " after PORT; an active upload sends the whole stream from
// its start and reports 200000 as the last work count.
TEST(FtpTransfer, ActiveUploadWithoutNameSendsStouAndPort) {
    Log log;
    std::string received;
    ScriptedServer server([&](Peer& p) {
        Login(p, log);
        Answer(p, log, "200 PORT command successful");
        Answer(p, log, "150 FILE: unique.bin");
        // log[4] is the PORT command; the server connects back to the port it announced.
        int data = nettest::ConnectLoopback(PortOf(log[4]));
        {
            Peer d(data);
            received = d.ReadAll();
        }
        p.Send("226 Transfer complete\r\n");
        p.Line();
    });
    TIdFTP ftp;
    ConnectTo(ftp, server.Port());
    nettest::MemoryStream source;
    source.Data = std::string(200000, 'u');
    // A position of 1000 is set to show that the upload ignores it.
    source.Pos = 1000;  // active uploads send the whole stream
    std::vector<int64_t> counts;
    ftp.OnWork = [&](TComponent*, TWorkMode, int64_t n) { counts.push_back(n); };
    ftp.Put(&source, "");
    ftp.Disconnect();
    server.Join();
    EXPECT_EQ(log[5], "STOU ");
    EXPECT_EQ(log[4].rfind("PORT 127,0,0,1,", 0), 0u) << log[4];
    EXPECT_EQ(received, source.Data);
    ASSERT_FALSE(counts.empty());
    EXPECT_EQ(counts.back(), 200000);
}

// In active mode the server never connects and, after 300 ms, replies 425; the client must raise
// with that reply rather than keep waiting to accept.
TEST(FtpTransfer, ActiveServerThatCannotConnectReportsInsteadOfHanging) {
    ScriptedServer server([](Peer& p) {
        Log log;
        Login(p, log);
        SizeUnknown(p);
        Answer(p, log, "200 PORT command successful");
        // Answers RETR with 150, after SIZE and PORT, leaving the client waiting for a connection
        // that never comes.
        Answer(p, log, "150 Opening data connection");
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        p.Send("425 Can't open data connection.\r\n");
        p.Line();
    });
    TIdFTP ftp;
    ConnectTo(ftp, server.Port());
    nettest::MemoryStream dest;
    try {
        ftp.Get("file", &dest);
        FAIL() << "no exception";
    } catch (const EIdProtocolReplyError& e) {
        EXPECT_EQ(e.Message, "425 Can't open data connection.");
    }
    // The data channel is released even when the transfer fails.
    EXPECT_EQ(ftp.DataChannel(), nullptr);
    EXPECT_TRUE(ftp.Connected());
}

// Valid forms yield the address and port, such as 18 * 256 + 52 = 4660 for the first; five
// numbers, a value of 256, reversed parentheses, letters and port 0 are expected to raise.
TEST(FtpPassiveReply, AddressForms) {
    struct Case {
        std::string Line;
        std::string IP;
        int Port;  // 0: invalid
    };
    const Case cases[] = {
        {"227 Entering Passive Mode (10,0,0,5,18,52).", "10.0.0.5", 4660},
        {"227 Entering Passive Mode 192,168,1,2,4,1  ", "192.168.1.2", 1025},
        {"227 ok 127,0,0,1,200,7", "127.0.0.1", 51207},
        {"227 Entering Passive Mode (1,2,3,4,5)", "", 0},
        {"227 Entering Passive Mode (1,2,3,256,5,6)", "", 0},
        {"227 Entering Passive Mode )1,2,3,4,5,6(", "", 0},
        {"227 Entering Passive Mode (a,b,c,d,e,f)", "", 0},
        {"227 Entering Passive Mode (1,2,3,4,0,0)", "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Line);
        std::string ip;
        int port = 0;
        if (c.Port == 0) {
            EXPECT_THROW(IdFTPParsePassiveReply(c.Line, ip, port), EIdFTPInvalidPassiveReply);
        } else {
            IdFTPParsePassiveReply(c.Line, ip, port);
            EXPECT_EQ(ip, c.IP);
            EXPECT_EQ(port, c.Port);
        }
    }
}

// Calling Abort from the first work event sends ABOR, raises nothing, and fires the work-end event
// once, for both directions.
TEST(FtpTransfer, AbortFromAWorkHandlerEndsTheTransferQuietly) {
    for (bool upload : {false, true}) {
        SCOPED_TRACE(upload ? "upload" : "download");
        Log log;
        ScriptedServer server([&](Peer& p) {
            Login(p, log);
            if (!upload) SizeUnknown(p);
            int dataPort = 0;
            int listener = nettest::ListenLoopback(dataPort);
            Answer(p, log, "227 Entering Passive Mode (" + PasvAddress(dataPort) + ")");
            // Logs RETR or STOR; with login at 0 to 3 and PASV at 4 it lands at index 5, leaving
            // ABOR at 6 and a log of seven entries.
            log.push_back(p.Line());
            int data = nettest::AcceptWithin(listener, 10000);
            ::close(listener);
            p.Send("150 go\r\n");
            Peer d(data);
            // 1 MiB is sent for downloads, more than one work event's worth, so Abort is reached
            // while data is still in flight.
            if (!upload) d.Send(std::string(1 << 20, 'd'));  // more follows, never sent
            log.push_back(p.Line());                         // ABOR
            // The data connection is closed only after ABOR arrives, then the 426 and 226 replies
            // confirm the abort.
            d.Close();
            p.Send("426 Connection closed; transfer aborted.\r\n226 ABOR command successful.\r\n");
            p.Line();
        });
        TIdFTP ftp;
        ftp.SetPassive(true);
        ConnectTo(ftp, server.Port());
        int works = 0, ends = 0;
        ftp.OnWork = [&](TComponent*, TWorkMode, int64_t) {
            // Only the first work event calls Abort.
            if (++works == 1) ftp.Abort();
        };
        ftp.OnWorkEnd = [&](TComponent*, TWorkMode) { ++ends; };
        nettest::MemoryStream stream;
        // 50 << 20 bytes, 50 MiB, so the upload cannot finish before the first work event aborts
        // it.
        stream.Data = std::string(upload ? 50 << 20 : 0, 'u');
        if (upload)
            ftp.Put(&stream, "big.bin");
        else
            ftp.Get("big.bin", &stream);
        EXPECT_EQ(ends, 1);
        EXPECT_EQ(ftp.DataChannel(), nullptr);
        EXPECT_TRUE(ftp.Connected());
        ftp.Disconnect();
        server.Join();
        ASSERT_EQ(log.size(), 7u);
        EXPECT_EQ(log[6], "ABOR");
    }
}

// A line break in a file name or user name raises before anything is sent, so the server sees only
// the client closing.
TEST(FtpCommands, LineBreaksInArgumentsAreRefusedBeforeSending) {
    Log log;
    ScriptedServer server([&](Peer& p) {
        Login(p, log);
        // Whatever arrives after login is logged; "<eof>" means neither STOR nor RETR was sent.
        log.push_back(p.Line());  // whatever comes next
    });
    TIdFTP ftp;
    ConnectTo(ftp, server.Port());
    nettest::MemoryStream s;
    EXPECT_THROW(ftp.Put(&s, "a.txt\r\nDELE qor.bak"), EIdException);
    EXPECT_THROW(ftp.Get("a.txt\nDELE qor.bak", &s), EIdException);
    EXPECT_TRUE(ftp.Connected());
    ftp.Disconnect();
    server.Join();
    // The last entry must be the close, not an injected command.
    EXPECT_EQ(log.back(), "<eof>");

    Log greeted;
    ScriptedServer second([&](Peer& p) {
        p.Send("220 hi\r\n");
        greeted.push_back(p.Line());
    });
    TIdFTP other;
    other.SetHost("127.0.0.1");
    other.SetPort(second.Port());
    // The line break in the user name must stop Connect before USER is sent after the greeting.
    other.SetUser("anna\r\nDELE x");
    EXPECT_THROW(other.Connect(true), EIdException);
    EXPECT_FALSE(other.Connected());
    second.Join();
    EXPECT_EQ(greeted, Log{"<eof>"});
}

// Size returns the number from a 213 reply and -1 for 550, 502 or a non-numeric 213; a 450 raises.
// Rename raises with the reply that refused RNFR or RNTO.
TEST(FtpCommands, SizeAndRenameReplies) {
    struct Case {
        const char* Name;
        std::vector<std::string> Replies;  // to the commands in order
        // -1 means size unknown; -2 marks the case where Size raises.
        int64_t Size;                      // Size's result; -2: raises
        int RenameError;                   // Rename's reply code; 0: none
    };
    const Case cases[] = {
        {"size known", {"213 4096"}, 4096, 0},
        {"size unknown", {"550 Could not get file size."}, -1, 0},
        {"SIZE not implemented", {"502 Command not implemented."}, -1, 0},
        {"size not a number", {"213 lots"}, -1, 0},
        {"size query failed for now", {"450 Busy"}, -2, 0},
        {"renamed", {"350 Ready for destination name.", "250 Renaming ok."}, 0, 0},
        {"RNFR not implemented", {"502 Command not implemented."}, 0, 502},
        {"destination refused", {"350 Ready for destination name.", "553 Not allowed."}, 0, 553},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // Case names containing "size" or "SIZE" test Size; all others test Rename.
        const bool rename = std::string(c.Name).find("size") == std::string::npos &&
                            std::string(c.Name).find("SIZE") == std::string::npos;
        Log log;
        ScriptedServer server([&](Peer& p) {
            Login(p, log);
            // Each reply answers one command in order, then the final Line waits for the close.
            for (const std::string& reply : c.Replies) Answer(p, log, reply);
            p.Line();
        });
        TIdFTP ftp;
        ConnectTo(ftp, server.Port());
        if (rename) {
            try {
                ftp.Rename("qor.bak.part", "qor.bak");
                EXPECT_EQ(c.RenameError, 0);
            } catch (const EIdProtocolReplyError& e) {
                EXPECT_EQ(e.ReplyErrorCode, c.RenameError);
                // The message is the last reply sent, which is the refusal whether it came for
                // RNFR or RNTO.
                EXPECT_EQ(e.Message, c.Replies.back());
            }
        } else if (c.Size == -2) {
            EXPECT_THROW(ftp.Size("qor.bak"), EIdProtocolReplyError);
        } else {
            EXPECT_EQ(ftp.Size("qor.bak"), c.Size);
        }
        EXPECT_TRUE(ftp.Connected());
        ftp.Disconnect();
        server.Join();
        if (rename) {
            EXPECT_EQ(log[4], "RNFR qor.bak.part");
            // RNTO is only expected when RNFR was accepted with 350.
            if (c.Replies.size() > 1) {
                EXPECT_EQ(log[5], "RNTO qor.bak");
            }
        } else {
            EXPECT_EQ(log[4], "SIZE qor.bak");
        }
    }
}
