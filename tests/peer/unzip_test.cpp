// corvaline-cli unzip, list and test as a user runs them: exit statuses,
// messages, masks, -n, -P, and the listing's method names.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>

#include "support/reader_util.h"
#include "support/shell_util.h"

using namespace readertest;
using namespace shelltest;

namespace {

// Built from the CORVALINE_FIXTURES macro at compile time; the trailing slash lets each test
// append a bare archive name.
const std::string kFixtures = std::string(CORVALINE_FIXTURES) + "/peer-archives/";

}  // namespace

// Only the CLI is required here; tests that also need Info-ZIP's zip check the std::system result
// and leave that part out when zip fails.
class CliUnzip : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists(kCli)) GTEST_SKIP() << "corvaline-cli is not built";
    }
    TempDir Dir;
};

TEST_F(CliUnzip, ExtractsWithMasksAndNeverOverwrite) {
    RunResult r = Cli("unzip -d out " + kFixtures + "Zip.deflate64.zip", Dir.Path);
    EXPECT_EQ(r.Status, 0) << r.Output;
    // 45056 and 40372 are the sizes of those fixture entries, so a size match shows that the entry
    // was fully decoded.
    EXPECT_EQ(fs::file_size(Dir.Path / "out/exe/test.exe"), 45056u);
    EXPECT_TRUE(fs::is_directory(Dir.Path / "out/Empty"));

    // Overwrites an extracted file with our own text so that -n can be seen to leave it alone.
    Spit(Dir.Path / "out/jpg/test.jpg", "mine");
    r = Cli("unzip -n -d out " + kFixtures + "Zip.deflate64.zip", Dir.Path);
    EXPECT_EQ(r.Status, 0) << r.Output;
    EXPECT_EQ(Slurp(Dir.Path / "out/jpg/test.jpg"), "mine");

    r = Cli("unzip -d out " + kFixtures + "Zip.deflate64.zip jpg/*", Dir.Path);
    EXPECT_EQ(r.Status, 0) << r.Output;
    EXPECT_EQ(fs::file_size(Dir.Path / "out/jpg/test.jpg"), 40372u);

    // Default destination: the current folder; masks match in any folder.
    fs::create_directory(Dir.Path / "here");
    // Run from "here" with no -d; the quotes keep the shell from expanding the mask, which still
    // matches TEST.EXE inside the EXE folder, and the list shows nothing else was written.
    r = Cli("unzip " + kFixtures + "Zip.implode.zip '*.EXE'", Dir.Path / "here");
    EXPECT_EQ(r.Status, 0) << r.Output;
    EXPECT_EQ(ListFiles(Dir.Path / "here"), (std::vector<std::string>{"EXE/TEST.EXE"}));
}

TEST_F(CliUnzip, PasswordsAndExitStatus) {
    // Encrypted entries and no password: status 2, and the destination folder is not even created.
    RunResult r = Cli("unzip -d none " + kFixtures + "zipcrypto.zip", Dir.Path);
    EXPECT_EQ(r.Status, 2) << r.Output;
    EXPECT_TRUE(Contains(r.Output, "password")) << r.Output;
    EXPECT_FALSE(fs::exists(Dir.Path / "none"));

    r = Cli("unzip -P wrong -d none " + kFixtures + "zipcrypto.zip", Dir.Path);
    EXPECT_EQ(r.Status, 2) << r.Output;

    r = Cli("unzip -P test -d ok " + kFixtures + "zipcrypto.zip", Dir.Path);
    EXPECT_EQ(r.Status, 0) << r.Output;
    EXPECT_EQ(Slurp(Dir.Path / "ok/the.txt"), "the");

    r = Cli("test -P test " + kFixtures + "zipcrypto.zip", Dir.Path);
    EXPECT_EQ(r.Status, 0) << r.Output;
    // The test command prints each good entry as "OK", padding, then the name.
    EXPECT_TRUE(Contains(r.Output, "OK     quick.txt")) << r.Output;

    // One damaged entry among good ones: status 1, the entry named.
    std::string bytes = Slurp(kFixtures + "Zip.shrink.zip");
    // The assert makes sure offset 200 exists before it is changed, which would otherwise be out
    // of range for a missing or cut fixture.
    ASSERT_GT(bytes.size(), 200u) << "fixture missing or cut: " << kFixtures << "Zip.shrink.zip";
    // The expectations below show this byte falls in TECT.TXT's data while TEST.JPG stays intact.
    bytes[200] ^= 0x55;
    Spit(Dir.Path / "bad.zip", bytes);
    r = Cli("test bad.zip", Dir.Path);
    EXPECT_EQ(r.Status, 1) << r.Output;
    EXPECT_TRUE(Contains(r.Output, "failed TECT.TXT")) << r.Output;
    EXPECT_TRUE(Contains(r.Output, "OK     TEST.JPG")) << r.Output;
    // With -q only the failing entry and the summary line are printed.
    r = Cli("test -q bad.zip", Dir.Path);  // only the failures and the summary
    EXPECT_EQ(r.Status, 1) << r.Output;
    EXPECT_TRUE(Contains(r.Output, "failed TECT.TXT")) << r.Output;
    EXPECT_FALSE(Contains(r.Output, "TEST.JPG")) << r.Output;
    EXPECT_TRUE(Contains(r.Output, " OK, 1 failed")) << r.Output;
    // unzip on the same archive also gives status 1 and the CRC message.
    r = Cli("unzip -d bad bad.zip", Dir.Path);
    EXPECT_EQ(r.Status, 1) << r.Output;
    EXPECT_TRUE(Contains(r.Output, "File fails CRC check")) << r.Output;
}

TEST_F(CliUnzip, BadInput) {
    // Each of these gets status 2: no such file, a file that is not an archive, no archive named,
    // the -x option, -d with no folder, and a mask that matches nothing.
    EXPECT_EQ(Cli("unzip missing.zip", Dir.Path).Status, 2);
    Spit(Dir.Path / "text.zip", "this is not an archive at all, only text");
    EXPECT_EQ(Cli("unzip text.zip", Dir.Path).Status, 2);
    EXPECT_EQ(Cli("unzip", Dir.Path).Status, 2);
    EXPECT_EQ(Cli("unzip -x a.zip", Dir.Path).Status, 2);
    EXPECT_EQ(Cli("unzip -d", Dir.Path).Status, 2);
    EXPECT_EQ(Cli("unzip " + kFixtures + "Zip.shrink.zip '*.nothing'", Dir.Path).Status, 2);
    // A split archive: the entries live on other volumes, which this reader
    // does not read; it says so and writes nothing.
    std::string random(300000, '\0');
    // Random bytes hardly compress, so 300,000 of them force zip -s 100k to spread the entry over
    // several volumes.
    std::mt19937 rng(11);
    for (char& c : random) c = static_cast<char>(rng());
    Spit(Dir.Path / "r.bin", random);
    // Only when Info-ZIP's zip is present and succeeds; otherwise this part is left out.
    if (std::system(("cd '" + Dir.Str() + "' && zip -q -s 100k split.zip r.bin").c_str()) == 0) {
        RunResult r = Cli("unzip -d split split.zip", Dir.Path);
        EXPECT_EQ(r.Status, 2) << r.Output;
        EXPECT_TRUE(Contains(r.Output, "volume")) << r.Output;
        EXPECT_TRUE(ListFiles(Dir.Path / "split").empty());
    }
    // Each command's --help exits 0 and prints a usage line.
    for (const char* cmd : {"unzip", "list", "test"}) {
        RunResult r = Cli(std::string(cmd) + " --help", Dir.Path);
        EXPECT_EQ(r.Status, 0) << cmd;
        EXPECT_TRUE(Contains(r.Output, "usage: corvaline-cli")) << cmd;
    }
}

TEST_F(CliUnzip, ListShowsMethodsAndTotals) {
    struct Case {
        const char* Archive;
        const char* Expect;
    };
    // Each fixture pairs with the method name the listing must show for it.
    for (const Case& c : {Case{"Zip.shrink.zip", "Shrunk"}, Case{"Zip.reduce1.zip", "Reduced1"},
                          Case{"Zip.reduce4.zip", "Reduced4"}, Case{"Zip.implode.zip", "Imploded"},
                          Case{"Zip.deflate64.zip", "Def-64N"}, Case{"zipcrypto.zip", "Stored"}}) {
        RunResult r = Cli(std::string("list ") + kFixtures + c.Archive, Dir.Path);
        EXPECT_EQ(r.Status, 0) << c.Archive;
        EXPECT_TRUE(Contains(r.Output, c.Expect)) << r.Output;
    }
    RunResult r = Cli("list " + kFixtures + "zipcrypto.zip", Dir.Path);
    // The listing line carries the entry's CRC-32 in hex, then " * ", then the name.
    EXPECT_TRUE(Contains(r.Output, "5ebc8aea * brown.txt")) << r.Output;
    EXPECT_TRUE(Contains(r.Output, "8 files, 8 entries")) << r.Output;

    Spit(Dir.Path / "src.txt", std::string(10000, 'x'));
    if (std::system(("cd '" + Dir.Str() + "' && zip -q -9 d.zip src.txt").c_str()) == 0) {
        r = Cli("list d.zip", Dir.Path);
        EXPECT_TRUE(Contains(r.Output, "DeflateX")) << r.Output;  // zip -9 flags maximum compression
        // The size 10000 after seven spaces shows the number right-aligned in a column of at least
        // twelve characters.
        EXPECT_TRUE(Contains(r.Output, "       10000")) << r.Output;
    }
}

TEST_F(CliUnzip, RestoresWhatOurWriterStored) {
    // A Favorites-like tree with an empty folder, a read-only link and a
    // name outside ASCII, backed up with a password and restored.
    const fs::path fav = Dir.Path / "Favorites";
    // The comma operator creates the folders first, then passes the file path to Spit.
    Spit((fs::create_directories(fav / "Links/News"), fav / "Links/News/a.url"), "[InternetShortcut]\r\nURL=x\r\n");
    Spit(fav / "b.lnk", std::string(5000, 'L'));
    // The bytes C3 BC are ü in UTF-8, so the name goes beyond ASCII.
    Spit(fav / "\xC3\xBC" "ber.url", "umlaut");
    Spit(fav / "ro.url", "read only");
    // Owner read only; the restore must keep owner write off, as checked at the end.
    fs::permissions(fav / "ro.url", fs::perms::owner_read);
    fs::create_directories(fav / "Empty");
    RunResult r = Cli("zip -r -P secret backup.zip Favorites", Dir.Path);
    ASSERT_EQ(r.Status, 0) << r.Output;

    r = Cli("unzip -P secret -d restored backup.zip", Dir.Path);
    EXPECT_EQ(r.Status, 0) << r.Output;
    // ListFiles of both trees must match, then each file's contents are compared one by one.
    EXPECT_EQ(ListFiles(Dir.Path / "restored"), ListFiles(fav));
    for (const std::string& f : ListFiles(fav)) EXPECT_EQ(Slurp(Dir.Path / "restored" / f), Slurp(fav / f)) << f;
    EXPECT_TRUE(fs::is_directory(Dir.Path / "restored/Empty"));
    EXPECT_EQ(fs::status(Dir.Path / "restored/ro.url").permissions() & fs::perms::owner_write, fs::perms::none);

    r = Cli("unzip -P " + PasswordEveryCheckRefuses(Dir.Path / "backup.zip") + " -d nothing backup.zip", Dir.Path);
    EXPECT_EQ(r.Status, 2) << r.Output;
    // A refused password leaves the destination empty.
    EXPECT_TRUE(ListFiles(Dir.Path / "nothing").empty());
}
