// How the reader takes entries that other programs write: which name is
// used, which entries are folders, the standard ZIP64 records and fields,
// and what a run claims when entries fail (results, counts, files left).
// Archives are built byte by byte here for the cases no real writer makes
// on request.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "archive/core/Err_msgs.h"
#include "archive/reader/Qblunzip.h"
#include "support/reader_util.h"

using namespace corvaline;
using namespace readertest;

namespace {

struct Reader {
    TUnZip Zip;
    std::vector<std::pair<std::string, bool>> Ends;
    std::vector<std::pair<int, std::string>> Errors;
    int CorruptHeaderEvents = 0;
    TempDir Dir;
    fs::path Dest;

    explicit Reader(const std::string& bytes) {
        Dest = Dir.Path / "dest";
        Spit(Dir.Path / "a.zip", bytes);
        Zip.SetArchiveFile((Dir.Path / "a.zip").string());
        Zip.SetExtractDir(Dest.string());
        Zip.SetCreateStoredDirs(true);
        Zip.FileSpec().Add("*");
        Zip.OnEnd = [this](TComponent*, const std::string& n, bool pass) { Ends.emplace_back(n, pass); };
        Zip.OnError = [this](TComponent*, const std::string& n, const std::string&, const std::string&, int code) {
            Errors.emplace_back(code, n);
        };
    }
    bool Reported(int code) const {
        for (auto& e : Errors)
            if (e.first == code) return true;
        return false;
    }
    std::vector<std::string> Files() const { return ListFiles(Dest); }
};

// One stored entry as written byte by byte.
struct RawEntry {
    std::string Name;
    std::string Data;
    std::string LocalName{};  // when the local header says otherwise
    uint16_t Method = 0;      // the data are stored as given whatever it says
    uint16_t Flags = 0;
    uint32_t Attr = 0x20;
    std::string CentralExtra{};
    bool Zip64 = false;        // central sizes and offset in a 0x0001 field
    int Zip64FieldCut = 0;     // bytes taken off that field's end
};

std::string Field(uint16_t id, const std::string& data) {
    std::string f;
    Put16(f, id);
    Put16(f, static_cast<uint32_t>(data.size()));
    return f + data;
}

std::string UnicodePath(const std::string& storedName, const std::string& utf8, uint32_t crcAdjust = 0) {
    std::string d(1, '\x01');
    Put32(d, Crc(storedName) + crcAdjust);
    return Field(0x7075, d + utf8);
}

void Put64(std::string& s, uint64_t v) {
    Put32(s, static_cast<uint32_t>(v));
    Put32(s, static_cast<uint32_t>(v >> 32));
}

// Entries, central directory and end records; with Zip64End the 32- and
// 16-bit end fields hold the marks and the ZIP64 end record and locator
// carry the values.
std::string BuildRaw(const std::vector<RawEntry>& entries, bool Zip64End = false) {
    std::string b, central;
    for (const RawEntry& e : entries) {
        const std::string& localName = e.LocalName.empty() ? e.Name : e.LocalName;
        const uint32_t offset = static_cast<uint32_t>(b.size());
        Put32(b, 0x04034B50);
        Put16(b, 20);
        Put16(b, e.Flags);
        Put16(b, e.Method);
        Put32(b, 0x58A16C00u);
        Put32(b, Crc(e.Data));
        Put32(b, static_cast<uint32_t>(e.Data.size()));
        Put32(b, static_cast<uint32_t>(e.Data.size()));
        Put16(b, static_cast<uint32_t>(localName.size()));
        Put16(b, 0);
        b += localName + e.Data;

        std::string extra = e.CentralExtra;
        if (e.Zip64) {
            std::string z;
            Put64(z, e.Data.size());
            Put64(z, e.Data.size());
            Put64(z, offset);
            extra += Field(0x0001, z.substr(0, z.size() - static_cast<size_t>(e.Zip64FieldCut)));
        }
        const uint32_t mark = 0xFFFFFFFFu;
        Put32(central, 0x02014B50);
        Put16(central, 20);
        Put16(central, e.Zip64 ? 45 : 20);
        Put16(central, e.Flags);
        Put16(central, e.Method);
        Put32(central, 0x58A16C00u);
        Put32(central, Crc(e.Data));
        Put32(central, e.Zip64 ? mark : static_cast<uint32_t>(e.Data.size()));
        Put32(central, e.Zip64 ? mark : static_cast<uint32_t>(e.Data.size()));
        Put16(central, static_cast<uint32_t>(e.Name.size()));
        Put16(central, static_cast<uint32_t>(extra.size()));
        Put16(central, 0);
        Put16(central, 0);
        Put16(central, 0);
        Put32(central, e.Attr);
        Put32(central, e.Zip64 ? mark : offset);
        central += e.Name + extra;
    }
    const uint64_t dirAt = b.size();
    b += central;
    if (Zip64End) {
        const uint64_t endAt = b.size();
        Put32(b, 0x06064B50);
        Put64(b, 44);
        Put16(b, 45);
        Put16(b, 45);
        Put32(b, 0);
        Put32(b, 0);
        Put64(b, entries.size());
        Put64(b, entries.size());
        Put64(b, central.size());
        Put64(b, dirAt);
        Put32(b, 0x07064B50);
        Put32(b, 0);
        Put64(b, endAt);
        Put32(b, 1);
    }
    Put32(b, 0x06054B50);
    Put16(b, 0);
    Put16(b, 0);
    Put16(b, Zip64End ? 0xFFFF : static_cast<uint32_t>(entries.size()));
    Put16(b, Zip64End ? 0xFFFF : static_cast<uint32_t>(entries.size()));
    Put32(b, Zip64End ? 0xFFFFFFFFu : static_cast<uint32_t>(central.size()));
    Put32(b, Zip64End ? 0xFFFFFFFFu : static_cast<uint32_t>(dirAt));
    Put16(b, 0);
    return b;
}

}  // namespace

// The name a user sees is the name written: the central directory's (a
// local header that says otherwise is reported), a valid Unicode path field,
// and a folder marked only by the directory attribute.
TEST(ReaderEntries, NamesAndFolders) {
    const std::string cyr = "Избранное/site.url";
    struct Case {
        const char* Label;
        std::vector<RawEntry> Entries;
        std::vector<std::string> Files;  // below the destination afterwards
        std::vector<std::string> Folders;
        int Warning;  // a report expected, 0 for none
    };
    RawEntry renamed{"Links/site.url", "[InternetShortcut]", "run_me.sh"};
    RawEntry unicode{"Izbrannoe/site.url", "u", "", 0, 0, 0x20, UnicodePath("Izbrannoe/site.url", cyr)};
    RawEntry stale{"Izbrannoe/site.url", "u", "", 0, 0, 0x20, UnicodePath("Izbrannoe/site.url", cyr, 1)};
    RawEntry dosFolder{"Old DOS folder", ""};
    dosFolder.Attr = 0x10;
    const std::vector<Case> cases = {
        {"local name differs", {renamed}, {"Links/site.url"}, {}, ecNameMismatch},
        {"unicode path field", {unicode}, {cyr}, {}, 0},
        {"stale unicode path field", {stale}, {"Izbrannoe/site.url"}, {}, 0},
        {"folder by attribute only", {dosFolder, {"Old DOS folder/a.url", "a"}}, {"Old DOS folder/a.url"},
         {"Old DOS folder"}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Label);
        Reader r(BuildRaw(c.Entries));
        std::vector<TZipEntryInfo> listed;
        r.Zip.ListEntries(listed);
        ASSERT_EQ(listed.size(), c.Entries.size());
        for (const std::string& folder : c.Folders) {
            EXPECT_EQ(listed[0].Name, folder + "/");
            EXPECT_TRUE(listed[0].IsFolder);
        }
        EXPECT_EQ(r.Zip.Extract(), static_cast<int>(c.Files.size()));
        EXPECT_EQ(r.Zip.FailedCount(), 0);
        EXPECT_EQ(r.Files(), c.Files);
        for (const std::string& folder : c.Folders) EXPECT_TRUE(fs::is_directory(r.Dest / folder));
        if (c.Warning) {
            EXPECT_TRUE(r.Reported(c.Warning));
        } else {
            EXPECT_TRUE(r.Errors.empty());
        }
    }
}

// Standard ZIP64: the end record found through its locator, the 16- and
// 32-bit slots that hold the mark read from the 0x0001 field. A field too
// short for its marked slots fails that entry cleanly: reported, counted,
// nothing written, nothing read beyond it.
TEST(ReaderEntries, Zip64RecordsAndShortFields) {
    RawEntry a{"a.url", "alpha"}, b{"b.url", "bravo"}, c{"c.url", "charlie"};
    a.Zip64 = b.Zip64 = c.Zip64 = true;
    {
        Reader r(BuildRaw({a, b, c}, true));
        EXPECT_TRUE(r.Zip.HasZip64End());
        EXPECT_EQ(r.Zip.Extract(), 3);
        EXPECT_EQ(Slurp(r.Dest / "c.url"), "charlie");
        EXPECT_TRUE(r.Errors.empty());
    }
    b.Zip64FieldCut = 1;
    {
        Reader r(BuildRaw({a, b, c}, true));
        EXPECT_EQ(r.Zip.Extract(), 2);
        EXPECT_EQ(r.Zip.FailedCount(), 1);
        EXPECT_EQ(r.Files(), (std::vector<std::string>{"a.url", "c.url"}));
        EXPECT_EQ(r.Errors, (std::vector<std::pair<int, std::string>>{{ecBadFileHeader, "b.url"}}));
        EXPECT_EQ(r.Ends.size(), 3u);
    }
}

// What a run claims when entries fail: the result counts only delivered
// files, FailedCount every selected entry not delivered, the password
// counters say why, and a failed new entry leaves no file behind.
TEST(ReaderEntries, FailuresAreCountedAndLeaveNothing) {
    struct Case {
        const char* Label;
        std::function<std::string()> Bytes;
        std::string Password;
        int Extracted, Failed, PasswordFailed, EncryptedPassed;
        int Report;     // the reason reported
        int NotReport;  // a wrong reason that must not be
        std::vector<std::string> Files;
    };
    const std::vector<Case> cases = {
        {"unsupported method",
         [] { return BuildZip({{"odd.url", "whatever", 97}, {"fine.url", "fine"}}).Bytes; }, "", 1, 1, 0, 0,
         ecUnsupportedMethod, ecCrcError, {"fine.url"}},
        {"WinZip AES without its AES field: unsupported, no password asked",
         [] {
             RawEntry aes{"aes.url", std::string(40, 'x'), "", 99, 1};
             return BuildRaw({aes, {"fine.url", "fine"}});
         },
         "", 1, 1, 0, 0, ecUnsupportedMethod, ecEventNotAssigned, {"fine.url"}},
        {"wrong password", [] { return BuildZip({{"s.url", "secret data", 8, "right"}, {"p.url", "plain"}}).Bytes; },
         "wrong", 1, 1, 1, 0, ecInvalidPassword, ecCrcError, {"p.url"}},
        {"right password", [] { return BuildZip({{"s.url", "secret data", 8, "right"}, {"p.url", "plain"}}).Bytes; },
         "right", 2, 0, 0, 1, 0, ecCrcError, {"p.url", "s.url"}},
        {"a file and a folder of one name",
         [] { return BuildZip({{"a", "file"}, {"a/b.url", "below"}}).Bytes; }, "", 1, 1, 0, 0, ecFileAndFolder,
         ecCrcError, {"a"}},
        {"a flipped data byte",
         [] {
             auto z = BuildZip({{"flip.url", std::string(4000, 'f')}, {"fine.url", "fine"}});
             z.Bytes[z.DataOffsets[0] + 5] ^= 0x20;
             return z.Bytes;
         },
         "", 1, 1, 0, 0, 0, ecUnsupportedMethod, {"fine.url"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Label);
        Reader r(c.Bytes());
        if (!c.Password.empty()) {
            r.Zip.OnGetPassword = [&c](TComponent*, const std::string&, std::string& pw, bool& again) {
                pw = c.Password;
                again = true;
            };
            r.Zip.SetPasswordAttempts(1);
        }
        EXPECT_EQ(r.Zip.Extract(), c.Extracted);
        EXPECT_EQ(r.Zip.FailedCount(), c.Failed);
        EXPECT_EQ(r.Zip.PasswordFailedCount(), c.PasswordFailed);
        EXPECT_EQ(r.Zip.EncryptedPassedCount(), c.EncryptedPassed);
        EXPECT_FALSE(r.Zip.CentralDirMissing());
        if (c.Report) {
            EXPECT_TRUE(r.Reported(c.Report));
        }
        EXPECT_FALSE(r.Reported(c.NotReport));
        EXPECT_EQ(r.Files(), c.Files);
        // Nothing else below the destination, no working file either.
        int entries = 0;
        for (auto it = fs::recursive_directory_iterator(r.Dest); it != fs::recursive_directory_iterator(); ++it)
            entries += it->is_regular_file();
        EXPECT_EQ(entries, static_cast<int>(c.Files.size()));
    }
}

// The local-header walk (no central directory: a cut download, a streamed
// archive cut short): entries with data descriptors are read through the
// descriptor found behind their data; an entry whose end cannot be found
// fails by name; the missing directory is said once, and a handler that
// keeps Cancel gets nothing extracted.
TEST(ReaderEntries, LocalHeaderWalk) {
    std::vector<ZipEntry> entries;
    for (int i = 0; i < 6; ++i) {
        ZipEntry e{"f" + std::to_string(i) + ".url", std::string(1000 + 700 * i, static_cast<char>('a' + i))};
        e.DataDescriptor = i % 2 == 0;
        e.Method = i % 3 == 0 ? 0 : 8;
        entries.push_back(e);
    }
    entries[4].Password = "pw";
    entries[4].Method = 0;  // stored: a cut 100 bytes into its data is inside them
    const auto zip = BuildZip(entries);
    const std::string noDirectory = zip.Bytes.substr(0, zip.CentralOffset);
    {
        Reader r(noDirectory);
        r.Zip.Passwords().Add("pw");
        r.Zip.OnCorruptZipHeader = [&r](TComponent*, THeaderTypeState, bool& cancel) {
            ++r.CorruptHeaderEvents;
            cancel = false;
        };
        EXPECT_EQ(r.Zip.Extract(), 6);
        EXPECT_TRUE(r.Zip.CentralDirMissing());
        EXPECT_EQ(r.CorruptHeaderEvents, 1);
        EXPECT_EQ(r.Zip.FailedCount(), 0);
        for (const ZipEntry& e : entries) EXPECT_EQ(Slurp(r.Dest / e.Name), e.Data) << e.Name;
    }
    {  // cut inside the last entry's data (a descriptor entry)
        Reader r(noDirectory.substr(0, zip.DataOffsets[4] + 100));
        r.Zip.Passwords().Add("pw");
        EXPECT_EQ(r.Zip.Extract(), 4);
        EXPECT_EQ(r.Zip.FailedCount(), 1);
        EXPECT_TRUE(r.Reported(ecDataEndNotFound));
        ASSERT_EQ(r.Ends.size(), 5u);
        EXPECT_EQ(r.Ends[0], (std::pair<std::string, bool>{"f4.url", false}));
        EXPECT_EQ(r.Files(), (std::vector<std::string>{"f0.url", "f1.url", "f2.url", "f3.url"}));
    }
    {  // the handler declines: nothing is extracted
        Reader r(noDirectory);
        r.Zip.OnCorruptZipHeader = [](TComponent*, THeaderTypeState, bool&) {};
        EXPECT_EQ(r.Zip.Extract(), 0);
        EXPECT_TRUE(r.Zip.CentralDirMissing());
        EXPECT_FALSE(fs::exists(r.Dest));
    }
}
