/*
 * Keeps the full path and shortens it again in the middle on every setPath and every resize. The
 * space used is the contents width less both margins and 4 more pixels.
 */
#include "ui/qt/path_label.h"

#include <QFontMetrics>

namespace qv {

PathLabel::PathLabel(QWidget* parent) : QLabel(parent) {
    setFrameStyle(QFrame::Panel | QFrame::Sunken);
    setTextFormat(Qt::PlainText);
}

void PathLabel::setPath(const QString& path) {
    path_ = path;
    setToolTip(path);
    showElided();
}

void PathLabel::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    showElided();
}

void PathLabel::showElided() {
    const int room = contentsRect().width() - 2 * margin() - 4;
    // When the field is too narrow the room is taken as 0.
    setText(fontMetrics().elidedText(path_, Qt::ElideMiddle, std::max(room, 0)));
}

}  // namespace qv
