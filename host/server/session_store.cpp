#include "server/session_store.h"

#include "common/random.h"
#include "common/text.h"

#include <fcntl.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

namespace orva {

namespace {

constexpr char kMagic[8] = {'o', 'r', 'v', 'a', 's', 'e', 's', 's'};
// Whoever changes the layout below changes this too: a worker of another
// build must refuse the region rather than misread it.
constexpr uint32_t kVersion = 2;

constexpr size_t kKeyBytes = 32;
constexpr size_t kDigestBytes = 32;  // SHA-256
constexpr size_t kIdBytes = 16;
constexpr size_t kIdDigits = 2 * kIdBytes;
constexpr size_t kDigestWords = kDigestBytes / 8;
constexpr size_t kUserWords = (SessionStore::kMaxUserName + 7) / 8;
// Twice as many slots as sessions: a table kept at most half full keeps
// every run of probes short, a failed lookup included.
constexpr size_t kSlots = 2 * SessionStore::kCapacity;
constexpr size_t kMask = kSlots - 1;
static_assert((kSlots & kMask) == 0, "slots are found by masking");

constexpr uint32_t kFree = 0;
constexpr uint32_t kLive = 1;

constexpr int kSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;
// The header holds this text's digest, so that a worker given the wrong key
// is refused at once instead of finding no session ever.
constexpr char kKeyCheck[] = "orva session store key check";

// Every process maps the region at its own address: only atomics that need
// no lock (and so are address-free) may live in it.
static_assert(std::atomic<uint64_t>::is_always_lock_free);
static_assert(std::atomic<int64_t>::is_always_lock_free);
static_assert(std::atomic<uint32_t>::is_always_lock_free);

// How long a reader waits for the master to finish a write before it gives
// up and calls the session unknown. A write takes well under a microsecond;
// only a master stopped halfway (killed, or stuck) makes a reader give up,
// and refusing the job then is the safe way to fail.
constexpr int kSpins = 64;
constexpr int kMaxWaits = 100000;

}  // namespace

namespace session_region {

// Written once by the master before any worker maps the region, except the
// atomics.
struct Header {
    char magic[8];
    uint32_t version;
    uint32_t capacity;
    uint32_t entrySize;
    uint32_t entriesOffset;
    unsigned char keyCheck[kDigestBytes];
    std::atomic<int64_t> idleNs;
    std::atomic<int64_t> lifetimeNs;
    // Odd while the master removes an entry, which may move others within
    // their run; bumped twice per removal. A reader that found nothing
    // checks it did not change meanwhile, since a moved entry may have
    // passed it by.
    std::atomic<uint64_t> moves;
    // The logins answered so far, by outcome, for the metrics.
    std::atomic<uint64_t> logins[kLoginOutcomes];
};

// Every field is an atomic, read and written relaxed, so that a reader
// racing the master reads torn data, which its sequence check throws away,
// rather than racing in the language's sense. The digest and the user name
// are packed into words.
struct Entry {
    std::atomic<uint64_t> seq;  // odd while the master writes the entry
    std::atomic<uint32_t> state;
    std::atomic<uint32_t> userLength;
    std::atomic<uint64_t> digest[kDigestWords];
    std::atomic<int64_t> created;   // steady clock, ns
    std::atomic<int64_t> lastUsed;  // steady clock, ns; readers move it later
    std::atomic<uint64_t> user[kUserWords];
};

}  // namespace session_region

using session_region::Entry;
using session_region::Header;

namespace {

constexpr size_t kEntriesOffset = (sizeof(Header) + 63) / 64 * 64;
constexpr size_t kRegionBytes = kEntriesOffset + kSlots * sizeof(Entry);

// One entry's contents, out of the region.
struct Record {
    uint64_t digest[kDigestWords] = {};
    int64_t created = 0;
    int64_t lastUsed = 0;
    uint32_t userLength = 0;
    uint64_t user[kUserWords] = {};
};

// What a reader saw of one entry at one moment.
struct Sighting {
    uint64_t seq = 0;
    uint32_t state = kFree;
    bool match = false;  // live, and its digest is the one looked for
    Record record;
};

int64_t SaturatingAdd(int64_t a, int64_t b) {
    int64_t sum;
    if (!__builtin_add_overflow(a, b, &sum)) return sum;
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

int64_t Nanoseconds(std::chrono::seconds limit) {
    if (limit.count() <= 0) return 0;
    constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 1000000000;
    if (limit.count() > kMaxSeconds) return std::numeric_limits<int64_t>::max();
    return static_cast<int64_t>(limit.count()) * 1000000000;
}

// The first moment the session is expired.
int64_t ExpiresAt(int64_t created, int64_t lastUsed, const Header& header) {
    return std::min(SaturatingAdd(lastUsed, header.idleNs.load(std::memory_order_relaxed)),
                    SaturatingAdd(created, header.lifetimeNs.load(std::memory_order_relaxed)));
}

bool IsId(const std::string& id) {
    return id.size() == kIdDigits && std::all_of(id.begin(), id.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// The digest's words, as the region holds them. The keyed digest is spread
// evenly whatever ids a client sends, so its first word picks the slot.
void DigestWords(const unsigned char* digest, uint64_t* words) {
    std::memcpy(words, digest, kDigestBytes);
}

size_t Home(const uint64_t* digestWords) { return static_cast<size_t>(digestWords[0] & kMask); }

size_t HomeOf(const Entry& entry) {
    return static_cast<size_t>(entry.digest[0].load(std::memory_order_relaxed) & kMask);
}

// The master's check of one entry's digest; it is the only writer, so it
// needs no sequence check.
bool Holds(const Entry& entry, const uint64_t* want) {
    uint64_t digest[kDigestWords];
    for (size_t i = 0; i < kDigestWords; ++i) {
        digest[i] = entry.digest[i].load(std::memory_order_relaxed);
    }
    return CRYPTO_memcmp(digest, want, kDigestBytes) == 0;
}

void Wait(int& waits) {
    if (++waits > kSpins) sched_yield();
}

void Begin(Entry& entry) {
    entry.seq.store(entry.seq.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
}

void Finish(Entry& entry) {
    entry.seq.store(entry.seq.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}

// The master's read of a whole entry.
Record Load(const Entry& entry) {
    Record record;
    for (size_t i = 0; i < kDigestWords; ++i) {
        record.digest[i] = entry.digest[i].load(std::memory_order_relaxed);
    }
    record.created = entry.created.load(std::memory_order_relaxed);
    record.lastUsed = entry.lastUsed.load(std::memory_order_relaxed);
    record.userLength = entry.userLength.load(std::memory_order_relaxed);
    for (size_t i = 0; i < kUserWords; ++i) {
        record.user[i] = entry.user[i].load(std::memory_order_relaxed);
    }
    return record;
}

// The master's write, inside the entry's sequence lock. A free entry keeps
// nothing of the session it held.
void Store(Entry& entry, uint32_t state, const Record& record) {
    entry.state.store(state, std::memory_order_relaxed);
    for (size_t i = 0; i < kDigestWords; ++i) {
        entry.digest[i].store(record.digest[i], std::memory_order_relaxed);
    }
    entry.created.store(record.created, std::memory_order_relaxed);
    entry.lastUsed.store(record.lastUsed, std::memory_order_relaxed);
    entry.userLength.store(record.userLength, std::memory_order_relaxed);
    for (size_t i = 0; i < kUserWords; ++i) {
        entry.user[i].store(record.user[i], std::memory_order_relaxed);
    }
}

void MoveLater(std::atomic<int64_t>& time, int64_t to) {
    int64_t was = time.load(std::memory_order_relaxed);
    while (was < to && !time.compare_exchange_weak(was, to, std::memory_order_relaxed)) {
    }
}

std::string UserOf(const Record& record) {
    char bytes[kUserWords * 8];
    std::memcpy(bytes, record.user, sizeof bytes);
    return std::string(bytes, std::min<size_t>(record.userLength, SessionStore::kMaxUserName));
}

// A reader's look at one entry, consistent as of one moment: retried while
// the master writes it. `want` null: any live entry matches, and its user
// is not read. False when the master never finished writing it.
bool Read(const Entry& entry, const uint64_t* want, Sighting& seen) {
    for (int waits = 0; waits < kMaxWaits;) {
        const uint64_t before = entry.seq.load(std::memory_order_acquire);
        if ((before & 1) != 0) {
            Wait(waits);
            continue;
        }
        seen.state = entry.state.load(std::memory_order_relaxed);
        seen.match = seen.state == kLive;
        if (seen.match && want != nullptr) {
            uint64_t digest[kDigestWords];
            for (size_t i = 0; i < kDigestWords; ++i) {
                digest[i] = entry.digest[i].load(std::memory_order_relaxed);
            }
            seen.match = CRYPTO_memcmp(digest, want, kDigestBytes) == 0;
        }
        if (seen.match) {
            seen.record.created = entry.created.load(std::memory_order_relaxed);
            seen.record.lastUsed = entry.lastUsed.load(std::memory_order_relaxed);
        }
        if (seen.match && want != nullptr) {
            seen.record.userLength = entry.userLength.load(std::memory_order_relaxed);
            const size_t words =
                std::min<size_t>(seen.record.userLength + 7, sizeof entry.user) / 8;
            for (size_t i = 0; i < words; ++i) {
                seen.record.user[i] = entry.user[i].load(std::memory_order_relaxed);
            }
        }
        std::atomic_thread_fence(std::memory_order_acquire);
        if (entry.seq.load(std::memory_order_relaxed) == before) {
            seen.seq = before;
            return true;
        }
        Wait(waits);
    }
    return false;
}

}  // namespace

namespace {

// A context of HMAC-SHA256 keyed with `key`; null when OpenSSL cannot make
// one (every digest then fails, and so does the store's key check).
EVP_MAC_CTX* KeyedMac(const std::string& key) {
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MAC_CTX* context = mac != nullptr ? EVP_MAC_CTX_new(mac) : nullptr;
    EVP_MAC_free(mac);  // the context holds its own reference
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_end()};
    if (context != nullptr &&
        EVP_MAC_init(context, reinterpret_cast<const unsigned char*>(key.data()), key.size(),
                     params) != 1) {
        EVP_MAC_CTX_free(context);
        context = nullptr;
    }
    return context;
}

}  // namespace

SessionStore::SessionStore(Clock clock, std::string key, int fd, void* region, bool master)
    : clock_(std::move(clock)),
      key_(std::move(key)),
      mac_(KeyedMac(key_), EVP_MAC_CTX_free),
      fd_(fd),
      master_(master),
      region_(region),
      header_(static_cast<Header*>(region)),
      entries_(reinterpret_cast<Entry*>(static_cast<char*>(region) + kEntriesOffset)),
      sweepDue_(std::numeric_limits<int64_t>::min()) {}

SessionStore::~SessionStore() {
    munmap(region_, kRegionBytes);
    if (fd_ >= 0) close(fd_);
    OPENSSL_cleanse(key_.data(), key_.size());
}

std::unique_ptr<SessionStore> SessionStore::Create(const SessionLimits& limits, std::string& error,
                                                   Clock clock) {
    std::string key(kKeyBytes, '\0');
    if (!RandomBytes(reinterpret_cast<unsigned char*>(key.data()), key.size(), error)) {
        error = "cannot make the session key: " + error;
        return nullptr;
    }
    const int fd = memfd_create("orva-sessions", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) {
        error = ErrnoText("cannot make the session region: memfd_create");
        OPENSSL_cleanse(key.data(), key.size());
        return nullptr;
    }
    void* region = MAP_FAILED;
    if (ftruncate(fd, static_cast<off_t>(kRegionBytes)) != 0) {
        error = ErrnoText("cannot make the session region: ftruncate");
    } else {
        region = mmap(nullptr, kRegionBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (region == MAP_FAILED) error = ErrnoText("cannot map the session region");
    }
    if (region == MAP_FAILED) {
        close(fd);
        OPENSSL_cleanse(key.data(), key.size());
        return nullptr;
    }
    std::unique_ptr<SessionStore> store(
        new SessionStore(std::move(clock), std::move(key), fd, region, true));

    // A fresh memfd reads as zeros: every entry starts free, its sequence
    // even.
    Header* header = new (region) Header();
    std::memcpy(header->magic, kMagic, sizeof kMagic);
    header->version = kVersion;
    header->capacity = static_cast<uint32_t>(kSlots);
    header->entrySize = static_cast<uint32_t>(sizeof(Entry));
    header->entriesOffset = static_cast<uint32_t>(kEntriesOffset);
    if (!store->Digest(kKeyCheck, sizeof kKeyCheck - 1, header->keyCheck)) {
        error = "cannot make the session region: HMAC-SHA256 failed";
        return nullptr;
    }
    for (size_t slot = 0; slot < kSlots; ++slot) new (&store->entries_[slot]) Entry();
    store->SetLimits(limits);

    // A process forked from this one (the front, say) must not inherit the
    // table; a worker attaches itself.
    if (madvise(region, kRegionBytes, MADV_DONTFORK) != 0) {
        error = ErrnoText("cannot keep the session region from children: madvise");
        return nullptr;
    }
    // Sealed, the size cannot change under a worker, which would then fault
    // on the pages beyond the end; and the seals cannot be lifted.
    if (fcntl(fd, F_ADD_SEALS, kSeals) != 0) {
        error = ErrnoText("cannot seal the session region");
        return nullptr;
    }
    return store;
}

std::unique_ptr<SessionStore> SessionStore::Attach(int fd, const std::string& key,
                                                   std::string& error, Clock clock) {
    if (key.size() != kKeyBytes) {
        error = "the session key is " + std::to_string(key.size()) + " bytes, not " +
                std::to_string(kKeyBytes);
        return nullptr;
    }
    struct stat status;
    if (fstat(fd, &status) != 0) {
        error = ErrnoText("not a session region: fstat");
        return nullptr;
    }
    if (status.st_size != static_cast<off_t>(kRegionBytes)) {
        error = "not a session region: " + std::to_string(status.st_size) + " bytes, not " +
                std::to_string(kRegionBytes);
        return nullptr;
    }
    const int seals = fcntl(fd, F_GET_SEALS);
    if (seals < 0) {
        error = ErrnoText("not a session region: F_GET_SEALS");
        return nullptr;
    }
    if ((seals & kSeals) != kSeals) {
        error = "not a session region: its size is not sealed";
        return nullptr;
    }
    void* region = mmap(nullptr, kRegionBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (region == MAP_FAILED) {
        error = ErrnoText("cannot map the session region");
        return nullptr;
    }
    std::unique_ptr<SessionStore> store(new SessionStore(std::move(clock), key, -1, region, false));
    const Header& header = *store->header_;
    if (std::memcmp(header.magic, kMagic, sizeof kMagic) != 0 || header.version != kVersion ||
        header.capacity != kSlots || header.entrySize != sizeof(Entry) ||
        header.entriesOffset != kEntriesOffset) {
        error = "not a session region: its header is not of this layout and version";
        return nullptr;
    }
    unsigned char check[kDigestBytes];
    if (!store->Digest(kKeyCheck, sizeof kKeyCheck - 1, check) ||
        CRYPTO_memcmp(check, header.keyCheck, kDigestBytes) != 0) {
        error = "the session key is not the region's";
        return nullptr;
    }
    if (madvise(region, kRegionBytes, MADV_DONTFORK) != 0) {
        error = ErrnoText("cannot keep the session region from children: madvise");
        return nullptr;
    }
    return store;
}

int64_t SessionStore::Now() const {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(clock_().time_since_epoch())
        .count();
}

bool SessionStore::Digest(const char* text, size_t size, unsigned char* digest) const {
    // Started again with no key, the context keeps the one it has: HMAC()
    // looked the algorithm up and keyed a new context on every call, some
    // 1 to 2 us, where this is some 0.2 us.
    size_t length = 0;
    return mac_ != nullptr && EVP_MAC_init(mac_.get(), nullptr, 0, nullptr) == 1 &&
           EVP_MAC_update(mac_.get(), reinterpret_cast<const unsigned char*>(text), size) == 1 &&
           EVP_MAC_final(mac_.get(), digest, &length, kDigestBytes) == 1 &&
           length == kDigestBytes;
}

void SessionStore::SetLimits(const SessionLimits& limits) {
    if (!master_) return;
    header_->idleNs.store(Nanoseconds(limits.idle), std::memory_order_relaxed);
    header_->lifetimeNs.store(Nanoseconds(limits.lifetime), std::memory_order_relaxed);
    // Shorter limits may have expired sessions already.
    sweepDue_ = std::numeric_limits<int64_t>::min();
}

bool SessionStore::Add(const std::string& user, std::string& id, std::string& error) {
    if (!master_) {
        error = "only the master adds sessions";
        return false;
    }
    if (user.empty() || user.size() > kMaxUserName) {
        error = "cannot hold a session for a user name of " + std::to_string(user.size()) +
                " bytes (1 to " + std::to_string(kMaxUserName) + ")";
        return false;
    }
    const int64_t now = Now();
    if (now >= sweepDue_) Sweep();
    if (held_ >= kCapacity) {
        error = "the session table is full: " + std::to_string(kCapacity) + " live sessions";
        return false;
    }

    unsigned char bytes[kIdBytes];
    if (!RandomBytes(bytes, sizeof bytes, error)) {
        error = "cannot make a session id: " + error;
        return false;
    }
    char text[kIdDigits];
    static constexpr char kDigits[] = "0123456789abcdef";
    for (size_t i = 0; i < kIdBytes; ++i) {
        text[2 * i] = kDigits[bytes[i] >> 4];
        text[2 * i + 1] = kDigits[bytes[i] & 0x0f];
    }
    OPENSSL_cleanse(bytes, sizeof bytes);
    unsigned char digest[kDigestBytes];
    const bool digested = Digest(text, sizeof text, digest);
    // 128 random bits do not collide; should the kernel's source ever repeat
    // itself, refusing beats handing one user another's session.
    const bool repeated = digested && Find(digest) != kSlots;
    if (digested && !repeated) id.assign(text, sizeof text);
    OPENSSL_cleanse(text, sizeof text);
    if (!digested) {
        error = "cannot make a session id: HMAC-SHA256 failed";
        return false;
    }
    if (repeated) {
        error = "cannot make a session id: the random source repeated itself";
        return false;
    }

    Record record;
    DigestWords(digest, record.digest);
    record.created = now;
    record.lastUsed = now;
    record.userLength = static_cast<uint32_t>(user.size());
    std::memcpy(record.user, user.data(), user.size());
    // Linear probing: the first free slot from home on. Find has just walked
    // this run, so there is one.
    size_t slot = Home(record.digest);
    while (entries_[slot].state.load(std::memory_order_relaxed) != kFree) {
        slot = (slot + 1) & kMask;
    }
    Begin(entries_[slot]);
    Store(entries_[slot], kLive, record);
    Finish(entries_[slot]);
    ++held_;
    sweepDue_ = std::min(sweepDue_, ExpiresAt(now, now, *header_));
    return true;
}

// Lookups probe linearly from the slot the digest's first word picks, to the
// first free slot. Nothing marks a removed entry (no tombstones, which would
// in time leave no free slot and make every miss walk the whole table):
// RemoveAt moves later entries of the run back instead (Knuth's algorithm R),
// so that a lookup walks only the run its digest falls in.
size_t SessionStore::Find(const unsigned char* digest) const {
    uint64_t want[kDigestWords];
    DigestWords(digest, want);
    size_t slot = Home(want);
    for (size_t probed = 0; probed < kSlots; ++probed, slot = (slot + 1) & kMask) {
        const Entry& entry = entries_[slot];
        if (entry.state.load(std::memory_order_relaxed) != kLive) break;
        if (Holds(entry, want)) return slot;
    }
    return kSlots;
}

void SessionStore::RemoveAt(size_t slot) {
    header_->moves.store(header_->moves.load(std::memory_order_relaxed) + 1,
                         std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);

    // `hole` is the slot to fill. Once an entry is copied into it, its old
    // slot is the next hole: it still holds the same session until filled
    // in turn or freed, so a reader finds it in one place or the other.
    size_t hole = slot;
    Entry* copy = nullptr;  // where the session in `hole` was copied to
    auto rewrite = [&](uint32_t state, const Record& record) {
        Entry& entry = entries_[hole];
        Begin(entry);
        // A worker may have refreshed the session here after it was copied.
        if (copy != nullptr) {
            MoveLater(copy->lastUsed, entry.lastUsed.load(std::memory_order_relaxed));
        }
        Store(entry, state, record);
        Finish(entry);
    };
    for (size_t next = (slot + 1) & kMask; next != hole; next = (next + 1) & kMask) {
        const Entry& entry = entries_[next];
        if (entry.state.load(std::memory_order_relaxed) != kLive) break;
        // The entry stays if its probe from home reaches it without passing
        // the hole, that is if its home lies in (hole, next], cyclically.
        const size_t home = HomeOf(entry);
        if (((home - hole - 1) & kMask) < ((next - hole) & kMask)) continue;
        rewrite(kLive, Load(entry));
        copy = &entries_[hole];
        hole = next;
    }
    rewrite(kFree, Record());
    --held_;

    header_->moves.store(header_->moves.load(std::memory_order_relaxed) + 1,
                         std::memory_order_release);
}

size_t SessionStore::RemoveWhere(const std::function<bool(const Entry&)>& ends) {
    size_t removed = 0;
    for (size_t slot = 0; slot < kSlots; ++slot) {
        // Removing may move a later entry into this slot: look at it again.
        // An entry not looked at yet moves back no further than this slot,
        // so none is missed (one looked at may come round again, which does
        // no harm).
        while (entries_[slot].state.load(std::memory_order_relaxed) == kLive &&
               ends(entries_[slot])) {
            RemoveAt(slot);
            ++removed;
        }
    }
    return removed;
}

bool SessionStore::Use(const std::string& id, std::string& user) {
    if (!IsId(id)) return false;
    unsigned char digest[kDigestBytes];
    if (!Digest(id.data(), id.size(), digest)) return false;
    uint64_t want[kDigestWords];
    DigestWords(digest, want);
    const int64_t now = Now();

    for (int waits = 0; waits < kMaxWaits;) {
        const uint64_t moves = header_->moves.load(std::memory_order_acquire);
        if ((moves & 1) != 0) {
            Wait(waits);
            continue;
        }
        size_t slot = Home(want);
        Sighting seen;
        for (size_t probed = 0; probed < kSlots; ++probed, slot = (slot + 1) & kMask) {
            if (!Read(entries_[slot], want, seen)) return false;
            if (seen.state == kFree || seen.match) break;
        }
        if (seen.match) {
            if (now >= ExpiresAt(seen.record.created, seen.record.lastUsed, *header_)) {
                return false;
            }
            // Later only, and only while the slot still holds this session:
            // should the master have moved another session into it since,
            // that one's last use differs, the exchange fails, and the
            // changed sequence stops the retry.
            Entry& entry = entries_[slot];
            int64_t was = seen.record.lastUsed;
            while (was < now &&
                   !entry.lastUsed.compare_exchange_weak(was, now, std::memory_order_acquire,
                                                         std::memory_order_acquire)) {
                if (entry.seq.load(std::memory_order_relaxed) != seen.seq) break;
            }
            user = UserOf(seen.record);
            return true;
        }
        std::atomic_thread_fence(std::memory_order_acquire);
        if (header_->moves.load(std::memory_order_relaxed) == moves) return false;
        Wait(waits);
    }
    return false;
}

std::optional<std::string> SessionStore::End(const std::string& id) {
    if (!master_ || !IsId(id)) return std::nullopt;
    unsigned char digest[kDigestBytes];
    if (!Digest(id.data(), id.size(), digest)) return std::nullopt;
    const size_t slot = Find(digest);
    if (slot == kSlots) return std::nullopt;
    const Record record = Load(entries_[slot]);
    std::optional<std::string> user;
    if (Now() < ExpiresAt(record.created, record.lastUsed, *header_)) user = UserOf(record);
    RemoveAt(slot);
    return user;
}

void SessionStore::EndWhere(const std::function<bool(const std::string& user)>& ends) {
    if (!master_) return;
    RemoveWhere([&](const Entry& entry) { return ends(UserOf(Load(entry))); });
}

size_t SessionStore::Sweep() {
    if (!master_) return 0;
    const int64_t now = Now();
    int64_t due = std::numeric_limits<int64_t>::max();
    // Every live entry is looked at at least once, so the earliest expiry
    // of those kept is known when the sweep ends.
    const size_t removed = RemoveWhere([&](const Entry& entry) {
        const int64_t expires = ExpiresAt(entry.created.load(std::memory_order_relaxed),
                                          entry.lastUsed.load(std::memory_order_relaxed), *header_);
        if (now >= expires) return true;
        due = std::min(due, expires);
        return false;
    });
    sweepDue_ = due;
    return removed;
}

void SessionStore::CountLogin(LoginOutcome outcome) {
    if (!master_) return;
    header_->logins[static_cast<size_t>(outcome)].fetch_add(1, std::memory_order_relaxed);
}

std::array<uint64_t, kLoginOutcomes> SessionStore::Logins() const {
    std::array<uint64_t, kLoginOutcomes> counts{};
    for (size_t i = 0; i < kLoginOutcomes; ++i) {
        counts[i] = header_->logins[i].load(std::memory_order_relaxed);
    }
    return counts;
}

size_t SessionStore::size() const {
    const int64_t now = Now();
    size_t live = 0;
    for (size_t slot = 0; slot < kSlots; ++slot) {
        Sighting seen;
        if (Read(entries_[slot], nullptr, seen) && seen.match &&
            now < ExpiresAt(seen.record.created, seen.record.lastUsed, *header_)) {
            ++live;
        }
    }
    return live;
}

}  // namespace orva
