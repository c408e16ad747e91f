#include "app/AccountForm.h"

#include <QComboBox>
#include <QDialogButtonBox>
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
    form->addRow(QStringLiteral("Pinned certi&ficate:"), EditFingerprint);

    btnTest = new QPushButton(QStringLiteral("Test &connection"), this);
    btnTest->setObjectName(QStringLiteral("btnTest"));
    btnPin = new QPushButton(QStringLiteral("P&in this certificate"), this);
    btnPin->setObjectName(QStringLiteral("btnPin"));
    btnPin->setEnabled(false);
    LabelResult = new QLabel(this);
    LabelResult->setObjectName(QStringLiteral("LabelResult"));
    LabelResult->setTextFormat(Qt::PlainText);
    LabelResult->setWordWrap(true);
    LabelResult->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    Buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    btnOK = Buttons->button(QDialogButtonBox::Ok);
    btnOK->setObjectName(QStringLiteral("btnOK"));
    btnOK->setDefault(true);

    auto* tests = new QHBoxLayout;
    tests->addWidget(btnTest);
    tests->addWidget(btnPin);
    tests->addStretch();
    auto* all = new QVBoxLayout(this);
    all->addLayout(form);
    all->addLayout(tests);
    all->addWidget(LabelResult);
    all->addWidget(Buttons);
    // Room for each half of a fingerprint on a line of its own; the height
    // follows the content.
    QString half = QStringLiteral("DD");  // the widest hex digit
    for (int i = 1; i < 16; ++i) half += QStringLiteral(":DD");
    LabelResult->setMinimumWidth(LabelResult->fontMetrics().horizontalAdvance(half + QStringLiteral(" ")) + 8);
    all->setSizeConstraint(QLayout::SetMinimumSize);
    setTabOrder(EditAccount, EditHost);
    setTabOrder(EditHost, SpinPort);
    setTabOrder(SpinPort, ComboTLS);
    setTabOrder(ComboTLS, EditFingerprint);
    setTabOrder(EditFingerprint, btnTest);
    setTabOrder(btnTest, btnPin);
    setTabOrder(btnPin, LabelResult);

    connect(btnTest, &QPushButton::clicked, this, [this] { btnTestClick(); });
    connect(btnPin, &QPushButton::clicked, this, [this] {
        EditFingerprint->setText(Q(FSeenFingerprint));
        btnPin->setEnabled(false);
    });
    connect(Buttons, &QDialogButtonBox::accepted, this, [this] {
        if (Save()) accept();
    });
    connect(Buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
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
        ShowResult(error);
        return;
    }
    // The wait serves the window: no second test meanwhile. The button
    // stays enabled so that the focus stays where the user left it.
    if (FTesting) return;
    FTesting = true;
    ShowResult("Connecting...");
    const TConnectionTest t = TestServiceConnection(account);
    FTesting = false;
    FSeenFingerprint = t.Fingerprint;
    FTestUsedTLS = t.Ok && t.UsedTLS;
    std::string text = t.Result;
    if (!t.Fingerprint.empty()) text += "\nCertificate SHA-256 fingerprint:\n" + SplitFingerprint(t.Fingerprint);
    ShowResult(text);
    btnPin->setEnabled(!t.Fingerprint.empty() && t.Fingerprint != account.Fingerprint);
}

// A fingerprint of 32 bytes in two halves, so that it wraps between them;
// a pinned certificate may be typed or pasted with the space.
std::string SplitFingerprint(const std::string& Fingerprint) {
    const size_t half = Fingerprint.size() == 95 ? 48 : std::string::npos;
    if (half == std::string::npos || Fingerprint[half - 1] != ':') return Fingerprint;
    return Fingerprint.substr(0, half) + " " + Fingerprint.substr(half);
}

void TAccountForm::ShowResult(const std::string& Text) {
    LabelResult->setText(Q(Text));
    // Grows (or shrinks) to the text, never squeezing the fields.
    layout()->activate();
    resize(width(), heightForWidth(width()) > 0 ? heightForWidth(width()) : sizeHint().height());
}

bool TAccountForm::Save() {
    TServiceAccount account;
    std::string error;
    if (!Edited(account, error)) {
        ShowResult(error);
        return false;
    }
    // A test that logged in over TLS counts as a use of TLS.
    if (FTestUsedTLS && account.TLS == tpAuto) account.TLSUsed = true;
    try {
        SaveServiceAccount(account);
    } catch (const Exception& e) {
        ShowResult(e.Message);
        return false;
    }
    FAccount = account;
    return true;
}

}  // namespace corvaline
