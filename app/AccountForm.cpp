#include "app/AccountForm.h"

#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

#include "platform/Classes.h"

namespace corvaline {

namespace {

QString Q(const std::string& s) { return QString::fromUtf8(s.c_str()); }
std::string S(const QString& s) { return s.trimmed().toUtf8().toStdString(); }

}  // namespace

TAccountForm::TAccountForm(const TServiceAccount& AAccount, QWidget* AParent)
    : QDialog(AParent), FAccount(AAccount) {
    setObjectName(QStringLiteral("AccountForm"));
    setWindowTitle(QStringLiteral("Network account"));
    auto* form = new QFormLayout;
    EditAccount = new QLineEdit(Q(AAccount.Account), this);
    EditAccount->setObjectName(QStringLiteral("EditAccount"));
    EditAccount->setEchoMode(QLineEdit::Password);
    EditAccount->setPlaceholderText(QStringLiteral("name-key"));
    form->addRow(QStringLiteral("&Account:"), EditAccount);
    EditHost = new QLineEdit(Q(AAccount.Host), this);
    EditHost->setObjectName(QStringLiteral("EditHost"));
    form->addRow(QStringLiteral("&Host:"), EditHost);
    SpinPort = new QSpinBox(this);
    SpinPort->setObjectName(QStringLiteral("SpinPort"));
    SpinPort->setRange(1, 65535);
    SpinPort->setValue(AAccount.Port);
    form->addRow(QStringLiteral("&Port:"), SpinPort);
    ComboTLS = new QComboBox(this);
    ComboTLS->setObjectName(QStringLiteral("ComboTLS"));
    for (TIdTLSPolicy p : {tpAuto, tpRequired, tpOff})
        ComboTLS->addItem(QLatin1String(IdTLSPolicyName(p)), static_cast<int>(p));
    ComboTLS->setCurrentIndex(ComboTLS->findData(static_cast<int>(EffectiveTLSPolicy(AAccount))));
    ComboTLS->setToolTip(QStringLiteral(
        "auto: TLS whenever the server offers it (and required once used); required: a server "
        "without TLS is refused before the login is sent; off: plain FTP"));
    form->addRow(QStringLiteral("&TLS:"), ComboTLS);
    EditFingerprint = new QLineEdit(Q(AAccount.Fingerprint), this);
    EditFingerprint->setObjectName(QStringLiteral("EditFingerprint"));
    EditFingerprint->setPlaceholderText(QStringLiteral("SHA-256 of a self-signed certificate"));
    form->addRow(QStringLiteral("Pinned &certificate:"), EditFingerprint);

    btnTest = new QPushButton(QStringLiteral("Test &connection"), this);
    btnTest->setObjectName(QStringLiteral("btnTest"));
    btnPin = new QPushButton(QStringLiteral("Pin this certificate"), this);
    btnPin->setObjectName(QStringLiteral("btnPin"));
    btnPin->setEnabled(false);
    LabelResult = new QLabel(this);
    LabelResult->setObjectName(QStringLiteral("LabelResult"));
    LabelResult->setWordWrap(true);
    LabelResult->setTextInteractionFlags(Qt::TextSelectableByMouse);
    btnOK = new QPushButton(QStringLiteral("OK"), this);
    btnOK->setObjectName(QStringLiteral("btnOK"));
    btnOK->setDefault(true);
    auto* cancel = new QPushButton(QStringLiteral("Cancel"), this);

    auto* tests = new QHBoxLayout;
    tests->addWidget(btnTest);
    tests->addWidget(btnPin);
    tests->addStretch();
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(btnOK);
    buttons->addWidget(cancel);
    auto* all = new QVBoxLayout(this);
    all->addLayout(form);
    all->addLayout(tests);
    all->addWidget(LabelResult);
    all->addLayout(buttons);

    connect(btnTest, &QPushButton::clicked, this, [this] { btnTestClick(); });
    connect(btnPin, &QPushButton::clicked, this, [this] {
        EditFingerprint->setText(Q(FSeenFingerprint));
        btnPin->setEnabled(false);
    });
    connect(btnOK, &QPushButton::clicked, this, [this] {
        if (Save()) accept();
    });
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    // A test says something about the service it reached only.
    const auto forget = [this] { FTestUsedTLS = false; };
    connect(EditHost, &QLineEdit::textChanged, this, forget);
    connect(EditAccount, &QLineEdit::textChanged, this, forget);
    connect(SpinPort, &QSpinBox::valueChanged, this, forget);
}

bool TAccountForm::Edited(TServiceAccount& AAccount, std::string& Error) const {
    AAccount = FAccount;
    AAccount.Account = S(EditAccount->text());
    AAccount.Host = S(EditHost->text());
    AAccount.Port = SpinPort->value();
    if (AAccount.Host.empty()) AAccount.Host = kServiceDomain;
    if (AAccount.Host.find_first_of(" \t\r\n") != std::string::npos ||
        AAccount.Account.find_first_of("\r\n") != std::string::npos) {
        Error = "The host or the account text is not valid.";
        return false;
    }
    const auto policy = static_cast<TIdTLSPolicy>(ComboTLS->currentData().toInt());
    // A policy the user picks starts afresh; the one shown stays as it was.
    if (policy != EffectiveTLSPolicy(FAccount)) {
        AAccount.TLS = policy;
        AAccount.TLSUsed = false;
    }
    const std::string pin = S(EditFingerprint->text());
    AAccount.Fingerprint = pin.empty() ? pin : NormalizePin(pin);
    if (!pin.empty() && AAccount.Fingerprint.empty()) {
        Error = "The pinned certificate is not a SHA-256 fingerprint.";
        return false;
    }
    return true;
}

void TAccountForm::btnTestClick() {
    TServiceAccount account;
    std::string error;
    if (!Edited(account, error)) {
        LabelResult->setText(Q(error));
        return;
    }
    // The wait serves the window: no second test meanwhile.
    btnTest->setEnabled(false);
    LabelResult->setText(QStringLiteral("Connecting..."));
    const TConnectionTest t = TestServiceConnection(account);
    btnTest->setEnabled(true);
    FSeenFingerprint = t.Fingerprint;
    FTestUsedTLS = t.Ok && t.UsedTLS;
    std::string text = t.Result;
    if (!t.Fingerprint.empty()) text += "\nCertificate SHA-256 fingerprint: " + t.Fingerprint;
    LabelResult->setText(Q(text));
    btnPin->setEnabled(!t.Fingerprint.empty() && t.Fingerprint != account.Fingerprint);
}

bool TAccountForm::Save() {
    TServiceAccount account;
    std::string error;
    if (!Edited(account, error)) {
        LabelResult->setText(Q(error));
        return false;
    }
    // A test that logged in over TLS counts as a use of TLS.
    if (FTestUsedTLS && account.TLS == tpAuto) account.TLSUsed = true;
    try {
        SaveServiceAccount(account);
    } catch (const Exception& e) {
        LabelResult->setText(Q(e.Message));
        return false;
    }
    FAccount = account;
    return true;
}

}  // namespace corvaline
