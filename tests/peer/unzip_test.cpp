// corvaline-cli unzip, list and test as a user runs them: exit statuses,
// messages, masks, -n, -P, and the listing's method names.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <random>
#include <string>

#include "support/reader_util.h"

using namespace readertest;

namespace {

const std::string kCli = std::string(CORVALINE_BINARY_DIR) + "/tools/corvaline-cli";
const std::string kFixtures = std::string(CORVALINE_FIXTURES) + "/peer-archives/";

struct Result {
    int Status = -1;
    std::string Out;  // stdout and stderr together
};

Result RunCli(const std::string& args, const fs::path& cwd) {
    Result r;
    const std::string cmd = "cd '" + cwd.string() + "' && '" + kCli + "' " + args + " 2>&1 </dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return r;
    std::array<char, 4096> buf;
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) r.Out.append(buf.data(), n);
    const int st = pclose(p);
    r.Status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

bool Contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

}  // namespace

class CliUnzip : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists(kCli)) GTEST_SKIP() << "corvaline-cli is not built";
    }
    TempDir Dir;
};

TEST_F(CliUnzip, ExtractsWithMasksAndNeverOverwrite) {
    Result r = RunCli("unzip -d out " + kFixtures + "Zip.deflate64.zip", Dir.Path);
    EXPECT_EQ(r.Status, 0) << r.Out;
    EXPECT_EQ(fs::file_size(Dir.Path / "out/exe/test.exe"), 45056u);
    EXPECT_TRUE(fs::is_directory(Dir.Path / "out/Empty"));

    Spit(Dir.Path / "out/jpg/test.jpg", "mine");
    r = RunCli("unzip -n -d out " + kFixtures + "Zip.deflate64.zip", Dir.Path);
    EXPECT_EQ(r.Status, 0) << r.Out;
    EXPECT_EQ(Slurp(Dir.Path / "out/jpg/test.jpg"), "mine");

    r = RunCli("unzip -d out " + kFixtures + "Zip.deflate64.zip jpg/*", Dir.Path);
    EXPECT_EQ(r.Status, 0) << r.Out;
    EXPECT_EQ(fs::file_size(Dir.Path / "out/jpg/test.jpg"), 40372u);

    // Default destination: the current folder; masks match in any folder.
    fs::create_directory(Dir.Path / "here");
    r = RunCli("unzip " + kFixtures + "Zip.implode.zip '*.EXE'", Dir.Path / "here");
    EXPECT_EQ(r.Status, 0) << r.Out;
    EXPECT_EQ(ListFiles(Dir.Path / "here"), (std::vector<std::string>{"EXE/TEST.EXE"}));
}

TEST_F(CliUnzip, PasswordsAndExitStatus) {
    Result r = RunCli("unzip -d none " + kFixtures + "zipcrypto.zip", Dir.Path);
    EXPECT_EQ(r.Status, 2) << r.Out;
    EXPECT_TRUE(Contains(r.Out, "password")) << r.Out;
    EXPECT_FALSE(fs::exists(Dir.Path / "none"));

    r = RunCli("unzip -P wrong -d none " + kFixtures + "zipcrypto.zip", Dir.Path);
    EXPECT_EQ(r.Status, 2) << r.Out;

    r = RunCli("unzip -P test -d ok " + kFixtures + "zipcrypto.zip", Dir.Path);
    EXPECT_EQ(r.Status, 0) << r.Out;
    EXPECT_EQ(Slurp(Dir.Path / "ok/the.txt"), "the");

    r = RunCli("test -P test " + kFixtures + "zipcrypto.zip", Dir.Path);
    EXPECT_EQ(r.Status, 0) << r.Out;
    EXPECT_TRUE(Contains(r.Out, "OK     quick.txt")) << r.Out;

    // One damaged entry among good ones: status 1, the entry named.
    std::string bytes = Slurp(kFixtures + "Zip.shrink.zip");
    bytes[200] ^= 0x55;
    Spit(Dir.Path / "bad.zip", bytes);
    r = RunCli("test bad.zip", Dir.Path);
    EXPECT_EQ(r.Status, 1) << r.Out;
    EXPECT_TRUE(Contains(r.Out, "failed TECT.TXT")) << r.Out;
    EXPECT_TRUE(Contains(r.Out, "OK     TEST.JPG")) << r.Out;
    r = RunCli("test -q bad.zip", Dir.Path);  // only the failures and the summary
    EXPECT_EQ(r.Status, 1) << r.Out;
    EXPECT_TRUE(Contains(r.Out, "failed TECT.TXT")) << r.Out;
    EXPECT_FALSE(Contains(r.Out, "TEST.JPG")) << r.Out;
    EXPECT_TRUE(Contains(r.Out, " OK, 1 failed")) << r.Out;
    r = RunCli("unzip -d bad bad.zip", Dir.Path);
    EXPECT_EQ(r.Status, 1) << r.Out;
    EXPECT_TRUE(Contains(r.Out, "File fails CRC check")) << r.Out;
}

TEST_F(CliUnzip, BadInput) {
    EXPECT_EQ(RunCli("unzip missing.zip", Dir.Path).Status, 2);
    Spit(Dir.Path / "text.zip", "this is not an archive at all, only text");
    EXPECT_EQ(RunCli("unzip text.zip", Dir.Path).Status, 2);
    EXPECT_EQ(RunCli("unzip", Dir.Path).Status, 2);
    EXPECT_EQ(RunCli("unzip -x a.zip", Dir.Path).Status, 2);
    EXPECT_EQ(RunCli("unzip -d", Dir.Path).Status, 2);
    EXPECT_EQ(RunCli("unzip " + kFixtures + "Zip.shrink.zip '*.nothing'", Dir.Path).Status, 2);
    // A split archive: the entries live on other volumes, which this reader
    // does not read; it says so and writes nothing.
    std::string random(300000, '\0');
    std::mt19937 rng(11);
    for (char& c : random) c = static_cast<char>(rng());
    Spit(Dir.Path / "r.bin", random);
    if (std::system(("cd '" + Dir.Str() + "' && zip -q -s 100k split.zip r.bin").c_str()) == 0) {
        Result r = RunCli("unzip -d split split.zip", Dir.Path);
        EXPECT_EQ(r.Status, 2) << r.Out;
        EXPECT_TRUE(Contains(r.Out, "volume")) << r.Out;
        EXPECT_TRUE(ListFiles(Dir.Path / "split").empty());
    }
    for (const char* cmd : {"unzip", "list", "test"}) {
        Result r = RunCli(std::string(cmd) + " --help", Dir.Path);
        EXPECT_EQ(r.Status, 0) << cmd;
        EXPECT_TRUE(Contains(r.Out, "usage: corvaline-cli")) << cmd;
    }
}

TEST_F(CliUnzip, ListShowsMethodsAndTotals) {
    struct Case {
        const char* Archive;
        const char* Expect;
    };
    for (const Case& c : {Case{"Zip.shrink.zip", "Shrunk"}, Case{"Zip.reduce1.zip", "Reduced1"},
                          Case{"Zip.reduce4.zip", "Reduced4"}, Case{"Zip.implode.zip", "Imploded"},
                          Case{"Zip.deflate64.zip", "Def-64N"}, Case{"zipcrypto.zip", "Stored"}}) {
        Result r = RunCli(std::string("list ") + kFixtures + c.Archive, Dir.Path);
        EXPECT_EQ(r.Status, 0) << c.Archive;
        EXPECT_TRUE(Contains(r.Out, c.Expect)) << r.Out;
    }
    Result r = RunCli("list " + kFixtures + "zipcrypto.zip", Dir.Path);
    EXPECT_TRUE(Contains(r.Out, "5ebc8aea * brown.txt")) << r.Out;
    EXPECT_TRUE(Contains(r.Out, "8 files, 8 entries")) << r.Out;

    Spit(Dir.Path / "src.txt", std::string(10000, 'x'));
    if (std::system(("cd '" + Dir.Str() + "' && zip -q -9 d.zip src.txt").c_str()) == 0) {
        r = RunCli("list d.zip", Dir.Path);
        EXPECT_TRUE(Contains(r.Out, "DeflateX")) << r.Out;  // zip -9 flags maximum compression
        EXPECT_TRUE(Contains(r.Out, "       10000")) << r.Out;
    }
}

TEST_F(CliUnzip, RestoresWhatOurWriterStored) {
    // A Favorites-like tree with an empty folder, a read-only link and a
    // name outside ASCII, backed up with a password and restored.
    const fs::path fav = Dir.Path / "Favorites";
    Spit((fs::create_directories(fav / "Links/News"), fav / "Links/News/a.url"), "[InternetShortcut]\r\nURL=x\r\n");
    Spit(fav / "b.lnk", std::string(5000, 'L'));
    Spit(fav / "\xC3\xBC" "ber.url", "umlaut");
    Spit(fav / "ro.url", "read only");
    fs::permissions(fav / "ro.url", fs::perms::owner_read);
    fs::create_directories(fav / "Empty");
    Result r = RunCli("zip -r -P secret backup.zip Favorites", Dir.Path);
    ASSERT_EQ(r.Status, 0) << r.Out;

    r = RunCli("unzip -P secret -d restored backup.zip", Dir.Path);
    EXPECT_EQ(r.Status, 0) << r.Out;
    EXPECT_EQ(ListFiles(Dir.Path / "restored"), ListFiles(fav));
    for (const std::string& f : ListFiles(fav)) EXPECT_EQ(Slurp(Dir.Path / "restored" / f), Slurp(fav / f)) << f;
    EXPECT_TRUE(fs::is_directory(Dir.Path / "restored/Empty"));
    EXPECT_EQ(fs::status(Dir.Path / "restored/ro.url").permissions() & fs::perms::owner_write, fs::perms::none);

    r = RunCli("unzip -P wrong -d nothing backup.zip", Dir.Path);
    EXPECT_EQ(r.Status, 2) << r.Out;
    EXPECT_TRUE(ListFiles(Dir.Path / "nothing").empty());
}
