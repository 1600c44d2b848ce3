/*
 * Compares paths and extensions byte by byte, folding case for ASCII letters only; isSignedImage
 * is built from fileExtension and isInListNoCase.
 */
#include "image/text_helpers.h"

namespace qv {

namespace {

// ASCII folding only: bytes of UTF-8 multibyte characters are >= 0x80 and
// pass through unchanged.
char foldCase(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string fileExtension(std::string_view path) {
    const auto dot = path.rfind('.');
    // Only the last '.' counts, wherever it is: "dir.v2/app" gives "v2/app", and "app." gives an
    // empty text.
    return std::string(dot == std::string_view::npos ? path : path.substr(dot + 1));
}

bool equalsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (foldCase(a[i]) != foldCase(b[i])) {
            return false;
        }
    }
    return true;
}

bool isInListNoCase(std::string_view text, std::initializer_list<std::string_view> list) {
    for (std::string_view candidate : list) {
        if (equalsNoCase(text, candidate)) {
            return true;
        }
    }
    return false;
}

// Matches "APP.SIGX" but not "app.sigx.bak", whose extension is "bak".
bool isSignedImage(std::string_view path) { return isInListNoCase(fileExtension(path), {"sig", "sigx", "sigx_1"}); }

bool endsWithNoCase(std::string_view text, std::string_view suffix) {
    // A text shorter than the suffix, such as "ex" against "hex", then fails on its length.
    if (text.size() <= suffix.size()) {
        return equalsNoCase(text, suffix);
    }
    return equalsNoCase(text.substr(text.size() - suffix.size()), suffix);
}

}  // namespace qv
