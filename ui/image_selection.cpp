/*
 * An empty path is reported without looking for a file. Otherwise fileExists decides, and each
 * failure throws with the path in brackets.
 */
#include "ui/image_selection.h"

#include "platform/files.h"
#include "text/ui_text.h"

#include <stdexcept>

namespace qv {

void checkImagePath(const std::string& path) {
    std::string reason;
    if (path.empty()) {
        reason = uiText(kTextPathEmpty);
    } else if (fileExists(path)) {
        return;
    } else {
        reason = uiText(kTextFileNotFound);
    }
    throw std::runtime_error("[" + path + "]" + reason + "\n");
}

}  // namespace qv
