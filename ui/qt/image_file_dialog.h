#pragma once
// Choosing the firmware image: the open-file dialog with the image filter,
// behind a replaceable function so that tests need no one to click.
#include <functional>
#include <optional>
#include <string>

class QWidget;

namespace qv {

// The filter as the window has always offered it: label|patterns pairs.
inline constexpr const char* kImageFileFilter =
    "program Files(*.hex;*.bin;*.sig;*.sigx;*.sigx_1;)|*.hex;*.bin;*.sig;*.sigx;*.sigx_1;|All Files(*.*)|*.*||";

// A "label|patterns|label|patterns||" filter in Qt's form "label (p1 p2);;...".
// Extensions match in any case ("*.hex" becomes "*.[hH][eE][xX]") and "*.*"
// matches every file name, dotted or not.
std::string qtNameFilter(const std::string& labelPatternFilter);

// Shows the open-file dialog owned by `owner` and returns the chosen existing
// file's full path, or nothing when the operator cancels.
std::optional<std::string> chooseImageFile(QWidget* owner);

using ImageFileChooser = std::function<std::optional<std::string>(QWidget* owner)>;
// Replaces what chooseImageFile does; an empty function restores the dialog.
// Returns the previous chooser.
ImageFileChooser setImageFileChooser(ImageFileChooser chooser);

}  // namespace qv
