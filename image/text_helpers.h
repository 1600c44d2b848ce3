#pragma once
// Text helpers for paths and extensions, shared by the image classes, the
// extra download files and the engine. Texts are UTF-8 byte strings; letter
// case is folded for ASCII letters only, so multibyte characters never match
// a full stop or change under case folding.
#include "platform/hex_text.h"

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace qv {

// The text after the last '.' of `path`; the whole `path` when it holds none.
std::string fileExtension(std::string_view path);

// True when `a` and `b` are equal ignoring letter case.
bool equalsNoCase(std::string_view a, std::string_view b);

// True when `text` equals one of `list` ignoring letter case.
bool isInListNoCase(std::string_view text, std::initializer_list<std::string_view> list);

// True when the extension of `path` is "sig", "sigx" or "sigx_1", ignoring case.
bool isSignedImage(std::string_view path);

// True when the last characters of `text`, as many as `suffix` has, equal
// `suffix` ignoring case. No full stop is implied: "hex" matches "a.hex" and
// "ahex". A `text` not longer than `suffix` is compared whole.
bool endsWithNoCase(std::string_view text, std::string_view suffix);

}  // namespace qv
