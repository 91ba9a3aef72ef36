#include "base/ring.h"

#include <liburing.h>
#include <unistd.h>

#include <cerrno>

namespace orva {

namespace {

// The kernel's workers per ring that block on lookups at once (by default
// up to four per core): 16 were as fast as 64 for the snapshot listing and
// the history probes on a cold btrfs volume, and every worker process of
// the daemon has rings.
constexpr unsigned kMostKernelWorkers = 16;

}  // namespace

LookupRing::LookupRing(unsigned depth) : depth_(depth) {}

LookupRing::~LookupRing() { GiveUp(); }

void LookupRing::GiveUp() {
    if (ring_ == nullptr) return;
    io_uring_queue_exit(ring_.get());
    ring_.reset();
}

io_uring* LookupRing::Get() {
    const pid_t self = getpid();
    if (owner_ != self) {
        GiveUp();
        refused_ = false;
        owner_ = self;
    }
    if (ring_ != nullptr || refused_) return ring_.get();
    auto ring = std::make_unique<io_uring>();
    const int made = io_uring_queue_init(depth_, ring.get(), 0);
    if (made < 0) {
        refused_ = made == -ENOSYS || made == -EPERM;
        return nullptr;
    }
    // Before Linux 5.6 a ring cannot open files; a kernel that old has no
    // probe of its operations either.
    io_uring_probe* operations = io_uring_get_probe_ring(ring.get());
    const bool opens =
        operations != nullptr && io_uring_opcode_supported(operations, IORING_OP_OPENAT2) != 0;
    if (operations != nullptr) io_uring_free_probe(operations);
    if (!opens) {
        io_uring_queue_exit(ring.get());
        refused_ = true;
        return nullptr;
    }
    // Before Linux 5.15 the bound cannot be set; the kernel's own stands.
    unsigned workers[2] = {kMostKernelWorkers, 0};
    io_uring_register_iowq_max_workers(ring.get(), workers);
    ring_ = std::move(ring);
    return ring_.get();
}

unsigned ReapReady(io_uring* ring, const std::function<void(const io_uring_cqe&)>& reaped) {
    unsigned head;
    unsigned seen = 0;
    io_uring_cqe* cqe;
    io_uring_for_each_cqe(ring, head, cqe) {
        reaped(*cqe);
        ++seen;
    }
    io_uring_cq_advance(ring, seen);
    return seen;
}

void ReapTaken(io_uring* ring, unsigned pending,
               const std::function<void(const io_uring_cqe&)>& reaped) {
    unsigned inKernel = pending - io_uring_sq_ready(ring);
    while (inKernel > 0) {
        io_uring_cqe* cqe;
        const int waited = io_uring_wait_cqe(ring, &cqe);
        if (waited == -EINTR) continue;
        if (waited < 0) break;
        reaped(*cqe);
        io_uring_cqe_seen(ring, cqe);
        --inKernel;
    }
}

}  // namespace orva
