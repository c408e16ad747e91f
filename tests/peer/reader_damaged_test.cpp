// Damaged archives: `corvaline-cli test` must claim what `unzip -t` claims.
// Its exit status is 0 exactly when unzip's is, every selected entry that
// was not delivered is counted as failed (never "0 failed" with an entry
// missing), and the reason printed is the real one.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "support/reader_util.h"

using namespace readertest;

namespace {

const std::string kCli = std::string(CORVALINE_BINARY_DIR) + "/tools/corvaline-cli";

struct Result {
    int Status = -1;
    std::string Out;  // stdout and stderr together
};

Result Shell(const std::string& cmd, const fs::path& cwd) {
    Result r;
    const std::string full = "cd '" + cwd.string() + "' && ( " + cmd + " ) 2>&1 </dev/null";
    FILE* p = popen(full.c_str(), "r");
    if (!p) return r;
    std::array<char, 4096> buf;
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) r.Out.append(buf.data(), n);
    const int st = pclose(p);
    r.Status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

bool HaveTool(const std::string& tool) { return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0; }

bool Contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// Sixteen files of text that deflates a little.
void WriteSixteen(const fs::path& dir) {
    fs::create_directories(dir);
    std::mt19937 rng(3);
    for (int i = 1; i <= 16; ++i) {
        std::string s;
        for (int k = 0; k < i * 400; ++k) s += static_cast<char>('a' + rng() % 26);
        Spit(dir / ("f" + std::to_string(i) + ".url"), s);
    }
}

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
    auto make = [&](const std::string& cmd) {
        fs::remove(dir.Path / "a.zip");
        EXPECT_EQ(Shell(cmd, dir.Path / "src").Status, 0) << cmd;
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
             return b.substr(0, b.find("PK\x01\x02") + 100);
         },
         "16 OK, 0 failed (archive damaged", "Central directory missing", ""},
        {"a local header overwritten",
         [&] {
             std::string b = make("zip -q ../a.zip *");
             const size_t second = b.find("PK\x03\x04", 4);
             b[second + 2] = 'X';
             return b;
         },
         "15 OK, 1 failed", "Bad file header", "CRC"},
        {"two entries sharing their data",
         [&] {
             auto z = BuildZip({{"a.url", "alpha"}, {"b.url", "bravo"}, {"c.url", "charlie"}});
             std::string b = z.Bytes;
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
             z.Bytes[z.DataOffsets[1] + 2] ^= 0x01;
             return z.Bytes;
         },
         "1 OK, 1 failed", "File fails CRC check", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Label);
        const std::string bytes = c.Bytes();
        Spit(dir.Path / "d.zip", bytes);
        const Result unzip = Shell("unzip -t d.zip", dir.Path);
        const Result ours = Shell("'" + kCli + "' test d.zip", dir.Path);
        EXPECT_EQ(ours.Status == 0, unzip.Status == 0) << ours.Out << "\n--- unzip:\n" << unzip.Out;
        EXPECT_NE(ours.Status, 0) << ours.Out;
        if (!c.Summary.empty()) {
            EXPECT_TRUE(Contains(ours.Out, "\n" + c.Summary)) << ours.Out;
        }
        EXPECT_TRUE(Contains(ours.Out, " failed")) << ours.Out;
        if (!Contains(c.Summary, "damaged")) {
            EXPECT_FALSE(Contains(ours.Out, " 0 failed")) << ours.Out;
        }
        EXPECT_TRUE(Contains(ours.Out, c.Says)) << ours.Out;
        if (!c.NotSays.empty()) {
            EXPECT_FALSE(Contains(ours.Out, c.NotSays)) << ours.Out;
        }
    }
}
