/*
 * Converts dialog units to pixels from the font's rounded average letter width and its line
 * height.
 */
#include "app/qt/dialog_units.h"

#include <QFontMetrics>

namespace qv {

DialogUnits::DialogUnits(const QFont& font) {
    const QFontMetrics metrics(font);
    const int letters =
        metrics.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    // The 52 letters span twice the average width, so an advance of 312 px gives 312/26 = 12, then
    // (12+1)/2 = 6.
    baseX_ = (letters / 26 + 1) / 2;
    baseY_ = metrics.height();
}

int DialogUnits::toPixelsX(int units) const { return (units * baseX_ + 2) / 4; }

int DialogUnits::toPixelsY(int units) const { return (units * baseY_ + 4) / 8; }

QRect DialogUnits::toPixels(const DialogRect& rect) const {
    const int left = toPixelsX(rect.x);
    const int top = toPixelsY(rect.y);
    // Each edge is converted separately, so adjoining rectangles meet without a rounding gap.
    return {left, top, toPixelsX(rect.x + rect.width) - left, toPixelsY(rect.y + rect.height) - top};
}

}  // namespace qv
