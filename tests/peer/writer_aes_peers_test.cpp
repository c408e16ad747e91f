// Archives that `corvaline-cli zip --aes` and `backup --aes` write open in
// 7-Zip (7zz t, 7zz x -p) and libarchive (bsdtar --passphrase) byte-exact;
// both refuse a wrong password, and so does our own reader, which writes
// nothing then. The backup restores without being told the cipher.
// `--aes` without a password is refused before anything is written.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>

#include "support/reader_util.h"
#include "support/shell_util.h"

using namespace shelltest;
namespace fs = std::filesystem;

namespace {

// The temporary ofstream is flushed and closed at the end of the statement, so the file is
// complete when Write returns.
void Write(const fs::path& p, const std::string& data) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << data;
}

// Maps each regular file's path relative to root to its contents; folders are not entries, and a
// missing root gives an empty map, so "nothing written" holds even when the tool never created the
// folder.
std::map<std::string, std::string> Tree(const fs::path& root) {
    std::map<std::string, std::string> files;
    if (!fs::exists(root)) return files;
    for (auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file()) files[fs::relative(e.path(), root).string()] = readertest::Slurp(e.path());
    return files;
}

// A small Favorites tree: shortcuts, a link, a larger text and random data.
void MakeFavorites(const fs::path& fav) {
    // The fixed seed makes every run, and both tests using this helper, build the same bytes.
    std::mt19937 rng(11);
    std::string random(400000, '\0');
    for (char& c : random) c = static_cast<char>(rng());
    std::string text;
    // 30,000 lines cycling through 61 numbers compress well, while the 400,000 random bytes do
    // not, so both kinds of data are covered.
    for (int i = 0; i < 30000; ++i) text += "URL=https://example.org/" + std::to_string(i % 61) + "\r\n";
    for (int i = 0; i < 25; ++i)
        Write(fav / "Links" / ("site" + std::to_string(i) + ".url"),
              "[InternetShortcut]\r\nURL=https://site" + std::to_string(i) + ".example/\r\n");
    // The bytes C3 A9 are é in UTF-8, giving a name beyond ASCII.
    Write(fav / "News/Caf\xC3\xA9.url", "[InternetShortcut]\r\nURL=https://cafe.example/\r\n");
    Write(fav / "desktop.lnk", random.substr(0, 3000));
    Write(fav / "big.url", text);
    Write(fav / "random.url", random);
}

}  // namespace

TEST(AesPeers, ZipAesOpensIn7ZipAndBsdtarByteExact) {
    ::unsetenv("CORVALINE_PASSWORD");
    readertest::TempDir dir;
    const fs::path root = dir.Path;
    MakeFavorites(root / "src");
    const auto expected = Tree(root / "src");
    // The non-ASCII bytes and the space make every shell use go through Quote.
    const std::string pw = "p\xC3\xA4ss word";  // UTF-8, with a space
    // The file ends in a newline, and the "stored" case still expects the same password to open
    // the archive.
    Write(root / "pw.txt", pw + "\n");
    struct Case {
        const char* Name;
        std::string Args;
    } cases[] = {
        {"deflate", "-r --aes -P " + Quote(pw)},
        {"stored", "-r -0 --aes --password-file pw.txt"},
        {"threads", "-r -9 -j 3 --aes -P " + Quote(pw)},
        {"environment", "-r -1 -j 1 --aes"},
    };
    const bool sevenZip = HaveTool("7zz"), bsdtar = HaveTool("bsdtar");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // Outputs of the previous case are removed so each Tree compare sees only this case's
        // results.
        fs::remove(root / "a.zip");
        fs::remove_all(root / "7z");
        fs::remove_all(root / "bsd");
        fs::remove_all(root / "ours");
        fs::remove_all(root / "wrong");
        // Only the "environment" case sets CORVALINE_PASSWORD, as a prefix on the command; its
        // Args carry no -P.
        const std::string env = std::string(c.Name) == "environment" ? "CORVALINE_PASSWORD=" + Quote(pw) + " " : "";
        RunResult r = Sh(env + Quote(kCli) + " zip " + c.Args + " a.zip src", root);
        ASSERT_EQ(r.Status, 0) << r.Output;

        r = Cli("unzip -P " + Quote(pw) + " -d ours a.zip", root);
        EXPECT_EQ(r.Status, 0) << r.Output;
        EXPECT_EQ(Tree(root / "ours"), expected);
        r = Cli("unzip -P wrong -d wrong a.zip", root);
        EXPECT_NE(r.Status, 0) << r.Output;
        // Our reader must both fail with a wrong password and create no files.
        EXPECT_TRUE(Tree(root / "wrong").empty()) << "a wrong password writes nothing";

        if (sevenZip) {
            EXPECT_EQ(Sh("7zz t -p" + Quote(pw) + " a.zip", root).Status, 0);
            EXPECT_NE(Sh("7zz t -pwrong a.zip", root).Status, 0);
            r = Sh("7zz x -p" + Quote(pw) + " -o7z a.zip", root);
            EXPECT_EQ(r.Status, 0) << r.Output;
            EXPECT_EQ(Tree(root / "7z"), expected);
            r = Sh("7zz l -slt a.zip", root);
            // 7-Zip must report AES-256 for the entries and never ZipCrypto.
            EXPECT_TRUE(Contains(r.Output, "Method = AES-256")) << r.Output;
            EXPECT_FALSE(Contains(r.Output, "ZipCrypto")) << r.Output;
        }
        if (bsdtar) {
            // The folder given to -C is created first.
            fs::create_directories(root / "bsd");
            r = Sh("bsdtar -xf a.zip --passphrase " + Quote(pw) + " -C bsd", root);
            EXPECT_EQ(r.Status, 0) << r.Output;
            EXPECT_EQ(Tree(root / "bsd"), expected);
        }
    }
    // The skip comes after the loop so our own reader's checks still run when a peer is missing.
    if (!sevenZip || !bsdtar) GTEST_SKIP() << "7zz or bsdtar missing: only our reader checked";
}

TEST(AesPeers, BackupAesRestoresWithoutBeingToldTheCipher) {
    ::unsetenv("CORVALINE_PASSWORD");
    readertest::TempDir dir;
    const fs::path root = dir.Path;
    // HOME, XDG_CONFIG_HOME and TMPDIR point into the temporary folder, so backup finds Favorites
    // under root/home and restore writes back there.
    const std::string home = "HOME=" + Quote((root / "home").string()) + " XDG_CONFIG_HOME=" +
                             Quote((root / "home/.config").string()) + " TMPDIR=" + Quote(root.string()) + " ";
    const fs::path fav = root / "home/Favorites";
    MakeFavorites(fav);
    const auto expected = Tree(fav);

    // backup takes no source path; it archives the Favorites folder under the HOME given above.
    RunResult r = Sh(home + Quote(kCli) + " backup --aes -P 'bk pw' backup.zip", root);
    ASSERT_EQ(r.Status, 0) << r.Output;
    if (HaveTool("7zz")) {
        r = Sh("7zz l -slt backup.zip", root);
        EXPECT_TRUE(Contains(r.Output, "Method = AES-256")) << r.Output;
        EXPECT_EQ(Sh("7zz t '-pbk pw' backup.zip", root).Status, 0);
    }

    // Removed so that the Tree checks below see only what restore writes.
    fs::remove_all(fav);
    r = Sh(home + Quote(kCli) + " restore -P 'wrong' backup.zip", root);
    // restore reports a wrong password with status 1, unlike unzip's 2, and writes nothing.
    EXPECT_EQ(r.Status, 1) << r.Output;
    EXPECT_TRUE(Contains(r.Output, "Password is invalid !")) << r.Output;
    EXPECT_TRUE(Tree(fav).empty());
    // No --aes here: the right password alone must be enough for the restore.
    r = Sh(home + Quote(kCli) + " restore -P 'bk pw' backup.zip", root);
    EXPECT_EQ(r.Status, 0) << r.Output;
    EXPECT_EQ(Tree(fav), expected);
}

TEST(AesPeers, AesWithoutAPasswordIsRefused) {
    ::unsetenv("CORVALINE_PASSWORD");
    readertest::TempDir dir;
    const fs::path root = dir.Path;
    Write(root / "src/a.url", "[InternetShortcut]\r\n");
    Write(root / "home/Favorites/a.url", "[InternetShortcut]\r\n");
    const std::string home = "HOME=" + Quote((root / "home").string()) + " ";
    // No password, an empty -P, and backup with no password each give status 2 and leave x.zip
    // uncreated.
    for (const char* cmd : {"zip --aes x.zip src", "zip --aes -P '' x.zip src", "backup --aes x.zip"}) {
        SCOPED_TRACE(cmd);
        const RunResult r = Sh(home + Quote(kCli) + " " + std::string(cmd), root);
        EXPECT_EQ(r.Status, 2) << r.Output;
        EXPECT_TRUE(Contains(r.Output, "--aes needs a password")) << r.Output;
        EXPECT_FALSE(fs::exists(root / "x.zip"));
    }
}
