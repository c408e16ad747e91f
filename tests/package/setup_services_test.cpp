// What scripts/setup leaves behind on the machine: no service of a package
// it installs is enabled, and none of their programs listens on a port
// other machines can reach (the tests start their own servers on
// 127.0.0.1 and stop them).
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/shell_util.h"

using namespace shelltest;

namespace {

const std::string kSetup = std::string(CORVALINE_SOURCE_DIR) + "/scripts/setup";

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) out.push_back(line);
    return out;
}

// The installed packages of the set-up (with the tests' own), each with the
// systemd services and sockets (daemons; maintenance timers such as
// man-db's are not servers) and the system programs (/usr/sbin) it ships.
struct TPackageFiles {
    std::set<std::string> Units;
    std::set<std::string> Programs;
};

TPackageFiles FilesOfSetupPackages() {
    TPackageFiles files;
    for (const std::string& pkg : Lines(Sh(Quote(kSetup) + " --tests --list").Output)) {
        const RunResult listed = Sh("dpkg -L " + Quote(pkg) + " 2>/dev/null");
        if (listed.Status != 0) continue;  // not installed (no browsers, say)
        for (const std::string& path : Lines(listed.Output)) {
            const std::string name = path.substr(path.rfind('/') + 1);
            if (path.find("/systemd/system/") != std::string::npos &&
                (name.ends_with(".service") || name.ends_with(".socket")))
                files.Units.insert(name);
            if (path.rfind("/usr/sbin/", 0) == 0) files.Programs.insert(name);
        }
    }
    return files;
}

}  // namespace

TEST(SetupServices, NoServiceOfTheSetUpIsEnabledOrListening) {
    if (!HaveTool("dpkg")) GTEST_SKIP() << "not a Debian system";
    const TPackageFiles files = FilesOfSetupPackages();
    ASSERT_FALSE(files.Programs.empty()) << "scripts/setup --tests --list named no installed package";

    for (const std::string& unit : files.Units) {
        // Enabled units are the links in the .wants folders, whether or not
        // systemd runs (a container, a chroot).
        const RunResult wanted = Sh("ls /etc/systemd/system/*.wants/" + Quote(unit) + " 2>/dev/null");
        EXPECT_TRUE(wanted.Output.empty()) << unit << " is enabled: " << wanted.Output;
        if (HaveTool("systemctl")) {
            const std::string state = Sh("systemctl is-enabled " + Quote(unit) + " 2>/dev/null").Output;
            EXPECT_FALSE(state.rfind("enabled", 0) == 0) << unit << " is " << state;
        }
    }

    if (!HaveTool("ss")) GTEST_SKIP() << "ss (iproute2) is not installed: listening ports not checked";
    // Listening sockets of those programs, other than on the loopback.
    for (const std::string& line : Lines(Sh("ss -ltnupH 2>/dev/null").Output)) {
        std::istringstream fields(line);
        std::string netid, state, recvq, sendq, local;
        fields >> netid >> state >> recvq >> sendq >> local;
        if (local.rfind("127.", 0) == 0 || local.rfind("[::1]", 0) == 0) continue;
        for (const std::string& program : files.Programs)
            EXPECT_EQ(line.find("((\"" + program + "\""), std::string::npos)
                << program << " listens on " << local << ": " << line;
    }
}
