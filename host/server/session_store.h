// The daemon's sessions, in one memory region that the master and the
// workers share. The master creates the region (a memfd of fixed size,
// sealed against shrinking, growing and further sealing), adds and ends
// sessions; each worker maps it read-write (it refreshes the last use of the
// session it serves) and checks the session of every job against it; the
// front never maps it.
//
// The region holds keyed digests of the session ids (HMAC-SHA256 with a
// 32-byte random key that only the master and the workers hold), never the
// ids: no worker's memory holds a session it is not serving, and a dump of
// the region gives no credential.
//
// Only the master writes entries, from one thread; any number of workers
// read at once. Each entry has its own sequence lock, so that a reader never
// acts on an entry the master is halfway through writing, and its last-use
// time is an atomic that readers move forward themselves.
//
// The region's header also counts the logins the master answered, by
// outcome, for the worker that serves GET /metrics.
#pragma once

#include <openssl/types.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "server/clock.h"

namespace orva {

// The region's layout, in session_store.cpp.
namespace session_region {
struct Header;
struct Entry;
}  // namespace session_region

// How a login ended: a session made, a wrong name or password, held back
// by the throttle, or not checked to an end (busy, a PAM check past its
// time, no session to be had, the daemon stopping).
enum class LoginOutcome : uint8_t { Good, Refused, Throttled, Failed };
inline constexpr size_t kLoginOutcomes = 4;

struct SessionLimits {
    std::chrono::seconds idle{1800};
    std::chrono::seconds lifetime{43200};
};

class SessionStore {
public:
    static constexpr size_t kCapacity = 16384;   // sessions at once
    static constexpr size_t kMaxUserName = 200;  // bytes

    // Master. Null with `error` set when the region or key cannot be made.
    static std::unique_ptr<SessionStore> Create(const SessionLimits& limits, std::string& error,
                                                Clock clock = std::chrono::steady_clock::now);

    // Worker: maps the region `fd` made by Create, with the key the master
    // gave (its raw 32 bytes). Null with `error` set when `fd` is not such a
    // region (wrong size, not sealed, a header of another layout or version)
    // or the key is not the one it was made with, or mmap fails. Takes no
    // ownership of fd: the caller may close it after.
    static std::unique_ptr<SessionStore> Attach(int fd, const std::string& key, std::string& error,
                                                Clock clock = std::chrono::steady_clock::now);

    // Unmaps the region; closes the memfd it made; wipes the key.
    ~SessionStore();

    SessionStore(const SessionStore&) = delete;
    SessionStore& operator=(const SessionStore&) = delete;

    // Master: the region, to pass to workers (SCM_RIGHTS). -1 in a worker.
    int fd() const { return fd_; }
    // The key's raw bytes, to pass to workers.
    const std::string& key() const { return key_; }

    // The calls below marked "Master" do nothing in a worker (Add fails):
    // a worker never writes an entry.

    // Master: limits for every session from now on, those made before
    // included. They live in the region's header, so workers apply them at
    // once.
    void SetLimits(const SessionLimits& limits);

    // Master: a fresh session for `user`: 128 bits from getrandom, as 32
    // lowercase hex digits. Sweeps expired sessions first. False with
    // `error` set when the kernel gave no random bytes, the user name is
    // empty or longer than kMaxUserName, or the table is full of live
    // sessions.
    bool Add(const std::string& user, std::string& id, std::string& error);

    // Worker (and master): the user of a live session, whose idle time
    // starts again; false for an unknown, ended or expired id. A session
    // expires once it has been idle for the idle limit, or has lived for the
    // lifetime, whichever is first.
    bool Use(const std::string& id, std::string& user);

    // Master: ends the session (logout); the user it belonged to if it was
    // live. Once this returns, no Use of the id anywhere succeeds.
    std::optional<std::string> End(const std::string& id);

    // Master: ends every session whose user `ends` says (a user removed, or
    // whose password changed, on reload).
    void EndWhere(const std::function<bool(const std::string& user)>& ends);

    // Master: frees the entries of expired sessions; how many.
    size_t Sweep();

    // Master: one more login that ended as `outcome`.
    void CountLogin(LoginOutcome outcome);
    // The logins counted so far, by outcome (LoginOutcome's order).
    std::array<uint64_t, kLoginOutcomes> Logins() const;

    // Live sessions: held and within their limits. Exact in the master; in a
    // worker, a count the master may be changing as it is taken.
    size_t size() const;

private:
    SessionStore(Clock clock, std::string key, int fd, void* region, bool master);

    int64_t Now() const;
    bool Digest(const char* text, size_t size, unsigned char* digest) const;
    // Master: the slot holding `digest`, or the number of slots.
    size_t Find(const unsigned char* digest) const;
    // Master: frees `slot`, moving later entries of its run back.
    void RemoveAt(size_t slot);
    // Master: removes every live entry `ends` says; how many.
    size_t RemoveWhere(const std::function<bool(const session_region::Entry&)>& ends);

    Clock clock_;
    std::string key_;
    // HMAC-SHA256 keyed with key_ once; each digest starts it again with
    // the same key. One thread per store (above), so one context serves.
    std::unique_ptr<EVP_MAC_CTX, void (*)(EVP_MAC_CTX*)> mac_;
    int fd_;  // -1 in a worker, which does not own the region's fd
    bool master_;
    void* region_;
    session_region::Header* header_;
    session_region::Entry* entries_;
    // The master's own bookkeeping, which no reader needs: live entries held,
    // and a time before which no session can expire (workers only ever move
    // a last use later), so that Add sweeps only when a sweep can free
    // something.
    size_t held_ = 0;
    int64_t sweepDue_;
};

}  // namespace orva
