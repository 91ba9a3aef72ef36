#include <quillbay/snapshot_copies.h>

#include <fcntl.h>
#include <liburing.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include <quillbay/beneath.h>

namespace Quillbay {

namespace {

// Probes in flight at once. Measured on a cold btrfs volume with 1024 and
// 4096 snapshots: 64 as fast as any depth tried (32 to 256), and deeper
// rings slower, each batch waiting for its slowest lookup.
constexpr unsigned kRingDepth = 64;

enum Stage : uint64_t { kCopyStage = 0, kItemStage = 1 };

uint64_t Tag(size_t index, Stage stage) {
    return (static_cast<uint64_t>(index) << 1) | stage;
}

// The errors that are a lookup's own answer: nothing there, or nothing the
// user may reach. Any other error (one the ring gives, as EAGAIN, EINTR,
// ECANCELED or EINVAL, or one the probe in turn would retry or walk
// around) has the probe made in turn, so that it answers what that would.
bool IsLookupsAnswer(int error) {
    switch (error) {
        case ENOENT:
        case ENOTDIR:
        case EACCES:
        case ELOOP:
        case EXDEV:
        case ENAMETOOLONG: return true;
        default: return false;
    }
}

CopyFound Stat(int fd) {
    struct stat64 st;
    if (fstat64(fd, &st) != 0) return {};
    return {true, st.st_mtime};
}

CopyFound StatItemInTurn(int copy, const std::string& relative) {
    struct stat64 st;
    if (!StatBeneath(copy, relative, st)) return {};
    return {true, st.st_mtime};
}

CopyFound ProbeInTurn(int snapshots, const char* name,
                      const std::string& relative) {
    UniqueFd copy;
    if (OpenBeneath(snapshots, name, O_DIRECTORY, copy) != 0) return {};
    return StatItemInTurn(copy.get(), relative);
}

// One call of CopyRing::Probe: what each snapshot's probe has come to.
class Round {
public:
    Round(io_uring* ring, const CopyProbe& probe)
        : ring_(ring),
          probe_(probe),
          below_(BelowRoot(probe.relative)),
          found_(probe.count),
          copies_(probe.count, -1),
          done_(probe.count, false) {
        std::memset(&copyHow_, 0, sizeof copyHow_);
        copyHow_.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
        copyHow_.resolve = kResolveBeneath;
        std::memset(&itemHow_, 0, sizeof itemHow_);
        itemHow_.flags = O_PATH | O_CLOEXEC;
        itemHow_.resolve = kResolveBeneath;
    }
    Round(const Round&) = delete;
    Round& operator=(const Round&) = delete;

    // Runs every probe through the ring, `depth` in flight at most. False
    // when the ring failed; what it had not answered is then made in turn.
    bool Run(unsigned depth) {
        size_t next = 0;
        while (next < probe_.count || pending_ > 0) {
            while (pending_ < depth && next < probe_.count &&
                   Queue(next, kCopyStage))
                ++next;
            // Returns early, having waited for nothing, when a submission
            // failed in the kernel's checks: that one is answered with its
            // error, and those queued after it go with the next call.
            const int submitted = io_uring_submit_and_wait(ring_, 1);
            if (submitted < 0 && submitted != -EINTR) return Abandon();
            const unsigned reaped = ReapReady();
            if (submitted == 0 && reaped == 0 && io_uring_sq_ready(ring_) > 0)
                return Abandon();
        }
        return true;
    }

    std::vector<CopyFound> Take() { return std::move(found_); }

private:
    bool Queue(size_t i, Stage stage) {
        io_uring_sqe* sqe = io_uring_get_sqe(ring_);
        if (sqe == nullptr) return false;
        if (stage == kCopyStage) {
            io_uring_prep_openat2(sqe, probe_.snapshots, probe_.names[i],
                                  &copyHow_);
        } else {
            io_uring_prep_openat2(sqe, copies_[i], below_, &itemHow_);
        }
        io_uring_sqe_set_data64(sqe, Tag(i, stage));
        ++pending_;
        return true;
    }

    unsigned ReapReady() {
        return orva::ReapReady(ring_, [this](const io_uring_cqe& cqe) {
            Reaped(cqe.user_data, cqe.res);
        });
    }

    void Reaped(uint64_t tag, int result) {
        const size_t i = static_cast<size_t>(tag >> 1);
        --pending_;
        if ((tag & 1) == kCopyStage) {
            if (result >= 0) return CopyOpened(i, result);
            if (!IsLookupsAnswer(-result)) {
                found_[i] = ProbeInTurn(probe_.snapshots, probe_.names[i],
                                        probe_.relative);
            }
            done_[i] = true;
            return;
        }
        if (result >= 0) {
            const UniqueFd item(result);
            found_[i] = Stat(item.get());
        } else if (!IsLookupsAnswer(-result)) {
            found_[i] = StatItemInTurn(copies_[i], probe_.relative);
        }
        CloseCopy(i);
    }

    // The copy of snapshot i is open: the item below it next, through the
    // ring while it serves.
    void CopyOpened(size_t i, int fd) {
        copies_[i] = fd;
        if (*below_ == '\0') {
            found_[i] = Stat(fd);
            return CloseCopy(i);
        }
        if (abandoned_ || !Queue(i, kItemStage)) {
            found_[i] = StatItemInTurn(fd, probe_.relative);
            CloseCopy(i);
        }
    }

    void CloseCopy(size_t i) {
        close(copies_[i]);
        copies_[i] = -1;
        done_[i] = true;
    }

    // The ring failed: the answers of the probes the kernel holds are
    // waited for (their descriptors are ours to close), and every probe
    // not answered is made in turn.
    bool Abandon() {
        abandoned_ = true;
        orva::ReapTaken(ring_, pending_, [this](const io_uring_cqe& cqe) {
            Reaped(cqe.user_data, cqe.res);
        });
        for (size_t i = 0; i < probe_.count; ++i) {
            if (done_[i]) continue;
            if (copies_[i] >= 0) {
                found_[i] = StatItemInTurn(copies_[i], probe_.relative);
                CloseCopy(i);
            } else {
                found_[i] = ProbeInTurn(probe_.snapshots, probe_.names[i],
                                        probe_.relative);
                done_[i] = true;
            }
        }
        return false;
    }

    io_uring* ring_;
    const CopyProbe& probe_;
    const char* below_;
    // The kernel reads them when it takes each submission.
    struct open_how copyHow_;
    struct open_how itemHow_;
    std::vector<CopyFound> found_;
    std::vector<int>
        copies_;  // each copy's descriptor while its item is looked up
    std::vector<bool> done_;
    unsigned pending_ =
        0;  // submissions queued or in the kernel, not yet reaped
    bool abandoned_ = false;
};

}  // namespace

std::vector<CopyFound> ProbeCopiesInTurn(const CopyProbe& probe) {
    std::vector<CopyFound> found(probe.count);
    for (size_t i = 0; i < probe.count; ++i) {
        found[i] = ProbeInTurn(probe.snapshots, probe.names[i], probe.relative);
    }
    return found;
}

CopyRing::CopyRing(unsigned depth) : ring_(depth) { ring_.Get(); }

std::vector<CopyFound> CopyRing::Probe(const CopyProbe& probe) {
    io_uring* ring = ring_.Get();
    if (ring == nullptr) return ProbeCopiesInTurn(probe);
    Round round(ring, probe);
    if (!round.Run(ring_.depth())) ring_.GiveUp();
    return round.Take();
}

std::vector<CopyFound> ProbeCopies(const CopyProbe& probe) {
    // One probe has nothing to overlap: in turn it is its two opens and a
    // stat, where the ring adds a submission and a wait of its own.
    if (probe.count < 2) return ProbeCopiesInTurn(probe);
    // The module's own ring, one per thread, kept from request to request.
    // It holds no credentials of its own.
    thread_local CopyRing ring(kRingDepth);
    return ring.Probe(probe);
}

}  // namespace Quillbay
