// The window's network commands tell why they fail and keep what they
// started with: a missing backup on the server is named as such and leaves
// nothing behind, a failed login shows its reason, a certificate that is not
// the pinned one is a warning, "Use network" changed mid-run changes
// nothing, and no login outlives its command.
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>

#include <chrono>
#include <thread>

#include "app/AccountForm.h"
#include "gui/Artifacts.h"

#include "gui/CommandsFixture.h"
#include "gui/TestFtpServer.h"
#include "net/IdFTP.h"
#include "net/tls_support.h"

using namespace corvaline;
using namespace corvaline::test;

namespace {

// Each test gets its own FTP server under Root/"server" with one user, plus a saved service
// account pointing at that server's port; the window reads that account when it opens.
class WindowNetTest : public CommandsTest {
protected:
    void SetUp() override {
        CommandsTest::SetUp();
        // The check runs before the server is built, so a machine without pyftpdlib skips the test
        // instead of failing at the port assertion below.
        if (std::system("/usr/bin/python3 -c 'import pyftpdlib' >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "python3-pyftpdlib is not installed";
        Server = std::make_unique<TTestFtpServer>(Root / "server", "alice@127.0.0.1", "0123456789");
        ASSERT_GT(Server->Port(), 0) << "the FTP server did not start";
        StoreAccount("alice-0123456789", Server->Port());
    }
    void TearDown() override {
        // The window is closed before the server, so any login it still holds ends while the
        // server is listening.
        Form.reset();
        Server.reset();
        CommandsTest::TearDown();
    }
    // Overwrites the saved account. Tests that call it again must open a new window afterwards to
    // use the new account.
    static void StoreAccount(const std::string& text, int port, const std::string& host = "127.0.0.1") {
        TServiceAccount account;
        account.Account = text;
        account.Host = host;
        account.Port = port;
        account.Timeout = 10;
        SaveServiceAccount(account);
    }
    // Ticks CheckBox1 (the network option) and unticks the password, so the commands go to the
    // server unencrypted.
    TMainForm& OpenOnNetwork() {
        TMainForm& f = OpenWatched();
        f.CheckBox1->setChecked(true);
        SetPassword(f, false, "");
        return f;
    }
    // Every file below the temporary folder but the runs' lock files
    // (empty, kept for the next run to lock again).
    std::vector<std::string> TempFiles() const {
        // rfind with position 0 is a prefix test. Files named "lock-…" are skipped wherever they
        // are in the tree, so only what a command left behind is counted.
        std::vector<std::string> files;
        for (const auto& e : fs::recursive_directory_iterator(Root / "tmp"))
            if (!e.is_directory() && e.path().filename().string().rfind("lock-", 0) != 0)
                files.push_back(e.path().string());
        return files;
    }
    std::unique_ptr<TTestFtpServer> Server;
};

}  // namespace

// A restore with nothing on the server must report it plainly, pass on the server's 550 reply in
// one message, and leave neither a temporary archive nor a new Favorites folder.
TEST_F(WindowNetTest, NoBackupOnTheServerIsSaidAndLeavesNothing) {
    TMainForm& f = OpenOnNetwork();
    f.btnRestore->click();
    EXPECT_TRUE(Exceptions.empty()) << Exceptions.front();
    EXPECT_EQ(f.Status(), "There is no backup on the server yet");
    ASSERT_EQ(Dialogs->Messages.size(), 1u);
    EXPECT_NE(Dialogs->Messages[0].find("550"), std::string::npos) << Dialogs->Messages[0];
    EXPECT_EQ(TempFiles(), std::vector<std::string>{}) << "no empty tmp.zip";
    EXPECT_FALSE(fs::exists(Favorites()));
}

// Two ways a login fails: a wrong password gets a 530 reply, and port 1 has no listener, so
// connect is refused. Each case saves its account and then opens a fresh window.
TEST_F(WindowNetTest, AFailedLoginShowsItsReason) {
    MakeFavorites();
    struct Case {
        const char* name;
        std::string account;
        int port;
        const char* reason;  // in the message
    } cases[] = {
        {"refused login", "alice-9999999999", Server->Port(), "530"},
        {"nobody listening", "alice-0123456789", 1, "Connection refused"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StoreAccount(c.account, c.port);
        TMainForm& f = OpenOnNetwork();
        f.btnBackup->click();
        EXPECT_EQ(f.Status(), "FTP disconnected!");
        ASSERT_EQ(Dialogs->Messages.size(), 1u);
        EXPECT_NE(Dialogs->Messages[0].find(c.reason), std::string::npos) << Dialogs->Messages[0];
        // A plain failure is a message, not a warning; only a certificate mismatch warns.
        EXPECT_TRUE(Dialogs->Warnings.empty());
        EXPECT_TRUE(Exceptions.empty());
    }
    // Neither failed login uploaded anything.
    EXPECT_FALSE(fs::exists(Server->File("qor.bak")));
}

TEST_F(WindowNetTest, UntickingUseNetworkMidRunStillUploadsAndTheLoginEndsWithTheCommand) {
    MakeFavorites();
    TMainForm& f = OpenOnNetwork();
    // The status callback sees "Backup..." once the backup has begun and unticks the network
    // option at that moment. The backup must still upload, because it keeps the setting it started
    // with.
    f.OnStatusChange = [&](const std::string& s) {
        Seen.push_back(s);
        if (s == "Backup...") f.CheckBox1->setChecked(false);
    };
    f.btnBackup->click();
    EXPECT_TRUE(Exceptions.empty()) << Exceptions.front();
    EXPECT_EQ(f.Status(), "backup complete!");
    EXPECT_EQ(EntryNames(Server->File("qor.bak")), LinkNames());
    // The login must not outlive the command.
    EXPECT_FALSE(f.IdFTP1->Connected());
    // The server saw the logout (it logs each command as it arrives).
    for (int i = 0; i < 50 && Server->Commands().back() != "QUIT"; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(Server->Commands().back(), "QUIT");
}

// A certificate that is not accepted is told with its reason; one that is
// not the pinned certificate is a warning that says what it may mean.
TEST_F(WindowNetTest, ARefusedCertificateIsToldAndAPinMismatchIsAWarning) {
    if (!nettest::TlsPeersAvailable()) GTEST_SKIP() << "needs python3-pyftpdlib and python3-openssl";
    nettest::Certs certs;
    // "AB" plus 31 more ":AB" gives 32 colon-separated byte pairs, a well-formed pin that matches
    // no certificate here.
    std::string otherPin = "AB";  // a certificate the server does not have
    for (int i = 1; i < 32; ++i) otherPin += ":AB";
    struct Case {
        const char* stem;
        std::string pin;
        bool trustCA;
        bool warning;
        std::vector<std::string> said;
    } cases[] = {
        {"selfsigned", otherPin, false, true,
         {"not the one pinned", certs.Fingerprint("selfsigned"), "File > Network account"}},
        {"expired", "", true, false, {"FTP disconnected!", "certificate has expired"}},
    };
    MakeFavorites();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stem);
        std::vector<std::string> args = {"--user", "alice@localhost", "--password", "0123456789"};
        for (const auto& a : certs.ServerArgs(c.stem)) args.push_back(a);
        nettest::FtpServer tls(120, args);
        TServiceAccount account;
        account.Account = "alice-0123456789";
        account.Host = "localhost";
        account.Port = tls.Port();
        account.Timeout = 10;
        account.Fingerprint = c.pin;
        // A CA file is set only for the case that needs the chain to verify, so that the expiry is
        // what fails.
        if (c.trustCA) account.CAFile = certs.CA();
        SaveServiceAccount(account);
        TMainForm& f = OpenOnNetwork();
        f.btnBackup->click();
        EXPECT_EQ(f.Status(), "FTP disconnected!");
        ASSERT_EQ(Dialogs->Messages.size(), 1u);
        EXPECT_EQ(Dialogs->Warnings.size(), c.warning ? 1u : 0u);
        for (const std::string& part : c.said)
            EXPECT_NE(Dialogs->Messages[0].find(part), std::string::npos) << part << " in " << Dialogs->Messages[0];
        // Whatever the failure, nothing reached the server's home.
        EXPECT_FALSE(fs::exists(tls.Home() / "qor.bak"));
        EXPECT_TRUE(Exceptions.empty());
    }
}

// After a connection test the account dialog fits what it shows: the
// fingerprint whole (wrapped, selectable), no field squeezed.
TEST_F(WindowNetTest, TheAccountDialogFitsTheTestResult) {
    if (!nettest::TlsPeersAvailable()) GTEST_SKIP() << "needs python3-pyftpdlib and python3-openssl";
    nettest::Certs certs;
    std::vector<std::string> args = {"--user", "alice@localhost", "--password", "0123456789"};
    for (const auto& a : certs.ServerArgs("selfsigned")) args.push_back(a);
    nettest::FtpServer tls(120, args);
    TServiceAccount account;
    account.Account = "alice-0123456789";
    account.Host = "localhost";
    account.Port = tls.Port();
    TAccountForm form(account);
    form.show();
    QApplication::processEvents();
    // The test connects to a self-signed server without a pin, so the result label shows that
    // server's fingerprint. processEvents lets the layout adjust before sizes are measured.
    form.btnTest->click();
    QApplication::processEvents();
    const std::string fp = certs.Fingerprint("selfsigned");
    const QString shown = form.LabelResult->text();
    EXPECT_TRUE(shown.contains(QString::fromStdString(SplitFingerprint(fp)))) << shown.toStdString();
    // The split form shown in the label must normalize back to the raw fingerprint, so that
    // copying it into the pin field works.
    EXPECT_EQ(NormalizePin(SplitFingerprint(fp)), fp) << "the shown form can be pasted as the pin";
    EXPECT_TRUE(form.LabelResult->textInteractionFlags() & Qt::TextSelectableByMouse);
    // The label is at least as tall as its wrapped text needs at its current width, so no line is
    // cut off.
    EXPECT_GE(form.LabelResult->height(), form.LabelResult->heightForWidth(form.LabelResult->width()));
    for (QWidget* w : std::initializer_list<QWidget*>{form.EditAccount, form.EditHost, form.SpinPort, form.ComboTLS,
                                                      form.EditFingerprint, form.btnTest})
        EXPECT_GE(w->height(), w->sizeHint().height()) << w->objectName().toStdString();
    // The OK/Cancel box must stay inside the dialog after it grows.
    EXPECT_TRUE(form.rect().contains(form.Buttons->geometry()));
    EXPECT_TRUE(SaveArtifact(form, "account-dialog-after-test.png"));
}
