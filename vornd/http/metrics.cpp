// GET /metrics: the daemon's condition and its counters in the Prometheus text format 0.0.4
// (prometheus_text.h writes it); gauges are read under _lock, counters from atomics.
//
// Nearly all of the text is fixed: every # HELP and # TYPE line and every sample's name and
// labels. It is made once, as pieces with a value between each two, so that a scrape only
// copies the pieces and formats the values (and the local answers' counters, whose lines come
// and go with their counts). Fleet mode's families come last, from the fleet's report, through
// the same writer.
#include <iterator>
#include <limits>
#include <optional>
#include <string>

#include "vornd/fleet/fleet.h"
#include "vornd/http/http.h"
#include "vornd/http/prometheus_text.h"
#include "vornd/quota/quota.h"
#include "vornd/timekeeping/timekeeping.h"

namespace vornd {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The outcomes' names, in the order of UpstreamOutcome.
constexpr const char* kUpstreamOutcomeNames[] = {"ok", "http_error", "request_error",
                                                 "bad_reading"};
static_assert(std::size(kUpstreamOutcomeNames) == kUpstreamOutcomes);

uint64_t read(const std::atomic<uint64_t>& counter) {
    return counter.load(std::memory_order_relaxed);
}

// The gauges that come from the state records, read in one go under the lock.
struct Condition {
    std::string mode;
    std::string grade;
    double used = 0, limit = kNaN, last_sync = kNaN, cache_age = kNaN, slew_remaining = 0;
    double floor = kNaN, vorn_minus_utc = kNaN, poll_interval = 0;
    std::optional<FleetReport> fleet;  // fleet mode only
};

Condition read_condition() {
    Condition c;
    std::lock_guard guard(_lock);
    double t = monotonic_now();
    maybe_finalize_slew_unlocked(t);
    c.mode = std::string(mode_unlocked(t));
    c.grade = std::string(grade_name(_quota.quota_grade));
    c.used = static_cast<double>(_quota.requests_used);
    c.limit = config.REQUESTS_LIMIT > 0 ? static_cast<double>(config.REQUESTS_LIMIT)
                                        : std::numeric_limits<double>::infinity();
    // The instant was read once, when last_ok was set; a restored text without an offset, which
    // names no definite instant, is read here as the host's local time.
    std::string ignored;
    if (_sync.last_ok_micros) {
        c.last_sync = clamp_epoch_to_range(static_cast<double>(*_sync.last_ok_micros) / 1e6);
    } else if (auto epoch = parse_iso_epoch(_sync.last_ok, &ignored)) {
        c.last_sync = *epoch;
    }
    if (auto age = cache_age_sec_unlocked()) c.cache_age = *age;
    c.slew_remaining = served_time_unlocked(t, FloorUse::look).slew_remaining_sec;
    if (_timekeeping.last_served_epoch) c.floor = *_timekeeping.last_served_epoch;
    if (auto epochs = model_epochs_unlocked(t)) c.vorn_minus_utc = epochs->vorn - epochs->utc;
    c.poll_interval = poll_interval_sec_unlocked(t);
    c.fleet = fleet_report_unlocked();
    return c;
}

}  // namespace

// The renderings, beside the writer they tell.
namespace prometheus {
namespace {

// Every family but the local answers' counters and the fleet's.
void render_daemon(Sink& out, const Condition& c) {
    family(out, "vornd_build_info", "gauge", "The running build; always 1.");
    head(out, "vornd_build_info", "version", kDaemonVersion);
    out.count(1);
    one_of(out, "vornd_mode", "mode", "1 for the mode the daemon is in, 0 for the others.",
           {"warming", "live", "holdover"}, c.mode);
    gauge(out, "vornd_quota_requests_used", "Upstream requests counted in this month.", c.used);
    gauge(out, "vornd_quota_requests_limit",
          "Upstream requests allowed per month (+Inf: no limit).", c.limit);
    one_of(out, "vornd_quota_grade", "grade", "1 for the quota grade in force, 0 for the others.",
           {"unlimited", "ok", "warning", "critical", "exhausted"}, c.grade);
    gauge(out, "vornd_last_sync_timestamp_seconds",
          "UTC of the last successful upstream fetch, in seconds since the epoch (NaN: none).",
          c.last_sync);
    gauge(out, "vornd_cache_age_seconds", "Seconds since the last successful fetch (NaN: none).",
          c.cache_age);
    gauge(out, "vornd_slew_remaining_seconds", "Seconds until the correction in progress ends.",
          c.slew_remaining);
    gauge(out, "vornd_served_floor_seconds",
          "The vorn time below which /now never answers, in seconds since the epoch (NaN: none).",
          c.floor);
    gauge(out, "vornd_vorn_minus_utc_seconds",
          "Vorn time minus UTC in the daemon's model now (NaN: no model yet).", c.vorn_minus_utc);
    gauge(out, "vornd_poll_interval_seconds", "The poll interval in force.", c.poll_interval);

    family(out, "vornd_upstream_requests_total", "counter", "Upstream requests sent, by outcome.");
    for (size_t i = 0; i < std::size(kUpstreamOutcomeNames); ++i) {
        head(out, "vornd_upstream_requests_total", "outcome", kUpstreamOutcomeNames[i]);
        out.count(read(_metrics.upstream_requests[i]));
    }
    counter(out, "vornd_cache_saves_total", "Cache file saves written.", _metrics.cache_saves);
    counter(out, "vornd_cache_save_errors_total", "Cache file saves that failed.",
            _metrics.cache_save_errors);
    counter(out, "vornd_usage_saves_total", "Usage file saves written.", _metrics.usage_saves);
    counter(out, "vornd_usage_save_errors_total", "Usage file saves that failed.",
            _metrics.usage_save_errors);
    counter(out, "vornd_log_lines_dropped_total",
            "Log lines dropped: the log's queue was full, or stderr refused them.",
            _metrics.log_lines_dropped);
    histogram(out, "vornd_upstream_request_duration_seconds",
              "Duration of upstream requests, from sending to the whole answer.",
              _metrics.upstream_duration);
    histogram(out, "vornd_cache_save_duration_seconds", "Duration of cache file saves.",
              _metrics.cache_save_duration);
    out.text(
        "# HELP vornd_http_requests_total Answers of the local interface, by path and "
        "status.\n# TYPE vornd_http_requests_total counter\n");
}

// Fleet mode's families, after the local answers' counters.
void render_fleet(Sink& out, const FleetReport& f) {
    family(out, "vornd_fleet_etcd_up", "gauge",
           "1 when the last exchange with etcd worked, else 0.");
    head(out, "vornd_fleet_etcd_up");
    out.count(f.etcd_up ? 1 : 0);
    family(out, "vornd_fleet_pending_requests", "gauge",
           "Requests sent while etcd was away, not yet in the fleet's count.");
    head(out, "vornd_fleet_pending_requests");
    out.integer(f.pending_requests);
    counter(out, "vornd_fleet_claims_total", "Requests claimed in the fleet's counter.", f.claims);
    counter(out, "vornd_fleet_offline_requests_total", "Requests sent on the offline allowance.",
            f.offline_requests);
    counter(out, "vornd_fleet_etcd_errors_total",
            "Exchanges with etcd that failed on every endpoint.", f.etcd_errors);
    counter(out, "vornd_fleet_claim_conflicts_total",
            "Claims read again after another daemon's write.", f.claim_conflicts);
}

// The local answers' counters: only the lines of paths and statuses seen.
void append_http_requests(std::string& out) {
    for (size_t p = 0; p < std::size(kMetricPaths); ++p) {
        for (size_t s = 0; s < std::size(kMetricStatuses); ++s) {
            uint64_t n = read(_metrics.http_requests[p][s]);
            if (n == 0) continue;
            out += "vornd_http_requests_total{path=\"";
            out += kMetricPaths[p];
            out += "\",status=\"";
            if (kMetricStatuses[s] != 0) {
                append_count(out, static_cast<uint64_t>(kMetricStatuses[s]));
            } else {
                out += "other";
            }
            out += "\"} ";
            append_count(out, n);
            out += '\n';
        }
    }
}

}  // namespace
}  // namespace prometheus

std::string metrics() {
    Condition c = read_condition();
    std::string out;
    out.reserve(8192);
    prometheus::append_rendered<prometheus::render_daemon>(out, c);
    prometheus::append_http_requests(out);
    if (c.fleet) prometheus::append_rendered<prometheus::render_fleet>(out, *c.fleet);
    return out;
}

void count_http_request(std::string_view path, int status) {
    size_t p = 0;
    while (p + 1 < std::size(kMetricPaths) && path != kMetricPaths[p]) ++p;
    size_t s = 0;
    while (s + 1 < std::size(kMetricStatuses) && status != kMetricStatuses[s]) ++s;
    _metrics.http_requests[p][s].fetch_add(1, std::memory_order_relaxed);
}

}  // namespace vornd
