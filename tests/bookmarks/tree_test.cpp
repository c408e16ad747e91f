// The Favorites tree on disk: names, duplicates, dates, and a target
// folder with planted links.
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <chrono>
#include <thread>

#include "bookmarks/FavoritesTree.h"
#include "bookmarks/NetscapeHtml.h"
#include "bookmarks_fixture.h"

using namespace corvaline::bookmarks;
using namespace bmtest;
using Lines = std::set<std::string>;

namespace {

// Builds the tree whose expected files are listed in kSampleLines: a colon in a title becomes an
// underscore, and names that clash ignoring case get the next free number ("same" becomes "same
// (3)"). A link repeating an earlier URL under a taken name is kept as "Same (4)". An empty title
// takes the URL's host, and "CON" becomes "CON_".
TBookmarkNode Sample() {
    TBookmarkNode root = TBookmarkNode::Folder("");
    TBookmarkNode f = TBookmarkNode::Folder("Folder: one");
    f.Children.push_back(TBookmarkNode::Link("Same", "https://one.example/", 1500000000));
    f.Children.push_back(TBookmarkNode::Link("Same", "https://two.example/", 1500000001));
    f.Children.push_back(TBookmarkNode::Link("same", "https://three.example/"));  // Windows sees one name
    f.Children.push_back(TBookmarkNode::Link("Same", "https://one.example/"));     // the first once more: kept
    f.Children.push_back(TBookmarkNode::Link("", "https://www.host.example/path"));
    f.Children.push_back(TBookmarkNode::Link("CON", "https://con.example/"));
    root.Children.push_back(f);
    // Clashes with "Folder: one" ignoring case, so its folder is numbered "folder_ ONE (2)" rather
    // than merged with the first.
    root.Children.push_back(TBookmarkNode::Folder("folder: ONE"));  // a twin: kept apart
    root.Children.back().Children.push_back(TBookmarkNode::Link("x", "https://x.example/"));
    return root;
}

// A set, so only the path and URL pairs are compared, not their order. Numbering follows the
// tree's order: "Same", "Same (2)", "same (3)", then the fourth link takes "Same (4)".
const Lines kSampleLines = {
    "Folder_ one/Same.url -> https://one.example/",
    "Folder_ one/Same (2).url -> https://two.example/",
    "Folder_ one/same (3).url -> https://three.example/",
    "Folder_ one/www.host.example.url -> https://www.host.example/path",
    "Folder_ one/Same (4).url -> https://one.example/",
    "Folder_ one/CON_.url -> https://con.example/",
    "folder_ ONE (2)/x.url -> https://x.example/",
};

}  // namespace

// Writes the same tree three ways: fresh (all 7 written), again (all 7 counted as already present,
// disk unchanged), and with one new URL under a taken name.
TEST_F(ScratchTest, WriterNumbersDuplicatesAndImportingTwiceAddsNothing) {
    const fs::path fav = Root / "Favorites";
    TWriteReport first = WriteFavoritesTree(Sample(), fav.string());
    EXPECT_EQ(first.Written, 7u);
    EXPECT_EQ(first.AlreadyPresent, 0u);
    EXPECT_EQ(first.Failed, 0u);
    EXPECT_EQ(DiskLines(fav), kSampleLines);
    // Windows's two lines first; the tree's keys follow in a section of their own.
    EXPECT_EQ(ReadFile(fav / "Folder_ one" / "Same.url").rfind("[InternetShortcut]\r\nURL=https://one.example/\r\n[Bookmark]\r\n", 0), 0u);
    struct stat st;
    ASSERT_EQ(stat((fav / "Folder_ one" / "Same (2).url").c_str(), &st), 0);
    // The file's modification time carries the link's DateAdded.
    EXPECT_EQ(st.st_mtime, 1500000001);

    TWriteReport second = WriteFavoritesTree(Sample(), fav.string());
    EXPECT_EQ(second.Written, 0u);
    EXPECT_EQ(second.AlreadyPresent, 7u);
    EXPECT_EQ(DiskLines(fav), kSampleLines);

    // A bookmark renamed in the browser is a new file; one whose name is
    // taken by another URL gets the next free number.
    TBookmarkNode more = TBookmarkNode::Folder("");
    more.Children.push_back(TBookmarkNode::Folder("Folder: one"));
    more.Children[0].Children.push_back(TBookmarkNode::Link("Same", "https://four.example/"));
    TWriteReport third = WriteFavoritesTree(more, fav.string());
    EXPECT_EQ(third.Written, 1u);
    // Number 5, because "Same", "Same (2)", "same (3)" and "Same (4)" already hold other URLs.
    EXPECT_TRUE(fs::exists(fav / "Folder_ one" / "Same (5).url"));
}

TEST_F(ScratchTest, WriterNumbersNamesThatClashOnWindowsOrMacOs) {
    // One title spelt in two byte forms, as the names say: precomposed and decomposed.
    const std::string cafeNfc = "Caf\xC3\xA9", cafeNfd = "Cafe\xCC\x81";
    TBookmarkNode root = TBookmarkNode::Folder("");
    // The two folder titles differ only in the case of a non-ASCII letter. The expected lines
    // below show that the second folder gets "(2)".
    for (const char* t : {"\xC3\x84pfel", "\xC3\xA4pfel"}) {  // Äpfel / äpfel
        root.Children.push_back(TBookmarkNode::Folder(t));
        root.Children.back().Children.push_back(TBookmarkNode::Link("same", "https://same.example/"));
    }
    root.Children.push_back(TBookmarkNode::Link(cafeNfc, "https://nfc.example/"));
    root.Children.push_back(TBookmarkNode::Link(cafeNfd, "https://nfd.example/"));
    root.Children.push_back(TBookmarkNode::Link("two  spaces", "https://spaces.example/"));
    const fs::path fav = Root / "Favorites";
    // The second run must find all five files present and write nothing, so the numbering has to
    // come out the same each time.
    for (int run = 0; run < 2; ++run) {
        TWriteReport r = WriteFavoritesTree(root, fav.string());
        EXPECT_EQ(r.Written, run == 0 ? 5u : 0u);
        EXPECT_EQ(r.AlreadyPresent, run == 0 ? 0u : 5u);
        EXPECT_EQ(DiskLines(fav), (Lines{"\xC3\x84pfel/same.url -> https://same.example/",
                                         "\xC3\xA4pfel (2)/same.url -> https://same.example/",
                                         cafeNfc + ".url -> https://nfc.example/",
                                         cafeNfd + " (2).url -> https://nfd.example/",
                                         "two  spaces.url -> https://spaces.example/"}));
    }
}

// Each level adds a 300-byte folder name, so deep levels cannot fit. The writer must refuse those
// links and report them rather than create paths of PATH_MAX or more.
TEST_F(ScratchTest, WriterKeepsEveryPathWithinPathMax) {
    // 20 nested folders of 300-character titles: far beyond PATH_MAX.
    TBookmarkNode root = TBookmarkNode::Folder("");
    TBookmarkNode* n = &root;
    for (int i = 0; i < 20; ++i) {
        n->Children.push_back(TBookmarkNode::Folder(std::string(300, static_cast<char>('a' + i))));
        n = &n->Children.back();
        // One link per level, 20 in all, so every link is either written or failed.
        n->Children.push_back(TBookmarkNode::Link(std::string(300, 'x'), "https://level" + std::to_string(i) + "/"));
    }
    const fs::path fav = Root / "Favorites";
    TWriteReport r = WriteFavoritesTree(root, fav.string());
    EXPECT_EQ(r.Written + r.Failed, 20u);
    EXPECT_GT(r.Written, 10u);
    EXPECT_GT(r.Failed, 0u);
    ASSERT_FALSE(r.Errors.empty());
    // The error text names the 4095-byte limit, one less than a PATH_MAX of 4096, which leaves
    // room for the terminating NUL.
    EXPECT_NE(r.Errors[0].find("longer than 4095 bytes"), std::string::npos) << r.Errors[0];
    size_t files = 0;
    for (auto& e : fs::recursive_directory_iterator(fav)) {
        EXPECT_LT(fs::absolute(e.path()).string().size(), size_t{PATH_MAX}) << e.path();
        files += e.is_regular_file();
    }
    // Regular files on disk match Written exactly, so a refused link leaves no partial file
    // behind.
    EXPECT_EQ(files, r.Written);
    // Everything written reads back: the tree holds nothing a reader cannot open.
    TReadReport read;
    ReadFavoritesTree(fav.string(), &read);
    // Whatever the writer produced must be readable: every file is read and none is skipped.
    EXPECT_EQ(read.Read, r.Written);
    EXPECT_EQ(read.Skipped, 0u);
}

TEST_F(ScratchTest, UrlsUpToTheSharedLimitAreWrittenAndReadBackLongerOnesRefused) {
    // The 16-byte "data:text/plain," prefix plus 70014 letters makes a URL of exactly 70030 bytes.
    const std::string data = "data:text/plain," + std::string(70030 - 16, 'A');  // Chromium wrote such a one
    const std::string longest = "https://a/" + std::string(kMaxUrlBytes - 10, 'b');
    TBookmarkNode root = TBookmarkNode::Folder("");
    root.Children.push_back(TBookmarkNode::Link("data", data));
    root.Children.push_back(TBookmarkNode::Link("longest", longest));
    root.Children.push_back(TBookmarkNode::Link("too long", longest + "c"));
    const fs::path fav = Root / "Favorites";
    TWriteReport w = WriteFavoritesTree(root, fav.string());
    EXPECT_EQ(w.Written, 2u);
    EXPECT_EQ(w.Failed, 1u);
    ASSERT_EQ(w.Errors.size(), 1u);
    // The error names the file and the length. 2097153 is kMaxUrlBytes + 1, so the limit these
    // expectations assume is 2097152 bytes.
    EXPECT_NE(w.Errors[0].find("too long.url: the URL is 2097153 bytes long"), std::string::npos) << w.Errors[0];
    TReadReport r;
    TBookmarkNode tree = ReadFavoritesTree(fav.string(), &r);
    EXPECT_EQ(r.Read, 2u);
    EXPECT_EQ(r.Skipped, 0u);
    EXPECT_EQ(TreeLines(tree), (Lines{"data -> " + data, "longest -> " + longest}));
    // A second import finds both: nothing is added.
    EXPECT_EQ(WriteFavoritesTree(root, fav.string()).AlreadyPresent, 2u);
}

TEST_F(ScratchTest, SecondWriterIntoOneFolderWaitsForTheFirst) {
    const fs::path fav = Root / "Favorites";
    fs::create_directories(fav);
    // An exclusive flock on the Favorites directory stands for an import already running, as the
    // writer's own lock would.
    int held = open(fav.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0);  // another import in progress
    std::atomic<bool> waited{false};
    TWriteReport second;
    // The third argument is called when the writer starts waiting. The polling loop below never
    // ends unless it is called while the lock is still held.
    std::thread t([&] { second = WriteFavoritesTree(Sample(), fav.string(), [&] { waited = true; }); });
    while (!waited) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(fs::is_empty(fav));  // nothing written while the lock is held
    // The first import writes the tree, then lets go.
    WriteFavoritesTree(Sample(), (Root / "elsewhere").string());
    fs::copy(Root / "elsewhere", fav, fs::copy_options::recursive);
    // Closing the only descriptor releases the flock; the waiting writer then goes on and must see
    // the copied files.
    close(held);
    t.join();
    EXPECT_EQ(second.Written, 0u);
    // All 7 are counted as present, so the writer looks at the folder after it gets the lock, not
    // before.
    EXPECT_EQ(second.AlreadyPresent, 7u);
    EXPECT_EQ(DiskLines(fav), kSampleLines);
}

// Plants a directory symlink and two file symlinks, one of them dangling, under names the writer
// would use. Each must be treated as a taken name and left alone.
TEST_F(ScratchTest, WriterNeverFollowsLinksPlantedInTheTarget) {
    const fs::path fav = Root / "Favorites", outside = Root / "outside";
    fs::create_directories(fav);
    fs::create_directories(outside);
    WriteFile(outside / "victim", "keep me");
    fs::create_directory_symlink(outside, fav / "Folder_ one");     // a folder name
    fs::create_symlink(outside / "victim", fav / "Top.url");        // a file name
    fs::create_symlink(outside / "absent", fav / "Dangling.url");  // would create a file outside
    TBookmarkNode root = Sample();
    root.Children.push_back(TBookmarkNode::Link("Top", "https://top.example/"));
    root.Children.push_back(TBookmarkNode::Link("Dangling", "https://dangling.example/"));
    TWriteReport r = WriteFavoritesTree(root, fav.string());
    EXPECT_EQ(r.Failed, 0u);
    EXPECT_EQ(ReadFile(outside / "victim"), "keep me");
    EXPECT_FALSE(fs::exists(outside / "absent"));
    // The outside folder still holds just "victim": nothing was created through the dangling link.
    EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
    EXPECT_TRUE(fs::is_symlink(fav / "Top.url"));
    EXPECT_EQ(ReadFile(fav / "Top (2).url").rfind("[InternetShortcut]\r\nURL=https://top.example/\r\n", 0), 0u);
    EXPECT_TRUE(fs::exists(fav / "Dangling (2).url"));
    EXPECT_TRUE(fs::is_directory(fav / "Folder_ one (2)"));
    // "(3)" because the planted link still holds "Folder_ one" and the real folder took "Folder_
    // one (2)", which clashes with the twin ignoring case.
    EXPECT_TRUE(fs::exists(fav / "folder_ ONE (3)" / "x.url"));
    EXPECT_TRUE(fs::exists(fav / "Folder_ one (2)" / "Same (2).url"));
    // No temporary files are left behind.
    for (auto& e : fs::recursive_directory_iterator(fav, fs::directory_options::none))
        EXPECT_EQ(e.path().filename().string().find(".~corvaline"), std::string::npos) << e.path();
}

TEST_F(ScratchTest, WriterReportsWhatItCouldNotWrite) {
    TBookmarkNode root = TBookmarkNode::Folder("");
    TBookmarkNode* n = &root;
    // Nests five folders beyond kMaxFolderDepth so that the two links at the bottom are too deep.
    for (int i = 0; i < kMaxFolderDepth + 5; ++i) {
        n->Children.push_back(TBookmarkNode::Folder("d"));
        n = &n->Children.back();
    }
    n->Children.push_back(TBookmarkNode::Link("deep", "https://deep/"));
    n->Children.push_back(TBookmarkNode::Link("deeper", "https://deeper/"));
    root.Children.push_back(TBookmarkNode::Link("shallow", "https://shallow/"));
    TWriteReport r = WriteFavoritesTree(root, (Root / "fav").string());
    EXPECT_EQ(r.Written, 1u);
    EXPECT_EQ(r.Failed, 2u);
    ASSERT_EQ(r.Errors.size(), 1u);
    // Both links too deep give one error with a count, not an error each, while the shallow link
    // is still written.
    EXPECT_NE(r.Errors[0].find("nested too deeply, 2 bookmarks left out"), std::string::npos) << r.Errors[0];

    WriteFile(Root / "file", "x");
    // A target that exists as a regular file fails the whole call with an exception instead of a
    // report.
    EXPECT_THROW(WriteFavoritesTree(root, (Root / "file").string()), EBookmarkError);
}

// The reader takes only shortcut files with an [InternetShortcut] section. The ".URL" extension
// matches in any case, and LF line ends are accepted.
TEST_F(ScratchTest, ReaderTakesShortcutsOnlyAndRoundTripsThroughHtml) {
    const fs::path fav = Root / "Favorites";
    WriteFavoritesTree(Sample(), fav.string());
    WriteFile(fav / "Folder_ one" / "shell link.lnk", "L\0\0\0");
    WriteFile(fav / "notes.txt", "x");
    WriteFile(fav / "broken.url", "[Other]\r\nURL=https://no/\r\n");
    WriteFile(fav / "lower.URL", "[InternetShortcut]\nURL=https://lower/\n");
    fs::create_directories(Root / "elsewhere");
    WriteFile(Root / "elsewhere" / "secret.url", "[InternetShortcut]\r\nURL=https://secret/\r\n");
    // A directory symlink in the tree is skipped, not followed, so the shortcut it points to is
    // never read.
    fs::create_directory_symlink(Root / "elsewhere", fav / "linked");

    TReadReport report;
    TBookmarkNode tree = ReadFavoritesTree(fav.string(), &report);
    EXPECT_EQ(report.Read, 8u);
    // Read 8 is the 7 written shortcuts plus "lower.URL".
    EXPECT_EQ(report.Skipped, 4u);  // .lnk, .txt, the broken shortcut, the link
    ASSERT_EQ(report.Errors.size(), 1u);
    EXPECT_NE(report.Errors[0].find("broken.url"), std::string::npos);
    // The tree it was written from, titles and order included; the
    // shortcut added by hand follows.
    Lines expected = TreeLines(Sample());
    expected.insert("lower -> https://lower/");
    EXPECT_EQ(TreeLines(tree), expected);
    // The written folders come first in their written order, and the hand-added shortcut follows.
    ASSERT_EQ(tree.Children.size(), 3u);
    EXPECT_EQ(tree.Children[0].Title, "Folder: one");
    EXPECT_EQ(tree.Children[1].Title, "folder: ONE");
    EXPECT_EQ(tree.Children[2].Title, "lower");
    std::vector<std::string> titles;
    for (const auto& c : tree.Children[0].Children) titles.push_back(c.Title);
    // Titles come back from what the shortcuts store, not from file names: the empty title stays
    // empty instead of becoming the host name, and "Same" is not "Same (4)".
    EXPECT_EQ(titles, (std::vector<std::string>{"Same", "Same", "same", "Same", "", "CON"}));
    // bookmarks.html of the tree reads back as the same tree, dates included.
    TBookmarkNode again = ParseBookmarksHtml(FormatBookmarksHtml(tree));
    EXPECT_EQ(TreeLines(again), expected);
    EXPECT_EQ(again.Children[0].Children[0].Title, "Same");
    // The first link's DateAdded also survives the trip through bookmarks.html.
    EXPECT_EQ(again.Children[0].Children[0].DateAdded, 1500000000);

    EXPECT_THROW(ReadFavoritesTree((Root / "missing").string()), EBookmarkError);
}

TEST_F(ScratchTest, ReaderKeepsNamesThatDifferOnlyInCase) {
    const fs::path fav = Root / "Favorites";
    // Names here differ only in case, which this file system keeps apart; the reader returns all
    // four as separate entries.
    WriteFile(fav / "A.url", "[InternetShortcut]\nURL=https://upper/\n");
    WriteFile(fav / "a.url", "[InternetShortcut]\nURL=https://lower/\n");
    WriteFile(fav / "Work" / "x.url", "[InternetShortcut]\nURL=https://x/\n");
    WriteFile(fav / "work" / "y.url", "[InternetShortcut]\nURL=https://y/\n");
    TReadReport report;
    TBookmarkNode tree = ReadFavoritesTree(fav.string(), &report);
    EXPECT_EQ(report.Read, 4u);
    EXPECT_EQ(TreeLines(tree), (Lines{"A -> https://upper/", "a -> https://lower/", "Work/x -> https://x/",
                                      "work/y -> https://y/"}));
}

namespace {

// The whole tree as one string: order, separators, titles, roles, dates,
// tags and keywords.
std::string Dump(const TBookmarkNode& n, const std::string& pad = "") {
    // Comparing two Dumps compares every field the shortcuts must carry. Separators print as
    // "----", and each folder's children are indented two more spaces below it.
    std::string s;
    for (const auto& c : n.Children) {
        if (c.IsSeparator) {
            s += pad + "----\n";
            continue;
        }
        s += pad + (c.IsFolder ? "[" + c.Title + "]" : c.Title + " -> " + c.Url) + " " + c.Root + " " +
             std::to_string(c.DateAdded) + "/" + std::to_string(c.DateModified);
        for (const auto& t : c.Tags) s += " #" + t;
        if (!c.Keyword.empty()) s += " kw=" + c.Keyword;
        s += "\n";
        if (c.IsFolder) s += Dump(c, pad + "  ");
    }
    return s;
}

// Six links, two separators and two root folders with roles. The toolbar's children are out of
// alphabetical order, so the test checks that order is kept, not sorted.
TBookmarkNode Browserish() {
    TBookmarkNode root = TBookmarkNode::Folder("");
    TBookmarkNode menu = TBookmarkNode::Folder("Bookmarks Menu");
    menu.Root = "menu";
    menu.DateAdded = 1500000000;
    menu.DateModified = 1500000100;
    // The slash and colon are replaced with underscores on disk, giving "a_b_ 100%.url", as the
    // rename below relies on.
    TBookmarkNode a = TBookmarkNode::Link("a/b: 100%", "https://a.example/", 1500000201);
    a.DateModified = 1500000202;
    // A tag holding a comma must come back as one tag, not two.
    a.Tags = {"x", "y,z"};
    a.Keyword = "kw";
    menu.Children.push_back(a);
    menu.Children.push_back(TBookmarkNode::Separator());
    TBookmarkNode sub = TBookmarkNode::Folder("Zeta");  // sorts last by name, stands first here
    sub.DateAdded = 1500000300;
    sub.Children.push_back(TBookmarkNode::Link("s", "https://s.example/", 1500000301));
    menu.Children.push_back(sub);
    // Leading and doubled spaces in the title, and a non-http URL, must survive as they are.
    menu.Children.push_back(TBookmarkNode::Link("  two  spaces", "place:sort=8&maxResults=10", 1500000401));
    menu.Children.push_back(TBookmarkNode::Separator());
    TBookmarkNode bar = TBookmarkNode::Folder("Bookmarks Toolbar");
    bar.Root = "toolbar";
    bar.IsToolbar = true;
    bar.Children.push_back(TBookmarkNode::Link("z last", "https://z.example/", 1500000501));
    bar.Children.push_back(TBookmarkNode::Link("a first", "https://first.example/", 1500000502));
    bar.Children.push_back(TBookmarkNode::Link("m", "https://m.example/", 1500000503));
    root.Children = {menu, bar};
    return root;
}

}  // namespace

TEST_F(ScratchTest, ShortcutsCarryTheWholeTreeAndSurviveHandEdits) {
    const fs::path fav = Root / "Favorites";
    const TBookmarkNode tree = Browserish();
    ASSERT_EQ(WriteFavoritesTree(tree, fav.string()).Written, 6u);
    // Reading the freshly written folder back gives the same Dump: order, separators, roles,
    // dates, tags and keyword all round-trip.
    EXPECT_EQ(Dump(ReadFavoritesTree(fav.string())), Dump(tree));

    // Renamed by hand: keeps its place, tags and dates, takes the new name.
    // Deleted by hand: gone, nothing else moves. Added by hand: follows.
    fs::rename(fav / "Bookmarks Menu" / "a_b_ 100%.url", fav / "Bookmarks Menu" / "Renamed.url");
    fs::remove(fav / "Bookmarks Toolbar" / "a first.url");
    WriteFile(fav / "Bookmarks Toolbar" / "by hand.url", "[InternetShortcut]\r\nURL=https://hand/\r\n");
    TBookmarkNode edited = Browserish();
    edited.Children[0].Children[0].Title = "Renamed";
    auto& bar = edited.Children[1].Children;
    // Drops "a first" from the expected toolbar to match the file deleted on disk.
    bar.erase(bar.begin() + 1);
    std::string read = Dump(ReadFavoritesTree(fav.string()));
    // The hand-added line sits at toolbar depth, so it has two spaces of indent. It is cut out
    // from its start through its newline so the rest can be compared with the edited tree, which
    // lacks it.
    const size_t hand = read.find("  by hand -> https://hand/ ");
    ASSERT_NE(hand, std::string::npos) << read;
    read.erase(hand, read.find('\n', hand) + 1 - hand);
    EXPECT_EQ(read, Dump(edited));

    // An empty root keeps its role by its name; an empty folder of another
    // name is just a folder.
    fs::create_directories(fav / "Mobile Bookmarks");
    fs::create_directories(fav / "Mobile Bookmarks (old)");
    const TBookmarkNode again = ReadFavoritesTree(fav.string());
    std::map<std::string, std::string> roles;
    for (const auto& c : again.Children) roles[c.Title] = c.Root;
    EXPECT_EQ(roles, (std::map<std::string, std::string>{{"Bookmarks Menu", "menu"},
                                                         {"Bookmarks Toolbar", "toolbar"},
                                                         {"Mobile Bookmarks", "mobile"},
                                                         {"Mobile Bookmarks (old)", ""}}));
}
