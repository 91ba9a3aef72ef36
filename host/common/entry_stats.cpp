#include "common/entry_stats.h"

#include <fcntl.h>
#include <liburing.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>

namespace orva {

namespace {

// Lookups in flight at once: on a cold btrfs volume 64 overlapped as well
// as any depth tried, for 1,024 and 4,096 entries.
constexpr unsigned kRingDepth = 64;
// The kernel's workers per ring that block on lookups at once (by default
// up to four per core): 16 were as fast, and every worker process of the
// daemon has a ring.
constexpr unsigned kMostKernelWorkers = 16;

EntryStat StatInTurn(int dirFd, const std::string& name) {
    EntryStat result;
    struct stat st;
    if (fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        result.error = errno;
        return result;
    }
    result.mode = st.st_mode;
    result.ino = st.st_ino;
    return result;
}

// The errors that are the lookup's own answer. Any other (EAGAIN, EINTR,
// ECANCELED, EINVAL: the ring's) has the entry looked up in turn.
bool IsLookupsAnswer(int error) {
    switch (error) {
        case ENOENT:
        case ENOTDIR:
        case EACCES:
        case ELOOP:
        case ENAMETOOLONG: return true;
        default: return false;
    }
}

class StatRing {
public:
    StatRing() {
        auto ring = std::make_unique<io_uring>();
        const int made = io_uring_queue_init(kRingDepth, ring.get(), 0);
        if (made < 0) {
            refused_ = made == -ENOSYS || made == -EPERM;
            return;
        }
        // Before Linux 5.6 a ring cannot open files, nor probe what it can.
        io_uring_probe* operations = io_uring_get_probe_ring(ring.get());
        const bool opens =
            operations != nullptr && io_uring_opcode_supported(operations, IORING_OP_OPENAT2) != 0;
        if (operations != nullptr) io_uring_free_probe(operations);
        if (!opens) {
            io_uring_queue_exit(ring.get());
            refused_ = true;
            return;
        }
        // Before Linux 5.15 the bound cannot be set; the kernel's own stands.
        unsigned workers[2] = {kMostKernelWorkers, 0};
        io_uring_register_iowq_max_workers(ring.get(), workers);
        ring_ = std::move(ring);
    }
    ~StatRing() {
        if (ring_ != nullptr) io_uring_queue_exit(ring_.get());
    }
    StatRing(const StatRing&) = delete;
    StatRing& operator=(const StatRing&) = delete;

    bool ready() const { return ring_ != nullptr; }
    bool refused() const { return refused_; }

    // Each entry opened with O_PATH | O_NOFOLLOW through the ring, then
    // fstat: what fstatat(AT_SYMLINK_NOFOLLOW) answers. Not the ring's
    // statx, which the kernel always hands to one of its workers, so that
    // even a warm lookup waits for a thread to wake; an open is tried at
    // once from the dentry cache and handed on only when it would block.
    std::vector<EntryStat> Stat(int dirFd, const std::vector<std::string>& names) {
        std::vector<EntryStat> results(names.size());
        std::vector<bool> done(names.size(), false);
        struct open_how how;
        std::memset(&how, 0, sizeof how);
        how.flags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
        size_t next = 0;
        unsigned pending = 0;  // queued or in the kernel, not yet reaped
        bool failed = false;
        const auto reaped = [&](const io_uring_cqe* cqe) {
            const size_t i = static_cast<size_t>(cqe->user_data);
            --pending;
            done[i] = true;
            if (cqe->res >= 0) {
                struct stat st;
                if (fstat(cqe->res, &st) == 0) {
                    results[i].mode = st.st_mode;
                    results[i].ino = st.st_ino;
                } else {
                    results[i].error = errno;
                }
                close(cqe->res);
            } else if (IsLookupsAnswer(-cqe->res)) {
                results[i].error = -cqe->res;
            } else {
                results[i] = StatInTurn(dirFd, names[i]);
            }
        };
        while (!failed && (next < names.size() || pending > 0)) {
            while (pending < kRingDepth && next < names.size()) {
                io_uring_sqe* sqe = io_uring_get_sqe(ring_.get());
                if (sqe == nullptr) break;
                io_uring_prep_openat2(sqe, dirFd, names[next].c_str(), &how);
                io_uring_sqe_set_data64(sqe, next);
                ++next;
                ++pending;
            }
            const int submitted = io_uring_submit_and_wait(ring_.get(), 1);
            if (submitted < 0 && submitted != -EINTR) {
                failed = true;
                break;
            }
            unsigned head;
            unsigned seen = 0;
            io_uring_cqe* cqe;
            io_uring_for_each_cqe(ring_.get(), head, cqe) {
                reaped(cqe);
                ++seen;
            }
            io_uring_cq_advance(ring_.get(), seen);
            if (submitted == 0 && seen == 0 && io_uring_sq_ready(ring_.get()) > 0) failed = true;
        }
        if (failed) {
            // What the kernel holds is waited for (its descriptors are ours
            // to close); what it never took is looked up in turn, and the
            // ring is given up.
            unsigned inKernel = pending - io_uring_sq_ready(ring_.get());
            while (inKernel > 0) {
                io_uring_cqe* cqe;
                const int waited = io_uring_wait_cqe(ring_.get(), &cqe);
                if (waited == -EINTR) continue;
                if (waited < 0) break;
                reaped(cqe);
                io_uring_cqe_seen(ring_.get(), cqe);
                --inKernel;
            }
            for (size_t i = 0; i < names.size(); ++i) {
                if (!done[i]) results[i] = StatInTurn(dirFd, names[i]);
            }
            io_uring_queue_exit(ring_.get());
            ring_.reset();
        }
        return results;
    }

private:
    std::unique_ptr<io_uring> ring_;
    bool refused_ = false;
};

}  // namespace

std::vector<EntryStat> StatEntries(int dirFd, const std::vector<std::string>& names) {
    // One lookup has nothing to overlap: in turn it is one call, where the
    // ring adds a submission, a wait, an fstat and a close.
    if (names.size() == 1) return {StatInTurn(dirFd, names.front())};
    // One ring per thread, kept from call to call; one given up is made
    // anew, one the kernel refused is not asked for again.
    thread_local std::unique_ptr<StatRing> ring;
    // A child forked after the ring was made maps the parent's very ring:
    // both submitting into it would corrupt each other's queue. The child
    // lets go of its copy (the parent's ring stays) and makes its own.
    thread_local pid_t owner = 0;
    if (owner != getpid()) {
        ring.reset();
        owner = getpid();
    }
    if (ring == nullptr || (!ring->ready() && !ring->refused())) {
        ring = std::make_unique<StatRing>();
    }
    if (ring->ready()) return ring->Stat(dirFd, names);
    std::vector<EntryStat> results;
    results.reserve(names.size());
    for (const std::string& name : names) results.push_back(StatInTurn(dirFd, name));
    return results;
}

}  // namespace orva
