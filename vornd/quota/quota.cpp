// Grading the month's upstream requests against REQUESTS_LIMIT and rolling the counted month.
#include <cstdio>

#include "vornd/quota/quota.h"

#include <limits>

#include "vornd/timekeeping/timekeeping.h"

namespace vornd {
namespace {

// The integer part of limit * fraction, multiplied in double precision. The product of a
// positive int64 and a fraction below 1 stays inside int64, so the cast is always defined.
int64_t threshold(int64_t limit, double fraction) {
    return static_cast<int64_t>(static_cast<double>(limit) * fraction);
}

}  // namespace

std::string_view quota_status_for(int64_t used, int64_t limit) {
    if (limit <= 0) return "unlimited";
    if (used >= limit) return "exhausted";
    if (used >= threshold(limit, 0.95)) return "critical";
    if (used >= threshold(limit, 0.8)) return "warning";
    return "ok";
}

Json requests_limit_json() {
    if (config.REQUESTS_LIMIT > 0) return Json(config.REQUESTS_LIMIT);
    return Json(nullptr);
}

std::string month_start_after(const std::string& month_start) {
    int year = 0, month = 0;
    if (std::sscanf(month_start.c_str(), "%4d-%2d", &year, &month) != 2 || month < 1 || month > 12)
        return "";
    if (++month > 12) {
        month = 1;
        ++year;
    }
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02d-01T00:00:00+00:00", year % 10000, month % 100);
    return text;
}

void maybe_roll_usage_period_unlocked() {
    std::string current = current_period_start_iso();
    // Month-start texts of the daemon's own form compare as their months do.
    if (!_state.usage_period_seen || *_state.usage_period_seen < current)
        _state.usage_period_seen = current;
    if (_state.usage_period_start == current) return;
    // The period only moves forward: once this process's clock has been in the counted month,
    // a wall clock stepped back into an earlier one keeps counting in it, so stepping back and
    // forth across a month boundary can't reset the count. A period read from the file that
    // the clock has never reached (a later month, or a text of another form) rolls as ever.
    if (_state.usage_period_start == _state.usage_period_seen) return;
    // The roll leaves grading to the next recompute: with no limit the status reads "ok" until
    // then.
    _state.usage_period_start = std::move(current);
    _state.requests_used = 0;
    _state.quota_status = "ok";
    _state.quota_exhausted = false;
}

void recompute_quota_status_unlocked() {
    std::string_view status = quota_status_for(_state.requests_used, config.REQUESTS_LIMIT);
    _state.quota_status = std::string(status);
    _state.quota_exhausted = status == "exhausted";
}

void mark_request_used_unlocked() {
    maybe_roll_usage_period_unlocked();
    // A hand-edited usage file can hold the largest count; the count then stays there rather
    // than wrapping round to a negative one.
    if (_state.requests_used < std::numeric_limits<int64_t>::max()) ++_state.requests_used;
    recompute_quota_status_unlocked();
}

}  // namespace vornd
