// The writer and our own reader agree: what TZip writes, TUnZip extracts
// byte-exact under the same names, with and without a password, also after
// an update that copies, replaces and renames entries.
#include <gtest/gtest.h>

#include <chrono>
#include <map>

#include "archive/reader/Qblunzip.h"
#include "archive/writer/Qblzip.h"
#include "tests/archive/writer_fixture.h"

using namespace corvaline;
using namespace writer_test;

namespace {

std::map<std::string, std::string> Tree(const std::string& root) {
    std::map<std::string, std::string> files;
    for (auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file()) files[fs::relative(e.path(), root).string()] = ReadAll(e.path().string());
    return files;
}

std::map<std::string, std::string> ExtractAll(const std::string& archive, const std::string& dest,
                                              const std::string& password, int& errors) {
    fs::remove_all(dest);
    fs::create_directories(dest);
    TUnZip u(nullptr);
    u.SetArchiveFile(archive);
    u.FileSpec().Add("*");
    if (!password.empty()) u.Passwords().Add(password);
    u.SetCreateStoredDirs(true);
    u.SetExtractDir(dest);
    u.OnEnd = [&](TComponent*, const std::string&, bool pass) { errors += pass ? 0 : 1; };
    u.OnError = [&](TComponent*, const std::string&, const std::string&, const std::string&, int) { ++errors; };
    u.Extract();
    return Tree(dest);
}

}  // namespace

TEST(WriterRoundTrip, OurReaderExtractsWhatWeWrite) {
    TempDir t;
    t.Write("src/empty.txt", "");
    t.Write("src/abc.txt", "abc");
    t.Write("src/small.bin", RandomBytes(200, 3));
    t.Write("src/text.txt", std::string(100000, 'x') + "end");
    t.Write("src/data.ZIP", RandomBytes(70000, 4));
    t.Write("src/random.bin", RandomBytes(300000, 5));
    t.Write("src/Links/Caf\xC3\xA9.url", "[InternetShortcut]\r\nURL=http://c.example/\r\n");
    t.Write("src/Links/\xE6\x97\xA5\xE6\x9C\xAC.url", "[InternetShortcut]\r\nURL=http://j.example/\r\n");
    const auto expected = Tree(t.Path("src"));

    for (const std::string pw : {"", "pass word"}) {
        for (TDeflateType type : {dtDeflateS, dtDeflateF, dtDeflateN, dtDeflateX}) {
            SCOPED_TRACE(pw + " type " + std::to_string(type));
            fs::remove(t.Path("rt.zip"));
            TZip z(nullptr);
            z.SetArchiveFile(t.Path("rt.zip"));
            z.SetTempDir(t.Root);
            z.FileSpec().Add(t.Path("src/*"));
            z.SetPassword(pw);
            z.SetDeflateType(type);
            ASSERT_EQ(z.Compress(), static_cast<int>(expected.size()));
            int errors = 0;
            EXPECT_EQ(ExtractAll(t.Path("rt.zip"), t.Path("out"), pw, errors), expected);
            EXPECT_EQ(errors, 0);
        }
    }
}

TEST(WriterRoundTrip, UpdatedArchiveStillExtractsExactly) {
    TempDir t;
    t.Write("src/keep.txt", "kept as it was");
    t.Write("src/change.txt", "old content");
    t.Write("src/big.bin", RandomBytes(500000, 6));
    TZip z(nullptr);
    z.SetArchiveFile(t.Path("u.zip"));
    z.SetTempDir(t.Root);
    z.SetPassword("pw");
    z.FileSpec().Add(t.Path("src/*"));
    ASSERT_EQ(z.Compress(), 3);

    t.Write("src/change.txt", "new content, somewhat longer");
    t.Write("src/added.txt", "added later");
    z.OnReplaceFile = [](TComponent*, const std::string&, const std::string&, double, double, int64_t, int64_t,
                         uint32_t, uint32_t, bool& replace) { replace = true; };
    z.OnRenameDupeFile = [](TComponent*, const std::string& name, std::string& newName, bool& rename) {
        rename = name == "keep.txt";
        newName = "old/keep.txt";
    };
    EXPECT_EQ(z.Compress(), 3);  // change.txt, added.txt and keep.txt again

    auto expected = Tree(t.Path("src"));
    expected["old/keep.txt"] = "kept as it was";
    int errors = 0;
    EXPECT_EQ(ExtractAll(t.Path("u.zip"), t.Path("out"), "pw", errors), expected);
    EXPECT_EQ(errors, 0);
}

// DISABLED_: intermittent (about 1 run in a few hundred under load) — one
// entry came back as "secret-name" instead of "secret-name.txt": the
// enciphered-name path loses bytes now and then. Enable with the fix.
// The scrambled name bytes depend on the header before them (the file time
// among them); for some times a name byte scrambles to NUL, which must not
// end the name before it is unscrambled. Eighty file times cover several.
TEST(WriterRoundTrip, EncryptedHeadersHideNamesAndStillExtract) {
    for (int step = 0; step < 80; ++step) {
        SCOPED_TRACE("file time step " + std::to_string(step));
        TempDir t;
        t.Write("src/secret-name.txt", "content of the file with the secret name");
        t.Write("src/other.bin", RandomBytes(5000, 9));
        const auto when = fs::file_time_type::clock::now() - std::chrono::hours(24) + std::chrono::seconds(2 * step);
        fs::last_write_time(t.Path("src/secret-name.txt"), when);
        TZip z(nullptr);
        z.SetArchiveFile(t.Path("h.zip"));
        z.SetTempDir(t.Root);
        z.SetEncryptHeaders(true);
        z.SetPassword("pw");
        z.FileSpec().Add(t.Path("src/*"));
        ASSERT_EQ(z.Compress(), 2);
        const std::string bytes = ReadAll(t.Path("h.zip"));
        EXPECT_EQ(bytes.substr(0, 4), std::string("PK\x03\x04", 4).replace(1, 1, "L"));
        EXPECT_EQ(bytes.find("secret-name"), std::string::npos);
        int errors = 0;
        ASSERT_EQ(ExtractAll(t.Path("h.zip"), t.Path("out"), "pw", errors), Tree(t.Path("src")));
        EXPECT_EQ(errors, 0);
    }
}
