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

// What of a hash says how costly it is to check: the method and its
// parameters ("$y$j9T$", "$6$rounds=10000$", "$6$"), without salt or hash.
std::string HashMethod(const std::string& hash);

// The method HashPassword uses now, as HashMethod gives it.
const std::string& CurrentHashMethod();

}  // namespace orva
