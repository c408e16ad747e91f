// corvaline-cli import and export on a home folder with browser profiles
// made by the test: summaries and exit statuses.
#include "bookmarks_fixture.h"

using namespace bmtest;
using namespace shelltest;
using Lines = std::set<std::string>;

namespace {

class CliTest : public ScratchTest {
protected:
    fs::path Home;
    void SetUp() override {
        ScratchTest::SetUp();
        Home = Root / "home";
        fs::create_directories(Home);
    }
    RunResult Run(const std::string& args) {
        return Sh("HOME=" + Quote(Home.string()) + " XDG_CONFIG_HOME= TMPDIR=" + Quote(Root.string()) + " " +
                  Quote(kCli) + " " + args, Root);
    }
    void MakeFirefox() {
        const fs::path base = Home / ".mozilla/firefox";
        WriteFile(base / "profiles.ini",
                  "[Profile0]\nName=default-esr\nIsRelative=1\nPath=abcd.default-esr\nDefault=1\n\n"
                  "[Profile1]\nName=gone\nIsRelative=1\nPath=missing.profile\n\n[General]\nStartWithLastProfile=1\n");
        WriteFile(base / "installs.ini", "[3B6D27B1A1A3A1A1]\nDefault=abcd.default-esr\nLocked=1\n");
        fs::create_directories(base / "abcd.default-esr");
        Places p(base / "abcd.default-esr/places.sqlite");
        p.Link(3, "Kernel", "https://kernel.org/");
        int64_t f = p.Folder(2, "Reading");
        p.Link(f, "LWN", "https://lwn.net/");
    }
    // Runs the command as an unprivileged account when this test runs as
    // root (which writes anywhere), so that a read-only folder stays so;
    // everything below Root then belongs to that account.
    RunResult RunUnprivileged(const std::string& args) {
        if (::geteuid() != 0) return Run(args);
        Sh("chown -R 65534:65534 " + Quote(Root.string()));
        return Sh("HOME=" + Quote(Home.string()) + " XDG_CONFIG_HOME= TMPDIR=" + Quote(Root.string()) +
                      " " + kNobody + Quote(ReachableProgram()) + " " + args,
                  Root);
    }
    void MakeChromium(bool damagedSecondProfile) {
        MakeChromiumHome(Home, damagedSecondProfile);
    }
};

}  // namespace

TEST_F(CliTest, ImportEveryBrowserFoundListAndImportAgain) {
    MakeFirefox();
    MakeChromium(true);
    RunResult list = Run("import --list");
    EXPECT_EQ(list.Status, 1) << list.Output;
    EXPECT_TRUE(Contains(list.Output, "Firefox")) << list.Output;
    EXPECT_TRUE(Contains(list.Output, "default-esr")) << list.Output;
    EXPECT_TRUE(Contains(list.Output, "2 bookmarks")) << list.Output;
    EXPECT_TRUE(Contains(list.Output, "Person 1")) << list.Output;
    EXPECT_TRUE(Contains(list.Output, "1 bookmarks")) << list.Output;
    EXPECT_TRUE(Contains(list.Output, "unreadable")) << list.Output;
    EXPECT_FALSE(Contains(list.Output, "gone")) << list.Output;

    RunResult r = Run("import");
    EXPECT_EQ(r.Status, 1) << r.Output;  // the damaged profile failed, the others were imported
    EXPECT_TRUE(Contains(r.Output, "Profile 1/Bookmarks: damaged or half-written")) << r.Output;
    EXPECT_TRUE(Contains(r.Output, "imported 2 of 3 sources")) << r.Output;
    EXPECT_TRUE(Contains(r.Output, "3 written, 0 already there, 1 failed")) << r.Output;
    const Lines expected = {
        "Firefox - default-esr/Bookmarks Toolbar/Kernel.url -> https://kernel.org/",
        "Firefox - default-esr/Bookmarks Menu/Reading/LWN.url -> https://lwn.net/",
        "Chromium - Person 1/Bookmarks bar/Debian.url -> https://www.debian.org/",
    };
    EXPECT_EQ(DiskLines(Home / "Favorites"), expected);

    r = Run("import");
    EXPECT_EQ(r.Status, 1) << r.Output;
    EXPECT_TRUE(Contains(r.Output, "0 written, 3 already there, 1 failed")) << r.Output;
    EXPECT_EQ(DiskLines(Home / "Favorites"), expected);

    // One browser: its folders go straight into the target.
    r = Run("import --from firefox --into " + Quote((Root / "ff").string()));
    EXPECT_EQ(r.Status, 0) << r.Output;
    EXPECT_EQ(DiskLines(Root / "ff"), (Lines{"Bookmarks Toolbar/Kernel.url -> https://kernel.org/",
                                             "Bookmarks Menu/Reading/LWN.url -> https://lwn.net/"}));
    r = Run("import --from chromium --profile " + Quote((Home / ".config/chromium/Default").string()) +
            " --favorites " + Quote((Root / "chr").string()));
    EXPECT_EQ(r.Status, 0) << r.Output;
    EXPECT_EQ(DiskLines(Root / "chr"), (Lines{"Bookmarks bar/Debian.url -> https://www.debian.org/"}));
}

TEST_F(CliTest, ImportIntoAReadOnlyFolderSaysNothingWasImported) {
    if (::geteuid() == 0 && !HaveTool("setpriv")) GTEST_SKIP() << "needs setpriv to drop root";
    MakeFirefox();
    fs::create_directories(Home / "Favorites");
    fs::permissions(Home / "Favorites", fs::perms::owner_read | fs::perms::owner_exec);
    RunResult r = RunUnprivileged("import --from firefox");
    fs::permissions(Home / "Favorites", fs::perms::owner_all);
    EXPECT_EQ(r.Status, 2) << r.Output;
    EXPECT_TRUE(Contains(r.Output, "0 written, 0 already there, 2 failed")) << r.Output;
    EXPECT_TRUE(fs::is_empty(Home / "Favorites"));

    // The same bookmarks already there: nothing to write, nothing failed.
    ASSERT_EQ(Run("import --from firefox").Status, 0);
    fs::permissions(Home / "Favorites", fs::perms::owner_read | fs::perms::owner_exec);
    r = RunUnprivileged("import --from firefox");
    fs::permissions(Home / "Favorites", fs::perms::owner_all);
    EXPECT_EQ(r.Status, 0) << r.Output;
    EXPECT_TRUE(Contains(r.Output, "0 written, 2 already there, 0 failed")) << r.Output;
}

TEST_F(CliTest, ExportThenImportTheFileGivesTheSameTree) {
    MakeFirefox();
    ASSERT_EQ(Run("import --from firefox").Status, 0);
    WriteFile(Home / "Favorites/link.lnk", "L");
    RunResult r = Run("export " + Quote((Root / "out.html").string()));
    EXPECT_EQ(r.Status, 0) << r.Output;
    // The roots are kept, the empty ones (Other, Mobile) too.
    EXPECT_TRUE(Contains(r.Output, "exported 2 bookmarks in 5 folders")) << r.Output;
    EXPECT_TRUE(Contains(r.Output, "1 other files skipped")) << r.Output;
    r = Run("import --from " + Quote((Root / "out.html").string()) + " --into " + Quote((Root / "back").string()));
    EXPECT_EQ(r.Status, 0) << r.Output;
    // The menu's entries are the top list, as Firefox writes them, and come
    // back into the menu's folder: importing the file into the Favorites
    // folder it came from adds nothing.
    EXPECT_EQ(DiskLines(Root / "back"), (Lines{"Bookmarks Toolbar/Kernel.url -> https://kernel.org/",
                                               "Bookmarks Menu/Reading/LWN.url -> https://lwn.net/"}));
    r = Run("import --from " + Quote((Root / "out.html").string()));
    EXPECT_EQ(r.Status, 0) << r.Output;
    EXPECT_TRUE(Contains(r.Output, "0 written, 2 already there, 0 failed")) << r.Output;
    // The same through XBEL.
    r = Run("export " + Quote((Root / "out.xbel").string()));
    EXPECT_EQ(r.Status, 0) << r.Output;
    r = Run("import --from " + Quote((Root / "out.xbel").string()));
    EXPECT_EQ(r.Status, 0) << r.Output;
    EXPECT_TRUE(Contains(r.Output, "0 written, 2 already there, 0 failed")) << r.Output;
    // An unreadable shortcut is named and makes the status 1.
    WriteFile(Home / "Favorites/bad.url", "no section");
    r = Run("export " + Quote((Root / "out2.html").string()));
    EXPECT_EQ(r.Status, 1) << r.Output;
    EXPECT_TRUE(Contains(r.Output, "bad.url")) << r.Output;
    EXPECT_TRUE(fs::exists(Root / "out2.html"));
}

TEST_F(CliTest, NothingToDoAndBadArgumentsExitWithTwo) {
    fs::create_directories(Root / "emptydir");
    WriteFile(Root / "notes.txt", "no bookmarks here");
    const char* cases[] = {
        "import",                            // no browser in this home
        "import --list",
        "import --from",                     // option without its value
        "import --bogus",
        "import --from netscape",            // neither browser nor file
        "import --from firefox",             // no Firefox here
        "import --profile /nonexistent/profile",
        "import --from notes.txt",           // not a bookmark file
        "export",
        "export a.html b.html",
        "export emptydir",                   // a folder is no output file
        "export out.html --from emptydir",   // nothing to export
        "export out.html --from missingdir",
        "export out.html --frm x",
    };
    for (const char* args : cases) {
        RunResult r = Run(args);
        EXPECT_EQ(r.Status, 2) << args << "\n" << r.Output;
        EXPECT_TRUE(Contains(r.Output, "corvaline-cli")) << args << "\n" << r.Output;
    }
    EXPECT_FALSE(fs::exists(Root / "out.html"));
    EXPECT_FALSE(fs::exists(Home / "Favorites"));
}

TEST_F(CliTest, ExportIntoARunningChromiumIsRefusedAndChangesNothing) {
    MakeFirefox();
    ASSERT_EQ(Run("import --from firefox").Status, 0);
    const fs::path profile = Root / "chromium/Default";
    WriteFile(profile / "Bookmarks", "the browser's own");
    // Chromium's lock while it runs: a link to "HOST-PID" of a live process.
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    fs::create_symlink(std::string(host) + "-" + std::to_string(getpid()), Root / "chromium/SingletonLock");
    RunResult r = Run("export --to chromium --profile " + Quote(profile.string()));
    EXPECT_EQ(r.Status, 2) << r.Output;
    EXPECT_TRUE(Contains(r.Output, "the browser is running")) << r.Output;
    EXPECT_EQ(ReadFile(profile / "Bookmarks"), "the browser's own");
    EXPECT_FALSE(fs::exists(profile / "Bookmarks.before-corvaline"));
    // A stale lock (a process that is gone) does not stop it.
    fs::remove(Root / "chromium/SingletonLock");
    fs::create_symlink(std::string(host) + "-999999999", Root / "chromium/SingletonLock");
    r = Run("export --to chromium --profile " + Quote(profile.string()));
    EXPECT_EQ(r.Status, 0) << r.Output;
    EXPECT_EQ(ReadFile(profile / "Bookmarks.before-corvaline"), "the browser's own");
}
