// Handing a web page or a mail to the desktop's own programs (xdg-open,
// xdg-email) without waiting for them, while still noticing when there is
// no such program or it gives up at once (no handler configured).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace corvaline {

enum TLaunchResult : uint8_t {
    lrStarted,  // still running after the grace period, or finished well
    lrMissing,  // the tool is not on the PATH
    lrFailed    // it could not be started, or ended with a non-zero status
};

// Starts `Tool` with `Args` detached (no child of ours is left behind, its
// output is discarded) and watches it for up to `GraceMs` milliseconds:
// a tool that ends within that time reports its exit status; one that is
// still running is taken to have done its job (a browser or mail program
// it started in the foreground). Pending window events are processed
// while waiting.
TLaunchResult LaunchDetached(const std::string& Tool, const std::vector<std::string>& Args,
                             int GraceMs = 1000);

}  // namespace corvaline
