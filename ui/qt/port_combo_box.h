#pragma once
// A channel row's port box: an editable combo box that says when its list
// is about to drop down, so the list can be refreshed first.
#include <QComboBox>

namespace qv {

class PortComboBox : public QComboBox {
    Q_OBJECT
public:
    explicit PortComboBox(QWidget* parent = nullptr);
    void showPopup() override;

signals:
    // Emitted before the list opens; a slot may replace the items.
    void aboutToDropDown();
};

}  // namespace qv
