// Login in the master: the password check, and the throttle in front of
// it. A failed login must tell an attacker nothing: an unknown user, a user
// without a password and a wrong password cost the same time and give the
// same answer.
#pragma once

#include <crypt.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "config/config.h"
#include "server/clock.h"

namespace orva {

class PasswordChecker {
public:
    // How a check hashes a password with a stored hash's setting:
    // crypt_rn, or in the tests a recorder around it.
    using HashFunction = const char* (*)(const char* phrase, const char* setting,
                                          crypt_data* work);

    // Makes the hash that stands in for a user who has none, with the method
    // and cost most configured hashes have (yescrypt at the default cost
    // when there is none). Null, with `error` set, when libcrypt cannot.
    static std::unique_ptr<PasswordChecker> Create(const Config& config, std::string& error,
                                                   HashFunction hash = CryptHash);

    // True when `user` has a password hash and `password` matches it.
    // Without a user or a hash, the password is checked against the stand-in
    // all the same, so that the answer takes as long as a real check. A
    // failed check against a hash of another method or cost than the
    // stand-in's is checked against the stand-in too, so that every failure
    // costs at least what an unknown name does (SHA-512 takes some 4 ms,
    // yescrypt some 25).
    bool Check(const UserEntry* user, const std::string& password);

    // The method and cost of the stand-in (HashMethod).
    std::string StandInMethod() const;

    static const char* CryptHash(const char* phrase, const char* setting, crypt_data* work);

private:
    PasswordChecker(std::string standIn, HashFunction hash);
    // Whether `password` hashed with `hash`'s setting gives `hash`.
    bool Matches(const std::string& password, const std::string& hash);

    std::string standIn_;
    std::string standInMethod_;
    HashFunction hash_;
    // crypt_rn's scratch space, some 32 KiB: on the heap, and wiped after
    // each check because it held the password.
    std::unique_ptr<crypt_data> work_;
};

// Slows down guessing: after kFreeFailures failures in a row from one
// client address, or for one user name from one address, each further
// attempt from there within a wait after the latest failure is refused
// without a password check. The wait starts at one second and doubles with
// each further failure, up to a minute. A success ends the run of that
// user at that address (not the address's: one good account must not lift
// the throttle on guessing others from the same place); a run with no
// failure for kForgetAfter is forgotten.
//
// Guessers with many addresses are held by the user name alone: past
// NameLimits::failures failures in a row for one name (known or not, so
// that a refusal tells nothing of which names exist), every attempt on it
// within NameLimits::wait of its latest failure is refused, but from a
// browser the name's owner logged in from before (a known browser,
// known_browser.h), so that the guessers cannot keep the owner out. Only a
// success ends a name's run: waiting does not buy a new hundred guesses,
// one failure after the wait locks the name again.
//
// Each table holds at most kMaxRuns runs; past it the run of fewest
// failures, the oldest of those, is forgotten first, so that no flood of
// names or addresses grows the master or wipes a locked name's run.
struct NameLimits {
    unsigned failures = 100;               // "user_failure_limit"
    std::chrono::seconds wait{15 * 60};    // "user_lockout_seconds"
};

class LoginThrottle {
public:
    static constexpr unsigned kFreeFailures = 5;
    static constexpr std::chrono::seconds kFirstWait{1};
    static constexpr std::chrono::seconds kLongestWait{60};
    static constexpr std::chrono::minutes kForgetAfter{15};
    static constexpr size_t kMaxRuns = 4096;
    // What of a user name a key keeps: the front refuses longer ones.
    static constexpr size_t kMaxKeyName = 256;

    explicit LoginThrottle(Clock clock = std::chrono::steady_clock::now, NameLimits names = {});
    // From a reload, for the attempts from then on; the runs stay.
    void SetNameLimits(NameLimits names) { nameLimits_ = names; }

    // False: refuse this attempt with kTooManyFailures. `knownBrowser`:
    // it comes from a browser that `user` logged in from before.
    bool Allows(const std::string& user, const std::string& client, bool knownBrowser = false);
    void Failed(const std::string& user, const std::string& client);
    void Succeeded(const std::string& user, const std::string& client);

    size_t size() const { return clients_.size() + pairs_.size() + names_.size(); }

private:
    struct Run {
        unsigned failures = 0;
        SteadyTime latest;
    };
    using Runs = std::map<std::string, Run>;

    bool Waiting(const Runs& runs, const std::string& key, SteadyTime now) const;
    bool NameLocked(const std::string& user, SteadyTime now) const;
    // `forgetAfter`: how long a run without failure is kept.
    void Count(Runs& runs, const std::string& key, SteadyTime now,
               SteadyTime::duration forgetAfter);

    Clock clock_;
    NameLimits nameLimits_;
    Runs clients_;
    Runs pairs_;  // user name and address
    Runs names_;
};

}  // namespace orva
