// An archive written with several deflating threads, checked by the other
// ZIP programs: every peer tests it clean and Python reads every file back
// byte-exact, with and without a password.
#include <gtest/gtest.h>

#include "support/shell_util.h"
#include "tests/archive/writer_fixture.h"

using namespace shelltest;
using namespace writer_test;

namespace {

// Compares every file of the archive with the tree, through zipfile.
const char* const kPyCompare = R"(
import os, sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
pw = sys.argv[3].encode() if len(sys.argv) > 3 else None
bad = z.testzip() if pw is None else None
if bad: sys.exit("bad entry " + bad)
n = 0
for root, dirs, files in os.walk(sys.argv[2]):
    for f in files:
        p = os.path.join(root, f)
        if z.read(os.path.relpath(p, sys.argv[2]), pwd=pw) != open(p, "rb").read():
            sys.exit("differs: " + p)
        n += 1
print(n, "files ok")
)";

}  // namespace

TEST(ZipThreadsPeer, ParallelArchivesTestCleanEverywhere) {
    TempDir t;
    t.Write("tree/empty.txt", "");
    t.Write("tree/abc.url", "abc");
    // Sixty shortcut files plus empty.txt, abc.url, text.txt, noise.bin and Sub/kept.zip make 65
    // regular files, the count the Python check must print.
    for (int i = 0; i < 60; ++i)
        t.Write("tree/Links/site" + std::to_string(i) + ".url",
                "[InternetShortcut]\r\nURL=http://site" + std::to_string(i) + ".example/\r\n");
    std::string text;
    while (text.size() < (600u << 10)) text += "row " + std::to_string(text.size()) + "\n";
    t.Write("tree/text.txt", text);
    t.Write("tree/noise.bin", RandomBytes(300 << 10, 9));
    t.Write("tree/Sub/kept.zip", RandomBytes(20 << 10, 10));
    // Runs once plain and once with the password pw. The pw string carries the -P option for zip
    // and unzip, while 7zz takes the password glued to -p, which is empty for the plain archive.
    for (const std::string password : {"", "pw"}) {
        SCOPED_TRACE(password.empty() ? "plain" : "encrypted");
        const std::string archive = t.Path(password.empty() ? "plain.zip" : "enc.zip");
        const std::string pw = password.empty() ? "" : " -P " + password;
        RunResult r = Sh(kCli + " zip -r -j 4" + pw + " " + archive + " " + t.Path("tree"));
        ASSERT_EQ(r.Status, 0) << r.Output;
        r = Sh("unzip -t" + pw + " " + archive);
        EXPECT_EQ(r.Status, 0) << r.Output;
        r = Sh("7zz t -p" + password + " " + archive);
        EXPECT_EQ(r.Status, 0) << r.Output;
        // The script gets the password as a third argument only when there is one. Without it, the
        // script runs testzip. With it, every entry is read with the password and compared with
        // its file, and a name that differs from the path relative to the tree makes z.read fail.
        r = Sh(kPython + " -c " + Quote(kPyCompare) + " " + archive + " " + t.Path("tree") +
               (password.empty() ? "" : " " + password));
        EXPECT_EQ(r.Status, 0) << r.Output;
        EXPECT_TRUE(Contains(r.Output, "65 files ok")) << r.Output;
    }
}
