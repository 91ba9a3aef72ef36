// Whole reads and writes on blocking descriptors: a short write is carried
// on, EINTR is retried, and any other failure leaves errno set.
#pragma once

#include <cstddef>
#include <string>

namespace orva {

// Writes all `size` bytes. False (errno set) on the first failure; a write
// of nothing at all counts as one (ENOSPC is what it means on a file).
bool WriteAll(int fd, const char* data, size_t size);
inline bool WriteAll(int fd, const std::string& bytes) {
    return WriteAll(fd, bytes.data(), bytes.size());
}

// Appends everything up to end of file to `out`. False (errno set) on a
// failed read.
bool ReadToEnd(int fd, std::string& out);

}  // namespace orva
