// The one guard of every extern "C" service body. Modules call the
// services through C declarations (include/orva/), and no C++ exception
// may cross them: the guard turns one (in practice std::bad_alloc) into
// the out-of-memory code, errno ENOMEM and the function's failure value.
// A required pointer argument that is null is refused the same way
// everywhere: kWfmBadArgument.
#pragma once

#include <cerrno>
#include <exception>

#include "wfm/wfm_error.h"

namespace orva {

template <typename Result, typename Body>
Result CBoundary(Result failure, Body&& body) noexcept {
    try {
        return body();
    } catch (const std::exception&) {
        SetWfmError(kWfmOutOfMemory);
        errno = ENOMEM;
        return failure;
    }
}

// True when no pointer is null; otherwise sets kWfmBadArgument.
template <typename... Pointers>
bool ArgumentsGiven(Pointers... pointers) {
    if (((pointers != nullptr) && ...)) return true;
    SetWfmError(kWfmBadArgument);
    return false;
}

}  // namespace orva
