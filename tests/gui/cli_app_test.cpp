// corvaline-cli backup, restore and account: the window's commands from the
// command line, on the same Favorites folder and account store.
#include <sys/stat.h>

#include "gui/CommandsFixture.h"
#include "platform/IniFiles.h"

using namespace corvaline;
using namespace corvaline::test;

namespace {

const std::string kCli = std::string(CORVALINE_BINARY_DIR) + "/tools/corvaline-cli";

}  // namespace

class CliAppTest : public CommandsTest {
protected:
    void SetUp() override {
        CommandsTest::SetUp();
        SaveEnv("CORVALINE_PASSWORD", "");
        unsetenv("CORVALINE_PASSWORD");
    }

    int Cli(const std::string& args, std::string* out = nullptr) {
        return Shell("cd " + Quote(Root) + " && " + kCli + " " + args, out);
    }
};

TEST_F(CliAppTest, BadArgumentsExitWithTwo) {
    const char* cases[] = {
        "backup",                    // neither ARCHIVE nor --network
        "restore",
        "backup --network out.zip",  // both
        "backup -P",                 // option without its value
        "backup a.zip b.zip",
        "backup --bogus out.zip",
        "restore missing.zip",       // nothing to restore from
        "backup home",               // a folder is no archive
        "account --port 0 a-b",
        "account --port 21x a-b",
        "account --host",
        "account a-b c-d",
    };
    for (const char* args : cases) {
        std::string out;
        EXPECT_EQ(Cli(args, &out), 2) << args << "\n" << out;
    }
    EXPECT_FALSE(fs::exists(Root / "out.zip"));
    EXPECT_FALSE(fs::exists(Root / "config" / "corvaline" / "account.ini"));
}

TEST_F(CliAppTest, LocalRoundTripWithPassword) {
    MakeFavorites();
    std::string out;
    ASSERT_EQ(Cli("backup -P pw backup", &out), 0) << out;
    // Each step once, and one final status.
    EXPECT_EQ(out.rfind("Start Backup...\nBackup...\nBackup Complete!\n", 0), 0u) << out;
    EXPECT_NE(out.find("written: " + (Root / "backup.zip").string()), std::string::npos) << out;
    bool encrypted = false;
    EXPECT_EQ(EntryNames(Root / "backup.zip", &encrypted), LinkNames());
    EXPECT_TRUE(encrypted);

    EmptyFavorites();
    WriteFile(Favorites() / "Google.url", "mine");
    EXPECT_EQ(Cli("restore backup.zip", &out), 1);
    EXPECT_NE(out.find("Restore failure !\nPassword is invalid !\n"), std::string::npos) << out;
    EXPECT_EQ(Cli("restore -P nope backup.zip", &out), 1);
    EXPECT_EQ(ReadFavorites(), (TFileMap{{"Google.url", "mine"}}));

    ASSERT_EQ(Cli("restore -P pw backup", &out), 0) << out;  // ".zip" found as the dialog would
    EXPECT_EQ(ReadFavorites(), Links);
    EXPECT_NE(out.find("Restore Complete!\n"), std::string::npos);
}

TEST_F(CliAppTest, EmptyFavoritesFailAndWriteNothing) {
    std::string out;
    EXPECT_EQ(Cli("backup out.zip", &out), 1);
    EXPECT_NE(out.find("nothing was backed up"), std::string::npos) << out;
    EXPECT_FALSE(fs::exists(Root / "out.zip"));
}

TEST_F(CliAppTest, AccountIsStoredPrivatelyAndShownWithoutItsKey) {
    std::string out;
    ASSERT_EQ(Cli("account bob-KEY0123456789 --host ftp.example.net --port 2121", &out), 0) << out;
    const fs::path store = Root / "config" / "corvaline" / "account.ini";
    struct stat st {};
    ASSERT_EQ(::stat(store.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const TServiceAccount a = LoadServiceAccount(store.string());
    EXPECT_EQ(a.Account, "bob-KEY0123456789");
    EXPECT_EQ(a.Host, "ftp.example.net");
    EXPECT_EQ(a.Port, 2121);

    // A new account keeps the stored service.
    ASSERT_EQ(Cli("account carol-k2", &out), 0) << out;
    EXPECT_EQ(LoadServiceAccount(store.string()).Host, "ftp.example.net");
    ASSERT_EQ(Cli("account", &out), 0);
    EXPECT_EQ(out, "account: carol\nservice: ftp.example.net port 2121\n");

    // The key need not be on the command line; mode and time-out are kept
    // until changed, and 0 / auto remove them again.
    ASSERT_EQ(Cli("account - --mode active --timeout 7 <<'EOF'\ndave-PIPEDKEY\nEOF", &out), 0) << out;
    TServiceAccount d = LoadServiceAccount(store.string());
    EXPECT_EQ(d.Account, "dave-PIPEDKEY");
    EXPECT_EQ(d.Mode, dmActive);
    EXPECT_EQ(d.Timeout, 7);
    ASSERT_EQ(Cli("account --timeout 0 --mode auto", &out), 0) << out;
    d = LoadServiceAccount(store.string());
    EXPECT_EQ(d.Mode, dmAuto);
    EXPECT_EQ(d.Timeout, 0);
    EXPECT_EQ(ReadFile(store).find("timeout"), std::string::npos);
    for (const char* bad : {"account --mode fast", "account --timeout -1", "account --timeout 99999999"})
        EXPECT_EQ(Cli(bad, &out), 2) << bad;
}

// An empty password asked for on purpose (-P '', an empty password file)
// would write the backup without encryption: nothing is written, exit 2.
TEST_F(CliAppTest, AnEmptyPasswordWritesNoUnencryptedBackup) {
    MakeFavorites();
    WriteFile(Root / "empty.txt", "\n");
    std::string out;
    for (const char* cmd : {"backup -P '' b.zip", "backup --password-file empty.txt b.zip"}) {
        EXPECT_EQ(Cli(cmd, &out), 2) << cmd << ": " << out;
        EXPECT_NE(out.find("the password is empty"), std::string::npos) << out;
        EXPECT_FALSE(fs::exists(Root / "b.zip")) << cmd;
    }
}

// A password need not be on the command line: the first line of a file,
// the environment, or typed at a prompt without echo (a pseudo-terminal
// here). -P stays, and a line break in it is part of the one password, on
// restore as on backup.
TEST_F(CliAppTest, PasswordsFromEverySourceOpenWhatTheyEncrypted) {
    MakeFavorites();
    WriteFile(Root / "pw.txt", "from file\nsecond line\n");
    WriteFile(Root / "env.txt", "from env\r\n");
    // Typed slowly, as a person would: nothing is sent before the prompt.
    const std::string typed = "(sleep 1; printf 'typed pw\\n'; sleep 0.5; printf 'typed pw\\n'; sleep 1) | ";
    struct Case {
        const char* name;
        std::string backup;   // how the backup gets its password
        std::string restore;  // how the restore gets the same one
        std::string wrong;    // a restore that must not open it
    } cases[] = {
        {"line break in -P", "backup -P \"$(printf 'two\\nlines')\" b.zip",
         "restore -P \"$(printf 'two\\nlines')\" b.zip", "restore -P two b.zip"},
        {"password file", "backup --password-file pw.txt b.zip", "restore -P 'from file' b.zip",
         "restore -P 'second line' b.zip"},
        {"environment", "CORVALINE_PASSWORD='from env' " + kCli + " backup b.zip",
         "restore --password-file env.txt b.zip", "restore b.zip"},
        {"prompt", typed + "script -qec '" + kCli + " backup -e b.zip' /dev/null",
         "restore -P 'typed pw' b.zip", "restore -P typed b.zip"},
        {"prompt on restore", "backup -P 'typed pw' b.zip",
         typed + "script -qec '" + kCli + " restore b.zip' /dev/null", "restore -P 'typed' b.zip"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(Root / "b.zip");
        std::string out;
        const bool direct = c.backup.rfind("backup", 0) == 0;
        ASSERT_EQ(direct ? Cli(c.backup, &out) : Shell("cd " + Quote(Root) + " && " + c.backup, &out), 0)
            << out;
        EXPECT_EQ(out.find("typed pw"), std::string::npos) << "a typed password is not echoed";
        bool encrypted = false;
        EXPECT_EQ(EntryNames(Root / "b.zip", &encrypted), LinkNames());
        EXPECT_TRUE(encrypted);

        EmptyFavorites();
        EXPECT_EQ(Cli(c.wrong + " </dev/null", &out), 1) << out;
        EXPECT_NE(out.find("Password is invalid !"), std::string::npos) << out;
        const bool restoreDirect = c.restore.rfind("restore", 0) == 0;
        EXPECT_EQ(restoreDirect ? Cli(c.restore, &out)
                                : Shell("cd " + Quote(Root) + " && " + c.restore, &out),
                  0)
            << out;
        EXPECT_EQ(out.find("typed pw"), std::string::npos);
        EXPECT_EQ(ReadFavorites(), Links);
    }

    std::string out;
    EXPECT_EQ(Cli("backup -e c.zip </dev/null", &out), 2) << out;  // nothing to ask on
    EXPECT_EQ(Cli("backup --password-file missing.txt c.zip", &out), 2) << out;
    EXPECT_NE(out.find("missing.txt"), std::string::npos) << out;
    EXPECT_FALSE(fs::exists(Root / "c.zip"));
}
