// An update refuses an archive whose end record disagrees with its central
// directory, and the refusal names the field that disagrees.
#include <gtest/gtest.h>

#include "archive/core/Err_msgs.h"
#include "archive/writer/Qblzip.h"
#include "tests/archive/writer_fixture.h"

using namespace corvaline;
using namespace writer_test;

// Each case writes a one-entry archive, raises one field of its end record, then runs an update.
// The update must add nothing, report ecBadFileHeader, name the changed field in its extended
// message, and leave out any wording used only by the other case. It must also leave the tampered
// file byte for byte as it was.
TEST(WriterUpdateRefusal, NamesTheEndRecordFieldThatDisagrees) {
    struct Case {
        const char* Label;
        size_t Field;   // offset in the end record
        uint32_t Add;   // added to the field's value
        std::string Says;   // "%": the directory's real size
        // A word that appears only in the other case's message, so finding it would mean the wrong
        // field was blamed.
        const char* NotSays;
    };
    const Case cases[] = {
        {"directory size", 12, 7, "size in the end record (%+7 bytes) differs from what its 1 entry takes (% bytes)",
         "announces"},
        {"entry count", 10, 1, "announces 2 entries and 1 can be read", "size"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Label);
        TempDir t;
        t.Write("src/a.url", "[InternetShortcut]\r\nURL=http://a.example/\r\n");
        std::string extended;
        int code = 0;
        TZip z(nullptr);
        z.SetArchiveFile(t.Path("out.zip"));
        z.OnError = [&](TComponent*, const std::string&, const std::string& ext, const std::string&, int e) {
            extended = ext;
            code = e;
        };
        z.FileSpec().Add(t.Path("src/*"));
        ASSERT_EQ(z.Compress(), 1);
        std::string bytes = ReadAll(t.Path("out.zip"));
        // With no archive comment, the end record is the file's last 22 bytes: the two entry
        // counts sit at offsets 8 and 10, the directory size at 12.
        const size_t end = bytes.size() - 22;
        ASSERT_EQ(bytes.compare(end, 4, "PK\x05\x06"), 0);
        const uint32_t dirSize = Le32(bytes, end + 12);
        std::string says = c.Says;
        // "%+7" is replaced before "%" because "%" is its prefix. With a 70-byte directory, the
        // first case expects "(77 bytes)" and then "(70 bytes)".
        for (auto [mark, value] : {std::pair<std::string, uint32_t>{"%+7", dirSize + 7}, {"%", dirSize}})
            if (const size_t at = says.find(mark); at != std::string::npos)
                says.replace(at, mark.size(), std::to_string(value));
        // Both counts are raised together, so they still agree with each other and disagree only
        // with the one record the directory holds; only the low byte changes, 1 becoming 2.
        if (c.Field == 10) {  // both entry counts
            bytes[end + 8] = static_cast<char>(bytes[end + 8] + c.Add);
            bytes[end + 10] = static_cast<char>(bytes[end + 10] + c.Add);
        } else {
            bytes[end + c.Field] = static_cast<char>(bytes[end + c.Field] + c.Add);
        }
        t.Write("out.zip", bytes);
        // A new source file gives the update something to add, so the run has to read the damaged
        // archive.
        t.Write("src/b.url", "b");
        EXPECT_EQ(z.Compress(), 0);
        EXPECT_EQ(code, ecBadFileHeader);
        EXPECT_NE(extended.find(says), std::string::npos) << extended;
        EXPECT_EQ(extended.find(c.NotSays), std::string::npos) << extended;
        EXPECT_EQ(ReadAll(t.Path("out.zip")), bytes);
    }
}
