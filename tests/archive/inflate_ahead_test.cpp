// Deflate entries inflated ahead on a worker: the extracting thread gets an
// entry's bytes only when they were read from the data start and with the
// sizes it found itself; everything else (a damaged stream, an entry that
// reaches into the one before, sizes that differ) is decoded the usual
// way. Results the extraction never asks for are dropped, memory waits
// within the budget, and stopping never hangs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "archive/reader/Qblinflateahead.h"
#include "archive/reader/Qblunzip.h"
#include "support/reader_util.h"

using namespace corvaline;
using namespace readertest;

namespace {

// An archive on disk, open for positioned reads, with the worker's jobs
// for its entries as the directory declares them.
struct AheadArchive {
    TempDir Dir;
    BuiltZip Zip;
    std::vector<std::string> Data;
    int Handle = -1;

    explicit AheadArchive(const std::vector<std::string>& Contents) : Data(Contents) {
        std::vector<ZipEntry> entries;
        for (size_t i = 0; i < Contents.size(); ++i) entries.push_back({"e" + std::to_string(i) + ".txt", Contents[i]});
        Zip = BuildZip(entries);
    }
    void Open() {
        Spit(Dir.Path / "a.zip", Zip.Bytes);
        Handle = ::open((Dir.Path / "a.zip").c_str(), O_RDONLY | O_CLOEXEC);
    }
    ~AheadArchive() {
        if (Handle >= 0) ::close(Handle);
    }
    int64_t Size() const { return static_cast<int64_t>(Zip.Bytes.size()); }
    int64_t DataStart(size_t i) const { return static_cast<int64_t>(Zip.DataOffsets[i]); }
    int64_t Packed(size_t i) const {
        const size_t end = i + 1 < Zip.DataOffsets.size() ? Zip.DataOffsets[i + 1] - 30 - Name(i + 1).size()
                                                         : Zip.CentralOffset;
        return static_cast<int64_t>(end - Zip.DataOffsets[i]);
    }
    std::string Name(size_t i) const { return "e" + std::to_string(i) + ".txt"; }
    TInflateAhead::TJob Job(size_t i) const {
        return {static_cast<int>(i), DataStart(i) - 30 - static_cast<int64_t>(Name(i).size()), Packed(i),
                static_cast<int64_t>(Data[i].size())};
    }
    std::vector<TInflateAhead::TJob> Jobs() const {
        std::vector<TInflateAhead::TJob> jobs;
        for (size_t i = 0; i < Data.size(); ++i) jobs.push_back(Job(i));
        return jobs;
    }
};

}  // namespace

TEST(InflateAhead, HandsOutOnlyWhatMatchesTheExtractionsOwnReading) {
    AheadArchive a({WordText(3000, 1), WordText(70000, 2), WordText(100, 3), WordText(5000, 4), WordText(9000, 5),
                    WordText(400, 6)});
    a.Zip.Bytes[static_cast<size_t>(a.DataStart(4)) + 20] ^= 0x5A;  // e4's stream damaged
    a.Open();
    std::vector<TInflateAhead::TJob> jobs = a.Jobs();
    jobs.erase(jobs.begin() + 2);  // e2 is not queued
    TInflateAhead ahead(a.Handle, a.Size(), jobs);
    std::unique_ptr<uint8_t[]> out;
    auto take = [&](size_t i, int64_t startDelta = 0, int64_t unpackedDelta = 0) {
        out.reset();
        const bool ok = ahead.Take(static_cast<int>(i), a.DataStart(i) + startDelta, a.Packed(i),
                                   static_cast<int64_t>(a.Data[i].size()) + unpackedDelta, out);
        if (ok) {
            EXPECT_EQ(std::string(reinterpret_cast<char*>(out.get()), a.Data[i].size()), a.Data[i]) << i;
        }
        return ok;
    };
    EXPECT_TRUE(take(0));
    EXPECT_FALSE(take(1, 0, -1)) << "declared sizes differ from the queued ones";
    EXPECT_FALSE(take(2)) << "not queued";
    EXPECT_FALSE(take(3, 1)) << "another data start";
    EXPECT_FALSE(take(4)) << "a damaged stream";
    EXPECT_FALSE(take(0)) << "taken or dropped results are gone";
    EXPECT_TRUE(take(5));
}

TEST(InflateAhead, EntriesSkippedByTheExtractionAreDroppedAndOverlapsNotDecodedTwice) {
    AheadArchive a({WordText(20000, 7), WordText(20000, 8), WordText(20000, 9), WordText(20000, 10)});
    a.Open();
    std::vector<TInflateAhead::TJob> jobs = a.Jobs();
    jobs.insert(jobs.begin() + 2, TInflateAhead::TJob{2, jobs[1].HeaderOffset, jobs[1].PackedSize,
                                                      jobs[1].UnpackedSize});  // a second entry on e1's bytes
    jobs[3].Index = 3;
    jobs[4].Index = 4;
    TInflateAhead ahead(a.Handle, a.Size(), jobs);
    std::unique_ptr<uint8_t[]> out;
    EXPECT_TRUE(ahead.Take(1, a.DataStart(1), a.Packed(1), 20000, out));
    EXPECT_FALSE(ahead.Take(2, a.DataStart(1), a.Packed(1), 20000, out)) << "e1's bytes a second time";
    EXPECT_TRUE(ahead.Take(4, a.DataStart(3), a.Packed(3), 20000, out));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out.get()), 20000), a.Data[3]);
}

TEST(InflateAhead, WaitsWithinItsBudgetAndStopsWhileWaiting) {
    // Three entries of 7 MiB: two exceed the budget together.
    const int64_t big = 7 << 20;
    std::vector<std::string> contents;
    for (unsigned i = 0; i < 3; ++i)
        contents.push_back(WordText(1000, i) + std::string(static_cast<size_t>(big) - 1000, 'x'));
    AheadArchive a(contents);
    a.Open();
    ASSERT_GT(3 * big, TInflateAhead::kBudget);
    {  // taken in order: each waits for its turn, none is lost
        TInflateAhead ahead(a.Handle, a.Size(), a.Jobs());
        for (size_t i = 0; i < 3; ++i) {
            std::unique_ptr<uint8_t[]> out;
            ASSERT_TRUE(ahead.Take(static_cast<int>(i), a.DataStart(i), a.Packed(i), big, out)) << i;
            EXPECT_EQ(std::memcmp(out.get(), contents[i].data(), static_cast<size_t>(big)), 0) << i;
        }
    }
    {  // nothing taken: the worker waits for room, and the end stops it
        TInflateAhead ahead(a.Handle, a.Size(), a.Jobs());
        ::usleep(50 * 1000);
    }
    {  // the last one asked for first: the earlier ones make room as they are dropped
        TInflateAhead ahead(a.Handle, a.Size(), a.Jobs());
        std::unique_ptr<uint8_t[]> out;
        EXPECT_TRUE(ahead.Take(2, a.DataStart(2), a.Packed(2), big, out));
    }
}

// Through the reader: many entries (extracted by the worker where there is
// a second CPU, on the extracting thread otherwise, with the same result),
// a damaged one among them, and a cancel in the middle.
TEST(InflateAhead, ExtractionResultsAreTheSameWithTheWorker) {
    std::vector<ZipEntry> entries;
    std::vector<std::string> names;
    for (int i = 0; i < 60; ++i) {
        names.push_back("d" + std::to_string(i % 4) + "/f" + std::to_string(i) + ".txt");
        const size_t size = static_cast<size_t>(500 + i * 997 % 40000);
        entries.push_back({names.back(), WordText(size, static_cast<unsigned>(i))});
    }
    entries.push_back({"large.bin", WordText(3 << 20, 99)});
    BuiltZip z = BuildZip(entries);
    z.Bytes[z.DataOffsets[17] + 30] ^= 0x21;  // f17's stream damaged
    TempDir dir;
    Spit(dir.Path / "a.zip", z.Bytes);

    struct Case {
        const char* Label;
        int CancelAfter;  // entries ended before the cancel; -1: none
    } cases[] = {{"whole run", -1}, {"cancel after 30 entries", 30}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Label);
        const fs::path dest = dir.Path / (c.CancelAfter < 0 ? "all" : "cut");
        TUnZip unzip;
        unzip.SetArchiveFile((dir.Path / "a.zip").string());
        unzip.SetExtractDir(dest.string());
        unzip.SetCreateStoredDirs(true);
        unzip.FileSpec().Add("*");
        std::vector<std::pair<std::string, bool>> ends;
        std::vector<int> codes;
        unzip.OnEnd = [&](TComponent*, const std::string& n, bool pass) {
            ends.emplace_back(n, pass);
            if (static_cast<int>(ends.size()) == c.CancelAfter) unzip.SetCancel(true);
        };
        unzip.OnError = [&](TComponent*, const std::string&, const std::string&, const std::string&, int code) {
            codes.push_back(code);
        };
        const int extracted = unzip.Extract();
        if (c.CancelAfter < 0) {
            EXPECT_EQ(extracted, 60);
            EXPECT_EQ(unzip.FailedCount(), 1);
            ASSERT_EQ(ends.size(), 61u);
            for (size_t i = 0; i < entries.size(); ++i) {
                EXPECT_EQ(ends[i].second, i != 17) << i;
                if (i != 17) {
                    EXPECT_EQ(Slurp(dest / entries[i].Name), entries[i].Data) << i;
                }
            }
            EXPECT_FALSE(fs::exists(dest / entries[17].Name));
        } else {
            EXPECT_EQ(extracted, 29);
            EXPECT_EQ(ends.size(), 30u);
            EXPECT_EQ(ListFiles(dest).size(), 29u);
            EXPECT_FALSE(fs::exists(dest / "large.bin"));
        }
    }
}
