// File > "Schedule backups…": daily, weekly or off, how many dated
// archives to keep, where they go (a file or the service), and the file
// that holds the password of an encrypted backup (never the password
// itself: it would end up in the timer's unit).
#pragma once

#include <QDialog>

#include "jobs/Schedule.h"

class QCheckBox;
class QDialogButtonBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QSpinBox;

namespace corvaline {

class TScheduleForm : public QDialog {
    Q_OBJECT

public:
    // `AJob` fills the fields; `UsePassword` asks for a password file.
    TScheduleForm(const TScheduleJob& AJob, bool UsePassword, QWidget* AParent = nullptr);

    QRadioButton* RadioDaily = nullptr;
    QRadioButton* RadioWeekly = nullptr;
    QRadioButton* RadioOff = nullptr;
    QSpinBox* SpinKeep = nullptr;          // 0: one archive, replaced each time
    QCheckBox* CheckNetwork = nullptr;     // to the service instead of a file
    QLineEdit* EditArchive = nullptr;
    QPushButton* btnArchive = nullptr;     // "Browse…"
    QLineEdit* EditPasswordFile = nullptr; // shown with "Use password"
    QPushButton* btnPasswordFile = nullptr;
    QDialogButtonBox* Buttons = nullptr;

    // The job as the fields give it (Program and Favorites as given).
    TScheduleJob Job() const;

private:
    void UpdateControls();
    TScheduleJob FJob;
    bool FUsePassword;
};

}  // namespace corvaline
