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

std::string HashMethod(const std::string& hash) {
    // "$id$params$salt$hash" for yescrypt and its kin, "$id$rounds=N$salt$hash"
    // or "$id$salt$hash" for the SHA-2 methods; anything else counts whole.
    if (hash.size() < 3 || hash[0] != '$') return hash;
    const size_t second = hash.find('$', 1);
    if (second == std::string::npos) return hash;
    const std::string id = hash.substr(1, second - 1);
    const size_t third = hash.find('$', second + 1);
    const bool parameters = id == "y" || id == "gy" || id == "7" ||
                            hash.compare(second + 1, 7, "rounds=") == 0;
    if (!parameters || third == std::string::npos) return hash.substr(0, second + 1);
    return hash.substr(0, third + 1);
}

const std::string& CurrentHashMethod() {
    static const std::string method = [] {
        std::string hash;
        std::string error;
        return HashPassword("method", hash, error) ? HashMethod(hash) : std::string();
    }();
    return method;
}

}  // namespace orva
