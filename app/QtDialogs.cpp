/*
 * Puts the commands' file dialogs, message boxes and choice forms on screen with Qt, each owned by
 * FOwner. A filter string "label|masks|…" is converted to Qt's name-filter form. The dialog's
 * title is chosen from its kind and from whether its filter mentions "*.zip". Execute writes the
 * chosen path into Dialog.FileName, and ChooseImport and ChooseSchedule copy a form's result back
 * only when it was accepted. A cancelled dialog leaves its input untouched.
 * InstallApplicationHooks makes Application run Qt's pending events and show exceptions in a
 * critical message box.
 */
#include "app/QtDialogs.h"

#include <QApplication>
#include <QFileDialog>
#include <QGridLayout>
#include <QMessageBox>

#include "app/ImportForm.h"
#include "app/ScheduleForm.h"
#include "platform/Classes.h"

namespace corvaline {

namespace {
QString Q(const std::string& s) { return QString::fromStdString(s); }

// Every box and file dialog here carries the application's title as its caption.
QString DialogTitle() { return Q(Application->Title); }

// A message box is as narrow as its text; the window manager then cuts its
// title ("Cor… 1.0"). A spacer across the bottom keeps room for the whole
// title and the title bar's buttons.
void FitTitle(QMessageBox& Box) {
    auto* grid = qobject_cast<QGridLayout*>(Box.layout());
    // When the box's layout is not a grid, the box is shown without the spacer.
    if (!grid) return;
    const int width = Box.fontMetrics().horizontalAdvance(Box.windowTitle()) + 160;
    // A zero-height row added below everything, spanning all columns, forces only the minimum
    // width.
    grid->addItem(new QSpacerItem(width, 0, QSizePolicy::Minimum, QSizePolicy::Fixed), grid->rowCount(), 0, 1,
                  grid->columnCount());
}

int ShowBox(QMessageBox::Icon Icon, const std::string& Text, QMessageBox::StandardButtons Buttons,
            QWidget* Owner, QMessageBox::StandardButton Default = QMessageBox::NoButton) {
    QMessageBox box(Icon, DialogTitle(), Q(Text), Buttons, Owner);
    // Messages quote servers, file names and URLs: "<b>" is shown as written.
    box.setTextFormat(Qt::PlainText);
    if (Default != QMessageBox::NoButton) box.setDefaultButton(Default);
    FitTitle(box);
    return box.exec();
}
}  // namespace

QString QtNameFilters(const std::string& Filter) {
    // Parts come in label/masks pairs, and an unpaired last part is dropped. For example,
    // "Backups|*.zip;*.ZIP|All|*" gives "Backups (*.zip *.ZIP);;All (*)".
    const QStringList parts = Q(Filter).split(QLatin1Char('|'));
    QStringList filters;
    for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
        QString masks = parts[i + 1];
        masks.replace(QLatin1Char(';'), QLatin1Char(' '));
        filters << parts[i] + QStringLiteral(" (") + masks + QLatin1Char(')');
    }
    return filters.join(QStringLiteral(";;"));
}

// What a file dialog chooses, as its title says it.
QString FileDialogTitle(const TFileDialog& Dialog) {
    const bool zip = Dialog.Filter.find("*.zip") != std::string::npos;
    switch (Dialog.Kind) {
        case fdkFolder: return QStringLiteral("Choose the Favorites folder");
        case fdkSave:
            return zip ? QStringLiteral("Save the backup as") : QStringLiteral("Export the favorites as");
        case fdkOpen:
            return zip ? QStringLiteral("Choose the backup to restore")
                       : QStringLiteral("Choose the bookmark file to import");
    }
    // Reached only for a Kind outside the three cases, which gets an empty title.
    return QString();
}

bool TQtDialogs::Execute(TFileDialog& Dialog) {
    if (Dialog.Kind == fdkFolder) {
        // The folder chooser starts at the current FileName. Cancelling returns an empty string,
        // which leaves FileName as it was.
        const QString dir =
            QFileDialog::getExistingDirectory(FOwner.data(), FileDialogTitle(Dialog), Q(Dialog.FileName));
        if (dir.isEmpty()) return false;
        Dialog.FileName = dir.toStdString();
        return true;
    }
    QFileDialog dialog(FOwner.data(), FileDialogTitle(Dialog));
    dialog.setAcceptMode(Dialog.Kind == fdkSave ? QFileDialog::AcceptSave
                                                : QFileDialog::AcceptOpen);
    // Opening requires an existing file, while saving accepts a new name.
    dialog.setFileMode(Dialog.Kind == fdkSave ? QFileDialog::AnyFile
                                              : QFileDialog::ExistingFile);
    dialog.setNameFilter(QtNameFilters(Dialog.Filter));
    // "*.zip" and ".zip" both mean the suffix "zip".
    QString suffix = Q(Dialog.DefaultExt);
    // For example, "*.zip" loses '*' and then '.', leaving "zip".
    while (suffix.startsWith(QLatin1Char('*')) || suffix.startsWith(QLatin1Char('.')))
        suffix.remove(0, 1);
    if (!suffix.isEmpty()) dialog.setDefaultSuffix(suffix);
    if (!Dialog.FileName.empty()) dialog.selectFile(Q(Dialog.FileName));
    // A dialog that is accepted with no selection is treated as cancelled.
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return false;
    Dialog.FileName = dialog.selectedFiles().constFirst().toStdString();
    return true;
}

void TQtDialogs::ShowMessage(const std::string& Text) {
    ShowBox(QMessageBox::Information, Text, QMessageBox::Ok, FOwner.data());
}

void TQtDialogs::ShowWarning(const std::string& Text) {
    ShowBox(QMessageBox::Warning, Text, QMessageBox::Ok, FOwner.data());
}

bool TQtDialogs::Confirm(const std::string& Text) {
    // No is the default button, so pressing Enter does not confirm.
    return ShowBox(QMessageBox::Warning, Text, QMessageBox::Yes | QMessageBox::No, FOwner.data(),
                   QMessageBox::No) == QMessageBox::Yes;
}

bool TQtDialogs::ChooseImport(std::vector<TImportChoice>& Items) {
    TImportForm form(Items, FOwner.data());
    if (form.exec() != QDialog::Accepted) return false;
    Items = form.Items();
    return true;
}

bool TQtDialogs::ChooseSchedule(TScheduleJob& Job, bool UsePassword) {
    TScheduleForm form(Job, UsePassword, FOwner.data());
    if (form.exec() != QDialog::Accepted) return false;
    Job = form.Job();
    return true;
}

void InstallApplicationHooks() {
    Application->OnProcessMessages = [] { QCoreApplication::processEvents(); };
    // The box is owned by whichever window is active, or by none when there is no active window.
    Application->OnShowException = [](const Exception& e) {
        ShowBox(QMessageBox::Critical, e.Message, QMessageBox::Ok, QApplication::activeWindow());
    };
}

}  // namespace corvaline
