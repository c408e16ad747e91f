// Generations of a backup archive: naming, listing, pruning, and a run
// that fails deleting nothing.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include "jobs/Generations.h"

namespace fs = std::filesystem;
using namespace corvaline;

namespace {

class GenerationsTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string t = (fs::temp_directory_path() / "gen-XXXXXX").string();
        ASSERT_NE(::mkdtemp(t.data()), nullptr);
        Dir = t;
        Archive = (Dir / "favorites.zip").string();
    }
    void TearDown() override { fs::remove_all(Dir); }

    static void Touch(const fs::path& p, const std::string& text = "x") { std::ofstream(p) << text; }
    std::set<std::string> Names() const {
        std::set<std::string> s;
        for (const auto& e : fs::directory_iterator(Dir)) s.insert(e.path().filename().string());
        return s;
    }
    // A run at `t` whose writer creates the file and whose check says `verified`.
    TGenerationRun Run(std::time_t t, int keep, bool written = true, bool verified = true) {
        return RunGeneration(
            Archive, keep, t,
            [&](const std::string& p) {
                if (written) Touch(p, "archive");
                return written;
            },
            [&](const std::string&) { return verified; });
    }

    fs::path Dir;
    std::string Archive;
};

std::time_t At(int year, int mon, int day, int h, int m, int s) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = mon - 1;
    tm.tm_mday = day;
    tm.tm_hour = h;
    tm.tm_min = m;
    tm.tm_sec = s;
    tm.tm_isdst = -1;
    return std::mktime(&tm);
}

TEST_F(GenerationsTest, NamesSitBesideTheArchiveWithItsBase) {
    const std::time_t t = At(2024, 3, 9, 7, 5, 1);
    EXPECT_EQ(GenerationName(Archive, t), (Dir / "favorites-20240309-070501.zip").string());
    EXPECT_EQ(GenerationName((Dir / "fav.ZIP").string(), t), (Dir / "fav-20240309-070501.zip").string());
    EXPECT_EQ(GenerationName((Dir / "old.bak").string(), t), (Dir / "old.bak-20240309-070501.zip").string());
    EXPECT_EQ(GenerationName("plain", t), "plain-20240309-070501.zip");
}

TEST_F(GenerationsTest, OnlyExactPatternsAreGenerations) {
    struct Case {
        const char* name;
        bool ok;
    } cases[] = {
        {"favorites-20240309-070501.zip", true},
        {"favorites-20241231-235959.zip", true},
        {"favorites-20240309-070501.zip.part", false},
        {"favorites-20240309-070501.ZIP", false},
        {"favorites-2024039-070501.zip", false},
        {"favorites-20241309-070501.zip", false},   // month 13
        {"favorites-20240300-070501.zip", false},   // day 0
        {"favorites-20240309-240501.zip", false},   // hour 24
        {"favorites-x-20240309-070501.zip", false},
        {"favorites2-20240309-070501.zip", false},
        {"xfavorites-20240309-070501.zip", false},
        {"favorites-20240309-070501-20240310-080000.zip", false},
        {"favorites.zip", false},
        {"favorites-2024030a-070501.zip", false},
    };
    for (const Case& c : cases) EXPECT_EQ(IsGenerationName(c.name, "favorites"), c.ok) << c.name;
}

TEST_F(GenerationsTest, KeepTwoOverThreeRunsLeavesTheTwoNewestAndNothingElse) {
    // Neighbours with similar names that must survive every prune.
    const std::set<std::string> unrelated = {
        "favorites.zip", "favorites-20200101-000000.zip.part", "favorites-x-20200101-000000.zip",
        "favorites2-20200101-000000.zip", "favorites-20200101-000000.ZIP", "other-20200101-000000.zip",
    };
    for (const auto& n : unrelated) Touch(Dir / n);
    fs::create_directory(Dir / "favorites-20190101-000000.zip");  // a folder, not a generation

    const std::time_t t0 = At(2024, 3, 9, 7, 0, 0);
    std::vector<std::string> made;
    for (int i = 0; i < 3; ++i) {
        const TGenerationRun r = Run(t0 + i * 86400, 2);
        ASSERT_TRUE(r.Ok()) << (r.Errors.empty() ? "" : r.Errors[0]);
        made.push_back(fs::path(r.Path).filename().string());
        if (i == 2) {
            ASSERT_EQ(r.Pruned.size(), 1u);
            EXPECT_EQ(fs::path(r.Pruned[0]).filename(), made[0]);
        }
    }
    std::set<std::string> expected = unrelated;
    expected.insert({made[1], made[2], "favorites-20190101-000000.zip"});
    EXPECT_EQ(Names(), expected);
    const auto gens = ListGenerations(Archive);
    ASSERT_EQ(gens.size(), 2u);
    EXPECT_EQ(fs::path(gens[0].Path).filename(), made[1]);
    EXPECT_EQ(LatestBackup(Archive), (Dir / made[2]).string());
}

TEST_F(GenerationsTest, AFailedRunDeletesNothing) {
    const std::time_t t0 = At(2024, 3, 9, 7, 0, 0);
    ASSERT_TRUE(Run(t0, 1).Ok());
    const auto before = Names();

    // The writer fails: no prune.
    TGenerationRun r = Run(t0 + 60, 1, /*written=*/false);
    EXPECT_FALSE(r.Ok());
    EXPECT_TRUE(r.Pruned.empty());
    EXPECT_EQ(Names(), before);

    // The new archive does not pass its check: it is removed (it would push
    // a good generation out next time) and the old one stays.
    r = Run(t0 + 120, 1, true, /*verified=*/false);
    EXPECT_FALSE(r.Ok());
    EXPECT_TRUE(r.Pruned.empty());
    EXPECT_EQ(Names(), before);
}

TEST_F(GenerationsTest, TwoRunsInOneSecondNeverShareAName) {
    const std::time_t t = At(2024, 3, 9, 7, 0, 0);
    const TGenerationRun a = Run(t, 5), b = Run(t, 5);
    ASSERT_TRUE(a.Ok());
    ASSERT_TRUE(b.Ok());
    EXPECT_NE(a.Path, b.Path);
    EXPECT_EQ(ListGenerations(Archive).size(), 2u);
}

TEST_F(GenerationsTest, TheNewGenerationIsKeptEvenWhenTheClockWentBack) {
    ASSERT_TRUE(Run(At(2030, 1, 1, 0, 0, 0), 1).Ok());
    const TGenerationRun r = Run(At(2024, 1, 1, 0, 0, 0), 1);
    ASSERT_TRUE(r.Ok());
    ASSERT_EQ(ListGenerations(Archive).size(), 1u);
    EXPECT_EQ(ListGenerations(Archive)[0].Path, r.Path);
}

TEST_F(GenerationsTest, LatestFallsBackToTheArchiveItself) {
    EXPECT_EQ(LatestBackup(Archive), "");
    Touch(Dir / "favorites.zip");
    EXPECT_EQ(LatestBackup(Archive), Archive);
    EXPECT_EQ(LatestBackup((Dir / "favorites").string()), Archive);
}

}  // namespace
