#pragma once
// The About box: the program's icon, name and version, the station
// directory the window keeps its files in, and an OK button.
#include <QDialog>

#include <string>

namespace qv {

class AboutDialog : public QDialog {
    Q_OBJECT
public:
    explicit AboutDialog(QWidget* parent = nullptr, const std::string& stationDirectory = {});
};

}  // namespace qv
