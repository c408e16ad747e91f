// AES keys derived ahead of the reading thread: every key handed over is
// the one derived at the entry from the salt the reader read; another
// salt, another strength, an unreadable salt or an entry never queued get
// none; more entries than the window, entries skipped and a stop midway
// neither hang nor mix entries up.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <vector>

#include "archive/crypto/Qblwzaesahead.h"

using namespace corvaline;

namespace {

struct Entry {
    uint8_t Strength;
    uint8_t Salt[wzAesMaxSaltSize];
    bool Readable = true;
};

std::vector<Entry> Entries(int Count) {
    std::vector<Entry> v(static_cast<size_t>(Count));
    for (int i = 0; i < Count; ++i) {
        v[i].Strength = static_cast<uint8_t>(1 + i % 3);
        for (int b = 0; b < wzAesMaxSaltSize; ++b) v[i].Salt[b] = static_cast<uint8_t>(i * 31 + b * 7 + (i >> 8));
        v[i].Readable = i % 97 != 5;
    }
    return v;
}

// Entry i of the list is archive entry 2 * i (the others are not AES).
std::unique_ptr<TWzAesKeysAhead> Start(const std::shared_ptr<const THmacSha1Key>& Key,
                                       const std::vector<Entry>& E, std::atomic<int>* Reads = nullptr) {
    std::vector<int> indexes;
    for (size_t i = 0; i < E.size(); ++i) indexes.push_back(static_cast<int>(2 * i));
    return std::make_unique<TWzAesKeysAhead>(Key, indexes, [&E, Reads](int Index, uint8_t& Strength, uint8_t* Salt) {
        if (Reads) ++*Reads;
        const Entry& e = E[static_cast<size_t>(Index / 2)];
        if (!e.Readable) return false;
        Strength = e.Strength;
        std::memcpy(Salt, e.Salt, static_cast<size_t>(WzAesSaltSize(e.Strength)));
        return true;
    });
}

TEST(WzAesKeysAhead, HandsOverOnlyTheKeysOfTheSaltRead) {
    auto key = std::make_shared<const THmacSha1Key>("secret");
    const std::vector<Entry> e = Entries(static_cast<int>(TWzAesKeysAhead::kWindow) + 60);
    auto ahead = Start(key, e);
    int handed = 0;
    for (size_t i = 0; i < e.size(); ++i) {
        TWzAesKeys want, got;
        ASSERT_TRUE(want.Derive(*key, e[i].Strength, e[i].Salt));
        const int index = static_cast<int>(2 * i);
        EXPECT_FALSE(ahead->Take(index + 1, e[i].Strength, e[i].Salt, got)) << "never queued";
        if (ahead->Take(index, e[i].Strength, e[i].Salt, got)) {
            ++handed;
            EXPECT_TRUE(e[i].Readable) << i;
            EXPECT_EQ(got.Strength, want.Strength) << i;
            EXPECT_EQ(std::memcmp(got.Bytes, want.Bytes, sizeof got.Bytes), 0) << i;
        }
        // Another salt or another strength for the same entry: none.
        uint8_t other[wzAesMaxSaltSize];
        std::memcpy(other, e[i].Salt, sizeof other);
        other[0] ^= 1;
        EXPECT_FALSE(ahead->Take(index, e[i].Strength, other, got)) << i;
        EXPECT_FALSE(ahead->Take(index, static_cast<uint8_t>(e[i].Strength % 3 + 1), e[i].Salt, got)) << i;
    }
    EXPECT_GT(handed, 0);
}

TEST(WzAesKeysAhead, SkippedEntriesAndAStopMidwayEndCleanly) {
    auto key = std::make_shared<const THmacSha1Key>("secret");
    const std::vector<Entry> e = Entries(static_cast<int>(TWzAesKeysAhead::kWindow) * 2);
    {
        // Every fifth entry asked for: the window follows the reader.
        std::atomic<int> reads{0};
        auto ahead = Start(key, e, &reads);
        for (size_t i = 0; i < e.size(); i += 5) {
            TWzAesKeys want, got;
            ASSERT_TRUE(want.Derive(*key, e[i].Strength, e[i].Salt));
            if (ahead->Take(static_cast<int>(2 * i), e[i].Strength, e[i].Salt, got)) {
                EXPECT_EQ(std::memcmp(got.Bytes, want.Bytes, sizeof got.Bytes), 0) << i;
            }
        }
        // An entry behind the reader is not handed over any more.
        TWzAesKeys got;
        EXPECT_FALSE(ahead->Take(0, e[0].Strength, e[0].Salt, got));
        ahead.reset();
        EXPECT_LE(reads.load(), static_cast<int>(e.size()));
    }
    // Stopped right after a start and after one entry.
    Start(key, e).reset();
    auto ahead = Start(key, e);
    TWzAesKeys got;
    ahead->Take(0, e[0].Strength, e[0].Salt, got);
    ahead.reset();
}

}  // namespace
