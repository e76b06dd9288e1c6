// The refresher: the background loop that fetches, then sleeps for an interval chosen from the
// outcome, the mode and client activity, and can be woken early by /now.
#include <algorithm>
#include <cstdio>
#include <optional>
#include <thread>

#include "vornd/fleet/fleet.h"
#include "vornd/quota/quota.h"
#include "vornd/timekeeping/timekeeping.h"
#include "vornd/upstream/detail.h"
#include "vornd/upstream/upstream.h"

namespace vornd {
namespace {

// A cycle step (an upstream request with its saves) busy far beyond HTTP_TIMEOUT stops the
// watchdog's pings; the limit is set at start.
ProgressMark refresher_progress{"the refresher", 0.0};

// The monotonic instant at which the last fetch attempt began; only the refresher touches it.
std::optional<double> last_attempt_mono;

// With the quota guard on, a wake that comes sooner than MIN_FETCH_INTERVAL_SEC after the last
// attempt began holds the next cycle back until then (or until the wait's own end, if sooner);
// further wakes meanwhile change nothing. Shutdown still ends the wait at once.
void wait_until_held_back(double until) {
    for (;;) {
        // Cleared before _shutdown is looked at: a shutdown after the look sets it again.
        _wake_refresher.clear();
        if (_shutdown.load()) return;
        double left = until - monotonic_now();
        if (!(left > 0)) return;
        _wake_refresher.wait(left);
    }
}

// Without a key an attempt sends nothing, so a wake from /now would lead to no request: the
// refresher keeps its own pace, and /now spends no system call on waking it.
bool wakes_can_lead_to_requests() {
    return api_key_present();
}

void hold_back_early_wake(double wait_end_mono) {
    if (!(config.MIN_FETCH_INTERVAL_SEC > 0) || !last_attempt_mono) return;
    double until = std::min(wait_end_mono, *last_attempt_mono + config.MIN_FETCH_INTERVAL_SEC);
    // Wakes meanwhile change nothing: /now's nudges are not heeded until the hold ends, when a
    // cycle follows anyway. Shutdown still sets the event and ends the wait.
    _wake_refresher.heeded.store(false);
    wait_until_held_back(until);
    _wake_refresher.heeded.store(wakes_can_lead_to_requests());
}

// With shared readings, a wake while the reading here is still current can lead to no fetch:
// the wait goes on, reading nothing from etcd, until the reading runs out (or the wait's own
// end, if sooner). A client that turns the poll interval shorter shortens it at once.
void hold_back_while_reading_current(double wait_end_mono) {
    for (;;) {
        _wake_refresher.clear();
        if (_shutdown.load()) return;
        std::optional<double> current_for = shared_reading_current_for_sec();
        if (!current_for || !(*current_for > 0)) return;
        double left = std::min(wait_end_mono - monotonic_now(), *current_for);
        if (!(left > 0)) return;
        _wake_refresher.wait(left);
    }
}

// Waits for the next cycle; not busy meanwhile. In a fleet, requests sent while etcd was away
// are added to the fleet's counter as soon as it answers, not only at the next cycle, which
// can be an idle interval away: the other daemons' counts rest on them.
void wait_for_next_cycle(double seconds) {
    refresher_progress.busy_since.store(0.0);
    double wait_end = monotonic_now() + seconds;
    bool woken = false;
    double settle_every = std::max(config.HOLDOVER_RETRY_SEC, 1.0);
    while (!woken && fleet_unsettled()) {
        double left = wait_end - monotonic_now();
        if (!(left > 0)) break;
        woken = _wake_refresher.wait(std::min(left, settle_every));
        if (woken || _shutdown.load()) break;
        refresher_progress.busy_since.store(monotonic_now());
        if (fleet_sync()) save_usage();
        refresher_progress.busy_since.store(0.0);
    }
    if (!woken) woken = _wake_refresher.wait(wait_end - monotonic_now());
    if (woken) {
        hold_back_early_wake(wait_end);
        hold_back_while_reading_current(wait_end);
    }
    refresher_progress.busy_since.store(monotonic_now());
}

}  // namespace

double choose_sleep_unlocked(bool ok, double t) {
    if (ok) return target_live_refresh_sec_unlocked(t);
    // In holdover the daemon retries at the fast pace, whatever the last attempt proposed.
    if (current_mode_unlocked(t) == Mode::holdover) return config.HOLDOVER_RETRY_SEC;
    return _sync.backoff;
}

void refresher() {
    refresher_progress.busy_since.store(monotonic_now());
    last_attempt_mono.reset();
    _wake_refresher.heeded.store(wakes_can_lead_to_requests());
    while (!_shutdown.load()) {
        // The fleet's count may have moved on, and requests sent while etcd was away are added
        // to it as soon as it answers. With shared readings the look for the reading reads the
        // count as well, so a cycle that is to look reads it only there.
        auto quota_exhausted = [] {
            std::lock_guard guard(_lock);
            maybe_roll_usage_period_unlocked();
            recompute_quota_status_unlocked();
            return quota_exhausted_unlocked();
        };
        if (!fleet_shares_readings() || fleet_unsettled() || quota_exhausted()) {
            if (fleet_sync()) save_usage();
        }
        bool exhausted = quota_exhausted();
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

        last_attempt_mono = monotonic_now();
        bool ok = fetch_once();
        log_quota_change();
        log_mode_change();
        double sleep = 0.0;
        {
            std::lock_guard guard(_lock);
            double t = monotonic_now();
            sleep = choose_sleep_unlocked(ok, t);
        }
        // A shared reading installed part-way through its life is due again when it runs out,
        // not a whole interval later.
        if (ok) {
            if (std::optional<double> current_for = shared_reading_current_for_sec())
                sleep = std::min(sleep, std::max(*current_for, kSharedReadingDueSec));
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
    // A fleet's cycle adds etcd exchanges of up to 2 s per endpoint each, and a wait for the
    // reading of the daemon whose turn it is.
    if (fleet_enabled()) refresher_progress.limit_sec += 60.0;
    watch_progress(&refresher_progress);
    // Detached: shutdown never waits for it, even in the middle of a request.
    std::thread(refresher).detach();
}

}  // namespace vornd
