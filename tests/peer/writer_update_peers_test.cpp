// Updating archives that other programs made: `corvaline-cli zip` either
// keeps every entry byte for byte (data descriptors and ZIP64 records
// included) and the peers still test the result clean, or it refuses with
// the archive named, exit 1, and leaves the archive byte-identical.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>

#include "support/shell_util.h"
#include "tests/archive/writer_fixture.h"

using namespace shelltest;
using namespace writer_test;

namespace {

// Every entry of an archive as Python reads it: name -> CRC of its data.
const char* const kListScript = R"(
import sys, zipfile, zlib
with zipfile.ZipFile(sys.argv[1]) as z:
    for i in z.infolist():
        print(i.filename + "\t" + str(zlib.crc32(z.read(i))))
)";

std::map<std::string, std::string> PythonEntries(const std::string& archive) {
    std::map<std::string, std::string> m;
    RunResult r = Sh(kPython + " -c " + Quote(kListScript) + " " + Quote(archive));
    if (r.Status != 0) {
        m["<python failed>"] = r.Output;
        return m;
    }
    size_t p = 0;
    while (p < r.Output.size()) {
        size_t nl = r.Output.find('\n', p);
        if (nl == std::string::npos) nl = r.Output.size();
        const std::string line = r.Output.substr(p, nl - p);
        const size_t tab = line.find('\t');
        if (tab != std::string::npos) m[line.substr(0, tab)] = line.substr(tab + 1);
        p = nl + 1;
    }
    return m;
}

// Python snippets that write archives (argv[1] the archive, argv[2] a folder
// with the sources).
const char* const kPyForceZip64 = R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED) as z:
    for n in ("one.url", "two.lnk"):
        with z.open(n, "w", force_zip64=True) as f:
            f.write(open(sys.argv[2] + "/" + n, "rb").read())
)";
// Written to a pipe: no seeking back, so every entry gets a data descriptor
// (with 64-bit sizes when forced).
const char* const kPyStreamed = R"(
import sys, zipfile
force = len(sys.argv) > 3
with zipfile.ZipFile(sys.stdout.buffer, "w", zipfile.ZIP_DEFLATED) as z:
    for n in ("one.url", "two.lnk"):
        with z.open(n, "w", force_zip64=force) as f:
            f.write(open(sys.argv[2] + "/" + n, "rb").read())
)";
// Hostile: one local record and 300 central records that all point at it.
const char* const kPyShared = R"(
import sys, struct, zlib
data = b"shared entry data" * 50
name = b"a.url"
crc = zlib.crc32(data)
local = struct.pack("<IHHHHHIIIHH", 0x04034b50, 20, 0, 0, 0, 0, crc, len(data), len(data), len(name), 0) + name + data
central = b""
for i in range(300):
    n = b"e%03d.url" % i
    central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014b50, 20, 20, 0, 0, 0, 0, crc, len(data), len(data), len(n), 0, 0, 0, 0, 0, 0) + n
end = struct.pack("<IHHHHIIH", 0x06054b50, 0, 0, 300, 300, len(central), len(local), 0)
open(sys.argv[1], "wb").write(local + central + end)
)";
// A 40,000-byte archive comment behind entries with data descriptors.
const char* const kPyLongComment = R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1] + ".tmp", "w") as z:
    pass
import io
buf = io.BytesIO()
class W(io.RawIOBase):
    def writable(self): return True
    def write(self, b): buf.write(b); return len(b)
with zipfile.ZipFile(W(), "w", zipfile.ZIP_DEFLATED) as z:
    for n in ("one.url", "two.lnk"):
        with z.open(n, "w") as f:
            f.write(open(sys.argv[2] + "/" + n, "rb").read())
    z.comment = b"c" * 40000
open(sys.argv[1], "wb").write(buf.getvalue())
)";

struct TCase {
    const char* Name;
    // Shell command making `$A` (the archive) from the files in `$S`.
    std::string Make;
    bool Kept;
};

std::string Py(const char* script, const std::string& extra = "") {
    return kPython + " -c " + Quote(script) + " \"$A\" \"$S\"" + extra;
}

}  // namespace

// One table: each archive is made during the test by a peer (or by hand
// for the hostile ones), then updated with one new file.
TEST(WriterUpdatePeers, UpdateKeepsEveryEntryOrRefusesAndLeavesTheArchiveAlone) {
    const std::vector<TCase> cases = {
        {"zip", "cd \"$S\" && zip -q \"$A\" one.url two.lnk", true},
        {"zip -fz", "cd \"$S\" && zip -q -fz \"$A\" one.url two.lnk", true},
        {"zip from stdin", "cd \"$S\" && cat one.url | zip -q \"$A\" - && zip -q \"$A\" two.lnk", true},
        {"zip -fz from stdin", "cd \"$S\" && cat two.lnk | zip -q -fz \"$A\" -", true},
        {"7zz", "cd \"$S\" && 7zz a -tzip -bd \"$A\" one.url two.lnk >/dev/null", true},
        {"bsdtar", "cd \"$S\" && bsdtar -a -cf \"$A\" one.url two.lnk", true},
        {"python force_zip64", Py(kPyForceZip64), true},
        {"python streamed", Py(kPyStreamed) + " | cat > \"$A\"", true},
        {"python streamed zip64", Py(kPyStreamed, " force") + " | cat > \"$A\"", true},
        {"40,000-byte comment over descriptors", Py(kPyLongComment), true},
        {"our own writer", kCli + " zip \"$A\" \"$S\"", true},
        {"300 central records sharing one entry", Py(kPyShared), false},
        {"ZIP64 end record missing",
         "cd \"$S\" && zip -q -fz \"$A\" one.url && " + kPython +
             " -c 'import sys; d=bytearray(open(sys.argv[1],\"rb\").read()); i=d.rfind(b\"PK\\x06\\x06\"); "
             "d[i:i+4]=b\"XXXX\"; open(sys.argv[1],\"wb\").write(d)' \"$A\"",
         false},
        {"directory cut short",
         "cd \"$S\" && zip -q \"$A\" one.url two.lnk && " + kPython +
             " -c 'import sys; d=bytearray(open(sys.argv[1],\"rb\").read()); i=d.rfind(b\"PK\\x01\\x02\"); "
             "d[i:i+4]=b\"XXXX\"; open(sys.argv[1],\"wb\").write(d)' \"$A\"",
         false},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TempDir t;
        const std::string src = t.Mkdir("src");
        t.Write("src/one.url", "[InternetShortcut]\r\nURL=http://one.example/\r\n" + std::string(3000, 'o'));
        t.Write("src/two.lnk", RandomBytes(5000, 7));
        t.Write("new/new.url", "[InternetShortcut]\r\nURL=http://new.example/\r\n");
        const std::string archive = t.Path("a.zip");
        RunResult made = Sh("A=" + Quote(archive) + " S=" + Quote(src) + "; " + c.Make);
        ASSERT_EQ(made.Status, 0) << made.Output;
        const std::string before = ReadAll(archive);
        const std::map<std::string, std::string> entriesBefore = PythonEntries(archive);

        RunResult up = Sh(kCli + " zip " + Quote(archive) + " " + Quote(t.Path("new")));
        if (!c.Kept) {
            EXPECT_EQ(up.Status, 1) << up.Output;
            EXPECT_NE(up.Output.find(archive), std::string::npos) << up.Output;
            EXPECT_NE(up.Output.find("left as it was"), std::string::npos) << up.Output;
            EXPECT_TRUE(ReadAll(archive) == before) << "the archive changed";
            continue;
        }
        EXPECT_EQ(up.Status, 0) << up.Output;
        if (up.Status != 0) continue;
        std::map<std::string, std::string> entriesAfter = PythonEntries(archive);
        EXPECT_EQ(entriesAfter.erase("new.url"), 1u);
        EXPECT_EQ(entriesAfter, entriesBefore);
        RunResult unzip = Sh("unzip -tq " + Quote(archive));
        EXPECT_EQ(unzip.Status, 0) << unzip.Output;
        RunResult sz = Sh("7zz t -bd " + Quote(archive));
        EXPECT_EQ(sz.Status, 0) << sz.Output;
        RunResult bsd = Sh("bsdtar -tf " + Quote(archive));
        EXPECT_EQ(bsd.Status, 0) << bsd.Output;
        // Each kept entry's local record (header, data, descriptor) is the
        // same bytes as before.
        const std::string after = ReadAll(archive);
        for (const auto& e : ReadArchive(archive).Entries) {
            if (e.Name == "new.url") continue;
            const std::string head = after.substr(static_cast<size_t>(e.LocalOffset), 30 + e.Local.FileNameLength);
            EXPECT_NE(before.find(head), std::string::npos) << e.Name;
        }
    }
}

// Run as another account that cannot read one sub-folder: the files it
// could read are packed, the folder is named, and the exit status says the
// archive is not the complete copy.
TEST(WriterUpdatePeers, FolderLeftOutMakesTheRunFail) {
    if (::geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs root and setpriv";
    TempDir t;
    t.Write("fav/a.url", "a");
    t.Write("fav/Locked/b.url", "b");
    Sh("chmod -R a+rwX " + Quote(t.Root) + " && chmod 700 " + Quote(t.Path("fav/Locked")));
    const std::string archive = t.Path("out.zip");
    RunResult r = Sh(kNobody + Quote(ReachableProgram()) + " zip -r " +
                     Quote(archive) + " " + Quote(t.Path("fav")));
    EXPECT_EQ(r.Status, 1) << r.Output;
    EXPECT_NE(r.Output.find(t.Path("fav/Locked")), std::string::npos) << r.Output;
    EXPECT_NE(r.Output.find("1 file(s) left out"), std::string::npos) << r.Output;
    RunResult list = Sh("unzip -Z1 " + Quote(archive));
    EXPECT_EQ(list.Output, "a.url\n");
}
