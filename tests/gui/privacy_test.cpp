// Another local account cannot read the settings file (it holds the
// password) or the account store (it holds the account key), even when the
// folders above them are open to it, and whatever mode a file made by
// hand had before the program wrote it.
#include <sys/stat.h>
#include <unistd.h>

#include <QLineEdit>

#include "gui/CommandsFixture.h"

using namespace corvaline;
using namespace corvaline::test;

namespace {

const std::string kCli = std::string(CORVALINE_BINARY_DIR) + "/tools/corvaline-cli";

mode_t ModeOf(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

}  // namespace

class PrivacyTest : public CommandsTest {
protected:
    void SetUp() override {
        CommandsTest::SetUp();
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a second account (setpriv)";
        if (Shell("command -v setpriv") != 0) GTEST_SKIP() << "setpriv is not installed";
    }
    // Whether the unprivileged account 65534 can read `file`.
    bool OtherCanRead(const fs::path& file) {
        return Shell("setpriv --reuid=65534 --regid=65534 --clear-groups cat " + Quote(file)) == 0;
    }
    void OpenFolders() {
        for (const fs::path& p : {Root, Root / "bin", Root / "config", Root / "config" / "corvaline"})
            ::chmod(p.c_str(), 0755);
    }
};

TEST_F(PrivacyTest, ASecondAccountCannotReadTheSettingsOrTheAccountStore) {
    const fs::path store = Root / "config" / "corvaline" / "account.ini";
    const fs::path settings = IniFileName();
    // Files made by hand, readable by everyone, before the program runs.
    WriteFile(store, "[Account]\naccount=bob-HANDMADEKEY\n");
    WriteFile(settings, "[Form]\nle1=handmade password\n");
    WriteFile(Root / "config" / "corvaline" / "control.txt", "anyone may read this");
    for (const fs::path& p : {store, settings, Root / "config" / "corvaline" / "control.txt"})
        ::chmod(p.c_str(), 0644);
    OpenFolders();
    ASSERT_TRUE(OtherCanRead(Root / "config" / "corvaline" / "control.txt"))
        << "the folders must be open for this test to mean anything";
    ASSERT_TRUE(OtherCanRead(store));

    // The window reads the store (and makes it private) and writes the
    // settings at exit.
    Open().MaskEdit1->setText("typed password");
    Form.reset();
    EXPECT_EQ(ModeOf(store), 0600u);
    EXPECT_EQ(ModeOf(settings), 0600u);
    EXPECT_FALSE(OtherCanRead(store));
    EXPECT_FALSE(OtherCanRead(settings));

    // Every write of the store leaves it private.
    ::chmod(store.c_str(), 0644);
    std::string out;
    ASSERT_EQ(Shell(kCli + " account --port 2121", &out), 0) << out;
    EXPECT_EQ(ModeOf(store), 0600u);
    EXPECT_FALSE(OtherCanRead(store));
    EXPECT_EQ(LoadServiceAccount(store.string()).Account, "bob-HANDMADEKEY");
    EXPECT_TRUE(Exceptions.empty());
}
