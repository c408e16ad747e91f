// corvaline-cli: the headless front end to the archive engine and the FTP client.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tools/Cli.h"

namespace corvaline::cli {

// A function-local static exists at its first call, so registrations from other files' static
// initializers work whatever their order.
static std::vector<Command>& Registry() {
    static std::vector<Command> commands;
    return commands;
}

// Always returns true so a namespace-scope constant can be initialized with the call.
bool RegisterCommand(const Command& c) {
    Registry().push_back(c);
    return true;
}

}  // namespace corvaline::cli

using namespace corvaline::cli;

static void Usage(FILE* out) {
    std::fprintf(out,
                 "usage: corvaline-cli COMMAND [OPTIONS] ...\n"
                 "       corvaline-cli COMMAND --help\n"
                 "       corvaline-cli --version\n\ncommands:\n");
    // Commands are listed in registration order.
    for (const Command& c : Registry()) std::fprintf(out, "  %s\n", c.Synopsis);
    std::fprintf(out,
                 "\nexit status: 0 everything was done, 1 some items failed,"
                 " 2 nothing was done (bad arguments, missing input)\n");
}

int main(int argc, char** argv) {
    // --version and -V are recognised only as the first argument.
    if (argc >= 2 && (!std::strcmp(argv[1], "--version") || !std::strcmp(argv[1], "-V"))) {
        std::printf("corvaline-cli %s\n", CORVALINE_VERSION);
        return kExitOk;
    }
    if (argc < 2 || !std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h") ||
        !std::strcmp(argv[1], "help")) {
        Usage(stdout);
        // No arguments at all exits 2; an explicit help request exits 0.
        return argc < 2 ? kExitNothing : kExitOk;
    }
    for (const Command& c : Registry())
        if (!std::strcmp(c.Name, argv[1])) return c.Run(argc - 1, argv + 1);
    std::fprintf(stderr, "corvaline-cli: unknown command '%s'\n", argv[1]);
    Usage(stderr);
    return kExitNothing;
}
