#pragma once
// The About box: the program's icon, name and version, and an OK button.
#include <QDialog>

namespace qv {

// The window's About item, as the system menu shows it.
inline constexpr const char* kAboutMenuText = "关于 quorvel_batch_download_tool(&A)...";

class AboutDialog : public QDialog {
    Q_OBJECT
public:
    explicit AboutDialog(QWidget* parent = nullptr);
};

}  // namespace qv
