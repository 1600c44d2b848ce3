#pragma once
// A channel row's progress bar. Setting its value only schedules a repaint,
// so a hundred channels stepping at full speed cost one paint per bar per
// frame, not one per step; its colour tells how the download went.
#include <QColor>
#include <QWidget>

namespace qv {

class RowProgressBar : public QWidget {
    Q_OBJECT
public:
    explicit RowProgressBar(QWidget* parent = nullptr);

    // Range 0 to `maximum` (below 0 counts as 0); the value is kept within it.
    void setMaximum(int maximum);
    void setValue(int value);
    void setBarColor(const QColor& color);

    int maximum() const { return maximum_; }
    int value() const { return value_; }
    QColor barColor() const { return color_; }
    // Width in pixels of the filled part inside the frame.
    int filledWidth() const;

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int maximum_ = 100;
    int value_ = 0;
    QColor color_;
};

}  // namespace qv
