/*
 * Draws a progress gauge widget: a bar, a pie, a half-circle dial or only the percentage. Each
 * setter stores its value and repaints through Invalidate only when the value differs. FMinValue,
 * FMaxValue and FProgress hold the range, and PercentDone turns them into the integer percentage
 * that every kind of gauge draws. On a paint event, DrawImage builds a black image at the screen's
 * pixel ratio and exclusive-ors in a second image holding the gauge shape. When text is on, it
 * also exclusive-ors in a third image holding the percentage in white, and the finished image is
 * copied onto the widget in one step.
 */
#include "widgets/Cgauges.h"

#include <QFontMetrics>
#include <QPaintEvent>
#include <QPainter>

#include <algorithm>
#include <cmath>
#include <numbers>

#include "platform/Classes.h"

namespace corvaline {

namespace {

// The frame colour a cleared bitmap takes.
const QColor clWindowFrame = Qt::black;

// Rectangles below are in the classic form: right and bottom are one past
// the last pixel. These helpers turn them into Qt's geometry.
QRect FillBox(int Left, int Top, int Right, int Bottom) {
    // For example, (2, 3, 10, 8) gives QRect(2, 3, 8, 5), which covers columns 2..9 and rows 3..7.
    return QRect(Left, Top, Right - Left, Bottom - Top);
}

// An outline drawn with a one-pixel pen stays inside Left..Right-1.
QRectF OutlineBox(int Left, int Top, int Right, int Bottom) {
    // An outline drawn on a rectangle covers one pixel more than its size, so (0, 0, 10, 10) gives
    // QRectF(0, 0, 9, 9), whose outline ends on pixel 9.
    return QRectF(Left, Top, Right - Left - 1, Bottom - Top - 1);
}

// Angle in degrees (counter-clockwise from three o'clock) of the ray from
// the centre of the ellipse box towards (X, Y), in the ellipse's own scale.
double RadialAngle(int Left, int Top, int Right, int Bottom, int X, int Y) {
    const double cx = (Left + Right) / 2.0, cy = (Top + Bottom) / 2.0;
    // The radii are kept at 0.5 or more, so a box with no width or height does not divide by zero.
    const double rx = std::max((Right - Left) / 2.0, 0.5);
    const double ry = std::max((Bottom - Top) / 2.0, 0.5);
    // The y difference is reversed because screen y grows downwards while the angle turns
    // counter-clockwise. In the box (0, 0, 100, 50), the point (100, 25) gives 0 degrees and (50,
    // 0) gives 90.
    return std::atan2((cy - Y) / ry, (X - cx) / rx) * 180.0 / std::numbers::pi;
}

// A pie sector of the ellipse in the box, drawn counter-clockwise from the
// ray through (X3, Y3) to the ray through (X4, Y4); equal rays give the
// whole ellipse.
void DrawPie(QPainter& Canvas, int X1, int Y1, int X2, int Y2, int X3, int Y3, int X4, int Y4) {
    const double start = RadialAngle(X1, Y1, X2, Y2, X3, Y3);
    const double stop = RadialAngle(X1, Y1, X2, Y2, X4, Y4);
    // fmod keeps the sign of its argument, so a start of 350 and a stop of 10 give -340, which the
    // next line turns into 20. A difference of 0 becomes 360, which draws the full ellipse.
    double span = std::fmod(stop - start, 360.0);
    if (span <= 0) span += 360.0;
    // Qt takes its angles in sixteenths of a degree.
    Canvas.drawPie(OutlineBox(X1, Y1, X2, Y2), static_cast<int>(std::lround(start * 16)),
                   static_cast<int>(std::lround(span * 16)));
}

// Draws Overlay onto Target combining the colours with exclusive-or.
void XorCopy(QImage& Target, const QImage& Overlay) {
    QPainter canvas(&Target);
    // Black overlay pixels leave the target unchanged, and white ones invert it.
    canvas.setCompositionMode(QPainter::RasterOp_SourceXorDestination);
    canvas.drawImage(0, 0, Overlay);
    canvas.setCompositionMode(QPainter::CompositionMode_SourceOver);
}

std::string RangeMessage(int64_t Low, int64_t High) {
    return "Value must be between " + std::to_string(Low) + " and " + std::to_string(High);
}

}  // namespace

void TBltBitmap::MakeLike(const QImage& ATemplate) {
    // Copying the pixel ratio makes logical coordinates fall on the same device pixels as in the
    // template.
    QImage::operator=(QImage(ATemplate.width(), ATemplate.height(), QImage::Format_RGB32));
    setDevicePixelRatio(ATemplate.devicePixelRatio());
    fill(clWindowFrame);
}

TCGauge::TCGauge(QWidget* AOwner) : QWidget(AOwner) {
    // The widget's area is filled with an opaque image on every paint, so Qt does not need to
    // erase it first.
    setAttribute(Qt::WA_OpaquePaintEvent);
    resize(100, 100);
}

void TCGauge::Invalidate() { update(); }

void TCGauge::SetKind(TCGaugeKind Value) {
    // Assigning the same value again causes no repaint; the other setters follow the same pattern.
    if (Value == FKind) return;
    FKind = Value;
    Invalidate();
}

void TCGauge::SetShowText(bool Value) {
    if (Value == FShowText) return;
    FShowText = Value;
    Invalidate();
}

void TCGauge::SetBorderStyle(TBorderStyle Value) {
    if (Value == FBorderStyle) return;
    FBorderStyle = Value;
    Invalidate();
}

void TCGauge::SetForeColor(const QColor& Value) {
    if (Value == FForeColor) return;
    FForeColor = Value;
    Invalidate();
}

void TCGauge::SetBackColor(const QColor& Value) {
    if (Value == FBackColor) return;
    FBackColor = Value;
    Invalidate();
}

QColor TCGauge::Color() const {
    return FColor.isValid() ? FColor : palette().color(QPalette::Window);
}

void TCGauge::SetColor(const QColor& Value) {
    if (Value == FColor) return;
    FColor = Value;
    Invalidate();
}

void TCGauge::SetMinValue(int32_t Value) {
    if (Value == FMinValue) return;
    if (Value > FMaxValue)
        throw Exception(RangeMessage(-2147483647, int64_t{FMaxValue} - 1));
    // Nothing changes if the check above throws. Progress is raised so it stays inside the new
    // range.
    FMinValue = Value;
    if (FProgress < Value) FProgress = Value;
    Invalidate();
}

void TCGauge::SetMaxValue(int32_t Value) {
    if (Value == 0) return;  // a transfer of unknown size announces 0: keep the range
    if (Value < FMinValue)
        throw Exception(RangeMessage(int64_t{FMinValue} + 1, 2147483647));
    FMaxValue = Value;
    if (FProgress > Value) FProgress = Value;
    Invalidate();
}

void TCGauge::SetProgress(int32_t Value) {
    // The percentage is taken before the change, so a repaint happens only when the integer
    // percentage changes. For example, with a range of 0..1000, moving from 500 to 505 stays at
    // 50% and does not repaint.
    const int before = PercentDone();
    Value = std::clamp(Value, FMinValue, FMaxValue);
    if (Value == FProgress) return;
    FProgress = Value;
    if (PercentDone() != before) Invalidate();
}

void TCGauge::AddProgress(int32_t Value) {
    // The sum is done in 64 bits so a large step cannot overflow before it is clamped.
    const int64_t sum = int64_t{FProgress} + Value;
    SetProgress(static_cast<int32_t>(std::clamp<int64_t>(sum, FMinValue, FMaxValue)));
    Invalidate();
}

int TCGauge::PercentDone() const {
    // An empty range would divide by zero.
    if (FMaxValue == FMinValue) return 0;
    const double done = (double(FProgress) - FMinValue) * 100.0 / (double(FMaxValue) - FMinValue);
    // floor rounds down, so a range of 10..30 with progress 15 gives 5*100/20 = 25, and 99.9%
    // shows as 99 until the maximum is reached.
    return static_cast<int>(std::floor(done));
}

QRect TCGauge::PaintRect() const {
    QRect r(0, 0, width(), height());  // as (left, top, right, bottom) below
    // A single border takes one pixel from each side for the frame.
    if (FBorderStyle == bsSingle) r.adjust(1, 1, -1, -1);
    return r;
}

void TCGauge::PaintBackground(QImage& AnImage) const {
    // Drawn at the screen's resolution, so that a scaled desktop gets sharp
    // edges and text rather than an enlarged bitmap.
    const qreal ratio = devicePixelRatioF();
    // The size is rounded up and kept at least 1. For example, a width of 101 at ratio 1.25 gives
    // 126.25, which becomes 127 pixels.
    AnImage = QImage(std::max(static_cast<int>(std::ceil(width() * ratio)), 1),
                     std::max(static_cast<int>(std::ceil(height() * ratio)), 1),
                     QImage::Format_RGB32);
    AnImage.setDevicePixelRatio(ratio);
    // Black is neutral under exclusive-or, so the overlay's colours come through unchanged.
    AnImage.fill(Qt::black);
}

void TCGauge::PaintAsText(QImage& AnImage, const QRect& R) const {
    QPainter canvas(&AnImage);
    canvas.fillRect(FillBox(R.left(), R.top(), R.left() + R.width(), R.top() + R.height()),
                    FBackColor);
}

void TCGauge::PaintAsBar(QImage& AnImage, const QRect& R) const {
    const int left = R.left(), top = R.top();
    const int right = left + R.width(), bottom = top + R.height();
    const int W = right - left + 1, H = bottom - top + 1;
    QPainter canvas(&AnImage);
    canvas.fillRect(FillBox(left, top, right, bottom), FBackColor);
    if (FKind == gkHorizontalBar) {
        // For example, with W = 99 at 50%, floor(49.5) gives a bar 49 pixels wide.
        const int w = std::min(static_cast<int>(std::floor(PercentDone() * 0.01 * W)), W);
        if (w > 0) canvas.fillRect(FillBox(left, top, w, H), FForeColor);
    } else {
        int h = static_cast<int>(std::floor(PercentDone() * 0.01 * H));
        if (h >= H) h = H - 1;
        canvas.fillRect(FillBox(left, H - h, W, H), FForeColor);
    }
}

void TCGauge::PaintAsPie(QImage& AnImage, const QRect& R) const {
    const int left = R.left(), top = R.top();
    const int extra = FBorderStyle == bsSingle ? 1 : 0;
    // The border pixel that PaintRect removed is added back to the ellipse's extent.
    const int W = R.width() + extra, H = R.height() + extra;
    QPainter canvas(&AnImage);
    canvas.fillRect(R, Color());
    canvas.setPen(QPen(FForeColor, 1));
    canvas.setBrush(FBackColor);
    canvas.drawEllipse(OutlineBox(left, top, W, H));
    if (PercentDone() > 0) {
        canvas.setBrush(FForeColor);
        // The angle starts at pi/2 at 0% and grows by 2*pi over the range. At 25% it is pi, which
        // puts the moving point at (2*mx, my) on the right edge. The sector from there
        // counter-clockwise to the top point (mx, 0) then fills the upper-right quarter.
        const double angle = (PercentDone() * 0.02 + 0.5) * std::numbers::pi;
        const int mx = W / 2, my = H / 2;
        DrawPie(canvas, left, top, W, H, static_cast<int>(std::floor((1 - std::cos(angle)) * mx)),
                static_cast<int>(std::floor((1 - std::sin(angle)) * my)), mx, 0);
    }
}

void TCGauge::PaintAsNeedle(QImage& AnImage, const QRect& R) const {
    const int x = R.left(), y = R.top(), bottom = R.top() + R.height();
    const int extra = FBorderStyle == bsSingle ? 1 : 0;
    const int W = R.width() + extra, H = R.height() + extra;
    QPainter canvas(&AnImage);
    canvas.fillRect(R, Color());
    canvas.setPen(QPen(FForeColor, 1));
    canvas.setBrush(FBackColor);
    // The ellipse box is nearly twice the height, so only its upper half falls inside. Both rays
    // lie on the bottom edge, and the counter-clockwise sector from the right one to the left one
    // draws the half-circle dial.
    DrawPie(canvas, x, y, W, 2 * H - 1, x + W, bottom - 1, x, bottom - 1);
    canvas.drawLine(x, bottom, x + W, bottom);
    if (PercentDone() > 0) {
        const int mx = width() / 2;
        // The angle runs from 0 to pi over the range. At 50% it is pi/2, which gives an end point
        // of (mx, 0), so the needle points straight up.
        const double a = PercentDone() * 0.01 * std::numbers::pi;
        canvas.drawLine(mx, bottom - 1, static_cast<int>(std::floor((1 - std::cos(a)) * mx)),
                        static_cast<int>(std::floor((1 - std::sin(a)) * (bottom - 1))));
    }
}

QImage TCGauge::DrawImage() const {
    QImage theImage;
    PaintBackground(theImage);
    const QRect paintRect = PaintRect();

    TBltBitmap overImage;
    overImage.MakeLike(theImage);
    overImage.fill(Qt::black);
    if (paintRect.isEmpty()) return theImage;  // too small to show anything inside the frame
    switch (FKind) {
        case gkText: PaintAsText(overImage, paintRect); break;
        case gkHorizontalBar:
        case gkVerticalBar: PaintAsBar(overImage, paintRect); break;
        case gkPie: PaintAsPie(overImage, paintRect); break;
        case gkNeedle: PaintAsNeedle(overImage, paintRect); break;
    }
    XorCopy(theImage, overImage);

    if (FShowText) {
        // For example, this gives "42%".
        const QString text = QString::number(PercentDone()) + QLatin1Char('%');
        TBltBitmap textImage;
        textImage.MakeLike(theImage);
        textImage.fill(Qt::black);
        // Without smoothing every text pixel is pure white, so the combine
        // shows it in the exact inverse of the colours beneath.
        QFont textFont = font();
        textFont.setStyleStrategy(QFont::NoAntialias);
        QPainter canvas(&textImage);
        canvas.setRenderHint(QPainter::TextAntialiasing, false);
        canvas.setFont(textFont);
        canvas.setPen(Qt::white);
        canvas.setBrush(Qt::NoBrush);
        const QFontMetrics metrics(textFont, &textImage);
        // The text is centred. For example, a width of 98 and an advance of 20 give (99 - 20) / 2
        // = 39.
        const int x = (paintRect.width() + 1 - metrics.horizontalAdvance(text)) / 2;
        const int y = (paintRect.height() + 1 - metrics.height()) / 2;
        // The clip keeps the text off the frame.
        canvas.setClipRect(paintRect);
        canvas.drawText(x, y + metrics.ascent(), text);
        // The painter is ended so that it releases textImage before the image is read.
        canvas.end();
        XorCopy(theImage, textImage);
    }
    return theImage;
}

void TCGauge::Paint() {
    // The whole picture is built off-screen and copied with a single draw.
    const QImage theImage = DrawImage();
    QPainter canvas(this);
    canvas.drawImage(0, 0, theImage);
}

void TCGauge::paintEvent(QPaintEvent*) { Paint(); }

}  // namespace corvaline
