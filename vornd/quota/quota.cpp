// Grading the month's upstream requests against REQUESTS_LIMIT and rolling the counted month.
#include "vornd/quota/quota.h"

#include <limits>
#include <string>

#include "vornd/timekeeping/timekeeping.h"

namespace vornd {
namespace {

// The integer part of limit * fraction, multiplied in double precision. The product of a
// positive int64 and a fraction below 1 stays inside int64, so the cast is always defined.
int64_t threshold(int64_t limit, double fraction) {
    return static_cast<int64_t>(static_cast<double>(limit) * fraction);
}

// The exact month-start text the daemon writes: YYYY-MM-01T00:00:00+00:00. Texts of this one
// form compare as their months do.
bool is_month_start_text(const std::string& text) {
    static constexpr std::string_view kShape = "dddd-dd-01T00:00:00+00:00";
    if (text.size() != kShape.size()) return false;
    for (size_t i = 0; i < kShape.size(); ++i) {
        bool ok = kShape[i] == 'd' ? (text[i] >= '0' && text[i] <= '9') : text[i] == kShape[i];
        if (!ok) return false;
    }
    int month = (text[5] - '0') * 10 + (text[6] - '0');
    return month >= 1 && month <= 12;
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

void maybe_roll_usage_period_unlocked() {
    std::string current = current_period_start_iso();
    if (_state.usage_period_start == current) return;
    // The period only moves forward: a wall clock stepped back into an earlier month keeps
    // counting in the later one, so stepping back and forth can't reset the count.
    if (_state.usage_period_start && is_month_start_text(*_state.usage_period_start) &&
        current < *_state.usage_period_start)
        return;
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
