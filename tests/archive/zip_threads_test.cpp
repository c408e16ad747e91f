// The writer with worker threads deflating ahead: the archive, the events
// and their order must be those of the single-threaded run, and cancel,
// unreadable files and passwords must behave as they do there.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

#include "archive/codecs/Qblpardeflate.h"
#include "archive/reader/Qblunzip.h"
#include "archive/writer/Qblzip.h"
#include "platform/FileSys.h"
#include "tests/archive/writer_fixture.h"

using namespace corvaline;
using namespace writer_test;

namespace {

// These runs compare with one thread byte for byte; a large file deflated
// in blocks on several threads differs in bytes (pardeflate tests), so the
// writer's own large file keeps the single compressor here.
[[maybe_unused]] const bool kSingleCompressor = (qblParDeflateMinInput = INT64_MAX, true);

// Small and large, compressible and not, stored by type, empty, and one
// file beyond what the workers take.
void MakeTree(const TempDir& t, const std::string& root = "R") {
    t.Write(root + "/empty.txt", "");
    t.Write(root + "/abc.url", "abc");  // Deflate does not pay: stored
    for (int i = 0; i < 40; ++i)
        t.Write(root + "/Links/site" + std::to_string(i) + ".url",
                "[InternetShortcut]\r\nURL=http://site" + std::to_string(i) + ".example/\r\n");
    std::string text;
    while (text.size() < (300u << 10)) text += "line " + std::to_string(text.size()) + " of some text\n";
    t.Write(root + "/mid.txt", text);                      // read in chunks
    t.Write(root + "/noise.bin", RandomBytes(200 << 10, 3));  // read whole, incompressible
    t.Write(root + "/Sub/noise-big.bin", RandomBytes(700 << 10, 4));
    t.Write(root + "/Sub/pack.zip", RandomBytes(50 << 10, 5));  // stored by type
    t.Write(root + "/Sub/data.GZ", RandomBytes(10 << 10, 6));
    std::string huge;
    while (huge.size() < (9u << 20)) huge += text;
    t.Write(root + "/huge.txt", huge);  // packed by the writer itself
    // Same dates in every copy of the tree.
    for (auto& e : fs::recursive_directory_iterator(t.Path(root))) {
        struct utimbuf times{1700000000, 1700000000};
        ::utime(e.path().c_str(), &times);
    }
}

// One Compress with the events written down, as text, in order.
struct TRun {
    std::vector<std::string> Events;
    std::vector<int> Errors;
    int Packed = 0;
    int Prepared = 0;
    bool OnlyCallingThread = true;
};

using Setup = std::function<void(TZip&)>;

TRun Compress(const TempDir& t, const std::string& archive, const std::string& root, int threads,
             const std::string& password = "", const Setup& setup = nullptr) {
    TRun r;
    TZip z(nullptr);
    z.SetArchiveFile(t.Path(archive));
    z.SetTempDir(t.Root);
    z.SetThreads(threads);
    z.SetPassword(password);
    z.FileSpec().Add(t.Path(root + "/*"));
    const auto self = std::this_thread::get_id();
    auto note = [&r, self](const std::string& e) {
        r.Events.push_back(e);
        if (std::this_thread::get_id() != self) r.OnlyCallingThread = false;
    };
    z.OnBegin = [note](TComponent*, const std::string& f, int n, bool&) { note("begin " + f + " " + std::to_string(n)); };
    z.OnProgress = [note](TComponent*, uint8_t f, uint8_t a) {
        note("progress " + std::to_string(f) + " " + std::to_string(a));
    };
    z.OnEnd = [note](TComponent*, const std::string& f, bool pass) { note("end " + f + " " + std::to_string(pass)); };
    z.OnError = [&r](TComponent*, const std::string&, const std::string&, const std::string&, int code) {
        r.Errors.push_back(code);
    };
    z.OnReplaceFile = [](TComponent*, const std::string&, const std::string&, double, double, int64_t, int64_t,
                         uint32_t, uint32_t, bool& replace) { replace = true; };
    z.OnRenameDupeFile = [](TComponent*, const std::string&, std::string&, bool& rename) { rename = false; };
    if (setup) setup(z);
    r.Packed = z.Compress();
    r.Prepared = z.PreparedCount();
    return r;
}

// Holds the first file back until the workers have finished Count files,
// so that the prepared path is taken (bounded: the test fails, not hangs,
// should they never get there).
Setup WaitForWorkers(int Count, const std::function<void()>& then = nullptr) {
    return [Count, then](TZip& z) {
        auto begin = z.OnBegin;
        z.OnBegin = [&z, begin, Count, then, first = true](TComponent* s, const std::string& f, int n,
                                                           bool& go) mutable {
            if (first) {
                first = false;
                const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
                while (z.PreparedAhead() < Count && std::chrono::steady_clock::now() < until)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                if (then) then();
            }
            begin(s, f, n, go);
        };
    };
}

std::string CentralAndLocalHeaders(const TArchive& a) {
    std::string s;
    for (const TEntry& e : a.Entries) {
        uint8_t c[TCentralFileHeader::Size], l[TLocalFileHeader::Size];
        e.Central.Pack(c);
        e.Local.Pack(l);
        s.append(reinterpret_cast<char*>(c), sizeof c).append(reinterpret_cast<char*>(l), sizeof l);
        s += e.Name + e.CentralExtra + e.LocalExtra;
    }
    return s;
}

}  // namespace

TEST(ZipThreads, SameArchiveAndEventsAsOneThread) {
    TempDir t;
    MakeTree(t);
    const TRun one = Compress(t, "one.zip", "R", 1);
    const TRun four = Compress(t, "four.zip", "R", 4, "", WaitForWorkers(20));
    ASSERT_EQ(one.Packed, 48);
    EXPECT_EQ(four.Packed, one.Packed);
    EXPECT_EQ(one.Prepared, 0);
    EXPECT_GE(four.Prepared, 20);
    EXPECT_EQ(ReadAll(t.Path("four.zip")), ReadAll(t.Path("one.zip")));
    EXPECT_EQ(four.Events, one.Events);
    EXPECT_TRUE(four.OnlyCallingThread);
    EXPECT_TRUE(four.Errors.empty());
}

TEST(ZipThreads, EncryptedEntriesDifferOnlyInTheirRandomHeaders) {
    TempDir t;
    MakeTree(t);
    const TRun one = Compress(t, "one.zip", "R", 1, "secret");
    const TRun four = Compress(t, "four.zip", "R", 4, "secret", WaitForWorkers(20));
    ASSERT_EQ(four.Packed, 48);
    EXPECT_GE(four.Prepared, 20);
    EXPECT_EQ(four.Events, one.Events);
    // Same records (sizes, CRCs, flags, methods, names); the data differ
    // only through the random bytes of each encryption header, so both
    // archives must extract to the tree.
    const TArchive a1 = ReadArchive(t.Path("one.zip")), a4 = ReadArchive(t.Path("four.zip"));
    ASSERT_TRUE(a1.Ok && a4.Ok);
    EXPECT_EQ(CentralAndLocalHeaders(a4), CentralAndLocalHeaders(a1));
    for (const char* archive : {"one.zip", "four.zip"}) {
        TUnZip u(nullptr);
        u.SetArchiveFile(t.Path(archive));
        u.SetExtractDir(t.Path(std::string("x-") + archive));
        u.Passwords().Add("secret");
        u.FileSpec().Add("*");
        u.SetRecurseDirs(true);
        u.SetUseStoredDirs(true);
        u.SetCreateStoredDirs(true);
        EXPECT_EQ(u.Extract(), 48) << archive;
        for (auto& e : fs::recursive_directory_iterator(t.Path("R"))) {
            if (!e.is_regular_file()) continue;
            const std::string rel = fs::relative(e.path(), t.Path("R")).string();
            EXPECT_EQ(ReadAll(t.Path(std::string("x-") + archive + "/" + rel)), ReadAll(e.path().string()))
                << archive << ": " << rel;
        }
    }
}

TEST(ZipThreads, UpdateGivesTheSameArchive) {
    TempDir t;
    MakeTree(t);
    ASSERT_EQ(Compress(t, "base.zip", "R", 1).Packed, 48);
    // New files, one changed file and one changed in size.
    t.Write("R/Links/new.url", "[InternetShortcut]\r\nURL=http://new.example/\r\n");
    t.Write("R/New/more.txt", std::string(100000, 'm'));
    t.Write("R/Links/site3.url", "[InternetShortcut]\r\nURL=http://changed.example/\r\n");
    for (const char* f : {"R/Links/new.url", "R/New/more.txt", "R/Links/site3.url"}) {
        struct utimbuf times{1700000100, 1700000100};
        ::utime(t.Path(f).c_str(), &times);
    }
    fs::copy_file(t.Path("base.zip"), t.Path("one.zip"));
    fs::copy_file(t.Path("base.zip"), t.Path("four.zip"));
    const TRun one = Compress(t, "one.zip", "R", 1);
    const TRun four = Compress(t, "four.zip", "R", 4);
    EXPECT_EQ(one.Packed, 3);
    EXPECT_EQ(four.Packed, 3);
    EXPECT_EQ(four.Events, one.Events);
    EXPECT_EQ(ReadAll(t.Path("four.zip")), ReadAll(t.Path("one.zip")));
}

// Cancelled while the workers deflate, during the scan or the packing.
TEST(ZipThreads, CancelLeavesTheArchiveAsItWas) {
    TempDir t;
    t.Write("R/first.txt", "first");
    ASSERT_EQ(Compress(t, "out.zip", "R", 1).Packed, 1);
    const std::string before = ReadAll(t.Path("out.zip"));
    for (int i = 0; i < 8; ++i) t.Write("R/f" + std::to_string(i) + ".txt", std::string(1 << 20, char('a' + i)));
    for (int i = 0; i < 200; ++i) t.Write("R/Links/s" + std::to_string(i) + ".url", "URL=http://s.example/");
    for (const bool inScan : {true, false}) {
        SCOPED_TRACE(inScan ? "during the scan" : "while packing");
        int calls = 0;
        const TRun r = Compress(t, "out.zip", "R", 4, "", [&calls, inScan](TZip& z) {
            if (inScan) {
                z.OnFileScanStatus = [&z, &calls](TComponent*, const std::string&, int32_t, int64_t) {
                    if (++calls == 150) z.SetCancel(true);
                };
                return;
            }
            auto progress = z.OnProgress;
            z.OnProgress = [&z, &calls, progress](TComponent* s, uint8_t f, uint8_t a) {
                progress(s, f, a);
                if (a > 30 && ++calls == 3) z.SetCancel(true);
            };
        });
        EXPECT_EQ(r.Packed, 0);
        EXPECT_EQ(calls, inScan ? 150 : 3);
        EXPECT_EQ(ReadAll(t.Path("out.zip")), before);
        for (auto& e : fs::directory_iterator(t.Root))
            EXPECT_FALSE(IsWorkFileName(e.path().filename().string())) << e.path();
    }
}

// Files that change after the workers read them and before their turn:
// each is packed (or reported) as it is at its turn, as by one thread.
TEST(ZipThreads, FilesChangedBeforeTheirTurnArePackedAsTheyAreThen) {
    TempDir t;
    MakeTree(t, "A");
    MakeTree(t, "B");
    auto change = [&t](const std::string& root) {
        return [&t, root] {
            fs::remove(t.Path(root + "/Links/site10.url"));                   // vanished
            fs::remove(t.Path(root + "/Links/site11.url"));                   // no longer a file
            ASSERT_EQ(::mkfifo(t.Path(root + "/Links/site11.url").c_str(), 0644), 0);
            t.Write(root + "/Links/site12.url", std::string(60, 'X'));          // rewritten
            t.Write(root + "/mid.txt", "shorter now");                          // shrunk
            // The same time on both sides, however long apart the two runs
            // change them: the archives carry each file's time to the second.
            const timespec fixed[2] = {{1700000000, 0}, {1700000000, 0}};
            for (const char* name : {"/Links/site12.url", "/mid.txt"})
                ASSERT_EQ(::utimensat(AT_FDCWD, t.Path(root + name).c_str(), fixed, 0), 0);
        };
    };
    const TRun one = Compress(t, "one.zip", "A", 1, "", WaitForWorkers(0, change("A")));
    const TRun four = Compress(t, "four.zip", "B", 4, "", WaitForWorkers(30, change("B")));
    EXPECT_EQ(one.Packed, 46);
    EXPECT_EQ(four.Packed, 46);
    EXPECT_EQ(std::count(four.Errors.begin(), four.Errors.end(), 25235), 2);
    EXPECT_EQ(four.Errors, one.Errors);
    EXPECT_EQ(ReadAll(t.Path("four.zip")), ReadAll(t.Path("one.zip")));
}
