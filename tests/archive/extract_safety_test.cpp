// The extractor never writes outside its destination and never makes an
// existing file worse: hostile names, symbolic links in the way, a wrong
// password that slips through the one-byte check, and randomly damaged
// archives.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "archive/core/Err_msgs.h"
#include "archive/reader/Qblunzip.h"
#include "support/reader_util.h"

using namespace corvaline;
using namespace readertest;

namespace {

struct Events {
    std::vector<std::pair<std::string, bool>> Ends;
    std::vector<std::pair<int, std::string>> Errors;
    void Attach(TUnZip& z) {
        z.OnEnd = [this](TComponent*, const std::string& n, bool pass) { Ends.emplace_back(n, pass); };
        z.OnError = [this](TComponent*, const std::string& n, const std::string&, const std::string&, int code) {
            Errors.emplace_back(code, n);
        };
    }
    int Failed() const {
        int n = 0;
        for (auto& e : Ends) n += !e.second;
        return n;
    }
};

// Writes the archive into `dir` and prepares a reader for it.
void Prepare(TUnZip& z, const TempDir& dir, const std::string& bytes, const fs::path& dest) {
    Spit(dir.Path / "a.zip", bytes);
    z.SetArchiveFile((dir.Path / "a.zip").string());
    z.FileSpec().Add("*");
    z.SetCreateStoredDirs(true);
    z.SetExtractDir(dest.string());
}

}  // namespace

TEST(ExtractSafety, HostileNamesWriteNothingOutsideTheDestination) {
    TempDir sandbox;
    const fs::path dest = sandbox.Path / "dest";
    ZipEntry evilLocal{"harmless.url", "local"};
    evilLocal.LocalName = "../local.url";  // the output uses the central name, with a warning
    const auto zip = BuildZip({
        {"../evil.url", "1"},
        {"a/../../evil.url", "2"},
        {"..\\evil.url", "3"},
        {"C:\\..\\evil.url", "4"},
        evilLocal,
        {"/abs/rooted.url", "5"},       // the root is dropped: lands inside
        {"C:\\Temp\\drive.url", "6"},   // the drive is dropped: lands inside
        {"ok/good.url", "7"},
    });
    TUnZip z;
    Events ev;
    ev.Attach(z);
    Prepare(z, sandbox, zip.Bytes, dest);

    EXPECT_EQ(z.Extract(), 4);
    EXPECT_EQ(ListFiles(sandbox.Path), (std::vector<std::string>{"a.zip", "dest/Temp/drive.url", "dest/abs/rooted.url",
                                                                 "dest/harmless.url", "dest/ok/good.url"}));
    EXPECT_EQ(Slurp(dest / "ok/good.url"), "7");
    ASSERT_EQ(ev.Errors.size(), 5u);
    for (int i : {0, 1, 2, 3}) EXPECT_EQ(ev.Errors[i].first, ecNameLeavesDest) << ev.Errors[i].second;
    EXPECT_EQ(ev.Errors[0].second, "../evil.url");
    EXPECT_EQ(ev.Errors[4], (std::pair<int, std::string>{ecNameMismatch, "harmless.url"}));
    EXPECT_EQ(ev.Failed(), 4);
    EXPECT_EQ(ev.Ends.size(), 8u);
}

TEST(ExtractSafety, SymbolicLinkedFoldersLeadingOutsideAreRefused) {
    TempDir sandbox, outside;
    const fs::path dest = sandbox.Path / "dest";
    fs::create_directories(dest / "real");
    fs::create_directory_symlink(outside.Path, dest / "out");
    fs::create_directory_symlink(dest / "real", dest / "in");
    const auto zip = BuildZip({{"out/evil.url", "x"}, {"out/deeper/evil.url", "y"}, {"in/fine.url", "z"}});
    TUnZip z;
    Events ev;
    ev.Attach(z);
    Prepare(z, sandbox, zip.Bytes, dest);

    EXPECT_EQ(z.Extract(), 1);
    EXPECT_TRUE(fs::is_empty(outside.Path));
    EXPECT_EQ(Slurp(dest / "real/fine.url"), "z");
    ASSERT_EQ(ev.Errors.size(), 2u);
    EXPECT_EQ(ev.Errors[0], (std::pair<int, std::string>{ecLinkInTheWay, "out/evil.url"}));
}

// A name longer than the file system takes (one 32,767-character part, or
// a path of many long folders) is refused as too long, not as a file that
// could not be opened; the other entries are extracted.
TEST(ExtractSafety, NamesTooLongAreRefusedAsSuch) {
    TempDir sandbox;
    const fs::path dest = sandbox.Path / "dest";
    std::string deep;
    for (int i = 0; i < 20; ++i) deep += std::string(250, static_cast<char>('a' + i)) + "/";
    const auto zip = BuildZip({{std::string(32767, 'x'), "1"}, {deep + "deep.url", "2"}, {"fine.url", "3"}});
    TUnZip z;
    Events ev;
    ev.Attach(z);
    Prepare(z, sandbox, zip.Bytes, dest);

    EXPECT_EQ(z.Extract(), 1);
    EXPECT_EQ(ListFiles(dest), std::vector<std::string>{"fine.url"});
    ASSERT_EQ(ev.Errors.size(), 2u);
    EXPECT_EQ(ev.Errors[0].first, ecNameTooLong);
    EXPECT_EQ(ev.Errors[1].first, ecNameTooLong);
    EXPECT_EQ(ev.Failed(), 2);
}

TEST(ExtractSafety, WrongPasswordThatPassesTheCheckByteKeepsTheExistingFile) {
    const std::string content(3000, 'n');
    const auto zip = BuildZip({{"fav.url", content, 8, "secret"}, {"plain.url", "plain", 0}});
    // Find a wrong password that the one-byte check accepts.
    uint8_t header[24];
    std::string wrong;
    for (int i = 0; i < 100000 && wrong.empty(); ++i) {
        const std::string candidate = "guess" + std::to_string(i);
        std::memcpy(header + 12, zip.Bytes.data() + zip.DataOffsets[0], 12);
        if (decrypt_pw(header, 1, Crc(content), 0, candidate)) wrong = candidate;
    }
    ASSERT_FALSE(wrong.empty());

    TempDir sandbox;
    const fs::path dest = sandbox.Path / "dest";
    fs::create_directories(dest);
    Spit(dest / "fav.url", "precious");
    {
        TUnZip z;
        Events ev;
        ev.Attach(z);
        Prepare(z, sandbox, zip.Bytes, dest);
        z.Passwords().Add(wrong);
        EXPECT_EQ(z.Extract(), 1);  // accepted by the check, failed its CRC: not counted
        ASSERT_EQ(ev.Ends.size(), 2u);
        EXPECT_FALSE(ev.Ends[0].second);
        EXPECT_TRUE(ev.Ends[1].second);
        EXPECT_EQ(Slurp(dest / "fav.url"), "precious");
        EXPECT_EQ(ListFiles(dest), (std::vector<std::string>{"fav.url", "plain.url"}));  // no temporary left
    }
    {  // without an old file a failed output leaves nothing behind
        fs::remove(dest / "fav.url");
        TUnZip z;
        Events ev;
        ev.Attach(z);
        Prepare(z, sandbox, zip.Bytes, dest);
        z.Passwords().Add(wrong);
        z.Extract();
        EXPECT_FALSE(ev.Ends[0].second);
        EXPECT_FALSE(fs::exists(dest / "fav.url"));
        EXPECT_EQ(z.FailedCount(), 1);
    }
    {  // the right password replaces it
        TUnZip z;
        Events ev;
        ev.Attach(z);
        Prepare(z, sandbox, zip.Bytes, dest);
        z.Passwords().Add("secret");
        EXPECT_EQ(z.Extract(), 2);
        EXPECT_EQ(ev.Failed(), 0);
        EXPECT_EQ(Slurp(dest / "fav.url"), content);
    }
}

TEST(ExtractSafety, AFullDiskKeepsTheExistingFile) {
    std::string big;
    for (int i = 0; i < 30000; ++i) big += std::to_string(i * 2654435761u) + "\n";
    const auto zip = BuildZip({{"big.url", big}, {"stored.url", big, 0}, {"small.url", "small"}});
    TempDir sandbox;
    const fs::path dest = sandbox.Path / "dest";
    fs::create_directories(dest);
    Spit(dest / "big.url", "old big");
    TUnZip z;
    Events ev;
    ev.Attach(z);
    Prepare(z, sandbox, zip.Bytes, dest);

    // Files may not grow beyond 64 KiB: writes fail as on a full disk.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit saved{};
    getrlimit(RLIMIT_FSIZE, &saved);
    rlimit small = saved;
    small.rlim_cur = 64 * 1024;
    setrlimit(RLIMIT_FSIZE, &small);
    const int count = z.Extract();
    setrlimit(RLIMIT_FSIZE, &saved);

    EXPECT_EQ(count, 1);  // the two cut entries fail; the small file follows
    EXPECT_EQ(z.FailedCount(), 2);
    EXPECT_EQ(Slurp(dest / "big.url"), "old big");
    EXPECT_EQ(Slurp(dest / "small.url"), "small");
    EXPECT_EQ(ListFiles(dest), (std::vector<std::string>{"big.url", "small.url"}));  // nothing cut is left
    ASSERT_EQ(ev.Ends.size(), 3u);
    EXPECT_FALSE(ev.Ends[0].second);
    EXPECT_FALSE(ev.Ends[1].second);
    EXPECT_TRUE(ev.Ends[2].second);
    int full = 0;
    for (auto& e : ev.Errors) full += e.first == ecDiskFull;
    EXPECT_EQ(full, 2);  // once per entry, not once per block
}

TEST(ExtractSafety, RandomlyDamagedArchivesNeverEscapeOrHang) {
    std::string big;
    for (int i = 0; i < 4000; ++i) big += "line " + std::to_string(i * 7919 % 1000) + "\n";
    const auto base = BuildZip({
        {"Links/", "", 0, "", 0x10},
        {"Links/News.url", "[InternetShortcut]\r\nURL=https://example.org/\r\n"},
        {"a.lnk", big},
        {"b.url", big.substr(0, 5000), 0},
        {"Secret/c.url", big.substr(100, 3000), 8, "pw"},
        {"d.url", "tiny", 0, "pw"},
    });
    std::mt19937 rng(20240501);
    TempDir sandbox;
    for (int round = 0; round < 300; ++round) {
        std::string bytes = base.Bytes;
        const int kind = static_cast<int>(rng() % 4);
        if (kind == 0) {  // flip a few bytes anywhere
            for (int n = 1 + static_cast<int>(rng() % 8); n > 0; --n) bytes[rng() % bytes.size()] ^= static_cast<char>(1 + rng() % 255);
        } else if (kind == 1) {  // hit the headers and names with separators and dots
            for (int n = 1 + static_cast<int>(rng() % 6); n > 0; --n) {
                const size_t at = rng() % 2 ? rng() % 200 : base.CentralOffset + rng() % (bytes.size() - base.CentralOffset);
                const char pick[] = {'.', '/', '\\', '\0', '\xFF'};
                bytes[at % bytes.size()] = pick[rng() % sizeof pick];
            }
        } else if (kind == 2) {  // cut it short
            bytes.resize(rng() % bytes.size());
        } else {  // sizes and offsets of the directory set to extremes
            const size_t rec = base.CentralOffset + 46 * (rng() % 3);
            const size_t field = rec + 16 + 4 * (rng() % 7);
            if (field + 4 <= bytes.size()) std::memset(&bytes[field], rng() % 2 ? 0xFF : 0x00, 2 + rng() % 3);
        }
        const fs::path dest = sandbox.Path / "dest";
        fs::remove_all(dest);
        TUnZip z;
        Prepare(z, sandbox, bytes, dest);
        z.Passwords().Add("pw");
        z.Extract();
        z.ExtractToVerify();
        const auto files = ListFiles(sandbox.Path);
        for (const std::string& f : files)
            ASSERT_TRUE(f == "a.zip" || f.rfind("dest/", 0) == 0) << "round " << round << ": " << f;
    }
}
