// File > "Import bookmarks…": the browsers and profiles found on this
// account, with their bookmark counts, each ticked to be imported.
#pragma once

#include <QDialog>

#include <vector>

#include "jobs/Dialogs.h"

class QDialogButtonBox;
class QLabel;
class QListWidget;

namespace corvaline {

class TImportForm : public QDialog {
    Q_OBJECT

public:
    explicit TImportForm(const std::vector<TImportChoice>& AItems, QWidget* AParent = nullptr);

    QLabel* LabelIntro = nullptr;
    QListWidget* ListSources = nullptr;  // one checkable row per item
    QDialogButtonBox* Buttons = nullptr; // "Import" and Cancel

    // The items with Checked as the rows stand now.
    std::vector<TImportChoice> Items() const;

private:
    void UpdateButtons();
    std::vector<TImportChoice> FItems;
};

}  // namespace corvaline
