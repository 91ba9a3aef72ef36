// GET /metrics, answered by a worker: the one process that may read every
// counter (the front's, sent with the job; the master's logins, in the
// session store's region; the shares' snapshots and the schedule's record,
// which need root) and that checks sessions. Served to a client that
// metrics_addresses lists (the address the front believed, a trusted
// proxy's word included), else to an administrator's session only
// (shares/administrators.h, on the account looked up as a request's is):
// 1910 without a live session, 1926 for a session that is not an
// administrator's.
#pragma once

#include <string>

#include "config/config.h"
#include "server/protocol.h"
#include "server/session_store.h"

namespace orva {

// The answer to a metrics job; leaves its session for the caller to wipe.
Answer ServeMetrics(const Config& config, SessionStore& sessions, const Job& job);

}  // namespace orva
