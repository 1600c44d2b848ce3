/*
 * Paints the program icon in code rather than loading a file. drawChip draws grey pins, a dark
 * rounded body and a green dot on a 16-unit grid scaled to the pixmap, and programIcon adds it at
 * 16, 32 and 48 pixels to one QIcon.
 */
#include "app/qt/program_icon.h"

#include <QPainter>
#include <QPixmap>

namespace qv {

namespace {

QPixmap drawChip(int size) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    const qreal unit = size / 16.0;
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(160, 160, 160));
    for (int i = 0; i < 4; ++i) {
        // There are four pins per side, 2.5 units apart. At 32 px a unit is 2 px, so the pins
        // start at 7, 12, 17 and 22 px.
        const qreal at = (3.5 + 2.5 * i) * unit;
        painter.drawRect(QRectF(at, 0.5 * unit, unit, 2.5 * unit));
        painter.drawRect(QRectF(at, 13 * unit, unit, 2.5 * unit));
        painter.drawRect(QRectF(0.5 * unit, at, 2.5 * unit, unit));
        painter.drawRect(QRectF(13 * unit, at, 2.5 * unit, unit));
    }
    painter.setBrush(QColor(40, 40, 48));
    painter.drawRoundedRect(QRectF(2.5 * unit, 2.5 * unit, 11 * unit, 11 * unit), unit, unit);
    painter.setBrush(QColor(0, 205, 0));
    painter.drawEllipse(QRectF(4.5 * unit, 4.5 * unit, 2 * unit, 2 * unit));
    return pixmap;
}

}  // namespace

QIcon programIcon() {
    QIcon icon;
    for (int size : {16, 32, 48}) {
        icon.addPixmap(drawChip(size));
    }
    return icon;
}

}  // namespace qv
