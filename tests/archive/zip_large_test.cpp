// An entry beyond 4 GiB: the standard ZIP64 fields and end records beside
// the engine's own 64-bit field, read back by our own reader. Slow (4 GiB pass through Deflate).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "archive/reader/Qblunzip.h"
#include "archive/writer/Qblzip.h"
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
    // The local header marks both sizes; they follow in the standard ZIP64
    // field, behind the engine's own 64-bit field.
    EXPECT_EQ(e.Local.UnpackedSize, 0xFFFFFFFFu);
    EXPECT_EQ(e.Local.PackedSize, 0xFFFFFFFFu);
    EXPECT_EQ(e.Local.VersionNeeded, 45);
    ASSERT_EQ(e.LocalExtra.size(), 8u + 20u);
    EXPECT_EQ(Le16(e.LocalExtra, 0), 0x0064);
    EXPECT_EQ(Le16(e.LocalExtra, 2), 4);
    EXPECT_EQ(Le16(e.LocalExtra, 6), 1);  // high word of the unpacked size
    EXPECT_EQ(Le16(e.LocalExtra, 8), 0x0001);
    EXPECT_EQ(Le16(e.LocalExtra, 10), 16);
    EXPECT_EQ(Le32(e.LocalExtra, 12), 1u);  // unpacked size, low and high
    EXPECT_EQ(Le32(e.LocalExtra, 16), 1u);
    EXPECT_EQ(Le32(e.LocalExtra, 24), 0u);  // packed size: far below 4 GiB
    // The directory marks only the unpacked size.
    EXPECT_EQ(e.Central.UnpackedSize, 0xFFFFFFFFu);
    EXPECT_EQ(e.Central.PackedSize, Le32(e.LocalExtra, 20));
    ASSERT_EQ(e.CentralExtra.size(), 12u + 10u);
    EXPECT_EQ(Le16(e.CentralExtra, 0), 0x0001);
    EXPECT_EQ(Le16(e.CentralExtra, 2), 8);
    EXPECT_EQ(Le32(e.CentralExtra, 4), 1u);
    EXPECT_EQ(Le32(e.CentralExtra, 8), 1u);
    EXPECT_EQ(Le16(e.CentralExtra, 12), 0x0064);
    EXPECT_EQ(Le16(e.CentralExtra, 18), 1);

    TUnZip u(nullptr);
    u.SetArchiveFile(t.Path("big.zip"));
    u.FileSpec().Add("*");
    std::vector<TZipEntryInfo> list;
    ASSERT_EQ(u.ListEntries(list), 2);
    EXPECT_EQ(list[bi].Name, "sparse.bin");
    EXPECT_EQ(list[bi].UnpackedSize, size);
    EXPECT_EQ(list[1 - bi].UnpackedSize, 31);
}

TEST(ZipLarge, ArchiveBeyondFourGiBGetsTheZip64EndRecord) {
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

    // The standard ZIP64 end record and locator, then the end record with
    // the directory's offset marked.
    const std::string tail = [&] {
        std::ifstream f(t.Path("huge.zip"), std::ios::binary | std::ios::ate);
        const auto end = static_cast<std::streamoff>(f.tellg());
        f.seekg(end - 98);
        std::string s(98, '\0');
        f.read(s.data(), 98);
        return s;
    }();
    EXPECT_EQ(Le32(tail, 0), 0x06064B50u);
    const uint64_t cd = Le32(tail, 48) | (uint64_t{Le32(tail, 52)} << 32);
    EXPECT_GT(cd, uint64_t{1} << 32);
    EXPECT_EQ(Le32(tail, 56), 0x07064B50u);
    EXPECT_EQ(Le32(tail, 76), 0x06054B50u);
    EXPECT_EQ(Le32(tail, 76 + 16), 0xFFFFFFFFu);
    fs::remove(t.Path("huge.zip"));
    fs::remove(big);
}
