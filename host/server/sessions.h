// The master's sessions: which id stands for which user, and until when.
// An id is a credential: it is handed to the front once, at login, and
// never logged.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>

#include "config/config.h"
#include "server/clock.h"

namespace orva {

class SessionTable {
public:
    // Idle expiry and absolute lifetime from `settings`.
    explicit SessionTable(const ServerSettings& settings,
                          Clock clock = std::chrono::steady_clock::now);

    // New limits, for every session from now on, those made before included
    // (after a reload).
    void SetLimits(const ServerSettings& settings);

    // A fresh session for `user`: 128 bits from getrandom, as 32 lowercase
    // hex digits. False, with `error` set, when the kernel gave no random
    // bytes. Sweeps expired sessions first, so that the table holds only
    // sessions within their limits, however many logins come.
    bool Create(const std::string& user, std::string& id, std::string& error);

    // The user of a live session, whose idle time starts again; null for an
    // unknown, ended or expired id. A session expires once it has been idle
    // for the idle limit, or has lived for the lifetime, whichever is first.
    const std::string* Find(const std::string& id);

    // Ends the session (logout); the user it belonged to, if it was live.
    std::optional<std::string> End(const std::string& id);

    // After a reload from `before` to `after`: ends every session of a user
    // who is gone or whose password changed, so that a changed password
    // locks out whoever learnt the old one.
    void DropChangedUsers(const Config& before, const Config& after);

    // Sessions held, expired ones not yet swept included.
    size_t size() const { return sessions_.size(); }

private:
    struct Session {
        std::string user;
        SteadyTime created;
        SteadyTime lastUsed;
    };

    bool Expired(const Session& session, SteadyTime now) const;

    Clock clock_;
    std::chrono::seconds idle_;
    std::chrono::seconds lifetime_;
    std::unordered_map<std::string, Session> sessions_;
};

}  // namespace orva
