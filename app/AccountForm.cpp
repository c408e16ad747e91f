/*
 * A dialog that edits the network account, prefilled from the stored account and, when the stored
 * URL parses, from that URL. The protocol combo decides which rows are shown and which default
 * port applies; FShownProtocol remembers the previous choice so that a port left at the old
 * default can follow. Edited turns the fields into a TServiceAccount, building and checking a URL
 * for a server of one's own, and both the test button and Save start from it. The test keeps the
 * fingerprint it saw for the pin button and whether it logged in over TLS, which Save uses;
 * editing the host, account, port or protocol clears that flag.
 */
#include "app/AccountForm.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

#include <cctype>

#include "platform/Classes.h"

namespace corvaline {

namespace {

// Q reads a UTF-8 std::string; S trims surrounding whitespace before converting back to UTF-8.
QString Q(const std::string& s) { return QString::fromUtf8(s.c_str()); }
std::string S(const QString& s) { return s.trimmed().toUtf8().toStdString(); }

// Indexed by TProtocol: the service, FTP, FTPS, SFTP and WebDAV over HTTPS; plain-HTTP WebDAV uses
// 80, which Edited chooses separately.
constexpr int kDefaultPorts[] = {kServicePort, 21, 21, 22, 443};

// Percent-escapes what a URL's user or path cannot hold as it is.
std::string Escape(const std::string& Text, bool KeepSlash) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    // Bytes are taken as unsigned so that isalnum gets no negative value; each byte of a multibyte
    // UTF-8 character is escaped on its own, so "é" (C3 A9) becomes "%C3%A9" and "a b" becomes
    // "a%20b".
    for (unsigned char c : Text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || (KeepSlash && c == '/')) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

}  // namespace

TAccountForm::TAccountForm(const TServiceAccount& AAccount, QWidget* AParent)
    : QDialog(AParent), FAccount(AAccount) {
    setObjectName(QStringLiteral("AccountForm"));
    setWindowTitle(QStringLiteral("Network account"));
    auto* form = new QFormLayout;
    FForm = form;
    TRemoteTarget target;
    std::string urlError;
    // Only a stored URL that parses prefills the protocol, host, port, folder and user; otherwise
    // the form shows the service's host and port.
    const bool haveUrl = !AAccount.Url.empty() && ParseRemoteUrl(AAccount.Url, target, urlError);
    ComboProtocol = new QComboBox(this);
    ComboProtocol->setObjectName(QStringLiteral("ComboProtocol"));
    // The item order must match TProtocol, because Protocol() casts the current index.
    for (const char* name : {"The service", "FTP", "FTPS", "SFTP (SSH)", "WebDAV"})
        ComboProtocol->addItem(QLatin1String(name));
    int protocol = prService;
    if (haveUrl) {
        switch (target.Scheme) {
            case rsFTP: protocol = prFTP; break;
            case rsFTPS: protocol = prFTPS; break;
            case rsSFTP: protocol = prSFTP; break;
            // Both WebDAV schemes select the same item; CheckInsecure below tells the plain-HTTP
            // one apart.
            case rsDAVS:
            case rsDAV: protocol = prWebDAV; break;
        }
    }
    ComboProtocol->setCurrentIndex(protocol);
    form->addRow(QStringLiteral("Protoco&l:"), ComboProtocol);
    LabelNeeds = new QLabel(this);
    LabelNeeds->setObjectName(QStringLiteral("LabelNeeds"));
    LabelNeeds->setWordWrap(true);
    LabelNeeds->setTextFormat(Qt::PlainText);
    form->addRow(LabelNeeds);
    EditAccount = new QLineEdit(Q(AAccount.Account), this);
    EditAccount->setObjectName(QStringLiteral("EditAccount"));
    EditAccount->setEchoMode(QLineEdit::Password);
    EditAccount->setPlaceholderText(QStringLiteral("name-key"));
    form->addRow(QStringLiteral("&Account:"), EditAccount);
    EditHost = new QLineEdit(Q(haveUrl ? target.Host : AAccount.Host), this);
    EditHost->setObjectName(QStringLiteral("EditHost"));
    form->addRow(QStringLiteral("&Host:"), EditHost);
    SpinPort = new QSpinBox(this);
    SpinPort->setObjectName(QStringLiteral("SpinPort"));
    SpinPort->setRange(1, 65535);
    // The spin box's 1..65535 range bounds the value it takes.
    SpinPort->setValue(haveUrl ? target.Port : AAccount.Port);
    form->addRow(QStringLiteral("&Port:"), SpinPort);
    EditFolder = new QLineEdit(Q(haveUrl ? target.Folder : std::string("/")), this);
    EditFolder->setObjectName(QStringLiteral("EditFolder"));
    EditFolder->setPlaceholderText(QStringLiteral("/backups/"));
    form->addRow(QStringLiteral("Fol&der:"), EditFolder);
    EditUser = new QLineEdit(Q(haveUrl ? target.User : std::string()), this);
    EditUser->setObjectName(QStringLiteral("EditUser"));
    form->addRow(QStringLiteral("&User:"), EditUser);
    EditPassword = new QLineEdit(Q(AAccount.Password), this);
    EditPassword->setObjectName(QStringLiteral("EditPassword"));
    EditPassword->setEchoMode(QLineEdit::Password);
    form->addRow(QStringLiteral("Pass&word:"), EditPassword);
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
    EditCAFile = new QLineEdit(Q(AAccount.CAFile), this);
    EditCAFile->setObjectName(QStringLiteral("EditCAFile"));
    EditCAFile->setPlaceholderText(QStringLiteral("the system's trusted certificates"));
    form->addRow(QStringLiteral("CA certificate&s:"), EditCAFile);
    EditHostKey = new QLineEdit(Q(AAccount.HostKey), this);
    EditHostKey->setObjectName(QStringLiteral("EditHostKey"));
    EditHostKey->setPlaceholderText(QStringLiteral("SHA256:... (empty: ~/.ssh/known_hosts)"));
    form->addRow(QStringLiteral("Host &key:"), EditHostKey);
    CheckInsecure = new QCheckBox(QStringLiteral("Plain HTTP, &no TLS (the password and favorites unencrypted)"), this);
    CheckInsecure->setObjectName(QStringLiteral("CheckInsecure"));
    CheckInsecure->setChecked(haveUrl && target.Scheme == rsDAV);
    form->addRow(CheckInsecure);

    btnTest = new QPushButton(QStringLiteral("Test &connection"), this);
    btnTest->setObjectName(QStringLiteral("btnTest"));
    btnPin = new QPushButton(QStringLiteral("P&in this certificate"), this);
    btnPin->setObjectName(QStringLiteral("btnPin"));
    // The pin button stays disabled until a test sees a fingerprint that differs from the current
    // pin.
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
    // Fifteen ":DD" groups after the first make 16 bytes in 47 characters; with the space this
    // matches the 48-character first half that SplitFingerprint cuts off.
    for (int i = 1; i < 16; ++i) half += QStringLiteral(":DD");
    LabelResult->setMinimumWidth(LabelResult->fontMetrics().horizontalAdvance(half + QStringLiteral(" ")) + 8);
    // The dialog can never be made smaller than the layout's minimum, so a long result cannot
    // squeeze the fields.
    all->setSizeConstraint(QLayout::SetMinimumSize);
    setTabOrder(ComboProtocol, EditAccount);
    setTabOrder(EditAccount, EditHost);
    setTabOrder(EditHost, SpinPort);
    setTabOrder(SpinPort, EditFolder);
    setTabOrder(EditFolder, EditUser);
    setTabOrder(EditUser, EditPassword);
    setTabOrder(EditPassword, ComboTLS);
    setTabOrder(ComboTLS, EditFingerprint);
    setTabOrder(EditFingerprint, EditCAFile);
    setTabOrder(EditCAFile, EditHostKey);
    setTabOrder(EditHostKey, CheckInsecure);
    setTabOrder(CheckInsecure, btnTest);
    setTabOrder(btnTest, btnPin);
    setTabOrder(btnPin, LabelResult);

    connect(btnTest, &QPushButton::clicked, this, [this] { btnTestClick(); });
    connect(btnPin, &QPushButton::clicked, this, [this] {
        (Protocol() == prSFTP ? EditHostKey : EditFingerprint)->setText(Q(FSeenFingerprint));
        btnPin->setEnabled(false);
    });
    connect(ComboProtocol, &QComboBox::currentIndexChanged, this, [this] { ProtocolChanged(); });
    // The first call sets the rows for the initial protocol; FShownProtocol is still -1, so it
    // changes neither the host nor the port.
    ProtocolChanged();
    // The dialog closes only after a successful save; otherwise the error is shown and the dialog
    // stays open.
    connect(Buttons, &QDialogButtonBox::accepted, this, [this] {
        if (Save()) accept();
    });
    connect(Buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    // A test says something about the service it reached only.
    const auto forget = [this] { FTestUsedTLS = false; };
    // Clearing the flag keeps Save from marking TLS as used on the strength of a test against
    // another server.
    connect(EditHost, &QLineEdit::textChanged, this, forget);
    connect(EditAccount, &QLineEdit::textChanged, this, forget);
    connect(SpinPort, &QSpinBox::valueChanged, this, forget);
    connect(ComboProtocol, &QComboBox::currentIndexChanged, this, forget);
}

TAccountForm::TProtocol TAccountForm::Protocol() const {
    return static_cast<TProtocol>(ComboProtocol->currentIndex());
}

void TAccountForm::ProtocolChanged() {
    const TProtocol p = Protocol();
    const bool service = p == prService;
    // The service shows the account text; own servers show folder, user and password; TLS is
    // offered only for the service and FTP; SFTP swaps the certificate rows for the host key row;
    // only WebDAV shows the plain-HTTP box.
    FForm->setRowVisible(EditAccount, service);
    for (QWidget* w : std::initializer_list<QWidget*>{EditFolder, EditUser, EditPassword})
        FForm->setRowVisible(w, !service);
    FForm->setRowVisible(ComboTLS, service || p == prFTP);
    FForm->setRowVisible(EditFingerprint, p != prSFTP);
    FForm->setRowVisible(EditCAFile, p != prSFTP);
    FForm->setRowVisible(EditHostKey, p == prSFTP);
    FForm->setRowVisible(CheckInsecure, p == prWebDAV);
    btnPin->setText(p == prSFTP ? QStringLiteral("P&in this host key") : QStringLiteral("P&in this certificate"));
    // Going from a server of one's own back to the service restores the stored host and port.
    if (FShownProtocol > prService && service) {
        // Back to the service: where it is reached, as stored.
        EditHost->setText(Q(FAccount.Host));
        SpinPort->setValue(FAccount.Port);
    } else if (FShownProtocol >= 0) {
        // A port left at the old protocol's default follows the new one's.
        if (SpinPort->value() == kDefaultPorts[FShownProtocol]) SpinPort->setValue(kDefaultPorts[p]);
        // The service's domain is not kept as the host of a server of one's own.
        if (!service && S(EditHost->text()) == kServiceDomain) EditHost->clear();
    }
    FShownProtocol = p;
    const char* needs = "";
    switch (p) {
        case prService:
            needs = "The service's FTP server: your account (name-key) is all it needs.";
            break;
        case prFTP:
            needs = "An FTP server of your own: server, folder, user and password; TLS as chosen below.";
            break;
        case prFTPS:
            needs = "FTP over TLS (required): server, folder, user and password. The certificate is checked "
                    "against the system's (or the CA certificates given), or pinned.";
            break;
        case prSFTP:
            needs = "An SSH server: server, folder and user. The SSH agent and ~/.ssh/id_* keys are tried "
                    "before the password (which may stay empty). The host key is checked against "
                    "~/.ssh/known_hosts or the pinned one: \"Test connection\" shows it on first contact.";
            break;
        case prWebDAV:
            needs = "A WebDAV share over HTTPS (Nextcloud: folder /remote.php/dav/files/USER/ with an app "
                    "password): server, folder, user and password; the certificate is checked as for FTPS.";
            break;
    }
    LabelNeeds->setText(QLatin1String(needs));
    LabelNeeds->setToolTip(LabelNeeds->text());
    // Activating the layout resizes the dialog to the rows now shown or hidden.
    if (layout()) layout()->activate();
}

bool TAccountForm::Edited(TServiceAccount& AAccount, std::string& Error) const {
    // Starting from FAccount keeps the stored fields the form does not show, such as TLSUsed.
    AAccount = FAccount;
    const TProtocol protocol = Protocol();
    if (protocol != prService) {
        const std::string host = S(EditHost->text());
        if (host.empty()) {
            Error = "Give the server's name or address.";
            return false;
        }
        // Indexed by protocol; entry 0 is never used, because this branch excludes the service.
        static const char* const schemes[] = {"", "ftp", "ftps", "sftp", "davs"};
        std::string url = CheckInsecure->isChecked() && protocol == prWebDAV ? "dav" : schemes[protocol];
        url += "://";
        const std::string user = S(EditUser->text());
        if (!user.empty()) url += Escape(user, false) + "@";
        // A host containing ':' is taken as an IPv6 literal and bracketed, so "::1" becomes
        // "[::1]".
        url += host.find(':') != std::string::npos ? "[" + host + "]" : host;
        const int defaultPort = protocol == prWebDAV && CheckInsecure->isChecked() ? 80 : kDefaultPorts[protocol];
        if (SpinPort->value() != defaultPort) url += ":" + std::to_string(SpinPort->value());
        std::string folder = S(EditFolder->text());
        // The folder always starts and ends with "/": an empty one becomes "/", and "backups"
        // becomes "/backups/".
        if (folder.empty() || folder[0] != '/') folder.insert(0, "/");
        if (folder.back() != '/') folder += '/';
        url += Escape(folder, true);
        TRemoteTarget target;
        // Parsing the composed URL is the check; on failure ParseRemoteUrl fills Error.
        if (!ParseRemoteUrl(url, target, Error)) return false;
        AAccount.Url = url;
        // The password as typed, spaces and all.
        AAccount.Password = EditPassword->text().toUtf8().toStdString();
        if (AAccount.Password.find_first_of("\r\n") != std::string::npos) {
            Error = "The password cannot hold a line break.";
            return false;
        }
        const std::string key = S(EditHostKey->text());
        // NormalizeHostKey gives an empty string for a key it cannot read; only SFTP rejects that,
        // and other protocols store the key as empty.
        AAccount.HostKey = key.empty() ? key : NormalizeHostKey(key);
        if (protocol == prSFTP && !key.empty() && AAccount.HostKey.empty()) {
            Error = "The host key is not a SHA256: fingerprint (as ssh-keygen -lf shows it).";
            return false;
        }
        AAccount.AllowInsecure = protocol == prWebDAV && CheckInsecure->isChecked();
    } else {
        // The service clears the fields that belong to a server of one's own, so no stale URL or
        // password is saved with it.
        AAccount.Url.clear();
        AAccount.Password.clear();
        AAccount.HostKey.clear();
        AAccount.AllowInsecure = false;
    }
    AAccount.CAFile = S(EditCAFile->text());
    AAccount.Account = S(EditAccount->text());
    // A server of one's own carries its host and port in the URL, so the stored service host and
    // port stay as they were.
    if (protocol == prService) {
        AAccount.Host = S(EditHost->text());
        AAccount.Port = SpinPort->value();
    }
    // An empty host falls back to the service's domain, as MakeFtpLogin does.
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
    // As with host keys, NormalizePin returns empty for text it cannot read, which the next check
    // reports.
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
    // The test uses the unsaved fields; invalid fields are reported without connecting.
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
    // The fingerprint is kept for the pin button; TLS counts as used only when the test also
    // succeeded.
    FSeenFingerprint = t.Fingerprint;
    FTestUsedTLS = t.Ok && t.UsedTLS;
    std::string text = t.Result;
    const bool ssh = Protocol() == prSFTP;
    // Certificate fingerprints are split into halves so that they wrap between them; host keys are
    // shown as they are.
    if (!t.Fingerprint.empty())
        text += ssh ? "\nHost key SHA-256 fingerprint:\n" + t.Fingerprint
                    : "\nCertificate SHA-256 fingerprint:\n" + SplitFingerprint(t.Fingerprint);
    // The warning appears when an SFTP test failed and showed a key other than the pinned one.
    if (ssh && !t.Ok && !t.Fingerprint.empty() && t.Fingerprint != account.HostKey)
        text += "\nCheck it with the server's administrator before you pin it.";
    ShowResult(text);
    // The fingerprint is compared with the pin for the current protocol: the host key for SFTP,
    // otherwise the certificate.
    btnPin->setEnabled(!t.Fingerprint.empty() &&
                       t.Fingerprint != (ssh ? account.HostKey : account.Fingerprint));
}

// A fingerprint of 32 bytes in two halves, so that it wraps between them;
// a pinned certificate may be typed or pasted with the space.
std::string SplitFingerprint(const std::string& Fingerprint) {
    // 32 bytes as "XX:" groups make 32*2+31 = 95 characters; only that length is split, after the
    // 16th byte's colon, giving 48 characters, a space and then the remaining 47. Any other input
    // comes back unchanged.
    const size_t half = Fingerprint.size() == 95 ? 48 : std::string::npos;
    if (half == std::string::npos || Fingerprint[half - 1] != ':') return Fingerprint;
    return Fingerprint.substr(0, half) + " " + Fingerprint.substr(half);
}

void TAccountForm::ShowResult(const std::string& Text) {
    LabelResult->setText(Q(Text));
    // Grows (or shrinks) to the text, never squeezing the fields.
    layout()->activate();
    // heightForWidth is -1 when the layout has no height-for-width, and the size hint's height is
    // used then.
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
        // Errors from writing the default account store are shown in the result label, and the
        // dialog stays open.
        SaveServiceAccount(account);
    } catch (const Exception& e) {
        ShowResult(e.Message);
        return false;
    }
    // FAccount changes only after a successful write, so Account() and later protocol switches use
    // what was saved.
    FAccount = account;
    return true;
}

}  // namespace corvaline
