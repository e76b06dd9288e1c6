// The refresher: the background loop that fetches, then sleeps for an interval chosen from the
// outcome, the mode and client activity, and can be woken early by /now.
#include <algorithm>
#include <cstdio>
#include <thread>

#include "vornd/quota/quota.h"
#include "vornd/timekeeping/timekeeping.h"
#include "vornd/upstream/detail.h"
#include "vornd/upstream/upstream.h"

namespace vornd {
namespace {

// A cycle step (an upstream request with its saves) busy far beyond HTTP_TIMEOUT stops the
// watchdog's pings; the limit is set at start.
ProgressMark refresher_progress{"the refresher", 0.0};

// Waits for the next cycle; not busy meanwhile.
void wait_for_next_cycle(double seconds) {
    refresher_progress.busy_since.store(0.0);
    _wake_refresher.wait(seconds);
    refresher_progress.busy_since.store(monotonic_now());
}

}  // namespace

double choose_sleep_unlocked(bool ok, double t) {
    if (ok) return target_live_refresh_sec_unlocked(t);
    // In holdover the daemon retries at the fast pace, whatever the last attempt proposed.
    if (mode_unlocked(t) == "holdover") return config.HOLDOVER_RETRY_SEC;
    return _state.backoff;
}

void refresher() {
    refresher_progress.busy_since.store(monotonic_now());
    while (!_shutdown.load()) {
        bool exhausted = false;
        {
            std::lock_guard guard(_lock);
            maybe_roll_usage_period_unlocked();
            recompute_quota_status_unlocked();
            exhausted = _state.quota_exhausted;
        }
        // The mode and the quota also move with time: the log looks at them once per cycle.
        log_quota_change();
        log_mode_change();
        if (exhausted) {
            // Waiting out the quota: no fetch, last_error and backoff stay as they are.
            save_usage();
            _wake_refresher.clear();
            wait_for_next_cycle(config.IDLE_REFRESH_SEC);
            continue;
        }

        bool ok = fetch_once();
        log_quota_change();
        log_mode_change();
        double sleep = 0.0;
        {
            std::lock_guard guard(_lock);
            double t = monotonic_now();
            sleep = choose_sleep_unlocked(ok, t);
        }
        if (log_enabled(LogLevel::debug)) {
            char next[48];
            std::snprintf(next, sizeof next, ", next in %.1f s unless woken", sleep);
            log_event(LogLevel::debug,
                      std::string("upstream attempt ") + (ok ? "succeeded" : "failed") + next);
        }
        // Cleared just before the wait: a /now that came earlier in the cycle is forgotten.
        _wake_refresher.clear();
        wait_for_next_cycle(sleep);
    }
}

void start_refresher() {
    // A time-out of 0 or less is taken as the shortest one, as the client takes it.
    refresher_progress.limit_sec = 2 * std::max(config.HTTP_TIMEOUT, 0.0) + 10.0;
    watch_progress(&refresher_progress);
    // Detached: shutdown never waits for it, even in the middle of a request.
    std::thread(refresher).detach();
}

}  // namespace vornd
