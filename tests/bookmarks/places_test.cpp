// Firefox's places.sqlite: read while the browser's connection holds it,
// newest rows in the -wal included, without changing a byte of it.
#include "bookmarks/FirefoxPlaces.h"
#include "bookmarks_fixture.h"
#include "support/sha256.h"

using namespace corvaline::bookmarks;
using namespace bmtest;
using Lines = std::set<std::string>;

namespace {

// A missing file gets a fixed marker instead of a hash, so before/after comparisons also work for
// side files that may not exist.
std::string Digest(const fs::path& p) {
    std::error_code ec;
    if (!fs::exists(p, ec)) return "(missing)";
    return testsupport::Sha256Hex(ReadFile(p));
}

class PlacesTest : public ScratchTest {
protected:
    fs::path Db;
    fs::path Tmp;
    std::string SavedTmp;
    // TMPDIR is pointed into the scratch folder so any private copy the reader makes lands where
    // the tests can check that it was removed; the previous value is kept for TearDown.
    void SetUp() override {
        ScratchTest::SetUp();
        Db = Root / "places.sqlite";
        Tmp = Root / "tmp";
        fs::create_directories(Tmp);
        if (const char* t = getenv("TMPDIR")) SavedTmp = t;
        setenv("TMPDIR", Tmp.c_str(), 1);
    }
    void TearDown() override {
        // With no saved value the variable is unset, so a later test does not inherit the scratch
        // path.
        if (SavedTmp.empty()) unsetenv("TMPDIR");
        else setenv("TMPDIR", SavedTmp.c_str(), 1);
        ScratchTest::TearDown();
    }
    // As kExpected shows, links under parent 3 come out below Bookmarks Toolbar and those under 2
    // below Bookmarks Menu, while the folder and link under 4 yield no line; the "NULL" link is
    // expected back as "page title".
    void Fill(Places& p) {
        p.Link(3, "Debian", "https://www.debian.org/", 1600000000123456LL);
        int64_t news = p.Folder(3, "News");
        p.Link(news, "LWN", "https://lwn.net/");
        p.Separator(news);
        p.Link(news, "NULL", "https://untitled.example/");  // title from moz_places
        p.Link(2, "Recent", "place:sort=8&maxResults=10");
        p.Link(2, "Menu entry", "https://menu.example/");
        int64_t tag = p.Folder(4, "a tag");
        p.Link(tag, "", "https://tagged.example/");
    }
};

// No line stands for the separator or the tagged bookmark.
const Lines kExpected = {
    "Bookmarks Toolbar/Debian -> https://www.debian.org/",
    "Bookmarks Toolbar/News/LWN -> https://lwn.net/",
    "Bookmarks Toolbar/News/page title -> https://untitled.example/",
    "Bookmarks Menu/Menu entry -> https://menu.example/",
    "Bookmarks Menu/Recent -> place:sort=8&maxResults=10",  // a saved query is kept
};

}  // namespace

TEST_F(PlacesTest, ClosedDatabaseReadImmutableAndUntouched) {
    {
        // The block closes the writer before the read, so the database is a plain closed file.
        Places p(Db);
        Fill(p);
    }
    const std::string before = Digest(Db);
    TBookmarkNode root = ReadFirefoxPlaces(Db.string());
    EXPECT_EQ(TreeLines(root), kExpected);
    // Every root in Firefox's order, empty ones too, each with its role;
    // the tags root is no folder of bookmarks.
    ASSERT_EQ(root.Children.size(), 4u);
    std::vector<std::string> roles;
    for (const auto& c : root.Children) roles.push_back(c.Root);
    // The tags root is left out, so only these four remain, in this order.
    EXPECT_EQ(roles, (std::vector<std::string>{"menu", "toolbar", "unfiled", "mobile"}));
    const TBookmarkNode& bar = root.Children[1];
    EXPECT_EQ(bar.Title, "Bookmarks Toolbar");
    EXPECT_TRUE(bar.IsToolbar);
    // 1600000000123456 microseconds becomes 1600000000 seconds; the fraction is dropped.
    EXPECT_EQ(bar.Children[0].DateAdded, 1600000000);
    // The separator between the News folder's two bookmarks stays there.
    ASSERT_EQ(bar.Children[1].Children.size(), 3u);
    EXPECT_TRUE(bar.Children[1].Children[1].IsSeparator);
    EXPECT_EQ(Digest(Db), before);
    // Reading creates no journal files next to the database and leaves no copy behind.
    for (const char* side : {"-wal", "-shm", "-journal"}) EXPECT_FALSE(fs::exists(Db.string() + side)) << side;
    EXPECT_TRUE(fs::is_empty(Tmp));
}

TEST_F(PlacesTest, FolderThatIsItsOwnAncestorEndsWithWhatIsReachable) {
    {
        Places p(Db);
        Fill(p);
        // The root hangs below one of its descendants; another folder is its own parent.
        p.Exec("UPDATE moz_bookmarks SET parent = (SELECT id FROM moz_bookmarks WHERE title = 'News') WHERE id = 1");
        int64_t self = p.Folder(3, "Self");
        p.Link(self, "In self", "https://self.example/");
        // "Self" is its own parent, so it and "In self" can no longer be reached; the read must
        // still end and return exactly kExpected.
        p.Exec("UPDATE moz_bookmarks SET parent = id WHERE id = " + std::to_string(self));
    }
    EXPECT_EQ(TreeLines(ReadFirefoxPlaces(Db.string())), kExpected);
}

TEST_F(PlacesTest, WalHeldByAnotherConnectionIsReadFromAPrivateCopy) {
    // The browser's way: WAL, an exclusive lock for its whole run, and the
    // newest rows only in the -wal until a checkpoint.
    Places p(Db, true);
    // With automatic checkpoints off and an exclusive lock, the newest rows stay only in the -wal
    // and other connections are shut out.
    p.Exec("PRAGMA wal_autocheckpoint=0");
    p.Exec("PRAGMA locking_mode=EXCLUSIVE");
    Fill(p);
    p.Link(5, "Only in the wal", "https://wal.example/");
    ASSERT_TRUE(fs::exists(Db.string() + "-wal"));
    ASSERT_GT(fs::file_size(Db.string() + "-wal"), 0u);

    // What a plain reader meets: the lock, or (immutable) stale rows.
    {
        sqlite3* other = nullptr;
        ASSERT_EQ(sqlite3_open_v2(Db.c_str(), &other, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
        // A plain read-only connection fails on the lock.
        EXPECT_NE(sqlite3_exec(other, "SELECT count(*) FROM moz_bookmarks", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(other);
    }

    const std::string dbBefore = Digest(Db), walBefore = Digest(Db.string() + "-wal"),
                      shmBefore = Digest(Db.string() + "-shm");
    // The reader still returns the row that exists only in the -wal, and none of the three files
    // changes.
    TBookmarkNode root = ReadFirefoxPlaces(Db.string());
    Lines expected = kExpected;
    expected.insert("Other Bookmarks/Only in the wal -> https://wal.example/");
    EXPECT_EQ(TreeLines(root), expected);
    EXPECT_EQ(Digest(Db), dbBefore);
    EXPECT_EQ(Digest(Db.string() + "-wal"), walBefore);
    EXPECT_EQ(Digest(Db.string() + "-shm"), shmBefore);
    EXPECT_TRUE(fs::is_empty(Tmp)) << "the private copy is removed";

    // The writer goes on undisturbed.
    p.Link(5, "After our read", "https://after.example/");
    // A second read after the writer's new row sees it, so the first read neither took nor broke
    // the writer's lock.
    EXPECT_EQ(TreeLines(ReadFirefoxPlaces(Db.string())).count("Other Bookmarks/After our read -> https://after.example/"), 1u);
}

TEST_F(PlacesTest, DamagedOrForeignDatabasesAreClearErrors) {
    struct Case {
        std::string Name, Content, Expect;
    };
    std::string foreign;
    {
        sqlite3* db = nullptr;
        // A valid SQLite file without Firefox's tables.
        sqlite3_open((Root / "foreign.sqlite").c_str(), &db);
        sqlite3_exec(db, "CREATE TABLE t(x)", nullptr, nullptr, nullptr);
        sqlite3_close(db);
        foreign = ReadFile(Root / "foreign.sqlite");
    }
    std::string truncated;
    {
        Places p(Root / "full.sqlite");
        p.Exec("BEGIN");
        // One transaction of 300 links makes the file several pages long, so cutting it in half
        // leaves a damaged database.
        for (int i = 0; i < 300; ++i) p.Link(3, "n" + std::to_string(i), "https://x/" + std::to_string(i));
        p.Exec("COMMIT");
    }
    truncated = ReadFile(Root / "full.sqlite");
    truncated.resize(truncated.size() / 2);
    const Case cases[] = {
        {"garbage.sqlite", std::string(4096, 'x'), "not a Firefox bookmarks database"},
        {"foreign.sqlite", foreign, "not a Firefox bookmarks database"},
        {"truncated.sqlite", truncated, "damaged"},
    };
    for (const Case& c : cases) {
        WriteFile(Root / c.Name, c.Content);
        try {
            ReadFirefoxPlaces((Root / c.Name).string());
            ADD_FAILURE() << c.Name;
        } catch (const EBookmarkError& e) {
            // The message must name both the kind of problem and the file.
            EXPECT_NE(std::string(e.what()).find(c.Expect), std::string::npos) << c.Name << ": " << e.what();
            EXPECT_NE(std::string(e.what()).find(c.Name), std::string::npos) << e.what();
        }
        // A failed read leaves the file byte for byte as it was.
        EXPECT_EQ(ReadFile(Root / c.Name), c.Content) << c.Name;
    }
    EXPECT_THROW(ReadFirefoxPlaces((Root / "missing.sqlite").string()), EBookmarkError);
}
