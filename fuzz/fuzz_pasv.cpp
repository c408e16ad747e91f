// The passive-mode reply parser: any line either gives a host of four
// numbers 0-255 and a port 1-65535, or the designed exception.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "net/IdFTP.h"

using namespace corvaline;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096) return 0;
    std::string line(reinterpret_cast<const char*>(data), size);
    std::string ip = "unset";
    int port = -1;
    try {
        IdFTPParsePassiveReply(line, ip, port);
    } catch (const EIdFTPInvalidPassiveReply&) {
        return 0;
    }
    if (port < 1 || port > 65535) std::abort();
    int parts[4];
    char tail;
    if (std::sscanf(ip.c_str(), "%d.%d.%d.%d%c", &parts[0], &parts[1], &parts[2], &parts[3], &tail) != 4)
        std::abort();
    for (int p : parts)
        if (p < 0 || p > 255) std::abort();
    if (ip != std::to_string(parts[0]) + "." + std::to_string(parts[1]) + "." +
                  std::to_string(parts[2]) + "." + std::to_string(parts[3]))
        std::abort();
    return 0;
}
