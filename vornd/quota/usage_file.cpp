// The usage file: the month's request count kept across restarts.
#include <algorithm>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "vornd/quota/quota.h"

namespace vornd {
namespace {

// The members another layer keeps in the file (UsageFileMembers); none until it registers them.
void (*write_members_unlocked)(JsonObjectText& out) = nullptr;
void (*load_members_unlocked)(const Json& file) = nullptr;

// Save failures of the usage file, told as a run.
LoggedFailureRun usage_save_failures{"usage save", LogLevel::error, {}, {}};

// requests_used as the file holds it: an integer as is, a float cut toward zero, a text holding
// a decimal integer; anything else (null, true or false, an array, an object) can't be a count.
std::optional<int64_t> count_from_json(const Json& value, std::string* error) {
    switch (value.type()) {
        case Json::value_t::number_integer:
            return value.get<int64_t>();
        case Json::value_t::number_unsigned: {
            uint64_t count = value.get<uint64_t>();
            if (count <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
                return static_cast<int64_t>(count);
            *error = "requests_used is too large: " + value.dump();
            return std::nullopt;
        }
        case Json::value_t::number_float: {
            double whole = std::trunc(value.get<double>());
            // -2^63 and 2^63 are exact doubles; everything in [-2^63, 2^63) fits in int64.
            if (std::isfinite(whole) && whole >= -9223372036854775808.0 &&
                whole < 9223372036854775808.0)
                return static_cast<int64_t>(whole);
            *error = "requests_used is not a usable number: " + value.dump();
            return std::nullopt;
        }
        case Json::value_t::string:
            if (auto count = parse_int_setting(value.get_ref<const std::string&>())) return count;
            *error = "requests_used is not a decimal integer: " + json_text(value);
            return std::nullopt;
        default:
            *error = "requests_used is not a number: " + json_text(value);
            return std::nullopt;
    }
}

// The failure path of loading: the current month from a count of 0, without grading.
void fail_usage_load(const std::string& description) {
    {
        std::lock_guard guard(_lock);
        maybe_roll_usage_period_unlocked();
        tell_quota_error_unlocked("usage_load_error: " + description);
    }
    // Read once, at start-up: a failed load is one line.
    log_event(LogLevel::error,
              "usage load failed, counting from 0: " + config.USAGE_FILE + ": " + description);
}

// The remembered months later than the counted one, earliest first, as
// [{"period_start": ..., "requests_used": ...}]; null when there are none. A wall clock stepped
// back over a month's end counts in the earlier month, and a restart then must not forget what
// the later month (perhaps the true one) has used.
Json later_periods_unlocked() {
    std::vector<MonthCount> later;
    for (const MonthCount& other : _quota.other_months)
        if (!_quota.usage_period_start || other.period_start > *_quota.usage_period_start)
            later.push_back(other);
    if (later.empty()) return Json();
    std::sort(later.begin(), later.end(), [](const MonthCount& a, const MonthCount& b) {
        return a.period_start < b.period_start;
    });
    Json periods = Json::array();
    for (const MonthCount& month : later)
        periods.push_back(
            {{"period_start", month.period_start}, {"requests_used", month.requests_used}});
    return periods;
}

// The later months' counts from a file's "later_periods": each entry that names a month of the
// daemon's own form with a count of 0 or more, up to the number of months kept. Entries that
// can't be read are left out (the file's own period and count still hold) and told once.
std::vector<MonthCount> later_periods_from_json(const Json& file) {
    std::vector<MonthCount> months;
    auto it = file.find("later_periods");
    if (it == file.end() || it->is_null()) return months;
    bool skipped = !it->is_array();
    if (it->is_array()) {
        for (const Json& entry : *it) {
            if (months.size() == kOtherMonthsKept) break;
            auto period = entry.find("period_start");
            auto used = entry.find("requests_used");
            if (period == entry.end() || used == entry.end() || !period->is_string() ||
                !is_month_start_text(period->get<std::string>()) || !used->is_number_integer() ||
                used->get<int64_t>() < 0) {
                skipped = true;
                continue;
            }
            months.push_back({period->get<std::string>(), used->get<int64_t>()});
        }
    }
    if (skipped)
        log_event(LogLevel::warning,
                  "usage file: later_periods holds entries that are no "
                  "month's count; they are left out: " +
                      config.USAGE_FILE);
    return months;
}

// The usage file's four members, in their order, in the file text form, and the later months'
// counts when the clock has counted in a later month than its own.
std::string usage_file_text_unlocked() {
    JsonObjectText out;
    out.add_optional_text("period_start", _quota.usage_period_start);
    out.add_integer("requests_used", _quota.requests_used);
    out.add_value("requests_limit", requests_limit_json());
    out.add_text("quota_status", grade_name(_quota.quota_grade));
    if (Json later = later_periods_unlocked(); !later.is_null())
        out.add_value("later_periods", later);
    if (write_members_unlocked) write_members_unlocked(out);
    return out.finish();
}

}  // namespace

UsageFileMembers::UsageFileMembers(void (*write_unlocked)(JsonObjectText& out),
                                   void (*load_unlocked)(const Json& file)) {
    write_members_unlocked = write_unlocked;
    load_members_unlocked = load_unlocked;
}

void save_usage() {
    std::string text;
    {
        std::lock_guard guard(_lock);
        text = usage_file_text_unlocked();
    }
    std::string error;
    bool saved;
    {
        FileSaveGuard saving;
        saved = replace_file(config.USAGE_FILE, text, Durability::power_cut, &error);
    }
    count_usage_save(saved);
    if (!saved) {
        {
            std::lock_guard guard(_lock);
            tell_quota_error_unlocked("usage_save_error: " + error);
        }
        log_failure(usage_save_failures, error);
    } else {
        log_recovery(usage_save_failures);
    }
}

void load_usage() {
    OwnFileRead file = read_own_file(config.USAGE_FILE, kMaxFileBytes);
    if (!file.present) {
        // No file yet: the first save creates it.
        std::lock_guard guard(_lock);
        maybe_roll_usage_period_unlocked();
        return;
    }

    std::string error;
    if (!file.content) return fail_usage_load(file.error);
    std::optional<Json> parsed = parse_json(*file.content, &error);
    if (!parsed) return fail_usage_load(error);
    if (!parsed->is_object()) return fail_usage_load("usage file is not a JSON object");

    // Any period_start other than the current month's exact text starts a new period, so a
    // value that is not text is kept as absent.
    std::optional<std::string> period_start;
    if (auto it = parsed->find("period_start"); it != parsed->end() && it->is_string())
        period_start = it->get<std::string>();
    int64_t requests_used = 0;
    if (auto it = parsed->find("requests_used"); it != parsed->end()) {
        std::optional<int64_t> count = count_from_json(*it, &error);
        if (!count) return fail_usage_load(error);
        // The daemon never writes a count below 0, and one would lift the limit by as much.
        if (*count < 0)
            return fail_usage_load("requests_used is negative: " + std::to_string(*count));
        requests_used = *count;
    }

    std::vector<MonthCount> later_periods = later_periods_from_json(*parsed);

    std::lock_guard guard(_lock);
    if (load_members_unlocked) load_members_unlocked(*parsed);
    // The file's period and count mean that month's count. A month other than the clock's starts
    // the clock's month (from the count it had, when the file carries one for it) and waits,
    // remembered, for the clock to come to it: a file of a later month is no reason to count
    // this month's requests there.
    for (MonthCount& month : later_periods)
        if (month.period_start != period_start) remember_month_count_unlocked(std::move(month));
    _quota.usage_period_start = std::move(period_start);
    _quota.requests_used = requests_used;
    maybe_roll_usage_period_unlocked();
    recompute_quota_status_unlocked();
}

}  // namespace vornd
