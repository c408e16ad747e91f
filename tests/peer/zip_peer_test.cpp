// Archives written by `corvaline-cli zip` against the other ZIP programs:
// every peer must test them clean and extract every file byte-exact under
// its right name, with and without a password.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iterator>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include "support/shell_util.h"
#include "tests/archive/writer_fixture.h"

using namespace shelltest;
using namespace writer_test;

namespace {

// Runs a Python one-liner through the shell and returns only what it printed; the exit status is
// dropped, so callers compare the printed text.
std::string Python(const std::string& script, const std::string& args) {
    return Sh(kPython + " -c " + Quote(script) + " " + args).Output;
}

// The tree of the peer checks.
class ZipPeer : public ::testing::Test {
protected:
    // Builds the tree that every archive in this suite is made from, once for all tests; gtest
    // calls this before the first test of the suite and TearDownTestSuite after the last, and the
    // tests reach the tree through the static T. It mixes an empty file, small and random files,
    // 10 MiB of random bytes, 50 MiB of text, nested folders, an empty folder and names with bytes
    // above 0x7F.
    static void SetUpTestSuite() {
        T = new TempDir;
        const TempDir& t = *T;
        t.Write("tree/empty.txt", "");
        t.Write("tree/abc.txt", "abc");
        t.Write("tree/random300.bin", RandomBytes(300, 7));
        t.Write("tree/data.ZIP", RandomBytes(2000, 8));
        // 10 << 20 is 10 MiB.
        t.Write("tree/big/random10m.bin", RandomBytes(10 << 20, 9));
        std::string text;
        // Appends numbered lines until the text reaches 50 MiB (50u << 20). The int64_t cast keeps
        // i * 7919 from overflowing int once i passes about 271,000, which this loop reaches well
        // before 50 MiB.
        for (int i = 0; text.size() < (50u << 20); ++i)
            text += "Line " + std::to_string(i) + ": the quick brown fox jumps over the lazy dog " +
                    std::to_string(static_cast<int64_t>(i) * 7919 % 1000) + "\n";
        t.Write("tree/big/text50m.txt", text);
        t.Write("tree/a/b/c/deep.url", "[InternetShortcut]\r\nURL=http://deep.example/\r\n");
        t.Write("tree/a/side.lnk", RandomBytes(1500, 10));
        // An empty folder must come back too, because the diff -r after each extraction compares
        // folders as well as files.
        t.Mkdir("tree/Empty Folder");
        t.Write("tree/Caf\xC3\xA9.url", "[InternetShortcut]\r\nURL=http://cafe.example/\r\n");
        t.Write("tree/\xE6\x97\xA5\xE6\x9C\xAC.url", "[InternetShortcut]\r\nURL=http://nihon.example/\r\n");
    }
    static void TearDownTestSuite() {
        delete T;
        T = nullptr;
    }
    static TempDir* T;

    // Extracts with one peer into a new folder and compares it with the tree.
    void ExpectExtractsExactly(const std::string& archive, const std::string& tool, const std::string& pw = "") {
        // Each tool gets its own folder x-<tool>, emptied first so files left by an earlier
        // extraction cannot hide a missing one.
        const std::string dir = T->Path("x-" + tool);
        fs::remove_all(dir);
        fs::create_directories(dir);
        std::string cmd;
        // unzip gets -P and the quoted password only when one is given.
        if (tool == "unzip") {
            cmd = "unzip -q " + (pw.empty() ? "" : "-P " + Quote(pw) + " ") + Quote(archive) + " -d " + Quote(dir);
        } else if (tool == "7zz") {
            cmd = "7zz x -y -bso0 -bsp0 " + (pw.empty() ? std::string("-p- ") : "-p" + Quote(pw) + " ") +
                  "-o" + Quote(dir) + " " + Quote(archive);
        } else if (tool == "bsdtar") {
            // bsdtar is handed no password, so it only serves plain archives.
            cmd = "bsdtar -xf " + Quote(archive) + " -C " + Quote(dir);
        } else {
            // Any other tool name falls through to Python's zipfile. An empty third argument
            // encodes to b'', which is falsy, so `or None` extracts without a password.
            cmd = kPython + " -c " +
                  Quote("import sys, zipfile\n"
                        "z = zipfile.ZipFile(sys.argv[1])\n"
                        "z.extractall(sys.argv[2], pwd=sys.argv[3].encode() or None)\n") +
                  " " + Quote(archive) + " " + Quote(dir) + " " + Quote(pw);
        }
        RunResult r = Sh(cmd);
        EXPECT_EQ(r.Status, 0) << tool << ": " << r.Output;
        // diff -r exits 0 only when both trees hold the same names with the same bytes, so a wrong
        // name, a changed byte or a missing empty folder each fail here.
        RunResult d = Sh("diff -r " + Quote(T->Path("tree")) + " " + Quote(dir));
        EXPECT_EQ(d.Status, 0) << tool << " extracted something else:\n" << d.Output;
    }
};
TempDir* ZipPeer::T = nullptr;

}  // namespace

TEST_F(ZipPeer, PeersTestAndExtractEveryFileExactly) {
    const std::string archive = T->Path("plain.zip");
    // ASSERT ends the test if the archive was not written, because every peer check below reads
    // it.
    RunResult r = Sh(kCli + " zip -r " + Quote(archive) + " " + Quote(T->Path("tree")));
    ASSERT_EQ(r.Status, 0) << r.Output;

    RunResult t = Sh("unzip -tq " + Quote(archive));
    EXPECT_EQ(t.Status, 0) << t.Output;
    t = Sh("7zz t -bso0 -bsp0 " + Quote(archive));
    EXPECT_EQ(t.Status, 0) << t.Output;
    // zipfile's testzip returns the name of the first entry with a bad CRC, or None, which print
    // writes as the line None.
    EXPECT_EQ(Python("import sys, zipfile; print(zipfile.ZipFile(sys.argv[1]).testzip())", Quote(archive)),
              "None\n");
    // bsdtar only lists entries here. The checks require names relative to the tree, and a folder
    // entry that ends in a slash.
    t = Sh("bsdtar -tf " + Quote(archive));
    EXPECT_EQ(t.Status, 0) << t.Output;
    EXPECT_NE(t.Output.find("a/b/c/deep.url"), std::string::npos) << t.Output;
    EXPECT_NE(t.Output.find("Empty Folder/"), std::string::npos) << t.Output;

    for (const char* tool : {"unzip", "7zz", "bsdtar", "python"}) ExpectExtractsExactly(archive, tool);
}

TEST_F(ZipPeer, PeersDecryptEveryFileExactly) {
    const std::string archive = T->Path("secret.zip");
    // The password holds bytes above 0x7F and a space, so quoting and byte-exact password handling
    // are both exercised.
    const std::string pw = "s3cr\xC3\xA9t pw";
    RunResult r = Sh(kCli + " zip -r -P " + Quote(pw) + " " + Quote(archive) + " " + Quote(T->Path("tree")));
    ASSERT_EQ(r.Status, 0) << r.Output;
    // bsdtar is left out of the encrypted round.
    for (const char* tool : {"unzip", "7zz", "python"}) ExpectExtractsExactly(archive, tool, pw);
    // A wrong password is refused.
    RunResult bad = Sh("unzip -tq -P wrong " + Quote(archive));
    EXPECT_NE(bad.Status, 0);
}

TEST_F(ZipPeer, HeaderFieldsAsPeersReadThem) {
    const TempDir& t = *T;
    // A smaller tree beside the shared one keeps the listing short.
    t.Write("small/empty.txt", "");
    t.Write("small/abc.txt", "abc");
    t.Write("small/random300.bin", RandomBytes(300, 7));
    t.Write("small/data.ZIP", RandomBytes(2000, 8));
    t.Write("small/text.txt", std::string(5000, 't'));
    // Prints one line per entry, space separated: name, creator and needed versions, internal
    // attribute, flag bits, method, CRC in hex, stored size and real size. The expected strings
    // below are matched as substrings of these lines.
    const std::string script =
        "import sys, zipfile\n"
        "for i in zipfile.ZipFile(sys.argv[1]).infolist():\n"
        "    print(i.filename, i.create_version, i.extract_version, i.internal_attr, i.flag_bits,\n"
        "          i.compress_type, '%08X' % i.CRC, i.compress_size, i.file_size)\n";
    struct Case {
        std::string Options;
        std::vector<std::string> Expected;  // lines, in any order
    };
    // Method 0 is stored and 8 is deflated. Flag value 1 marks encryption, and each encrypted
    // entry grows by the 12-byte encryption header, so with -P abc.txt stores 15 bytes for 3,
    // while the empty file keeps flags 0. With -1 and -9, text.txt carries flag values 4 and 2,
    // and -0 stores every entry.
    const std::vector<Case> cases = {
        {"", {"empty.txt 20 20 1 0 0 00000000 0 0", "abc.txt 20 20 1 0 0 352441C2 3 3",
              "data.ZIP 20 20 1 0 0", "random300.bin 20 20 1 0 8", "text.txt 20 20 1 0 8"}},
        {"-P pw", {"empty.txt 20 20 1 0 0 00000000 0 0", "abc.txt 20 20 1 1 0 352441C2 15 3",
                   "data.ZIP 20 20 1 1 0", "random300.bin 20 20 1 1 8", "text.txt 20 20 1 1 8"}},
        {"-1", {"abc.txt 20 20 1 0 0 352441C2 3 3", "data.ZIP 20 20 1 0 0", "text.txt 20 20 1 4 8"}},
        {"-9", {"abc.txt 20 20 1 0 0 352441C2 3 3", "data.ZIP 20 20 1 0 0", "text.txt 20 20 1 2 8"}},
        {"-0", {"random300.bin 20 20 1 0 0", "text.txt 20 20 1 0 0 ", "data.ZIP 20 20 1 0 0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Options);
        // Every case reuses one archive name, removed first so that each zip call writes a new
        // archive instead of updating the previous case's.
        const std::string archive = t.Path("fields.zip");
        fs::remove(archive);
        RunResult r = Sh(kCli + " zip " + c.Options + " " + Quote(archive) + " " + Quote(t.Path("small")));
        ASSERT_EQ(r.Status, 0) << r.Output;
        const std::string listing = Python(script, Quote(archive));
        for (const std::string& line : c.Expected)
            EXPECT_NE(listing.find(line), std::string::npos) << "missing '" << line << "' in\n" << listing;
        // The random 300 bytes are deflated although that makes them longer.
        if (c.Options != "-0") {
            // Splits each listing line into its nine fields, so random300.bin is checked by number
            // rather than by substring.
            std::istringstream lines(listing);
            std::string line;
            while (std::getline(lines, line)) {
                std::istringstream f(line);
                std::vector<std::string> tok{std::istream_iterator<std::string>(f), {}};
                if (tok.size() != 9 || tok[0] != "random300.bin") continue;
                EXPECT_EQ(tok[5], "8");
                // Field 7 is the stored size. Deflate must make the 300 random bytes longer than
                // 300, and with -P the 12 header bytes raise that bound to 312.
                EXPECT_GT(std::stoi(tok[7]), 300 + (c.Options == "-P pw" ? 12 : 0));
                EXPECT_EQ(tok[8], "300");
            }
        }
    }
}

TEST_F(ZipPeer, UpdatesKeepUnchangedEntriesAndReplaceChangedOnes) {
    const TempDir& t = *T;
    t.Write("upd/a.url", "first");
    t.Write("upd/b.url", "second");
    const std::string archive = t.Path("upd.zip");
    const std::string zip = kCli + " zip -r " + Quote(archive) + " " + Quote(t.Path("upd"));
    ASSERT_EQ(Sh(zip).Status, 0);
    // Keeps the exact bytes so that the no-op run below can be compared byte for byte.
    const std::string first = ReadAll(archive);

    RunResult again = Sh(zip);
    // With nothing changed, the run must end with status 2, the "nothing done" status, as opposed
    // to 1 for the error in the full-disk test, and must leave the file untouched.
    EXPECT_EQ(again.Status, 2) << again.Output;
    EXPECT_EQ(again.Output.find("Required event"), std::string::npos) << again.Output;
    EXPECT_EQ(ReadAll(archive), first);

    // One changed file and one new file make the next run a real update, while b.url stays as it
    // was.
    t.Write("upd/a.url", "first, changed");
    t.Write("upd/c.url", "third");
    RunResult changed = Sh(zip);
    EXPECT_EQ(changed.Status, 0) << changed.Output;
    EXPECT_EQ(Sh("unzip -p " + Quote(archive) + " a.url").Output, "first, changed");
    EXPECT_EQ(Sh("unzip -p " + Quote(archive) + " c.url").Output, "third");
    EXPECT_EQ(Sh("unzip -tq " + Quote(archive)).Status, 0);

    // The single quotes make the shell pass 'a.*' unexpanded, so the program matches it against
    // the entries inside the archive.
    RunResult del = Sh(kCli + " zip -d " + Quote(archive) + " 'a.*' c.url");
    EXPECT_EQ(del.Status, 0) << del.Output;
    RunResult list = Sh("unzip -Z1 " + Quote(archive));
    EXPECT_EQ(list.Output, "b.url\n");
    // A pattern that matches no entry also gives status 2.
    EXPECT_EQ(Sh(kCli + " zip -d " + Quote(archive) + " 'nothing*'").Status, 2);
    EXPECT_EQ(Sh(kCli + " zip " + Quote(archive)).Status, 2);  // bad arguments
    EXPECT_EQ(Sh(kCli + " zip --help").Status, 0);
}

// Builds Size bytes of text from a vocabulary of 300 words, each 2 to 7 letters from 'a' to 'j',
// picked by a Mersenne Twister seeded with Seed, so the same arguments always give the same text.
static std::string SlowToDeflate(size_t Size, unsigned Seed) {
    std::mt19937 gen(Seed);
    std::vector<std::string> words(300);
    for (auto& w : words) {
        const int len = 2 + static_cast<int>(gen() % 6);
        for (int k = 0; k < len; ++k) w += static_cast<char>('a' + gen() % 10);
    }
    std::string text;
    // The last append can overshoot Size by up to 7 bytes (a 7-letter word and a space), so
    // reserving Size + 8 avoids a reallocation before resize cuts the text back to Size.
    text.reserve(Size + 8);
    while (text.size() < Size) text += words[gen() % words.size()] + ' ';
    text.resize(Size);
    return text;
}

TEST_F(ZipPeer, KillDuringAnUpdateLeavesTheOldArchiveIntact) {
    const TempDir& t = *T;
    t.Write("kill/first.txt", "the archive before the update");
    const std::string archive = t.Path("kill.zip");
    ASSERT_EQ(Sh(kCli + " zip -r " + Quote(archive) + " " + Quote(t.Path("kill"))).Status, 0);
    // The bytes that every interrupted update must leave unchanged.
    const std::string before = ReadAll(archive);
    // Text of a few hundred short words: the slowest input for -9 (long
    // match chains), so the update is still running when it is killed,
    // also with every processor deflating blocks of one file.
    for (int i = 0; i < 3; ++i) t.Write("kill/big" + std::to_string(i) + ".txt", SlowToDeflate(24 << 20, 20 + i));

    // The three delays kill the update at different points of its run.
    for (int delayMs : {30, 300, 900}) {
        SCOPED_TRACE(delayMs);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        // In the child, stdout and stderr go to /dev/null so the killed program's output stays out
        // of the test log. If execl fails, _exit(127) ends the child without running the parent's
        // exit handlers.
        if (pid == 0) {
            const std::string src = t.Path("kill");
            int devnull = open("/dev/null", O_WRONLY);
            dup2(devnull, 1);
            dup2(devnull, 2);
            execl(kCli.c_str(), kCli.c_str(), "zip", "-r", "-9", archive.c_str(), src.c_str(), nullptr);
            _exit(127);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        int status = 0;
        // With WNOHANG, waitpid returns 0 while the child still runs. It is read before the kill,
        // so a run that had already finished is told apart from one that was interrupted.
        const bool stillRunning = waitpid(pid, &status, WNOHANG) == 0;
        kill(pid, SIGKILL);
        // Reaps the killed child so that no zombie is left.
        waitpid(pid, &status, 0);
        ASSERT_TRUE(stillRunning) << "the update ended before it could be interrupted";
        EXPECT_EQ(ReadAll(archive), before);
        EXPECT_EQ(Sh("unzip -tq " + Quote(archive)).Status, 0);
    }
    // Left-over temporary files do not disturb the next run.
    EXPECT_EQ(Sh(kCli + " zip -r " + Quote(archive) + " " + Quote(t.Path("kill"))).Status, 0);
    EXPECT_EQ(Sh("unzip -tq " + Quote(archive)).Status, 0);
}

TEST_F(ZipPeer, FullDiskLeavesTheOldArchiveIntact) {
    const TempDir& t = *T;
    const std::string mnt = t.Path("smallfs");
    fs::create_directories(mnt);
    // Mounting needs privileges; without them the test is skipped rather than failed.
    if (Sh("mount -t tmpfs -o size=2m tmpfs " + Quote(mnt)).Status != 0)
        GTEST_SKIP() << "cannot mount a small file system here";
    // The guard's destructor unmounts on every way out of the test after this point, including a
    // failed ASSERT.
    struct Unmount {
        std::string Dir;
        ~Unmount() { Sh("umount " + Quote(Dir)); }
    } unmount{mnt};
    // 600000 random bytes give an archive that fits in the 2 MiB file system.
    t.Write("full/a.bin", RandomBytes(600000, 30));
    const std::string archive = mnt + "/x.zip";
    ASSERT_EQ(Sh(kCli + " zip -r " + Quote(archive) + " " + Quote(t.Path("full"))).Status, 0);
    const std::string before = ReadAll(archive);
    t.Write("full/b.bin", RandomBytes(3000000, 31));  // does not fit beside the archive
    RunResult r = Sh(kCli + " zip -r " + Quote(archive) + " " + Quote(t.Path("full")));
    EXPECT_EQ(r.Status, 1) << r.Output;  // an error, not "nothing done"
    EXPECT_NE(r.Output.find("Disk full"), std::string::npos) << r.Output;
    EXPECT_EQ(ReadAll(archive), before);
    int files = 0;
    // Counts the regular files on the small file system; each bool adds 0 or 1.
    for (auto& e : fs::directory_iterator(mnt)) files += e.is_regular_file();
    EXPECT_EQ(files, 1);  // no temporary file left behind
}
