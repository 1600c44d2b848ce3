#pragma once
// The window's message boxes: modal, with one OK button, captioned with the
// program's name. Behind a replaceable function, so that tests are never
// held up by a box waiting for a click.
#include <functional>
#include <string>

class QWidget;

namespace qv {

// Shows `text` in a modal box owned by `owner`; returns once it is closed.
void showMessageBox(QWidget* owner, const std::string& text);

using MessageBoxFunction = std::function<void(QWidget* owner, const std::string& text)>;
// Replaces what showMessageBox does; an empty function restores the box.
// Returns the previous function.
MessageBoxFunction setMessageBoxFunction(MessageBoxFunction function);

}  // namespace qv
