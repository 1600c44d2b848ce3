#pragma once
// The operator text table itself; read it through uiText and uiTextFormat.
#include "text/ui_text.h"

#include <array>

namespace qv {

struct UiTextEntry {
    const char* chinese;
    const char* english;
};

extern const std::array<UiTextEntry, kUiTextCount> kUiTexts;

}  // namespace qv
