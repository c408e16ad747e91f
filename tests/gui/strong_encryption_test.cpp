// File > "Strong encryption (AES-256)": off on a first run, remembered in
// the settings file (Form, aes), used by Backup with "Use password" (every
// entry WinZip AES), ignored without it; Restore reads either cipher
// whatever the item says.
#include <QAction>
#include <QMenu>

#include "gui/CommandsFixture.h"
#include "platform/IniFiles.h"

using namespace corvaline;
using namespace corvaline::test;

namespace {

class StrongEncryptionTest : public CommandsTest {
protected:
    // The compression methods of the entries, as Python's zipfile reads them.
    static std::string Methods(const fs::path& archive) {
        std::string out;
        Shell(
            "/usr/bin/python3 -c \"import sys, zipfile\n"
            "print(sorted(set(i.compress_type for i in "
            "zipfile.ZipFile(sys.argv[1]).infolist())))\" '" +
                archive.string() + "'",
            &out);
        return out;
    }
};

}  // namespace

TEST_F(StrongEncryptionTest, StrongEncryptionItemIsRememberedAndUsedByBackup) {
    MakeFavorites();
    TMainForm& f = OpenWatched();
    ASSERT_NE(f.StrongEncryption1, nullptr);
    EXPECT_EQ(f.StrongEncryption1->text(), "&Strong encryption (AES-256)");
    EXPECT_TRUE(f.StrongEncryption1->isCheckable());
    EXPECT_FALSE(f.StrongEncryption1->isChecked()) << "the traditional cipher stays the default";
    EXPECT_TRUE(f.File1->actions().contains(f.StrongEncryption1));

    struct Case {
        bool Aes;
        bool UsePassword;
        const char* Archive;
        const char* Methods;  // what the entries are
    } cases[] = {
        {true, true, "aes.zip", "[99]\n"},
        {false, true, "zipcrypto.zip", "[0, 8]\n"},
        {true, false, "plain.zip", "[0, 8]\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Archive);
        f.StrongEncryption1->setChecked(c.Aes);
        SetPassword(f, c.UsePassword, "s3cret pass");
        Dialogs->Answers = {(Root / c.Archive).string()};
        f.btnBackup->click();
        EXPECT_EQ(EntryNames(Root / c.Archive), LinkNames());
        EXPECT_EQ(Methods(Root / c.Archive), c.Methods);
    }

    // Restore is not told the cipher: the AES backup restores with the
    // item off, and a wrong password restores nothing.
    f.StrongEncryption1->setChecked(false);
    EmptyFavorites();
    SetPassword(f, true, "wrong");
    Dialogs->Answers = {(Root / "aes.zip").string()};
    f.btnRestore->click();
    EXPECT_EQ(f.Status(), "Restore failure !");
    EXPECT_TRUE(ReadFavorites().empty());
    SetPassword(f, true, "s3cret pass");
    Dialogs->Answers = {(Root / "aes.zip").string()};
    f.btnRestore->click();
    EXPECT_EQ(f.Status(), "Restore Complete!");
    EXPECT_EQ(ReadFavorites(), Links);

    // Remembered across runs.
    f.StrongEncryption1->setChecked(true);
    Form.reset();
    EXPECT_EQ(TIniFile(IniFileName()).ReadString("Form", "aes", "?"), "1");
    EXPECT_TRUE(Open().StrongEncryption1->isChecked());
    EXPECT_TRUE(Exceptions.empty());
}
