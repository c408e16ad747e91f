// The bookmarks.html and Chromium JSON readers, on the files each browser
// writes and on damaged ones.
#include "bookmarks/ChromiumBookmarks.h"
#include "bookmarks/NetscapeHtml.h"
#include "bookmarks/Xbel.h"
#include "bookmarks_fixture.h"

using namespace corvaline::bookmarks;
using bmtest::TreeLines;
using Lines = std::set<std::string>;

namespace {

const char* kFirefoxExport = R"(<!DOCTYPE NETSCAPE-Bookmark-file-1>
<!-- This is an automatically generated file.
     It will be read and overwritten.
     DO NOT EDIT! -->
<META HTTP-EQUIV="Content-Type" CONTENT="text/html; charset=UTF-8">
<meta http-equiv="Content-Security-Policy"
      content="default-src 'self'; script-src 'none'; img-src data: *; object-src 'none'"></meta>
<TITLE>Bookmarks</TITLE>
<H1>Bookmarks Menu</H1>

<DL><p>
    <DT><A HREF="https://menu.example/" ADD_DATE="1600000000" LAST_MODIFIED="1600000001" ICON_URI="https://menu.example/favicon.ico" ICON="data:image/png;base64,iVBORw0KGgo=">Menu &amp; more</A>
    <HR>
    <DT><H3 ADD_DATE="1600000000" LAST_MODIFIED="1600000000" PERSONAL_TOOLBAR_FOLDER="true">Bookmarks Toolbar</H3>
    <DL><p>
        <DT><A HREF="https://www.debian.org/" ADD_DATE="1600000002" LAST_MODIFIED="1600000002">Debian &#8211; &lt;The&gt; &quot;OS&quot;</A>
        <DT><H3 ADD_DATE="1600000000" LAST_MODIFIED="1600000000">News</H3>
        <DL><p>
            <DT><A HREF="https://lwn.net/?a=1&amp;b=2" ADD_DATE="1600000003">LWN</A>
            <DT><A HREF="https://spaces.example/" ADD_DATE="1600000003">Two  spaces   three</A>
        </DL><p>
    </DL><p>
    <DT><H3 ADD_DATE="1600000000" LAST_MODIFIED="1600000000" UNFILED_BOOKMARKS_FOLDER="true">Other Bookmarks</H3>
    <DL><p>
        <DT><A HREF="place:sort=8&maxResults=10">Recent</A>
    </DL><p>
</DL>
)";

const char* kChromiumExport = R"(<!DOCTYPE NETSCAPE-Bookmark-file-1>
<!-- This is an automatically generated file.
     It will be read and overwritten.
     DO NOT EDIT! -->
<META HTTP-EQUIV="Content-Type" CONTENT="text/html; charset=UTF-8">
<TITLE>Bookmarks</TITLE>
<H1>Bookmarks</H1>
<DL><p>
    <DT><H3 ADD_DATE="1600000000" LAST_MODIFIED="0" PERSONAL_TOOLBAR_FOLDER="true">Bookmarks bar</H3>
    <DL><p>
        <DT><A HREF="https://www.debian.org/" ADD_DATE="1600000002" ICON="data:image/png;base64,AAA">Debian</A>
        <DT><H3 ADD_DATE="1600000000" LAST_MODIFIED="0">Tools</H3>
        <DL><p>
            <DT><A HREF="https://kernel.org/" ADD_DATE="1600000003">Kernel</A>
        </DL><p>
    </DL><p>
    <DT><A HREF="https://other.example/" ADD_DATE="1600000004">Other one</A>
</DL><p>
)";

// Old Internet Explorer / Netscape style: no </DT>, no <p>, a <DD>
// description, upper- and lower-case mixed, a folder without entries.
const char* kIeStyle = R"(<!DOCTYPE NETSCAPE-Bookmark-file-1>
<TITLE>Bookmarks</TITLE>
<H1>Bookmarks</H1>
<DL>
<DT><H3 FOLDED ADD_DATE="946684800">Links</H3>
<DL>
<dt><a href="http://msn.example/" add_date="946684800000000" last_visit="0">MSN</a>
<DD>A description that is not a title
<DT><H3>Empty folder</H3>
<DT><A HREF="http://after.example/" ADD_DATE="946684800000">After the empty folder</A>
</DL>
<DT><A HREF="http://top.example/">Top &eacute;t&eacute; &#x1F600;</A>
</DL>
)";

}  // namespace

TEST(HtmlReader, EachBrowsersExportStyle) {
    struct Case {
        const char* Name;
        const char* Html;
        Lines Expected;
    };
    const Case cases[] = {
        {"firefox", kFirefoxExport,
         {"Bookmarks Menu/Menu & more -> https://menu.example/", "Bookmarks Toolbar/Debian \u2013 <The> \"OS\" -> https://www.debian.org/",
          "Bookmarks Toolbar/News/LWN -> https://lwn.net/?a=1&b=2",
          "Bookmarks Toolbar/News/Two  spaces   three -> https://spaces.example/",  // runs kept
          "Other Bookmarks/Recent -> place:sort=8&maxResults=10"}},  // the menu's entries go back into it
        {"chromium", kChromiumExport,
         {"Bookmarks bar/Debian -> https://www.debian.org/", "Bookmarks bar/Tools/Kernel -> https://kernel.org/",
          "Other bookmarks/Other one -> https://other.example/"}},  // Chromium's top list is its other bookmarks
        {"ie", kIeStyle,
         {"Links/MSN -> http://msn.example/", "Links/After the empty folder -> http://after.example/",
          "Top \u00e9t\u00e9 \U0001F600 -> http://top.example/"}},
    };
    for (const Case& c : cases) {
        TBookmarkNode root = ParseBookmarksHtml(c.Html);
        EXPECT_EQ(TreeLines(root), c.Expected) << c.Name;
    }
    TBookmarkNode ff = ParseBookmarksHtml(kFirefoxExport);
    ASSERT_EQ(ff.Children.size(), 3u);
    EXPECT_EQ(ff.Children[0].Root, "menu");
    ASSERT_EQ(ff.Children[0].Children.size(), 2u);
    EXPECT_EQ(ff.Children[0].Children[0].DateAdded, 1600000000);
    EXPECT_TRUE(ff.Children[0].Children[1].IsSeparator);  // <HR>
    EXPECT_EQ(ff.Children[1].Root, "toolbar");
    EXPECT_EQ(ff.Children[2].Root, "unfiled");
    TBookmarkNode ie = ParseBookmarksHtml(kIeStyle);
    ASSERT_EQ(ie.Children[0].Title, "Links");
    ASSERT_EQ(ie.Children[0].Children.size(), 3u);
    EXPECT_TRUE(ie.Children[0].Children[1].IsFolder);  // "Empty folder" stays a folder
    EXPECT_TRUE(ie.Children[0].Children[1].Children.empty());
    // Microseconds and milliseconds in ADD_DATE read as seconds.
    EXPECT_EQ(ie.Children[0].Children[0].DateAdded, 946684800);
    EXPECT_EQ(ie.Children[0].Children[2].DateAdded, 946684800);
}

TEST(HtmlReader, NotABookmarkFileIsAClearError) {
    for (const char* text : {"", "just text", "<html><body><p>no list</p></body></html>", "\x89PNG\r\n\x1a\n"}) {
        try {
            ParseBookmarksHtml(text, "x.html");
            ADD_FAILURE() << text;
        } catch (const EBookmarkError& e) {
            EXPECT_NE(std::string(e.what()).find("x.html"), std::string::npos) << e.what();
        }
    }
}

TEST(HtmlReader, DeepNestingIsBoundedAndKeepsTheBookmarks) {
    std::string html = "<DL>";
    for (int i = 0; i < 300; ++i) html += "<DT><H3>F</H3><DL>";
    html += "<DT><A HREF=\"https://deep/\">deep</A>";
    TBookmarkNode root = ParseBookmarksHtml(html);
    EXPECT_EQ(CountBookmarks(root), 1u);
    int depth = 0;
    for (const TBookmarkNode* n = &root; !n->Children.empty() && n->Children[0].IsFolder; n = &n->Children[0]) ++depth;
    EXPECT_EQ(depth, kMaxFolderDepth);
    // Deeper than the parser's walk goes: an error, not a silent loss.
    std::string hostile;
    for (int i = 0; i < 5000; ++i) hostile += "<DL><DT>";
    EXPECT_THROW(ParseBookmarksHtml(hostile), EBookmarkError);
}

TEST(HtmlWriter, EscapesAndReadsBackTheSameTree) {
    TBookmarkNode root = TBookmarkNode::Folder("");
    TBookmarkNode bar = TBookmarkNode::Folder("Bookmarks bar");
    bar.Children.push_back(TBookmarkNode::Link("<script>\"&'", "https://a.example/?q=\"><b>&x=1", 1600000000));
    TBookmarkNode menu = TBookmarkNode::Folder("Bookmarks Menu");
    menu.Children.push_back(TBookmarkNode::Link("In the menu", "https://m.example/"));
    TBookmarkNode sub = TBookmarkNode::Folder("Sub & Co");
    sub.Children.push_back(TBookmarkNode::Link("Ünï", "https://u.example/"));
    menu.Children.push_back(sub);
    root.Children = {bar, menu};
    const std::string html = FormatBookmarksHtml(root);
    EXPECT_EQ(html.rfind("<!DOCTYPE NETSCAPE-Bookmark-file-1>\n", 0), 0u);
    EXPECT_NE(html.find("PERSONAL_TOOLBAR_FOLDER=\"true\">Bookmarks bar</H3>"), std::string::npos);
    EXPECT_NE(html.find("ADD_DATE=\"1600000000\">&lt;script&gt;&quot;&amp;&#39;</A>"), std::string::npos);
    EXPECT_EQ(html.find("<script>"), std::string::npos);
    EXPECT_EQ(html.find("<b>"), std::string::npos);
    // The menu's entries go to the top list, as Firefox writes them, and
    // come back into the menu.
    EXPECT_NE(html.find("<H1>Bookmarks Menu</H1>\n"), std::string::npos);
    EXPECT_EQ(TreeLines(ParseBookmarksHtml(html)),
              (Lines{"Bookmarks bar/<script>\"&' -> https://a.example/?q=\"><b>&x=1",
                     "Bookmarks Menu/In the menu -> https://m.example/", "Bookmarks Menu/Sub & Co/Ünï -> https://u.example/"}));
}

TEST(JsonReader, RootsNamesAndDates) {
    const std::string json = R"({
   "checksum": "00000000000000000000000000000000",
   "roots": {
      "bookmark_bar": { "children": [
            { "date_added": "13245678901234567", "id": "5", "name": "Debian", "type": "url", "url": "https://www.debian.org/" },
            { "children": [ { "id": "7", "name": "", "type": "url", "url": "https://kernel.org/" } ],
              "id": "6", "name": "Tools", "type": "folder" } ],
         "id": "1", "name": "Bookmarks bar", "type": "folder" },
      "other": { "children": [ { "id": "8", "name": "Other", "type": "url", "url": "https://o.example/" },
                               { "id": "9", "name": "no url", "type": "url" } ],
                 "id": "2", "name": "", "type": "folder" },
      "synced": { "children": [ ], "id": "3", "name": "Mobile bookmarks", "type": "folder" }
   },
   "version": 1
})";
    TBookmarkNode root = ParseChromiumBookmarks(json);
    EXPECT_EQ(TreeLines(root), (Lines{"Bookmarks bar/Debian -> https://www.debian.org/",
                                     "Bookmarks bar/Tools/ -> https://kernel.org/",
                                     "Other bookmarks/Other -> https://o.example/"}));
    ASSERT_EQ(root.Children.size(), 3u);  // the empty "synced" root is kept
    EXPECT_EQ(root.Children[2].Root, "mobile");
    // date_added: microseconds since 1601.
    EXPECT_EQ(root.Children[0].Children[0].DateAdded, 13245678901LL - 11644473600LL);
    // Dates that are no count of microseconds after 1970 (or overflow one) leave the date out.
    for (const char* bad : {"9999999999999999999", "99999999999999999999999", "-13245678901234567", "1e17",
                            "11644473600000000", ""}) {
        const std::string one =
            std::string(R"({"roots":{"other":{"children":[{"type":"url","url":"https://a/","date_added":")") + bad +
            R"("}]}}})";
        EXPECT_EQ(ParseChromiumBookmarks(one).Children.at(0).Children.at(0).DateAdded, 0) << bad;
    }
}

TEST(JsonReader, DamagedOrForeignFilesAreClearErrors) {
    const std::string good = R"({"roots":{"bookmark_bar":{"children":[{"type":"url","name":"a","url":"https://a/"}]}}})";
    struct Case {
        std::string Text, Expect;
    };
    const Case cases[] = {
        {good.substr(0, good.size() / 2), "half-written"},
        {"", "half-written"},
        {"\x00\x00\x00\x00", "half-written"},
        {"[1,2,3]", "no object"},
        {R"({"version":1})", "no \"roots\""},
        {R"({"roots":[]})", "no \"roots\""},
        {R"({"roots":{"other":{"children":[{"type":"url","id":1e999}]}}})", "damaged"},
    };
    for (const Case& c : cases) {
        try {
            ParseChromiumBookmarks(c.Text, "Bookmarks");
            ADD_FAILURE() << c.Text;
        } catch (const EBookmarkError& e) {
            EXPECT_NE(std::string(e.what()).find(c.Expect), std::string::npos) << e.what();
            EXPECT_EQ(std::string(e.what()).rfind("Bookmarks:", 0), 0u) << e.what();
        }
    }
    // Missing roots, roots of the wrong type and odd children are no error.
    EXPECT_EQ(CountBookmarks(ParseChromiumBookmarks(R"({"roots":{"other":5,"synced":{"children":[1,"x",{}]}}})")), 0u);
    EXPECT_EQ(CountBookmarks(ParseChromiumBookmarks(good)), 1u);
}

TEST(JsonReader, DeepNestingIsFlattenedWithoutRecursion) {
    std::string json = R"({"roots":{"other":)";
    const int depth = 5000;
    for (int i = 0; i < depth; ++i) json += R"({"type":"folder","name":"f","children":[)";
    json += R"({"type":"url","name":"deep","url":"https://deep/"})";
    for (int i = 0; i < depth; ++i) json += "]}";
    json += "}}";
    EXPECT_EQ(CountBookmarks(ParseChromiumBookmarks(json)), 1u);
}

TEST(Xbel, ReadsTheTreeRefusesWhatIsNotXbelAndWritesItBack) {
    const std::string xbel = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE xbel PUBLIC "+//IDN python.org//DTD XML Bookmark Exchange Language 1.0//EN//XML"
  "http://pyxml.sourceforge.net/topics/dtds/xbel.dtd" [
  <!ENTITY secret SYSTEM "file:///etc/passwd">
]>
<xbel version="1.0">
  <title>ignored</title>
  <folder added="2020-09-13T12:26:40Z"><title>Reading &amp; more</title>
    <bookmark href="https://lwn.net/?a=1&amp;b=2" added="2020-09-13T21:26:41+09:00"><title>LWN  two spaces</title></bookmark>
    <separator/>
    <bookmark href="https://e.example/"><title>&secret;x</title></bookmark>
  </folder>
  <bookmark href="https://top.example/" added="2020-09-13T12:26:42.5Z"><title>Top</title></bookmark>
  <bookmark><title>no href</title></bookmark>
</xbel>
)";
    const TBookmarkNode root = ParseXbel(xbel, "t.xbel");
    EXPECT_EQ(TreeLines(root), (Lines{"Reading & more/LWN  two spaces -> https://lwn.net/?a=1&b=2",
                                      "Reading & more/x -> https://e.example/",  // the entity is not read
                                      "Top -> https://top.example/"}));
    ASSERT_EQ(root.Children.size(), 2u);
    EXPECT_EQ(root.Children[0].DateAdded, 1600000000);
    ASSERT_EQ(root.Children[0].Children.size(), 3u);
    EXPECT_EQ(root.Children[0].Children[0].DateAdded, 1600000001);  // the offset counted
    EXPECT_TRUE(root.Children[0].Children[1].IsSeparator);
    EXPECT_EQ(root.Children[1].DateAdded, 1600000002);

    for (const char* bad : {"<html><body/></html>", "<xbel><folder>", ""})
        EXPECT_THROW(ParseXbel(bad, "bad.xbel"), EBookmarkError) << bad;

    // Written and read back: the same tree, order, separator and dates.
    const std::string out = FormatXbel(root);
    EXPECT_NE(out.find("<!DOCTYPE xbel"), std::string::npos);
    const TBookmarkNode again = ParseXbel(out);
    EXPECT_EQ(TreeLines(again), TreeLines(root));
    ASSERT_EQ(again.Children.size(), 2u);
    EXPECT_TRUE(again.Children[0].Children[1].IsSeparator);
    EXPECT_EQ(again.Children[0].Children[0].DateAdded, 1600000001);
}
