#pragma once
// Dialog units: the window's fixed controls are placed in units of the
// dialog font's average character (a quarter of its width horizontally, an
// eighth of its height vertically), so they keep their proportions whatever
// font the desktop gives.
#include <QFont>
#include <QRect>

namespace qv {

struct DialogRect {
    int x, y, width, height;
};

class DialogUnits {
public:
    explicit DialogUnits(const QFont& font);
    int toPixelsX(int units) const;
    int toPixelsY(int units) const;
    QRect toPixels(const DialogRect& rect) const;

private:
    int baseX_;
    int baseY_;
};

}  // namespace qv
