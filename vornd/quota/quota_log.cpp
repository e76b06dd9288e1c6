// What the log tells of the quota: each change of grade and each new period, once.
#include "vornd/quota/quota.h"

namespace vornd {
namespace {

// Exhausted logs as an error, warning and critical as warnings, and any other grade (ok,
// unlimited) as info.
LogLevel grade_level(QuotaGrade grade) {
    if (grade == QuotaGrade::exhausted) return LogLevel::error;
    if (grade == QuotaGrade::warning || grade == QuotaGrade::critical) return LogLevel::warning;
    return LogLevel::info;
}

// With no limit (0 or below) only the count shows, as "5 requests used"; otherwise it reads "800
// of 1000 requests used".
std::string count_text(int64_t used, int64_t limit) {
    if (limit <= 0) return std::to_string(used) + " requests used";
    return std::to_string(used) + " of " + std::to_string(limit) + " requests used";
}

}  // namespace

std::string quota_text(QuotaGrade grade, int64_t used, int64_t limit,
                       const std::optional<std::string>& period_start) {
    std::string text = "quota " + std::string(grade_name(grade)) + ": " + count_text(used, limit);
    if (period_start) text += " in the period from " + *period_start;
    // The end named is the next month's start: a period from "2026-12-01T00:00:00+00:00" gives
    // "2027-01-01T00:00:00+00:00"; a period start of another form gives "" and the wording "the
    // period ends".
    if (grade == QuotaGrade::exhausted) {
        std::string end = period_start ? month_start_after(*period_start) : "";
        text += "; no upstream request until " + (end.empty() ? "the period ends" : end);
    }
    return text;
}

std::vector<QuotaLogLine> note_quota_change_unlocked() {
    std::vector<QuotaLogLine> lines;
    // told_quota_grade is empty only before the first call, which records the state without lines,
    // so start-up is not told as a change.
    bool first = !_quota.told_quota_grade;
    if (!first && _quota.usage_period_start != _quota.told_period_start) {
        lines.push_back(
            {LogLevel::info, "new usage period from " +
                                 _quota.usage_period_start.value_or("(unknown)") + ": " +
                                 count_text(_quota.requests_used, config.REQUESTS_LIMIT)});
    }
    // Without a limit there is no grade to tell (a roll reads "ok" until graded).
    bool graded = config.REQUESTS_LIMIT > 0;
    if (!first && graded && _quota.quota_grade != _quota.told_quota_grade) {
        lines.push_back({grade_level(_quota.quota_grade),
                         quota_text(_quota.quota_grade, _quota.requests_used, config.REQUESTS_LIMIT,
                                    _quota.usage_period_start)});
    }
    // Both are recorded whether or not a line was made, so each change is told at most once.
    _quota.told_period_start = _quota.usage_period_start;
    _quota.told_quota_grade = _quota.quota_grade;
    return lines;
}

void log_quota_change() {
    std::vector<QuotaLogLine> lines;
    {
        // Lines are built under _lock and logged only after it is released.
        std::lock_guard guard(_lock);
        lines = note_quota_change_unlocked();
    }
    for (const QuotaLogLine& line : lines) log_event(line.level, line.text);
}

}  // namespace vornd
