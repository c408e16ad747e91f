// backup --from-browsers: the bookmarks of the browsers of a home folder
// made by the test go into the archive as Internet shortcuts, through a
// staging folder that is gone afterwards whatever happened.
#include "bookmarks_fixture.h"

using namespace bmtest;
using namespace shelltest;
using Lines = std::set<std::string>;

namespace {

// Each test gets a fake home folder and a separate temporary folder below Root, so that a staging
// folder the command leaves behind can only turn up in Tmp.
class BackupBrowsers : public ScratchTest {
protected:
    fs::path Home, Tmp;
    void SetUp() override {
        ScratchTest::SetUp();
        Home = Root / "home";
        Tmp = Root / "tmp";
        fs::create_directories(Home);
        fs::create_directories(Tmp);
    }
    // HOME and TMPDIR point into the scratch root. XDG_CONFIG_HOME and CORVALINE_PASSWORD are set
    // to empty strings, so values from the environment running the test do not reach the command.
    RunResult Run(const std::string& args) {
        return Sh("HOME=" + Quote(Home.string()) + " XDG_CONFIG_HOME= TMPDIR=" + Quote(Tmp.string()) +
                      " CORVALINE_PASSWORD= " + Quote(kCli) + " " + args,
                  Root);
    }
    // One relative profile holds two links: Kernel under parent 3 and LWN inside a folder
    // "Reading" under parent 2. The tests below expect these under Bookmarks Toolbar and Bookmarks
    // Menu.
    void MakeFirefox() {
        const fs::path base = Home / ".mozilla/firefox";
        WriteFile(base / "profiles.ini",
                  "[Profile0]\nName=default-esr\nIsRelative=1\nPath=abcd.default-esr\nDefault=1\n\n"
                  "[General]\nStartWithLastProfile=1\n");
        fs::create_directories(base / "abcd.default-esr");
        Places p(base / "abcd.default-esr/places.sqlite");
        p.Link(3, "Kernel", "https://kernel.org/");
        const int64_t f = p.Folder(2, "Reading");
        p.Link(f, "LWN", "https://lwn.net/");
    }
    void MakeChromium(bool damagedSecondProfile = false) {
        MakeChromiumHome(Home, damagedSecondProfile);
    }
    // The archive's entries, unpacked by our own unzip into a fresh folder.
    Lines Entries(const std::string& archive) {
        const fs::path out = Root / "unpacked";
        // The output folder is cleared first, so files from an earlier call cannot mix into this
        // listing.
        fs::remove_all(out);
        const RunResult r = Sh(Quote(kCli) + " unzip -q -d " + Quote(out.string()) + " " + Quote(archive), Root);
        EXPECT_EQ(r.Status, 0) << r.Output;
        // If unzip created no folder, an empty set is returned instead of listing a path that is
        // not there, and the comparison in the test fails.
        return fs::exists(out) ? DiskLines(out) : Lines{};
    }
    bool StagingLeft() const {
        // rfind(prefix, 0) == 0 is a starts-with test, so any entry named "corvaline-browsers-..."
        // counts as a left-over staging folder.
        for (const auto& e : fs::directory_iterator(Tmp))
            if (e.path().filename().string().rfind("corvaline-browsers-", 0) == 0) return true;
        return false;
    }
};

TEST_F(BackupBrowsers, EveryBrowserGoesIntoTheArchiveAsShortcuts) {
    MakeFirefox();
    MakeChromium();
    const RunResult r = Run("backup --from-browsers out.zip");
    ASSERT_EQ(r.Status, 0) << r.Output;
    // Firefox's count is 2 because both Kernel and LWN are counted, even though LWN sits one
    // folder deeper.
    EXPECT_TRUE(Contains(r.Output, "Firefox (default-esr): 2 bookmarks imported")) << r.Output;
    EXPECT_TRUE(Contains(r.Output, "Chromium (Person 1): 1 bookmarks imported")) << r.Output;
    // With two browsers, each one's roots go under a "Browser - profile" folder in the archive.
    EXPECT_EQ(Entries((Root / "out.zip").string()),
              (Lines{"Firefox - default-esr/Bookmarks Toolbar/Kernel.url -> https://kernel.org/",
                     "Firefox - default-esr/Bookmarks Menu/Reading/LWN.url -> https://lwn.net/",
                     "Chromium - Person 1/Bookmarks bar/Debian.url -> https://www.debian.org/"}));
    EXPECT_FALSE(StagingLeft());
    EXPECT_FALSE(fs::exists(Home / "Favorites")) << "the Favorites folder is not touched";

    // With generations, quietly: one dated archive, nothing printed.
    const RunResult q = Run("backup -q --from-browsers --keep 1 gen.zip");
    EXPECT_EQ(q.Status, 0) << q.Output;
    EXPECT_EQ(q.Output, "");
    size_t generations = 0;
    // Dated generations are the entries in Root whose names begin with "gen-". With --keep 1 and
    // one run, exactly one is expected.
    for (const auto& e : fs::directory_iterator(Root))
        generations += e.path().filename().string().rfind("gen-", 0) == 0;
    EXPECT_EQ(generations, 1u);
    EXPECT_FALSE(StagingLeft());
}

TEST_F(BackupBrowsers, OneBrowserAloneHasNoFolderOfItsOwn) {
    // With only Firefox present, the archive's top level is Firefox's own root folders, with no
    // "Firefox - default-esr" prefix.
    MakeFirefox();
    const RunResult r = Run("backup --from-browsers out.zip");
    ASSERT_EQ(r.Status, 0) << r.Output;
    EXPECT_EQ(Entries((Root / "out.zip").string()),
              (Lines{"Bookmarks Toolbar/Kernel.url -> https://kernel.org/",
                     "Bookmarks Menu/Reading/LWN.url -> https://lwn.net/"}));
}

TEST_F(BackupBrowsers, NoBrowserFoundWritesNothing) {
    // An existing archive must survive a run that finds nothing. Status 2 marks that nothing was
    // done, as opposed to 1 for a partial failure.
    WriteFile(Root / "out.zip", "the previous backup");
    const RunResult r = Run("backup --from-browsers out.zip");
    EXPECT_EQ(r.Status, 2) << r.Output;
    EXPECT_TRUE(Contains(r.Output, "no browser bookmarks found")) << r.Output;
    EXPECT_TRUE(Contains(r.Output, "nothing was written")) << r.Output;
    EXPECT_EQ(ReadFile(Root / "out.zip"), "the previous backup");
    EXPECT_FALSE(StagingLeft());
    // Nor with generations.
    EXPECT_EQ(Run("backup --from-browsers --keep 2 gen.zip").Status, 2);
    // No "gen-" archive may appear when there was nothing to back up.
    for (const auto& e : fs::directory_iterator(Root))
        EXPECT_NE(e.path().filename().string().rfind("gen-", 0), 0u) << e.path();
}

TEST_F(BackupBrowsers, AnUnreadableProfileIsNamedAndFailsTheRun) {
    MakeFirefox();
    MakeChromium(/*damagedSecondProfile=*/true);
    const RunResult r = Run("backup --from-browsers out.zip");
    EXPECT_EQ(r.Status, 1) << r.Output;
    EXPECT_TRUE(Contains(r.Output, "not imported")) << r.Output;
    EXPECT_TRUE(Contains(r.Output, "Profile 1/Bookmarks")) << r.Output;
    EXPECT_TRUE(Contains(r.Output, "are not in it")) << r.Output;
    // What could be read is backed up.
    EXPECT_EQ(Entries((Root / "out.zip").string()).size(), 3u);
    EXPECT_FALSE(StagingLeft());
}

}  // namespace
