// The TCP connection against scripted peers on loopback: numbered replies
// in all their shapes, closes, hostile input, socket errors, work events,
// status events and the anti-freeze.
#include <gtest/gtest.h>

#include "net/IdAntiFreezeBase.h"
#include "net/IdTCPConnection.h"
#include "net_support.h"

using namespace corvaline;
using nettest::Peer;
using nettest::ScriptedServer;

namespace {

// A server that sends `text` and then holds the line open until the client
// goes away.
std::unique_ptr<ScriptedServer> Sender(const std::string& text) {
    return std::make_unique<ScriptedServer>([text](Peer& p) {
        p.Send(text);
        p.Line();
    });
}

void ConnectTo(TIdTCPClient& c, int port) {
    c.SetHost("127.0.0.1");
    c.SetPort(port);
    c.Connect();
}

struct ReplyCase {
    const char* Name;
    std::string Wire;
    std::vector<std::string> Lines;
    int16_t Code;
};

}  // namespace

TEST(Reply, ShapesOfNumberedReplies) {
    const ReplyCase cases[] = {
        {"three lines", "220-Welcome\r\n220-second line\r\n220 ready\r\n",
         {"220-Welcome", "220-second line", "220 ready"}, 220},
        {"plain line inside", "230-Hello\r\nplain text here\r\n230 Logged in.\r\n",
         {"230-Hello", "plain text here", "230 Logged in."}, 230},
        {"short line ends it, not a number", "220-Start\r\nab\r\n220 never read\r\n",
         {"220-Start", "ab"}, 0},
        {"short line ends it, a number", "220-Start\r\n331\r\n", {"220-Start", "331"}, 331},
        {"end line in other case", "abc-one\r\nABC two\r\n", {"abc-one", "ABC two"}, 0},
        {"empty lines first", "\r\n\r\n   \r\n\n220 ready\r\n", {"220 ready"}, 220},
        {"bare LF", "250-a\n250 b\n", {"250-a", "250 b"}, 250},
        {"+OK", "+ok fine\r\n", {"+ok fine"}, 1},
        {"-ERR", "-ERR bad\r\n", {"-ERR bad"}, 0},
    };
    for (const ReplyCase& c : cases) {
        SCOPED_TRACE(c.Name);
        auto server = Sender(c.Wire);
        TIdTCPClient client;
        ConnectTo(client, server->Port());
        EXPECT_EQ(client.GetResponse({}), c.Code);
        EXPECT_EQ(client.ResultNo(), c.Code);
        EXPECT_EQ(client.ReplyLines().Items(), c.Lines);
        client.Disconnect();
    }
}

TEST(Reply, CodeOutsideTheAllowedListRaisesWithTheLastLine) {
    auto server = Sender("530-Login\r\n530 Login incorrect.\r\n");
    TIdTCPClient client;
    ConnectTo(client, server->Port());
    try {
        client.GetResponse({230, 331});
        FAIL() << "no exception";
    } catch (const EIdProtocolReplyError& e) {
        EXPECT_EQ(e.Message, "530 Login incorrect.");
        EXPECT_EQ(e.ReplyErrorCode, 530);
    }
    EXPECT_TRUE(client.Connected());
}

TEST(Reply, SendCmdWritesTheCommandWithCrLf) {
    std::string seen;
    ScriptedServer server([&](Peer& p) {
        seen = p.Line();
        p.Send("200 Type set to I\r\n");
        seen += "|" + p.Line();
    });
    TIdTCPClient client;
    ConnectTo(client, server.Port());
    EXPECT_EQ(client.SendCmd("type I", {200}), 200);
    client.Disconnect();
    server.Join();
    EXPECT_EQ(seen, "type I|<eof>");
}

TEST(Close, PeerClosingWhileAReplyIsAwaited) {
    for (std::string wire : {std::string(""), std::string("220 partial line without end")}) {
        SCOPED_TRACE(wire);
        ScriptedServer server([wire](Peer& p) { p.Send(wire); });
        TIdTCPClient client;
        ConnectTo(client, server.Port());
        server.Join();
        try {
            client.GetResponse({220});
            FAIL() << "no exception";
        } catch (const EIdConnClosedGracefully& e) {
            EXPECT_EQ(e.Message, "Connection Closed Gracefully.");
        }
        EXPECT_FALSE(client.Connected());
    }
}

TEST(Close, BufferedLinesRemainReadableAfterThePeerClosed) {
    ScriptedServer server([](Peer& p) { p.Send("one\r\ntwo\r\n"); });
    TIdTCPClient client;
    ConnectTo(client, server.Port());
    server.Join();
    EXPECT_EQ(client.ReadLn(), "one");
    EXPECT_EQ(client.ReadLn(), "two");
    EXPECT_THROW(client.ReadLn(), EIdConnClosedGracefully);
    EXPECT_FALSE(client.Connected());
    // Quietly nothing on a closed connection.
    client.Disconnect();
}

TEST(Hostile, EndlessLineIsRefusedAtTheCap) {
    ScriptedServer server([](Peer& p) {
        std::string junk(64 * 1024, 'x');
        for (int i = 0; i < 40 && p.Fd() >= 0; ++i) p.Send(junk);  // 2.5 MiB, no newline
        p.Line();
    });
    TIdTCPClient client;
    ConnectTo(client, server.Port());
    EXPECT_THROW(client.GetResponse({220}), EIdReadLnMaxLineLengthExceeded);
    EXPECT_LE(client.InputBufferSize(), IdDefaultMaxLineLength + IdDefaultBufferSize);
    client.Disconnect();
}

TEST(Hostile, EndlessRepliesAreRefusedAtTheCap) {
    for (std::string line : {std::string("220-more and more\r\n"), std::string("\r\n")}) {
        SCOPED_TRACE(line);
        ScriptedServer server([line](Peer& p) {
            std::string block;
            while (block.size() < 64 * 1024) block += line;
            for (int i = 0; i < 40; ++i) p.Send(block);
            p.Line();
        });
        TIdTCPClient client;
        ConnectTo(client, server.Port());
        try {
            client.GetResponse({220});
            FAIL() << "no exception";
        } catch (const EIdReplyTooLong& e) {
            EXPECT_EQ(e.Message, "Reply too long.");
        }
        client.Disconnect();
    }
}

TEST(SocketError, RefusedConnection) {
    TIdTCPClient client;
    client.SetHost("127.0.0.1");
    client.SetPort(nettest::ClosedPort());
    try {
        client.Connect();
        FAIL() << "no exception";
    } catch (const EIdSocketError& e) {
        EXPECT_EQ(e.LastError, 10061);
        EXPECT_EQ(e.Message, "Socket Error # 10061\r\nConnection refused.");
    }
    EXPECT_FALSE(client.Connected());
}

TEST(SocketError, TextsAndMapping) {
    EXPECT_EQ(TIdStack::WSTranslateSocketErrorMsg(10035), "Operation would block. ");
    EXPECT_EQ(TIdStack::WSTranslateSocketErrorMsg(10066), "Directory not empty");
    EXPECT_EQ(TIdStack::WSTranslateSocketErrorMsg(12345), "");
    EXPECT_EQ(TIdStackWinsock::ErrnoToWSA(ECONNRESET), 10054);
    EXPECT_EQ(TIdStackWinsock::ErrnoToWSA(EPIPE), 10058);
    EXPECT_EQ(TIdStackWinsock::ErrnoToWSA(EADDRINUSE), 10048);
}

TEST(SocketError, UnknownHost) {
    TIdTCPClient client;
    client.SetHost("no-such-host.invalid");
    client.SetPort(21);
    try {
        client.Connect();
        FAIL() << "no exception";
    } catch (const EIdSocketError& e) {
        EXPECT_EQ(e.Message, "Socket Error # 11001\r\nHost not found.");
    }
    EXPECT_FALSE(client.Connected());
}

TEST(Status, ConnectAndDisconnectAreReported) {
    auto server = Sender("");
    TIdTCPClient client;
    std::vector<std::string> texts;
    client.OnStatus = [&](TComponent* sender, TIdStatus, const std::string& text) {
        EXPECT_EQ(sender, &client);
        texts.push_back(text);
    };
    int disconnected = 0;
    client.OnDisconnected = [&](TComponent*) { ++disconnected; };
    client.SetHost("LocalHost");
    client.SetPort(server->Port());
    client.Connect();
    EXPECT_THROW(client.Connect(), EIdAlreadyConnected);
    client.Disconnect();
    client.Disconnect();
    EXPECT_EQ(texts, (std::vector<std::string>{"Connecting to 127.0.0.1.", "Connected.",
                                               "Disconnecting from 127.0.0.1.",
                                               "Not connected."}));
    EXPECT_EQ(disconnected, 1);
}

TEST(Streams, CountedStreamsBothWays) {
    const std::string payload = "0123456789abcdef" + std::string(300000, 'z');
    std::string received;
    ScriptedServer server([&](Peer& p) {
        uint32_t n = htonl(static_cast<uint32_t>(payload.size()));
        p.Send(std::string(reinterpret_cast<const char*>(&n), 4) + payload);
        received = p.ReadAll();
    });
    TIdTCPClient client;
    ConnectTo(client, server.Port());

    nettest::MemoryStream in;
    in.Data = std::string(400000, '#');  // longer than what arrives: cut at the end
    client.ReadStream(&in, -1, false);
    EXPECT_EQ(in.Data, payload);

    nettest::MemoryStream out;
    out.Data = "hello stream";
    out.Pos = 5;
    client.WriteStream(&out, true, true);
    client.Disconnect();
    server.Join();
    EXPECT_EQ(received, std::string("\0\0\0\x0chello stream", 16));
}

TEST(Work, EventsNestAndAccumulate) {
    TIdTCPConnection c;
    std::vector<std::string> log;
    c.OnWorkBegin = [&](TComponent*, TWorkMode m, int64_t max) {
        log.push_back("begin " + std::to_string(m) + " " + std::to_string(max));
    };
    c.OnWork = [&](TComponent*, TWorkMode m, int64_t n) {
        log.push_back("work " + std::to_string(m) + " " + std::to_string(n));
    };
    c.OnWorkEnd = [&](TComponent*, TWorkMode m) { log.push_back("end " + std::to_string(m)); };
    c.DoWork(wmWrite, 5);  // outside a bracket: nothing
    c.BeginWork(wmWrite, 100);
    c.BeginWork(wmWrite, 7);  // nested: silent
    c.DoWork(wmWrite, 10);
    c.DoWork(wmWrite, 20);
    c.EndWork(wmWrite);
    c.DoWork(wmWrite, 1);
    c.EndWork(wmWrite);
    c.EndWork(wmWrite);  // unbalanced: ignored
    EXPECT_EQ(log, (std::vector<std::string>{"begin 1 100", "work 1 10", "work 1 30", "work 1 31",
                                             "end 1"}));
}

TEST(AntiFreeze, ServesTheWindowWhileAReplyIsDelayed) {
    ScriptedServer server([](Peer& p) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        p.Send("220 late\r\n");
        p.Line();
    });
    int calls = 0;
    Application->OnProcessMessages = [&] { ++calls; };
    {
        TIdAntiFreeze antiFreeze;
        TIdTCPClient client;
        ConnectTo(client, server.Port());
        EXPECT_EQ(client.GetResponse({220}), 220);
        client.Disconnect();
    }
    Application->OnProcessMessages = nullptr;
    EXPECT_GE(calls, 3);
    EXPECT_EQ(GAntiFreeze, nullptr);
}

TEST(AntiFreeze, OnlyIdleWaitsAndOnlyTheMainThread) {
    int calls = 0;
    Application->OnProcessMessages = [&] { ++calls; };
    TIdAntiFreeze antiFreeze;
    TIdAntiFreezeBase::DoProcess(false);  // a non-idle call with OnlyWhenIdle
    std::thread([] { TIdAntiFreezeBase::DoProcess(true); }).join();
    EXPECT_EQ(calls, 0);
    TIdAntiFreezeBase::DoProcess(true);
    antiFreeze.SetOnlyWhenIdle(false);
    TIdAntiFreezeBase::DoProcess(false);
    antiFreeze.SetActive(false);
    TIdAntiFreezeBase::DoProcess(true);
    Application->OnProcessMessages = nullptr;
    EXPECT_EQ(calls, 2);
}
