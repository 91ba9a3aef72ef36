// A worker: a single-threaded process that serves one job at a time
// through the module loader, as root (or as the daemon's own uid when the
// daemon is not root) with umask 022 between jobs. The master starts it by
// fork and exec, so that it begins with none of the master's memory (no
// password hash, no session id), on a socket pair whose other end it hands
// to the front: jobs come from the front and go back to it, and the worker
// checks each job's session itself, against the master's session store.
// The module switches identity for a job; the process switches back and
// proves it, or ends after answering, so that nothing of one user's job
// reaches the next. Opened as root at its start, its record of the
// temporaries a restore writes (context/temporary_record.h) lets the
// master remove them should the worker be killed.
#pragma once

namespace orva {

// Runs in the worker process on `channelFd`: reads its setup (the
// configuration without hashes, the session store and its key), loads the
// modules, then answers jobs until the front closes the channel. Returns
// the exit status: 0 when the channel closed or the worker was recycled,
// 1 when it must not go on (its identity was not restored, a message broke
// the protocol, the setup was unusable).
int RunWorker(int channelFd);

}  // namespace orva
