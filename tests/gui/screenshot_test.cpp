// The window as a person sees it in the middle of a backup: every caption
// and status text fits its control, every control lies inside the window,
// and the gauge shows how far the backup has come. With CORVALINE_SCREENSHOT
// set (scripts/screenshot runs this under Xvfb) the picture is saved there.
#include <QApplication>
#include <QCheckBox>
#include <QFontMetrics>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QStyle>

#include <cstdlib>
#include <random>

#include "gui/CommandsFixture.h"
#include "widgets/Cgauges.h"

using namespace corvaline;
using namespace corvaline::test;

namespace {

// Text that deflates, but not to nothing: the backup takes a moment.
std::string ShortcutFile(unsigned seed, size_t size) {
    std::mt19937 rng(seed);
    static const char* const words[] = {"URL=https://", "example", ".org/", "news", "?id=",
                                        "[InternetShortcut]\r\n", "IconIndex=0\r\n", "\r\n"};
    std::string s;
    while (s.size() < size) {
        s += words[rng() % 8];
        s += static_cast<char>('a' + rng() % 26);
    }
    s.resize(size);
    return s;
}

// Width a caption needs, mnemonic marker left out.
int TextWidth(const QWidget* w, QString text) {
    text.remove(QLatin1Char('&'));
    return QFontMetrics(w->font()).horizontalAdvance(text);
}

}  // namespace

TEST_F(CommandsTest, TheWindowDuringABackupShowsEverythingUnclipped) {
    for (unsigned i = 0; i < 16; ++i)
        WriteFile(Favorites() / (i < 8 ? "Links" : "News") / ("Site " + std::to_string(i) + ".url"),
                  ShortcutFile(i, 192 * 1024));
    TMainForm& f = OpenWatched();
    SetPassword(f, true, "secret");
    f.show();
    QApplication::processEvents();

    QImage shot;
    int shotPercent = -1;
    std::string shotStatus;
    Application->OnProcessMessages = [&] {
        QApplication::processEvents();
        const int percent = f.CGauge1->PercentDone();
        if (shot.isNull() && f.CGauge1->isVisible() && percent >= 58 && percent <= 80) {
            shot = f.grab().toImage();
            shotPercent = percent;
            shotStatus = f.Status();
        }
    };
    Dialogs->Answers = {(Root / "favorites.zip").string()};
    f.btnBackup->click();
    Application->OnProcessMessages = nullptr;
    ASSERT_FALSE(shot.isNull()) << "no progress between 58 and 80 %";
    EXPECT_EQ(shotStatus, "Backup...");
    EXPECT_TRUE(Exceptions.empty());

    if (const char* path = std::getenv("CORVALINE_SCREENSHOT")) {
        ASSERT_TRUE(shot.save(QString::fromLocal8Bit(path), "PNG")) << path;
    }

    // Captions and every status text fit their controls.
    for (QPushButton* b : {f.btnBackup, f.btnRestore})
        EXPECT_LE(TextWidth(b, b->text()) + 8, b->width()) << b->text().toStdString();
    for (QCheckBox* c : {f.CheckBox1, f.CheckBox2}) {
        const QStyle* style = c->style();
        EXPECT_LE(style->pixelMetric(QStyle::PM_IndicatorWidth, nullptr, c) +
                      style->pixelMetric(QStyle::PM_CheckBoxLabelSpacing, nullptr, c) +
                      TextWidth(c, c->text()),
                  c->width())
            << c->text().toStdString();
        EXPECT_LE(std::max(style->pixelMetric(QStyle::PM_IndicatorHeight, nullptr, c),
                           QFontMetrics(c->font()).height()),
                  c->height())
            << c->text().toStdString();
    }
    for (const char* status :
         {"Start Backup...", "FTP connected!", "FTP disconnected!", "Backup...", "Start transfers...",
          "Backup Complete!", "Transfers complete!", "backup complete!", "Start Restore...",
          "Restore...", "Restore Complete!", "Restore failure !"})
        EXPECT_LE(TextWidth(f.Label1, QString::fromLatin1(status)), f.Label1->width()) << status;
    EXPECT_GE(f.Label1->height(), QFontMetrics(f.Label1->font()).height());
    for (QWidget* w : f.Panel1->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
        if (!w->isHidden()) {
            EXPECT_TRUE(f.Panel1->rect().contains(w->geometry())) << w->objectName().toStdString();
        }
    }

    // The picture holds the gauge, filled as far as the backup had come:
    // black up to that share of the inner width, white after it (a row
    // above the percentage text).
    // Coordinates in device pixels (a screenshot may be taken at 2x).
    const double dpr = shot.devicePixelRatio();
    const QPoint at = f.CGauge1->mapTo(&f, QPoint(0, 0)) * dpr;
    ASSERT_TRUE(shot.rect().contains(QRect(at, f.CGauge1->size() * dpr)));
    const int inner = static_cast<int>((f.CGauge1->width() - 2) * dpr);
    const int row = at.y() + static_cast<int>(2 * dpr);
    int black = 0;
    for (int x = 0; x < inner; ++x)
        if (shot.pixelColor(at.x() + static_cast<int>(dpr) + x, row) == QColor(Qt::black)) ++black;
    EXPECT_NEAR(black, shotPercent * inner / 100, 2 * dpr);
}
