// File > "Network account…": the protocol (the service, FTP, FTPS, SFTP,
// WebDAV) and what it needs (the service's account text, or the server,
// folder, user and password of a target of one's own), FTP over TLS
// (policy, pinned certificate, CA file), the SSH host key pin, and a test
// of the login. It writes the same account store as `corvaline-cli account`.
#pragma once

#include <QDialog>

#include "jobs/Account.h"

class QCheckBox;
class QComboBox;
class QFormLayout;
class QDialogButtonBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;

namespace corvaline {

class TAccountForm : public QDialog {
    Q_OBJECT

public:
    explicit TAccountForm(const TServiceAccount& AAccount, QWidget* AParent = nullptr);

    // The protocols, in this order.
    enum TProtocol : int { prService, prFTP, prFTPS, prSFTP, prWebDAV };
    QComboBox* ComboProtocol = nullptr;
    QLabel* LabelNeeds = nullptr;          // what the protocol needs
    QLineEdit* EditAccount = nullptr;      // "name-key", shown as dots
    QLineEdit* EditHost = nullptr;
    QSpinBox* SpinPort = nullptr;
    QComboBox* ComboTLS = nullptr;         // "auto", "required", "off"
    QLineEdit* EditFingerprint = nullptr;  // a pinned certificate; empty = none
    QLineEdit* EditFolder = nullptr;       // a target's folder on its server
    QLineEdit* EditUser = nullptr;
    QLineEdit* EditPassword = nullptr;     // shown as dots; empty: none (SSH keys)
    QLineEdit* EditHostKey = nullptr;      // SSH host key pin "SHA256:..."
    QLineEdit* EditCAFile = nullptr;       // trusted certificates (PEM)
    QCheckBox* CheckInsecure = nullptr;    // WebDAV over plain HTTP
    QPushButton* btnTest = nullptr;        // "Test connection"
    QPushButton* btnPin = nullptr;         // takes the fingerprint the test saw
    QLabel* LabelResult = nullptr;         // what the test found
    QDialogButtonBox* Buttons = nullptr;   // OK and Cancel in the platform's order
    QPushButton* btnOK = nullptr;

    // The account as the fields give it (what the store held otherwise is
    // kept); false with Error when a field is not valid.
    bool Edited(TServiceAccount& AAccount, std::string& Error) const;
    // Logs in with the fields' settings and shows the result.
    void btnTestClick();
    // Writes the store; false (after showing why) when a field is not valid
    // or the store cannot be written. OK does this and closes.
    bool Save();
    // The account as last saved.
    const TServiceAccount& Account() const { return FAccount; }

    TProtocol Protocol() const;

private:
    void ShowResult(const std::string& Text);
    // Shows the rows the protocol needs and says what it needs.
    void ProtocolChanged();
    QFormLayout* FForm = nullptr;
    int FShownProtocol = -1;
    TServiceAccount FAccount;
    std::string FSeenFingerprint;
    bool FTestUsedTLS = false;
    bool FTesting = false;
};

// "AB:CD:…" (32 bytes) as two halves with a space between them.
std::string SplitFingerprint(const std::string& Fingerprint);

}  // namespace corvaline
