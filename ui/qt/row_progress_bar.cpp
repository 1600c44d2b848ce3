/*
 * Paints a grey frame, a trough and a filled part whose width is the value's share of the inner
 * width. Each setter clamps its input, does nothing when the value is unchanged, and calls
 * update(), which only schedules a paint. Because paintEvent fills the whole rect every time, the
 * widget can be marked opaque.
 */
#include "ui/qt/row_progress_bar.h"

#include <QPainter>

#include <algorithm>

namespace qv {

namespace {

constexpr int kBorder = 1;
const QColor kTroughColor(230, 230, 230);
const QColor kFrameColor(188, 188, 188);

}  // namespace

RowProgressBar::RowProgressBar(QWidget* parent) : QWidget(parent), color_(0, 120, 215) {
    setAttribute(Qt::WA_OpaquePaintEvent);
}

void RowProgressBar::setMaximum(int maximum) {
    // A negative maximum becomes 0, and filledWidth then always gives 0.
    maximum = std::max(maximum, 0);
    if (maximum == maximum_) {
        return;
    }
    maximum_ = maximum;
    value_ = std::clamp(value_, 0, maximum_);
    update();
}

void RowProgressBar::setValue(int value) {
    value = std::clamp(value, 0, maximum_);
    if (value == value_) {
        return;
    }
    const int before = filledWidth();
    value_ = value;
    // Example: with an inner width of 348 px and maximum 1000, values 1 and 2 both give 0 px, so
    // that step schedules no repaint.
    if (filledWidth() != before) {
        update();
    }
}

void RowProgressBar::setBarColor(const QColor& color) {
    if (color == color_) {
        return;
    }
    color_ = color;
    update();
}

int RowProgressBar::filledWidth() const {
    const int inner = std::max(width() - 2 * kBorder, 0);
    if (maximum_ <= 0) {
        return 0;
    }
    // The product is taken in long long so that a wide bar times a large value cannot overflow
    // int.
    return static_cast<int>(static_cast<long long>(inner) * value_ / maximum_);
}

QSize RowProgressBar::sizeHint() const { return {350, 20}; }

void RowProgressBar::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const QRect frame = rect();
    painter.fillRect(frame, kFrameColor);
    const QRect inner = frame.adjusted(kBorder, kBorder, -kBorder, -kBorder);
    painter.fillRect(inner, kTroughColor);
    const int filled = filledWidth();
    if (filled > 0) {
        painter.fillRect(QRect(inner.left(), inner.top(), filled, inner.height()), color_);
    }
}

}  // namespace qv
