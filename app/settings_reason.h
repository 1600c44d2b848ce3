#pragma once
// Why the settings could not be saved or read, in the window's language.
// The settings file's layer gives its reasons in English; under Chinese the
// known ones are put into Chinese, keeping the key names, paths and the
// system's own error text as they are.
#include <string>

namespace qv {

// `reason`: one reason, or several joined with "; ".
std::string settingsReasonText(const std::string& reason);

}  // namespace qv
