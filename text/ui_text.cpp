/*
 * Chooses the language from the environment and looks up the numbered operator texts in kUiTexts
 * for that language. An out-of-range number gives an empty string, and uiTextFormat fills the
 * chosen text with the caller's arguments through formatTextV.
 */
#include "text/ui_text.h"

#include "platform/format_text.h"
#include "text/ui_text_table.h"

#include <cstdarg>
#include <cstdlib>
#include <string_view>

namespace qv {

bool useChinese = false;

bool chooseChineseFromLocale() {
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0') {
            // Only the first set, non-empty variable decides. For example, LC_ALL="C" with
            // LANG="zh_CN" gives English.
            return std::string_view(value).starts_with("zh");
        }
    }
    return false;
}

namespace {

const char* textFor(int index) {
    // Compared unsigned, so a negative index is out of range as well.
    if (static_cast<unsigned>(index) >= static_cast<unsigned>(kUiTextCount)) {
        return nullptr;
    }
    const UiTextEntry& entry = kUiTexts[static_cast<std::size_t>(index)];
    return useChinese ? entry.chinese : entry.english;
}

}  // namespace

std::string uiText(int index) {
    const char* text = textFor(index);
    // An out-of-range index gives an empty string instead of building a std::string from a null
    // pointer.
    return text != nullptr ? std::string(text) : std::string();
}

std::string uiTextFormat(int index, ...) {
    const char* format = textFor(index);
    // This returns before va_start, so the arguments are never read for an unknown index.
    if (format == nullptr) {
        return {};
    }
    va_list args;
    va_start(args, index);
    std::string result = formatTextV(format, args);
    va_end(args);
    return result;
}

}  // namespace qv
