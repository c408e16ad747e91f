// corvaline-cli unzip -p (entries to standard output, nothing else there)
// and -q, on archives made by Info-ZIP's zip.
#include <gtest/gtest.h>

#include <random>
#include <regex>
#include <string>

#include "support/reader_util.h"
#include "support/shell_util.h"

using namespace readertest;
using namespace shelltest;

class CliUnzipPipe : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists(kCli)) GTEST_SKIP() << "corvaline-cli is not built";
        if (!HaveTool("zip")) GTEST_SKIP() << "Info-ZIP zip is not installed";
        // A fixed seed makes Binary the same on every run, so a failure reproduces with the same
        // bytes.
        std::mt19937 rng(17);
        Binary.resize(300000);
        // The first 256 bytes are 0 through 255 in order, so every byte value occurs; from index
        // 256 on, each byte is the low byte of the next rng() draw.
        for (size_t i = 0; i < Binary.size(); ++i) Binary[i] = static_cast<char>(i < 256 ? i : rng());
        fs::create_directories(Dir.Path / "src/sub");
        Spit(Dir.Path / "src/bin.dat", Binary);
        Spit(Dir.Path / "src/a.txt", "top\n");
        Spit(Dir.Path / "src/sub/a.txt", "below\n");
        // t.zip gets bin.dat, a.txt and sub/a.txt (-r) under zip's default method; enc.zip gets
        // only a.txt, stored (-0) and encrypted with the password pw.
        const RunResult r = Sh("cd src && zip -qr ../t.zip bin.dat a.txt sub && zip -q -0 -P pw ../enc.zip a.txt",
                               Dir.Path);
        ASSERT_EQ(r.Status, 0) << r.Output;
    }
    // Runs unzip with stdout into out.bin; the result holds stderr only.
    RunResult Pipe(const std::string& args) { return Cli("unzip -p " + args + " > out.bin", Dir.Path); }
    // Read fresh on each call, so it shows what the latest Pipe wrote.
    std::string Out() { return Slurp(Dir.Path / "out.bin"); }

    TempDir Dir;
    std::string Binary;
};

TEST_F(CliUnzipPipe, WritesTheNamedEntriesByteExactInTheGivenOrder) {
    RunResult r = Pipe("t.zip bin.dat");
    EXPECT_EQ(r.Status, 0) << r.Output;
    EXPECT_EQ(r.Output, "");
    // Compared with == so that a failure prints only the size, not two 300,000-byte strings.
    EXPECT_TRUE(Out() == Binary) << "stdout differs from the entry (" << Out().size() << " bytes)";

    // A name without a folder is the one at the top, as Info-ZIP reads it.
    r = Pipe("t.zip sub/a.txt a.txt");
    EXPECT_EQ(r.Status, 0) << r.Output;
    // Output follows the order of the names on the command line, not the order in the archive.
    EXPECT_EQ(Out(), "below\ntop\n");

    r = Pipe("-P pw enc.zip a.txt");
    EXPECT_EQ(r.Status, 0) << r.Output;
    EXPECT_EQ(Out(), "top\n");

    // Without names, unzip -p writes every entry, so the whole stream must match the peer's byte
    // for byte.
    if (HaveTool("unzip")) {  // the same bytes as Info-ZIP's unzip -p
        ASSERT_EQ(Sh("unzip -p t.zip > peer.bin", Dir.Path).Status, 0);
        r = Pipe("t.zip");
        EXPECT_EQ(r.Status, 0) << r.Output;
        EXPECT_TRUE(Out() == Slurp(Dir.Path / "peer.bin"));
    }
}

TEST_F(CliUnzipPipe, MissingNamesAndBadPasswordsAreReportedHonestly) {
    RunResult r = Pipe("t.zip a.txt nothere.txt");
    // With one name found and one missing, the status is 1 and the found entry is still written.
    EXPECT_EQ(r.Status, 1) << r.Output;
    EXPECT_TRUE(Contains(r.Output, "no entry nothere.txt")) << r.Output;
    EXPECT_EQ(Out(), "top\n");

    r = Pipe("t.zip nothere.txt");
    // When no name matches, the status is 2 and stdout stays empty.
    EXPECT_EQ(r.Status, 2) << r.Output;
    EXPECT_EQ(Out(), "");

    r = Pipe("-P " + PasswordEveryCheckRefuses(Dir.Path / "enc.zip") + " enc.zip a.txt");
    EXPECT_EQ(r.Status, 2) << r.Output;
    EXPECT_EQ(Out(), "");

    r = Pipe("-d x t.zip a.txt");
    // -d together with -p is a usage error, status 2.
    EXPECT_EQ(r.Status, 2) << r.Output;
}

TEST_F(CliUnzipPipe, ADamagedEntryFailsItsChecksum) {
    // Stored, so the damage reaches the data unchanged and only the CRC-32
    // can tell.
    ASSERT_EQ(Sh("cd src && zip -q -0 ../stored.zip a.txt bin.dat", Dir.Path).Status, 0);
    std::string z = Slurp(Dir.Path / "stored.zip");
    // Stored data sits verbatim in the archive, so a 64-byte run from inside bin.dat finds it; XOR
    // with 0x55 changes that single byte.
    const size_t at = z.find(Binary.substr(1000, 64));
    ASSERT_NE(at, std::string::npos);
    z[at] = static_cast<char>(z[at] ^ 0x55);
    Spit(Dir.Path / "stored.zip", z);
    const RunResult r = Pipe("stored.zip a.txt bin.dat");
    // a.txt still comes out, so the status is 1 rather than 2, and stderr names the failing entry.
    EXPECT_EQ(r.Status, 1) << r.Output;
    EXPECT_TRUE(Contains(r.Output, "bin.dat")) << r.Output;
}

TEST_F(CliUnzipPipe, QuietCommandsPrintOnlyWhatIsAsked) {
    RunResult r = Cli("unzip -q -d out t.zip > stdout.txt", Dir.Path);
    EXPECT_EQ(r.Status, 0) << r.Output;
    EXPECT_EQ(Slurp(Dir.Path / "stdout.txt"), "");
    EXPECT_EQ(Slurp(Dir.Path / "out/sub/a.txt"), "below\n");

    r = Cli("list -q t.zip", Dir.Path);
    EXPECT_EQ(r.Status, 0) << r.Output;
    // list -q drops the header line and the totals line but keeps the entry names.
    EXPECT_FALSE(Contains(r.Output, "Size")) << r.Output;
    EXPECT_FALSE(Contains(r.Output, "entries")) << r.Output;
    EXPECT_TRUE(Contains(r.Output, "sub/a.txt")) << r.Output;

    r = Cli("--version");
    EXPECT_EQ(r.Status, 0);
    // The whole output must be the program name and a dotted number, ending in one newline.
    EXPECT_TRUE(std::regex_match(r.Output, std::regex("corvaline-cli [0-9]+(\\.[0-9]+)+\n"))) << r.Output;
}
