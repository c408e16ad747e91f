// Sub-commands of corvaline-cli register themselves here, one source file each.
#pragma once

namespace corvaline::cli {

using CommandProc = int (*)(int argc, char** argv);  // argv[0] is the command name

struct Command {
    const char* Name;
    const char* Synopsis;  // one line for the overview of --help
    CommandProc Run;
};

// Registers a command; used by a file-scope `static const bool` in each cli_*.cpp.
bool RegisterCommand(const Command& c);

// Exit statuses shared by every command.
constexpr int kExitOk = 0;       // everything selected was done
constexpr int kExitPartial = 1;  // some items failed, or the command failed
constexpr int kExitNothing = 2;  // nothing was done: bad arguments, missing input

}  // namespace corvaline::cli
