#pragma once
// The Qt window over its core, in a program directory of its own, on the
// offscreen platform. Message boxes are recorded instead of shown.
#include "app/operator_window.h"
#include "app/qt/loop_driver.h"
#include "app/qt/message_box.h"
#include "app/qt/operator_dialog.h"
#include "platform/message_loop.h"
#include "ui/qt/channel_row_widgets.h"
#include "ui/qt/image_file_dialog.h"
#include "ui/qt/path_label.h"
#include "ui/qt/port_combo_box.h"
#include "ui/qt/row_progress_bar.h"
#include "app/window_test_support.h"

#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <functional>
#include <ostream>
#include <memory>
#include <string>
#include <vector>

// Readable QStrings in test failures.
inline void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }

namespace qv::test {

// Runs Qt's events until `done` holds or `timeoutMs` has passed.
inline bool processEventsUntil(const std::function<bool()>& done, int timeoutMs) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > timeoutMs) {
            return false;
        }
        QApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

// The window as window mode builds it. Tests that need real time make the
// driver; the others step the loop themselves.
class QtWindow {
public:
    QtWindow() {
        setMessageBoxFunction([this](QWidget*, const std::string& text) { messageBoxes.push_back(text); });
        dialog.attach(&window);
    }
    ~QtWindow() {
        setMessageBoxFunction({});
        setImageFileChooser({});
    }

    void startDriver() { driver = std::make_unique<QtLoopDriver>(loop); }

    QWidget* control(int id) const { return dialog.control(id); }
    QString text(int id) const {
        QWidget* w = control(id);
        if (auto* edit = qobject_cast<QLineEdit*>(w)) return edit->text();
        if (auto* button = qobject_cast<QAbstractButton*>(w)) return button->text();
        if (auto* label = qobject_cast<QLabel*>(w)) return label->text();
        return {};
    }
    bool enabled(int id) const { return control(id)->isEnabled(); }
    void click(int id) { qobject_cast<QAbstractButton*>(control(id))->click(); }

    const ChannelRowWidgets& row(int i) const { return dialog.rowWidgets(i); }
    QString rowPort(int i) const { return row(i).portBox->currentText(); }
    QString rowStatus(int i) const { return row(i).statusText->text(); }
    // The operator opens row `i`'s port box (which refills it) and picks
    // item `item`.
    void choosePort(int i, int item) {
        PortComboBox* box = row(i).portBox;
        box->showPopup();
        box->setCurrentIndex(item);
        box->hidePopup();
        emit box->activated(item);
    }

    MessageLoop loop;
    OperatorDialog dialog;
    OperatorWindow window{loop, dialog};
    std::unique_ptr<QtLoopDriver> driver;
    std::vector<std::string> messageBoxes;
};

}  // namespace qv::test
