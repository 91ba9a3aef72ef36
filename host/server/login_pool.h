// Password checks off the master's loop: a check costs tens of
// milliseconds by design, and the master must meanwhile go on answering
// logouts, supervising workers and taking signals. A few threads, each
// with its own checker; a bounded number of checks may wait. The master
// hears of finished checks through an eventfd in its poll loop.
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

#include "common/unique_fd.h"
#include "config/config.h"
#include "server/login.h"

namespace orva {

class LoginPool {
public:
    struct Result {
        uint64_t id = 0;
        bool ok = false;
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

    // Queues a check of `password` against `user` (null: no such user; it
    // costs the same all the same). False when maxWaiting checks wait.
    bool Submit(uint64_t id, std::optional<UserEntry> user, std::string password);

    // Readable when results wait; TakeResults reads it empty.
    int ReadyFd() const { return ready_.get(); }
    std::vector<Result> TakeResults();

private:
    struct Check {
        uint64_t id;
        std::optional<UserEntry> user;
        std::string password;
    };

    LoginPool() = default;
    void Run(size_t index);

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
    std::vector<std::thread> threads_;
};

}  // namespace orva
