// Password hashes as the configuration stores them (crypt(3)).
#pragma once

#include <string>

namespace orva {

// A new yescrypt ("$y$") hash of `password`, at the library's default cost,
// with a fresh salt. The work area is wiped afterwards.
bool HashPassword(const std::string& password, std::string& hash, std::string& error);

// The hash of `password` with the method, cost and salt of `setting` (a
// stored hash or a crypt setting string).
bool HashWithSetting(const std::string& password, const std::string& setting, std::string& hash,
                     std::string& error);

}  // namespace orva
