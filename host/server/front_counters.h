// What the front counts for GET /metrics: each request answered, by the
// route it asked for and the HTTP status it got, and how long it took
// until its answer's head was on its way (a download's or a stream's
// first byte, not its end). Counted by any loop's thread at once, without
// a lock; read as metric families (metrics_text.h), to which the front
// adds what it holds now: its connections, workers and queue.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "server/metrics_text.h"
#include "server/web_files.h"

namespace orva {

// The routes requests are counted by: a fixed few, so that no client can
// make a label of its own.
enum class CountedRoute : uint8_t { Page, Api, Login, Logout, Download, Metrics, Other };
inline constexpr size_t kCountedRoutes = 7;

// The route of a request for `path`: a file of the web application is the
// page, a path that is no route is "other" (as is a request refused before
// its path was read).
CountedRoute RouteOf(const std::string& path, const WebFiles& files);
const char* RouteLabel(CountedRoute route);

// The histogram's upper bounds, in seconds; +Inf after them.
inline constexpr std::array<double, 12> kLatencyBounds = {0.001, 0.005, 0.01, 0.025, 0.05, 0.1,
                                                          0.25,  0.5,   1,    2.5,   5,    10};

// What the front holds at the moment it is asked.
struct FrontNow {
    unsigned connections = 0;
    unsigned workers = 0;
    unsigned busy = 0;
    size_t queued = 0;
};

class FrontCounters {
public:
    void Answered(CountedRoute route, unsigned status, std::chrono::steady_clock::duration took);
    std::vector<MetricFamily> Families(const FrontNow& now) const;

private:
    // Every status a response can have, 100 to 599.
    static constexpr unsigned kFirstStatus = 100;
    static constexpr unsigned kStatuses = 500;
    std::atomic<uint64_t> requests_[kCountedRoutes][kStatuses] = {};
    // Per route: how many took at most each bound (not summed up), the
    // rest, and their whole time in microseconds.
    std::atomic<uint64_t> buckets_[kCountedRoutes][kLatencyBounds.size() + 1] = {};
    std::atomic<uint64_t> micros_[kCountedRoutes] = {};
};

}  // namespace orva
