/*
 * Tests TCGauge by rendering it with DrawImage and checking pixels, plus its range rules,
 * clamping, exception messages and repaint counts, and TBltBitmap's sizing. WindowGauge counts
 * each Invalidate before passing it on, so a test can tell which calls ask for a repaint. The text
 * checks isolate the percentage: WithoutText renders the same gauge with text switched off, and
 * ExpectedTextMask redraws the expected string without antialiasing, at the position the gauge is
 * expected to use. ExpectTextIs then requires the two renderings to differ on exactly the mask's
 * pixels.
 */
#include <QFontMetrics>
#include <QPainter>
#include <gtest/gtest.h>

#include <climits>
#include <cmath>

#include "platform/Classes.h"
#include "widgets/Cgauges.h"
#include "widgets/QtTestApp.h"

using namespace corvaline;

namespace {

// Opaque black and white as QImage::pixel reports them on an RGB32 image, with the alpha byte set.
constexpr QRgb kBlack = 0xFF000000, kWhite = 0xFFFFFFFF;

// The gauge of the main window: 215 x 20, single border, 0..100.
struct WindowGauge : TCGauge {
    // 215 x 20 leaves an inner area of 213 x 18 inside the one-pixel frame, which the bar tests
    // below compute their edges from.
    WindowGauge() { resize(215, 20); }
    // Counts before forwarding, so the count includes every request, whether or not the base class
    // ends up repainting.
    void Invalidate() override { ++Invalidations; TCGauge::Invalidate(); }
    int Invalidations = 0;
};

// Turns the text back on before returning, so the caller's gauge is left showing text as the tests
// expect.
QImage WithoutText(TCGauge& g) {
    g.SetShowText(false);
    QImage img = g.DrawImage();
    g.SetShowText(true);
    return img;
}

// The glyph mask of `text` in the gauge's font, as the gauge lays it out
// centred in its paint rectangle.
QImage ExpectedTextMask(const TCGauge& g, const QString& text) {
    // Starts all black so only the glyph pixels come out white, which is what ExpectTextIs tests
    // for.
    QImage mask(g.width(), g.height(), QImage::Format_RGB32);
    mask.fill(Qt::black);
    QFont f = g.font();
    // Without antialiasing every glyph pixel is fully on or off, so the mask compares one to one
    // with the gauge's changed pixels.
    f.setStyleStrategy(QFont::NoAntialias);
    QPainter p(&mask);
    p.setFont(f);
    p.setPen(Qt::white);
    const QFontMetrics fm(f, &mask);
    // A single border takes one pixel on each side, 2 in all; with no border the text is centred
    // in the whole widget.
    const int inner = g.BorderStyle() == bsSingle ? 2 : 0;
    // Centres within the inner width, rounding up: for 215 wide with a border and a 21-pixel
    // string, (215 - 2 + 1 - 21) / 2 = 96.
    const int x = (g.width() - inner + 1 - fm.horizontalAdvance(text)) / 2;
    const int y = (g.height() - inner + 1 - fm.height()) / 2;
    // Clipped to the inner rectangle, so a string wider than the gauge cannot mark frame pixels in
    // the mask.
    p.setClipRect(QRect(inner / 2, inner / 2, g.width() - inner, g.height() - inner));
    p.drawText(x, y + fm.ascent(), text);
    return mask;
}

// Passes only when the pixels the text changes are exactly the mask's white pixels, and more than
// 10 of them, so an empty mask or invisible text cannot pass.
void ExpectTextIs(TCGauge& g, const QString& text) {
    const QImage with = g.DrawImage();
    const QImage without = WithoutText(g);
    const QImage mask = ExpectedTextMask(g, text);
    int differing = 0;
    for (int y = 0; y < with.height(); ++y)
        for (int x = 0; x < with.width(); ++x) {
            // A pixel counts as text when the mask drew it white.
            const bool inText = mask.pixel(x, y) == kWhite;
            // The text's effect is measured against the rendering without it, so the test works
            // whatever lies beneath the text.
            const bool changed = with.pixel(x, y) != without.pixel(x, y);
            // ASSERT stops at the first mismatch, so one wrong glyph reports one coordinate rather
            // than hundreds.
            ASSERT_EQ(inText, changed) << "at " << x << "," << y << " for " << text.toStdString();
            differing += changed;
        }
    EXPECT_GT(differing, 10);
}

}  // namespace

// A plain TCGauge, not WindowGauge, so the 100 x 100 size checked is the constructor's own.
TEST(CGauge, DefaultsOfANewGauge) {
    TCGauge g;
    EXPECT_EQ(g.width(), 100);
    EXPECT_EQ(g.height(), 100);
    EXPECT_EQ(g.Kind(), gkHorizontalBar);
    EXPECT_TRUE(g.ShowText());
    EXPECT_EQ(g.BorderStyle(), bsSingle);
    EXPECT_EQ(g.ForeColor(), QColor(Qt::black));
    EXPECT_EQ(g.BackColor(), QColor(Qt::white));
    EXPECT_EQ(g.MinValue(), 0);
    EXPECT_EQ(g.MaxValue(), 100);
    EXPECT_EQ(g.Progress(), 0);
}

TEST(CGauge, HorizontalBarAt57PercentFillsItsShareOfTheInnerWidth) {
    WindowGauge g;
    g.SetProgress(57);
    EXPECT_EQ(g.PercentDone(), 57);
    const QImage img = WithoutText(g);
    // Inner area is x 1..213, y 1..18; the filled part ends before
    // floor(57% of (inner width + 1)).
    const int edge = static_cast<int>(std::floor(57 * 0.01 * 214));
    // Worked through: 57 * 0.01 * 214 = 121.98, so edge is 121 and columns 1..120 are filled; 120
    // lies within 2 of 0.57 * 213 = 121.41.
    EXPECT_NEAR(edge - 1, 0.57 * 213, 2.0);
    for (int y = 0; y < 20; ++y)
        for (int x = 0; x < 215; ++x) {
            // The frame is drawn in the fore colour, black by default, like the filled part.
            const bool frame = x == 0 || y == 0 || x == 214 || y == 19;
            const QRgb want = frame || x < edge ? kBlack : kWhite;
            ASSERT_EQ(img.pixel(x, y), want) << "at " << x << "," << y;
        }
    ExpectTextIs(g, "57%");
}

TEST(CGauge, ProgressIsClampedIntoTheRange) {
    WindowGauge g;
    // 150 lies above the default maximum of 100, and is stored as 100.
    g.SetProgress(150);
    EXPECT_EQ(g.Progress(), 100);
    EXPECT_EQ(g.PercentDone(), 100);
    ExpectTextIs(g, "100%");
    const QImage img = WithoutText(g);
    // At 100 % every inner column of a middle row is filled.
    for (int x = 1; x < 214; ++x) ASSERT_EQ(img.pixel(x, 10), kBlack) << x;

    // Below the minimum clamps to it, and the text reads 0%.
    g.SetProgress(-7);
    EXPECT_EQ(g.Progress(), 0);
    ExpectTextIs(g, "0%");

    g.SetProgress(60);
    g.AddProgress(INT_MAX);  // no overflow: clamps to the maximum
    EXPECT_EQ(g.Progress(), 100);
}

// The text is drawn in the opposite colour of what lies under each pixel, so it stays readable on
// both sides of the bar's edge.
TEST(CGauge, TextIsTheInverseOfWhatLiesBeneathIt) {
    WindowGauge g;
    g.SetProgress(50);  // the bar ends under the middle of "50%"
    // floor(0.5 * 214) = 107: columns below 107 are filled, the rest empty.
    const int edge = static_cast<int>(std::floor(0.5 * 214));
    const QImage with = g.DrawImage();
    const QImage without = WithoutText(g);
    int whiteOnFilled = 0, blackOnEmpty = 0;
    for (int y = 1; y < 19; ++y)
        for (int x = 1; x < 214; ++x) {
            // Only the pixels the text touches are counted.
            if (with.pixel(x, y) == without.pixel(x, y)) continue;
            if (x < edge) {
                ASSERT_EQ(with.pixel(x, y), kWhite);
                ++whiteOnFilled;
            } else {
                ASSERT_EQ(with.pixel(x, y), kBlack);
                ++blackOnEmpty;
            }
        }
    // Both counts positive shows the text really straddles the edge, so both colours were tested.
    EXPECT_GT(whiteOnFilled, 0);
    EXPECT_GT(blackOnEmpty, 0);
}

// Each case builds a range, makes one call the range forbids, and checks the exception's message
// and that the range is unchanged. The messages show the allowed interval: a new minimum up to the
// maximum minus one, a new maximum from the minimum plus one, and the last case shows that INT_MAX
// + 1 is printed as 2147483648 rather than wrapping.
TEST(CGauge, RangeChecksAndTheirMessages) {
    struct Case {
        int32_t min, max;  // range before the failing call
        bool setMin;
        int32_t value;
        const char* message;
    } cases[] = {
        {0, 100, true, 200, "Value must be between -2147483647 and 99"},
        {0, 100, false, -5, "Value must be between 1 and 2147483647"},
        {-10, -1, true, 3, "Value must be between -2147483647 and -2"},
        {INT_MAX, INT_MAX, false, 7, "Value must be between 2147483648 and 2147483647"},
    };
    for (const Case& c : cases) {
        TCGauge g;
        // The order of the two setters keeps every step legal against the current range: for
        // -10..-1 the minimum must fall first, since a maximum of -1 below the old minimum 0 would
        // throw; for INT_MAX..INT_MAX the maximum must rise first, since a minimum above the old
        // maximum 100 would throw.
        if (c.min <= g.MaxValue()) {
            g.SetMinValue(c.min);
            g.SetMaxValue(c.max);
        } else {
            g.SetMaxValue(c.max);
            g.SetMinValue(c.min);
        }
        ASSERT_EQ(g.MinValue(), c.min);
        ASSERT_EQ(g.MaxValue(), c.max);
        try {
            if (c.setMin) g.SetMinValue(c.value); else g.SetMaxValue(c.value);
            // Reached only when the setter did not throw.
            ADD_FAILURE() << "no exception for " << c.value;
        } catch (const Exception& e) {
            EXPECT_EQ(e.Message, c.message);
        }
        // The failed call must not have changed either bound.
        EXPECT_EQ(g.MinValue(), c.min);
        EXPECT_EQ(g.MaxValue(), c.max);
    }
}

TEST(CGauge, RangeChangesMoveProgressAlong) {
    TCGauge g;
    // 0 equals the current minimum, and the call is dropped without an exception.
    g.SetMaxValue(0);  // ignored
    EXPECT_EQ(g.MaxValue(), 100);
    g.SetMaxValue(50);
    g.SetMaxValue(0);
    EXPECT_EQ(g.MaxValue(), 50);

    g.SetProgress(40);
    // Lowering the maximum below the progress pulls the progress down with it.
    g.SetMaxValue(30);
    EXPECT_EQ(g.Progress(), 30);
    // Worked case: with 30..30 the range is empty, and the percentage reads 0 rather than dividing
    // by zero.
    g.SetMinValue(30);  // equal to the maximum: allowed, empty range
    EXPECT_EQ(g.Progress(), 30);
    EXPECT_EQ(g.PercentDone(), 0);
    g.SetMaxValue(1000);
    // Raising the minimum to 500 above the progress of 30 carries the progress up to 500.
    g.SetMinValue(500);
    EXPECT_EQ(g.Progress(), 500);
    EXPECT_EQ(g.PercentDone(), 0);
}

// An empty range 5..5 with progress at both bounds still reads 0%, both in PercentDone and in the
// drawn text.
TEST(CGauge, EmptyRangeReadsZeroPercent) {
    TCGauge g;
    g.SetMaxValue(5);
    g.SetMinValue(5);
    g.SetProgress(5);
    EXPECT_EQ(g.PercentDone(), 0);
    ExpectTextIs(g, "0%");
}

TEST(CGauge, RepaintsOnlyWhenThePercentageMoves) {
    WindowGauge g;
    g.SetMaxValue(1000);
    g.Invalidations = 0;
    // 5 of 0..1000 is 0.5 %, which rounds down to the 0 % already shown, so nothing is repainted.
    g.SetProgress(5);  // 0.5 %: same integer percentage
    EXPECT_EQ(g.Progress(), 5);
    EXPECT_EQ(g.Invalidations, 0);
    g.SetProgress(10);  // 1 %
    EXPECT_EQ(g.Invalidations, 1);
    g.SetProgress(10);
    // 10 and 19 are both 1 % of 1000, so neither call repaints.
    g.SetProgress(19);
    EXPECT_EQ(g.Invalidations, 1);
    g.AddProgress(0);  // always repaints
    EXPECT_EQ(g.Invalidations, 2);

    // Property setters repaint on a change only.
    g.SetKind(gkHorizontalBar);
    g.SetShowText(true);
    g.SetBorderStyle(bsSingle);
    g.SetForeColor(Qt::black);
    g.SetBackColor(Qt::white);
    EXPECT_EQ(g.Invalidations, 2);
    g.SetKind(gkPie);
    g.SetShowText(false);
    g.SetBorderStyle(bsNone);
    g.SetForeColor(Qt::red);
    g.SetBackColor(Qt::blue);
    // Five setters with new values give five repaints on top of the earlier two.
    EXPECT_EQ(g.Invalidations, 7);
}

// Every kind, border, progress and size, including the degenerate 1 x 1 and the narrow 3 x 40,
// must draw an image of the widget's size; with a single border both top corners must be frame
// pixels.
TEST(CGauge, EveryKindPaintsWithAndWithoutBorder) {
    for (TCGaugeKind kind : {gkText, gkHorizontalBar, gkVerticalBar, gkPie, gkNeedle})
        for (TBorderStyle border : {bsNone, bsSingle})
            for (int progress : {0, 1, 37, 99, 100})
                for (QSize size : {QSize(100, 100), QSize(215, 20), QSize(1, 1), QSize(3, 40)}) {
                    TCGauge g;
                    g.resize(size);
                    g.SetKind(kind);
                    g.SetBorderStyle(border);
                    g.SetProgress(progress);
                    const QImage img = g.DrawImage();
                    ASSERT_EQ(img.size(), size);
                    if (border == bsSingle) {
                        ASSERT_EQ(img.pixel(0, 0), kBlack);
                        ASSERT_EQ(img.pixel(size.width() - 1, 0), kBlack);
                    }
                }
}

TEST(CGauge, VerticalBarFillsFromTheBottom) {
    TCGauge g;
    g.SetKind(gkVerticalBar);
    g.SetShowText(false);
    g.SetProgress(50);
    // With no border the test relies on the default single border, so row 0 and row 99 are frame.
    const QImage img = g.DrawImage();
    // Inner height H = 99: the filled part starts at row 99 - floor(49.5) = 50.
    EXPECT_EQ(img.pixel(50, 49), kWhite);
    // The rows 50..98 are filled, from the bottom of the inner area up.
    EXPECT_EQ(img.pixel(50, 50), kBlack);
    EXPECT_EQ(img.pixel(50, 98), kBlack);
}

// In a 100 x 100 gauge, the points (70, 30), (30, 30), (70, 70) and (30, 70) sample the four
// quarters of the circle: 25 % must fill only the upper right, 75 % all but the upper left, 100 %
// all four.
TEST(CGauge, PieGrowsClockwiseFromTwelve) {
    TCGauge g;
    g.SetKind(gkPie);
    g.SetShowText(false);
    g.SetForeColor(Qt::red);
    g.SetBackColor(Qt::white);
    g.SetProgress(25);
    QImage img = g.DrawImage();
    const QRgb red = QColor(Qt::red).rgb();
    EXPECT_EQ(img.pixel(70, 30), red);     // upper right: done
    EXPECT_EQ(img.pixel(30, 30), kWhite);  // upper left: not yet
    EXPECT_EQ(img.pixel(70, 70), kWhite);  // lower right: not yet
    g.SetProgress(75);
    img = g.DrawImage();
    EXPECT_EQ(img.pixel(70, 70), red);
    EXPECT_EQ(img.pixel(30, 70), red);
    EXPECT_EQ(img.pixel(30, 30), kWhite);
    g.SetProgress(100);
    img = g.DrawImage();
    EXPECT_EQ(img.pixel(30, 30), red);
}

TEST(CGauge, TextKindShowsOnlyThePercentage) {
    WindowGauge g;
    g.SetKind(gkText);
    g.SetProgress(42);
    const QImage without = WithoutText(g);
    // With the text kind no bar is drawn, so a middle row stays in the back colour even at 42 %.
    for (int x = 1; x < 214; ++x) ASSERT_EQ(without.pixel(x, 10), kWhite);
    ExpectTextIs(g, "42%");
}

// MakeLike takes the model's size but not its contents: the green model gives a black pixel.
TEST(CGauge, BltBitmapTakesTheSizeAndClearsToTheFrameColour) {
    QImage model(7, 3, QImage::Format_RGB32);
    model.fill(Qt::green);
    TBltBitmap b;
    b.MakeLike(model);
    EXPECT_EQ(b.size(), QSize(7, 3));
    EXPECT_EQ(b.pixel(6, 2), kBlack);
}
