// Files that are replaced whole: a reader sees the old content or the new,
// never a mixture, even when the writer dies half-way or the machine
// crashes.
#pragma once

#include <sys/types.h>

#include <string>

namespace orva {

// Writes `content` to a temporary file beside `path`, fsyncs it, renames it
// over `path` and fsyncs the directory. The new file gets `mode`, and the
// owner of the file it replaces when there is one.
bool ReplaceFile(const std::string& path, const std::string& content, mode_t mode,
                 std::string& error);

// Reads the whole file. False with `error` set when it cannot be read; a
// missing file sets `missing` and `error`.
bool ReadWholeFile(const std::string& path, std::string& content, bool& missing,
                   std::string& error);

}  // namespace orva
