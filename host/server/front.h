// The daemon's HTTP side. It holds no secret but the sessions' ids in
// flight, and trusts nothing it reads from the network: it parses, bounds
// and forwards; the master decides.
#pragma once

#include <string>

namespace orva {

struct FrontSettings {
    std::string host;  // address to bind, e.g. "127.0.0.1"
    int port = 0;      // 0: any free port
    std::string user;  // the unprivileged user to become after bind;
                       // empty: stay as is (the daemon is not root)
};

// Runs in the front process: binds, drops to `settings.user` (groups, gid,
// uid, for good; checked), sends {"type":"ready","port":N} to the master on
// `masterFd`, then serves HTTP, passing each request to the master and its
// reply back. Returns when the master closes the socket or on SIGTERM
// (after the requests in flight are answered); the exit status to use.
int RunFront(int masterFd, const FrontSettings& settings);

}  // namespace orva
