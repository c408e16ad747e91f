// Damaged archives: `corvaline-cli test` must claim what `unzip -t` claims.
// Its exit status is 0 exactly when unzip's is, every selected entry that
// was not delivered is counted as failed (never "0 failed" with an entry
// missing), and the reason printed is the real one.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "support/reader_util.h"
#include "support/shell_util.h"

using namespace readertest;
using namespace shelltest;

namespace {


// Sixteen files of text that deflates a little.
void WriteSixteen(const fs::path& dir) {
    fs::create_directories(dir);
    // A fixed seed writes the same bytes on every run. File i holds i * 400 random lowercase
    // letters, so sizes run from 400 bytes (f1) to 6400 bytes (f16).
    std::mt19937 rng(3);
    for (int i = 1; i <= 16; ++i) {
        std::string s;
        for (int k = 0; k < i * 400; ++k) s += static_cast<char>('a' + rng() % 26);
        Spit(dir / ("f" + std::to_string(i) + ".url"), s);
    }
}

// Keeps the first share of the bytes, rounded down. For example, 10,000 bytes at 0.6 keep 6,000,
// which drops the tail where a directory would stand.
std::string Cut(const std::string& bytes, double share) {
    return bytes.substr(0, static_cast<size_t>(static_cast<double>(bytes.size()) * share));
}

}  // namespace

TEST(ReaderDamaged, TestSummaryAndExitStatusAgreeWithUnzip) {
    if (!fs::exists(kCli)) GTEST_SKIP() << "corvaline-cli is not built";
    for (const char* tool : {"zip", "unzip", "7zz", "bsdtar"})
        if (!HaveTool(tool)) GTEST_SKIP() << tool << " missing";
    TempDir dir;
    WriteSixteen(dir.Path / "src");
    // Runs the command inside src, so stored names carry no folder, and the command writes
    // ../a.zip. The old archive is removed first so a failing tool cannot leave the previous
    // case's archive behind to be read.
    auto make = [&](const std::string& cmd) {
        fs::remove(dir.Path / "a.zip");
        EXPECT_EQ(Sh(cmd, dir.Path / "src").Status, 0) << cmd;
        return Slurp(dir.Path / "a.zip");
    };

    struct Case {
        const char* Label;
        std::function<std::string()> Bytes;
        std::string Summary;  // expected summary line start ("" when only the status is compared)
        std::string Says;     // a reason that must be printed
        std::string NotSays;  // a wrong reason that must not be
    };
    const std::vector<Case> cases = {
        {"bsdtar stream cut at 60% (data descriptors, no directory)",
         [&] { return Cut(make("bsdtar -cf - --format zip --options zip:compression=deflate . | cat > ../a.zip"), 0.6); },
         "", "Central directory missing", ""},
        {"python stream cut at 40%",
         [&] {
             return Cut(make("/usr/bin/python3 -c 'import os,sys,zipfile\n"
                             "with zipfile.ZipFile(sys.stdout.buffer,\"w\",zipfile.ZIP_DEFLATED) as z:\n"
                             " [z.write(f) for f in sorted(os.listdir(\".\"))]' | cat > ../a.zip"),
                        0.4);
         },
         "", "End of the entry's data not found", ""},
        {"zip cut inside its central directory",
         [&] {
             const std::string b = make("zip -q ../a.zip *");
             // Keeps the first central signature and 100 bytes past it, so the directory begins
             // but stops inside its records and the end record is gone. Every entry still reads,
             // yet the archive is reported as damaged.
             return b.substr(0, b.find("PK\x01\x02") + 100);
         },
         "16 OK, 0 failed (archive damaged", "Central directory missing", ""},
        {"a local header overwritten",
         [&] {
             std::string b = make("zip -q ../a.zip *");
             // Searching from offset 4 passes over the header at offset 0 and finds the second
             // entry's header. Changing byte 2 breaks its "PK\x03\x04" signature while its central
             // record still points there.
             const size_t second = b.find("PK\x03\x04", 4);
             b[second + 2] = 'X';
             return b;
         },
         "15 OK, 1 failed", "Bad file header", "CRC"},
        {"two entries sharing their data",
         [&] {
             auto z = BuildZip({{"a.url", "alpha"}, {"b.url", "bravo"}, {"c.url", "charlie"}});
             std::string b = z.Bytes;
             // The second central record starts after the first record's 46 fixed bytes and its
             // 5-byte name. Offset 42 in a record holds the local header offset, so zeroing it
             // points b.url at a.url's header.
             const size_t second = z.CentralOffset + 46 + 5;  // every name has 5 bytes
             std::memset(&b[second + 42], 0, 4);               // b.url -> a.url's header
             return b;
         },
         "2 OK, 1 failed", "Bad file header", "CRC"},
        {"an unsupported method",
         [] { return BuildZip({{"a.url", "alpha"}, {"odd.url", "whatever", 97}}).Bytes; }, "1 OK, 1 failed",
         "Unsupported compression method", "CRC"},
        {"WinZip AES (method 99)", [&] { return make("7zz a -tzip -mem=AES256 -psecret ../a.zip f1.url f2.url >/dev/null"); },
         "0 OK, 2 failed", "no valid password", "Unsupported"},
        {"a flipped data byte",
         [] {
             auto z = BuildZip({{"a.url", std::string(3000, 'a') + "end"}, {"b.url", "bravo", 0}});
             // b.url is stored with method 0, so a flipped bit in its data breaks no
             // decompression. Only the CRC check can catch it.
             z.Bytes[z.DataOffsets[1] + 2] ^= 0x01;
             return z.Bytes;
         },
         "1 OK, 1 failed", "File fails CRC check", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Label);
        const std::string bytes = c.Bytes();
        Spit(dir.Path / "d.zip", bytes);
        const RunResult unzip = Sh("unzip -t d.zip", dir.Path);
        const RunResult ours = Cli("test d.zip", dir.Path);
        // Only zero against nonzero is compared, since the two programs' failure codes need not be
        // equal. Every case is damaged, so our status must also be nonzero.
        EXPECT_EQ(ours.Status == 0, unzip.Status == 0) << ours.Output << "\n--- unzip:\n" << unzip.Output;
        EXPECT_NE(ours.Status, 0) << ours.Output;
        if (!c.Summary.empty()) {
            EXPECT_TRUE(Contains(ours.Output, "\n" + c.Summary)) << ours.Output;
        }
        // A failed count is printed in every case, even where the summary line is not compared.
        EXPECT_TRUE(Contains(ours.Output, " failed")) << ours.Output;
        // A summary such as "16 OK, 0 failed (archive damaged" rightly contains " 0 failed", so
        // that check is skipped for it.
        if (!Contains(c.Summary, "damaged")) {
            EXPECT_FALSE(Contains(ours.Output, " 0 failed")) << ours.Output;
        }
        EXPECT_TRUE(Contains(ours.Output, c.Says)) << ours.Output;
        if (!c.NotSays.empty()) {
            EXPECT_FALSE(Contains(ours.Output, c.NotSays)) << ours.Output;
        }
    }
}
