// Real Firefox (Debian's firefox-esr) writes its own places.sqlite from a
// bookmarks.html; our import of that profile, our export, and Firefox's
// import of the export again must agree, also while Firefox holds the
// database open.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "bookmarks/FirefoxPlaces.h"
#include "bookmarks_fixture.h"
#include "support/sha256.h"

using namespace bmtest;
using namespace shelltest;
using Lines = std::set<std::string>;

namespace {

// Firefox imports this Netscape bookmark file on first start. It covers links directly under the
// menu, nested folders, &amp; escapes in a URL and in a title, a non-ASCII title, a
// percent-escaped URL, and two toolbar links both titled "Same". Toolbar and unfiled folders are
// marked by attributes.
const char* kBookmarks = R"(<!DOCTYPE NETSCAPE-Bookmark-file-1>
<META HTTP-EQUIV="Content-Type" CONTENT="text/html; charset=UTF-8">
<TITLE>Bookmarks</TITLE>
<H1>Bookmarks Menu</H1>
<DL><p>
    <DT><A HREF="https://menu.example/" ADD_DATE="1600000000">Menu entry</A>
    <DT><H3 ADD_DATE="1600000000">Reading</H3>
    <DL><p>
        <DT><A HREF="https://lwn.net/?a=1&amp;b=2" ADD_DATE="1600000001">LWN &amp; more</A>
        <DT><H3>Deeper</H3>
        <DL><p>
            <DT><A HREF="https://deep.example/%C3%A9" ADD_DATE="1600000002">Ünïcödé ✓</A>
        </DL><p>
    </DL><p>
    <DT><H3 PERSONAL_TOOLBAR_FOLDER="true">Bookmarks Toolbar</H3>
    <DL><p>
        <DT><A HREF="https://www.debian.org/" ADD_DATE="1600000003">Debian</A>
        <DT><A HREF="https://same.example/1">Same</A>
        <DT><A HREF="https://same.example/2">Same</A>
    </DL><p>
    <DT><H3 UNFILED_BOOKMARKS_FOLDER="true">Other Bookmarks</H3>
    <DL><p>
        <DT><A HREF="https://unfiled.example/">Unfiled one</A>
    </DL><p>
</DL>
)";

// Every bookmark as "root guid/folder/... -> URL", straight from Firefox's tables.
const char* kSql =
    "WITH RECURSIVE t(id, path, root) AS ("
    " SELECT id, '', guid FROM moz_bookmarks WHERE parent = 1 AND guid IN"
    "  ('menu________','toolbar_____','unfiled_____','mobile______')"
    " UNION ALL SELECT b.id, t.path || '/' || b.title, t.root FROM moz_bookmarks b JOIN t ON b.parent = t.id"
    "  WHERE b.type = 2)"
    " SELECT t.root || t.path || ' -> ' || p.url FROM moz_bookmarks b JOIN t ON b.parent = t.id"
    " JOIN moz_places p ON p.id = b.fk WHERE b.type = 1 AND p.url NOT LIKE 'place:%';";

// The fixture is skipped unless both firefox-esr and sqlite3 are found. SetUp writes a page
// template that closes its window after CLOSE_MS milliseconds, plus a home folder for the browser.
class FirefoxTest : public ScratchTest {
protected:
    void SetUp() override {
        ScratchTest::SetUp();
        if (!HaveTool("firefox-esr") || !HaveTool("sqlite3"))
            GTEST_SKIP() << "firefox-esr or sqlite3 is not installed (scripts/setup installs them)";
        WriteFile(Root / "close.html",
                  "<html><body><script>setTimeout(function(){window.close()}, CLOSE_MS)</script></body></html>");
        fs::create_directories(Root / "home");
    }

    // prefs.js asks Firefox to import bookmarks.html into the new profile. Each profile gets its
    // own close.html with the delay filled in, and the tests rely on that window closing to end
    // the browser run.
    fs::path MakeProfile(const std::string& name, const std::string& html, int closeMs) {
        const fs::path p = Root / name;
        WriteFile(p / "bookmarks.html", html);
        WriteFile(p / "prefs.js", "user_pref(\"browser.places.importBookmarksHTML\", true);\n");
        // No connection and no DNS look-up from the test browser.
        WriteFile(p / "user.js", FirefoxOfflineUserJs());
        std::string page = ReadFile(Root / "close.html");
        // 8 is the length of "CLOSE_MS". The template holds it once, so e.g. 3000 turns it into
        // setTimeout(..., 3000).
        page.replace(page.find("CLOSE_MS"), 8, std::to_string(closeMs));
        WriteFile(p / "close.html", page);
        return p;
    }

    std::string FirefoxCommand(const fs::path& profile) {
        // --no-remote keeps the run from handing off to another Firefox instance. timeout 45
        // bounds a run that never closes. Output goes to "<profile>.log" next to the profile,
        // which the assertions print on failure.
        return "HOME=" + Quote((Root / "home").string()) + " timeout 45 firefox-esr --headless --no-remote --profile " +
               Quote(profile.string()) + " " + Quote("file://" + (profile / "close.html").string()) +
               " >" + Quote((profile.parent_path() / (profile.filename().string() + ".log")).string()) + " 2>&1";
    }

    Lines SqlLines(const fs::path& profile) {
        // The immutable=1 URI parameter makes sqlite3 open the file without locking. Each
        // non-empty output line becomes one set entry.
        RunResult r = Sh("sqlite3 " + Quote("file:" + (profile / "places.sqlite").string() + "?immutable=1") + " " +
                         Quote(kSql));
        EXPECT_EQ(r.Status, 0) << r.Output;
        Lines lines;
        size_t pos = 0;
        // Splits on '\n', and a last line without a newline runs to the end. For "a\nb\n": pos 0
        // gives "a", pos 2 gives "b", then pos 4 equals the size and the loop stops.
        while (pos < r.Output.size()) {
            size_t eol = r.Output.find('\n', pos);
            if (eol == std::string::npos) eol = r.Output.size();
            if (eol > pos) lines.insert(r.Output.substr(pos, eol - pos));
            pos = eol + 1;
        }
        return lines;
    }
};

}  // namespace

TEST_F(FirefoxTest, FirefoxWritesOurImportReadsOurExportGoesBack) {
    const fs::path a = MakeProfile("a", kBookmarks, 3000);
    RunResult run = Sh(FirefoxCommand(a));
    ASSERT_EQ(run.Status, 0) << ReadFile(Root / "a.log");
    // Rows carry the root guid and folder path but no link titles, so the two "Same" links differ
    // only by URL. The &amp; appears decoded in the URL.
    const Lines expectedSql = {
        "menu________ -> https://menu.example/",
        "menu________/Reading -> https://lwn.net/?a=1&b=2",
        "menu________/Reading/Deeper -> https://deep.example/%C3%A9",
        "toolbar_____ -> https://www.debian.org/",
        "toolbar_____ -> https://same.example/1",
        "toolbar_____ -> https://same.example/2",
        "unfiled_____ -> https://unfiled.example/",
    };
    ASSERT_EQ(SqlLines(a), expectedSql) << "Firefox's own import of bookmarks.html";

    RunResult r = Cli("import --from firefox --profile " + Quote(a.string()) + " --into " +
                      Quote((Root / "fav").string()));
    ASSERT_EQ(r.Status, 0) << r.Output;
    // All seven are written. The second "Same" title gets " (2)" so it does not overwrite the
    // first shortcut.
    EXPECT_TRUE(Contains(r.Output, "7 bookmarks: 7 written")) << r.Output;
    EXPECT_EQ(DiskLines(Root / "fav"),
              (Lines{"Bookmarks Menu/Menu entry.url -> https://menu.example/",
                     "Bookmarks Menu/Reading/LWN & more.url -> https://lwn.net/?a=1&b=2",
                     "Bookmarks Menu/Reading/Deeper/Ünïcödé ✓.url -> https://deep.example/%C3%A9",
                     "Bookmarks Toolbar/Debian.url -> https://www.debian.org/",
                     "Bookmarks Toolbar/Same.url -> https://same.example/1",
                     "Bookmarks Toolbar/Same (2).url -> https://same.example/2",
                     "Other Bookmarks/Unfiled one.url -> https://unfiled.example/"}));

    r = Cli("export " + Quote((Root / "export.html").string()) + " --from " + Quote((Root / "fav").string()));
    ASSERT_EQ(r.Status, 0) << r.Output;

    // Firefox imports our export into a fresh profile; while it runs (and
    // holds places.sqlite under its lock, the newest rows in the -wal) we
    // read the database and must not change a byte of it.
    const fs::path b = MakeProfile("b", ReadFile(Root / "export.html"), 9000);
    // The command string is built before fork, so the child does nothing but exec it, exiting 127
    // if exec fails.
    const std::string cmd = FirefoxCommand(b);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    const fs::path places = b / "places.sqlite";
    bool sawAll = false, identical = false;
    // Polls every 200 ms for at most 60 rounds (about 12 s), longer than the 9000 ms close delay,
    // and stops early once both checks have held.
    for (int i = 0; i < 60 && !(sawAll && identical); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        // Firefox's lock is a symbolic link to "host:+pid" (dangling).
        if (!fs::exists(places) || !fs::is_symlink(b / "lock")) continue;
        // The file is hashed before our read and again after it, to show that reading did not
        // write to places.sqlite.
        const std::string before = testsupport::Sha256Hex(ReadFile(places));
        try {
            auto tree = corvaline::bookmarks::ReadFirefoxPlaces(places.string());
            // 7 is the number of links in kBookmarks. Until the import finishes, fewer may be
            // visible.
            if (corvaline::bookmarks::CountBookmarks(tree) == 7) sawAll = true;
        } catch (const corvaline::bookmarks::EBookmarkError&) {
            continue;  // the browser is still creating the database
        }
        // A hash change can also come from Firefox writing between the two hashes. Then identical
        // stays false and the next round tries again.
        if (sawAll && testsupport::Sha256Hex(ReadFile(places)) == before) identical = true;
    }
    int status = 0;
    // The child is reaped here, and its exit status is checked only after both polling results are
    // reported.
    waitpid(pid, &status, 0);
    EXPECT_TRUE(sawAll) << "our import saw the bookmarks while Firefox ran";
    EXPECT_TRUE(identical) << "places.sqlite unchanged across our read";
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << ReadFile(Root / "b.log");
    // Firefox's import of our export must give exactly the rows of its import of the original
    // file.
    EXPECT_EQ(SqlLines(b), expectedSql) << "Firefox's import of our export";
}
