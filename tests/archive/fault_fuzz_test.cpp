// Inputs that fuzzing found to break the engine, kept as regression tests
// with their bytes.
#include <gtest/gtest.h>

#include <string>

#include "archive/reader/Qblunzip.h"
#include "support/reader_util.h"

using namespace corvaline;
using readertest::Spit;
using readertest::TempDir;

namespace {

// One deflated entry, "big.url", of 1,000 bytes of "x", whose 64-bit field
// declares an unpacked size of 2^40 bytes. Its CRC-32 is right.
const std::string kTerabyteEntry(
    "\x50\x4B\x03\x04\x14\x00\x00\x00\x08\x00\x00\x6C\xA1\x58\xE6\xC9\x41\x3B\x0B\x00\x00\x00\x00\x00"
    "\x00\x00\x07\x00\x08\x00\x62\x69\x67\x2E\x75\x72\x6C\x64\x00\x04\x00\x00\x00\x00\x01\xAB\xA8\x18"
    "\x05\xA3\x60\x14\x0C\x77\x00\x00\x50\x4B\x01\x02\x14\x00\x14\x00\x00\x00\x08\x00\x00\x6C\xA1\x58"
    "\xE6\xC9\x41\x3B\x0B\x00\x00\x00\x00\x00\x00\x00\x07\x00\x0A\x00\x00\x00\x00\x00\x00\x00\x20\x00"
    "\x00\x00\x00\x00\x00\x00\x62\x69\x67\x2E\x75\x72\x6C\x64\x00\x06\x00\x00\x00\x00\x01\x00\x00\x50"
    "\x4B\x05\x06\x00\x00\x00\x00\x01\x00\x01\x00\x3F\x00\x00\x00\x38\x00\x00\x00\x00\x00",
    141);

}  // namespace

// Extracting to a memory stream registers each entry as an item with the
// size its header declares, before any data are decoded. When the data
// yield less (a lying header, damaged or truncated data), the item reaches
// past the end of the stream, and a caller that copies the item's bytes
// reads outside the stream's memory. The item should describe the bytes
// that were really written.
TEST(MemoryTarget, ItemsStayInsideTheStream) {
    TempDir dir;
    Spit(dir.Path / "a.zip", kTerabyteEntry);
    TUnZip zip;
    zip.SetArchiveFile((dir.Path / "a.zip").string());
    zip.FileSpec().Add("*");
    TDecompMemoryStream mem;
    zip.ExtractToMemoryStream(mem);
    ASSERT_EQ(mem.Count(), 1);
    EXPECT_EQ(mem.GetFileOffset(0), 0);
    EXPECT_EQ(mem.GetSize(), 1000);
    EXPECT_LE(mem.GetFileOffset(0) + mem.GetFileSize(0), mem.GetSize());
}
