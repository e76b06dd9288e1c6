// Grading the month's upstream requests against REQUESTS_LIMIT and rolling the counted month.
#include <algorithm>
#include <cstdio>
#include <limits>

#include <nlohmann/json.hpp>

#include "vornd/frame/timestamps.h"
#include "vornd/quota/quota.h"

namespace vornd {
namespace {

// The integer part of limit * fraction, multiplied in double precision. The product of a
// positive int64 and a fraction below 1 stays inside int64, so the cast is always defined.
int64_t threshold(int64_t limit, double fraction) {
    return static_cast<int64_t>(static_cast<double>(limit) * fraction);
}

}  // namespace

QuotaGrade quota_grade_for(int64_t used, int64_t limit) {
    if (limit <= 0) return QuotaGrade::unlimited;
    if (used >= limit) return QuotaGrade::exhausted;
    if (used >= threshold(limit, 0.95)) return QuotaGrade::critical;
    if (used >= threshold(limit, 0.8)) return QuotaGrade::warning;
    return QuotaGrade::ok;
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

bool is_month_start_text(const std::string& text) {
    int year = -1, month = 0;
    if (std::sscanf(text.c_str(), "%4d-%2d", &year, &month) != 2 || year < 0 || month < 1 ||
        month > 12)
        return false;
    char own[40];
    std::snprintf(own, sizeof own, "%04d-%02d-01T00:00:00+00:00", year, month);
    return text == own;
}

void remember_month_count_unlocked(MonthCount month) {
    std::vector<MonthCount>& others = _quota.other_months;
    std::erase_if(
        others, [&](const MonthCount& other) { return other.period_start == month.period_start; });
    others.insert(others.begin(), std::move(month));
    while (others.size() > kOtherMonthsKept) {
        // The month left longest ago goes, unless it is the latest month counted: a clock that
        // was behind and comes forward again must find that month's count, however many months
        // a hostile clock has visited since.
        auto latest = std::max_element(others.begin(), others.end(),
                                       [](const MonthCount& a, const MonthCount& b) {
                                           return a.period_start < b.period_start;
                                       });
        others.erase(latest == others.end() - 1 ? others.end() - 2 : others.end() - 1);
    }
}

void maybe_roll_usage_period_unlocked() {
    std::string current = current_period_start_iso();
    if (_quota.usage_period_start == current) return;
    // Every request counts in the month the clock is in when it is sent. The month left keeps
    // its count for the clock's return; a period of another text (another form, or absent) is
    // no month the daemon counted in, and is dropped.
    if (_quota.usage_period_start && is_month_start_text(*_quota.usage_period_start))
        remember_month_count_unlocked({*_quota.usage_period_start, _quota.requests_used});
    _quota.usage_period_start = current;

    std::vector<MonthCount>& others = _quota.other_months;
    auto resumed = std::find_if(others.begin(), others.end(), [&](const MonthCount& other) {
        return other.period_start == current;
    });
    if (resumed != others.end()) {
        // A month the clock has been in before resumes its own count, graded at once, so that
        // an exhausted month stays exhausted.
        _quota.requests_used = resumed->requests_used;
        others.erase(resumed);
        recompute_quota_status_unlocked();
        return;
    }
    // A new month: the roll leaves grading to the next recompute (with no limit the status reads
    // "ok" until then).
    _quota.requests_used = 0;
    _quota.quota_grade = QuotaGrade::ok;
    tell_quota_grade_unlocked(QuotaGrade::ok);
}

void recompute_quota_status_unlocked() {
    QuotaGrade grade = quota_grade_for(_quota.requests_used, config.REQUESTS_LIMIT);
    _quota.quota_grade = grade;
    tell_quota_grade_unlocked(grade);
}

bool quota_exhausted_unlocked() {
    return _quota.quota_grade == QuotaGrade::exhausted;
}

void set_requests_used_unlocked(int64_t count) {
    _quota.requests_used = count;
    recompute_quota_status_unlocked();
}

void mark_request_used_unlocked() {
    maybe_roll_usage_period_unlocked();
    // A hand-edited usage file can hold the largest count; the count then stays there rather
    // than wrapping round to a negative one.
    if (_quota.requests_used < std::numeric_limits<int64_t>::max()) ++_quota.requests_used;
    recompute_quota_status_unlocked();
}

}  // namespace vornd
