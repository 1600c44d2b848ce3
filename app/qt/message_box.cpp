/*
 * Shows a modal box with one button, captioned with UI text 0, unless a replacement function is
 * installed, in which case that function handles every call.
 */
#include "app/qt/message_box.h"

#include "text/ui_text.h"

#include <QMessageBox>

namespace qv {

namespace {

MessageBoxFunction& installedFunction() {
    static MessageBoxFunction function;
    return function;
}

}  // namespace

void showMessageBox(QWidget* owner, const std::string& text) {
    if (const MessageBoxFunction& function = installedFunction()) {
        function(owner, text);
        return;
    }
    QMessageBox box(QMessageBox::NoIcon, QString::fromStdString(uiText(0)), QString::fromStdString(text),
                    QMessageBox::Ok, owner);
    box.exec();
}

MessageBoxFunction setMessageBoxFunction(MessageBoxFunction function) {
    // The old function is moved out before the assignment, so the caller gets back exactly what
    // was installed and can restore it later.
    MessageBoxFunction previous = std::move(installedFunction());
    installedFunction() = std::move(function);
    return previous;
}

}  // namespace qv
