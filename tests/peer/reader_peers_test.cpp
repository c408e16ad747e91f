// Archives made by other programs, read as a new user would: `corvaline-cli`
// lists, tests and extracts each of them, and what it extracts is the tree
// the archive was made from (long names with Cyrillic and Japanese folders,
// names sharing their first 255 bytes, empty and larger files). One table:
// the mechanisms differ (data descriptors, ZIP64 records and fields, the
// Unicode path field, streamed writing), the claims are the same.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "support/reader_util.h"
#include "support/shell_util.h"

using namespace readertest;
using namespace shelltest;

namespace {


std::string Repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// A Favorites tree whose names go beyond 255 bytes: each folder name stays
// within what a file system takes (255 bytes), the stored paths do not.
std::vector<std::pair<std::string, std::string>> FavoritesTree() {
    const std::string cyrillic = Repeat("Избранное_", 12);      // 228 bytes
    const std::string japanese = Repeat("日本語のフォルダ", 9);  // 216 bytes
    const std::string longFolder = "Folder_with_a_r" + std::string(200, 'e') + "ally_long_name";
    std::string random(100000, '\0');
    std::mt19937 rng(7);
    for (char& c : random) c = static_cast<char>(rng());
    const auto url = [](const std::string& u) { return "[InternetShortcut]\r\nURL=" + u + "\r\n"; };
    return {
        {"Links/News.url", url("https://example.org/news")},
        {cyrillic + "/" + japanese + "/site.url", url("https://example.ru/")},
        {cyrillic + "/" + japanese + "/other.url", url("https://example.jp/")},
        {longFolder + "/" + longFolder + "/site.url", url("https://example.com/a")},
        {longFolder + "/" + longFolder + "/sitf.url", url("https://example.com/b")},
        {"empty.url", ""},
        {"big.lnk", random},
    };
}

std::vector<std::string> Names(const std::vector<std::pair<std::string, std::string>>& tree) {
    std::vector<std::string> names;
    for (const auto& [name, data] : tree) names.push_back(name);
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

class ReaderPeers : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists(kCli)) GTEST_SKIP() << "corvaline-cli is not built";
        for (const char* tool : {"zip", "unzip", "7zz", "bsdtar"})
            if (!HaveTool(tool)) GTEST_SKIP() << tool << " missing";
        for (const auto& [name, data] : Tree) {
            fs::create_directories((Dir.Path / "src" / name).parent_path());
            Spit(Dir.Path / "src" / name, data);
        }
    }
    TempDir Dir;
    const std::vector<std::pair<std::string, std::string>> Tree = FavoritesTree();
};

TEST_F(ReaderPeers, ArchivesFromOtherToolsListTestAndExtractWhole) {
    const std::string py = "/usr/bin/python3";
    // Python writes the tree with ZIP64 records forced, or to a pipe (no
    // seeking: every entry gets a data descriptor).
    const std::string pyWrite =
        py + " -c 'import os,sys,zipfile\n"
             "force=sys.argv[1]==\"64\"\n"
             "out=open(sys.argv[2],\"wb\") if force else sys.stdout.buffer\n"
             "with zipfile.ZipFile(out,\"w\",zipfile.ZIP_DEFLATED) as z:\n"
             " for root,dirs,files in sorted(os.walk(\".\")):\n"
             "  for f in sorted(files):\n"
             "   p=os.path.join(root,f)[2:]\n"
             "   with open(p,\"rb\") as s, z.open(p,\"w\",force_zip64=force) as d: d.write(s.read())\n'";
    struct Case {
        const char* Label;
        std::string Make;  // run in src/, writes ../a.zip
    };
    const std::vector<Case> cases = {
        {"zip", "zip -q -r ../a.zip ."},
        {"zip -fz (ZIP64 records)", "zip -q -r -fz ../a.zip ."},
        {"7zz", "7zz a -tzip ../a.zip . >/dev/null"},
        {"bsdtar", "bsdtar -cf ../a.zip --format zip ."},
        {"bsdtar streamed", "bsdtar -cf - --format zip --options zip:compression=deflate . | cat > ../a.zip"},
        {"python force_zip64", pyWrite + " 64 ../a.zip"},
        {"python streamed", pyWrite + " pipe | cat > ../a.zip"},
    };
    const std::vector<std::string> expected = Names(Tree);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Label);
        fs::remove(Dir.Path / "a.zip");
        fs::remove_all(Dir.Path / "ours");
        ASSERT_EQ(Sh(c.Make, Dir.Path / "src").Status, 0);

        // unzip's view: how many files the archive holds.
        const RunResult theirs = Sh("unzip -Z1 a.zip | grep -vc '/$'", Dir.Path);
        ASSERT_EQ(std::stoi(theirs.Output), static_cast<int>(Tree.size())) << theirs.Output;

        RunResult r = Cli("list a.zip", Dir.Path);
        EXPECT_EQ(r.Status, 0) << r.Output;
        EXPECT_TRUE(Contains(r.Output, " " + std::to_string(Tree.size()) + " files,")) << r.Output;
        for (const std::string& name : expected) EXPECT_TRUE(Contains(r.Output, name)) << name << "\n" << r.Output;

        r = Cli("test a.zip", Dir.Path);
        EXPECT_EQ(r.Status, 0) << r.Output;
        EXPECT_TRUE(Contains(r.Output, std::to_string(Tree.size()) + " OK, 0 failed\n")) << r.Output;

        r = Cli("unzip -d ours a.zip", Dir.Path);
        EXPECT_EQ(r.Status, 0) << r.Output;
        EXPECT_TRUE(Contains(r.Output, std::to_string(Tree.size()) + " files extracted\n")) << r.Output;
        EXPECT_EQ(ListFiles(Dir.Path / "ours"), expected);
        for (const auto& [name, data] : Tree) EXPECT_EQ(Slurp(Dir.Path / "ours" / name), data) << name;
    }
}

// Info-ZIP fed from standard input: one entry named "-", sizes in a ZIP64
// data descriptor and a ZIP64 field in the local header.
TEST_F(ReaderPeers, ZipFromStandardInput) {
    ASSERT_EQ(Sh("cat big.lnk | zip -q ../stdin.zip -", Dir.Path / "src").Status, 0);
    for (const bool cut : {false, true}) {
        SCOPED_TRACE(cut ? "central directory cut off" : "whole");
        if (cut) {  // the same archive without its directory: the local-header walk
            const std::string bytes = Slurp(Dir.Path / "stdin.zip");
            Spit(Dir.Path / "stdin.zip", bytes.substr(0, bytes.rfind("PK\x01\x02")));
        }
        RunResult r = Cli("test stdin.zip", Dir.Path);
        EXPECT_TRUE(Contains(r.Output, "1 OK, 0 failed")) << r.Output;
        EXPECT_EQ(r.Status, cut ? 1 : 0) << r.Output;  // a lost directory is said, and not a clean run
        r = Cli("unzip -d out stdin.zip", Dir.Path);
        EXPECT_EQ(Slurp(Dir.Path / "out/-"), Tree.back().second) << r.Output;
        fs::remove_all(Dir.Path / "out");
    }
}

// An entry name cannot drive the terminal: control characters in names are
// shown escaped by list, test, unzip and their error lines.
TEST(ReaderNames, ControlCharactersAreEscaped) {
    if (!fs::exists(kCli)) GTEST_SKIP() << "corvaline-cli is not built";
    TempDir dir;
    const std::string evil = "\x1b]0;owned\x07\x1b[31mred\x7f.url";
    const std::string c1 = "csi\xc2\x9b" "2J.url";
    ZipEntry utf8{c1, "y"};
    utf8.ExtraFlags = 0x0800;  // a UTF-8 name: U+009B is a C1 control
    auto zip = BuildZip({{evil, "x"}, utf8, {"bad\x1b[2J.url", std::string(3000, 'z')}});
    zip.Bytes[zip.DataOffsets[2] + 3] ^= 0x10;  // the third fails, with its name on an error line
    Spit(dir.Path / "a.zip", zip.Bytes);
    for (const std::string& cmd : {std::string("list a.zip"), std::string("test a.zip"), std::string("unzip -d out a.zip")}) {
        SCOPED_TRACE(cmd);
        const RunResult r = Cli(cmd, dir.Path);
        EXPECT_EQ(r.Output.find_first_of(std::string("\x1b\x07\x7f", 3)), std::string::npos) << r.Output;
        EXPECT_EQ(r.Output.find("\xc2\x9b"), std::string::npos) << r.Output;
        if (cmd[0] != 'u') {
            EXPECT_TRUE(Contains(r.Output, "^[]0;owned^G^[[31mred^?.url")) << r.Output;
            EXPECT_TRUE(Contains(r.Output, "csi\\x9b2J.url")) << r.Output;
        }
        EXPECT_TRUE(Contains(r.Output, "bad^[[2J.url")) << r.Output;
    }
}
