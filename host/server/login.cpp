#include "server/login.h"

#include "common/password_hash.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <map>
#include <utility>

namespace orva {

namespace {

// Compares in time that depends on the lengths only: how much of a guess
// matched must not show. The lengths are no secret: every hash of one
// method and salt has the same.
bool SameText(const char* computed, const std::string& stored) {
    const size_t length = std::strlen(computed);
    if (length != stored.size()) return false;
    unsigned char difference = 0;
    for (size_t i = 0; i < length; ++i) {
        difference |= static_cast<unsigned char>(computed[i] ^ stored[i]);
    }
    return difference == 0;
}

}  // namespace

std::unique_ptr<PasswordChecker> PasswordChecker::Create(const Config& config, std::string& error,
                                                         HashFunction hashFunction) {
    // The method and cost most configured hashes have, so that checking
    // against the stand-in costs what checking a real user's password most
    // likely costs (logins rehash the others to the current method, so that
    // in time they all cost the same); yescrypt at the default cost, as
    // `orva user passwd` writes, when no user has one.
    std::map<std::string, std::pair<size_t, std::string>> methods;  // count, a hash
    for (const UserEntry& user : config.users) {
        if (user.passwordHash.empty()) continue;
        auto& [count, example] = methods[HashMethod(user.passwordHash)];
        if (count++ == 0) example = user.passwordHash;
    }
    std::string setting;
    size_t most = 0;
    for (const auto& [method, found] : methods) {
        if (found.first > most) {
            most = found.first;
            setting = found.second;
        }
    }
    // The phrase does not matter: a check against the stand-in fails
    // whatever it computes.
    std::string hash;
    const bool made = setting.empty() ? HashPassword("stand-in", hash, error)
                                      : HashWithSetting("stand-in", setting, hash, error);
    if (!made) return nullptr;
    return std::unique_ptr<PasswordChecker>(new PasswordChecker(hash, hashFunction));
}

const char* PasswordChecker::CryptHash(const char* phrase, const char* setting,
                                       crypt_data* work) {
    return crypt_rn(phrase, setting, work, static_cast<int>(sizeof(crypt_data)));
}

PasswordChecker::PasswordChecker(std::string standIn, HashFunction hash)
    : standIn_(std::move(standIn)),
      standInMethod_(HashMethod(standIn_)),
      hash_(hash),
      work_(std::make_unique<crypt_data>()) {}

bool PasswordChecker::Matches(const std::string& password, const std::string& hash) {
    explicit_bzero(work_.get(), sizeof(crypt_data));
    const char* computed = hash_(password.c_str(), hash.c_str(), work_.get());
    // A failed crypt_rn hands back null or a string starting with "*",
    // which no stored hash equals.
    const bool matches = computed != nullptr && computed[0] != '*' && SameText(computed, hash);
    explicit_bzero(work_.get(), sizeof(crypt_data));
    return matches;
}

bool PasswordChecker::Check(const UserEntry* user, const std::string& password) {
    const bool hasHash = user != nullptr && !user->passwordHash.empty();
    const std::string& hash = hasHash ? user->passwordHash : standIn_;
    // crypt sees the password up to its first NUL: "secret\0junk" must not
    // pass for "secret".
    const bool whole = password.find('\0') == std::string::npos;
    const bool accepted = Matches(password, hash) && hasHash && whole;
    // A cheaper method's failure would be quicker than an unknown name's,
    // and tell the name is a user's.
    if (!accepted && hasHash && HashMethod(hash) != standInMethod_) Matches(password, standIn_);
    return accepted;
}

std::string PasswordChecker::StandInMethod() const { return standInMethod_; }

LoginThrottle::LoginThrottle(Clock clock, NameLimits names)
    : clock_(std::move(clock)), nameLimits_(names) {}

bool LoginThrottle::Waiting(const Runs& runs, const std::string& key, SteadyTime now) const {
    const auto found = runs.find(key);
    if (found == runs.end() || found->second.failures < kFreeFailures) return false;
    std::chrono::seconds wait = kFirstWait;
    for (unsigned beyond = found->second.failures - kFreeFailures;
         beyond > 0 && wait < kLongestWait; --beyond) {
        wait *= 2;
    }
    return now < found->second.latest + std::min(wait, kLongestWait);
}

namespace {

std::string NameKey(const std::string& user) { return user.substr(0, LoginThrottle::kMaxKeyName); }

std::string PairKey(const std::string& user, const std::string& client) {
    return NameKey(user) + '\0' + client;
}

}  // namespace

bool LoginThrottle::NameLocked(const std::string& user, SteadyTime now) const {
    const auto found = names_.find(NameKey(user));
    return found != names_.end() && found->second.failures >= nameLimits_.failures &&
           now < found->second.latest + nameLimits_.wait;
}

bool LoginThrottle::Allows(const std::string& user, const std::string& client,
                           bool knownBrowser) {
    const SteadyTime now = clock_();
    return !Waiting(clients_, client, now) && !Waiting(pairs_, PairKey(user, client), now) &&
           (knownBrowser || !NameLocked(user, now));
}

void LoginThrottle::Count(Runs& runs, const std::string& key, SteadyTime now,
                          SteadyTime::duration forgetAfter) {
    // Forgetting old runs here, where runs are made, bounds the table by the
    // failures of the last `forgetAfter`; the size bound holds it under a
    // flood all the same. Past it the run of fewest failures goes, the
    // oldest of those first: a flood of new keys, one failure each, must
    // not wipe the run of a name or an address it was meant to hide.
    auto least = runs.end();
    for (auto it = runs.begin(); it != runs.end();) {
        if (now - it->second.latest >= forgetAfter) {
            it = runs.erase(it);
            continue;
        }
        if (least == runs.end() || it->second.failures < least->second.failures ||
            (it->second.failures == least->second.failures &&
             it->second.latest < least->second.latest)) {
            least = it;
        }
        ++it;
    }
    if (runs.size() >= kMaxRuns && runs.count(key) == 0 && least != runs.end()) {
        runs.erase(least);
    }
    Run& run = runs[key];
    ++run.failures;
    run.latest = now;
}

void LoginThrottle::Failed(const std::string& user, const std::string& client) {
    const SteadyTime now = clock_();
    Count(clients_, client, now, kForgetAfter);
    Count(pairs_, PairKey(user, client), now, kForgetAfter);
    Count(names_, NameKey(user), now, SteadyTime::duration::max());
}

void LoginThrottle::Succeeded(const std::string& user, const std::string& client) {
    pairs_.erase(PairKey(user, client));
    names_.erase(NameKey(user));
}

}  // namespace orva
