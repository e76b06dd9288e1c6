// GET /health and GET /status: the daemon's own condition, for operators and monitors.
#include <algorithm>

#include "vornd/http/http.h"
#include "vornd/quota/quota.h"
#include "vornd/timekeeping/timekeeping.h"

namespace vornd {
namespace {

std::optional<double> rounded(const std::optional<double>& value) {
    return value ? std::optional(round3(*value)) : std::nullopt;
}

Json optional_number(const std::optional<double>& value) {
    return value ? Json(*value) : Json(nullptr);
}

double poll_interval_unlocked(std::string_view mode, double t) {
    return mode == "holdover" ? config.HOLDOVER_RETRY_SEC : target_live_refresh_sec_unlocked(t);
}

}  // namespace

std::string health() {
    Json answer = Json::object();
    {
        std::lock_guard guard(_lock);
        double t = monotonic_now();
        maybe_finalize_slew_unlocked(t);
        auto age = cache_age_sec_unlocked();
        std::string_view mode = mode_unlocked(t);
        bool holdover = mode == "holdover";
        double remaining = _state.slew_end_mono ? std::max(0.0, *_state.slew_end_mono - t) : 0.0;

        answer["service"] = "vornd";
        answer["status"] = mode;
        answer["mode"] = "daemon";
        answer["last_sync"] = _state.last_ok;
        answer["last_error"] = _state.last_error;
        answer["holdover_since"] = holdover ? _state.last_ok : Json(nullptr);
        answer["quota_status"] = _state.quota_status;
        answer["requests_used"] = _state.requests_used;
        answer["requests_limit"] = requests_limit_json();
        answer["poll_interval_seconds"] = poll_interval_unlocked(mode, t);
        answer["backoff_sec"] = _state.backoff;
        answer["has_cache"] = !_state.cache.is_null();
        answer["cache_age_sec"] = optional_number(rounded(age));
        answer["holdover_active"] = holdover;
        answer["slew_active"] = _state.slew_end_mono.has_value();
        answer["slew_remaining_sec"] = round3(remaining);
        answer["last_served_epoch"] = optional_number(_state.last_served_epoch);
        answer["now"] = utcnow_iso();
    }
    return json_text(answer);
}

std::string status() {
    Json answer = Json::object();
    {
        std::lock_guard guard(_lock);
        double t = monotonic_now();
        std::string_view mode = mode_unlocked(t);
        answer["version"] = "1.0.1-preview";
        answer["status"] = mode;
        answer["quota_status"] = _state.quota_status;
        answer["requests_used"] = _state.requests_used;
        answer["requests_limit"] = requests_limit_json();
        answer["poll_interval_seconds"] = poll_interval_unlocked(mode, t);
        answer["next_poll_seconds"] = _state.backoff;
        answer["last_sync"] = _state.last_ok;
        answer["last_error"] = _state.last_error;
        answer["cache_present"] = !_state.cache.is_null();
        answer["usage_period_start"] =
            _state.usage_period_start ? Json(*_state.usage_period_start) : Json(nullptr);
    }
    return json_text(answer);
}

}  // namespace vornd
