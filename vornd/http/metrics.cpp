// GET /metrics: the daemon's condition and its counters in the Prometheus text format 0.0.4.
// Written by hand because the format is a few fixed lines per family and the daemon needs no
// client library for that; gauges are read under _lock, counters from atomics.
#include <cmath>
#include <cstdio>
#include <limits>

#include "vornd/http/http.h"
#include "vornd/quota/quota.h"
#include "vornd/timekeeping/timekeeping.h"

namespace vornd {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

void append_value(std::string& out, double value) {
    if (std::isnan(value)) {
        out += "NaN";
    } else if (std::isinf(value)) {
        out += value > 0 ? "+Inf" : "-Inf";
    } else {
        char text[32];
        std::snprintf(text, sizeof text, "%.17g", value);
        out += text;
    }
}

void family(std::string& out, const char* name, const char* type, const char* help) {
    out += "# HELP ";
    out += name;
    out += ' ';
    out += help;
    out += "\n# TYPE ";
    out += name;
    out += ' ';
    out += type;
    out += '\n';
}

// One sample; labels is the text between the braces ("" for none).
void sample(std::string& out, const char* name, std::string_view labels, double value) {
    out += name;
    if (!labels.empty()) {
        out += '{';
        out += labels;
        out += '}';
    }
    out += ' ';
    append_value(out, value);
    out += '\n';
}

void gauge(std::string& out, const char* name, const char* help, double value) {
    family(out, name, "gauge", help);
    sample(out, name, "", value);
}

void counter(std::string& out, const char* name, const char* help,
             const std::atomic<uint64_t>& value) {
    family(out, name, "counter", help);
    sample(out, name, "", static_cast<double>(value.load(std::memory_order_relaxed)));
}

void histogram(std::string& out, const char* name, const char* help, const Histogram& h) {
    family(out, name, "histogram", help);
    std::string bucket_name = std::string(name) + "_bucket";
    uint64_t cumulative = 0;
    for (size_t i = 0; i < kHistogramBuckets; ++i) {
        cumulative += h.buckets[i].load(std::memory_order_relaxed);
        std::string le = "le=\"";
        if (i < std::size(kHistogramBounds)) {
            char bound[32];
            std::snprintf(bound, sizeof bound, "%g", kHistogramBounds[i]);
            le += bound;
        } else {
            le += "+Inf";
        }
        le += '"';
        sample(out, bucket_name.c_str(), le, static_cast<double>(cumulative));
    }
    // The count is the +Inf bucket's, so that the three never disagree within one scrape.
    sample(out, (std::string(name) + "_sum").c_str(), "", h.sum.load(std::memory_order_relaxed));
    sample(out, (std::string(name) + "_count").c_str(), "", static_cast<double>(cumulative));
}

// The gauges that come from _state, read in one go under the lock.
struct Condition {
    std::string mode;
    std::string grade;
    double used = 0, limit = kNaN, last_sync = kNaN, cache_age = kNaN, slew_remaining = 0;
    double floor = kNaN, vorn_minus_utc = kNaN, poll_interval = 0;
};

Condition read_condition() {
    Condition c;
    std::lock_guard guard(_lock);
    double t = monotonic_now();
    maybe_finalize_slew_unlocked(t);
    c.mode = std::string(mode_unlocked(t));
    c.grade = _state.quota_status;
    c.used = static_cast<double>(_state.requests_used);
    c.limit = config.REQUESTS_LIMIT > 0 ? static_cast<double>(config.REQUESTS_LIMIT)
                                        : std::numeric_limits<double>::infinity();
    std::string ignored;
    if (auto epoch = parse_iso_epoch(_state.last_ok, &ignored)) c.last_sync = *epoch;
    if (auto age = cache_age_sec_unlocked()) c.cache_age = *age;
    if (_state.slew_end_mono) c.slew_remaining = std::max(0.0, *_state.slew_end_mono - t);
    if (_state.last_served_epoch) c.floor = *_state.last_served_epoch;
    if (auto epochs = model_epochs_unlocked(t)) c.vorn_minus_utc = epochs->vorn - epochs->utc;
    c.poll_interval = poll_interval_sec_unlocked(t);
    return c;
}

}  // namespace

std::string metrics() {
    Condition c = read_condition();
    std::string out;
    out.reserve(8192);

    family(out, "vornd_build_info", "gauge", "The running build; always 1.");
    sample(out, "vornd_build_info", std::string("version=\"") + kDaemonVersion + "\"", 1);
    family(out, "vornd_mode", "gauge", "1 for the mode the daemon is in, 0 for the others.");
    for (const char* mode : {"warming", "live", "holdover"})
        sample(out, "vornd_mode", std::string("mode=\"") + mode + "\"", c.mode == mode ? 1 : 0);
    gauge(out, "vornd_quota_requests_used", "Upstream requests counted in this month.", c.used);
    gauge(out, "vornd_quota_requests_limit",
          "Upstream requests allowed per month (+Inf: no limit).", c.limit);
    family(out, "vornd_quota_grade", "gauge", "1 for the quota grade in force, 0 for the others.");
    for (const char* grade : {"unlimited", "ok", "warning", "critical", "exhausted"})
        sample(out, "vornd_quota_grade", std::string("grade=\"") + grade + "\"",
               c.grade == grade ? 1 : 0);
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
    for (size_t i = 0; i < std::size(kUpstreamOutcomeNames); ++i)
        sample(out, "vornd_upstream_requests_total",
               std::string("outcome=\"") + kUpstreamOutcomeNames[i] + "\"",
               static_cast<double>(_metrics.upstream_requests[i].load(std::memory_order_relaxed)));
    family(out, "vornd_http_requests_total", "counter",
           "Answers of the local interface, by path and status.");
    for (size_t p = 0; p < std::size(kMetricPaths); ++p) {
        for (size_t s = 0; s < std::size(kMetricStatuses); ++s) {
            uint64_t n = _metrics.http_requests[p][s].load(std::memory_order_relaxed);
            if (n == 0) continue;
            std::string labels = std::string("path=\"") + kMetricPaths[p] + "\",status=\"";
            labels += kMetricStatuses[s] ? std::to_string(kMetricStatuses[s]) : "other";
            labels += '"';
            sample(out, "vornd_http_requests_total", labels, static_cast<double>(n));
        }
    }
    counter(out, "vornd_cache_saves_total", "Cache file saves written.", _metrics.cache_saves);
    counter(out, "vornd_cache_save_errors_total", "Cache file saves that failed.",
            _metrics.cache_save_errors);
    counter(out, "vornd_usage_saves_total", "Usage file saves written.", _metrics.usage_saves);
    counter(out, "vornd_usage_save_errors_total", "Usage file saves that failed.",
            _metrics.usage_save_errors);
    histogram(out, "vornd_upstream_request_duration_seconds",
              "Duration of upstream requests, from sending to the whole answer.",
              _metrics.upstream_duration);
    histogram(out, "vornd_cache_save_duration_seconds", "Duration of cache file saves.",
              _metrics.cache_save_duration);
    return out;
}

}  // namespace vornd
