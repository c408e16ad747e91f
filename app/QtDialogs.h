// The Qt side of the application services: real file dialogs and message
// boxes, and the application hooks that keep the window alive during long
// operations and show exceptions in a message box.
#pragma once

#include <QPointer>
#include <QWidget>

#include "jobs/Dialogs.h"

namespace corvaline {

class TQtDialogs : public IUserDialogs {
public:
    explicit TQtDialogs(QWidget* AOwner) : FOwner(AOwner) {}
    bool Execute(TFileDialog& Dialog) override;
    void ShowMessage(const std::string& Text) override;
    void ShowWarning(const std::string& Text) override;
    bool Confirm(const std::string& Text) override;
    bool ChooseImport(std::vector<TImportChoice>& Items) override;
    bool ChooseSchedule(TScheduleJob& Job, bool UsePassword) override;

private:
    QPointer<QWidget> FOwner;
};

// The title of a file dialog: what it chooses.
QString FileDialogTitle(const TFileDialog& Dialog);

// "Description|mask;mask|..." as a Qt name filter list.
QString QtNameFilters(const std::string& Filter);

// Installs Qt's event processing as Application->ProcessMessages and a
// critical message box as Application->ShowException.
void InstallApplicationHooks();

}  // namespace corvaline
