// GET /health and GET /status: the daemon's own condition, for operators and monitors.
#include <algorithm>
#include <cmath>

#include "vornd/fleet/fleet.h"
#include "vornd/http/http.h"
#include "vornd/quota/quota.h"
#include "vornd/timekeeping/timekeeping.h"

namespace vornd {
namespace {

std::optional<double> rounded(const std::optional<double>& value) {
    return value ? std::optional(round3(*value)) : std::nullopt;
}

// Fleet mode's members: where the reading came from, and the fleet's own object.
void add_fleet_members(JsonObjectText& out, const FleetReport& fleet) {
    out.add_text("reading_origin", origin_name(fleet.reading_origin));
    JsonObjectText member(256);
    member.add_text("name", fleet.name);
    member.add_text("etcd", fleet.etcd_up ? "reachable" : "unreachable");
    member.add_integer("pending_requests", fleet.pending_requests);
    member.add_optional_text("pending_period_start", fleet.pending_period_start);
    member.add_integer("offline_allowance", fleet.offline_allowance);
    member.add_value("last_error", fleet.last_error);
    member.add_bool("shared_readings", fleet.shared_readings);
    member.add_value("reading_error", fleet.reading_error);
    member.add_text("fingerprint", fleet.fingerprint);
    member.add_value("foreign_fingerprint",
                     fleet.foreign_fingerprint.empty() ? Json() : Json(fleet.foreign_fingerprint));
    out.add_value_text("fleet", member.finish());
}

}  // namespace

std::string health() {
    JsonObjectText answer(512);
    {
        std::lock_guard guard(_lock);
        double t = monotonic_now();
        maybe_finalize_slew_unlocked(t);
        auto age = cache_age_sec_unlocked();
        Mode current = current_mode_unlocked(t);
        std::string_view mode = mode_name(current);
        bool holdover = current == Mode::holdover;
        ServedTime served = served_time_unlocked(t, FloorUse::look);

        answer.add_text("service", "vornd");
        answer.add_text("status", mode);
        answer.add_text("mode", "daemon");
        answer.add_value("last_sync", _sync.last_ok);
        answer.add_value("last_error", _sync.last_error);
        answer.add_value("holdover_since", holdover ? _sync.last_ok : Json(nullptr));
        answer.add_text("quota_status", grade_name(_quota.quota_grade));
        answer.add_integer("requests_used", _quota.requests_used);
        answer.add_value("requests_limit", requests_limit_json());
        answer.add_double("poll_interval_seconds", poll_interval_sec_unlocked(t));
        answer.add_double("backoff_sec", _sync.backoff);
        answer.add_bool("has_cache", _timekeeping.cache != nullptr);
        answer.add_optional_double("cache_age_sec", rounded(age));
        answer.add_bool("holdover_active", holdover);
        answer.add_bool("slew_active", _timekeeping.slew_end_mono.has_value());
        answer.add_double("slew_remaining_sec", round3(served.slew_remaining_sec));
        answer.add_optional_double("last_served_epoch", _timekeeping.last_served_epoch);
        answer.add_text("now", utcnow_iso());
        // Beyond the members above: the model's vorn time minus UTC, to the microsecond (its
        // two epochs carry no finer difference), for an operator who reads no /now.
        std::optional<double> vorn_minus_utc;
        if (auto epochs = model_epochs_unlocked(t))
            vorn_minus_utc = std::round((epochs->vorn - epochs->utc) * 1e6) / 1e6;
        answer.add_optional_double("vorn_minus_utc_sec", vorn_minus_utc);
        // A model restored from the cache file can be "live" at once; a program that must not
        // read a time before this process has had a reading of its own waits for this.
        answer.add_bool("reading_since_start", !_timekeeping.awaiting_first_reading);
        // How close a /now answered now would be, and what that rests on; a daemon that is
        // still warming serves no time, so it has none of these.
        if (served.epochs) {
            answer.add_optional_double("error_bound_sec",
                                       error_bound_sec_unlocked(t, served.epochs->vorn));
            answer.add_optional_double("frequency_estimate_ppm",
                                       rounded(frequency_estimate_ppm_unlocked()));
            std::optional<double> round_trip = _timekeeping.last_round_trip_sec;
            if (round_trip) round_trip = std::round(*round_trip * 1e6) / 1e6;
            answer.add_optional_double("last_round_trip_sec", round_trip);
        }
        if (auto fleet = fleet_report_unlocked()) add_fleet_members(answer, *fleet);
    }
    return answer.finish();
}

std::string status() {
    JsonObjectText answer(512);
    {
        std::lock_guard guard(_lock);
        double t = monotonic_now();
        std::string_view mode = mode_unlocked(t);
        answer.add_text("version", kDaemonVersion);
        answer.add_text("status", mode);
        answer.add_text("quota_status", grade_name(_quota.quota_grade));
        answer.add_integer("requests_used", _quota.requests_used);
        answer.add_value("requests_limit", requests_limit_json());
        answer.add_double("poll_interval_seconds", poll_interval_sec_unlocked(t));
        answer.add_double("next_poll_seconds", _sync.backoff);
        answer.add_value("last_sync", _sync.last_ok);
        answer.add_value("last_error", _sync.last_error);
        answer.add_bool("cache_present", _timekeeping.cache != nullptr);
        answer.add_optional_text("usage_period_start", _quota.usage_period_start);
    }
    return answer.finish();
}

}  // namespace vornd
