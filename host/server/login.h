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
// each further failure, up to a minute. A user's name alone is never
// throttled: guessers elsewhere must not keep the user out, so a user who
// has not been failing from their own address always gets a check. A
// success ends the run of that user at that address (not the address's:
// one good account must not lift the throttle on guessing others from the
// same place); a run with no failure for kForgetAfter is forgotten. Each
// table holds at most kMaxRuns runs; past it the run whose latest failure
// is oldest is forgotten first, so that no flood of names or addresses
// grows the master.
class LoginThrottle {
public:
    static constexpr unsigned kFreeFailures = 5;
    static constexpr std::chrono::seconds kFirstWait{1};
    static constexpr std::chrono::seconds kLongestWait{60};
    static constexpr std::chrono::minutes kForgetAfter{15};
    static constexpr size_t kMaxRuns = 4096;
    // What of a user name a key keeps: the front refuses longer ones.
    static constexpr size_t kMaxKeyName = 256;

    explicit LoginThrottle(Clock clock = std::chrono::steady_clock::now);

    // False: refuse this attempt with kTooManyFailures.
    bool Allows(const std::string& user, const std::string& client);
    void Failed(const std::string& user, const std::string& client);
    void Succeeded(const std::string& user, const std::string& client);

    size_t size() const { return clients_.size() + pairs_.size(); }

private:
    struct Run {
        unsigned failures = 0;
        SteadyTime latest;
    };
    using Runs = std::map<std::string, Run>;

    bool Waiting(const Runs& runs, const std::string& key, SteadyTime now) const;
    void Count(Runs& runs, const std::string& key, SteadyTime now);

    Clock clock_;
    Runs clients_;
    Runs pairs_;  // user name and address
};

}  // namespace orva
