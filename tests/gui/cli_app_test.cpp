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
    EXPECT_EQ(out.rfind("Start Backup...\nBackup...\nBackup Complete!\nBackup...\n", 0), 0u) << out;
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
    EXPECT_NE(out.find("nothing was written"), std::string::npos) << out;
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
}
