// Archives that 7-Zip writes with BZip2, LZMA, xz and WinZip AES (128, 192
// and 256-bit keys, over Deflate and over BZip2), and Zstandard and xz
// archives built from the zstd and xz tools' output (accepted by bsdtar),
// extract byte-exact with us. A wrong password, a cut archive and PPMd
// leave no file of the entries they concern; the listing names the
// methods.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "archive/core/Err_msgs.h"
#include "archive/reader/Qblunzip.h"
#include "support/reader_util.h"

using namespace corvaline;
using namespace readertest;

namespace {

// Asks the shell's `command -v` whether the name resolves to a program; its output is discarded
// and only exit status 0 counts as found.
bool HaveTool(const char* name) {
    return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

// Builds the scratch tree under src/ in a fresh TempDir that every case in this file archives.
// Files keeps the paths relative to src/, which ExpectSameTree later checks one by one against
// what was extracted.
struct Source {
    TempDir Dir;
    std::vector<std::string> Files;  // below src/

    Source() {
        // The fixed seed gives the same pseudo-random bytes on every run, and random data gives a
        // compressor nothing to shrink.
        std::mt19937 rng(5);
        std::string random(90000, '\0');
        for (char& c : random) c = static_cast<char>(rng());
        std::string text;
        // With i % 211 the lines repeat every 211 lines, so this text compresses well. Each line
        // is 27 to 29 bytes, so 40000 of them come to just over a megabyte.
        for (int i = 0; i < 40000; ++i) text += "URL=https://example.org/" + std::to_string(i % 211) + "\r\n";
        Add("Links/News.url", "[InternetShortcut]\r\nURL=https://example.org/news\r\n");
        Add("Links/Deeper/random.lnk", random);
        Add("big.txt", text);
        Add("empty.url", "");
    }
    // The parent folders are created first, because nested names such as Links/Deeper/random.lnk
    // need them.
    void Add(const std::string& rel, const std::string& data) {
        fs::create_directories((Dir.Path / "src" / rel).parent_path());
        Spit(Dir.Path / "src" / rel, data);
        Files.push_back(rel);
    }
    // Changes into the scratch folder before running the command and sends all output to
    // /dev/null. It returns the raw std::system status, so callers only compare it with 0.
    int Run(const std::string& command) const {
        return std::system(("cd '" + Dir.Str() + "' && " + command + " >/dev/null 2>&1").c_str());
    }
};

// Collects what one extraction reported: the count Extract returned, FailedCount, and each OnError
// report as a (code, Ext) pair.
struct Result {
    int Extracted = 0;
    int Failed = 0;
    std::vector<std::pair<int, std::string>> Reports;
};

// An empty Password adds no password at all. The OnError lambda captures r by reference, which is
// fine because it can only run during z.Extract() while r is alive.
Result Extract(const std::string& Zip, const std::string& To, const std::string& Password = "") {
    Result r;
    TUnZip z;
    z.SetArchiveFile(Zip);
    z.SetExtractDir(To);
    z.FileSpec().Add("*");
    if (!Password.empty()) z.Passwords().Add(Password);
    z.OnError = [&](TComponent*, const std::string&, const std::string& Ext, const std::string&, int Code) {
        r.Reports.emplace_back(Code, Ext);
    };
    r.Extracted = z.Extract();
    r.Failed = z.FailedCount();
    return r;
}

// Compares the number of files first, so that extra or missing files are caught. It then compares
// bytes with EXPECT_TRUE on ==, so a mismatch does not print megabytes of content.
void ExpectSameTree(const Source& S, const fs::path& Out, const std::string& Label) {
    EXPECT_EQ(ListFiles(Out / "src").size(), S.Files.size()) << Label;
    for (const std::string& f : S.Files)
        EXPECT_TRUE(Slurp(Out / "src" / f) == Slurp(S.Dir.Path / "src" / f)) << Label << ": " << f;
}

// An empty Password means 7zz gets no -p switch and the extraction supplies none.
struct SevenZipCase {
    const char* Name;
    const char* Switches;
    const char* Password;
    const char* ListedMethod;  // of big.txt
};

class SevenZip : public ::testing::TestWithParam<SevenZipCase> {};

TEST_P(SevenZip, ExtractsByteExactAndListsTheMethod) {
    if (!HaveTool("7zz")) GTEST_SKIP() << "7zz missing";
    const SevenZipCase& c = GetParam();
    Source s;
    std::string cmd = std::string("7zz a -tzip ") + c.Switches;
    // Checking the first character tests for a non-empty password. The single quotes keep "open
    // sesame 42" as one shell argument.
    if (*c.Password) cmd += std::string(" '-p") + c.Password + "'";
    ASSERT_EQ(s.Run(cmd + " a.zip src"), 0) << cmd;
    const Result r = Extract(s.Dir.Str() + "a.zip", s.Dir.Str() + "out", c.Password);
    // gtest evaluates the streamed message only when the check fails, so front() is called only
    // when Reports is non-empty.
    EXPECT_TRUE(r.Reports.empty()) << r.Reports.front().first << " " << r.Reports.front().second;
    EXPECT_EQ(r.Failed, 0);
    ExpectSameTree(s, s.Dir.Path / "out", c.Name);

    TUnZip z;
    z.SetArchiveFile(s.Dir.Str() + "a.zip");
    // The "*big.txt" pattern matches only src/big.txt, which is why exactly one listed entry is
    // required.
    z.FileSpec().Add("*big.txt");
    std::vector<TZipEntryInfo> list;
    ASSERT_EQ(z.ListEntries(list), 1);
    EXPECT_EQ(TUnZip::MethodName(list[0]), c.ListedMethod);

    // Only the encrypted cases get a wrong-password run, because a plain archive would extract
    // whatever password is given.
    if (*c.Password) {
        // A wrong password: every entry refused, not one file written.
        const Result wrong = Extract(s.Dir.Str() + "a.zip", s.Dir.Str() + "wrong", "not it");
        EXPECT_EQ(wrong.Extracted, 0);
        EXPECT_EQ(ListFiles(s.Dir.Path / "wrong"), std::vector<std::string>{});
    }
}

// Deflate, the default method, is listed as "DeflateN" under AES. The ZipCrypto row expects "LZMA"
// with no cipher name added.
const SevenZipCase kSevenZip[] = {
    {"BZip2", "-mm=BZip2", "", "BZip2"},
    {"LZMA", "-mm=LZMA", "", "LZMA"},
    {"LZMAWithoutEndMarker", "-mm=LZMA:eos=off", "", "LZMA"},
    {"XZ", "-mm=XZ", "", "XZ"},
    {"AES128", "-mem=AES128", "secret", "DeflateN AES-128"},
    {"AES192", "-mem=AES192", "secret", "DeflateN AES-192"},
    {"AES256", "-mem=AES256", "open sesame 42", "DeflateN AES-256"},
    {"AES256BZip2", "-mm=BZip2 -mem=AES256", "secret", "BZip2 AES-256"},
    {"AES256Stored", "-mm=Copy -mem=AES256", "secret", "Stored AES-256"},
    {"ZipCryptoLZMA", "-mm=LZMA -mem=ZipCrypto", "secret", "LZMA"},
};

// The name generator uses Name, so each instance appears as, for example,
// Peers/SevenZip.ExtractsByteExactAndListsTheMethod/AES256.
INSTANTIATE_TEST_SUITE_P(Peers, SevenZip, ::testing::ValuesIn(kSevenZip),
                         [](const auto& info) { return std::string(info.param.Name); });

// zstd and xz output wrapped in ZIP headers (method 93 or 95) by Python.
const char* kWrap = R"(/usr/bin/python3 -c "
import os, struct, subprocess, sys, zlib
out, method, tool = sys.argv[1], int(sys.argv[2]), sys.argv[3]
buf, central, n = b'', b'', 0
for root, dirs, files in sorted(os.walk('src')):
    for f in sorted(files):
        path = os.path.join(root, f)
        data = open(path, 'rb').read()
        packed = subprocess.run([tool, '-c', '-q', path], check=True, capture_output=True).stdout
        name, crc, off = path.encode(), zlib.crc32(data), len(buf)
        buf += struct.pack('<IHHHHHIIIHH', 0x04034b50, 63, 0, method, 0, 0x5821, crc, len(packed), len(data), len(name), 0) + name + packed
        central += struct.pack('<IHHHHHHIIIHHHHHII', 0x02014b50, 0x033f, 63, 0, method, 0, 0x5821, crc, len(packed), len(data), len(name), 0, 0, 0, 0, 0o100644 << 16, off) + name
        n += 1
buf += central + struct.pack('<IHHHHIIH', 0x06054b50, 0, 0, n, n, len(central), len(buf), 0)
open(out, 'wb').write(buf)
")";

TEST(WrappedStreams, ZstdAndXzFromTheirToolsExtractAsBsdtarDoes) {
    // Each tuple pairs a tool with the ZIP method id the wrapper writes and the name the listing
    // must show. GTEST_SKIP returns from the whole test, so a missing tool also skips any tool
    // after it.
    for (const auto& [tool, method, listed] : {std::tuple{"zstd", 93, "Zstd"}, std::tuple{"xz", 95, "XZ"}}) {
        if (!HaveTool(tool) || !HaveTool("bsdtar")) GTEST_SKIP() << "zstd, xz or bsdtar missing";
        Source s;
        // The script takes the output name, the method id and the tool, then runs `tool -c -q` on
        // each file.
        ASSERT_EQ(s.Run(std::string(kWrap) + " a.zip " + std::to_string(method) + " " + tool), 0) << tool;
        // The archive is a real one: bsdtar extracts it.
        ASSERT_EQ(s.Run("mkdir peer && bsdtar -xf a.zip -C peer"), 0) << tool;
        ExpectSameTree(s, s.Dir.Path / "peer", std::string("bsdtar ") + tool);
        const Result r = Extract(s.Dir.Str() + "a.zip", s.Dir.Str() + "out");
        // No OnError report may appear, not even for the empty file.
        EXPECT_TRUE(r.Reports.empty()) << tool;
        EXPECT_EQ(r.Failed, 0) << tool;
        ExpectSameTree(s, s.Dir.Path / "out", tool);
        TUnZip z;
        z.SetArchiveFile(s.Dir.Str() + "a.zip");
        z.FileSpec().Add("*big.txt");
        std::vector<TZipEntryInfo> list;
        ASSERT_EQ(z.ListEntries(list), 1);
        EXPECT_EQ(TUnZip::MethodName(list[0]), listed);
    }
}

TEST(SevenZipDamage, CutAesArchiveAndPpmdLeaveNoFileOfTheirEntries) {
    if (!HaveTool("7zz")) GTEST_SKIP() << "7zz missing";
    Source s;
    ASSERT_EQ(s.Run("7zz a -tzip -mem=AES256 -psecret a.zip src/big.txt src/Links"), 0);
    // Cut in the middle of the last entry's data: the entries before it
    // extract, the cut one leaves nothing.
    std::string zip = Slurp(s.Dir.Path / "a.zip");
    // rfind locates the last local header signature. Keeping 200 bytes from that point on leaves
    // that entry's header in place while cutting into or before the end of its data.
    const size_t last = zip.rfind(std::string("PK\x03\x04", 4));
    ASSERT_NE(last, std::string::npos);
    Spit(s.Dir.Path / "cut.zip", zip.substr(0, last + 200));
    const Result cut = Extract(s.Dir.Str() + "cut.zip", s.Dir.Str() + "cut", "secret");
    // At least the cut entry must fail. Any file that was written must still match its source byte
    // for byte, because ListFiles returns names such as src/big.txt that map directly onto the
    // scratch folder.
    EXPECT_GE(cut.Failed, 1);
    for (const std::string& f : ListFiles(s.Dir.Path / "cut"))
        EXPECT_EQ(Slurp(s.Dir.Path / "cut" / f), Slurp(s.Dir.Path / f)) << f;

    // 7-Zip stores what PPMd cannot shrink (the short file): that entry
    // extracts, the PPMd one is named and left out.
    ASSERT_EQ(s.Run("7zz a -tzip -mm=PPMd p.zip src/big.txt src/Links/News.url"), 0);
    // No password is given, since this archive is not encrypted.
    const Result p = Extract(s.Dir.Str() + "p.zip", s.Dir.Str() + "ppmd");
    EXPECT_EQ(p.Extracted, 1);
    EXPECT_EQ(p.Failed, 1);
    ASSERT_EQ(p.Reports.size(), 1u);
    // The Ext argument of OnError carries the method name, so the single report must be exactly
    // (ecUnsupportedMethod, "PPMd").
    EXPECT_EQ(p.Reports.front(), std::make_pair(ecUnsupportedMethod, std::string("PPMd")));
    EXPECT_EQ(ListFiles(s.Dir.Path / "ppmd"), std::vector<std::string>{"src/Links/News.url"});
}

// What a user of the command line sees: the listing names the methods and
// the cipher; an unsupported PPMd entry is named; the exit status says some
// entries failed.
TEST(CommandLine, ListNamesMethodsAndUnzipNamesPpmd) {
    // CORVALINE_BINARY_DIR is a compile-time macro that points at the build tree.
    const std::string cli = std::string(CORVALINE_BINARY_DIR) + "/tools/corvaline-cli";
    if (!HaveTool("7zz") || !fs::exists(cli)) GTEST_SKIP() << "7zz or corvaline-cli missing";
    Source s;
    ASSERT_EQ(s.Run("7zz a -tzip -mm=BZip2 -mem=AES256 -psecret aes.zip src/big.txt"), 0);
    ASSERT_EQ(s.Run("7zz a -tzip -mm=XZ xz.zip src/big.txt"), 0);
    ASSERT_EQ(s.Run("7zz a -tzip -mm=PPMd p.zip src/big.txt"), 0);
    // `echo $?` stores unzip's exit status in p.status. The whole line then exits 0 even when
    // unzip fails, and the real status is read from that file afterwards.
    ASSERT_EQ(s.Run("'" + cli + "' list aes.zip > aes.txt; '" + cli + "' list xz.zip > xz.txt; '" + cli +
                    "' unzip -d out p.zip > p.txt 2>&1; echo $? > p.status"),
              0);
    EXPECT_NE(Slurp(s.Dir.Path / "aes.txt").find("BZip2 AES-256"), std::string::npos) << Slurp(s.Dir.Path / "aes.txt");
    // The spaces around XZ keep the check from matching XZ inside a longer word.
    EXPECT_NE(Slurp(s.Dir.Path / "xz.txt").find(" XZ "), std::string::npos) << Slurp(s.Dir.Path / "xz.txt");
    const std::string p = Slurp(s.Dir.Path / "p.txt");
    EXPECT_NE(p.find("Unsupported compression method (PPMd): "), std::string::npos) << p;
    // echo writes the status followed by a newline, so success would read exactly "0\n".
    EXPECT_NE(Slurp(s.Dir.Path / "p.status"), "0\n");
    // big.txt is the only entry and it is PPMd, so nothing may be written for it.
    EXPECT_FALSE(fs::exists(s.Dir.Path / "out" / "src" / "big.txt"));
}

}  // namespace
