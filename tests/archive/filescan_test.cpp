/*
 * Tests mask matching and file scanning in the archive core. MatchesMask is checked against a
 * table and against RefMatch, a plain recursive glob, on random inputs. qblAttrPasses,
 * CheckWildCard1 and CheckWildCard2 cover attribute filters and selection for delete and
 * extraction. The scanner tests build a temporary tree with TempTree and ScanTree and scan it
 * through RecordingScan. RecordingScan hooks the file-list callback and the root, folder and
 * finish events, and records the masks each root receives before handing them to TQblFileScan.
 * Each scan runs only after its spec, mask, attribute and recursion settings are made.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <cctype>
#include <map>
#include <random>
#include <set>

#include "archive/core/Qblfilescan.h"

using namespace corvaline;
namespace fs = std::filesystem;

// ------------------------------------------------------------------ masks

TEST(Masks, MatchTable) {
    // Rules the table pins down: "*." takes only names without a dot and "*.*" only names with
    // one. "?" needs one character, but right after "*" it is dropped, so "a*?" takes "a".
    // Brackets are literal. Slashes and backslashes are ordinary characters for "*" and "?". Case
    // folds for ASCII letters only. A mask ending in a dot takes a dotless name as if the dot were
    // there, so "noext." takes "noext".
    struct Case { const char* name; const char* mask; bool match; } cases[] = {
        {"News.URL", "*.url", true},     {"a.url.bak", "*.url", false},
        {"readme", "*.", true},          {"read.me", "*.", false},
        {"ab", "a?", true},              {"a", "a?", false},
        {"a", "a*?", true},              {"abc", "a*?", true},
        {"[x].txt", "[x].txt", true},    {"x.txt", "[x].txt", false},
        {"readme", "*.*", false},        {"read.me", "*.*", true},
        {"", "", true},                  {"x", "", false},
        {"", "*", true},                 {"Sub/Dir\\x.url", "*.url", true},
        {"a/c", "a?c", true},            {"ABC", "abc", true},
        {"\u00E9", "\u00C9", false} /* only ASCII letters fold */,
        {"abcabd", "*abd", true},        {"mississippi", "m*iss*ppi", true},
        {"mississippi", "*sip*", true},  {"mississippi", "*sup*", false},
        {"aaa", "a*a*a", true},          {"aa", "a*a*a", false},
        {"ab", "**a***b**", true},       {"abc", "ab", false},
        {"ab", "abc", false},            {"x.tar.gz", "*.gz", true},
        {"x.tar.gz", "*.tar", false},    {"noext", "noext.", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MatchesMask(c.name, c.mask), c.match) << c.name << " ~ " << c.mask;
}

namespace {
// Plain recursive glob with the same rules ("?" right after "*" dropped,
// ASCII case folded, ends-with-dot rule), as an independent reference.
bool RefMatch(const char* m, const char* n) {
    // An ended mask matches only an ended name.
    if (*m == 0) return *n == 0;
    if (*m == '*') {
        while (m[1] == '*' || m[1] == '?') ++m;
        // Tries the rest of the mask at every position of the name, the end included, so "*" can
        // take zero characters; e.g. "*abd" on "abcabd" fails at offsets 0 to 2 and matches at 3.
        for (const char* k = n;; ++k) {
            if (RefMatch(m + 1, k)) return true;
            if (*k == 0) return false;
        }
    }
    // A non-star mask character needs a name character to consume.
    if (*n == 0) return false;
    if (*m == '?' || std::toupper(*m) == std::toupper(*n)) return RefMatch(m + 1, n + 1);
    return false;
}
}  // namespace

TEST(Masks, AgreeWithAFullBacktrackingSearch) {
    std::mt19937 rng(1);
    const char alphabet[] = "aAb.*?";
    for (int round = 0; round < 20000; ++round) {
        std::string mask, name;
        // Masks are up to six characters from "aAb.*?". Names are up to seven from "a", "A", "b"
        // and sometimes "." (index 3 is reached only when rng() % 3 gives 2 and the one-in-four
        // flag adds 1), so names never hold a wildcard.
        for (size_t k = rng() % 7; k > 0; --k) mask += alphabet[rng() % 6];
        for (size_t k = rng() % 8; k > 0; --k) name += alphabet[rng() % 3 + (rng() % 4 == 0)];
        std::string n = name;
        // Applies the ends-with-dot rule on the reference side: a dotless name gets a dot when the
        // mask ends in one.
        if (!mask.empty() && mask.back() == '.' && n.find('.') == std::string::npos) n += '.';
        // ASSERT stops at the first disagreement and prints the name and mask that differ.
        ASSERT_EQ(MatchesMask(name, mask), RefMatch(mask.c_str(), n.c_str()))
            << name << " ~ " << mask;
    }
}

TEST(Masks, ManyStarsAreNotLimited) {
    std::string mask, name;
    // Forty "*a" pairs and a final "*" need at least forty "a"s, so 45 match and 39 do not,
    // whatever the number of stars.
    for (int i = 0; i < 40; ++i) mask += "*a";
    mask += "*";
    name.assign(45, 'a');
    EXPECT_TRUE(MatchesMask(name, mask));
    EXPECT_FALSE(MatchesMask(std::string(39, 'a'), mask));
}

TEST(Masks, AttributeFilterAndAttributeText) {
    // The default include set, written as Windows attribute bits.
    const uint32_t def = qblAttrsToWin({fsZeroAttr, fsReadOnly, fsArchive, fsCompressed,
                                        fsEncrypted});
    // Cases: 0 passes through the zero-attribute member. A file that is only hidden (0x02), or a
    // folder (0x10), passes once that bit is included. System 0x04 fails the default set. Adding
    // not-content-indexed 0x2000 lets hidden 0x2002 pass any include set, even 0, but an excluded
    // hidden bit still rejects it. Excluded read-only or hidden bits reject 0x21 and 0x22.
    struct Case { uint32_t attr, include, exclude; bool passes; } cases[] = {
        {0x20, def, 0, true},    {0x00, def, 0, true},   {0x80, def, 0, true},
        {0x02, def, 0, false} /* hidden only */,  {0x02, def | 0x02, 0, true},
        {0x10, def, 0, false},   {0x10, def | 0x10, 0, true},
        {0x2002, def, 0, true} /* not content-indexed passes any include set */,
        {0x2002, 0, 0, true},    {0x2002, def, 0x02, false},
        {0x4000, qblAttrsToWin({fsEncrypted}), 0, true},
        {0x21, def, qblAttrsToWin({fsReadOnly}), false},
        {0x22, def, qblAttrsToWin({fsHidden}), false},
        {0x04, def, 0, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(qblAttrPasses(c.attr, c.include, c.exclude), c.passes)
            << std::hex << c.attr << " " << c.include << " " << c.exclude;
    // Letters in the order A, D, H, R, S, with "-" for a clear bit: 0x37 sets archive, folder,
    // system, hidden and read-only; 0x21 sets only archive and read-only.
    EXPECT_EQ(GetFileAttrStr(0x37), "ADHRS");
    EXPECT_EQ(GetFileAttrStr(0x21), "A--R-");
    EXPECT_EQ(GetFileAttrStr(0), "-----");
}

TEST(Masks, DeleteSelection) {
    TStringList specs{"*.url", "Links/*"};
    TStringList excl{"*.bak"};
    TStringList noExcl;
    // A name is taken when a spec matches and no exclusion does. A null or empty exclusion list
    // excludes nothing, and an empty name is never taken.
    EXPECT_TRUE(CheckWildCard1("a.url", specs, nullptr));
    EXPECT_TRUE(CheckWildCard1("Links/x", specs, &noExcl));
    EXPECT_FALSE(CheckWildCard1("Links/x.bak", specs, &excl));
    EXPECT_FALSE(CheckWildCard1("", specs, nullptr));
    EXPECT_FALSE(CheckWildCard1("a.lnk", specs, nullptr));
    TStringList dotted{"*."};
    // A dotless name is tried again with a dot appended, which is how "*." takes it.
    EXPECT_TRUE(CheckWildCard1("README", dotted, nullptr)) << "tested as README.";
    TStringList starDot{"*.*"};
    // Unlike MatchesMask, where "*.*" rejects "readme", this selection takes a dotless name.
    EXPECT_TRUE(CheckWildCard1("README", starDot, nullptr));
}

TEST(Masks, ExtractionSelection) {
    // With recursion, a spec without a folder is tested against the name's last part; without
    // recursion, such a spec selects only top-level names. A spec with a folder matches that
    // folder in any case, and its "*" reaches deeper folders only when recursing. Empty names
    // select nothing, and so does the empty spec line.
    struct Case { const char* name; std::vector<std::string> specs; bool recurse, selected; } cases[] = {
        {"Links/News.url", {"*.url"}, true, true},           // reduced to News.url
        {"Links/News.url", {"*.url"}, false, false},         // other folder
        {"News.url", {"*.url"}, false, true},
        {"Links/News.url", {"links/*.URL"}, false, true},    // same folder, any case
        {"Links/Deep/a.url", {"Links/*.url"}, false, false},
        {"Links/Deep/a.url", {"Links/*.url"}, true, true},   // "*" spans folders
        {"LINKS/NEWS.URL", {"links/news.url"}, false, true}, // equal names
        {"README", {"*.*"}, true, true},                     // second try with dots
        {"", {"*"}, true, false},
        {"a.url", {"", "x*"}, true, false},
    };
    for (const auto& c : cases) {
        TStringList specs;
        for (const auto& s : c.specs) specs.Add(s);
        EXPECT_EQ(CheckWildCard2(c.name, specs, nullptr, c.recurse), c.selected)
            << c.name << " recurse=" << c.recurse;
    }
    TStringList specs{"README"};
    EXPECT_TRUE(CheckWildCard2("Docs/README", specs, nullptr, true));
    TStringList noDot{"READ*"};
    EXPECT_FALSE(CheckWildCard2("x/y", noDot, nullptr, true));
    // CheckWildCard2 changes the list it is given: a dotless spec is stored back with the dot its
    // second try added.
    EXPECT_EQ(noDot[0], "READ*.") << "the FileSpec line is written back with its dot";
    TStringList excl{"*.bak"};
    TStringList all{"*"};
    // An exclusion wins over the catch-all "*".
    EXPECT_FALSE(CheckWildCard2("a.bak", all, &excl, true));
}

// ---------------------------------------------------------------- scanner

namespace {

// Makes a fresh folder under /tmp with mkdtemp and removes it, with everything below, on
// destruction. Root ends in "/" so relative paths can be appended directly.
struct TempTree {
    std::string Root;
    TempTree() {
        char tmpl[] = "/tmp/cvscanXXXXXX";
        Root = std::string(mkdtemp(tmpl)) + "/";
    }
    ~TempTree() {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        fs::remove_all(Root, ec);
    }
    // Creates missing parent folders, then writes size bytes of "x", so each file's size is
    // exactly the given number.
    void File(const std::string& rel, size_t size = 1) const {
        fs::create_directories(fs::path(Root + rel).parent_path());
        std::ofstream(Root + rel) << std::string(size, 'x');
    }
};

// The tree most scanner tests walk.
struct ScanTree : TempTree {
    // Files get distinct sizes so sums show which were counted; two names start with a dot.
    // "Empty" has no entries, "loop" links back to the root, and "linkdir" is a second route into
    // Sub.
    ScanTree() {
        File("a.url", 10);
        File("b.lnk", 20);
        File("c.txt", 30);
        File("readme", 1);
        File(".hid.url", 1);
        File("Sub/d.url", 40);
        File("Sub/Deeper/e.lnk", 50);
        File(".hiddendir/f.url", 60);
        fs::create_directories(Root + "Empty");
        fs::create_directory_symlink(Root, Root + "loop");
        fs::create_directory_symlink(Root + "Sub", Root + "linkdir");
    }
};

// Records what a scan reports, and the masks each root is scanned with.
struct RecordingScan : TQblFileScan {
    // Each reported entry below Base: a file as its folder path plus name, a folder as its own
    // path, since for a folder entry the folder argument is the folder itself (hence "Sub/").
    std::vector<std::string> Found;  // path relative to the tree
    std::vector<std::string> Roots, Dirs;
    std::vector<std::vector<std::string>> Masks;
    std::string Base;
    bool Finished = false;

    explicit RecordingScan(const std::string& base) : Base(base) {
        SetUpdateFileListProc([this](const std::string& dir, const TSearchRec& sr) {
            std::string rel = dir.substr(Base.size());
            Found.push_back((sr.Attr & faDirectory) ? rel : rel + sr.Name);
        });
        OnRootDirChange = [this](TComponent*, const std::string& d) { Roots.push_back(d); };
        OnRecurseDir = [this](TComponent*, const std::string& d) {
            Dirs.push_back(d.substr(Base.size()));
        };
        OnFinished = [this](TComponent*, int32_t, int64_t) { Finished = true; };
    }
    // Records the mask texts each root receives, in root order, then runs the base scan so results
    // are unchanged.
    void DoScanMaskCollection(const std::string& root, uint32_t attributes,
                              const TMaskCollection& masks) override {
        std::vector<std::string> texts;
        for (int i = 0; i < masks.Count(); ++i) texts.push_back(masks.Items(i).Text);
        Masks.push_back(texts);
        TQblFileScan::DoScanMaskCollection(root, attributes, masks);
    }
    std::multiset<std::string> FoundSet() const { return {Found.begin(), Found.end()}; }
};

}  // namespace

TEST(FileScan, DuplicateSpecLinesScanEachFolderOnce) {
    ScanTree t;
    RecordingScan scan(t.Root);
    // The blank line is dropped and repeated lines merge, so the one root gets each mask once, in
    // first-seen order.
    scan.SetFileSpec({t.Root + "*.lnk", t.Root + "*.url", "  ", t.Root + "*.lnk", t.Root + "*.url"});
    scan.Scan();
    EXPECT_EQ(scan.Roots, std::vector<std::string>{t.Root});
    EXPECT_EQ(scan.Masks, (std::vector<std::vector<std::string>>{{"*.lnk", "*.url"}}));
    // Hidden files carry the archive bit like every regular file here, so
    // the default attributes take them; hidden folders are not entered;
    // links to folders are followed, except one back to a folder the walk
    // is in ("loop" leads to the root).
    EXPECT_EQ(scan.FoundSet(),
              (std::multiset<std::string>{"a.url", "b.lnk", ".hid.url", "Sub/d.url", "Sub/Deeper/e.lnk",
                                          "linkdir/d.url", "linkdir/Deeper/e.lnk"}));
    EXPECT_EQ(scan.FilesCount(), 7);
    // Sizes in that set: a.url 10, b.lnk 20, .hid.url 1, Sub/d.url 40, e.lnk 50, plus 40 and 50
    // again through linkdir, 211 in all.
    EXPECT_EQ(scan.FilesSize(), 10 + 20 + 1 + 40 + 50 + 40 + 50);
    EXPECT_TRUE(scan.Finished);
    // The spec list is empty once a scan has run.
    EXPECT_EQ(scan.FileSpec().Count(), 0);
}

TEST(FileScan, AWiderMaskReplacesANarrowerOneAndStarDotStarTakesAll) {
    ScanTree t;
    RecordingScan scan(t.Root);
    scan.SetFileSpec({t.Root + "*.txt", t.Root + "*", t.Root + "Sub/*.url", t.Root + "*.url"});
    scan.SetRecurseDirs(false);
    scan.Scan();
    EXPECT_EQ(scan.Roots, (std::vector<std::string>{t.Root, t.Root + "Sub/"}));
    EXPECT_EQ(scan.Masks, (std::vector<std::vector<std::string>>{{"*"}, {"*.url"}}));
    EXPECT_EQ(scan.FoundSet(), (std::multiset<std::string>{"a.url", "b.lnk", "c.txt", "readme",
                                                           ".hid.url", "Sub/d.url"}));

    RecordingScan all(t.Root);
    all.SetFileSpec({t.Root + "*.*"});
    all.SetRecurseDirs(false);
    all.Scan();
    // "*.*" is reduced to "*", which takes the dotless "readme", and takes it once.
    EXPECT_EQ(all.Masks, (std::vector<std::vector<std::string>>{{"*"}}));
    EXPECT_EQ(std::count(all.Found.begin(), all.Found.end(), "readme"), 1);
}

TEST(FileScan, FolderNamesDifferingInCaseAreDifferentRoots) {
    TempTree t;
    t.File("Links/a.url");
    t.File("links/b.url");
    RecordingScan scan(t.Root);
    // "Links" and "links" are two folders here, and each root finds only its own file.
    scan.SetFileSpec({t.Root + "Links/*.url", t.Root + "links/*.url"});
    scan.Scan();
    EXPECT_EQ(scan.FoundSet(), (std::multiset<std::string>{"Links/a.url", "links/b.url"}));
}

TEST(FileScan, HiddenFoldersAttributeFiltersAndFolderReports) {
    ScanTree t;
    RecordingScan hidden(t.Root);
    hidden.SetFileSpec({t.Root + "*.url"});
    hidden.SetIncludeHiddenDirs(true);
    // Setting fsHidden in the extended set excludes hidden files, which drops ".hid.url".
    hidden.SetAttributeEx(fsHidden, true);
    hidden.Scan();
    // Entered, but hidden files are excluded; the folder's own hidden bit
    // does not matter for the files inside it.
    EXPECT_EQ(hidden.FoundSet(),
              (std::multiset<std::string>{"a.url", "Sub/d.url", ".hiddendir/f.url", "linkdir/d.url"}));

    RecordingScan dirs(t.Root);
    dirs.SetFileSpec({t.Root + "*.lnk"});
    // Folders join the reported entries, once per route to them, so Deeper appears under both Sub
    // and linkdir.
    dirs.SetAttribute(fsDirectory, true);
    dirs.Scan();
    EXPECT_EQ(dirs.FoundSet(),
              (std::multiset<std::string>{"b.lnk", "Sub/", "Sub/Deeper/", "Sub/Deeper/e.lnk",
                                          "Empty/", ".hiddendir/", "loop/", "linkdir/", "linkdir/Deeper/",
                                          "linkdir/Deeper/e.lnk"}))
        << "a hidden folder passes the filter as a folder (it is only not entered); "
           "links to folders are reported as folders and entered unless they lead back";

    // Read-only through permission bits. Excluding fsReadOnly then drops a.url and, without
    // recursion, leaves only ".hid.url".
    fs::permissions(t.Root + "a.url", fs::perms::owner_read);
    RecordingScan ro(t.Root);
    ro.SetFileSpec({t.Root + "*.url"});
    ro.SetRecurseDirs(false);
    ro.SetAttributesEx({fsReadOnly});
    ro.Scan();
    EXPECT_EQ(ro.FoundSet(), (std::multiset<std::string>{".hid.url"}));
}

TEST(FileScan, WalkIsDepthFirstPreOrder) {
    ScanTree t;
    RecordingScan scan(t.Root);
    // Every folder entered and every file found, as paths below the tree.
    std::vector<std::string> events;
    // Replaces the recorder's hooks so folders entered and files found land in one ordered list.
    scan.OnRecurseDir = [&](TComponent*, const std::string& d) {
        events.push_back(d.substr(t.Root.size()));
    };
    scan.SetUpdateFileListProc([&](const std::string& dir, const TSearchRec& sr) {
        events.push_back(dir.substr(t.Root.size()) + sr.Name);
    });
    int messages = 0;
    // Counts message pumps during the scan; cleared afterwards so later tests are unaffected.
    Application->OnProcessMessages = [&] { ++messages; };
    scan.SetFileSpec({t.Root + "*"});
    scan.Scan();
    Application->OnProcessMessages = nullptr;

    // Expected: each folder's entries in the system's order, a sub-folder
    // walked at once where it appears (hidden folders skipped, the link
    // back to the root not followed).
    std::vector<std::string> expected;
    // Builds the expected order with directory_iterator, which yields the system order the scanner
    // also sees. is_directory follows links, so linkdir is walked while "loop" is skipped.
    std::function<void(const std::string&)> walk = [&](const std::string& rel) {
        expected.push_back(rel);
        for (const auto& e : fs::directory_iterator(t.Root + rel)) {
            std::string name = e.path().filename();
            if (name == "loop" || (e.is_directory() && name[0] == '.')) continue;
            if (e.is_directory())
                walk(rel + name + "/");
            else
                expected.push_back(rel + name);
        }
    };
    walk("");
    EXPECT_EQ(events, expected);
    // This walk has more than twelve entries, so one pump per entry clears the bound.
    EXPECT_GE(messages, 12) << "messages are processed after every entry";
}

TEST(FileScan, StopFlagEndsTheScanAfterTheEntryInHand) {
    ScanTree t;
    RecordingScan scan(t.Root);
    uint8_t cancel = 0;
    // The scan reads the byte behind this pointer. OnScanFile sets it on the first file, so that
    // file is counted and delivered and nothing after it is, not even the second root.
    scan.SetStopFlag(&cancel);
    scan.OnScanFile = [&](TComponent*, const std::string&, int32_t, int64_t) { cancel = 1; };
    scan.SetFileSpec({t.Root + "*", t.Root + "Sub/*.lnk"});
    scan.Scan();
    EXPECT_EQ(scan.FilesCount(), 1);
    EXPECT_EQ(scan.Found.size(), 1u);
    EXPECT_EQ(scan.Roots.size(), 1u) << "no further roots after a stop";
    // OnFinished still fires after a stop.
    EXPECT_TRUE(scan.Finished);
}

TEST(FileScan, FileMaskModeAndRootDir) {
    ScanTree t;
    RecordingScan scan(t.Root);
    scan.SetRootDir(t.Root + "Sub");
    // SetRootDir adds the trailing slash.
    EXPECT_EQ(scan.RootDir(), t.Root + "Sub/");
    // Comma-separated masks: spaces around each are trimmed, empty items dropped and case kept.
    // They apply under RootDir, with recursion on by default.
    scan.SetFileMask("  *.url , *.LNK,,");
    scan.Scan();
    EXPECT_EQ(scan.Masks, (std::vector<std::vector<std::string>>{{"*.url", "*.LNK"}}));
    EXPECT_EQ(scan.FoundSet(), (std::multiset<std::string>{"Sub/d.url", "Sub/Deeper/e.lnk"}));
    EXPECT_TRUE(scan.Finished);

    RecordingScan missing(t.Root);
    missing.SetRootDir(t.Root + "nowhere");
    missing.Scan();
    EXPECT_TRUE(missing.Found.empty());
    // Unlike a stop, a missing root skips even OnFinished.
    EXPECT_FALSE(missing.Finished) << "a missing root does nothing at all";

    // A spec line without a folder is taken from RootDir.
    RecordingScan bare(t.Root);
    bare.SetRootDir(t.Root + "Sub/Deeper");
    bare.SetFileSpec({"*.lnk"});
    // Setting a spec list clears FileMask.
    EXPECT_EQ(bare.FileMask(), "");
    bare.Scan();
    EXPECT_EQ(bare.FoundSet(), (std::multiset<std::string>{"Sub/Deeper/e.lnk"}));
}

TEST(FileScan, DefaultCallbackFillsASortedList) {
    ScanTree t;
    // Without an update callback, the scan fills FilesList itself.
    TQblFileScan scan;
    scan.SetSorted(soByName);
    scan.SetFileSpec({t.Root + "*.url", t.Root + "*.lnk", t.Root + "*.txt"});
    scan.SetAttribute(fsDirectory, true);
    scan.SetRecurseDirs(false);
    scan.Scan();
    auto names = [&] {
        std::vector<std::string> v;
        for (int i = 0; i < scan.FilesList().Count(); ++i) {
            const auto& o = scan.FilesList()[i];
            v.push_back(o.FileName.empty() ? o.Directory.substr(t.Root.size()) : o.FileName);
        }
        return v;
    };
    auto v = names();
    // Nine entries: five folders (Sub, Empty, .hiddendir, loop, linkdir) ahead of four files.
    ASSERT_EQ(v.size(), 9u);
    // Only the four files are checked for order, ignoring case; the folders share an empty
    // FileName.
    EXPECT_TRUE(std::is_sorted(v.begin() + 5, v.end(), [](auto& a, auto& b) {
        return UpperCase(a) < UpperCase(b);
    }));
    EXPECT_EQ(std::vector<std::string>(v.begin() + 5, v.end()),
              (std::vector<std::string>{".hid.url", "a.url", "b.lnk", "c.txt"}))
        << "folders have empty names and sort first";
    // Changing the order re-sorts the list already gathered.
    scan.SetSorted(soBySize);
    const auto& list = scan.FilesList();
    EXPECT_EQ(list[list.Count() - 1].FileName, "c.txt");
    EXPECT_EQ(list[list.Count() - 1].Size(), 30);
    EXPECT_EQ(list[list.Count() - 1].Directory, t.Root);

    TFilesList sized;
    sized.SetSorted(soBySize);
    TFileObject big, small;
    big.FileName = "big";
    big.SizeHigh = 1;
    // SizeHigh and SizeLow form one 64-bit size, 1 × 2^32 + 2^31 = 6442450944, which must sort
    // after 5.
    big.SizeLow = 0x80000000u;  // 6 GiB: its low word alone would look negative
    small.FileName = "small";
    small.SizeLow = 5;
    sized.Add(big);
    sized.Add(small);
    EXPECT_EQ(sized[0].FileName, "small");
    // Re-sorting by type keeps both entries.
    sized.SetSorted(soByType);
    EXPECT_EQ(sized.Count(), 2);
}
