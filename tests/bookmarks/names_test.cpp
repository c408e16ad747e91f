// Names of the Favorites tree: safe on Windows, macOS and Linux alike.
#include <gtest/gtest.h>

#include "bookmarks/FavoritesTree.h"
#include "bookmarks/SafeNames.h"

using namespace corvaline::bookmarks;

// Each row pins SafeStem's result: forbidden characters become "_", tabs and line breaks become
// spaces, dots and spaces are trimmed at both ends, and a reserved device name gets "_" after the
// part before its first dot (so "lpt9 " is trimmed first, then marked). When the title is empty or
// only spaces, the URL's host stands in ("user@" and ":8080" dropped); a URL with no host is used
// whole, and "..." leaves nothing, so "Bookmark" is used.
TEST(SafeNames, Table) {
    struct Case {
        std::string Title, Url, Expected;
    };
    const std::string long300(300, 'x');
    const Case cases[] = {
        {"Plain title", "https://a.org/", "Plain title"},
        {"a/b\\c:d*e?f\"g<h>i|j", "", "a_b_c_d_e_f_g_h_i_j"},
        {"tab\there\nline", "", "tab here line"},
        {"bell\x07" "del\x7f", "", "bell_del_"},
        {"trailing dots...", "", "trailing dots"},
        {"trailing spaces   ", "", "trailing spaces"},
        {"  ..leading", "", "leading"},
        {"CON", "", "CON_"},
        {"con", "", "con_"},
        {"nul.txt", "", "nul_.txt"},  // the part before the first dot decides
        {"Aux.tar.gz", "", "Aux_.tar.gz"},
        {"nul .txt", "", "nul _.txt"},
        {"COM1", "", "COM1_"},
        {"lpt9 ", "", "lpt9_"},
        {"COM\xC2\xB9", "", "COM\xC2\xB9_"},
        {"CONSOLE", "", "CONSOLE"},
        {"", "https://user@www.example.org:8080/path", "www.example.org"},
        {"   ", "http://[::1]:80/", "[__1]"},
        {"...", "", "Bookmark"},
        {"", "javascript:alert(1)", "javascript_alert(1)"},
        {"bad \xff utf8 \xc3", "", "bad _ utf8 _"},
        {"\xed\xa0\x80 surrogate", "", "___ surrogate"},  // a lone surrogate: 3 bad bytes
        {"Ünïcödé ✓ 日本", "", "Ünïcödé ✓ 日本"},
    };
    // The title is streamed on failure so a failing row names its own case.
    for (const Case& c : cases) EXPECT_EQ(SafeStem(c.Title, c.Url), c.Expected) << c.Title;
}

TEST(SafeNames, LongTitlesAreCutOnACharacterBoundary) {
    std::string euro;
    // 120 × 3 = 360 bytes, more than the 255 a name may take, so the cut must land inside this run
    // of 3-byte characters.
    for (int i = 0; i < 120; ++i) euro += "€";  // 3 bytes each: 360 bytes
    for (const std::string& title : {std::string(300, 'x'), euro}) {
        std::string stem = SafeStem(title);
        for (int n : {1, 2, 12345}) {
            std::string name = NumberedName(stem, n, ".url");
            EXPECT_LE(name.size(), 255u);
            EXPECT_EQ(name.substr(name.size() - 4), ".url");
            // Cut only between characters: every kept "€" is whole.
            std::string body = name.substr(0, name.find(n > 1 ? " (" : ".url"));
            if (title == euro) {
                EXPECT_EQ(body.size() % 3, 0u) << body.size();
            }
            if (n > 1) {
                EXPECT_NE(name.find(" (" + std::to_string(n) + ").url"), std::string::npos);
            }
        }
    }
    EXPECT_EQ(NumberedName("Name", 2, ".url"), "Name (2).url");
    EXPECT_EQ(NumberedName("Folder", 1, ""), "Folder");
    // "a" is 1 byte and "€" is 3, so a 2-byte limit cannot hold the euro; it is dropped whole
    // rather than half kept.
    EXPECT_EQ(CutUtf8("a€", 2), "a");
}

TEST(SafeNames, NameKeyJoinsWhatWindowsAndMacOsTakeForOneName) {
    // The same word in precomposed and decomposed UTF-8 forms, which macOS and Windows can treat
    // as one name.
    const std::string cafeNfc = "Caf\xC3\xA9", cafeNfd = "Cafe\xCC\x81";
    const std::pair<std::string, std::string> same[] = {
        {"Work", "wORK"},
        {"\xC3\x84pfel", "\xC3\xA4pfel"},                                   // Äpfel / äpfel
        {"\xCE\xA3\xCE\x8A\xCE\xA3\xCE\xA5\xCE\xA6\xCE\x9F\xCE\xA3",  // ΣΊΣΥΦΟΣ
         "\xCF\x83\xCE\xAF\xCF\x83\xCF\x85\xCF\x86\xCE\xBF\xCF\x82"},  // σίσυφος
        {cafeNfc, cafeNfd},
        {cafeNfd, "CAF\xC3\x89"},
    };
    // Each pair must share one key: case is folded (the final sigma too) and both Unicode forms of
    // "Café" meet.
    for (const auto& [a, b] : same) EXPECT_EQ(NameKey(a), NameKey(b)) << a << " / " << b;
    // The accent still counts, and runs of spaces are not merged.
    EXPECT_NE(NameKey("Cafe"), NameKey(cafeNfc));
    EXPECT_NE(NameKey("a  b"), NameKey("a b"));
    // Invalid UTF-8 still yields a key rather than an empty one.
    EXPECT_FALSE(NameKey("bad \xff").empty());
}

TEST(UrlFile, WrittenAsWindowsWritesItAndReadBackTolerantly) {
    EXPECT_EQ(FormatUrlFile("https://a.org/"), "[InternetShortcut]\r\nURL=https://a.org/\r\n");
    // A line break in a URL cannot add lines to the file.
    EXPECT_EQ(FormatUrlFile("https://a.org/\r\n[x]"), "[InternetShortcut]\r\nURL=https://a.org/%0D%0A[x]\r\n");
    struct Case {
        std::string Text;
        bool Ok;
        std::string Url;
    };
    // Reading accepts a byte-order mark, any case in section and key, and spaces around "=" and
    // the value; the URL counts only inside [InternetShortcut], and an empty value or a missing
    // section is a failure.
    const Case cases[] = {
        {"[InternetShortcut]\r\nURL=https://a.org/\r\n", true, "https://a.org/"},
        {"\xEF\xBB\xBF[internetshortcut]\nurl = https://b.org/ \n", true, "https://b.org/"},
        {"[DEFAULT]\r\nBASEURL=https://x/\r\n[InternetShortcut]\r\nIconIndex=0\r\nURL=https://c.org/", true,
         "https://c.org/"},
        {"[Other]\r\nURL=https://d.org/\r\n", false, ""},
        {"[InternetShortcut]\r\nURL=\r\n", false, ""},
        {"", false, ""},
    };
    for (const Case& c : cases) {
        std::string url;
        EXPECT_EQ(ParseUrlFile(c.Text, url), c.Ok) << c.Text;
        // The URL is compared only on success; after a failed parse the test leaves its value
        // open.
        if (c.Ok) {
            EXPECT_EQ(url, c.Url);
        }
    }
}
