// Standard ZIP64 archives of real size, made during the test: a 5 GiB
// sparse file (Info-ZIP zip, zip fed from standard input, 7-Zip) and 70,000
// entries (Python). `corvaline-cli` lists, tests and extracts them as unzip
// does; a run of them takes minutes and several GiB of disk (label `large`).
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>

#include "support/reader_util.h"

using namespace readertest;

namespace {

const std::string kCli = std::string(CORVALINE_BINARY_DIR) + "/tools/corvaline-cli";
constexpr uint64_t kBig = 5ull << 30;  // 5 GiB

struct Result {
    int Status = -1;
    std::string Out;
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
    ASSERT_EQ(Shell("truncate -s " + std::to_string(kBig - 6) + " big.bin && printf 'tail!\\n' >> big.bin", dir.Path).Status, 0);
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
        ASSERT_EQ(Shell(c.Make, dir.Path).Status, 0);
        Result r = Shell("'" + kCli + "' list a.zip", dir.Path);
        EXPECT_EQ(r.Status, 0) << r.Out;
        EXPECT_TRUE(Contains(r.Out, std::to_string(kBig) + " ")) << r.Out;
        r = Shell("'" + kCli + "' test a.zip", dir.Path);
        EXPECT_EQ(r.Status, 0) << r.Out;
        EXPECT_TRUE(Contains(r.Out, "1 OK, 0 failed")) << r.Out;
        r = Shell("'" + kCli + "' unzip -d out a.zip", dir.Path);
        EXPECT_EQ(r.Status, 0) << r.Out;
        ASSERT_TRUE(fs::exists(dir.Path / "out" / c.Name)) << r.Out;
        EXPECT_EQ(fs::file_size(dir.Path / "out" / c.Name), kBig);
        EXPECT_EQ(Tail(dir.Path / "out" / c.Name, 6), "tail!\n");
        fs::remove_all(dir.Path / "out");
    }
    // The streamed archive without its directory: the walk finds the entry
    // through its descriptor with 8-byte sizes.
    ASSERT_EQ(Shell("cat big.bin | zip -q -1 s.zip -", dir.Path).Status, 0);
    const std::string bytes = Slurp(dir.Path / "s.zip");
    Spit(dir.Path / "s.zip", bytes.substr(0, bytes.rfind("PK\x01\x02")));
    const Result r = Shell("'" + kCli + "' test s.zip", dir.Path);
    EXPECT_TRUE(Contains(r.Out, "1 OK, 0 failed")) << r.Out;
}

TEST(ReaderZip64Large, SeventyThousandEntries) {
    if (!fs::exists(kCli)) GTEST_SKIP() << "corvaline-cli is not built";
    if (!HaveTool("unzip")) GTEST_SKIP() << "unzip missing";
    TempDir dir;
    ASSERT_EQ(Shell("/usr/bin/python3 -c 'import zipfile\n"
                    "with zipfile.ZipFile(\"a.zip\",\"w\") as z:\n"
                    " [z.writestr(\"d%02d/f%05d.url\" % (i % 50, i), \"URL=%d\" % i) for i in range(70000)]'",
                    dir.Path)
                  .Status,
              0);
    Result r = Shell("'" + kCli + "' list a.zip | tail -1", dir.Path);
    EXPECT_TRUE(Contains(r.Out, "70000 files, 70000 entries")) << r.Out;
    r = Shell("'" + kCli + "' test -q a.zip", dir.Path);
    EXPECT_EQ(r.Status, 0) << r.Out.substr(0, 2000);
    EXPECT_TRUE(Contains(r.Out, "70000 OK, 0 failed")) << r.Out.substr(0, 2000);
    r = Shell("'" + kCli + "' unzip -d out a.zip", dir.Path);
    EXPECT_EQ(r.Status, 0) << r.Out.substr(0, 2000);
    EXPECT_TRUE(Contains(r.Out, "70000 files extracted")) << r.Out;
    EXPECT_EQ(Slurp(dir.Path / "out/d19/f69969.url"), "URL=69969");
    EXPECT_EQ(std::stoi(Shell("unzip -Z1 a.zip | wc -l", dir.Path).Out), 70000);
}
