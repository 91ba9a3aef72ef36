// The "known browser" cookie: a browser where a user once logged in keeps
// a token, signed by the master, that names no one but checks out for that
// user's name alone. While a name is locked for its failures (login.h), a
// browser with its token still gets its password checked, so that guessers
// elsewhere cannot keep its owner out.
//
// A token is "<expiry in Unix seconds>.<HMAC-SHA256 of the name and the
// expiry, hex>", valid for kLifetime. The key, 32 random bytes, is kept in
// <state_dir>/known-browser.key (0600, root's, made atomically), so that a
// restart keeps every browser known; a new key forgets them all.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace orva {

class KnownBrowsers {
public:
    static constexpr std::chrono::hours kLifetime{24 * 30};
    static constexpr char kCookie[] = "orva_known";
    static constexpr char kKeyFile[] = "known-browser.key";

    using WallClock = std::function<std::chrono::system_clock::time_point()>;

    // Reads the key from `stateDir`, or makes it (and the folder, 0700)
    // when there is none. Null, with `error` set, when it can be neither
    // read nor made, or the file is not a key.
    static std::unique_ptr<KnownBrowsers> Open(const std::string& stateDir, std::string& error,
                                               WallClock clock = std::chrono::system_clock::now);
    ~KnownBrowsers();

    // A token for a browser that just logged in as `user`; empty when the
    // signature cannot be made.
    std::string Issue(const std::string& user) const;
    // Whether `token` is one Issue gave for `user` and has not expired.
    bool Vouches(const std::string& token, const std::string& user) const;

private:
    KnownBrowsers(std::string key, WallClock clock);
    std::string Sign(const std::string& user, const std::string& expiry) const;

    std::string key_;
    WallClock clock_;
};

}  // namespace orva
