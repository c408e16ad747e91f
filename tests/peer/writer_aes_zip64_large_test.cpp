// AES entries beyond the 32-bit limits: a 4.5 GiB file written with
// `zip -0 --aes` (sizes in the ZIP64 fields, salt, verifier and code
// counted in the packed size) and a file behind it at an offset beyond
// 4 GiB test clean in 7-Zip and in our reader. Minutes of disk traffic
// (label large).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "support/shell_util.h"
#include "tests/archive/writer_fixture.h"

using namespace shelltest;
using namespace writer_test;

TEST(WriterAesZip64Large, BigAesEntryTestsCleanEverywhere) {
    TempDir t;
    const int64_t size = (int64_t{9} << 30) / 2;
    t.Mkdir("src");
    {
        const int fd = ::open(t.Path("src/big.bin").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, size - 1), 0);
        ASSERT_EQ(::pwrite(fd, "x", 1, size - 1), 1);
        ::close(fd);
    }
    t.Write("src/z-after.url", "[InternetShortcut]\r\nURL=http://after.example/\r\n");
    const std::string zip = t.Path("aes.zip");
    RunResult r = Sh(kCli + " zip -0 --aes -P 'big pw' " + Quote(zip) + " " + Quote(t.Path("src")));
    ASSERT_EQ(r.Status, 0) << r.Output;
    r = Sh(kCli + " test -P 'big pw' " + Quote(zip));
    EXPECT_EQ(r.Status, 0) << r.Output;
    if (HaveTool("7zz")) {
        r = Sh("7zz t -bd '-pbig pw' " + Quote(zip));
        EXPECT_EQ(r.Status, 0) << r.Output.substr(0, 2000);
        EXPECT_NE(Sh("7zz t -bd -pwrong " + Quote(zip)).Status, 0);
    }
}
