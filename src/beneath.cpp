/*
 * Looks up an item below an open folder; a path that is empty or only slashes means the folder
 * itself.
 */
#include <quillbay/beneath.h>

namespace Quillbay {

const char* BelowRoot(const std::string& relative) {
    // Leading slashes go, so "//a/b" gives "a/b"; the result points into `relative` and must not
    // outlive it.
    const size_t start = relative.find_first_not_of('/');
    return start == std::string::npos ? "" : relative.c_str() + start;
}

bool StatBeneath(int root, const std::string& relative, struct stat64& st) {
    const char* below = BelowRoot(relative);
    if (*below == '\0') return fstat64(root, &st) == 0;
    UniqueFd item;
    return OpenBeneath(root, below, 0, item) == 0 &&
           fstat64(item.get(), &st) == 0;
}

bool ReachableBeneath(int root, const std::string& relative) {
    const char* below = BelowRoot(relative);
    if (*below == '\0') return true;
    UniqueFd item;
    return OpenBeneath(root, below, 0, item) == 0;
}

}  // namespace Quillbay
