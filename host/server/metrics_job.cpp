/*
 * Decides who may read the metrics page, then builds its text. Address and session are checked
 * before any figure is gathered. After that the front's families are decoded from the job, the
 * login and session counts are read from the store, and each share's figures follow, all into one
 * vector that is rendered once at the end. Front counters or a share's snapshots that cannot be
 * read are logged and left out, while the rest is still served.
 */
#include "server/metrics_job.h"

#include <algorithm>
#include <ctime>
#include <optional>
#include <utility>
#include <vector>

#include "common/log.h"
#include "identity/system_accounts.h"
#include "server/access_log.h"
#include "server/metrics_text.h"
#include "shares/administrators.h"
#include "snapshots/snapshot_admin.h"
#include "snapshots/snapshot_schedule.h"

namespace orva {

namespace {

// Indexed in step with the counts of sessions.Logins(), so the order here must match that array.
// An outcome added without a name here would leave a null pointer, from which no label string can
// be made.
constexpr const char* kOutcomes[kLoginOutcomes] = {"good", "refused", "throttled", "failed"};

MetricFamily Gauge(std::string name, std::string help, double value) {
    return {std::move(name), std::move(help), "gauge", {{"", {}, value}}};
}

// Per share: its snapshots, hidden ones included, and for a share with a
// schedule the time its last run ended well (0: none did yet, which an
// alert on its age sees at once).
void ShareFamilies(const Config& config, std::vector<MetricFamily>& families) {
    MetricFamily snapshots{
        "orva_share_snapshots", "Snapshots a share has now, hidden ones included.", "gauge", {}};
    MetricFamily lastGood{"orva_schedule_last_good_run_timestamp_seconds",
                          "When the share's schedule last ran without a failure (Unix time; 0: "
                          "never).",
                          "gauge",
                          {}};
    for (const ShareEntry& share : config.shares) {
        std::vector<SnapshotInfo> found;
        std::string error;
        if (ListSnapshots(config, share, found, error)) {
            // Only a listing that worked gives a sample: a share that failed is absent rather than
            // shown with 0 snapshots.
            snapshots.samples.push_back(
                {"", {{"share", share.name}}, static_cast<double>(found.size())});
        } else {
            LogLine("worker: metrics: share " + QuotedForLog(share.name) + ": " + error);
        }
        if (!share.schedule.enabled) continue;
        ScheduleRecord record;
        time_t when = 0;
        if (!LastScheduleRun(config.stateDir, share.name, record) || record.good.empty() ||
            !ParseScheduleTime(record.good, when)) {
            // Set again because a failed parse may have left something else in it.
            when = 0;
        }
        lastGood.samples.push_back({"", {{"share", share.name}}, static_cast<double>(when)});
    }
    families.push_back(std::move(snapshots));
    families.push_back(std::move(lastGood));
}

}  // namespace

Answer ServeMetrics(const Config& config, SessionStore& sessions, const Job& job) {
    Answer answer;
    answer.id = job.id;
    const std::vector<std::string>& listed = config.server.metricsAddresses;
    if (std::find(listed.begin(), listed.end(), job.client) == listed.end()) {
        std::string user;
        if (!sessions.Use(job.session, user)) {
            answer.status = JobStatus::NoSession;
            return answer;
        }
        // The account as a request's is looked up (a system account's now,
        // within a second): one removed has no session any more.
        const std::optional<UserEntry> account = LookUpAccount(config, user);
        if (!account) {
            answer.status = JobStatus::NoSession;
            return answer;
        }
        // Set before the administrator check, so that a refusal carries the name too; a client
        // admitted by its address leaves it unset.
        answer.user = user;
        if (!IsAdministrator(config, *account)) {
            answer.status = JobStatus::NotAdministrator;
            return answer;
        }
    }
    std::vector<MetricFamily> families;
    if (!FamiliesFromJson(job.params["front"], families)) {
        // The front's own message: without them the rest still tells.
        LogLine("worker: metrics: the front's counters came unreadable");
        // Decoding appends family by family, so a fault in the third would leave the first two
        // here.
        families.clear();
    }
    MetricFamily logins{
        "orva_logins_total", "Logins answered by the master, by outcome.", "counter", {}};
    const std::array<uint64_t, kLoginOutcomes> counts = sessions.Logins();
    for (size_t i = 0; i < kLoginOutcomes; ++i) {
        logins.samples.push_back({"", {{"outcome", kOutcomes[i]}}, static_cast<double>(counts[i])});
    }
    families.push_back(std::move(logins));
    families.push_back(
        Gauge("orva_sessions", "Sessions live now.", static_cast<double>(sessions.size())));
    ShareFamilies(config, families);
    answer.status = JobStatus::Served;
    answer.body = PrometheusText(families);
    return answer;
}

}  // namespace orva
