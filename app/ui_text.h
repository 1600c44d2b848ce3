#pragma once
// The operator texts, numbered 0 to 42, in Chinese and English.
#include <string>

namespace qv {

constexpr int kUiTextCount = 43;

// Chosen once at start-up, read only afterwards.
extern bool useChinese;

// Chinese when the first non-empty of LC_ALL, LC_MESSAGES, LANG starts with "zh".
bool chooseChineseFromLocale();

// A copy of text `index` in the chosen language; empty when out of range.
std::string uiText(int index);
// Text `index` used as a printf format; empty when out of range.
std::string uiTextFormat(int index, ...);

}  // namespace qv
