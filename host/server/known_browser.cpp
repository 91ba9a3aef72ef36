/*
 * Makes and checks expiring tokens bound to a user name, keeping no list of them: the token, the
 * name and one key in memory are enough to check one. Open loads that key, or creates it when the
 * file is missing, before any token can be made. Issue and Vouches both sign through Sign, so a
 * change to the signed text makes the tokens already handed out fail.
 */
#include "server/known_browser.h"

#include <openssl/crypto.h>
#include <openssl/hmac.h>
#include <sys/stat.h>

#include <cerrno>

#include "common/atomic_file.h"
#include "common/random.h"
#include "common/text.h"
#include "common/wipe.h"

namespace orva {

namespace {

constexpr size_t kKeyBytes = 32;

std::string Hex(const unsigned char* bytes, size_t size) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < size; ++i) {
        // High half first: the byte 0xa7 gives "a7".
        text += kDigits[bytes[i] >> 4];
        text += kDigits[bytes[i] & 0x0f];
    }
    return text;
}

}  // namespace

std::unique_ptr<KnownBrowsers> KnownBrowsers::Open(const std::string& stateDir,
                                                   std::string& error, WallClock clock) {
    const std::string path = stateDir + "/" + kKeyFile;
    std::string key = SecretString();
    bool missing = false;
    if (ReadWholeFile(path, key, missing, error)) {
        struct stat status {};
        // Any group or other permission bit refuses the key: 0640 leaves 040 under the mask, 0600
        // leaves nothing.
        if (stat(path.c_str(), &status) != 0 || (status.st_mode & 077) != 0) {
            Wipe(key);
            error = path + ": others may read it; chmod 600 " + path;
            return nullptr;
        }
        if (key.size() != kKeyBytes) {
            Wipe(key);
            error = path + ": not a key (" + std::to_string(kKeyBytes) +
                    " bytes); remove it, and a new one is made (every browser is then unknown)";
            return nullptr;
        }
        error.clear();
        return std::unique_ptr<KnownBrowsers>(new KnownBrowsers(std::move(key), std::move(clock)));
    }
    // A key file that is there but cannot be read ends here; replacing it would turn every token
    // signed with it invalid.
    if (!missing) return nullptr;
    error.clear();
    if (mkdir(stateDir.c_str(), 0700) != 0 && errno != EEXIST) {
        error = ErrnoText("cannot create " + stateDir);
        return nullptr;
    }
    unsigned char bytes[kKeyBytes];
    const bool made = RandomBytes(bytes, sizeof bytes, error);
    key = SecretString(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
    // Wiped before the outcome is looked at, so that neither path leaves the key on the stack.
    WipeBytes(bytes, sizeof bytes);
    if (!made || !ReplaceFile(path, key, 0600, error)) {
        Wipe(key);
        return nullptr;
    }
    return std::unique_ptr<KnownBrowsers>(new KnownBrowsers(std::move(key), std::move(clock)));
}

KnownBrowsers::KnownBrowsers(std::string key, WallClock clock)
    : key_(std::move(key)), clock_(std::move(clock)) {}

KnownBrowsers::~KnownBrowsers() { Wipe(key_); }

// Without the separator, "bob1" with expiry "7" and "bob" with "17" would share one signature. An
// empty result means that HMAC failed.
std::string KnownBrowsers::Sign(const std::string& user, const std::string& expiry) const {
    // The name and the expiry, a NUL between: no name holds one.
    const std::string text = user + '\0' + expiry;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()),
             reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest,
             &size) == nullptr) {
        return std::string();
    }
    return Hex(digest, size);
}

std::string KnownBrowsers::Issue(const std::string& user) const {
    const auto expiry = std::chrono::duration_cast<std::chrono::seconds>(
                            (clock_() + kLifetime).time_since_epoch())
                            .count();
    const std::string when = std::to_string(expiry);
    const std::string signature = Sign(user, when);
    return signature.empty() ? std::string() : when + "." + signature;
}

bool KnownBrowsers::Vouches(const std::string& token, const std::string& user) const {
    const size_t dot = token.find('.');
    // 19 digits are the most a signed 64-bit number can have.
    if (dot == std::string::npos || dot == 0 || dot > 19) return false;
    const std::string when = token.substr(0, dot);
    long long expiry = 0;
    // Printing the number back must give the same text, so "007", which comes back as "7", is
    // refused.
    if (!ParseInteger(when, expiry) || std::to_string(expiry) != when) return false;
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(clock_().time_since_epoch()).count();
    // A token is already expired in the very second it names.
    if (expiry <= now) return false;
    const std::string expected = Sign(user, when);
    const std::string given = token.substr(dot + 1);
    // The empty check comes first, or a failed signature would match a token ending at its dot.
    // CRYPTO_memcmp needs equal lengths, and its time does not show where the texts differ.
    return !expected.empty() && given.size() == expected.size() &&
           CRYPTO_memcmp(given.data(), expected.data(), given.size()) == 0;
}

}  // namespace orva
