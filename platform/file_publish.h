#pragma once
// Putting out a file that another program reads whenever it likes (a
// scraper's text file): the reader sees the old contents or the new, never
// half of either.
#include <string>
#include <string_view>

namespace qv {

// Writes `text` to a temporary file beside `path` (".<name>.tmp<pid>", which
// a reader that takes only its own names passes over) and renames it over
// `path`. Not flushed to the disk: the file is written again soon and a
// crash may lose it. Returns an empty text on success, else the reason,
// naming `path`; a failed write leaves no temporary file.
std::string publishFile(const std::string& path, std::string_view text);

}  // namespace qv
