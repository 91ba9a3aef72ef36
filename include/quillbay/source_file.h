// Log lines start with "<source file>:<line> ". The file is named without
// its directory so that no build path reaches the log.
#pragma once

namespace Quillbay {

constexpr const char* SourceFileName(const char* path) {
    const char* name = path;
    for (const char* p = path; *p != '\0'; ++p) {
        if (*p == '/') name = p + 1;
    }
    return name;
}

}  // namespace Quillbay
