#include "server/sessions.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <iterator>
#include <utility>

namespace orva {

namespace {

constexpr size_t kIdBytes = 16;

bool RandomBytes(unsigned char* bytes, size_t count, std::string& error) {
    size_t have = 0;
    while (have < count) {
        const ssize_t got = getrandom(bytes + have, count - have, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            error = std::string("cannot make a session id: getrandom: ") +
                    std::strerror(errno);
            return false;
        }
        have += static_cast<size_t>(got);
    }
    return true;
}

}  // namespace

SessionTable::SessionTable(const ServerSettings& settings, Clock clock)
    : clock_(std::move(clock)) {
    SetLimits(settings);
}

void SessionTable::SetLimits(const ServerSettings& settings) {
    idle_ = std::chrono::seconds(settings.sessionIdleSeconds);
    lifetime_ = std::chrono::seconds(settings.sessionLifetimeSeconds);
}

bool SessionTable::Expired(const Session& session, SteadyTime now) const {
    return now - session.lastUsed >= idle_ || now - session.created >= lifetime_;
}

bool SessionTable::Create(const std::string& user, std::string& id, std::string& error) {
    const SteadyTime now = clock_();
    for (auto it = sessions_.begin(); it != sessions_.end();) {
        it = Expired(it->second, now) ? sessions_.erase(it) : std::next(it);
    }
    unsigned char bytes[kIdBytes];
    if (!RandomBytes(bytes, sizeof bytes, error)) return false;
    static constexpr char kHex[] = "0123456789abcdef";
    std::string made;
    for (const unsigned char byte : bytes) {
        made += kHex[byte >> 4];
        made += kHex[byte & 0x0f];
    }
    // 128 random bits do not collide; should the kernel's source ever
    // repeat itself, refusing beats handing one user another's session.
    if (!sessions_.emplace(made, Session{user, now, now}).second) {
        error = "cannot make a session id: the random source repeated itself";
        return false;
    }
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
    return &found->second.user;
}

std::optional<std::string> SessionTable::End(const std::string& id) {
    const auto found = sessions_.find(id);
    if (found == sessions_.end()) return std::nullopt;
    std::optional<std::string> user;
    if (!Expired(found->second, clock_())) user = found->second.user;
    sessions_.erase(found);
    return user;
}

void SessionTable::DropUsersNotIn(const Config& config) {
    for (auto it = sessions_.begin(); it != sessions_.end();) {
        it = config.FindUser(it->second.user) == nullptr ? sessions_.erase(it)
                                                         : std::next(it);
    }
}

}  // namespace orva
