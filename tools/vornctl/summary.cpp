// The summary that `vornctl status` prints: what /health and /status say, in words. A value
// is derived only where both answers leave no doubt; what neither carries reads "unknown".
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ctime>

#include "vornctl.h"

namespace vornctl {
namespace {

// Shown wherever neither answer carries the member.
constexpr const char* kUnknown = "unknown";

// pattern must take exactly one double; the result is cut at 63 characters.
std::string format(const char* pattern, double value) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, pattern, value);
    return buffer;
}

// Seconds as the daemon's settings give them: "30 s", "0.25 s".
std::string seconds_text(double seconds) {
    // %.6g drops trailing zeros and keeps six significant digits.
    return format("%.6g s", seconds);
}

// Pads "label:" to 16 characters plus at least one space, so values start in one column: "mode:"
// gets twelve spaces; a label too long for the column still gets one space.
std::string line(const char* label, const std::string& value) {
    std::string text = std::string(label) + ":";
    text.resize(std::max<size_t>(text.size() + 1, 17), ' ');
    return text + value + "\n";
}

// The mode: /health's status, else /status's.
std::optional<std::string> mode_of(const Json& health, const Json& status) {
    // A /health without a string status falls back to /status's.
    if (auto mode = string_member(health, "status")) return mode;
    return string_member(status, "status");
}

// A member that both answers carry: /health's when it has one.
const Json* either(const Json& health, const Json& status, const char* name) {
    // Like mode_of, prefers /health, so members that only /status has still show.
    if (const Json* value = member(health, name)) return value;
    return member(status, name);
}

std::string last_sync_text(const Json& health, const Json& status) {
    const Json* sync = either(health, status, "last_sync");
    if (!sync) return kUnknown;
    // A null last_sync means the daemon has no success on record; an absent one is unknown.
    if (sync->is_null()) return "never";
    std::string text = value_text(*sync);
    // The daemon's own age of the last success (never negative, whatever the wall clock did).
    if (auto age = number_member(health, "cache_age_sec"); age && sync->is_string())
        text += " (" + duration_text(*age) + " ago)";
    return text;
}

std::string last_error_text(const Json& health, const Json& status) {
    const Json* error = either(health, status, "last_error");
    if (!error) return kUnknown;
    return error->is_null() ? "none" : value_text(*error);
}

std::string holdover_text(const Json& health, const std::optional<std::string>& mode) {
    const Json* since = member(health, "holdover_since");
    if (!since) return kUnknown;
    if (!since->is_null()) return value_text(*since);
    // A null holdover_since while in holdover gives no start to show.
    if (mode == "holdover") return "unknown (no successful fetch on record)";
    return "not in holdover";
}

std::string slew_text(const Json& health) {
    auto remaining = number_member(health, "slew_remaining_sec");
    const Json* active = member(health, "slew_active");
    // Idle only for an explicit false; without slew_active, a remaining of 0 prints as "0.000 s
    // until the correction under way is worked in".
    bool idle = active && active->is_boolean() && !active->get<bool>();
    if (idle && (!remaining || *remaining == 0.0)) return "none (no correction under way)";
    if (!remaining) return kUnknown;
    return format("%.3f s", *remaining) + " until the correction under way is worked in";
}

std::string floor_text(const Json& health) {
    const Json* floor = member(health, "last_served_epoch");
    if (!floor) return kUnknown;
    if (floor->is_null()) return "none yet (no time served)";
    if (!floor->is_number()) return value_text(*floor);
    // Example: 1.5 gives "1970-01-01T00:00:01.500000Z vorn time (epoch 1.500000)".
    double epoch = floor->get<double>();
    std::string text = z_form(epoch);
    if (text.empty()) return value_text(*floor);  // no instant a daemon serves
    return text + " vorn time (epoch " + format("%.6f", epoch) + ")";
}

std::string vorn_minus_utc_text(const Json& health) {
    const Json* offset = member(health, "vorn_minus_utc_sec");
    if (!offset) return "unknown (this daemon's /health does not say; see vornctl now --json)";
    if (offset->is_null()) return "none yet (no reading)";
    if (!offset->is_number()) return value_text(*offset);
    // Signed with six decimals: 0.25 gives "+0.250000 s".
    return format("%+.6f s", offset->get<double>());
}

std::string quota_text(const Json& health, const Json& status) {
    // Example: used 12, limit 100 and quota_status "ok" give "12 used of 100 (ok)"; a null limit
    // gives "12 used, no limit (ok)".
    const Json* used = either(health, status, "requests_used");
    const Json* limit = either(health, status, "requests_limit");
    const Json* grade = either(health, status, "quota_status");
    std::string text = used ? value_text(*used) : kUnknown;
    text += " used";
    if (!limit)
        text += ", limit unknown";
    else if (limit->is_null())
        text += ", no limit";
    else
        text += " of " + value_text(*limit);
    text += " (" + (grade ? value_text(*grade) : std::string(kUnknown)) + ")";
    return text;
}

std::string period_text(const Json& status) {
    const Json* start = member(status, "usage_period_start");
    if (!start) return kUnknown;
    if (start->is_null()) return "unknown (no period on record)";
    return "the month from " + value_text(*start);
}

std::string interval_text(const Json& health, const Json& status) {
    const Json* interval = either(health, status, "poll_interval_seconds");
    if (!interval) return kUnknown;
    return interval->is_number() ? seconds_text(interval->get<double>()) : value_text(*interval);
}

std::string next_poll_text(const Json& health, const Json& status) {
    const Json* grade = either(health, status, "quota_status");
    // A used-up quota takes precedence over any proposed delay.
    if (grade && grade->is_string() && grade->get<std::string>() == "exhausted")
        return "none while the quota is used up";
    // Here /status comes first, the reverse of either, with /health's backoff_sec as the fallback.
    const Json* next = member(status, "next_poll_seconds");
    if (!next) next = member(health, "backoff_sec");
    if (!next) return kUnknown;
    if (!next->is_number()) return value_text(*next);
    return seconds_text(next->get<double>()) +
           " after the last attempt, as it proposed (a /now may wake it sooner)";
}

// Fleet mode's condition, from /health's fleet member: "" for a daemon without one.
std::string fleet_text(const Json& health) {
    const Json* fleet = member(health, "fleet");
    // Empty text tells status_summary to leave the fleet line out.
    if (!fleet || !fleet->is_object()) return "";
    auto text_of = [&](const char* name) {
        auto value = string_member(*fleet, name);
        return value ? printable(*value) : std::string(kUnknown);
    };
    // Opens a quote around the name: name "a" with no etcd member gives "a", etcd unknown (the
    // name in quotes).
    std::string text(1, '"');
    text += text_of("name");
    text += "\", etcd ";
    text += text_of("etcd");
    if (auto pending = number_member(*fleet, "pending_requests"))
        text += format(", %.0f request(s) to add to its count", *pending);
    if (auto origin = string_member(health, "reading_origin"))
        text += ", last reading from the " + printable(*origin);
    if (const Json* error = member(*fleet, "last_error"); error && !error->is_null())
        text += "; etcd error: " + value_text(*error);
    return text;
}

}  // namespace

std::string duration_text(double seconds) {
    // NaN and infinities give "unknown"; anything under 60, negatives included, is shown to a
    // tenth of a second.
    if (!std::isfinite(seconds)) return kUnknown;
    if (seconds < 60.0) return format("%.1f s", seconds);
    // The smaller unit is truncated, not rounded: 125 gives "2 min 5 s", 3725 gives "1 h 2 min",
    // 90000 gives "1 d 1 h".
    double whole = std::floor(seconds);
    auto part = [](double value) { return std::to_string(static_cast<long long>(value)); };
    if (whole < 3600.0) return part(whole / 60) + " min " + part(std::fmod(whole, 60)) + " s";
    if (whole < 86400.0)
        return part(whole / 3600) + " h " + part(std::fmod(whole, 3600) / 60) + " min";
    if (whole < 1e12)
        return part(whole / 86400) + " d " + part(std::fmod(whole, 86400) / 3600) + " h";
    // From 1e12 s up, three significant figures with no unit split.
    return format("%.3g s", seconds);
}

std::string z_form(double epoch) {
    // Years 1970 to 9999 only: nothing else is a time the daemon serves.
    if (!(epoch >= 0.0 && epoch < 253402300800.0)) return "";
    // The whole second comes from the rounded microseconds, so 0.9999996 becomes 1000000 µs and
    // prints as second 1 with .000000; the lower bound of 0 keeps the remainder used as the
    // fraction non-negative.
    auto micros = static_cast<int64_t>(std::llround(epoch * 1e6));
    std::time_t whole = static_cast<std::time_t>(micros / 1'000'000);
    std::tm parts{};
    if (!gmtime_r(&whole, &parts)) return "";
    char buffer[48];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%06dZ",
                  parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour,
                  parts.tm_min, parts.tm_sec, static_cast<int>(micros % 1'000'000));
    return buffer;
}

// Lines come in a fixed order, each from one helper; the header names a version only when /status
// has one.
std::string status_summary(const Address& address, const Json& health, const Json& status) {
    std::optional<std::string> mode = mode_of(health, status);
    std::string text = "vornd at " + address_text(address);
    if (const Json* version = member(status, "version"))
        text += ", version " + value_text(*version);
    text += "\n";
    text += line("mode", mode ? printable(*mode) : kUnknown);
    text += line("last sync", last_sync_text(health, status));
    text += line("last error", last_error_text(health, status));
    text += line("holdover since", holdover_text(health, mode));
    text += line("slew remaining", slew_text(health));
    text += line("served floor", floor_text(health));
    text += line("vorn - UTC", vorn_minus_utc_text(health));
    text += line("quota", quota_text(health, status));
    text += line("quota period", period_text(status));
    text += line("poll interval", interval_text(health, status));
    text += line("next poll", next_poll_text(health, status));
    // The fleet line appears only for a daemon whose /health has a fleet object.
    if (std::string fleet = fleet_text(health); !fleet.empty()) text += line("fleet", fleet);
    return text;
}

}  // namespace vornctl
