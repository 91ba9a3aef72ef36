/*
 * Keeps login sessions in a hash map keyed by random id, each with its user, creation time and
 * last use. No timer runs: expiry is worked out from those two times when a login sweeps the map
 * or an id is looked up or ended. Nothing here locks, so calls on one table must not overlap
 * across threads.
 */
#include "server/sessions.h"

#include "common/random.h"

#include <cerrno>
#include <cstring>
#include <iterator>
#include <utility>

namespace orva {

namespace {

constexpr size_t kIdBytes = 16;

}  // namespace

SessionTable::SessionTable(const ServerSettings& settings, Clock clock) : clock_(std::move(clock)) {
    SetLimits(settings);
}

void SessionTable::SetLimits(const ServerSettings& settings) {
    idle_ = std::chrono::seconds(settings.sessionIdleSeconds);
    lifetime_ = std::chrono::seconds(settings.sessionLifetimeSeconds);
}

// Both bounds are inclusive: with an idle limit of 1800 s, a session last used at 1000 s is
// expired at exactly 2800 s.
bool SessionTable::Expired(const Session& session, SteadyTime now) const {
    return now - session.lastUsed >= idle_ || now - session.created >= lifetime_;
}

bool SessionTable::Create(const std::string& user, std::string& id, std::string& error) {
    const SteadyTime now = clock_();
    for (auto it = sessions_.begin(); it != sessions_.end();) {
        it = Expired(it->second, now) ? sessions_.erase(it) : std::next(it);
    }
    std::string made;
    if (!RandomHex(kIdBytes, made, error)) {
        error = "cannot make a session id: " + error;
        return false;
    }
    // 128 random bits do not collide; should the kernel's source ever
    // repeat itself, refusing beats handing one user another's session.
    if (!sessions_.emplace(made, Session{user, now, now}).second) {
        error = "cannot make a session id: the random source repeated itself";
        return false;
    }
    // The map holds its own copy of `made` as the key, so moving it out is harmless; on failure
    // `id` is left untouched.
    id = std::move(made);
    return true;
}

const std::string* SessionTable::Find(const std::string& id) {
    const auto found = sessions_.find(id);
    if (found == sessions_.end()) return nullptr;
    const SteadyTime now = clock_();
    if (Expired(found->second, now)) {
        sessions_.erase(found);
        return nullptr;
    }
    found->second.lastUsed = now;
    // Points into the map entry: it survives inserts and rehashing, but dangles once End,
    // DropChangedUsers or a sweep erases the session.
    return &found->second.user;
}

std::optional<std::string> SessionTable::End(const std::string& id) {
    const auto found = sessions_.find(id);
    if (found == sessions_.end()) return std::nullopt;
    std::optional<std::string> user;
    // Copied before the erase destroys it; an expired session is erased too, but reported like an
    // unknown id.
    if (!Expired(found->second, clock_())) user = found->second.user;
    sessions_.erase(found);
    return user;
}

void SessionTable::DropChangedUsers(const Config& before, const Config& after) {
    for (auto it = sessions_.begin(); it != sessions_.end();) {
        const UserEntry* was = before.FindUser(it->second.user);
        const UserEntry* is = after.FindUser(it->second.user);
        // The null tests come first, so a user absent from either config counts as changed and no
        // hash is read through null.
        const bool changed =
            was == nullptr || is == nullptr || was->passwordHash != is->passwordHash;
        it = changed ? sessions_.erase(it) : std::next(it);
    }
}

}  // namespace orva
