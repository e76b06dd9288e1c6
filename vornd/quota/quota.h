// Request quota: upstream requests counted per calendar month in UTC, graded against
// REQUESTS_LIMIT, and kept across restarts in the usage file. Operations named *_unlocked need
// _lock held by the caller.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vornd/frame/frame.h"

namespace vornd {

// A month's count of upstream requests, kept while the wall clock is in another month.
struct MonthCount {
    std::string period_start;  // month-start text of the daemon's own form
    int64_t requests_used = 0;
};

// The month's count and its grade. Only vornd/quota writes it; the fleet hands it the fleet's
// count through set_requests_used_unlocked. Every member starts as a fresh daemon has it.
struct QuotaState {
    std::optional<std::string> usage_period_start;  // month-start text of the counted period
    // The counts of other months, so that a wall clock stepped into another month and back
    // resumes each month's own count: the months most recently left first, at most
    // kOtherMonthsKept, the latest month counted always among them. Not persisted, except the
    // months later than the counted one (the usage file's "later_periods").
    std::vector<MonthCount> other_months;
    int64_t requests_used = 0;  // upstream requests counted in the period
    QuotaGrade quota_grade = QuotaGrade::ok;
    // What the log last told, so that each change is told once; not persisted. None until
    // start-up tells the first.
    std::optional<QuotaGrade> told_quota_grade;
    std::optional<std::string> told_period_start;
};
extern QuotaState _quota;  // guarded by _lock
// Puts the record back to a fresh daemon's (reset_state_unlocked runs it).
void reset_quota_unlocked();

// The grade of used requests against limit.
QuotaGrade quota_grade_for(int64_t used, int64_t limit);
// REQUESTS_LIMIT when above 0, else null, as files and answers show it.
Json requests_limit_json();

// The month-start text of the month after the one month_start names; "" for another text.
std::string month_start_after(const std::string& month_start);
// True for a month-start text of the daemon's own form ("2026-12-01T00:00:00+00:00"); such
// texts compare as their months do.
bool is_month_start_text(const std::string& text);

// How many months besides the counted one the daemon remembers the count of.
inline constexpr size_t kOtherMonthsKept = 12;
// Keeps month's count among the other months, as the one most recently left.
void remember_month_count_unlocked(MonthCount month);
// When the UTC month differs from the counted one: the counted month's count is remembered, and
// the clock's month becomes the period, with the count it had when the clock last left it
// (graded at once), or as a new period (count 0, status "ok", graded at the next recompute).
void maybe_roll_usage_period_unlocked();
// Sets quota_grade from requests_used and REQUESTS_LIMIT.
void recompute_quota_status_unlocked();
// True when the grade says the month's quota is used up.
bool quota_exhausted_unlocked();
// Counts one upstream request in the current period.
void mark_request_used_unlocked();
// Fleet mode: the period's count becomes count (the fleet's, with this daemon's pending
// requests), graded at once.
void set_requests_used_unlocked(int64_t count);

// What the log tells of the quota (quota_log.cpp).
// "quota warning: 800 of 1000 requests used in the period from <period_start>", and for
// "exhausted" when the next request can go out.
std::string quota_text(QuotaGrade grade, int64_t used, int64_t limit,
                       const std::optional<std::string>& period_start);
struct QuotaLogLine {
    LogLevel level;
    std::string text;
};
// Compares the period and the grade with those the log last told: the lines for a new period
// and a new grade, each once. The first call (start-up) only remembers.
std::vector<QuotaLogLine> note_quota_change_unlocked();
// Logs what note_quota_change_unlocked finds (takes _lock; writes after releasing it).
void log_quota_change();

// Members of the usage file that a layer above keeps in its own record (fleet mode's pending
// requests): that layer hands them over with one static UsageFileMembers beside its record.
// write adds them after the quota's own members; load takes them from a loaded file's object
// (only one that loaded as a whole). Both run under _lock.
struct UsageFileMembers {
    UsageFileMembers(void (*write_unlocked)(JsonObjectText& out),
                     void (*load_unlocked)(const Json& file));
};

// Writes the usage file; a failure is recorded in last_error.
void save_usage();
// Restores the count from the usage file at start-up; a failure is recorded in last_error.
void load_usage();

}  // namespace vornd
