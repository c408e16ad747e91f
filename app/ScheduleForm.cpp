/*
 * A dialog that edits a copy of a schedule job. The constructor builds the frequency radios, the
 * keep count, the network check and the archive and password-file rows from the given job. It
 * connects every radio and the network check to UpdateControls, which greys out what does not
 * apply. Job() reads the widgets back into a copy of the stored job and blanks what does not
 * apply: Keep and Archive when the network is chosen, PasswordFile without UsePassword. A disabled
 * widget's stale text therefore never reaches the result.
 */
#include "app/ScheduleForm.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QVBoxLayout>

namespace corvaline {

namespace {
// QString::fromStdString takes the bytes as UTF-8.
QString Q(const std::string& s) { return QString::fromStdString(s); }

// Puts an edit and its Browse button side by side in one margin-free widget, so the pair fills the
// field column of a single form row. The widget is created with `parent`, so the dialog owns it
// through Qt's parent chain.
QWidget* Row(QWidget* parent, QLineEdit* edit, QPushButton* button) {
    auto* w = new QWidget(parent);
    auto* h = new QHBoxLayout(w);
    h->setContentsMargins(0, 0, 0, 0);
    h->addWidget(edit);
    h->addWidget(button);
    return w;
}
}  // namespace

// FJob keeps the whole incoming job, so any field the dialog has no widget for passes unchanged
// into Job().
TScheduleForm::TScheduleForm(const TScheduleJob& AJob, bool UsePassword, QWidget* AParent)
    : QDialog(AParent), FJob(AJob), FUsePassword(UsePassword) {
    setObjectName(QStringLiteral("ScheduleForm"));
    setWindowTitle(QStringLiteral("Schedule backups"));
    auto* layout = new QVBoxLayout(this);
    auto* when = new QHBoxLayout;
    RadioDaily = new QRadioButton(QStringLiteral("&Daily"), this);
    RadioWeekly = new QRadioButton(QStringLiteral("&Weekly"), this);
    RadioOff = new QRadioButton(QStringLiteral("&Off"), this);
    for (QRadioButton* r : {RadioDaily, RadioWeekly, RadioOff}) when->addWidget(r);
    // Exactly one radio is checked from the job next; any Frequency other than sfDaily or sfWeekly
    // checks Off. The three radios share a parent, so Qt keeps them mutually exclusive.
    layout->addLayout(when);
    (AJob.Frequency == sfDaily ? RadioDaily : AJob.Frequency == sfWeekly ? RadioWeekly : RadioOff)
        ->setChecked(true);

    auto* form = new QFormLayout;
    SpinKeep = new QSpinBox(this);
    // At its minimum, 0, the spin box shows the special text instead of the number. This matches
    // Keep 0, one archive replaced each time; setValue clamps a job value above 1000 to 1000.
    SpinKeep->setRange(0, 1000);
    SpinKeep->setSpecialValueText(QStringLiteral("one archive, replaced"));
    SpinKeep->setValue(AJob.Keep);
    form->addRow(QStringLiteral("&Keep dated archives:"), SpinKeep);
    CheckNetwork = new QCheckBox(QStringLiteral("To the service (Use &network)"), this);
    CheckNetwork->setChecked(AJob.Network);
    // An empty label puts the check box in the field column, aligned with the edits below.
    form->addRow(QString(), CheckNetwork);
    EditArchive = new QLineEdit(Q(AJob.Archive), this);
    EditArchive->setObjectName(QStringLiteral("EditArchive"));
    btnArchive = new QPushButton(QStringLiteral("&Browse\u2026"), this);
    // A label's mnemonic goes to its field, not to the row around it.
    auto* archiveLabel = new QLabel(QStringLiteral("&Archive:"), this);
    archiveLabel->setBuddy(EditArchive);
    form->addRow(archiveLabel, Row(this, EditArchive, btnArchive));
    EditPasswordFile = new QLineEdit(Q(AJob.PasswordFile), this);
    EditPasswordFile->setObjectName(QStringLiteral("EditPasswordFile"));
    EditPasswordFile->setPlaceholderText(QStringLiteral("a file of yours with mode 0600"));
    btnPasswordFile = new QPushButton(QStringLiteral("B&rowse\u2026"), this);
    // The row widget is kept in a variable because it is the handle setRowVisible needs below.
    QWidget* passwordRow = Row(this, EditPasswordFile, btnPasswordFile);
    auto* passwordLabel = new QLabel(QStringLiteral("&Password file:"), this);
    passwordLabel->setBuddy(EditPasswordFile);
    form->addRow(passwordLabel, passwordRow);
    layout->addLayout(form);
    if (!UsePassword) {
        // Hiding by the field widget hides the whole row, label included. The edit and button
        // still exist, so UpdateControls and Job() can use them safely.
        form->setRowVisible(passwordRow, false);
    }
    // The note always explains missed runs. The sentence about the password file is added only
    // when that row is shown.
    QString noteText = QStringLiteral("A run missed while the computer was off happens at the next start.");
    if (UsePassword)
        noteText += QStringLiteral(" The password file's first line is the password; only the file's name is "
                                   "written into the timer.");
    auto* note = new QLabel(noteText, this);
    note->setWordWrap(true);
    layout->addWidget(note);
    Buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    layout->addWidget(Buttons);

    // OK and Cancel end the dialog through QDialog's accept and reject; nothing is validated here.
    connect(Buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(Buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    // Each change of frequency emits toggled twice, once for the radio turning off and once for
    // the one turning on. UpdateControls only derives enabled states from the current checks, so
    // running it twice gives the same result.
    for (QRadioButton* r : {RadioDaily, RadioWeekly, RadioOff})
        connect(r, &QRadioButton::toggled, this, [this] { UpdateControls(); });
    connect(CheckNetwork, &QCheckBox::toggled, this, [this] { UpdateControls(); });
    connect(btnArchive, &QPushButton::clicked, this, [this] {
        // A save dialog is used because the archive is written, so the file need not exist yet. It
        // starts at the current text; cancelling returns an empty string and leaves the field as
        // it was.
        const QString f = QFileDialog::getSaveFileName(this, QStringLiteral("Archive"), EditArchive->text(),
                                                       QStringLiteral("ZIP file (*.zip)"));
        if (!f.isEmpty()) EditArchive->setText(f);
    });
    connect(btnPasswordFile, &QPushButton::clicked, this, [this] {
        // An open dialog is used because the password file is read, so it must already exist.
        const QString f = QFileDialog::getOpenFileName(this, QStringLiteral("Password file"),
                                                       EditPasswordFile->text());
        if (!f.isEmpty()) EditPasswordFile->setText(f);
    });
    // Run once by hand, since the connections react only to later toggles and the initial states
    // come from the job.
    UpdateControls();
    // The width is fixed at 460 pixels; the height is what the layout asks for.
    resize(460, sizeHint().height());
}

// What does not apply to the choice is greyed out.
void TScheduleForm::UpdateControls() {
    // With Off, everything is disabled. With Daily and the network check on, Keep and Archive are
    // disabled while the network check stays enabled. The password row is enabled only when a
    // schedule is on and the dialog was opened with UsePassword.
    const bool on = !RadioOff->isChecked();
    SpinKeep->setEnabled(on && !CheckNetwork->isChecked());  // the service keeps one "qor.bak"
    CheckNetwork->setEnabled(on);
    EditArchive->setEnabled(on && !CheckNetwork->isChecked());
    // Each Browse button follows its edit, so neither can fill a field that does not apply.
    btnArchive->setEnabled(EditArchive->isEnabled());
    EditPasswordFile->setEnabled(on && FUsePassword);
    btnPasswordFile->setEnabled(EditPasswordFile->isEnabled());
}

TScheduleJob TScheduleForm::Job() const {
    // Start from the stored job so fields without widgets keep their values.
    TScheduleJob job = FJob;
    job.Frequency = RadioDaily->isChecked() ? sfDaily : RadioWeekly->isChecked() ? sfWeekly : sfOff;
    job.Network = CheckNetwork->isChecked();
    // With the network chosen, Keep becomes 0 and Archive becomes empty, whatever the disabled
    // widgets still hold.
    job.Keep = job.Network ? 0 : SpinKeep->value();
    job.Archive = job.Network ? std::string() : EditArchive->text().trimmed().toStdString();
    // Text is trimmed, so a field of blanks gives an empty name.
    job.PasswordFile = FUsePassword ? EditPasswordFile->text().trimmed().toStdString() : std::string();
    // Without a password file, Aes is forced off; with one, Aes keeps the value from the incoming
    // job.
    if (job.PasswordFile.empty()) job.Aes = false;
    return job;
}

}  // namespace corvaline
