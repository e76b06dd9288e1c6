// GET /metrics: the daemon's condition and its counters in the Prometheus text format 0.0.4.
// Written by hand because the format is a few fixed lines per family and the daemon needs no
// client library for that; gauges are read under _lock, counters from atomics.
//
// Nearly all of the text is fixed: every # HELP and # TYPE line and every sample's name and
// labels. It is made once, as pieces with a value between each two, so that a scrape only
// copies the pieces and formats the values (and the local answers' counters, whose lines come
// and go with their counts). Fleet mode's families come last, from the fleet's report, through
// the same writer.
#include <array>
#include <charconv>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <optional>
#include <variant>
#include <vector>

#include "vornd/fleet/fleet.h"
#include "vornd/http/http.h"
#include "vornd/quota/quota.h"
#include "vornd/timekeeping/timekeeping.h"

namespace vornd {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The outcomes' names, in the order of UpstreamOutcome.
constexpr const char* kUpstreamOutcomeNames[] = {"ok", "http_error", "request_error",
                                                 "bad_reading"};
static_assert(std::size(kUpstreamOutcomeNames) == kUpstreamOutcomes);

// Values in the shortest text that reads back the same; whole numbers (counts, and epochs to
// the second) without a fraction or exponent.
void append_value(std::string& out, double value) {
    if (std::isnan(value)) {
        out += "NaN";
        return;
    }
    if (std::isinf(value)) {
        out += value > 0 ? "+Inf" : "-Inf";
        return;
    }
    char text[64];
    std::to_chars_result done;
    if (value == std::trunc(value) && std::fabs(value) < 9.0e15) {
        done = std::to_chars(text, text + sizeof text, static_cast<int64_t>(value));
    } else {
        done = std::to_chars(text, text + sizeof text, value);
    }
    out.append(text, done.ptr);
}

void append_count(std::string& out, uint64_t value) {
    char text[24];
    out.append(text, std::to_chars(text, text + sizeof text, value).ptr);
}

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
    std::string ignored;
    if (auto epoch = parse_iso_epoch(_sync.last_ok, &ignored)) c.last_sync = *epoch;
    if (auto age = cache_age_sec_unlocked()) c.cache_age = *age;
    c.slew_remaining = served_time_unlocked(t, FloorUse::look).slew_remaining_sec;
    if (_timekeeping.last_served_epoch) c.floor = *_timekeeping.last_served_epoch;
    if (auto epochs = model_epochs_unlocked(t)) c.vorn_minus_utc = epochs->vorn - epochs->utc;
    c.poll_interval = poll_interval_sec_unlocked(t);
    c.fleet = fleet_report_unlocked();
    return c;
}

// One sample's value: a count, a signed whole number or a double.
using Value = std::variant<uint64_t, int64_t, double>;

void append(std::string& out, const Value& value) {
    if (const auto* count = std::get_if<uint64_t>(&value)) {
        append_count(out, *count);
    } else if (const auto* number = std::get_if<int64_t>(&value)) {
        char text[24];
        out.append(text, std::to_chars(text, text + sizeof text, *number).ptr);
    } else {
        append_value(out, std::get<double>(value));
    }
}

// Takes the exposition as a render function tells it: text, and a value after each sample's head.
// Made once with keep_text, it keeps the fixed pieces; at a scrape, only the values.
struct Sink {
    bool keep_text;
    std::vector<std::string> pieces{1};  // pieces[i] comes before values[i]; one more at the end
    std::vector<Value> values = {};

    void text(std::string_view t) {
        if (keep_text) pieces.back() += t;
    }
    void value(double v) { slot(v); }
    void count(uint64_t n) { slot(n); }
    void integer(int64_t n) { slot(n); }
    void slot(Value v) {
        if (keep_text) {
            pieces.back() += ' ';
            pieces.emplace_back("\n");
        } else {
            values.push_back(v);
        }
    }
};

void family(Sink& out, std::string_view name, std::string_view type, const char* help) {
    if (!out.keep_text) return;
    out.text("# HELP ");
    out.text(name);
    out.text(" ");
    out.text(help);
    out.text("\n# TYPE ");
    out.text(name);
    out.text(" ");
    out.text(type);
    out.text("\n");
}

// A sample's name and, when label is given, one label.
void head(Sink& out, std::string_view name, std::string_view label = {},
          std::string_view label_value = {}) {
    if (!out.keep_text) return;
    out.text(name);
    if (label.empty()) return;
    out.text("{");
    out.text(label);
    out.text("=\"");
    out.text(label_value);
    out.text("\"}");
}

void gauge(Sink& out, const char* name, const char* help, double value) {
    family(out, name, "gauge", help);
    head(out, name);
    out.value(value);
}

void counter(Sink& out, const char* name, const char* help, uint64_t value) {
    family(out, name, "counter", help);
    head(out, name);
    out.count(value);
}

void counter(Sink& out, const char* name, const char* help, const std::atomic<uint64_t>& value) {
    counter(out, name, help, read(value));
}

// One gauge family that is 1 for the value in force and 0 for the others.
void one_of(Sink& out, const char* name, const char* label, const char* help,
            std::initializer_list<const char*> values, std::string_view in_force) {
    family(out, name, "gauge", help);
    for (const char* value : values) {
        head(out, name, label, value);
        out.count(in_force == value ? 1 : 0);
    }
}

void histogram(Sink& out, std::string_view name, const char* help, const Histogram& h) {
    family(out, name, "histogram", help);
    uint64_t cumulative = 0;
    for (size_t i = 0; i < kHistogramBuckets; ++i) {
        cumulative += read(h.buckets[i]);
        if (out.keep_text) {
            out.text(name);
            out.text("_bucket{le=\"");
            if (i < std::size(kHistogramBounds)) {
                // "0.0005", never "5e-04".
                char text[32];
                auto done = std::to_chars(text, text + sizeof text, kHistogramBounds[i],
                                          std::chars_format::fixed);
                out.text(std::string_view(text, static_cast<size_t>(done.ptr - text)));
            } else {
                out.text("+Inf");
            }
            out.text("\"}");
        }
        out.count(cumulative);
    }
    out.text(name);
    out.text("_sum");
    out.value(h.sum.load(std::memory_order_relaxed));
    // The count is the +Inf bucket's, so that the three never disagree within one scrape.
    out.text(name);
    out.text("_count");
    out.count(cumulative);
}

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

// Appends what render makes of facts. Its fixed pieces are made once, from facts of the same
// kind at their defaults (a static local: thread-safe on first use); render must tell the same
// text, and as many values, whatever the facts.
template <auto render, class Facts>
void append_rendered(std::string& out, const Facts& facts) {
    static const std::vector<std::string> fixed = [] {
        Sink sink{true};
        render(sink, Facts{});
        return std::move(sink.pieces);
    }();
    Sink sink{false};
    sink.values.reserve(fixed.size());
    render(sink, facts);
    for (size_t i = 0; i < sink.values.size() && i < fixed.size(); ++i) {
        out += fixed[i];
        append(out, sink.values[i]);
    }
    out += fixed.back();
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

std::string metrics() {
    Condition c = read_condition();
    std::string out;
    out.reserve(8192);
    append_rendered<render_daemon>(out, c);
    append_http_requests(out);
    if (c.fleet) append_rendered<render_fleet>(out, *c.fleet);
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
