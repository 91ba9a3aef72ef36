// Password checks off the master's loop: a check costs tens of
// milliseconds by design, and the master must meanwhile go on answering
// logouts, supervising workers and taking signals. A few threads, each
// with its own checker; a bounded number of checks may wait. The master
// hears of finished checks through an eventfd in its poll loop.
//
// With "accounts": "system" a thread looks the account up in the name
// service (which may wait on a network, so not on the master's loop
// either) and has PAM check the password in a child process, waiting for
// it at most pam_timeout_seconds (pam_check.h). An account the rules
// refuse (system_accounts.h) is checked all the same, as a name that is
// no account: it waits as long as a wrong password does, and PAM never
// tells whether its password was right.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/unique_fd.h"
#include "config/config.h"
#include "server/login.h"

namespace orva {

class LoginPool {
public:
    struct Result {
        uint64_t id = 0;
        bool ok = false;
        bool timedOut = false;  // PAM did not answer within its time
        // After a good password whose hash has an older or cheaper method
        // than the current one: its hash with the current method, to store.
        std::string rehash;
    };

    // Null with `error` set when the checkers (their stand-in hash) or the
    // eventfd cannot be made.
    static std::unique_ptr<LoginPool> Create(const Config& config, unsigned threads,
                                             size_t maxWaiting, std::string& error);
    ~LoginPool();  // the checks under way finish; the waiting ones are dropped

    // A new configuration's stand-in for the checks that start from now on
    // (those waiting included); a check under way finishes with the old
    // one. False, with `error` set, when the stand-in cannot be made: the
    // old one serves on.
    bool Reload(const Config& config, std::string& error);

    // Queues a check of `password` for `name`: against `user` with the
    // configuration's accounts (null: no such user; it costs the same all
    // the same), through the name service and PAM with the system's. False
    // when maxWaiting checks wait.
    bool Submit(uint64_t id, std::string name, std::optional<UserEntry> user,
                std::string password);

    // Readable when results wait; TakeResults reads it empty.
    int ReadyFd() const { return ready_.get(); }
    std::vector<Result> TakeResults();

private:
    struct Check {
        uint64_t id;
        std::string name;
        std::optional<UserEntry> user;
        std::string password;
    };

    LoginPool() = default;
    void Run(size_t index);
    // A check with the system's accounts; `timedOut` set when PAM took too
    // long.
    static bool CheckSystemAccount(const Config& settings, const Check& check, bool& timedOut);

    size_t maxWaiting_ = 0;
    UniqueFd ready_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Check> waiting_;
    std::vector<Result> done_;
    bool stopping_ = false;
    // Each thread's own checker, and the one that replaces it after a
    // reload, taken by that thread under the mutex before its next check.
    std::vector<std::unique_ptr<PasswordChecker>> checkers_;
    std::vector<std::unique_ptr<PasswordChecker>> replacements_;
    // The settings the checks start with: the configuration without its
    // users (a system account's check needs no hash).
    std::shared_ptr<const Config> settings_;
    std::vector<std::thread> threads_;
};

}  // namespace orva
