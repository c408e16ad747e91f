#include "app/QtDialogs.h"

#include <QApplication>
#include <QFileDialog>
#include <QMessageBox>

#include "app/ImportForm.h"
#include "app/ScheduleForm.h"
#include "platform/Classes.h"

namespace corvaline {

namespace {
QString Q(const std::string& s) { return QString::fromStdString(s); }

QString DialogTitle() { return Q(Application->Title); }
}  // namespace

QString QtNameFilters(const std::string& Filter) {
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
    return QString();
}

bool TQtDialogs::Execute(TFileDialog& Dialog) {
    if (Dialog.Kind == fdkFolder) {
        const QString dir =
            QFileDialog::getExistingDirectory(FOwner.data(), FileDialogTitle(Dialog), Q(Dialog.FileName));
        if (dir.isEmpty()) return false;
        Dialog.FileName = dir.toStdString();
        return true;
    }
    QFileDialog dialog(FOwner.data(), FileDialogTitle(Dialog));
    dialog.setAcceptMode(Dialog.Kind == fdkSave ? QFileDialog::AcceptSave
                                                : QFileDialog::AcceptOpen);
    dialog.setFileMode(Dialog.Kind == fdkSave ? QFileDialog::AnyFile
                                              : QFileDialog::ExistingFile);
    dialog.setNameFilter(QtNameFilters(Dialog.Filter));
    // "*.zip" and ".zip" both mean the suffix "zip".
    QString suffix = Q(Dialog.DefaultExt);
    while (suffix.startsWith(QLatin1Char('*')) || suffix.startsWith(QLatin1Char('.')))
        suffix.remove(0, 1);
    if (!suffix.isEmpty()) dialog.setDefaultSuffix(suffix);
    if (!Dialog.FileName.empty()) dialog.selectFile(Q(Dialog.FileName));
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return false;
    Dialog.FileName = dialog.selectedFiles().constFirst().toStdString();
    return true;
}

void TQtDialogs::ShowMessage(const std::string& Text) {
    QMessageBox box(QMessageBox::Information, DialogTitle(), Q(Text), QMessageBox::Ok, FOwner.data());
    box.exec();
}

void TQtDialogs::ShowWarning(const std::string& Text) {
    QMessageBox box(QMessageBox::Warning, DialogTitle(), Q(Text), QMessageBox::Ok, FOwner.data());
    box.exec();
}

bool TQtDialogs::Confirm(const std::string& Text) {
    QMessageBox box(QMessageBox::Warning, DialogTitle(), Q(Text),
                    QMessageBox::Yes | QMessageBox::No, FOwner.data());
    box.setDefaultButton(QMessageBox::No);
    return box.exec() == QMessageBox::Yes;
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
    Application->OnShowException = [](const Exception& e) {
        QMessageBox::critical(QApplication::activeWindow(), DialogTitle(), Q(e.Message));
    };
}

}  // namespace corvaline
