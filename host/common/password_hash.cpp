#include "common/password_hash.h"
#include "common/text.h"

#include <crypt.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace orva {

bool HashWithSetting(const std::string& password, const std::string& setting, std::string& hash,
                     std::string& error) {
    // crypt_rn's scratch space is some 32 KiB and holds the password: on the
    // heap, and wiped.
    const auto work = std::make_unique<crypt_data>();
    const char* result = crypt_rn(password.c_str(), setting.c_str(), work.get(),
                                  static_cast<int>(sizeof(crypt_data)));
    // A failed crypt_rn may also hand back a string starting with "*".
    const bool hashed = result != nullptr && result[0] != '*';
    if (hashed) {
        hash = result;
    } else {
        error = ErrnoText("cannot hash the password");
    }
    explicit_bzero(work.get(), sizeof(crypt_data));
    return hashed;
}

bool HashPassword(const std::string& password, std::string& hash, std::string& error) {
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    if (crypt_gensalt_rn("$y$", 0, nullptr, 0, setting, sizeof setting) == nullptr) {
        error = ErrnoText("cannot make a salt");
        return false;
    }
    return HashWithSetting(password, setting, hash, error);
}

}  // namespace orva
