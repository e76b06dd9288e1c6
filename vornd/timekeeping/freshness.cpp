// How fresh the daemon's time is, and how often it should poll.
#include <algorithm>

#include "vornd/timekeeping/timekeeping.h"

namespace vornd {

std::optional<double> last_ok_wall_age_sec_unlocked() {
    if (!_sync.last_ok_micros) return std::nullopt;
    return static_cast<double>(wall_now_micros() - *_sync.last_ok_micros) / 1e6;
}

std::optional<double> cache_age_sec_unlocked() {
    auto wall_age = last_ok_wall_age_sec_unlocked();
    if (!wall_age) return std::nullopt;
    // A wall clock stepped back must not make the age negative nor keep a failing daemon live:
    // the monotonic time since the success is a lower bound of the true age.
    if (_sync.last_ok_mono) return std::max(*wall_age, monotonic_now() - *_sync.last_ok_mono);
    return wall_age;
}

bool note_restored_last_ok_ahead_unlocked() {
    auto wall_age = last_ok_wall_age_sec_unlocked();
    _timekeeping.restored_last_ok_ahead = wall_age && *wall_age < -kLastOkAheadSec;
    return _timekeeping.restored_last_ok_ahead;
}

void note_restored_last_ok_unlocked(double startup_mono) {
    if (!_sync.last_ok.is_null() && !_sync.last_ok_mono) _sync.last_ok_mono = startup_mono;
}

bool client_recently_active_unlocked(double t) {
    if (!_timekeeping.last_client_hit_monotonic) return false;
    return t - *_timekeeping.last_client_hit_monotonic <= config.IDLE_AFTER_SEC;
}

bool note_client_hit_unlocked(double t) {
    bool was_active = client_recently_active_unlocked(t);
    _timekeeping.last_client_hit_monotonic = t;
    return was_active;
}

double target_live_refresh_sec_unlocked(double t) {
    return client_recently_active_unlocked(t) ? config.ACTIVE_REFRESH_SEC : config.IDLE_REFRESH_SEC;
}

Mode current_mode_unlocked(double t) {
    if (!_timekeeping.cache || !_timekeeping.anchor_vorn_epoch) return Mode::warming;
    if (_sync.last_ok.is_null()) return Mode::holdover;
    // A clock behind at start-up hides how long the daemon was down: no recent success is known.
    if (_timekeeping.restored_last_ok_ahead) return Mode::holdover;
    double threshold = target_live_refresh_sec_unlocked(t) * 1.5;
    auto age = cache_age_sec_unlocked();
    if (age && *age > threshold) return Mode::holdover;
    return Mode::live;
}

std::string_view mode_unlocked(double t) {
    return mode_name(current_mode_unlocked(t));
}

double poll_interval_sec_unlocked(double t) {
    return current_mode_unlocked(t) == Mode::holdover ? config.HOLDOVER_RETRY_SEC
                                                      : target_live_refresh_sec_unlocked(t);
}

}  // namespace vornd
