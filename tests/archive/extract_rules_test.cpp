// The rules of an extract run: passwords, overwriting, folder entries,
// dates and attributes, failures and their reports, the other targets and
// cancelling.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <iterator>
#include <string>
#include <vector>

#include "archive/core/Err_msgs.h"
#include "archive/reader/Qblunzip.h"
#include "platform/DosTime.h"
#include "support/reader_util.h"

using namespace corvaline;
using namespace readertest;

namespace {

// Wraps a TUnZip around an archive written into its own temporary folder and records what the run
// reports: each OnEnd as a name with its pass flag, and each OnError as a code with its name and
// extended message. The handlers capture this, so a Reader must stay where it was built and never
// be copied or moved.
struct Reader {
    TUnZip Zip;
    std::vector<std::pair<std::string, bool>> Ends;
    std::vector<std::pair<int, std::string>> Errors;
    std::vector<std::string> ExtendedMsgs;
    TempDir Dir;
    fs::path Dest;

    explicit Reader(const std::string& bytes) {
        // Dest is a subfolder that is not created here, so a test can use fs::exists(Dest) to tell
        // whether the run created anything at all.
        Dest = Dir.Path / "dest";
        Spit(Dir.Path / "a.zip", bytes);
        Zip.SetArchiveFile((Dir.Path / "a.zip").string());
        Zip.SetExtractDir(Dest.string());
        // The pattern "*" selects every entry in the archive.
        Zip.FileSpec().Add("*");
        Zip.OnEnd = [this](TComponent*, const std::string& n, bool pass) { Ends.emplace_back(n, pass); };
        Zip.OnError = [this](TComponent*, const std::string& n, const std::string& ext, const std::string&,
                             int code) {
            Errors.emplace_back(code, n);
            ExtendedMsgs.push_back(ext);
        };
    }
    // Each bool pass flag adds 1 or 0, so three ends with flags true, false, true give 2.
    int Passed() const {
        int n = 0;
        for (auto& e : Ends) n += e.second;
        return n;
    }
    std::vector<std::string> Files() const { return ListFiles(Dest); }
    // If stat fails, st stays zeroed and the result is 0. Masking with 0777 keeps only the
    // permission bits.
    mode_t Mode(const std::string& name) const {
        struct stat st {};
        stat((Dest / name).c_str(), &st);
        return st.st_mode & 0777;
    }
};

// Three entries share one password. Method 0 stores the 500-byte b.url as it is and method 8
// deflates the other two, so both kinds of data pass through the decryption.
std::vector<ZipEntry> Encrypted(const std::string& pw) {
    return {{"a.url", "alpha", 8, pw}, {"b.url", std::string(500, 'b'), 0, pw}, {"c.url", "gamma", 8, pw}};
}

}  // namespace

TEST(ExtractRules, PasswordsFromTheList) {
    const auto zip = BuildZip(Encrypted("right"));
    {  // none known and nobody to ask: nothing created, one report, result 0
        Reader r(zip.Bytes);
        // The archive has no known password and no OnGetPassword handler. This gives one
        // ecEventNotAssigned report naming the event, while OnEnd still fires for all three
        // entries as failures.
        EXPECT_EQ(r.Zip.Extract(), 0);
        EXPECT_FALSE(fs::exists(r.Dest));
        ASSERT_EQ(r.Errors.size(), 1u);
        EXPECT_EQ(r.Errors[0].first, ecEventNotAssigned);
        EXPECT_EQ(r.ExtendedMsgs[0], "OnGetPassword");
        EXPECT_EQ(r.Ends.size(), 3u);
        EXPECT_EQ(r.Passed(), 0);
    }
    {
        Reader r(zip.Bytes);
        // The wrong password is tried first. The run still succeeds, and Password() afterwards
        // holds the one that worked.
        r.Zip.Passwords().Add("wrong");
        r.Zip.Passwords().Add("right");
        EXPECT_EQ(r.Zip.Extract(), 3);
        EXPECT_EQ(r.Passed(), 3);
        EXPECT_EQ(r.Zip.Password(), "right");
        EXPECT_EQ(Slurp(r.Dest / "b.url"), std::string(500, 'b'));
        EXPECT_EQ(Slurp(r.Dest / "c.url"), "gamma");
    }
    {  // a data descriptor moves the check byte to the time
        ZipEntry e{"dd.url", "descriptor", 8, "right"};
        e.DataDescriptor = true;
        Reader r(BuildZip({e}).Bytes);
        r.Zip.Passwords().Add("right");
        EXPECT_EQ(r.Zip.Extract(), 1);
        EXPECT_EQ(Slurp(r.Dest / "dd.url"), "descriptor");
    }
}

TEST(ExtractRules, PasswordsFromTheEvent) {
    const auto zip = BuildZip(Encrypted("right"));
    {
        Reader r(zip.Bytes);
        std::vector<std::string> offered{"nope", "right"};
        int asked = 0;
        // The handler finds tryAgain already true and offers "nope", then "right". The rejection
        // is reported once as ecInvalidPassword. The accepted password ends up in Passwords(), so
        // the later entries need no question and asked stays at 2.
        r.Zip.OnGetPassword = [&](TComponent*, const std::string&, std::string& pw, bool& tryAgain) {
            EXPECT_TRUE(tryAgain);
            pw = offered[static_cast<size_t>(asked++)];
        };
        EXPECT_EQ(r.Zip.Extract(), 3);
        EXPECT_EQ(asked, 2);  // asked for the first entry only
        ASSERT_EQ(r.Errors.size(), 1u);
        EXPECT_EQ(r.Errors[0].first, ecInvalidPassword);
        EXPECT_EQ(r.Zip.Passwords()[0], "right");
    }
    {  // giving up skips this and every further encrypted entry
        // The archive is encrypted, plain, encrypted. Clearing tryAgain on the first question
        // skips both encrypted entries, so only plain.url is written, after one question and one
        // report. All three entries still reach OnEnd.
        Reader r(BuildZip({Encrypted("right")[0], {"plain.url", "plain"}, Encrypted("right")[2]}).Bytes);
        int asked = 0;
        r.Zip.OnGetPassword = [&](TComponent*, const std::string&, std::string&, bool& tryAgain) {
            ++asked;
            tryAgain = false;
        };
        EXPECT_EQ(r.Zip.Extract(), 1);
        EXPECT_EQ(asked, 1);
        EXPECT_EQ(r.Files(), (std::vector<std::string>{"plain.url"}));
        EXPECT_EQ(r.Errors.size(), 1u);
        EXPECT_EQ(r.Passed(), 1);
        EXPECT_EQ(r.Ends.size(), 3u);
    }
    {  // PasswordAttempts bounds the questions
        Reader r(zip.Bytes);
        // Each answer differs and all are wrong. Two questions are asked in total, each failure is
        // reported, and nothing is extracted.
        r.Zip.SetPasswordAttempts(2);
        int asked = 0;
        r.Zip.OnGetPassword = [&](TComponent*, const std::string&, std::string& pw, bool&) {
            ++asked;
            pw = "bad" + std::to_string(asked);
        };
        EXPECT_EQ(r.Zip.Extract(), 0);
        EXPECT_EQ(asked, 2);
        EXPECT_EQ(r.Errors.size(), 2u);
    }
}

TEST(ExtractRules, OverwriteRules) {
    const auto zip = BuildZip({{"a.url", "new-a"}, {"b.url", "new-b"}, {"sub/c.url", "new-c"}});
    {  // omSkip without ConfirmOverwrites skips everything, even into an empty folder
        Reader r(zip.Bytes);
        // omSkip with no confirmation skips even targets that do not exist yet. No entry reaches
        // OnEnd and the destination is never created.
        r.Zip.SetOverwriteMode(omSkip);
        EXPECT_EQ(r.Zip.Extract(), 0);
        EXPECT_TRUE(r.Ends.empty());
        EXPECT_FALSE(fs::exists(r.Dest));
    }
    {  // a read-only file is not replaced; the others are
        Reader r(zip.Bytes);
        fs::create_directories(r.Dest);
        Spit(r.Dest / "a.url", "old-a");
        // A read-only target is refused with ecOpenError under its full path, and its OnEnd is a
        // failure. b.url and the new sub/c.url still count, giving 2.
        fs::permissions(r.Dest / "a.url", fs::perms::owner_read);
        Spit(r.Dest / "b.url", "old-b");
        EXPECT_EQ(r.Zip.Extract(), 2);
        EXPECT_EQ(Slurp(r.Dest / "a.url"), "old-a");
        EXPECT_EQ(Slurp(r.Dest / "b.url"), "new-b");
        ASSERT_EQ(r.Errors.size(), 1u);
        EXPECT_EQ(r.Errors[0], (std::pair<int, std::string>{ecOpenError, (r.Dest / "a.url").string()}));
        EXPECT_FALSE(r.Ends[0].second);
    }
    {  // ConfirmOverwrites without a handler: reported and skipped
        Reader r(zip.Bytes);
        fs::create_directories(r.Dest);
        Spit(r.Dest / "a.url", "old-a");
        // ConfirmOverwrites with no OnFileExists reports the missing event and skips a.url. b.url
        // and sub/c.url do not exist yet, so no question arises and both are extracted.
        r.Zip.SetConfirmOverwrites(true);
        EXPECT_EQ(r.Zip.Extract(), 2);
        EXPECT_EQ(Slurp(r.Dest / "a.url"), "old-a");
        ASSERT_EQ(r.Errors.size(), 1u);
        EXPECT_EQ(r.Errors[0].first, ecEventNotAssigned);
        EXPECT_EQ(r.ExtendedMsgs[0], "OnFileExists");
    }
    {  // the handler renames one and replaces a read-only one
        Reader r(zip.Bytes);
        fs::create_directories(r.Dest);
        Spit(r.Dest / "a.url", "old-a");
        Spit(r.Dest / "b.url", "old-b");
        fs::permissions(r.Dest / "b.url", fs::perms::owner_read);
        r.Zip.SetConfirmOverwrites(true);
        // newName is a full path, so a.url's data goes to a2.url and the old file stays. The
        // omOverwrite chosen here does replace the read-only b.url, unlike the default run above.
        r.Zip.OnFileExists = [&](TComponent*, const std::string& name, std::string& newName, TOverwriteMode& mode) {
            mode = omOverwrite;
            if (name == (r.Dest / "a.url").string()) newName = (r.Dest / "a2.url").string();
        };
        EXPECT_EQ(r.Zip.Extract(), 3);
        EXPECT_EQ(Slurp(r.Dest / "a.url"), "old-a");
        EXPECT_EQ(Slurp(r.Dest / "a2.url"), "new-a");
        EXPECT_EQ(Slurp(r.Dest / "b.url"), "new-b");
    }
}

TEST(ExtractRules, FolderEntries) {
    // 0x10 marks Empty/ as a folder entry in its DOS attribute.
    const auto zip = BuildZip({{"Empty/", "", 0, "", 0x10}, {"Deep/er/x.url", "x"}});
    {
        Reader r(zip.Bytes);
        // By default the folder entry is neither counted nor created, yet its OnEnd passes.
        EXPECT_EQ(r.Zip.Extract(), 1);  // the folder entry is not counted
        EXPECT_FALSE(fs::exists(r.Dest / "Empty"));
        EXPECT_EQ(Slurp(r.Dest / "Deep/er/x.url"), "x");  // a file's folders come anyway
        ASSERT_EQ(r.Ends.size(), 2u);
        EXPECT_TRUE(r.Ends[0].second);
    }
    {
        Reader r(zip.Bytes);
        // CreateStoredDirs creates the empty folder, but the count still includes files only.
        r.Zip.SetCreateStoredDirs(true);
        EXPECT_EQ(r.Zip.Extract(), 1);
        EXPECT_TRUE(fs::is_directory(r.Dest / "Empty"));
    }
    {  // without stored folders everything lands in the destination itself
        Reader r(zip.Bytes);
        // The stored paths are dropped, so Deep/er/x.url lands as x.url and Empty/ leaves nothing.
        r.Zip.SetUseStoredDirs(false);
        EXPECT_EQ(r.Zip.Extract(), 1);
        EXPECT_EQ(r.Files(), (std::vector<std::string>{"x.url"}));
    }
}

TEST(ExtractRules, DatesAndAttributes) {
    const uint32_t older = 0x4A3F5C00u, newer = 0x58A16C00u;
    ZipEntry ro{"ro.url", "r", 8, "", 0x21};
    ro.DosDate = older;
    ZipEntry plain{"plain.url", "p", 8, "", 0x20};
    // Shifting by 16 puts the mode in the upper half of the external attribute. Together with
    // MadeBy, this makes the test expect the exact modes 0444 and 0600.
    ZipEntry unixRo{"unix-ro.url", "u", 8, "", 0100444u << 16};
    unixRo.MadeBy = 0x0314;
    ZipEntry unixPrivate{"unix-600.url", "v", 8, "", 0100600u << 16};
    unixPrivate.MadeBy = 0x0314;
    ZipEntry newest{"newest.url", "n"};
    newest.DosDate = newer;
    const auto zip = BuildZip({ro, plain, unixRo, unixPrivate, newest});
    {
        Reader r(zip.Bytes);
        EXPECT_EQ(r.Zip.Extract(), 5);
        // ro.url's read-only attribute bit removes every write bit, while plain.url keeps owner
        // write.
        EXPECT_EQ(r.Mode("ro.url") & 0222, 0u);
        EXPECT_NE(r.Mode("plain.url") & 0200, 0u);
        EXPECT_EQ(r.Mode("unix-ro.url"), 0444u);
        EXPECT_EQ(r.Mode("unix-600.url"), 0600u);
        EXPECT_EQ(fs::last_write_time(r.Dest / "ro.url"),
                  fs::file_time_type::clock::from_sys(std::chrono::system_clock::from_time_t(DosDateTimeToUnix(older))));
    }
    {
        Reader r(zip.Bytes);
        // Without restored attributes ro.url stays writable. daMaxFileDate stamps files with the
        // newest entry's date, so ro.url gets newer instead of its own older date.
        r.Zip.SetRestoreFileAttr(false);
        r.Zip.SetDateAttribute(daMaxFileDate);
        EXPECT_EQ(r.Zip.Extract(), 5);
        EXPECT_NE(r.Mode("ro.url") & 0200, 0u);
        struct stat st {};
        stat((r.Dest / "ro.url").c_str(), &st);
        EXPECT_EQ(st.st_mtime, DosDateTimeToUnix(newer));
    }
    {
        Reader r(zip.Bytes);
        // daSysDate uses the clock at extraction. The check allows two seconds of slack against
        // the time read just before.
        r.Zip.SetDateAttribute(daSysDate);
        const time_t before = time(nullptr);
        r.Zip.Extract();
        struct stat st {};
        stat((r.Dest / "ro.url").c_str(), &st);
        EXPECT_GE(st.st_mtime + 2, before);
    }
}

TEST(ExtractRules, DatesFollowTheLocalTimeZoneAcrossDaylightSaving) {
    const char* saved = getenv("TZ");
    const std::string savedTz = saved ? saved : "";
    // This POSIX TZ rule defines a zone with daylight saving, so the entries fall on both sides of
    // a switch. TZ is restored at the end. The EXPECT checks do not abort the test, so that
    // restore always runs.
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    tzset();
    std::vector<ZipEntry> entries;
    const uint32_t dates[] = {0x58A16C00u, 0x58A17000u, 0x58211000u, 0x5821146Au, 0x5A3F5C00u};  // summer, winter
    for (size_t i = 0; i < std::size(dates); ++i) {
        ZipEntry e{"d" + std::to_string(i) + ".url", "x"};
        e.DosDate = dates[i];
        entries.push_back(e);
    }
    Reader r(BuildZip(entries).Bytes);
    EXPECT_EQ(r.Zip.Extract(), 5);
    for (size_t i = 0; i < std::size(dates); ++i) {
        struct stat st {};
        stat((r.Dest / ("d" + std::to_string(i) + ".url")).c_str(), &st);
        // Each mtime must match DosDateTimeToUnix under the same zone, whatever the offset on that
        // date.
        EXPECT_EQ(st.st_mtime, DosDateTimeToUnix(dates[i])) << i;
    }
    if (saved)
        setenv("TZ", savedTz.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

TEST(ExtractRules, FailuresAndTheirReports) {
    ZipEntry odd{"odd.url", "whatever", 97};  // WavPack: not decoded here
    auto zip = BuildZip({{"flip.url", std::string(4000, 'f') + "tail"}, odd, {"fine.url", "fine"}});
    // XOR with 0x20 flips one bit of the stored data for flip.url, so its content no longer
    // matches its checksum.
    zip.Bytes[zip.DataOffsets[0] + 5] ^= 0x20;  // a flipped data byte
    {
        Reader r(zip.Bytes);
        // Two entries fail but only one OnError arrives. With OnEnd assigned, the checksum failure
        // shows only as flip.url's false pass flag, while the unsupported method is still
        // reported.
        EXPECT_EQ(r.Zip.Extract(), 1);  // a failed entry is not a file extracted
        EXPECT_EQ(r.Zip.FailedCount(), 2);
        ASSERT_EQ(r.Ends.size(), 3u);
        EXPECT_FALSE(r.Ends[0].second);
        EXPECT_FALSE(r.Ends[1].second);
        EXPECT_TRUE(r.Ends[2].second);
        ASSERT_EQ(r.Errors.size(), 1u);
        EXPECT_EQ(r.Errors[0].first, ecUnsupportedMethod);
        // Nothing is left of a failed new entry: no damaged bytes, no empty file.
        EXPECT_FALSE(fs::exists(r.Dest / "flip.url"));
        EXPECT_FALSE(fs::exists(r.Dest / "odd.url"));
        EXPECT_EQ(ListFiles(r.Dest), std::vector<std::string>{"fine.url"});
    }
    {  // without OnEnd a failed check is reported as such
        Reader r(zip.Bytes);
        // Without OnEnd, the checksum failure becomes its own ecCrcError report, in entry order
        // before the method report.
        r.Zip.OnEnd = nullptr;
        r.Zip.Extract();
        // A failure with a report of its own is not also a checksum failure.
        ASSERT_EQ(r.Errors.size(), 2u);
        EXPECT_EQ(r.Errors[0].first, ecCrcError);
        EXPECT_EQ(r.Errors[1].first, ecUnsupportedMethod);
    }
}

TEST(ExtractRules, OtherTargets) {
    // a.url deflates five bytes and b/c.url stores 70000, so one entry takes several blocks of
    // output.
    const auto zip = BuildZip({{"a.url", "alpha"}, {"b/c.url", std::string(70000, 'c'), 0}});
    {
        Reader r(zip.Bytes);
        TDecompMemoryStream mem;
        // Both entries go back to back into one memory stream. Entry 1 starts at offset 5, right
        // after a.url's five bytes, and keeps its stored folder in its name. Nothing touches the
        // disk.
        EXPECT_EQ(r.Zip.ExtractToMemoryStream(mem), 2);
        ASSERT_EQ(mem.Count(), 2);
        EXPECT_EQ(mem.GetFileName(1), "b/c.url");
        EXPECT_EQ(mem.GetFileSize(1), 70000);
        EXPECT_EQ(mem.GetFileOffset(1), 5);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(mem.Memory()), 5), "alpha");
        EXPECT_FALSE(fs::exists(r.Dest));
    }
    {
        Reader r(zip.Bytes);
        TMemoryStream32 one;
        EXPECT_EQ(r.Zip.ExtractToFileStream("b/c.url", one), 1);
        EXPECT_EQ(one.GetSize(), 70000);
        char block[5] = {};
        // The block is exactly the five bytes of a.url.
        EXPECT_EQ(r.Zip.ExtractToPointer("a.url", block, sizeof block), 1);
        EXPECT_EQ(std::string(block, 5), "alpha");
        // ExtractToNul decodes without writing but still ends each entry. The Passed total of 4 is
        // the 1 + 1 + 2 passes of the three calls on this Reader.
        EXPECT_EQ(r.Zip.ExtractToNul(), 2);
        EXPECT_EQ(r.Passed(), 4);
        EXPECT_FALSE(fs::exists(r.Dest));
    }
    {  // an archive already open as a stream
        Reader r(zip.Bytes);
        TMemoryStream32 arc;
        arc.Write(zip.Bytes.data(), static_cast<int64_t>(zip.Bytes.size()));
        // The archive comes from the stream rather than from the archive file, and the files still
        // land under Dest.
        EXPECT_EQ(r.Zip.ExtractStreamToDisk(arc), 2);
        EXPECT_EQ(Slurp(r.Dest / "b/c.url"), std::string(70000, 'c'));
    }
}

TEST(ExtractRules, EventsAndCancel) {
    const auto zip = BuildZip({{"a.url", std::string(100000, 'a'), 0}, {"b.url", "b"}, {"c.url", "c"}});
    {
        Reader r(zip.Bytes);
        std::vector<std::string> seen;
        r.Zip.OnActivate = [&](TComponent*) { seen.push_back("activate"); };
        r.Zip.OnDeactivate = [&](TComponent*) { seen.push_back("deactivate"); };
        // OnBegin already sees the renamed name, so OnRenameFile runs before it. Declining b.url
        // leaves the count at 2, so c.url reports 2 again.
        r.Zip.OnBegin = [&](TComponent*, const std::string& name, int count, bool& extract) {
            seen.push_back(std::to_string(count) + ":" + fs::path(name).filename().string());
            extract = name.find("b.url") == std::string::npos;
        };
        r.Zip.OnRenameFile = [&](TComponent*, const std::string& name, std::string& newName) {
            // A bare file name replaces only the name part, so the file stays in its original
            // folder.
            if (name.find("c.url") != std::string::npos) newName = "renamed.url";  // keeps its folder
        };
        EXPECT_EQ(r.Zip.Extract(), 2);
        EXPECT_EQ(seen, (std::vector<std::string>{"activate", "1:a.url", "2:b.url", "2:renamed.url", "deactivate"}));
        EXPECT_EQ(r.Files(), (std::vector<std::string>{"a.url", "renamed.url"}));
    }
    {  // a cancel from a progress handler stops the run
        Reader r(zip.Bytes);
        // The first progress call during the 100000-byte a.url cancels the run. a.url ends as a
        // failure reported with ecUserCanceled, and b.url is never begun.
        r.Zip.OnProgress = [&](TComponent*, uint8_t, uint8_t) { r.Zip.SetCancel(true); };
        r.Zip.Extract();
        ASSERT_EQ(r.Ends.size(), 1u);
        EXPECT_FALSE(r.Ends[0].second);
        ASSERT_FALSE(r.Errors.empty());
        EXPECT_EQ(r.Errors[0].first, ecUserCanceled);
        EXPECT_FALSE(fs::exists(r.Dest / "b.url"));
    }
}
