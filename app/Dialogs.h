// The questions the window asks the user: which file to write or read, and
// plain messages. The window calls them through this interface so a test
// (or a headless front end) can give the answers.
#pragma once

#include <cstdint>
#include <string>

namespace corvaline {

enum TFileDialogKind : uint8_t { fdkOpen, fdkSave };

// A file dialog's settings and, after a confirmed run, the chosen file.
struct TFileDialog {
    TFileDialogKind Kind = fdkOpen;
    std::string Filter;      // "Description|mask;mask|Description|mask..."
    std::string DefaultExt;  // appended to a name without an extension; "" for none
    std::string FileName;    // the chosen file once Execute returned true
};

class IUserDialogs {
public:
    virtual ~IUserDialogs() = default;
    // Asks for a file; false when the user cancels. On true,
    // Dialog.FileName holds the chosen path.
    virtual bool Execute(TFileDialog& Dialog) = 0;
    // A plain message box with an OK button.
    virtual void ShowMessage(const std::string& Text) = 0;
    // A question with Yes and No; true for Yes.
    virtual bool Confirm(const std::string& Text) = 0;
};

}  // namespace corvaline
