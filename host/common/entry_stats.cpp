#include "common/entry_stats.h"

#include <fcntl.h>
#include <liburing.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "base/ring.h"

namespace orva {

namespace {

// Lookups in flight at once: on a cold btrfs volume 64 overlapped as well
// as any depth tried, for 1,024 and 4,096 entries.
constexpr unsigned kRingDepth = 64;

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

// Each entry opened with O_PATH | O_NOFOLLOW through the ring, then fstat:
// what fstatat(AT_SYMLINK_NOFOLLOW) answers. Not the ring's statx, which
// the kernel always hands to one of its workers, so that even a warm lookup
// waits for a thread to wake; an open is tried at once from the dentry
// cache and handed on only when it would block. False when the ring
// failed: every entry is answered all the same, and the ring is to be
// given up.
bool StatThroughRing(io_uring* ring, int dirFd, const std::vector<std::string>& names,
                     std::vector<EntryStat>& results) {
    std::vector<bool> done(names.size(), false);
    struct open_how how;
    std::memset(&how, 0, sizeof how);
    how.flags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
    size_t next = 0;
    unsigned pending = 0;  // queued or in the kernel, not yet reaped
    bool failed = false;
    const auto reaped = [&](const io_uring_cqe& cqe) {
        const size_t i = static_cast<size_t>(cqe.user_data);
        --pending;
        done[i] = true;
        if (cqe.res >= 0) {
            struct stat st;
            if (fstat(cqe.res, &st) == 0) {
                results[i].mode = st.st_mode;
                results[i].ino = st.st_ino;
            } else {
                results[i].error = errno;
            }
            close(cqe.res);
        } else if (IsLookupsAnswer(-cqe.res)) {
            results[i].error = -cqe.res;
        } else {
            results[i] = StatInTurn(dirFd, names[i]);
        }
    };
    while (!failed && (next < names.size() || pending > 0)) {
        while (pending < kRingDepth && next < names.size()) {
            io_uring_sqe* sqe = io_uring_get_sqe(ring);
            if (sqe == nullptr) break;
            io_uring_prep_openat2(sqe, dirFd, names[next].c_str(), &how);
            io_uring_sqe_set_data64(sqe, next);
            ++next;
            ++pending;
        }
        const int submitted = io_uring_submit_and_wait(ring, 1);
        if (submitted < 0 && submitted != -EINTR) {
            failed = true;
            break;
        }
        const unsigned seen = ReapReady(ring, reaped);
        if (submitted == 0 && seen == 0 && io_uring_sq_ready(ring) > 0) failed = true;
    }
    if (!failed) return true;
    // What the kernel holds is waited for (its descriptors are ours to
    // close); what it never took is looked up in turn.
    ReapTaken(ring, pending, reaped);
    for (size_t i = 0; i < names.size(); ++i) {
        if (!done[i]) results[i] = StatInTurn(dirFd, names[i]);
    }
    return false;
}

}  // namespace

std::vector<EntryStat> StatEntries(int dirFd, const std::vector<std::string>& names) {
    // One lookup has nothing to overlap: in turn it is one call, where the
    // ring adds a submission, a wait, an fstat and a close.
    if (names.size() == 1) return {StatInTurn(dirFd, names.front())};
    thread_local LookupRing ring(kRingDepth);
    std::vector<EntryStat> results(names.size());
    if (io_uring* made = ring.Get()) {
        if (!StatThroughRing(made, dirFd, names, results)) ring.GiveUp();
        return results;
    }
    for (size_t i = 0; i < names.size(); ++i) results[i] = StatInTurn(dirFd, names[i]);
    return results;
}

}  // namespace orva
