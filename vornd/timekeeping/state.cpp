// Time keeping's records of state and their reset.
#include "vornd/timekeeping/timekeeping.h"

namespace vornd {

Reading::Reading(Json object) : value(std::move(object)), text(json_text(value)) {}

TimekeepingState _timekeeping;
SyncState _sync;

void reset_timekeeping_unlocked() {
    _timekeeping = TimekeepingState{};
    _sync = SyncState{};
    _sync.backoff = config.ACTIVE_REFRESH_SEC;
}

std::string_view origin_name(ReadingOrigin origin) {
    return origin == ReadingOrigin::fleet ? "fleet" : "upstream";
}

void set_last_ok_unlocked(Json text) {
    _sync.last_ok = std::move(text);
    _sync.last_ok_micros.reset();
    if (!_sync.last_ok.is_string()) return;
    const std::string& last_ok = _sync.last_ok.get_ref<const std::string&>();
    if (last_ok.empty()) return;
    std::string ignored;
    auto instant = parse_iso_instant(last_ok, &ignored);
    // A text without an offset names no definite instant, so it gives no age.
    if (instant && instant->had_offset) _sync.last_ok_micros = instant->micros;
}

void record_error(std::string text) {
    std::lock_guard guard(_lock);
    record_error_unlocked(std::move(text));
}

void record_error_unlocked(std::string text) {
    _sync.last_error = scrubbed_error_text(std::move(text));
}

void record_success_unlocked(double t, ReadingOrigin origin) {
    set_last_ok_unlocked(utcnow_iso());
    _sync.last_ok_mono = t;
    _sync.last_error = nullptr;
    _sync.backoff = target_live_refresh_sec_unlocked(t);
    _sync.reading_origin = origin;
}

void record_failure_unlocked(std::string text) {
    record_error_unlocked(std::move(text));
    _sync.backoff = config.HOLDOVER_RETRY_SEC;
}

void propose_backoff_unlocked(double seconds) {
    _sync.backoff = seconds;
}

void note_quota_grade_unlocked(QuotaGrade grade) {
    if (grade == _timekeeping.page_quota_grade) return;
    _timekeeping.page_quota_grade = grade;
    publish_model_page_unlocked(monotonic_now());
}

namespace {
const StateReset kReset{reset_timekeeping_unlocked};
// The page shows the quota's grade, and the usage file's errors are the last error.
const QuotaListener kQuotaListener{note_quota_grade_unlocked, record_error_unlocked};
}  // namespace

}  // namespace vornd
