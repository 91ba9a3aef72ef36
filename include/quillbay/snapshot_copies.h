// Finding one item in each snapshot's copy of a share, for "history": one
// probe per snapshot (open the snapshot's copy below the share's
// "#snapshot", then the item below the copy, each with the rules of
// OpenBeneath, so that a link in a copy leads neither out of it nor into
// another snapshot), the results in the order of the names.
//
// A lookup that misses the kernel's caches waits for the disk, and
// thousands of snapshots probed one after another wait thousands of times.
// Through io_uring the probes are submitted many at a time, and the kernel
// overlaps those that block on workers of its own. Each probe runs with the
// credentials the submitting thread had when it submitted it, whoever was
// running when the kernel started those workers; and no probe outlives the
// call that submitted it, so each request's probes are that request's
// user's. Where the kernel has no io_uring or refuses it (a seccomp policy,
// io_uring_disabled), the probes run one after another, with the same
// answers.
#pragma once

#include <ctime>
#include <string>
#include <vector>

#include "base/ring.h"

namespace Quillbay {

// One snapshot's copy of the item.
struct CopyFound {
    bool found = false;  // there, and reachable with the caller's credentials
    time_t mtime = 0;    // its st_mtime, when found
};

// The snapshots to probe and the item to look for in each: `snapshots` is
// the share's "#snapshot" directory, open; `names` its entries, `count` of
// them; `relative` the item's path below the share's root, "" for the root
// itself and otherwise beginning with "/". The names and the item's path
// stay untouched and alive until the probe returns.
struct CopyProbe {
    int snapshots = -1;
    const char* const* names = nullptr;
    size_t count = 0;
    std::string relative;
};

// One probe after another.
std::vector<CopyFound> ProbeCopiesInTurn(const CopyProbe& probe);

// A ring of `depth` entries (the floor's, base/ring.h), and the probes
// submitted through it. Not shared between threads; a child forked after
// it was made probes through a ring of its own.
class CopyRing {
public:
    explicit CopyRing(unsigned depth);

    // Whether there is a ring: none where the kernel has none, refuses one,
    // or cannot open files through one. A ring whose submissions fail is
    // given up, and made anew at the next Probe.
    bool ready() const { return ring_.made(); }

    // As ProbeCopiesInTurn; at most `depth` probes in flight at once. A
    // probe the ring cannot carry out for a reason of its own is made in
    // turn, so that the answer is the same as ProbeCopiesInTurn's.
    std::vector<CopyFound> Probe(const CopyProbe& probe);

private:
    orva::LookupRing ring_;
};

// Through the calling thread's ring, made at its first use (and again in a
// forked child), or in turn where there is none.
std::vector<CopyFound> ProbeCopies(const CopyProbe& probe);

}  // namespace Quillbay
