// The peers read the extended-timestamp field of our archives: Info-ZIP's
// zipinfo, 7-Zip and bsdtar show the exact second, Python finds the field,
// and Info-ZIP unzip sets the file's time from it in another time zone.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/shell_util.h"
#include "tests/archive/writer_fixture.h"

using namespace shelltest;
using namespace writer_test;

namespace {

// 2023-11-14 22:13:21 UTC: an odd second, which the DOS date cannot hold.
constexpr const char* kStamp = "@1700000001";

class ExtTimePeers : public ::testing::Test {
protected:
    TempDir T;
    std::string Arc;
    void SetUp() override {
        T.Write("src/odd.url", "[InternetShortcut]\r\nURL=https://odd.example/\r\n");
        ASSERT_EQ(Sh("touch -d " + std::string(kStamp) + " " + Quote(T.Path("src/odd.url"))).Status, 0);
        Arc = T.Path("t.zip");
        const RunResult r = Sh("cd " + Quote(T.Path("src")) + " && TZ=UTC " + Quote(kCli) + " zip -q " +
                               Quote(Arc) + " odd.url");
        ASSERT_EQ(r.Status, 0) << r.Output;
    }
};

}  // namespace

TEST_F(ExtTimePeers, PeersShowTheExactUtcSecond) {
    if (HaveTool("zipinfo") || HaveTool("unzip")) {
        const std::string out = Sh("TZ=UTC unzip -Z -v " + Quote(Arc)).Output;
        EXPECT_TRUE(Contains(out, "(UT extra field modtime): 2023 Nov 14 22:13:21 UTC")) << out;
        EXPECT_TRUE(Contains(out, "ID 0x5455 (universal time)")) << out;
        // unzip in Tokyo sets the UTC second, not a shifted DOS date.
        const RunResult x = Sh("TZ=Asia/Tokyo unzip -q -o -d " + Quote(T.Path("unzip")) + " " + Quote(Arc));
        ASSERT_EQ(x.Status, 0) << x.Output;
        EXPECT_EQ(Sh("stat -c %Y " + Quote(T.Path("unzip/odd.url"))).Output, "1700000001\n");
    }
    if (HaveTool("7zz")) {
        const std::string out = Sh("TZ=UTC 7zz l -slt " + Quote(Arc)).Output;
        EXPECT_TRUE(Contains(out, "Modified = 2023-11-14 22:13:21")) << out;
    }
    if (HaveTool("bsdtar")) {
        const RunResult x = Sh("mkdir -p " + Quote(T.Path("bsd")) + " && TZ=Asia/Tokyo bsdtar -xf " + Quote(Arc) +
                               " -C " + Quote(T.Path("bsd")));
        ASSERT_EQ(x.Status, 0) << x.Output;
        EXPECT_EQ(Sh("stat -c %Y " + Quote(T.Path("bsd/odd.url"))).Output, "1700000001\n");
    }
    const std::string py =
        "import struct,sys,zipfile\n"
        "for i in zipfile.ZipFile(sys.argv[1]).infolist():\n"
        "  x=i.extra\n"
        "  while len(x)>=4:\n"
        "    k,n=struct.unpack('<HH',x[:4])\n"
        "    if k==0x5455: print(i.filename, struct.unpack('<i',x[5:9])[0])\n"
        "    x=x[4+n:]\n";
    EXPECT_EQ(Sh(kPython + " -c " + Quote(py) + " " + Quote(Arc)).Output, "odd.url 1700000001\n");
}
