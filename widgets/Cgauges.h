// The owner-drawn progress gauge: a horizontal or vertical bar, a pie, a
// needle dial or the percentage alone. It paints into off-screen images and
// shows the finished picture with one copy, so it never flickers.
#pragma once

#include <QColor>
#include <QImage>
#include <QWidget>

#include <cstdint>
#include <string>

namespace corvaline {

enum TCGaugeKind : uint8_t { gkText, gkHorizontalBar, gkVerticalBar, gkPie, gkNeedle };

enum TBorderStyle : uint8_t { bsNone, bsSingle };

// A bitmap that can take the size of another and clear itself to the
// window-frame colour.
class TBltBitmap : public QImage {
public:
    TBltBitmap() = default;
    void MakeLike(const QImage& ATemplate);
};

class TCGauge : public QWidget {
    Q_OBJECT

public:
    explicit TCGauge(QWidget* AOwner = nullptr);

    TCGaugeKind Kind() const { return FKind; }
    void SetKind(TCGaugeKind Value);
    bool ShowText() const { return FShowText; }
    void SetShowText(bool Value);
    TBorderStyle BorderStyle() const { return FBorderStyle; }
    void SetBorderStyle(TBorderStyle Value);
    QColor ForeColor() const { return FForeColor; }
    void SetForeColor(const QColor& Value);
    QColor BackColor() const { return FBackColor; }
    void SetBackColor(const QColor& Value);
    // The control's own colour, shown around the pie and the dial; until
    // set, the window background of the parent.
    QColor Color() const;
    void SetColor(const QColor& Value);

    int32_t MinValue() const { return FMinValue; }
    void SetMinValue(int32_t Value);  // raises Exception when above MaxValue
    int32_t MaxValue() const { return FMaxValue; }
    void SetMaxValue(int32_t Value);  // 0 is ignored; raises when below MinValue
    int32_t Progress() const { return FProgress; }
    void SetProgress(int32_t Value);  // clamped into MinValue..MaxValue
    void AddProgress(int32_t Value);

    // Integer percentage of Progress within the range (0 for an empty range).
    int PercentDone() const;

    // Draws the whole control into an image of the control's size, exactly
    // as it appears on screen.
    QImage DrawImage() const;

    // Asks for the control to be painted again; every visible change goes
    // through here.
    virtual void Invalidate();

protected:
    void paintEvent(QPaintEvent* event) override;
    void Paint();

private:
    QRect PaintRect() const;
    void PaintBackground(QImage& AnImage) const;
    void PaintAsText(QImage& AnImage, const QRect& PaintRect) const;
    void PaintAsBar(QImage& AnImage, const QRect& PaintRect) const;
    void PaintAsPie(QImage& AnImage, const QRect& PaintRect) const;
    void PaintAsNeedle(QImage& AnImage, const QRect& PaintRect) const;

    TCGaugeKind FKind = gkHorizontalBar;
    bool FShowText = true;
    TBorderStyle FBorderStyle = bsSingle;
    QColor FForeColor = Qt::black;
    QColor FBackColor = Qt::white;
    QColor FColor;  // invalid: follow the palette
    int32_t FMinValue = 0;
    int32_t FMaxValue = 100;
    int32_t FProgress = 0;
};

}  // namespace corvaline
