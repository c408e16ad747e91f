// Large files deflated in blocks on two threads, checked by the other ZIP
// programs: unzip, 7-Zip, bsdtar and Python's zipfile read every entry back
// byte-exact at sizes around the block ends (one byte short of a block
// end, on it, one beyond, a file of exactly one block and one short of
// it), for incompressible and highly compressible data, with and without
// a password. Files above 8 MiB, so the writer deflates each itself.
#include <gtest/gtest.h>

#include <algorithm>

#include "archive/codecs/Qblpardeflate.h"
#include "archive/writer/Qblzip.h"
#include "support/shell_util.h"
#include "tests/archive/writer_fixture.h"

using namespace corvaline;
using namespace shelltest;
using namespace writer_test;

namespace {

constexpr size_t kMiB = 1 << 20;

// Highly compressible: one line over and over.
std::string Text(size_t n) {
    std::string s;
    s.reserve(n + 64);
    while (s.size() < n) s += "From: backup@example.org  Subject: the weekly backup\n";
    s.resize(n);
    return s;
}

void Zip(const std::string& archive, const std::string& tree, int threads, const std::string& password) {
    TZip z(nullptr);
    z.SetArchiveFile(archive);
    z.SetThreads(threads);
    z.SetPassword(password);
    z.SetRecurseDirs(true);
    z.FileSpec().Add(tree + "/*");
    ASSERT_GT(z.Compress(), 0) << archive;
}

// Reads the entries through zipfile and compares them with the tree. With
// a password only the compressible ones ("t-"): zipfile deciphers in pure
// Python, about 1 MB/s, and the other peers read the rest.
const char* const kPyCompare = R"(
import os, sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
pw = sys.argv[3].encode() if len(sys.argv) > 3 else None
n = 0
for name in z.namelist():
    if pw and not name.startswith("t-"): continue
    if z.read(name, pwd=pw) != open(os.path.join(sys.argv[2], name), "rb").read():
        sys.exit("differs: " + name)
    n += 1
print(n, "files ok")
)";

void CheckWithPeers(const TempDir& t, const std::string& archive, const std::string& tree,
                    const std::string& password, int files, int compressible) {
    const std::string pw = password.empty() ? "" : " -P " + password;
    RunResult r = Sh("unzip -tq" + pw + " " + archive);
    EXPECT_EQ(r.Status, 0) << r.Output;
    r = Sh("7zz t -p" + password + " " + archive);
    EXPECT_EQ(r.Status, 0) << r.Output;
    r = Sh(kPython + " -c " + Quote(kPyCompare) + " " + archive + " " + tree + (password.empty() ? "" : " " + password));
    EXPECT_TRUE(Contains(r.Output, std::to_string(password.empty() ? files : compressible) + " files ok"))
        << r.Output;
    // bsdtar extracts; the files must come back as they were.
    const std::string out = t.Path("x-" + std::to_string(std::hash<std::string>()(archive)));
    fs::create_directories(out);
    r = Sh("bsdtar -xf " + archive + (password.empty() ? "" : " --passphrase " + password) + " -C " + out +
           " && diff -r " + tree + " " + out);
    EXPECT_EQ(r.Status, 0) << r.Output;
}

struct TBlockCase {
    const char* Name;
    int64_t Block;
    std::vector<std::pair<std::string, std::string>> Files;  // name, content
};

}  // namespace

TEST(ParDeflatePeer, BlockBoundariesPassEveryPeer) {
    const int64_t savedBlock = qblParDeflateBlockSize, savedMin = qblParDeflateMinInput;
    qblParDeflateMinInput = 0;
    const size_t B = 512 << 10;  // 17 * B = 8.5 MiB
    const std::string noise = RandomBytes(9 * kMiB + 1, 5);
    const std::vector<TBlockCase> cases = {
        {"blocks", static_cast<int64_t>(B),
         {{"t-short.txt", Text(17 * B - 1)},
          {"t-end.txt", Text(17 * B)},  // ends on a block end: no partial last block
          {"t-beyond.txt", Text(17 * B + 1)},
          {"r-beyond.bin", noise.substr(0, 17 * B + 1)}}},
        {"one block", static_cast<int64_t>(9 * kMiB),
         {{"t-one.txt", Text(9 * kMiB)}, {"r-one.bin", noise.substr(0, 9 * kMiB)},
          {"t-one-short.txt", Text(9 * kMiB - 1)}}},
    };
    TempDir t;
    for (const TBlockCase& c : cases) {
        SCOPED_TRACE(c.Name);
        qblParDeflateBlockSize = c.Block;
        const std::string tree = t.Path(std::string(c.Name) == "blocks" ? "blocks" : "one");
        for (const auto& [name, data] : c.Files) t.Write(fs::path(tree).filename().string() + "/" + name, data);
        for (const std::string password : {"", "pw"}) {
            SCOPED_TRACE(password.empty() ? "plain" : "encrypted");
            const std::string archive = tree + (password.empty() ? "-plain.zip" : "-enc.zip");
            Zip(archive, tree, 2, password);
            const auto compressible = std::count_if(c.Files.begin(), c.Files.end(),
                                                    [](const auto& f) { return f.first.rfind("t-", 0) == 0; });
            CheckWithPeers(t, archive, tree, password, static_cast<int>(c.Files.size()),
                           static_cast<int>(compressible));
        }
    }
    qblParDeflateBlockSize = savedBlock;
    qblParDeflateMinInput = savedMin;
}

TEST(ParDeflatePeer, OneThreadWritesTheSingleCompressorsArchive) {
    // Threads 1 never reaches the block engine, whatever its minimum; two
    // threads do, and then the entry data differ.
    const int64_t savedBlock = qblParDeflateBlockSize, savedMin = qblParDeflateMinInput;
    qblParDeflateBlockSize = 512 << 10;
    TempDir t;
    t.Write("tree/big.txt", Text(9 * kMiB + 3));
    qblParDeflateMinInput = INT64_MAX;
    Zip(t.Path("single.zip"), t.Path("tree"), 2, "");
    qblParDeflateMinInput = 0;
    Zip(t.Path("one.zip"), t.Path("tree"), 1, "");
    Zip(t.Path("two.zip"), t.Path("tree"), 2, "");
    EXPECT_EQ(ReadAll(t.Path("one.zip")), ReadAll(t.Path("single.zip")));
    EXPECT_NE(ReadAll(t.Path("two.zip")), ReadAll(t.Path("single.zip")));
    const RunResult r = Sh("unzip -tq " + t.Path("two.zip"));
    EXPECT_EQ(r.Status, 0) << r.Output;
    qblParDeflateBlockSize = savedBlock;
    qblParDeflateMinInput = savedMin;
}
