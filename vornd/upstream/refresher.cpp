// The refresher: the background loop that fetches, then sleeps for an interval chosen from the
// outcome, the mode and client activity, and can be woken early by /now.
#include <thread>

#include "vornd/quota/quota.h"
#include "vornd/timekeeping/timekeeping.h"
#include "vornd/upstream/upstream.h"

namespace vornd {

double choose_sleep_unlocked(bool ok, double t) {
    if (ok) return target_live_refresh_sec_unlocked(t);
    // In holdover the daemon retries at the fast pace, whatever the last attempt proposed.
    if (mode_unlocked(t) == "holdover") return config.HOLDOVER_RETRY_SEC;
    return _state.backoff;
}

void refresher() {
    while (!_shutdown.load()) {
        bool exhausted = false;
        {
            std::lock_guard guard(_lock);
            maybe_roll_usage_period_unlocked();
            recompute_quota_status_unlocked();
            exhausted = _state.quota_exhausted;
        }
        if (exhausted) {
            // Waiting out the quota: no fetch, last_error and backoff stay as they are.
            save_usage();
            _wake_refresher.clear();
            _wake_refresher.wait(config.IDLE_REFRESH_SEC);
            continue;
        }

        bool ok = fetch_once();
        double sleep = 0.0;
        {
            std::lock_guard guard(_lock);
            double t = monotonic_now();
            sleep = choose_sleep_unlocked(ok, t);
        }
        // Cleared just before the wait: a /now that came earlier in the cycle is forgotten.
        _wake_refresher.clear();
        _wake_refresher.wait(sleep);
    }
}

void start_refresher() {
    // Detached: shutdown never waits for it, even in the middle of a request.
    std::thread(refresher).detach();
}

}  // namespace vornd
