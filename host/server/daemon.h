// `orva serve`: the daemon. The master (this process: root, one thread)
// authenticates, keeps the sessions, hands each API job to one of its
// worker processes and relays the answer; the front (a child that is
// front_user from its start, on the socket the master bound) speaks HTTP
// and nothing else. The master's parts are server/master.h's.
#pragma once

#include <functional>
#include <string>

namespace orva {

// Runs until SIGTERM or SIGINT (finishes the jobs in flight, then returns
// 0); SIGHUP reloads the configuration for new jobs. `onListening` is
// called once the front accepts connections, with its URL
// ("http://127.0.0.1:5080"); a "listen" port of 0 picks a free port.
// Returns non-zero, after one clear line on stderr, when it cannot start.
int RunDaemon(const std::string& configPath,
              const std::function<void(const std::string& url)>& onListening);

}  // namespace orva
