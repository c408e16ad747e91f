// The whole way back with real Firefox: Firefox's own tree -> import ->
// backup --aes -> restore into a fresh Favorites folder -> export --to
// firefox into a fresh profile -> Firefox restores that backup by itself ->
// the tree read from its places.sqlite equals the first one: folders,
// titles, URLs, order, separators, tags, keywords, place: queries and add
// dates.
#include "bookmarks_fixture.h"

using namespace bmtest;
using namespace shelltest;

namespace {

const char* kBookmarks = R"(<!DOCTYPE NETSCAPE-Bookmark-file-1>
<META HTTP-EQUIV="Content-Type" CONTENT="text/html; charset=UTF-8">
<TITLE>Bookmarks</TITLE>
<H1>Bookmarks Menu</H1>
<DL><p>
    <DT><A HREF="https://zeta.example/" ADD_DATE="1600000001" TAGS="news" SHORTCUTURL="zk">Zeta first</A>
    <HR>
    <DT><H3 ADD_DATE="1600000002">Reading / list</H3>
    <DL><p>
        <DT><A HREF="https://lwn.net/?a=1&amp;b=2" ADD_DATE="1600000003">LWN  &amp;  more</A>
        <DT><A HREF="https://same.example/" ADD_DATE="1600000004">Same</A>
        <DT><A HREF="https://same.example/" ADD_DATE="1600000005">Same</A>
    </DL><p>
    <DT><A HREF="place:sort=8&amp;maxResults=10" ADD_DATE="1600000007">Recent</A>
    <DT><H3 ADD_DATE="1600000008" PERSONAL_TOOLBAR_FOLDER="true">Bookmarks Toolbar</H3>
    <DL><p>
        <DT><A HREF="https://www.debian.org/" ADD_DATE="1600000009" TAGS="os">nul.txt</A>
        <DT><A HREF="https://b.example/" ADD_DATE="1600000010">B</A>
        <HR>
        <DT><A HREF="https://a.example/" ADD_DATE="1600000011">A</A>
    </DL><p>
    <DT><H3 ADD_DATE="1600000012" UNFILED_BOOKMARKS_FOLDER="true">Other Bookmarks</H3>
    <DL><p>
        <DT><A HREF="https://unfiled.example/" ADD_DATE="1600000013">Unfiled one</A>
    </DL><p>
</DL>
)";

// Every row below the four roots, in tree order: path, position, type,
// title, URL, add date (seconds; a separator has none of its own), keyword, tag.
const char* kSql =
    "WITH RECURSIVE t(id, path) AS ("
    " SELECT id, guid FROM moz_bookmarks WHERE parent = 1 AND guid IN"
    "  ('menu________','toolbar_____','unfiled_____','mobile______')"
    " UNION ALL SELECT b.id, t.path || '/' || b.title FROM moz_bookmarks b JOIN t ON b.parent = t.id"
    "  WHERE b.type = 2)"
    " SELECT t.path, b.position, b.type, ifnull(b.title, ''), ifnull(p.url, ''),"
    "  CASE b.type WHEN 3 THEN 0 ELSE b.dateAdded / 1000000 END,"
    "  ifnull(k.keyword, ''), ifnull((SELECT min(g.title) FROM moz_bookmarks x JOIN moz_bookmarks g"
    "  ON g.id = x.parent JOIN moz_bookmarks r ON r.id = g.parent WHERE r.guid = 'tags________'"
    "  AND x.fk = b.fk), '')"
    " FROM moz_bookmarks b JOIN t ON b.parent = t.id LEFT JOIN moz_places p ON p.id = b.fk"
    " LEFT JOIN moz_keywords k ON k.place_id = b.fk ORDER BY t.path, b.position;";

class FirefoxRoundTrip : public ScratchTest {
protected:
    void SetUp() override {
        ScratchTest::SetUp();
        if (!HaveTool("firefox-esr") || !HaveTool("sqlite3"))
            GTEST_SKIP() << "firefox-esr or sqlite3 is not installed (scripts/setup installs them)";
        fs::create_directories(Root / "home");
    }

    // A profile that makes no connection and no DNS look-up: every request
    // goes to a proxy on a closed local port, and the services that call
    // home are off. With `html`, Firefox imports it at its first start.
    fs::path MakeProfile(const std::string& name, const std::string& html, int closeMs) {
        const fs::path p = Root / name;
        if (!html.empty()) {
            WriteFile(p / "bookmarks.html", html);
            // Imported at the first start; Firefox's own export of its tree
            // replaces it when it quits.
            WriteFile(p / "prefs.js", "user_pref(\"browser.places.importBookmarksHTML\", true);\n"
                                      "user_pref(\"browser.bookmarks.autoExportHTML\", true);\n");
        }
        WriteFile(p / "user.js", FirefoxOfflineUserJs());
        WriteFile(p / "close.html", "<html><body><script>setTimeout(function(){window.close()}, " +
                                        std::to_string(closeMs) + ")</script></body></html>");
        return p;
    }

    void RunFirefox(const fs::path& profile) {
        const fs::path log = Root / (profile.filename().string() + ".log");
        const RunResult r = Sh("HOME=" + Quote((Root / "home").string()) +
                               " timeout 60 firefox-esr --headless --no-remote --profile " + Quote(profile.string()) +
                               " " + Quote("file://" + (profile / "close.html").string()) + " >" +
                               Quote(log.string()) + " 2>&1");
        ASSERT_EQ(r.Status, 0) << ReadFile(log);
    }

    std::string Tree(const fs::path& profile) {
        const RunResult r = Sh("sqlite3 " + Quote("file:" + (profile / "places.sqlite").string() + "?immutable=1") +
                               " " + Quote(kSql));
        EXPECT_EQ(r.Status, 0) << r.Output;
        return r.Output;
    }
};

}  // namespace

TEST_F(FirefoxRoundTrip, TreeComesBackExactlyThroughBackupRestoreAndFirefoxsOwnRestore) {
    const fs::path a = MakeProfile("a", kBookmarks, 3000);
    RunFirefox(a);
    const std::string original = Tree(a);
    // Firefox's import holds what the file says: separators, tags, the
    // keyword and the saved query.
    ASSERT_NE(original.find("|3|||"), std::string::npos) << original;
    ASSERT_NE(original.find("|zk|news"), std::string::npos) << original;
    ASSERT_NE(original.find("place:sort=8"), std::string::npos) << original;

    const std::string fav = (Root / "fav").string(), back = (Root / "back").string();
    WriteFile(Root / "pw", "round trip\n");
    const std::string pw = " --password-file " + Quote((Root / "pw").string());
    RunResult r = Cli("import --from firefox --profile " + Quote(a.string()) + " --into " + Quote(fav));
    ASSERT_EQ(r.Status, 0) << r.Output;
    // Firefox's own bookmarks.html export of the same tree, and ours,
    // imported into that folder add nothing.
    const std::string own = ReadFile(a / "bookmarks.html");
    ASSERT_NE(own.find("place:sort=8"), std::string::npos) << "Firefox exported its tree on quitting:\n" << own;
    r = Cli("import --from " + Quote((a / "bookmarks.html").string()) + " --into " + Quote(fav));
    EXPECT_EQ(r.Status, 0) << r.Output;
    EXPECT_TRUE(Contains(r.Output, " 0 written, 9 already there, 0 failed")) << r.Output;
    r = Cli("export " + Quote((Root / "ours.html").string()) + " --from " + Quote(fav));
    ASSERT_EQ(r.Status, 0) << r.Output;
    r = Cli("import --from " + Quote((Root / "ours.html").string()) + " --into " + Quote(fav));
    EXPECT_EQ(r.Status, 0) << r.Output;
    EXPECT_TRUE(Contains(r.Output, " 0 written, 9 already there, 0 failed")) << r.Output;
    r = Cli("backup -q --aes" + pw + " --favorites " + Quote(fav) + " " + Quote((Root / "b.zip").string()));
    ASSERT_EQ(r.Status, 0) << r.Output;
    r = Cli("restore -q" + pw + " --favorites " + Quote(back) + " " + Quote((Root / "b.zip").string()));
    ASSERT_EQ(r.Status, 0) << r.Output;

    // A fresh profile: Firefox restores the newest backup by itself when it
    // finds no places.sqlite, as its Library's "Restore" would.
    const fs::path b = MakeProfile("b", "", 3000);
    r = Cli("export --to firefox --profile " + Quote(b.string()) + " --from " + Quote(back));
    ASSERT_EQ(r.Status, 0) << r.Output;
    RunFirefox(b);
    EXPECT_EQ(Tree(b), original);
}
