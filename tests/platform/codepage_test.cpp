/*
 * Checks the conversion between code page 437 and UTF-8 used for names in archives. Every byte
 * round-trips, text with no code-page form or broken UTF-8 becomes question marks, and
 * NameToArchive stores either the code-page form or UTF-8 with bit 11 set, with NameFromArchive
 * reversing the choice.
 */
#include <gtest/gtest.h>

#include "platform/CodePage.h"

using namespace corvaline;

TEST(CodePage, AllCp437BytesRoundTrip) {
    std::string all;
    for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
    std::string utf8 = OemToAnsi(all);
    EXPECT_TRUE(IsValidUtf8(utf8));
    // Starts false so the test sees AnsiToOem set the flag to true.
    bool exact = false;
    EXPECT_EQ(AnsiToOem(utf8, &exact), all);
    EXPECT_TRUE(exact);
    EXPECT_EQ(OemToAnsi("\x80\x81\xE1\xFF"), "\u00C7\u00FC\u00DF\u00A0");
}

TEST(CodePage, UnmappableAndMalformedTextBecomesQuestionMarks) {
    // Starts true so the test sees the flag cleared.
    bool exact = true;
    EXPECT_EQ(AnsiToOem("a\u65E5b", &exact), "a?b");
    EXPECT_FALSE(exact);
    EXPECT_EQ(AnsiToOem("x\xC3", &exact), "x?") << "truncated sequence";
    // Each byte of the rejected sequence becomes its own question mark.
    EXPECT_EQ(AnsiToOem("\xC0\xAF", &exact), "??") << "overlong slash is not a slash";
    for (const char* bad : {"\xC3", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xFF"})
        EXPECT_FALSE(IsValidUtf8(bad)) << bad;
    EXPECT_TRUE(IsValidUtf8("\xF0\x9F\x98\x80"));
}

TEST(CodePage, NameStorageChoosesCp437OrUtf8WithBit11) {
    struct Case { const char* name; bool bit11; const char* stored; } cases[] = {
        {"News.url", false, "News.url"},
        {"Caf\u00E9.url", false, "Caf\x82.url"},
        {"\u65E5\u672C.url", true, "\u65E5\u672C.url"},
        {"\xFF\xFE.url", false, "\xFF\xFE.url"},  // not UTF-8: stored as it is, unflagged
    };
    for (const auto& c : cases) {
        // bit11 starts opposite to the expected value, so the check proves NameToArchive writes it
        // in every case.
        bool bit11 = !c.bit11;
        EXPECT_EQ(NameToArchive(c.name, bit11), c.stored) << c.name;
        EXPECT_EQ(bit11, c.bit11) << c.name;
        // CanBeOem is expected true only for valid UTF-8 that is stored without bit 11.
        EXPECT_EQ(CanBeOem(c.name), !c.bit11 && IsValidUtf8(c.name)) << c.name;
    }
    for (const auto& c : cases) {
        if (!IsValidUtf8(c.name)) continue;
        EXPECT_EQ(NameFromArchive(c.stored, c.bit11), c.name) << c.name;
    }

    bool bit11 = false;
    // A third argument of false turns conversion off: the UTF-8 name is stored as given and bit 11
    // is set.
    EXPECT_EQ(NameToArchive("Caf\u00E9", bit11, false), "Caf\u00E9") << "conversion off";
    EXPECT_TRUE(bit11);
    EXPECT_EQ(NameFromArchive("\x82", true), "\u00E9") << "bit 11 on bytes that are not UTF-8";
    EXPECT_EQ(NameFromArchive("\x82", false, false), "\x82");
}
