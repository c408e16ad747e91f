// backup --keep and restore --latest through the command line: dated
// generations beside the archive, pruned only after a new one was written
// and tested; failed runs that delete nothing; and the options that go
// with them (--favorites, -q, zip --threads and its old spelling -j).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "support/shell_util.h"

namespace fs = std::filesystem;
using namespace shelltest;

namespace {

class CliGenerations : public ::testing::Test {
protected:
    void SetUp() override {
        std::string t = (fs::temp_directory_path() / "cligen-XXXXXX").string();
        ASSERT_NE(::mkdtemp(t.data()), nullptr);
        Dir = t;
        Home = Dir / "home";
        Favorites = Home / "Favorites";
        Out = Dir / "out";
        fs::create_directories(Favorites / "Links");
        fs::create_directories(Out);
        Shortcut(Favorites / "Debian.url", "https://www.debian.org/");
        Shortcut(Favorites / "Links/LWN.url", "https://lwn.net/");
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(Dir, ec);
    }

    static void Shortcut(const fs::path& p, const std::string& url) {
        std::ofstream(p, std::ios::binary) << "[InternetShortcut]\r\nURL=" << url << "\r\n";
    }
    // With a prefix (another account), the program runs from a copy that
    // account can reach wherever the build lies.
    RunResult Run(const std::string& args, const std::string& prefix = "") {
        const std::string cli = prefix.empty() ? kCli : ReachableProgram();
        return Sh(prefix + "HOME=" + Quote(Home.string()) + " TMPDIR=" + Quote(Dir.string()) +
                      " XDG_CONFIG_HOME=" + Quote((Dir / "config").string()) + " CORVALINE_PASSWORD= " +
                      Quote(cli) + " " + args,
                  Dir);
    }
    std::set<std::string> Generations() const {
        std::set<std::string> s;
        for (const auto& e : fs::directory_iterator(Out)) s.insert(e.path().filename().string());
        return s;
    }
    // The path after "written and tested: " in a run's output.
    static std::string Written(const std::string& output) {
        std::smatch m;
        return std::regex_search(output, m, std::regex("written and tested: (\\S+)")) ? m[1].str() : "";
    }
    std::set<std::string> Restored(const fs::path& dir) const {
        std::set<std::string> s;
        for (const auto& e : fs::recursive_directory_iterator(dir))
            if (e.is_regular_file()) s.insert(fs::relative(e.path(), dir).string());
        return s;
    }

    fs::path Dir, Home, Favorites, Out;
    const std::string Arc = (fs::path("out") / "fav.zip").string();
};

TEST_F(CliGenerations, KeepTwoOverThreeRunsLeavesTheNewestAndLatestRestoresIt) {
    std::vector<std::string> written;
    for (int run = 0; run < 3; ++run) {
        // Each run backs up one more shortcut, so the restore shows which it read.
        Shortcut(Favorites / ("Run" + std::to_string(run) + ".url"), "https://example.org/" + std::to_string(run));
        const RunResult r = Run("backup -P secret --keep 2 " + Arc);
        ASSERT_EQ(r.Status, 0) << r.Output;
        written.push_back(Written(r.Output));
        ASSERT_FALSE(written.back().empty()) << r.Output;
        EXPECT_TRUE(std::regex_match(fs::path(written.back()).filename().string(),
                                     std::regex("fav-\\d{8}-\\d{6}\\.zip")))
            << written.back();
        if (run < 2) EXPECT_FALSE(Contains(r.Output, "deleted")) << r.Output;
        else EXPECT_TRUE(Contains(r.Output, "deleted old backup: " + written[0])) << r.Output;
    }
    EXPECT_EQ(Generations(), (std::set<std::string>{fs::path(written[1]).filename().string(),
                                                    fs::path(written[2]).filename().string()}));
    EXPECT_LT(written[1], written[2]);  // the stamps sort as the runs did

    // The newest, named; its entries are the third run's favorites.
    RunResult r = Run("restore -P secret --latest --favorites restored " + Arc);
    ASSERT_EQ(r.Status, 0) << r.Output;
    EXPECT_TRUE(Contains(r.Output, "restoring the newest backup: " + written[2])) << r.Output;
    EXPECT_EQ(Restored(Dir / "restored"), (std::set<std::string>{"Debian.url", "Links/LWN.url", "Run0.url",
                                                                 "Run1.url", "Run2.url"}));
    // Encrypted as asked: without the password nothing is restored.
    r = Run("restore --latest --favorites other " + Arc);
    EXPECT_NE(r.Status, 0) << r.Output;
}

TEST_F(CliGenerations, FailedRunsDeleteNothingAndSaySo) {
    ASSERT_EQ(Run("backup --keep 1 " + Arc).Status, 0);
    const auto before = Generations();
    ASSERT_EQ(before.size(), 1u);

    // The target folder fills up while the archive is written: the file
    // size limit stands in for a full disk.
    {
        std::ofstream big(Favorites / "Big.url", std::ios::binary);
        for (int i = 0; i < 40000; ++i) big << i * 2654435761u << '\n';
    }
    RunResult r = Run("backup --keep 1 " + Arc, "trap '' XFSZ; ulimit -f 64; ");
    EXPECT_EQ(r.Status, 1) << r.Output;
    EXPECT_TRUE(Contains(r.Output, "no backup was written")) << r.Output;
    EXPECT_TRUE(Contains(r.Output, "no older backup was deleted")) << r.Output;
    EXPECT_FALSE(Contains(r.Output, "written and tested")) << r.Output;
    EXPECT_EQ(Generations(), before);
    fs::remove(Favorites / "Big.url");

    // Nothing to back up.
    const fs::path empty = Dir / "empty";
    fs::create_directories(empty);
    r = Run("backup --keep 1 --favorites " + Quote(empty.string()) + " " + Arc);
    EXPECT_EQ(r.Status, 1) << r.Output;
    EXPECT_TRUE(Contains(r.Output, "nothing was backed up")) << r.Output;
    EXPECT_TRUE(Contains(r.Output, "no older backup was deleted")) << r.Output;
    EXPECT_EQ(Generations(), before);
}

TEST_F(CliGenerations, AFavoriteThatCannotBeReadKeepsTheOlderGenerations) {
    // An unreadable favorite, seen by an account that is not its owner.
    std::string prefix;
    if (::geteuid() == 0) {
        if (!HaveTool("setpriv")) GTEST_SKIP() << "setpriv is not installed";
        for (const fs::path& p : {Dir, Home, Favorites, Favorites / "Links", Out})
            fs::permissions(p, fs::perms::all);
        fs::permissions(Favorites / "Debian.url", fs::perms::all);
        fs::permissions(Favorites / "Links/LWN.url", fs::perms::all);
        prefix = "setpriv --reuid 65534 --regid 65534 --clear-groups ";
    }
    // The older generation is written by the same account.
    ASSERT_EQ(Run("backup --keep 1 " + Arc, prefix + "env ").Status, 0);
    const auto before = Generations();
    Shortcut(Favorites / "Secret.url", "https://example.org/secret");
    fs::permissions(Favorites / "Secret.url", fs::perms::none);
    const RunResult r = Run("backup --keep 1 " + Arc, prefix + "env ");
    EXPECT_EQ(r.Status, 1) << r.Output;
    EXPECT_TRUE(Contains(r.Output, "Secret.url")) << r.Output;
    EXPECT_TRUE(Contains(r.Output, "incomplete backup written")) << r.Output;
    EXPECT_TRUE(Contains(r.Output, "no older backup was deleted")) << r.Output;
    const auto after = Generations();
    for (const std::string& g : before) EXPECT_TRUE(after.count(g)) << g << " was deleted";
    // The incomplete archive is kept under a name that is no generation: the
    // next run does not count it, and restore --latest does not pick it.
    std::set<std::string> generations, aside;
    for (const std::string& f : after) (Contains(f, "-incomplete.zip") ? aside : generations).insert(f);
    EXPECT_EQ(generations, before);
    EXPECT_EQ(aside.size(), 1u);
    EXPECT_TRUE(Contains(r.Output, "-incomplete.zip")) << r.Output;
    const RunResult latest = Run("restore --latest --favorites " + (Dir / "back").string() + " " + Arc, prefix + "env ");
    EXPECT_TRUE(Contains(latest.Output, *before.begin())) << latest.Output;
}

TEST_F(CliGenerations, RefusedCombinationsAndMissingBackups) {
    struct Case {
        std::string args, why;
    } cases[] = {
        {"backup --network --keep 0", "--keep takes"},
        {"restore --list", "goes with --network"},
        {"restore --network --from ../qor.bak", "--from takes"},
        {"backup --keep 0 " + Arc, "--keep takes"},
        {"backup --keep x " + Arc, "--keep takes"},
        {"backup --keep 2 " + (Dir / "missing/fav.zip").string(), "no such folder"},
        {"restore --latest --network", "not with --network"},
        {"restore --latest out/none.zip", "no backup of"},
        {"backup --favorites " + (Dir / "nowhere").string() + " " + Arc, "no such folder"},
        {"backup --favorites Favorites --from-browsers " + Arc, "exclude each other"},
        {"backup --threads 300 " + Arc, "--threads takes"},
    };
    for (const Case& c : cases) {
        const RunResult r = Run(c.args);
        EXPECT_EQ(r.Status, 2) << c.args << "\n" << r.Output;
        EXPECT_TRUE(Contains(r.Output, c.why)) << c.args << "\n" << r.Output;
    }
    EXPECT_TRUE(Generations().empty());
}

TEST_F(CliGenerations, FavoritesFolderGivenRelativeAndRestoreMakesIt) {
    const fs::path mine = Dir / "mine";
    fs::create_directories(mine / "Deep");
    Shortcut(mine / "Deep/Only.url", "https://example.org/only");
    // A relative name is taken from the current folder.
    RunResult r = Run("backup --favorites mine/ out/mine.zip");
    ASSERT_EQ(r.Status, 0) << r.Output;
    r = Run("restore --favorites new/place out/mine.zip");
    ASSERT_EQ(r.Status, 0) << r.Output;
    EXPECT_EQ(Restored(Dir / "new/place"), (std::set<std::string>{"Deep/Only.url"}));
    EXPECT_FALSE(fs::exists(Favorites / "Deep")) << "the default folder was used";
}

TEST_F(CliGenerations, QuietPrintsNothingOnSuccessButStillReportsFailures) {
    for (const std::string& args : std::vector<std::string>{
             "backup -q --keep 2 " + Arc, "backup --quiet --keep 2 " + Arc, "restore -q --latest --favorites q " + Arc,
          "zip -q -r out/z.zip home/Favorites", "zip -rq -j 2 out/j.zip home/Favorites"}) {
        const RunResult r = Run(args);
        EXPECT_EQ(r.Status, 0) << args << "\n" << r.Output;
        EXPECT_EQ(r.Output, "") << args;
    }
    const RunResult r = Run("restore -q --favorites q out/none.zip");
    EXPECT_EQ(r.Status, 2);
    EXPECT_TRUE(Contains(r.Output, "no such archive")) << r.Output;
    // A failure whose only report is the status line still says it.
    std::ofstream(Dir / "note.txt") << "not a favorite\n";
    ASSERT_EQ(Run("zip -q out/nofav.zip note.txt").Status, 0);
    const RunResult none = Run("restore -q --favorites q out/nofav.zip");
    EXPECT_EQ(none.Status, 1) << none.Output;
    EXPECT_TRUE(Contains(none.Output, "Restore failure !")) << none.Output;
}

TEST_F(CliGenerations, ZipThreadsAndTheOldSpellingWithItsNote) {
    RunResult r = Run("zip -r --threads 2 out/t.zip home/Favorites");
    EXPECT_EQ(r.Status, 0) << r.Output;
    EXPECT_EQ(r.Output, "");
    r = Run("zip -r --threads 0 out/t0.zip home/Favorites");
    EXPECT_EQ(r.Status, 0) << r.Output;
    r = Run("zip -r -j 2 out/j.zip home/Favorites");
    EXPECT_EQ(r.Status, 0) << r.Output;
    EXPECT_TRUE(Contains(r.Output, "-j N is deprecated: use --threads N; -j will mean 'junk folder names' as in "
                                   "Info-ZIP"))
        << r.Output;
    for (const char* bad : {"--threads 257", "--threads -1", "--threads", "-j 0"}) {
        r = Run(std::string("zip -r ") + bad + " out/bad.zip home/Favorites");
        EXPECT_EQ(r.Status, 2) << bad << "\n" << r.Output;
    }
    // The same archive whichever way the threads were asked for.
    const RunResult threads = Run("list -q out/t.zip"), old = Run("list -q out/j.zip");
    EXPECT_EQ(threads.Status, 0) << threads.Output;
    EXPECT_TRUE(Contains(threads.Output, "Links/LWN.url")) << threads.Output;
    EXPECT_EQ(threads.Output, old.Output);
    const std::string help = Run("zip --help").Output;
    EXPECT_TRUE(Contains(help, "[--threads N]")) << help;
    EXPECT_FALSE(Contains(help, "[-j N]")) << help;
}

}  // namespace
