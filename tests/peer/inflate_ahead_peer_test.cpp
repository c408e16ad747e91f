// Extraction with the inflating worker on archives other programs write:
// local headers whose extra fields differ from the central ones (Info-ZIP's
// time and owner fields, 7-Zip's), a streamed archive whose sizes stand in
// data descriptors, and Python's. Every file comes out byte for byte, and
// a test run passes, whichever thread inflated it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/reader_util.h"
#include "support/shell_util.h"

using namespace readertest;
using namespace shelltest;

TEST(InflateAheadPeers, ArchivesOfOtherProgramsExtractByteExact) {
    if (!fs::exists(kCli)) GTEST_SKIP() << "corvaline-cli is not built";
    TempDir dir;
    // Entries of 8 KiB to 2 MiB: the sizes the worker takes.
    std::vector<std::string> names;
    for (int i = 0; i < 8; ++i) {
        names.push_back("src/d" + std::to_string(i % 3) + "/f" + std::to_string(i) + ".txt");
        fs::create_directories((dir.Path / names.back()).parent_path());
        Spit(dir.Path / names.back(), WordText(static_cast<size_t>(8192 + i * 5000), static_cast<unsigned>(40 + i)));
    }
    names.push_back("src/large.txt");
    Spit(dir.Path / names.back(), WordText(2 << 20, 60));

    struct Maker {
        const char* Tool;
        std::string Command;
    } makers[] = {
        {"zip", "zip -qr a.zip src"},
        {"zip", "zip -qr - src > a.zip"},  // streamed: data descriptors
        {"7zz", "7zz a -tzip -bd a.zip src > /dev/null"},
        {"python3", "python3 -c \"import zipfile, os\n"
                    "with zipfile.ZipFile('a.zip', 'w', zipfile.ZIP_DEFLATED) as z:\n"
                    "    for d, _, fs in sorted(os.walk('src')):\n"
                    "        for f in sorted(fs): z.write(os.path.join(d, f))\""},
    };
    for (const Maker& m : makers) {
        SCOPED_TRACE(m.Command);
        if (!HaveTool(m.Tool)) continue;
        fs::remove(dir.Path / "a.zip");
        fs::remove_all(dir.Path / "out");
        ASSERT_EQ(Sh(m.Command, dir.Path).Status, 0);
        RunResult r = Cli("unzip -q -d out a.zip", dir.Path);
        EXPECT_EQ(r.Status, 0) << r.Output;
        for (const std::string& n : names) EXPECT_EQ(Slurp(dir.Path / "out" / n), Slurp(dir.Path / n)) << n;
        r = Cli("test -q a.zip", dir.Path);
        EXPECT_EQ(r.Status, 0) << r.Output;
    }
}
