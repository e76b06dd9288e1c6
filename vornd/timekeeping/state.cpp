// Time keeping's records of state and their reset.
#include "vornd/timekeeping/timekeeping.h"

namespace vornd {

TimekeepingState _timekeeping;
SyncState _sync;

void reset_timekeeping_unlocked() {
    _timekeeping = TimekeepingState{};
    _sync = SyncState{};
    _sync.backoff = config.ACTIVE_REFRESH_SEC;
}

void record_error(std::string text) {
    std::lock_guard guard(_lock);
    _sync.last_error = scrubbed_error_text(std::move(text));
}

void note_quota_grade_unlocked(QuotaGrade grade) {
    if (grade == _timekeeping.page_quota_grade) return;
    _timekeeping.page_quota_grade = grade;
    publish_model_page_unlocked(monotonic_now());
}

namespace {
const StateReset kReset{reset_timekeeping_unlocked};
}  // namespace

}  // namespace vornd
