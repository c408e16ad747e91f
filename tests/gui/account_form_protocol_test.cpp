// File > "Network account…" with a target of one's own: the protocol shows
// the fields it needs, the fields make the URL the store keeps (and the
// store's URL fills them again), bad values are refused, the keyboard
// mnemonics stay unique, and the window uses what was saved.
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>

#include <set>

#include "app/AccountForm.h"
#include "gui/GuiFixture.h"

using namespace corvaline;
using namespace corvaline::test;

namespace {

class AccountFormProtocols : public GuiTest {};

// The mnemonic letters of every visible label and button of the dialog.
std::vector<QChar> Mnemonics(const QDialog& d) {
    std::vector<QChar> keys;
    const auto take = [&keys](const QString& text) {
        for (int i = 0; i + 1 < text.size(); ++i)
            if (text[i] == QLatin1Char('&') && text[i + 1] != QLatin1Char('&')) {
                keys.push_back(text[i + 1].toLower());
                break;
            }
    };
    for (QLabel* l : d.findChildren<QLabel*>())
        if (l->isVisibleTo(&d)) take(l->text());
    for (QAbstractButton* b : d.findChildren<QAbstractButton*>())
        if (b->isVisibleTo(&d)) take(b->text());
    return keys;
}

bool RowShown(QWidget* w, const QDialog& d) { return w->isVisibleTo(&d); }

TEST_F(AccountFormProtocols, EachProtocolShowsWhatItNeedsWithUniqueMnemonics) {
    TAccountForm form{TServiceAccount{}};
    form.show();
    ASSERT_NE(form.findChild<QDialogButtonBox*>(), nullptr);
    EXPECT_EQ(form.ComboProtocol->currentIndex(), TAccountForm::prService);
    struct Case {
        TAccountForm::TProtocol Protocol;
        bool Account, User, HostKey, Pin, Insecure, TLS;
        int Port;
    } cases[] = {
        {TAccountForm::prService, true, false, false, true, false, true, 21},
        {TAccountForm::prFTP, false, true, false, true, false, true, 21},
        {TAccountForm::prFTPS, false, true, false, true, false, false, 21},
        {TAccountForm::prSFTP, false, true, true, false, false, false, 22},
        {TAccountForm::prWebDAV, false, true, false, true, true, false, 443},
        {TAccountForm::prService, true, false, false, true, false, true, 21},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Protocol);
        form.ComboProtocol->setCurrentIndex(c.Protocol);
        EXPECT_EQ(RowShown(form.EditAccount, form), c.Account);
        EXPECT_EQ(RowShown(form.EditUser, form), c.User);
        EXPECT_EQ(RowShown(form.EditPassword, form), c.User);
        EXPECT_EQ(RowShown(form.EditFolder, form), c.User);
        EXPECT_EQ(RowShown(form.EditHostKey, form), c.HostKey);
        EXPECT_EQ(RowShown(form.EditFingerprint, form), c.Pin);
        EXPECT_EQ(RowShown(form.CheckInsecure, form), c.Insecure);
        EXPECT_EQ(RowShown(form.ComboTLS, form), c.TLS);
        EXPECT_EQ(form.SpinPort->value(), c.Port);  // follows the protocol's default
        EXPECT_FALSE(form.LabelNeeds->text().isEmpty());
        const std::vector<QChar> keys = Mnemonics(form);
        const std::set<QChar> unique(keys.begin(), keys.end());
        EXPECT_EQ(unique.size(), keys.size());
    }
    form.ComboProtocol->setCurrentIndex(TAccountForm::prSFTP);
    EXPECT_TRUE(form.btnPin->text().contains(QStringLiteral("host key")));
}

TEST_F(AccountFormProtocols, TheFieldsMakeTheUrlAndTheStoreFillsThemAgain) {
    struct Case {
        TAccountForm::TProtocol Protocol;
        const char *Host, *User, *Folder;
        int Port;
        bool Insecure;
        const char* Url;
    } cases[] = {
        {TAccountForm::prSFTP, "nas.lan", "me", "backups", 22, false, "sftp://me@nas.lan/backups/"},
        {TAccountForm::prSFTP, "::1", "first last", "/My Files/", 2222, false,
         "sftp://first%20last@[::1]:2222/My%20Files/"},
        {TAccountForm::prWebDAV, "cloud.example", "me", "/remote.php/dav/files/me/", 443, false,
         "davs://me@cloud.example/remote.php/dav/files/me/"},
        {TAccountForm::prWebDAV, "127.0.0.1", "", "/share/", 8080, true, "dav://127.0.0.1:8080/share/"},
        {TAccountForm::prFTPS, "ftp.example", "bob", "/", 990, false, "ftps://bob@ftp.example:990/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Url);
        TAccountForm form{TServiceAccount{}};
        form.ComboProtocol->setCurrentIndex(c.Protocol);
        form.EditHost->setText(QString::fromUtf8(c.Host));
        form.EditUser->setText(QString::fromUtf8(c.User));
        form.EditFolder->setText(QString::fromUtf8(c.Folder));
        form.SpinPort->setValue(c.Port);
        form.CheckInsecure->setChecked(c.Insecure);
        form.EditPassword->setText(QStringLiteral("s3cret pw"));
        ASSERT_TRUE(form.Save()) << form.LabelResult->text().toStdString();
        const TServiceAccount stored = LoadServiceAccount();
        EXPECT_EQ(stored.Url, c.Url);
        EXPECT_EQ(stored.Password, "s3cret pw");
        EXPECT_EQ(stored.AllowInsecure, c.Insecure);

        TAccountForm again(stored);
        EXPECT_EQ(again.ComboProtocol->currentIndex(), c.Protocol);
        EXPECT_EQ(again.EditHost->text().toStdString(), c.Host);
        EXPECT_EQ(again.EditUser->text().toStdString(), c.User);
        EXPECT_EQ(again.SpinPort->value(), c.Port);
        EXPECT_EQ(again.CheckInsecure->isChecked(), c.Insecure);
    }
    // Back to the service: the target's secrets go with it.
    TAccountForm form(LoadServiceAccount());
    form.ComboProtocol->setCurrentIndex(TAccountForm::prService);
    form.EditAccount->setText(QStringLiteral("alice-key"));
    ASSERT_TRUE(form.Save());
    const TServiceAccount stored = LoadServiceAccount();
    EXPECT_TRUE(stored.Url.empty());
    EXPECT_TRUE(stored.Password.empty());
    EXPECT_EQ(stored.Host, kServiceDomain);
    EXPECT_EQ(stored.Port, kServicePort);
}

TEST_F(AccountFormProtocols, BadFieldsAreRefusedAndNothingIsStored) {
    struct Case {
        TAccountForm::TProtocol Protocol;
        const char *Host, *HostKey;
        const char* Says;
    } cases[] = {
        {TAccountForm::prSFTP, "", "", "server"},
        {TAccountForm::prSFTP, "bad host", "", "server name"},
        {TAccountForm::prSFTP, "nas.lan", "MD5:aa:bb", "host key"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Says);
        TAccountForm form{TServiceAccount{}};
        form.ComboProtocol->setCurrentIndex(c.Protocol);
        form.EditHost->setText(QString::fromUtf8(c.Host));
        form.EditHostKey->setText(QString::fromUtf8(c.HostKey));
        EXPECT_FALSE(form.Save());
        EXPECT_TRUE(form.LabelResult->text().contains(QString::fromUtf8(c.Says))) << form.LabelResult->text().toStdString();
        EXPECT_TRUE(LoadServiceAccount().Url.empty());
    }
    // A pinned host key is kept as ssh-keygen prints it.
    TAccountForm form{TServiceAccount{}};
    form.ComboProtocol->setCurrentIndex(TAccountForm::prSFTP);
    form.EditHost->setText(QStringLiteral("nas.lan"));
    form.EditHostKey->setText(QStringLiteral("sha256:nThbg6kXUpJWGl7E1IGOCspRomTxdCARLviKw6E5SY8="));
    ASSERT_TRUE(form.Save()) << form.LabelResult->text().toStdString();
    EXPECT_EQ(LoadServiceAccount().HostKey, "SHA256:nThbg6kXUpJWGl7E1IGOCspRomTxdCARLviKw6E5SY8");
}

}  // namespace
