#include "ui/qt/port_combo_box.h"

namespace qv {

namespace {

// The open list is 400 pixels high with items of 20 pixels.
constexpr int kListHeightPx = 400;
constexpr int kItemHeightPx = 20;

}  // namespace

PortComboBox::PortComboBox(QWidget* parent) : QComboBox(parent) {
    setEditable(true);
    setInsertPolicy(QComboBox::NoInsert);
    setMaxVisibleItems(kListHeightPx / kItemHeightPx);
    setFocusPolicy(Qt::StrongFocus);
}

void PortComboBox::showPopup() {
    emit aboutToDropDown();
    QComboBox::showPopup();
}

}  // namespace qv
