#pragma once
// Giving a small file (the settings) new contents without ever leaving it
// half written where the file system allows it.
#include <string>
#include <string_view>

namespace qv {

// Makes `text` the whole contents of the file at `path` (through a symbolic
// link to its target). Returns an empty text on success, else the reason,
// naming the file.
//
// Where it can, the new text goes to a temporary file beside the file,
// flushed to disk and renamed over it, so a crash leaves either the old or
// the new file whole. It is rewritten in place instead, and flushed, where
// that would not keep the same file: when no new entry can be made in the
// directory (a locked directory, a read-only mount of it with a writable
// file), when the file cannot be replaced (a mount point), when it has
// other hard links, or when its owner or group cannot be given to a new
// file, or when the temporary file cannot be written whole (a full disk).
// Owner, group and mode are kept either way. A file that does not exist
// yet is created (mode 0666 less the umask).
std::string replaceFileText(const std::string& path, std::string_view text);

// Removes the temporary files that a replaceFileText killed part-way left
// beside `path`; those of a process still running stay.
void removeStaleReplaceTemps(const std::string& path);

}  // namespace qv
