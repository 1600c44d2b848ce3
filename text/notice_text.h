#pragma once
// Failure texts that reach the operator's message boxes from layers that
// speak one language only: the image and extra-file errors in the design's
// Chinese, the settings file's reasons and a few others in English. The
// window shows them in its own language; paths, key names, numbers and the
// system's own error words are kept as they are. The log keeps the text as
// it was given.
#include <string>

namespace qv {

// `text` in the window's language when it is one of the known texts; any
// other text as it is.
std::string operatorNoticeText(const std::string& text);

// `reason`: one settings reason, or several joined with "; ".
std::string settingsReasonText(const std::string& reason);

}  // namespace qv
