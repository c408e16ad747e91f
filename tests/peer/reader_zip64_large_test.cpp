// Standard ZIP64 archives of real size, made during the test: a 5 GiB
// sparse file (Info-ZIP zip, zip fed from standard input, 7-Zip) and 70,000
// entries (Python). `corvaline-cli` lists, tests and extracts them as unzip
// does; a run of them takes minutes and several GiB of disk (label `large`).
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "support/reader_util.h"
#include "support/shell_util.h"

using namespace readertest;
using namespace shelltest;

namespace {

constexpr uint64_t kBig = 5ull << 30;  // 5 GiB

// The last bytes of a file.
std::string Tail(const fs::path& p, size_t n) {
    std::ifstream f(p, std::ios::binary);
    f.seekg(-static_cast<std::streamoff>(n), std::ios::end);
    std::string s(n, '\0');
    f.read(s.data(), static_cast<std::streamsize>(n));
    return s;
}

}  // namespace

TEST(ReaderZip64Large, FiveGiBSparseFile) {
    if (!fs::exists(kCli)) GTEST_SKIP() << "corvaline-cli is not built";
    for (const char* tool : {"zip", "7zz", "truncate"})
        if (!HaveTool(tool)) GTEST_SKIP() << tool << " missing";
    TempDir dir;
    // Zeros with a marked end, so that a size or offset cut to 32 bits shows.
    ASSERT_EQ(Sh("truncate -s " + std::to_string(kBig - 6) + " big.bin && printf 'tail!\\n' >> big.bin", dir.Path).Status, 0);
    ASSERT_EQ(fs::file_size(dir.Path / "big.bin"), kBig);
    struct Case {
        const char* Label;
        std::string Make;
        std::string Name;  // the entry's name
    };
    const Case cases[] = {
        {"zip", "zip -q -1 a.zip big.bin", "big.bin"},
        {"zip from standard input", "cat big.bin | zip -q -1 a.zip -", "-"},
        {"7zz", "7zz a -tzip -mx1 a.zip big.bin >/dev/null", "big.bin"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Label);
        fs::remove(dir.Path / "a.zip");
        ASSERT_EQ(Sh(c.Make, dir.Path).Status, 0);
        RunResult r = Cli("list a.zip", dir.Path);
        EXPECT_EQ(r.Status, 0) << r.Output;
        EXPECT_TRUE(Contains(r.Output, std::to_string(kBig) + " ")) << r.Output;
        r = Cli("test a.zip", dir.Path);
        EXPECT_EQ(r.Status, 0) << r.Output;
        EXPECT_TRUE(Contains(r.Output, "1 OK, 0 failed")) << r.Output;
        r = Cli("unzip -d out a.zip", dir.Path);
        EXPECT_EQ(r.Status, 0) << r.Output;
        ASSERT_TRUE(fs::exists(dir.Path / "out" / c.Name)) << r.Output;
        EXPECT_EQ(fs::file_size(dir.Path / "out" / c.Name), kBig);
        EXPECT_EQ(Tail(dir.Path / "out" / c.Name, 6), "tail!\n");
        fs::remove_all(dir.Path / "out");
    }
    // The streamed archive without its directory: the walk finds the entry
    // through its descriptor with 8-byte sizes.
    ASSERT_EQ(Sh("cat big.bin | zip -q -1 s.zip -", dir.Path).Status, 0);
    const std::string bytes = Slurp(dir.Path / "s.zip");
    Spit(dir.Path / "s.zip", bytes.substr(0, bytes.rfind("PK\x01\x02")));
    const RunResult r = Cli("test s.zip", dir.Path);
    EXPECT_TRUE(Contains(r.Output, "1 OK, 0 failed")) << r.Output;
}

TEST(ReaderZip64Large, SeventyThousandEntries) {
    if (!fs::exists(kCli)) GTEST_SKIP() << "corvaline-cli is not built";
    if (!HaveTool("unzip")) GTEST_SKIP() << "unzip missing";
    TempDir dir;
    ASSERT_EQ(Sh("/usr/bin/python3 -c 'import zipfile\n"
                    "with zipfile.ZipFile(\"a.zip\",\"w\") as z:\n"
                    " [z.writestr(\"d%02d/f%05d.url\" % (i % 50, i), \"URL=%d\" % i) for i in range(70000)]'",
                    dir.Path)
                  .Status,
              0);
    RunResult r = Cli("list a.zip | tail -1", dir.Path);
    EXPECT_TRUE(Contains(r.Output, "70000 files, 70000 entries")) << r.Output;
    r = Cli("test -q a.zip", dir.Path);
    EXPECT_EQ(r.Status, 0) << r.Output.substr(0, 2000);
    EXPECT_TRUE(Contains(r.Output, "70000 OK, 0 failed")) << r.Output.substr(0, 2000);
    r = Cli("unzip -d out a.zip", dir.Path);
    EXPECT_EQ(r.Status, 0) << r.Output.substr(0, 2000);
    EXPECT_TRUE(Contains(r.Output, "70000 files extracted")) << r.Output;
    EXPECT_EQ(Slurp(dir.Path / "out/d19/f69969.url"), "URL=69969");
    EXPECT_EQ(std::stoi(Sh("unzip -Z1 a.zip | wc -l", dir.Path).Output), 70000);
}
