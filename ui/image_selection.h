#pragma once
// The image path check made when an image is chosen and again at every Start.
#include <string>

namespace qv {

// Returns when `path` names an existing file or directory; otherwise throws
// std::runtime_error "[<path>]<reason>\n" with UI text 16 (empty path) or
// UI text 15 (not found) as the reason.
void checkImagePath(const std::string& path);

}  // namespace qv
