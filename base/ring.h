// One thread's io_uring ring for many lookups at once: the ring every use
// of io_uring in this project submits through, each use keeping its own
// instance (thread_local) with the depth it measured.
//
// A lookup that misses the kernel's caches waits for the disk, and many of
// them one after another wait many times; submitted through a ring, those
// that block are overlapped on the kernel's workers, each with the
// credentials of the thread that submitted it. The ring is made at first
// use and kept from call to call (making one costs about as much as ten
// warm lookups), only where the kernel can open files through it
// (IORING_OP_OPENAT2, Linux 5.6). Where there is none (no io_uring, a
// seccomp policy as "io_uring": false puts on, io_uring_disabled, or a
// kernel too old) Get() answers null and the use looks up in turn.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>

struct io_uring;
struct io_uring_cqe;

namespace orva {

class LookupRing {
public:
    // Room for `depth` submissions; made at the first Get().
    explicit LookupRing(unsigned depth);
    ~LookupRing();
    LookupRing(const LookupRing&) = delete;
    LookupRing& operator=(const LookupRing&) = delete;

    // The ring, made now if there is none yet: again after GiveUp, and
    // again in a child forked since it was made (a child that submitted
    // into the parent's very ring would corrupt both queues; it lets go of
    // its copy, and the parent's stays). Null where there is none; a
    // kernel that refused one for good (ENOSYS, EPERM, no file opens) is
    // not asked again in this process, one short of memory is.
    io_uring* Get();

    // Whether there is a ring now, without making one.
    bool made() const { return ring_ != nullptr; }

    // Closes a ring whose submissions failed; the next Get makes another.
    // The caller has reaped whatever the kernel still held.
    void GiveUp();

    unsigned depth() const { return depth_; }

private:
    std::unique_ptr<io_uring> ring_;
    unsigned depth_;
    pid_t owner_ = 0;  // the process that made ring_, or that was refused
    bool refused_ = false;
};

// Each completion the ring has ready, handed to `reaped` and then marked
// seen, without waiting; how many there were.
unsigned ReapReady(io_uring* ring, const std::function<void(const io_uring_cqe&)>& reaped);

// After a submission failed: of `pending` (submissions queued or taken by
// the kernel, not yet reaped), those the kernel took are waited for, each
// completion handed to `reaped` (a descriptor it opened is the caller's to
// close); those it never took stay queued, for the caller to make in turn
// before it gives the ring up.
void ReapTaken(io_uring* ring, unsigned pending,
               const std::function<void(const io_uring_cqe&)>& reaped);

}  // namespace orva
