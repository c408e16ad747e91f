// Stored names of the writer and its entry list.
#include <gtest/gtest.h>

#include "archive/common/Qblbase.h"
#include "archive/writer/Qblziplist.h"

using namespace corvaline;

// Pins down each form, e.g. sdRelative strips the root "/h/R/" from "/h/R/Links/News.url" to leave
// "Links/News.url", matches the root ignoring case, and leaves a path outside the root absolute.
TEST(StoredNames, EveryForm) {
    struct Case {
        TStoredDirNames Form;
        std::string Path, Root, DefaultDir, Expected;
    };
    const std::vector<Case> cases = {
        {sdNone, "/h/R/Links/News.url", "/h/R/", "", "News.url"},
        {sdNone, "/h/R/Empty/", "/h/R/", "", "Empty/"},
        {sdAbsolute, "/h/R/Links/News.url", "/h/R/", "", "/h/R/Links/News.url"},
        {sdAbsoluteNoDrv, "/h/R/a.txt", "/h/R/", "", "/h/R/a.txt"},
        {sdAbsoluteNoRoot, "/Data/a.txt", "/Data/", "", "Data/a.txt"},
        {sdRelative, "/h/R/Links/News.url", "/h/R/", "", "Links/News.url"},
        {sdRelative, "/h/r/Links/News.url", "/h/R/", "", "Links/News.url"},  // root ignoring case
        {sdRelative, "/h/R/Empty/", "/h/R/", "", "Empty/"},
        {sdRelative, "/other/a.txt", "/h/R/", "", "/other/a.txt"},
        {sdRelativeStoreStart, "/h/R/Links/News.url", "/h/R/", "", "R/Links/News.url"},
        {sdExplorer_Auto, "/h/R/Links/a.url", "/h/R/", "/h/R", "Links/a.url"},
        {sdExplorer_Auto, "/h/R/Links/a.url", "/h/R/Links/", "/h/", "R/Links/a.url"},
        {sdExplorer_UserDefineDefaultDir, "/x/a.url", "/x/", "/h/", "/x/a.url"},
    };
    // The trace names the form's number and the path of a failing case.
    for (const Case& c : cases)
        EXPECT_EQ(FormatStoredName(c.Path, c.Root, c.Form, c.DefaultDir), c.Expected)
            << "form " << int(c.Form) << " " << c.Path;
}

TEST(StoredNames, DefaultDirIsTheCommonFolderOfTheSpecs) {
    EXPECT_EQ(CommonSpecDir(TStringList{"/h/Fav/*.lnk", "/h/Fav/*.url"}), "/h/Fav/");
    // Folders are compared ignoring case, and the result keeps the spelling of the first spec.
    EXPECT_EQ(CommonSpecDir(TStringList{"/h/Fav/A/*.lnk", "/H/fav/B/*.url"}), "/h/Fav/");
    // Whole folder names are compared, so "Favorites" and "Fav" share only "/h/".
    EXPECT_EQ(CommonSpecDir(TStringList{"/h/Favorites/*", "/h/Fav/*"}), "/h/");
    EXPECT_EQ(CommonSpecDir(TStringList{}), "");
}

TEST(EntryList, LookupsIgnoreCaseAndFollowRenames) {
    TCompHeaderObj list;
    list.INIT();
    TCentralFileHeader h;
    TCompFileInfo info;
    ASSERT_TRUE(list.AddItem(info, "Links/News.url", 0, h));
    ASSERT_TRUE(list.AddItem(info, "a.url", 0, h));
    // A name equal ignoring case is still added (index 2), but lookups return the first match,
    // index 0.
    ASSERT_TRUE(list.AddItem(info, "LINKS/news.URL", 0, h));  // same name again
    EXPECT_EQ(list.IndexOfName("links/NEWS.url"), 0);
    EXPECT_EQ(list.IndexOfName("b.url"), -1);
    // Dropping a name removes only it from lookups and leaves the other indexes unchanged, so the
    // duplicate at 2 is found next.
    list.DropName(0);
    EXPECT_EQ(list.IndexOfName("links/news.url"), 2);
    // Renaming rekeys the lookup: the old name is no longer found, and the new one is found
    // ignoring case.
    list.SetFileName(1, "old/a.url");
    EXPECT_EQ(list.IndexOfName("a.url"), -1);
    EXPECT_EQ(list.IndexOfName("OLD/A.URL"), 1);
    EXPECT_EQ(list.FileName(1), "old/a.url");
    list.CLEAR_LIST();
    EXPECT_EQ(list.Count(), 0);
    EXPECT_EQ(list.IndexOfName("old/a.url"), -1);
}

TEST(EntryList, HeaderInfoCarriesTheHighWords) {
    TCentralFileHeader h;
    TCompFileInfo info;
    // big is 4294967301: its low 32 bits (5) go into the header and its high word (1) into info,
    // and GetHeaderInfo joins them back.
    const int64_t big = (int64_t{1} << 32) + 5;
    SetHeaderInfo(h, THeaderInfo{big, 7, 0x12345678u, 0x21u}, info);
    EXPECT_EQ(h.UnpackedSize, 5u);
    EXPECT_EQ(info.UnpackedHigh, 1);
    THeaderInfo hi = GetHeaderInfo(h, info);
    EXPECT_EQ(hi.UnpackedSize, big);
    EXPECT_EQ(hi.PackedSize, 7);
    EXPECT_EQ(hi.FileDate, 0x12345678u);
    EXPECT_EQ(hi.Attr, 0x21u);
}
