// Archives that other ZIP programs write during the test extract
// byte-exact with us: Info-ZIP zip (-0, -1, -9, -P), 7-Zip (Deflate fast
// and maximum, Deflate64, ZipCrypto, folders), Python's zipfile (stored and
// deflated, with archive and entry comments) and bsdtar. Dates come back
// within two seconds and a read-only file comes back read-only.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "archive/reader/Qblunzip.h"
#include "support/reader_util.h"
#include "support/shell_util.h"

using namespace corvaline;
using namespace readertest;
using namespace shelltest;

namespace {

// The source tree every peer archives: text, incompressible data, an empty
// file, a larger file, nested and empty folders, a read-only file, a name
// outside ASCII.
struct Source {
    TempDir Dir;
    fs::path Root;
    // Each entry already carries the "src/" prefix, so a sorted copy can be compared directly with
    // ListFiles of the extraction folder.
    std::vector<std::string> Files;  // relative to Dir (with "src/")

    Source() {
        Root = Dir.Path / "src";
        std::mt19937 rng(7);
        std::string random(70000, '\0');
        for (char& c : random) c = static_cast<char>(rng());
        std::string text;
        for (int i = 0; i < 30000; ++i) text += "URL=https://example.org/" + std::to_string(i % 97) + "\r\n";
        Add("src/Links/News.url", "[InternetShortcut]\r\nURL=https://example.org/news\r\n");
        Add("src/Links/Deeper/random.lnk", random);
        Add("src/big.txt", text);
        Add("src/empty.url", "");
        Add("src/read only.url", "cannot touch this");
        Add("src/caf\xC3\xA9.url", "unicode name");
        // Empty is not in Files. It is only checked as a folder, which needs SetCreateStoredDirs.
        fs::create_directories(Root / "Empty");
        // The read-only permission is set after Add has written the file, since writing to a
        // read-only file would fail.
        fs::permissions(Root / "read only.url", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
        // Even seconds: the DOS date keeps no odd ones.
        time_t t = 1700000000;
        for (const std::string& f : Files) {
            struct utimbuf u {t, t};
            utime((Dir.Path / f).c_str(), &u);
            t += 3600 * 24 + 2;
        }
    }
    void Add(const std::string& rel, const std::string& data) {
        fs::create_directories((Dir.Path / rel).parent_path());
        Spit(Dir.Path / rel, data);
        Files.push_back(rel);
    }
    // The exit status of `command` run in the scratch folder; its output is dropped.
    int Run(const std::string& command) const { return Sh(command, Dir.Path).Status; }
};

struct PeerCase {
    const char* Name;
    const char* Tool;
    const char* Command;  // run in the folder holding src/, writes a.zip
    const char* Password;
};

// argv[1] chooses the method. Directories go in through z.write, so Empty becomes an entry. Files
// go in through writestr with ZipInfo.from_file, which carries over their date and mode. The
// trailing space lets " stored" or " deflated" be appended as the argument.
const char* kPythonZip = R"(/usr/bin/python3 -c "
import os, sys, zipfile
method = zipfile.ZIP_DEFLATED if sys.argv[1] == 'deflated' else zipfile.ZIP_STORED
with zipfile.ZipFile('a.zip', 'w', method) as z:
    z.comment = b'archive comment'
    for root, dirs, files in sorted(os.walk('src')):
        for d in sorted(dirs):
            z.write(os.path.join(root, d))
        for f in sorted(files):
            p = os.path.join(root, f)
            info = zipfile.ZipInfo.from_file(p)
            info.compress_type = method
            info.comment = ('comment of ' + f).encode()
            with open(p, 'rb') as fh:
                z.writestr(info, fh.read())
" )";
// These namespace-scope strings outlive the test parameters, so the c_str() pointers stored in
// PeerCase remain valid.
const std::string kPythonStored = std::string(kPythonZip) + " stored";
const std::string kPythonDeflated = std::string(kPythonZip) + " deflated";

}  // namespace

class PeerExtract : public ::testing::TestWithParam<PeerCase> {};

TEST_P(PeerExtract, ExtractsByteExact) {
    const PeerCase& c = GetParam();
    if (!HaveTool(c.Tool)) GTEST_SKIP() << c.Tool << " is not installed";
    Source src;
    ASSERT_EQ(src.Run(c.Command), 0) << c.Command;

    TempDir out;
    TUnZip z;
    z.SetArchiveFile((src.Dir.Path / "a.zip").string());
    z.FileSpec().Add("*");
    // Folder entries such as src/Empty are turned into folders only with this set.
    z.SetCreateStoredDirs(true);
    z.SetExtractDir(out.Str());
    if (*c.Password) z.Passwords().Add(c.Password);
    std::vector<std::string> failed;
    // OnEnd reports each entry with a pass flag, and failed names are collected for the message
    // below.
    z.OnEnd = [&](TComponent*, const std::string& n, bool pass) {
        if (!pass) failed.push_back(n);
    };
    std::vector<int> errors;
    z.OnError = [&](TComponent*, const std::string&, const std::string&, const std::string&, int code) {
        errors.push_back(code);
    };
    // The expected count is the number of files only; folder entries are not in Files.
    EXPECT_EQ(z.Extract(), static_cast<int>(src.Files.size()));
    EXPECT_TRUE(failed.empty()) << failed.front();
    EXPECT_TRUE(errors.empty()) << errors.front();

    std::vector<std::string> expected = src.Files;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(ListFiles(out.Path), expected);
    for (const std::string& f : src.Files) {
        EXPECT_EQ(Slurp(out.Path / f), Slurp(src.Dir.Path / f)) << f;
        struct stat a {}, b {};
        stat((src.Dir.Path / f).c_str(), &a);
        stat((out.Path / f).c_str(), &b);
        // DOS dates keep two-second steps, so up to two seconds of difference is accepted.
        EXPECT_LE(std::llabs(static_cast<long long>(a.st_mtime - b.st_mtime)), 2) << f;
    }
    EXPECT_TRUE(fs::is_directory(out.Path / "src/Empty"));
    struct stat ro {};
    stat((out.Path / "src/read only.url").c_str(), &ro);
    // The 0222 mask tests every write bit, for owner, group and others.
    EXPECT_EQ(ro.st_mode & 0222, 0u) << "read-only file came back writable";
}

// bsdtar -a picks the ZIP format from the .zip suffix. The Python cases check for the interpreter
// by its full path.
INSTANTIATE_TEST_SUITE_P(
    Peers, PeerExtract,
    ::testing::Values(PeerCase{"zip0", "zip", "zip -q -r -0 a.zip src", ""},
                      PeerCase{"zip1", "zip", "zip -q -r -1 a.zip src", ""},
                      PeerCase{"zip9", "zip", "zip -q -r -9 a.zip src", ""},
                      PeerCase{"zipPassword", "zip", "zip -q -r -P secret a.zip src", "secret"},
                      PeerCase{"sevenZipFast", "7zz", "7zz a -bd -tzip -mx=1 a.zip src", ""},
                      PeerCase{"sevenZipMax", "7zz", "7zz a -bd -tzip -mx=9 a.zip src", ""},
                      PeerCase{"sevenZipDeflate64", "7zz", "7zz a -bd -tzip -mm=Deflate64 -mx=9 a.zip src", ""},
                      PeerCase{"sevenZipCrypto", "7zz", "7zz a -bd -tzip -psecret -mem=ZipCrypto a.zip src", "secret"},
                      PeerCase{"pythonStored", "/usr/bin/python3", kPythonStored.c_str(), ""},
                      PeerCase{"pythonDeflated", "/usr/bin/python3", kPythonDeflated.c_str(), ""},
                      PeerCase{"bsdtar", "bsdtar", "bsdtar -a -cf a.zip src", ""},
                      PeerCase{"bsdtarStored", "bsdtar", "bsdtar --format zip --options zip:compression=store -cf a.zip src", ""}),
    [](const ::testing::TestParamInfo<PeerCase>& i) { return std::string(i.param.Name); });
