// The entry list: selection by FileSpec, totals, the local-header walk for
// archives without a usable directory, prepended data, bad local-header
// offsets and over-long names.
#include <gtest/gtest.h>

#include <cstring>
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
    TempDir Dir;
    fs::path Dest;

    explicit Reader(const std::string& bytes) {
        Dest = Dir.Path / "dest";
        Spit(Dir.Path / "a.zip", bytes);
        Zip.SetArchiveFile((Dir.Path / "a.zip").string());
        Zip.SetExtractDir(Dest.string());
        Zip.SetCreateStoredDirs(true);
        Zip.OnEnd = [this](TComponent*, const std::string& n, bool pass) { Ends.emplace_back(n, pass); };
        Zip.OnError = [this](TComponent*, const std::string& n, const std::string&, const std::string&, int code) {
            Errors.emplace_back(code, n);
        };
    }
    std::vector<std::string> Files() const { return ListFiles(Dest); }
};

std::vector<ZipEntry> Favorites() {
    return {{"Links/x.url", "x-url"}, {"a.lnk", "a-lnk", 0}, {"readme.txt", "readme"}, {"Links/News/y.url", "y"}};
}

}  // namespace

TEST(ReaderList, SelectionByFileSpec) {
    const auto zip = BuildZip(Favorites());
    {
        Reader r(zip.Bytes);  // an empty FileSpec selects nothing
        EXPECT_EQ(r.Zip.Extract(), 0);
        EXPECT_TRUE(r.Ends.empty());
        EXPECT_FALSE(fs::exists(r.Dest));
    }
    {
        Reader r(zip.Bytes);
        r.Zip.FileSpec().Add("*.lnk");
        r.Zip.FileSpec().Add("*.url");
        EXPECT_EQ(r.Zip.Extract(), 3);
        EXPECT_EQ(r.Files(), (std::vector<std::string>{"Links/News/y.url", "Links/x.url", "a.lnk"}));
        EXPECT_EQ(Slurp(r.Dest / "Links/x.url"), "x-url");
    }
    {  // without RecurseDirs a plain mask only matches the top folder
        Reader r(zip.Bytes);
        r.Zip.FileSpec().Add("*.url");
        r.Zip.FileSpec().Add("*.lnk");
        r.Zip.SetRecurseDirs(false);
        EXPECT_EQ(r.Zip.Extract(), 1);
        EXPECT_EQ(r.Files(), (std::vector<std::string>{"a.lnk"}));
    }
    {  // a folder in the mask; an entry that fails it first changes nothing
        auto entries = Favorites();
        std::swap(entries[0], entries[1]);
        Reader r(BuildZip(entries).Bytes);
        r.Zip.FileSpec().Add("Links/*");
        r.Zip.SetRecurseDirs(false);
        EXPECT_EQ(r.Zip.Extract(), 1);
        EXPECT_EQ(r.Files(), (std::vector<std::string>{"Links/x.url"}));
        EXPECT_EQ(r.Zip.FileSpec()[0], "Links/*");
    }
}

TEST(ReaderList, ListingAndTotals) {
    std::vector<ZipEntry> entries = Favorites();
    entries.push_back({"enc.url", std::string(100, 'e'), 0, "pw"});  // packed 112: counts 100
    entries.push_back({"Folder/", "", 0, "", 0x10});
    const auto zip = BuildZip(entries);
    Reader r(zip.Bytes);
    r.Zip.FileSpec().Add("*");
    std::vector<TZipEntryInfo> list;
    EXPECT_EQ(r.Zip.ListEntries(list), 6);
    ASSERT_EQ(list.size(), 6u);
    EXPECT_EQ(list[0].Name, "Links/x.url");
    EXPECT_EQ(list[1].Header.CompressMethod, 0);
    EXPECT_EQ(list[4].PackedSize, 112);
    EXPECT_TRUE(list[4].Header.Flags & 1);
    EXPECT_TRUE(list[5].IsFolder);
    EXPECT_FALSE(list[0].IsFolder);
    int64_t packed = -12, unpacked = 0;
    for (auto& e : list) packed += e.PackedSize, unpacked += e.UnpackedSize;
    EXPECT_EQ(r.Zip.TotalPacked(), packed);
    EXPECT_EQ(r.Zip.TotalUnpacked(), unpacked);
    EXPECT_FALSE(fs::exists(r.Dest));

    EXPECT_EQ(TUnZip::MethodName(8, 0), "DeflateN");
    EXPECT_EQ(TUnZip::MethodName(8, 2), "DeflateX");
    EXPECT_EQ(TUnZip::MethodName(9, 4), "Def-64F");
    EXPECT_EQ(TUnZip::MethodName(3, 0), "Reduced2");
    EXPECT_EQ(TUnZip::MethodName(6, 6), "Imploded");
}

TEST(ReaderList, CutInsideTheDirectoryIsReadByTheLocalWalk) {
    const auto zip = BuildZip(Favorites());
    const std::string cut = zip.Bytes.substr(0, zip.CentralOffset + 30);
    {
        Reader r(cut);
        r.Zip.FileSpec().Add("*");
        EXPECT_EQ(r.Zip.HeaderState(), THeaderTypeState{htLocal});
        EXPECT_EQ(r.Zip.Extract(), 4);
        EXPECT_EQ(r.Files(), (std::vector<std::string>{"Links/News/y.url", "Links/x.url", "a.lnk", "readme.txt"}));
        for (auto& e : r.Ends) EXPECT_TRUE(e.second) << e.first;
    }
    {  // a handler that leaves Cancel set vetoes the walk
        Reader r(cut);
        r.Zip.FileSpec().Add("*");
        int asked = 0;
        r.Zip.OnCorruptZipHeader = [&](TComponent*, THeaderTypeState state, bool& cancel) {
            ++asked;
            EXPECT_EQ(state, THeaderTypeState{htLocal});
            EXPECT_TRUE(cancel);
        };
        EXPECT_EQ(r.Zip.Extract(), 0);
        EXPECT_EQ(asked, 1);
        EXPECT_FALSE(fs::exists(r.Dest));
    }
    {  // cut inside the last entry's data: the complete ones come back
        const std::string shorter = zip.Bytes.substr(0, zip.DataOffsets[3] + 1);
        Reader r(shorter);
        r.Zip.FileSpec().Add("*");
        r.Zip.Extract();
        EXPECT_EQ(Slurp(r.Dest / "readme.txt"), "readme");
        ASSERT_EQ(r.Ends.size(), 4u);
        EXPECT_FALSE(r.Ends[3].second);
    }
}

TEST(ReaderList, PrependedBytesAndBadLocalOffsets) {
    const auto zip = BuildZip(Favorites());
    {
        Reader r(std::string(1000, '\x11') + zip.Bytes);
        r.Zip.FileSpec().Add("*");
        EXPECT_EQ(r.Zip.Extract(), 4);
        EXPECT_TRUE(r.Errors.empty());
        EXPECT_EQ(Slurp(r.Dest / "Links/News/y.url"), "y");
    }
    {  // the second entry's local-header offset points at garbage
        std::string bytes = zip.Bytes;
        size_t rec = zip.CentralOffset;
        rec += 46 + std::string("Links/x.url").size();
        bytes[rec + 42] = 5;
        Reader r(bytes);
        r.Zip.FileSpec().Add("*");
        EXPECT_EQ(r.Zip.Extract(), 3);
        ASSERT_EQ(r.Errors.size(), 1u);
        EXPECT_EQ(r.Errors[0], (std::pair<int, std::string>{ecBadFileHeader, "a.lnk"}));
        EXPECT_EQ(r.Files(), (std::vector<std::string>{"Links/News/y.url", "Links/x.url", "readme.txt"}));
    }
}

TEST(ReaderList, EntriesSharingTheirDataAreLeftOut) {
    // Directory records that point into another entry's header or data
    // would decode the same bytes again and again; each is reported once.
    // a.url stores a whole archive: its data begin with a local header.
    const std::string inner = BuildZip({{"inner.url", "inner", 0}}).Bytes;
    const auto zip = BuildZip({{"a.url", inner, 0}, {"b.url", "b"}, {"c.url", "c"}, {"d.url", "d"}});
    std::string bytes = zip.Bytes;
    size_t rec = zip.CentralOffset;
    auto next = [&] { rec += 46 + 5; };  // every name has 5 bytes
    next();
    std::memset(&bytes[rec + 42], 0, 4);  // b.url -> a.url's header
    next();
    const uint32_t inside = static_cast<uint32_t>(zip.DataOffsets[0]);
    std::memcpy(&bytes[rec + 42], &inside, 4);  // c.url -> the header inside a.url's data
    Reader r(bytes);
    r.Zip.FileSpec().Add("*");
    EXPECT_EQ(r.Zip.Extract(), 2);
    EXPECT_EQ(r.Files(), (std::vector<std::string>{"a.url", "d.url"}));
    EXPECT_EQ(r.Errors, (std::vector<std::pair<int, std::string>>{{ecBadFileHeader, "b.url"}, {ecBadFileHeader, "c.url"}}));
}

// Names are read whole (a name field holds 65,535 bytes), in both headers:
// two names that share their first 255 bytes stay two files.
TEST(ReaderList, LongNamesAreReadWhole) {
    const std::string stem = std::string(200, 'd') + "/" + std::string(150, 'f');
    const std::string longName = stem + "_site.url", twin = stem + "_other.url";
    const auto zip = BuildZip({{longName, "long"}, {twin, "twin"}, {"after.url", "after"}});
    for (bool walk : {false, true}) {
        Reader r(walk ? zip.Bytes.substr(0, zip.CentralOffset) : zip.Bytes);
        r.Zip.FileSpec().Add("*");
        EXPECT_EQ(r.Zip.Extract(), 3) << walk;
        EXPECT_EQ(Slurp(r.Dest / longName), "long") << walk;
        EXPECT_EQ(Slurp(r.Dest / twin), "twin") << walk;
        EXPECT_EQ(Slurp(r.Dest / "after.url"), "after") << walk;
        EXPECT_TRUE(r.Errors.empty()) << walk;
    }
}
