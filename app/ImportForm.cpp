/*
 * Builds a modal list of the bookmark sources found, one row per item, that the caller reads back
 * after the dialog closes. Each row shows the item's label with its bookmark count, or the reason
 * it cannot be read. Rows with an error are disabled and never ticked. Items() copies the stored
 * items and sets Checked from the rows by index. UpdateButtons re-reads that state on every row
 * change, so "Import" is enabled only while at least one readable row is ticked.
 */
#include "app/ImportForm.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

namespace corvaline {

TImportForm::TImportForm(const std::vector<TImportChoice>& AItems, QWidget* AParent)
    : QDialog(AParent), FItems(AItems) {
    setObjectName(QStringLiteral("ImportForm"));
    setWindowTitle(QStringLiteral("Import bookmarks"));
    auto* layout = new QVBoxLayout(this);
    LabelIntro = new QLabel(QStringLiteral("Bookmarks found on this computer. The ticked ones are copied "
                                           "into the Favorites folder as Internet shortcuts; what is there "
                                           "already is kept once."),
                            this);
    LabelIntro->setWordWrap(true);
    layout->addWidget(LabelIntro);
    ListSources = new QListWidget(this);
    ListSources->setObjectName(QStringLiteral("ListSources"));
    // Rows are added in the order of FItems, and Items() relies on row i belonging to item i.
    for (const TImportChoice& c : FItems) {
        QString text = QString::fromStdString(c.Label);
        if (c.Error.empty())
            text += QStringLiteral(" (%1 %2)").arg(c.Count).arg(c.Count == 1 ? QStringLiteral("bookmark")
                                                                             : QStringLiteral("bookmarks"));
        else
            text += QStringLiteral(" \u2014 cannot be read: ") + QString::fromStdString(c.Error);
        auto* row = new QListWidgetItem(text, ListSources);
        if (c.Error.empty()) {
            row->setFlags(Qt::ItemIsEnabled | Qt::ItemIsUserCheckable);
            row->setCheckState(c.Checked ? Qt::Checked : Qt::Unchecked);
        } else {
            // Without ItemIsUserCheckable or ItemIsEnabled, the user cannot tick this row.
            row->setFlags(Qt::NoItemFlags);  // nothing to import from it
            row->setCheckState(Qt::Unchecked);
        }
    }
    layout->addWidget(ListSources);
    Buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    Buttons->button(QDialogButtonBox::Ok)->setText(QStringLiteral("&Import"));
    layout->addWidget(Buttons);
    connect(Buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(Buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    // Connected only after the rows and Buttons exist, so setting the rows' initial check states
    // above does not call UpdateButtons early; the next line sets the starting state.
    connect(ListSources, &QListWidget::itemChanged, this, [this] { UpdateButtons(); });
    UpdateButtons();
    resize(480, 300);
}

std::vector<TImportChoice> TImportForm::Items() const {
    std::vector<TImportChoice> items = FItems;
    for (size_t i = 0; i < items.size(); ++i)
        items[i].Checked = items[i].Error.empty() &&
                           ListSources->item(static_cast<int>(i))->checkState() == Qt::Checked;
    return items;
}

// Import only when something is ticked.
void TImportForm::UpdateButtons() {
    bool any = false;
    // If every row is unreadable or unticked, "Import" stays disabled.
    for (const TImportChoice& c : Items()) any = any || c.Checked;
    Buttons->button(QDialogButtonBox::Ok)->setEnabled(any);
}

}  // namespace corvaline
