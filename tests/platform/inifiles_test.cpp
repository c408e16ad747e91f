/*
 * Exercises TIniFile against real files in a scratch folder under /tmp. The tests cover reading
 * with defaults, case-insensitive section and key lookup, edits that touch only the affected line,
 * number parsing, file modes, symlinks, quoting of values, and failed writes. Each test builds its
 * own TempDir and reopens files through a fresh TIniFile, so what is checked is what reached the
 * disk. The helpers read and write in binary mode, so CRLF text is compared byte for byte.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/IniFiles.h"

using namespace corvaline;
namespace fs = std::filesystem;

namespace {

// Root ends in "/", so tests append bare file names to it.
struct TempDir {
    std::string Root;
    TempDir() {
        char tmpl[] = "/tmp/cviniXXXXXX";
        Root = std::string(mkdtemp(tmpl)) + "/";
    }
    ~TempDir() {
        std::error_code ec;
        // Owner permissions are restored before removal because one test leaves the folder at
        // 0555, where remove_all could not delete its entries. The error_code overloads keep the
        // destructor from throwing.
        fs::permissions(Root, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(Root, ec);
    }
};

// A missing file reads as an empty string.
std::string ReadAll(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void WriteAll(const std::string& name, const std::string& text) {
    // The temporary stream is flushed and closed at the end of the statement, so the file is
    // complete before a TIniFile opens it.
    std::ofstream(name, std::ios::binary) << text;
}

}  // namespace

// Writes to a missing file create it with sections and keys in the order they were written, ending
// lines with "\n". Only the first '=' separates key from value, so "pass word=1" survives intact.
TEST(IniFile, RoundTripWithCaseInsensitiveNames) {
    TempDir d;
    TIniFile ini(d.Root + "app.INI");
    EXPECT_FALSE(ini.ReadBool("Form", "checkbox1", false)) << "missing file gives defaults";
    EXPECT_TRUE(ini.ReadBool("Form", "checkbox2", true));
    ini.WriteBool("Form", "checkbox1", true);
    ini.WriteBool("Form", "checkbox2", false);
    ini.WriteString("Form", "le1", "pass word=1");
    EXPECT_EQ(ReadAll(d.Root + "app.INI"), "[Form]\ncheckbox1=1\ncheckbox2=0\nle1=pass word=1\n");

    TIniFile again(d.Root + "app.INI");
    // Lookups ignore case in both section and key names.
    EXPECT_TRUE(again.ReadBool("FORM", "CheckBox1", false));
    EXPECT_FALSE(again.ReadBool("form", "CHECKBOX2", true));
    EXPECT_EQ(again.ReadString("Form", "LE1", ""), "pass word=1");
    // Replacing a value rewrites only the text after '='. The section and key keep the spelling
    // already in the file.
    again.WriteString("form", "LE1", "new");
    EXPECT_EQ(ReadAll(d.Root + "app.INI"), "[Form]\ncheckbox1=1\ncheckbox2=0\nle1=new\n")
        << "the existing line keeps its spelling";
}

// A hand-made CRLF file keeps its comment, blank lines and spacing. A new key goes after the
// section's last key and before its blank line, and a new section is appended at the end. Both use
// the file's CRLF endings.
TEST(IniFile, WritesKeepEverythingElse) {
    TempDir d;
    const std::string name = d.Root + "s.ini";
    WriteAll(name,
             "; settings\r\n[Other]\r\nkey = \"quoted value\"\r\n\r\n[Form]\r\n"
             "checkbox1=0\r\n\r\n[Last]\r\nx=1\r\n");
    TIniFile ini(name);
    // Surrounding quotes and the spaces around '=' are dropped on reading but left untouched in
    // the file.
    EXPECT_EQ(ini.ReadString("other", "KEY", ""), "quoted value");
    ini.WriteString("Form", "le1", "abc");
    ini.WriteString("New", "k", "v");
    EXPECT_EQ(ReadAll(name),
              "; settings\r\n[Other]\r\nkey = \"quoted value\"\r\n\r\n[Form]\r\n"
              "checkbox1=0\r\nle1=abc\r\n\r\n[Last]\r\nx=1\r\n[New]\r\nk=v\r\n");
    ini.DeleteKey("form", "CHECKBOX1");
    ini.EraseSection("last");
    TStringList sections, keys;
    ini.ReadSections(sections);
    // Sections are reported in file order with their stored spelling, even though deletion matched
    // them case-insensitively.
    EXPECT_EQ(sections, (TStringList{"Other", "Form", "New"}));
    ini.ReadSection("Form", keys);
    EXPECT_EQ(keys, (TStringList{"le1"}));
    EXPECT_TRUE(ini.ValueExists("new", "K"));
    EXPECT_FALSE(ini.SectionExists("Last"));
}

// ReadInteger accepts decimal, negative, "0x" hex and "$" hex values. Trailing garbage, an empty
// value, a number beyond int's range and a missing key all yield the default of 5.
TEST(IniFile, NumbersAndDefaults) {
    TempDir d;
    const std::string name = d.Root + "n.ini";
    WriteAll(name, "[S]\na=42\nb=-7\nc=0x10\nd=$ff\ne=12abc\nf=\ng=99999999999\n");
    TIniFile ini(name);
    struct Case { const char* key; int expected; } cases[] = {
        {"a", 42}, {"b", -7}, {"c", 16}, {"d", 255}, {"e", 5}, {"f", 5}, {"g", 5}, {"zz", 5}};
    for (const auto& c : cases) EXPECT_EQ(ini.ReadInteger("S", c.key, 5), c.expected) << c.key;
    // "12abc" is not a number, so ReadBool returns whichever default is passed.
    EXPECT_TRUE(ini.ReadBool("S", "e", true)) << "not a number: the default";
    EXPECT_FALSE(ini.ReadBool("S", "e", false));
}

TEST(IniFile, CreationModeAndExistingModeAreKept) {
    TempDir d;
    // A known umask makes the expected mode independent of the environment: 0600 & ~022 is still
    // 0600.
    mode_t old = umask(022);
    TIniFile priv(d.Root + "p.ini", 0600);
    priv.WriteString("A", "b", "c");
    struct stat st{};
    stat((d.Root + "p.ini").c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    chmod((d.Root + "p.ini").c_str(), 0640);
    // After a hand-set 0640, a rewrite keeps that mode; the creation mode applies only to new
    // files.
    priv.WriteString("A", "b", "d");
    stat((d.Root + "p.ini").c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    umask(old);

    // A link to the settings stays a link; its target is updated.
    fs::create_symlink(d.Root + "p.ini", d.Root + "link.ini");
    // Writing through a symlink updates its target and leaves the link itself in place.
    TIniFile(d.Root + "link.ini").WriteString("A", "b", "e");
    EXPECT_TRUE(fs::is_symlink(d.Root + "link.ini"));
    EXPECT_EQ(TIniFile(d.Root + "p.ini").ReadString("A", "b", ""), "e");
}

// A value reads back exactly as written; only a value that trimming or
// unquoting would change is written inside quotes, so every other value
// is stored as it stands (and any private-profile reader reads it alike).
TEST(IniFile, ValuesReadBackExactlyAndPlainValuesAreStoredAsTheyStand) {
    TempDir d;
    struct Case {
        const char* value;
        const char* stored;  // the text after "le1="
    } cases[] = {
        {"plain", "plain"},
        {"pass word=1", "pass word=1"},
        {"in \"side\" quotes", "in \"side\" quotes"},
        {"\"", "\""},
        {"", ""},
        {"  sp \"q\" ace  ", "\"  sp \"q\" ace  \""},
        {" lead", "\" lead\""},
        {"trail\t", "\"trail\t\""},
        {"\"both\"", "\"\"both\"\""},
        {"'single'", "\"'single'\""},
        {"\"", "\""},
    };
    // Removing the file first makes every case start from creation. The second write then
    // exercises replacing an existing line. For example, " lead" is quoted because trimming would
    // drop its space, and "\"both\"" gains outer quotes because unquoting would strip its own.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        const std::string file = d.Root + "q.ini";
        fs::remove(file);
        TIniFile ini(file);
        ini.WriteString("Form", "le1", c.value);
        EXPECT_EQ(ReadAll(file), std::string("[Form]\nle1=") + c.stored + "\n");
        EXPECT_EQ(TIniFile(file).ReadString("Form", "le1", "?"), c.value);
        ini.WriteString("Form", "le1", c.value);  // rewriting the line keeps it too
        EXPECT_EQ(TIniFile(file).ReadString("Form", "le1", "?"), c.value);
    }
}

// Private settings (the password, the account key) are 0600 after every
// write, whatever mode a file made by hand had.
TEST(IniFile, EnforcedModeHoldsAfterEveryWrite) {
    TempDir d;
    const std::string file = d.Root + "account.ini";
    WriteAll(file, "[Account]\naccount=a-KEY\n");
    chmod(file.c_str(), 0644);
    // The third argument enforces the mode: before each operation the file is widened to 0666, and
    // after it the mode must be 0600 again.
    TIniFile ini(file, 0600, true);
    for (const char* op : {"write", "delete", "erase"}) {
        SCOPED_TRACE(op);
        chmod(file.c_str(), 0666);
        if (op[0] == 'w') ini.WriteString("Account", "account", "a-KEY2");
        if (op[0] == 'd') ini.DeleteKey("Account", "account");
        if (op[0] == 'e') ini.EraseSection("Account");
        struct stat st {};
        ASSERT_EQ(stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        // The key is put back so the next operation has something to delete; nothing follows the
        // erase.
        if (op[0] != 'e') ini.WriteString("Account", "account", "x");
    }
}

TEST(IniFile, UnwritableFileRaisesAndLeavesNoDebris) {
    TempDir d;
    // The "sub" folder does not exist, so the first write cannot create the file.
    TIniFile ini(d.Root + "sub/none.ini");
    try {
        ini.WriteString("Form", "le1", "x");
        FAIL() << "expected EIniFileException";
    } catch (const EIniFileException& e) {
        EXPECT_EQ(e.Message, "Unable to write to " + d.Root + "sub/none.ini");
    }
    EXPECT_THROW(ini.WriteString("Form", "le1", "two\nlines"), EIniFileException);
    // Root bypasses folder permissions, so the read-only-folder case only runs as another user.
    if (geteuid() != 0) {
        TIniFile ro(d.Root + "ro.ini");
        ro.WriteString("A", "b", "c");
        // ro.ini itself stays writable, yet the write must fail once the folder is 0555. The write
        // therefore needs to create a new file in the folder.
        chmod(d.Root.c_str(), 0555);
        EXPECT_THROW(ro.WriteString("A", "b", "d"), EIniFileException);
        chmod(d.Root.c_str(), 0755);
        // The failed write leaves the previous value readable.
        EXPECT_EQ(ro.ReadString("A", "b", ""), "c");
    }
    int entries = 0;
    // Every entry other than ro.ini counts against the test, so failed writes must remove anything
    // they created.
    for (auto& e : fs::directory_iterator(d.Root)) entries += e.path().filename() != "ro.ini";
    EXPECT_EQ(entries, 0) << "no temporary files left behind";
}
