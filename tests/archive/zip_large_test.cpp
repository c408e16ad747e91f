// An entry beyond 4 GiB: the writer's 64-bit field and 64-bit end record,
// read back by our own reader. Slow (4 GiB pass through Deflate).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "archive/Qblunzip.h"
#include "archive/Qblzip.h"
#include "tests/archive/writer_fixture.h"

using namespace corvaline;
using namespace writer_test;

TEST(ZipLarge, EntryOfFourGiBPlusOneByte) {
    TempDir t;
    const int64_t size = (int64_t{1} << 32) + 1;
    t.Mkdir("src");
    const std::string big = t.Path("src/sparse.bin");
    {
        int fd = ::open(big.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, size - 1), 0);  // a hole ...
        ASSERT_EQ(::pwrite(fd, "x", 1, size - 1), 1);  // ... and one byte at its end
        ::close(fd);
    }
    t.Write("src/after.txt", "a small file behind the big one");

    TZip z(nullptr);
    z.SetArchiveFile(t.Path("big.zip"));
    z.SetTempDir(t.Root);
    z.FileSpec().Add(t.Path("src/sparse.bin"));
    z.FileSpec().Add(t.Path("src/after.txt"));
    z.SetDeflateType(dtDeflateF);
    std::vector<int> errors;
    z.OnError = [&](TComponent*, const std::string&, const std::string&, const std::string&, int code) {
        errors.push_back(code);
    };
    ASSERT_EQ(z.Compress(), 2);
    EXPECT_TRUE(errors.empty());

    const TArchive a = ReadArchive(t.Path("big.zip"));
    ASSERT_TRUE(a.Ok);
    ASSERT_EQ(a.Entries.size(), 2u);
    const size_t bi = a.Entries[0].Name == "sparse.bin" ? 0 : 1;
    const TEntry& e = a.Entries[bi];
    EXPECT_EQ(e.Name, "sparse.bin");
    EXPECT_EQ(e.Local.Flags & 4, 4);  // -1
    EXPECT_EQ(e.Local.UnpackedSize, 1u);  // low 32 bits
    ASSERT_EQ(e.LocalExtra.size(), 8u);
    EXPECT_EQ(Le16(e.LocalExtra, 0), 0x0064);
    EXPECT_EQ(Le16(e.LocalExtra, 2), 4);
    EXPECT_EQ(Le16(e.LocalExtra, 6), 1);  // high word of the unpacked size
    ASSERT_EQ(e.CentralExtra.size(), 10u);
    EXPECT_EQ(Le16(e.CentralExtra, 0), 0x0064);
    EXPECT_EQ(Le16(e.CentralExtra, 6), 1);

    TUnZip u(nullptr);
    u.SetArchiveFile(t.Path("big.zip"));
    u.FileSpec().Add("*");
    std::vector<TZipEntryInfo> list;
    ASSERT_EQ(u.ListEntries(list), 2);
    EXPECT_EQ(list[bi].Name, "sparse.bin");
    EXPECT_EQ(list[bi].UnpackedSize, size);
    EXPECT_EQ(list[1 - bi].UnpackedSize, 31);
}

TEST(ZipLarge, ArchiveBeyondFourGiBGetsTheSixtyFourBitEndRecord) {
    TempDir t;
    // Stored data push the central directory (and, in this order, the
    // local header of the entry after the big one) beyond 4 GiB.
    const int64_t size = (int64_t{1} << 32) + 100;
    t.Mkdir("src");
    const std::string big = t.Path("src/big.ZIP");  // stored by its extension
    {
        int fd = ::open(big.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, size), 0);
        ::close(fd);
    }
    t.Write("src/z-after.txt", "behind the big one");

    TZip z(nullptr);
    z.SetArchiveFile(t.Path("huge.zip"));
    z.SetTempDir(t.Root);
    z.FileSpec().Add(t.Path("src/big.ZIP"));
    z.FileSpec().Add(t.Path("src/z-after.txt"));
    ASSERT_EQ(z.Compress(), 2);

    TUnZip u(nullptr);
    u.SetArchiveFile(t.Path("huge.zip"));
    u.FileSpec().Add("*");
    std::vector<TZipEntryInfo> list;
    ASSERT_EQ(u.ListEntries(list), 2);
    const size_t bi = list[0].Name == "big.ZIP" ? 0 : 1;
    EXPECT_EQ(list[bi].UnpackedSize, size);
    EXPECT_EQ(list[bi].PackedSize, size);
    EXPECT_EQ(list[1 - bi].Name, "z-after.txt");

    // The end record is the engine's 26-byte form with the full offset.
    const std::string tail = [&] {
        std::ifstream f(t.Path("huge.zip"), std::ios::binary | std::ios::ate);
        const auto end = static_cast<std::streamoff>(f.tellg());
        f.seekg(end - 26);
        std::string s(26, '\0');
        f.read(s.data(), 26);
        return s;
    }();
    EXPECT_EQ(Le32(tail, 0), 0x06055B50u);
    const uint64_t cd = Le32(tail, 16) | (uint64_t{Le32(tail, 20)} << 32);
    EXPECT_GT(cd, uint64_t{1} << 32);
    fs::remove(t.Path("huge.zip"));
    fs::remove(big);
}
