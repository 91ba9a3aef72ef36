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
    // Makes the hash that stands in for a user who has none, with the method
    // and cost of the first configured hash (yescrypt at the default cost
    // when there is none). Null, with `error` set, when libcrypt cannot.
    static std::unique_ptr<PasswordChecker> Create(const Config& config, std::string& error);

    // True when `user` has a password hash and `password` matches it.
    // Without a user or a hash, the password is checked against the stand-in
    // all the same, so that the answer takes as long as a real check.
    bool Check(const UserEntry* user, const std::string& password);

private:
    explicit PasswordChecker(std::string standIn);

    std::string standIn_;
    // crypt_rn's scratch space, some 32 KiB: on the heap, and wiped after
    // each check because it held the password.
    std::unique_ptr<crypt_data> work_;
};

// Slows down guessing: after kFreeFailures failures in a row for one user
// name or one client address, each further attempt within a wait after the
// latest failure is refused without a password check. The wait starts at
// one second and doubles with each further failure, up to a minute. A
// success ends the user's run of failures (not the address's: one good
// account must not lift the throttle on guessing others from the same
// place); a run with no failure for kForgetAfter is forgotten.
class LoginThrottle {
public:
    static constexpr unsigned kFreeFailures = 5;
    static constexpr std::chrono::seconds kFirstWait{1};
    static constexpr std::chrono::seconds kLongestWait{60};
    static constexpr std::chrono::minutes kForgetAfter{15};

    explicit LoginThrottle(Clock clock = std::chrono::steady_clock::now);

    // False: refuse this attempt with kTooManyFailures.
    bool Allows(const std::string& user, const std::string& client);
    void Failed(const std::string& user, const std::string& client);
    void Succeeded(const std::string& user);

private:
    struct Run {
        unsigned failures = 0;
        SteadyTime latest;
    };
    using Runs = std::map<std::string, Run>;

    bool Waiting(const Runs& runs, const std::string& key, SteadyTime now) const;
    void Count(Runs& runs, const std::string& key, SteadyTime now);

    Clock clock_;
    Runs users_;
    Runs clients_;
};

}  // namespace orva
