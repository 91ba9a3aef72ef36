// A worker: a single-threaded process the master forks, which serves one
// job at a time through the module loader, as root (or as the daemon's own
// uid when the daemon is not root) with umask 022 between jobs. The module
// switches identity for a job; the process switches back and proves it, or
// ends after replying, so that nothing of one user's job reaches the next.
#pragma once

#include "config/config.h"

namespace orva {

// Runs in the worker process, on the socket `masterFd` to the master, with
// the configuration the master had when it forked the worker. Loads the
// modules, then serves the jobs of wire.h until the master closes the
// socket. Returns the exit status: 0 when the master closed the socket, 1
// when the worker must not go on (its identity was not restored, a job was
// malformed, the master went away mid-reply).
int RunWorker(int masterFd, const Config& config);

}  // namespace orva
