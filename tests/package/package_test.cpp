// The Debian package: scripts/package builds it from this build tree; it
// installs into and is removed from a scratch root with dpkg --root, holds
// what a user needs, and its Depends come from the shared libraries.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sstream>

#include "support/shell_util.h"

namespace fs = std::filesystem;
using namespace shelltest;

namespace {

// Fixture for the package tests: SetUp skips the test unless dpkg-deb, dpkg-shlibdeps, dpkg and
// the built window program are all present, then makes a fresh private folder in Dir; TearDown
// removes it.
class DebianPackage : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* tool : {"dpkg-deb", "dpkg-shlibdeps", "dpkg"})
            if (!HaveTool(tool)) GTEST_SKIP() << tool << " is not installed: the package cannot be built here";
        if (!fs::exists(CORVALINE_BINARY_DIR "/app/corvaline"))
            GTEST_SKIP() << "the window program is not built (no Qt 6): no package";
        std::string t = (fs::temp_directory_path() / "deb-XXXXXX").string();
        // mkdtemp rewrites the trailing XXXXXX in place, which is why the template lives in a
        // mutable std::string whose data() is passed.
        ASSERT_NE(::mkdtemp(t.data()), nullptr);
        Dir = t;
    }
    void TearDown() override {
        // Dir is still empty when SetUp skipped before creating it, so nothing is removed then.
        if (!Dir.empty()) fs::remove_all(Dir);
    }
    fs::path Dir;
};

// Collects every non-directory entry under root as a path relative to root with a leading slash,
// so root/bin/x becomes "/bin/x"; the sorted set lets two listings be compared regardless of
// traversal order.
std::set<std::string> FilesBelow(const fs::path& root) {
    std::set<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (!e.is_directory()) out.insert("/" + fs::relative(e.path(), root).string());
    return out;
}

TEST_F(DebianPackage, BuildsInstallsAndRemovesCleanly) {
    // --no-build packages what this build tree already holds; the script's first output line is
    // taken as the path of the .deb it wrote.
    RunResult r = Sh("BUILD_DIR=" + Quote(CORVALINE_BINARY_DIR) + " OUT_DIR=" + Quote(Dir.string()) + " " +
                     Quote(CORVALINE_SOURCE_DIR "/scripts/package") + " --no-build");
    ASSERT_EQ(r.Status, 0) << r.Output;
    const std::string deb = r.Output.substr(0, r.Output.find('\n'));
    ASSERT_TRUE(fs::exists(deb)) << r.Output;
    EXPECT_TRUE(fs::path(deb).filename().string().rfind("corvaline_", 0) == 0) << deb;
    const std::string arch = Sh("dpkg --print-architecture").Output;
    // The architecture output ends with a newline, so it is cut at the first '\n' before building
    // the "_<arch>.deb" suffix.
    EXPECT_TRUE(fs::path(deb).filename().string().ends_with("_" + arch.substr(0, arch.find('\n')) + ".deb")) << deb;

    // Depends: computed, not typed; every library the programs load is there.
    const RunResult depends = Sh("dpkg-deb -f " + Quote(deb) + " Depends");
    ASSERT_EQ(depends.Status, 0) << depends.Output;
    // Entries ending in " (" demand a version bound as computed Depends carry, while xdg-utils
    // only has to be named.
    for (const char* pkg : {"libc6 (", "libstdc++6 (", "zlib1g (", "libssl3 (", "libqt6widgets6 (", "xdg-utils"})
        EXPECT_TRUE(Contains(depends.Output, pkg)) << pkg << " missing from " << depends.Output;

    // Install into a scratch root with its own dpkg database.
    const fs::path root = Dir / "root", admin = root / "var/lib/dpkg";
    // dpkg --root expects its admin folder with these subfolders and a status file; an empty
    // status means the scratch root starts with nothing installed.
    fs::create_directories(admin / "info");
    fs::create_directories(admin / "updates");
    fs::create_directories(admin / "triggers");
    Sh("touch " + Quote((admin / "status").string()));
    // --force-depends lets the install go ahead although the scratch database holds none of the
    // Depends; --force-script-chrootless runs the maintainer scripts without a chroot into root.
    const std::string dpkg = "dpkg --root=" + Quote(root.string()) + " --force-depends --force-script-chrootless ";
    r = Sh(dpkg + "-i " + Quote(deb));
    ASSERT_EQ(r.Status, 0) << r.Output;
    std::set<std::string> files;
    for (const std::string& f : FilesBelow(root / "usr")) files.insert("/usr" + f);
    const std::set<std::string> expected = {
        "/usr/bin/corvaline",
        "/usr/bin/corvaline-cli",
        "/usr/share/applications/corvaline.desktop",
        "/usr/share/icons/hicolor/scalable/apps/corvaline.svg",
        "/usr/share/man/man1/corvaline.1.gz",
        "/usr/share/man/man1/corvaline-cli.1.gz",
        "/usr/share/bash-completion/completions/corvaline-cli",
        "/usr/share/doc/corvaline/copyright",
        "/usr/share/doc/corvaline/changelog.gz",
    };
    // Set equality: any extra or missing installed file fails the test.
    EXPECT_EQ(files, expected);

    // The installed program runs and knows the package's version.
    const RunResult version = Sh(Quote((root / "usr/bin/corvaline-cli").string()) + " --version");
    EXPECT_EQ(version.Status, 0) << version.Output;
    const RunResult pkgVersion = Sh("dpkg-deb -f " + Quote(deb) + " Version");
    // Both outputs keep their trailing newline, so --version must print the program name, a space
    // and exactly the package's Version line.
    EXPECT_EQ(version.Output, "corvaline-cli " + pkgVersion.Output);

    if (HaveTool("man")) {  // the compressed pages render without a warning
        for (const char* page : {"corvaline.1.gz", "corvaline-cli.1.gz"}) {
            // stderr is first pointed at the pipe and only then stdout at /dev/null, so Output
            // holds just the warnings; the reverse order would discard them too.
            r = Sh("MANWIDTH=80 man --warnings -l " + Quote((root / "usr/share/man/man1" / page).string()) +
                   " 2>&1 >/dev/null");
            EXPECT_EQ(r.Output, "") << page;
        }
    }
    if (HaveTool("desktop-file-validate")) {
        r = Sh("desktop-file-validate " + Quote((root / "usr/share/applications/corvaline.desktop").string()));
        EXPECT_EQ(r.Status, 0) << r.Output;
    }

    // Removing it leaves none of its files.
    r = Sh(dpkg + "-r corvaline");
    ASSERT_EQ(r.Status, 0) << r.Output;
    // Only when usr is left over is the first remaining file, in sorted order, named.
    EXPECT_FALSE(fs::exists(root / "usr")) << "left behind: " << (fs::exists(root / "usr") ? *FilesBelow(root / "usr").begin() : "");

    if (HaveTool("lintian")) {
        r = Sh("lintian --tag-display-limit 0 " + Quote(deb));
        std::istringstream lines(r.Output);
        for (std::string l; std::getline(lines, l);) {
            // A lintian error fails the test; warnings are only printed.
            EXPECT_NE(l.rfind("E: ", 0), 0u) << l;
            if (l.rfind("W: ", 0) == 0) std::printf("lintian warning: %s\n", l.c_str());
        }
    }
}

}  // namespace
