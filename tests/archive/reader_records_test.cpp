// Entries whose records contradict each other or themselves: CRC-32s that
// differ between the local header and the central directory, names that
// are empty or start with NUL, a DOS folder bit beside a Unix file mode.
// Archives are built byte by byte.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "archive/core/Err_msgs.h"
#include "archive/reader/Qblunzip.h"
#include "support/reader_util.h"

using namespace corvaline;
using namespace readertest;

namespace {

struct Reading {
    TUnZip Zip;
    TempDir Dir;
    fs::path Dest;
    std::vector<std::pair<std::string, bool>> Ends;
    std::vector<std::pair<int, std::string>> Errors;

    explicit Reading(const std::string& bytes, const std::string& mask = "*") {
        Dest = Dir.Path / "dest";
        Spit(Dir.Path / "a.zip", bytes);
        Zip.SetArchiveFile((Dir.Path / "a.zip").string());
        Zip.SetExtractDir(Dest.string());
        Zip.SetCreateStoredDirs(true);
        Zip.FileSpec().Add(mask);
        Zip.OnEnd = [this](TComponent*, const std::string& n, bool pass) { Ends.emplace_back(n, pass); };
        Zip.OnError = [this](TComponent*, const std::string& n, const std::string&, const std::string&, int code) {
            Errors.emplace_back(code, n);
        };
        Zip.OnCorruptZipHeader = [](TComponent*, THeaderTypeState, bool& cancel) { cancel = false; };
    }
    int Count(int code) const {
        int n = 0;
        for (auto& e : Errors) n += e.first == code;
        return n;
    }
};

void Patch32(std::string& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + static_cast<size_t>(i)] = static_cast<char>(v >> (8 * i));
}

// Where the I-th central record starts.
size_t CentralRecord(const BuiltZip& z, int index) {
    size_t at = z.CentralOffset;
    for (int i = 0; i < index; ++i) {
        const auto len16 = [&](size_t o) {
            return static_cast<size_t>(static_cast<uint8_t>(z.Bytes[o])) |
                   static_cast<size_t>(static_cast<uint8_t>(z.Bytes[o + 1])) << 8;
        };
        at += 46 + len16(at + 28) + len16(at + 30) + len16(at + 32);
    }
    return at;
}

}  // namespace

// The data are checked against every CRC-32 recorded for them: a central
// record that disagrees with the local header fails the entry with a report
// that says so, whichever of the two the data match; extract, test and the
// local-header walk alike. Entries whose records agree pass.
TEST(ReaderRecords, CrcOfBothRecordsIsChecked) {
    const std::string data(3000, 'c');
    struct Case {
        const char* Label;
        int Patch;  // 0 none, 1 central CRC, 2 local CRC, 3 both (to the same wrong value)
        bool Descriptor;
        int Mismatch, CrcFailed;  // reports expected
    };
    const std::vector<Case> cases = {
        {"records agree", 0, false, 0, 0},
        {"central CRC wrong", 1, false, 1, 0},
        {"local CRC wrong", 2, false, 1, 0},
        {"both wrong alike", 3, false, 0, 1},
        {"descriptor entry, central CRC right", 0, true, 0, 0},
        {"descriptor entry, central CRC wrong", 1, true, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Label);
        ZipEntry e{"c.url", data};
        e.DataDescriptor = c.Descriptor;
        BuiltZip z = BuildZip({e, {"fine.url", "fine"}});
        const uint32_t wrong = Crc(data) ^ 0x01000000u;
        if (c.Patch & 1) Patch32(z.Bytes, CentralRecord(z, 0) + 16, wrong);
        if (c.Patch & 2) Patch32(z.Bytes, 14, wrong);
        const bool pass = c.Mismatch == 0 && c.CrcFailed == 0;
        for (int target = 0; target < 2; ++target) {
            SCOPED_TRACE(target == 0 ? "extract" : "verify");
            Reading r(z.Bytes);
            const int done = target == 0 ? r.Zip.Extract() : r.Zip.ExtractToVerify();
            EXPECT_EQ(done, pass ? 2 : 1);
            EXPECT_EQ(r.Zip.FailedCount(), pass ? 0 : 1);
            EXPECT_EQ(r.Count(ecCrcMismatch), c.Mismatch);
            ASSERT_EQ(r.Ends.size(), 2u);
            EXPECT_EQ(r.Ends[0].second, pass);
            if (target == 0) {
                EXPECT_EQ(fs::exists(r.Dest / "c.url"), pass);
            }
        }
    }
    // The walk (no central directory) has only the local header's CRC-32,
    // or the descriptor's beside it: a descriptor that disagrees with a
    // local header that has one is a mismatch too.
    ZipEntry e{"c.url", data};
    e.DataDescriptor = true;
    BuiltZip z = BuildZip({e, {"fine.url", "fine"}});
    Patch32(z.Bytes, 14, Crc(data) ^ 0x10u);
    Reading r(z.Bytes.substr(0, z.CentralOffset));
    EXPECT_EQ(r.Zip.ExtractToVerify(), 1);
    EXPECT_EQ(r.Count(ecCrcMismatch), 1);
}

// An entry whose name is empty or starts with NUL cannot be extracted, but
// it is not hidden: it is listed (under a stand-in name), reported and
// counted as failed, by the list, extract and test runs and by the walk.
// A mask that names other entries does not select it.
TEST(ReaderRecords, UnnamedEntriesAreListedAndFail) {
    BuiltZip z = BuildZip({{"", "hidden"}, {std::string("\0evil.url", 9), "x"}, {"ok.url", "fine"}});
    {
        Reading r(z.Bytes);
        std::vector<TZipEntryInfo> listed;
        EXPECT_EQ(r.Zip.ListEntries(listed), 3);
        ASSERT_EQ(listed.size(), 3u);
        EXPECT_EQ(listed[0].Name, "<entry 1 without a name>");
        EXPECT_EQ(listed[1].Name, "<entry 2 without a name>");
        EXPECT_EQ(listed[0].UnpackedSize, 6);
        EXPECT_EQ(r.Zip.FailedCount(), 2);
        EXPECT_EQ(r.Count(ecNoName), 2);
    }
    for (int target = 0; target < 2; ++target) {
        Reading r(z.Bytes);
        const int done = target == 0 ? r.Zip.Extract() : r.Zip.ExtractToVerify();
        EXPECT_EQ(done, 1);
        EXPECT_EQ(r.Zip.FailedCount(), 2);
        EXPECT_EQ(r.Count(ecNoName), 2);
        EXPECT_EQ(r.Ends.size(), 3u);
        if (target == 0) {
            EXPECT_EQ(ListFiles(r.Dest), std::vector<std::string>{"ok.url"});
        }
    }
    {
        Reading r(z.Bytes.substr(0, z.CentralOffset));
        EXPECT_EQ(r.Zip.ExtractToVerify(), 1);
        EXPECT_EQ(r.Zip.FailedCount(), 2);
        EXPECT_EQ(r.Count(ecNoName), 2);
    }
    {
        Reading r(z.Bytes, "ok.url");
        EXPECT_EQ(r.Zip.ExtractToVerify(), 1);
        EXPECT_EQ(r.Zip.FailedCount(), 0);
        EXPECT_TRUE(r.Errors.empty());
    }
}

// The DOS folder bit makes an empty entry a folder, unless the entry was
// made on Unix with a mode: then the mode decides (a regular file stays an
// empty file, as every other program makes it).
TEST(ReaderRecords, UnixModeDecidesOverTheDosFolderBit) {
    struct Case {
        const char* Name;
        uint16_t MadeBy;
        uint32_t Attr;
        bool Folder;
    };
    const std::vector<Case> cases = {
        {"unix-file", 0x031E, (0100644u << 16) | 0x10, false},
        {"unix-folder", 0x031E, (0040755u << 16) | 0x10, true},
        {"dos-folder", 20, 0x10, true},
        {"unix-no-mode", 0x031E, 0x10, true},
    };
    std::vector<ZipEntry> entries;
    for (const Case& c : cases) {
        ZipEntry e{c.Name, ""};
        e.Method = 0;
        e.MadeBy = c.MadeBy;
        e.Attr = c.Attr;
        entries.push_back(e);
    }
    Reading r(BuildZip(entries).Bytes);
    std::vector<TZipEntryInfo> listed;
    ASSERT_EQ(r.Zip.ListEntries(listed), 4);
    for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(listed[i].IsFolder, cases[i].Folder) << cases[i].Name;
    r.Zip.Extract();
    EXPECT_EQ(r.Zip.FailedCount(), 0);
    for (const Case& c : cases) {
        EXPECT_EQ(fs::is_directory(r.Dest / c.Name), c.Folder) << c.Name;
        EXPECT_EQ(fs::is_regular_file(r.Dest / c.Name), !c.Folder) << c.Name;
    }
}
