// The window over TLS: File > "Network account…" (the dialog's fields, its
// connection test with the fingerprint of a self-signed server, pinning it,
// the store it writes) and the status line that tells an encrypted login.
#include <QAction>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>

#include "app/AccountForm.h"
#include "gui/CommandsFixture.h"
#include "net/tls_support.h"

using namespace corvaline;
using namespace corvaline::test;

namespace {

class TlsWindowTest : public CommandsTest {
protected:
    void SetUp() override {
        CommandsTest::SetUp();
        if (!nettest::TlsPeersAvailable())
            GTEST_SKIP() << "needs python3-pyftpdlib and python3-openssl";
        FCerts = std::make_unique<nettest::Certs>();
    }
    void TearDown() override {
        Form.reset();
        FServer.reset();
        CommandsTest::TearDown();
    }
    // pyftpdlib with TLS required and the login of "alice-0123456789XYZ".
    void StartServer(const std::string& stem) {
        std::vector<std::string> args = {"--user", "alice@localhost", "--password", "0123456789"};
        for (const auto& a : FCerts->ServerArgs(stem)) args.push_back(a);
        FServer = std::make_unique<nettest::FtpServer>(120, args);
    }
    std::unique_ptr<nettest::Certs> FCerts;
    std::unique_ptr<nettest::FtpServer> FServer;
};

QString Text(QLabel* l) { return l->text(); }

}  // namespace

TEST_F(TlsWindowTest, TheDialogTestsTheLoginAndPinsASelfSignedCertificate) {
    StartServer("selfsigned");
    TMainForm& f = Open();
    EXPECT_EQ(f.NetworkAccount1->text(), QStringLiteral("&Network account\u2026"));
    TAccountForm form(f.ServiceAccount());
    EXPECT_EQ(form.ComboTLS->currentText(), QStringLiteral("auto"));
    form.EditAccount->setText(QStringLiteral("alice-0123456789XYZ"));
    form.EditHost->setText(QStringLiteral("localhost"));
    form.SpinPort->setValue(FServer->Port());

    form.btnTest->click();
    const std::string fp = FCerts->Fingerprint("selfsigned");
    EXPECT_TRUE(Text(form.LabelResult).contains(QStringLiteral("self-signed certificate")))
        << Text(form.LabelResult).toStdString();
    EXPECT_TRUE(Text(form.LabelResult).contains(QString::fromStdString(SplitFingerprint(fp))));
    ASSERT_TRUE(form.btnPin->isEnabled());
    form.btnPin->click();
    EXPECT_EQ(form.EditFingerprint->text().toStdString(), fp);

    form.btnTest->click();
    EXPECT_TRUE(Text(form.LabelResult).startsWith(QStringLiteral("Logged in over TLS 1.3.")))
        << Text(form.LabelResult).toStdString();
    ASSERT_TRUE(form.Save());
    const TServiceAccount stored = LoadServiceAccount();
    EXPECT_EQ(stored.Account, "alice-0123456789XYZ");
    EXPECT_EQ(stored.Host, "localhost");
    EXPECT_EQ(stored.Port, FServer->Port());
    EXPECT_EQ(stored.Fingerprint, fp);
    EXPECT_EQ(EffectiveTLSPolicy(stored), tpRequired) << "TLS was used: no downgrade later";

    form.EditFingerprint->setText(QStringLiteral("AB:CD"));
    EXPECT_FALSE(form.Save());
    EXPECT_EQ(LoadServiceAccount().Fingerprint, fp);
}

TEST_F(TlsWindowTest, TheStatusLineTellsAnEncryptedLogin) {
    StartServer("selfsigned");
    TServiceAccount account;
    account.Account = "alice-0123456789XYZ";
    account.Host = "localhost";
    account.Port = FServer->Port();
    account.Fingerprint = FCerts->Fingerprint("selfsigned");
    SaveServiceAccount(account);
    MakeFavorites();
    TMainForm& f = OpenWatched();
    f.CheckBox1->setChecked(true);
    SetPassword(f, false, "");
    f.btnBackup->click();
    ASSERT_TRUE(Exceptions.empty()) << Exceptions[0];
    ASSERT_GE(Seen.size(), 2u);
    EXPECT_EQ(Seen[1], "FTP connected! (TLS 1.3)");
    EXPECT_EQ(EntryNames(FServer->Home() / "qor.bak"), LinkNames());
    EXPECT_EQ(EffectiveTLSPolicy(LoadServiceAccount()), tpRequired);
    EXPECT_EQ(EffectiveTLSPolicy(f.ServiceAccount()), tpRequired);
}
