/*
 * Tallies answered requests in atomic cells and turns them into metric families on demand. A path
 * is first reduced to one of the fixed routes, whose enum value then picks the row in the label
 * table and in the counter arrays. Counting and reading may overlap, as each cell is read and
 * written by itself in relaxed order. No cell is reset here, so the figures only grow.
 */
#include "server/front_counters.h"

namespace orva {

namespace {

// Indexed by the value of CountedRoute, so the order has to be the enum's: Download is 4 and finds
// "download".
constexpr const char* kLabels[kCountedRoutes] = {"page",     "api",     "login", "logout",
                                                 "download", "metrics", "other"};

}  // namespace

// Paths are compared whole, so "/api/" is not counted as "/api". The fixed routes come before the
// files: a web file at such a path would still count under the route.
CountedRoute RouteOf(const std::string& path, const WebFiles& files) {
    if (path == "/api") return CountedRoute::Api;
    if (path == "/api/login") return CountedRoute::Login;
    if (path == "/api/logout") return CountedRoute::Logout;
    if (path == "/api/download") return CountedRoute::Download;
    if (path == "/metrics") return CountedRoute::Metrics;
    if (files.Find(path) != nullptr) return CountedRoute::Page;
    return CountedRoute::Other;
}

const char* RouteLabel(CountedRoute route) { return kLabels[static_cast<size_t>(route)]; }

void FrontCounters::Answered(CountedRoute route, unsigned status,
                             std::chrono::steady_clock::duration took) {
    const size_t at = static_cast<size_t>(route);
    // 404 goes to cell 304. A status outside 100 to 599 has no cell and is left out here, though
    // its time is still counted below.
    if (status >= kFirstStatus && status < kFirstStatus + kStatuses) {
        requests_[at][status - kFirstStatus].fetch_add(1, std::memory_order_relaxed);
    }
    const double seconds = std::chrono::duration<double>(took).count();
    // Stops at the first bound that is not below the time: 0.03 s passes four bounds and lands in
    // cell 4 (0.05), as does exactly 0.05 s. Above 10 s it ends at cell 12, the one for +Inf.
    size_t bucket = 0;
    while (bucket < kLatencyBounds.size() && seconds > kLatencyBounds[bucket]) ++bucket;
    buckets_[at][bucket].fetch_add(1, std::memory_order_relaxed);
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(took).count();
    // A negative time counts as 0, since the cast would make it a huge number.
    micros_[at].fetch_add(micros > 0 ? static_cast<uint64_t>(micros) : 0,
                          std::memory_order_relaxed);
}

std::vector<MetricFamily> FrontCounters::Families(const FrontNow& now) const {
    MetricFamily requests{
        "orva_http_requests_total", "HTTP requests answered, by route and status.", "counter", {}};
    MetricFamily latency{"orva_http_request_duration_seconds",
                         "Time from a request's first byte to its answer's head, by route.",
                         "histogram",
                         {}};
    for (size_t route = 0; route < kCountedRoutes; ++route) {
        const std::string label = kLabels[route];
        for (unsigned status = 0; status < kStatuses; ++status) {
            const uint64_t count = requests_[route][status].load(std::memory_order_relaxed);
            if (count == 0) continue;
            requests.samples.push_back(
                {"",
                 {{"route", label}, {"status", std::to_string(kFirstStatus + status)}},
                 static_cast<double>(count)});
        }
        // Read once, summed up here: the buckets and the count agree even
        // while requests are being counted.
        uint64_t seen = 0;
        std::vector<MetricSample> buckets;
        for (size_t bucket = 0; bucket <= kLatencyBounds.size(); ++bucket) {
            // The cells hold separate counts, the histogram running totals: cells of 2, 0 and 3
            // give 2, 2 and 5.
            seen += buckets_[route][bucket].load(std::memory_order_relaxed);
            const std::string bound = bucket < kLatencyBounds.size()
                                          ? PrometheusNumber(kLatencyBounds[bucket])
                                          : std::string("+Inf");
            buckets.push_back(
                {"_bucket", {{"route", label}, {"le", bound}}, static_cast<double>(seen)});
        }
        if (seen == 0) continue;
        latency.samples.insert(latency.samples.end(), buckets.begin(), buckets.end());
        // Read after the buckets, so a request counted in between may show in the sum before it
        // shows in the count.
        latency.samples.push_back(
            {"_sum",
             {{"route", label}},
             static_cast<double>(micros_[route].load(std::memory_order_relaxed)) / 1e6});
        latency.samples.push_back({"_count", {{"route", label}}, static_cast<double>(seen)});
    }
    return {
        std::move(requests),
        std::move(latency),
        {"orva_http_connections_open",
         "Client connections open now.",
         "gauge",
         {{"", {}, static_cast<double>(now.connections)}}},
        {"orva_workers",
         "Workers the front has now.",
         "gauge",
         {{"", {}, static_cast<double>(now.workers)}}},
        {"orva_workers_busy",
         "Workers running a job now.",
         "gauge",
         {{"", {}, static_cast<double>(now.busy)}}},
        {"orva_queue_depth",
         "Jobs waiting for a worker now.",
         "gauge",
         {{"", {}, static_cast<double>(now.queued)}}},
    };
}

}  // namespace orva
