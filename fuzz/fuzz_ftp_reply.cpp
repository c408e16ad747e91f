// The reply reader of the TCP connection fed by a peer that sends the
// fuzzer's bytes and closes. The connection takes its socket by accepting,
// so each run connects a fresh local stream socket pair through a listener
// made once.
//
// Input: one option byte (bit 0: an allowed-code list instead of "any";
// bits 1-3: a small line/reply limit), then the bytes on the wire. Replies
// are read until the connection reports an error; every reply read must
// be consistent (lines present, code as returned and allowed).
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "net/IdTCPConnection.h"

using namespace corvaline;

namespace {

int Listener() {
    static int fd = [] {
        int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        // Abstract name: nothing in the file system, gone with the process.
        std::snprintf(a.sun_path + 1, sizeof a.sun_path - 1, "corvaline-fuzz-reply-%d", ::getpid());
        socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 +
                                               std::strlen(a.sun_path + 1));
        if (::bind(s, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(s, 4) != 0) std::abort();
        return s;
    }();
    return fd;
}

int ConnectToListener() {
    sockaddr_un a{};
    socklen_t len = sizeof a;
    if (::getsockname(Listener(), reinterpret_cast<sockaddr*>(&a), &len) != 0) std::abort();
    int c = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (c < 0 || ::connect(c, reinterpret_cast<sockaddr*>(&a), len) != 0) std::abort();
    return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The whole reply must fit into the socket's buffer, as the peer writes
    // it before the reader starts.
    if (size == 0 || size > 65536) return 0;
    const uint8_t options = data[0];
    const std::vector<int16_t> allowed =
        (options & 1) ? std::vector<int16_t>{220, 230, 331} : std::vector<int16_t>{};
    const int limitChoice = (options >> 1) & 7;

    auto conn = std::make_unique<TIdTCPConnection>();
    if (limitChoice) conn->SetMaxLineLength(int64_t{1} << (limitChoice + 3));  // 16 .. 1024
    int peer = ConnectToListener();
    conn->Binding().Accept(Listener());
    size_t done = 1;
    while (done < size) {
        ssize_t n = ::send(peer, data + done, size - done, MSG_NOSIGNAL);
        if (n <= 0) std::abort();
        done += static_cast<size_t>(n);
    }
    ::close(peer);

    for (int replies = 0; replies < 10000; ++replies) {
        try {
            int16_t code = conn->GetResponse(allowed);
            if (code != conn->ResultNo() || conn->ReplyLines().Count() == 0) std::abort();
            if (!allowed.empty() && std::find(allowed.begin(), allowed.end(), code) == allowed.end())
                std::abort();
            for (const std::string& line : conn->ReplyLines().Items())
                if (line.empty() || line.find('\n') != std::string::npos) std::abort();
        } catch (const EIdProtocolReplyError& e) {
            if (e.ReplyErrorCode != conn->ResultNo()) std::abort();
        } catch (const EIdConnClosedGracefully&) {
            break;
        } catch (const EIdReadLnMaxLineLengthExceeded&) {
            break;
        } catch (const EIdReplyTooLong&) {
            break;
        }
    }
    conn->Disconnect();
    return 0;
}
