// The questions the window asks the user: which file to write or read, and
// plain messages. The window calls them through this interface so a test
// (or a headless front end) can give the answers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "jobs/Schedule.h"

namespace corvaline {

// fdkFolder chooses an existing folder (Filter and DefaultExt unused).
enum TFileDialogKind : uint8_t { fdkOpen, fdkSave, fdkFolder };

// A file dialog's settings and, after a confirmed run, the chosen file.
struct TFileDialog {
    TFileDialogKind Kind = fdkOpen;
    std::string Filter;      // "Description|mask;mask|Description|mask..."
    std::string DefaultExt;  // appended to a name without an extension; "" for none
    std::string FileName;    // the chosen file once Execute returned true
};

// One browser profile (or bookmark file) offered for import.
struct TImportChoice {
    std::string Label;   // "Firefox — default-esr"
    size_t Count = 0;    // bookmarks found
    std::string Error;   // why it cannot be read; "" when it can
    bool Checked = true; // to be imported
};

class IUserDialogs {
public:
    virtual ~IUserDialogs() = default;
    // Asks for a file; false when the user cancels. On true,
    // Dialog.FileName holds the chosen path.
    virtual bool Execute(TFileDialog& Dialog) = 0;
    // A plain message box with an OK button.
    virtual void ShowMessage(const std::string& Text) = 0;
    // A message that warns of a danger (a box with the warning sign).
    virtual void ShowWarning(const std::string& Text) { ShowMessage(Text); }
    // A question with Yes and No; true for Yes.
    virtual bool Confirm(const std::string& Text) = 0;
    // Lets the user tick the sources to import (Checked); false when the
    // user cancels. Without a dialog of its own, nothing is imported.
    virtual bool ChooseImport(std::vector<TImportChoice>& Items) { return (void)Items, false; }
    // Lets the user set when backups run and where they go; false when the
    // user cancels. `UsePassword`: the backups are encrypted, so a password
    // file is asked for.
    virtual bool ChooseSchedule(TScheduleJob& Job, bool UsePassword) { return (void)Job, (void)UsePassword, false; }
};

}  // namespace corvaline
