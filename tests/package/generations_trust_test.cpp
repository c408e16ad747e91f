// Generations whose stamps cannot be trusted: one written while the clock
// was a year ahead must neither be "the newest" for good nor push the real
// newest out, and a damaged newest generation is passed over.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "jobs/Generations.h"

namespace fs = std::filesystem;
using namespace corvaline;

namespace {

class GenerationsTrust : public ::testing::Test {
protected:
    void SetUp() override {
        std::string t = (fs::temp_directory_path() / "gentrust-XXXXXX").string();
        ASSERT_NE(::mkdtemp(t.data()), nullptr);
        Dir = t;
        Archive = (Dir / "fav.zip").string();
    }
    void TearDown() override { fs::remove_all(Dir); }

    // A generation stamped `stamp`, its file written at `written`.
    std::string Make(std::time_t stamp, std::time_t written, const std::string& text = "good") {
        const std::string p = GenerationName(Archive, stamp);
        std::ofstream(p) << text;
        utimbuf t{written, written};
        ::utime(p.c_str(), &t);
        return p;
    }

    fs::path Dir;
    std::string Archive;
    const std::time_t Now = std::time(nullptr);
    static constexpr std::time_t kDay = 86400;
};

bool Good(const std::string& p) {
    std::ifstream in(p);
    std::string s;
    std::getline(in, s);
    return s == "good";
}

}  // namespace

TEST_F(GenerationsTrust, AStampFromAClockSetAheadDoesNotMakeTheNewest) {
    const std::string older = Make(Now - 3 * kDay, Now - 3 * kDay);
    // Written a year ahead: its stamp and its file's time both lie ahead.
    const std::string stale = Make(Now + 365 * kDay, Now + 365 * kDay);
    const std::string newest = Make(Now - kDay, Now - kDay);
    const auto all = ListGenerations(Archive);
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all.front().Path, stale);
    EXPECT_FALSE(all.front().StampTrusted);
    EXPECT_EQ(all.back().Path, newest);
    EXPECT_EQ(LatestBackup(Archive), newest);
    (void)older;
}

TEST_F(GenerationsTrust, AFutureStampFallsBackToTheFilesOwnTime) {
    const std::string a = Make(Now - 2 * kDay, Now - 2 * kDay);
    const std::string b = Make(Now + 365 * kDay, Now - 3 * kDay);  // written three days ago
    const auto all = ListGenerations(Archive);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all.front().Path, b);
    EXPECT_EQ(all.back().Path, a);
}

TEST_F(GenerationsTrust, PruningDeletesTheStaleOneNotTheRealNewest) {
    Make(Now - 2 * kDay, Now - 2 * kDay);
    const std::string stale = Make(Now + 365 * kDay, Now + 365 * kDay);
    const std::string real = Make(Now - kDay, Now - kDay);
    const TGenerationRun run = RunGeneration(
        Archive, 2, Now,
        [](const std::string& p) {
            std::ofstream(p) << "good";
            return true;
        },
        [](const std::string&) { return true; }, Good);
    ASSERT_TRUE(run.Ok());
    EXPECT_TRUE(fs::exists(run.Path));
    EXPECT_TRUE(fs::exists(real));
    EXPECT_FALSE(fs::exists(stale));
}

TEST_F(GenerationsTrust, PruningKeepsTheNewestThatTestsClean) {
    // Written with the clock set back: the new generation sorts first.
    const std::string good = Make(Now - kDay, Now - kDay);
    const std::string damaged = Make(Now - 3600, Now - 3600, "damaged");
    std::vector<std::string> errors;
    const std::string justWritten = Make(Now - 10 * kDay, Now - 10 * kDay);
    PruneGenerations(Archive, 1, justWritten, errors, Good);
    EXPECT_TRUE(errors.empty());
    EXPECT_TRUE(fs::exists(justWritten));
    EXPECT_TRUE(fs::exists(good));
    EXPECT_FALSE(fs::exists(damaged));
}

TEST_F(GenerationsTrust, LatestFallsBackToTheNewestThatTestsClean) {
    const std::string good = Make(Now - 2 * kDay, Now - 2 * kDay);
    const std::string damaged = Make(Now - kDay, Now - kDay, "damaged");
    std::vector<std::string> skipped;
    EXPECT_EQ(LatestGoodBackup(Archive, Good, skipped), good);
    EXPECT_EQ(skipped, std::vector<std::string>{damaged});
    // When none tests clean, the newest, as before.
    std::ofstream(good) << "damaged";
    EXPECT_EQ(LatestGoodBackup(Archive, Good, skipped), damaged);
    EXPECT_TRUE(skipped.empty());
}
