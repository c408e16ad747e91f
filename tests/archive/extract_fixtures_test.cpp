// Every third-party fixture archive extracts byte-exact and passes its
// checks: Shrunk, Reduced 1-4, both Imploded variants, Deflate64 with
// folder entries, traditional encryption and data descriptors.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "archive/reader/Qblunzip.h"
#include "support/reader_util.h"
#include "support/sha256.h"

using namespace corvaline;
using namespace readertest;

namespace {

const std::string kFixtures = std::string(CORVALINE_FIXTURES) + "/peer-archives/";
// SHA-256 hex digests of the three payloads the fixture archives share.
const std::string kText = "4d581d93d369f6e1c9b295ff38d82dabd577f927dfaf0c35818c015c85e322d9";
const std::string kExe = "8557928804f57ecc340b3bb38b095a3607474ec8deb0076f316fcfe02b562106";
const std::string kJpg = "b251c7501fb0f55dd4a92feabe0a6f5733bc40a02679498155fae9b30138fc53";
const std::string kCyr = "\xCE\x93\xC3\x91\xC3\x9F\xCE\x93.txt";  // CP437 bytes E2 A5 E1 E2 as UTF-8

// Files maps each expected path to its SHA-256 hex digest or, when the value is not 64 characters
// long, to its literal contents, which the test hashes itself; Folders names folder entries that
// must exist afterwards.
struct Fixture {
    const char* Archive;
    std::map<std::string, std::string> Files;  // relative path -> SHA-256
    std::vector<std::string> Folders;
};

}  // namespace

class FixtureExtract : public ::testing::TestWithParam<Fixture> {};

TEST_P(FixtureExtract, ExtractsByteExactAndPasses) {
    const Fixture& f = GetParam();
    TempDir dest;
    TUnZip z;
    z.SetArchiveFile(kFixtures + f.Archive);
    ASSERT_EQ(z.ArchiveFile(), kFixtures + f.Archive);
    z.FileSpec().Add("*");
    // One password is set for every fixture, so the same setup fits each archive.
    z.Passwords().Add("test");
    z.SetCreateStoredDirs(true);
    z.SetExtractDir(dest.Str());
    std::vector<std::string> failed;
    int ends = 0;
    // OnEnd fires once per entry, folders included; names whose pass is false are kept for the
    // failure message.
    z.OnEnd = [&](TComponent*, const std::string& name, bool pass) {
        ++ends;
        if (!pass) failed.push_back(name);
    };
    std::vector<int> errors;
    z.OnError = [&](TComponent*, const std::string&, const std::string&, const std::string&, int code) {
        errors.push_back(code);
    };

    // Extract returns the number of files written, so folder entries show up only in ends.
    EXPECT_EQ(z.Extract(), static_cast<int>(f.Files.size()));
    EXPECT_TRUE(failed.empty()) << failed.front();
    EXPECT_TRUE(errors.empty()) << errors.front();
    EXPECT_EQ(ends, static_cast<int>(f.Files.size() + f.Folders.size()));
    std::vector<std::string> expected;
    for (const auto& [name, sha] : f.Files) {
        expected.push_back(name);
        const std::string data = Slurp(dest.Path / name);
        EXPECT_EQ(testsupport::Sha256Hex(data), sha.size() == 64 ? sha : testsupport::Sha256Hex(sha)) << name;
    }
    std::sort(expected.begin(), expected.end());
    // The sorted listing must equal the expected names exactly, so nothing extra was written.
    EXPECT_EQ(ListFiles(dest.Path), expected);
    for (const std::string& folder : f.Folders) EXPECT_TRUE(fs::is_directory(dest.Path / folder)) << folder;

    // The same archive decodes cleanly without writing anything.
    TempDir empty;
    TUnZip v;
    v.SetArchiveFile(kFixtures + f.Archive);
    v.FileSpec().Add("*");
    v.Passwords().Add("test");
    v.SetExtractDir(empty.Str());
    int bad = 0;
    v.OnEnd = [&](TComponent*, const std::string&, bool pass) { bad += !pass; };
    // ExtractToVerify decodes and checks every file like Extract but must leave the extract folder
    // empty.
    EXPECT_EQ(v.ExtractToVerify(), static_cast<int>(f.Files.size()));
    EXPECT_EQ(bad, 0);
    EXPECT_TRUE(ListFiles(empty.Path).empty());
}

INSTANTIATE_TEST_SUITE_P(
    PeerArchives, FixtureExtract,
    ::testing::Values(
        Fixture{"Zip.shrink.zip", {{"TECT.TXT", kText}, {"TEST.EXE", kExe}, {"TEST.JPG", kJpg}}, {}},
        Fixture{"Zip.reduce1.zip", {{"TECT.TXT", kText}, {"TEST.EXE", kExe}, {"TEST.JPG", kJpg}}, {}},
        Fixture{"Zip.reduce2.zip", {{"TECT.TXT", kText}, {"TEST.EXE", kExe}, {"TEST.JPG", kJpg}}, {}},
        Fixture{"Zip.reduce3.zip", {{"TECT.TXT", kText}, {"TEST.EXE", kExe}, {"TEST.JPG", kJpg}}, {}},
        Fixture{"Zip.reduce4.zip", {{"TECT.TXT", kText}, {"TEST.EXE", kExe}, {"TEST.JPG", kJpg}}, {}},
        Fixture{"Zip.implode.zip", {{"EXE/TEST.EXE", kExe}, {"JPG/TEST.JPG", kJpg}, {kCyr, kText}}, {}},
        Fixture{"Zip.deflate64.zip",
                {{"exe/test.exe", kExe}, {"jpg/test.jpg", kJpg}, {kCyr, kText}},
                {"Empty", "exe", "jpg"}},
        Fixture{"zipcrypto.zip",
                {{"brown.txt", "brown\n"},
                 {"dog.txt", "dog\n"},
                 {"fox.txt", "fox\n"},
                 {"jumps.txt", "jumps\n"},
                 {"lazy.txt", "lazy\n"},
                 {"over.txt", ""},
                 {"quick.txt", "quick\n"},
                 {"the.txt", "the"}},
                {}},
        Fixture{"Zip.none.datadescriptors.zip",
                {{"first.txt", "033238ff173f2ab363a4458c807f1995942749f84f53b6f2b3ea2c4dda55a5b2"},
                 {"second.txt", "d7a5c21e7497a42ed281bb5459f4a393b459bff21246bdfa3cceec4bff97b36f"}},
                {}}),
    [](const ::testing::TestParamInfo<Fixture>& i) {
        // Test parameter names may hold only letters, digits and underscores, so every other
        // character of the archive name becomes '_'.
        std::string n = i.param.Archive;
        for (char& c : n)
            if (!isalnum(static_cast<unsigned char>(c))) c = '_';
        return n;
    });
