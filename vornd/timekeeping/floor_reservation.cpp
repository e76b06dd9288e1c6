// The reserved floor: a vorn time saved durably ahead of what the daemon serves, so that a
// restart resumes at or above every time a page reader could have computed, and /now answers
// below it go out without a save of their own.
//
// The order is what makes it hold: the served time of the model a lead ahead is reserved, the
// synced copy that holds it is written (file and folder synced), and only then does the page's
// limit move on. A save that fails leaves the limit where it was, and readers reach "expired".
#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "vornd/frame/settings.h"
#include "vornd/timekeeping/detail.h"

namespace vornd {
namespace {

// Above the served time at the limit, so that a reader's arithmetic, which rounds as the
// daemon's does, can't come out a hair above the floor.
constexpr double kFloorMarginSec = 1e-6;
// The room left between the served time at the page's limit, by the daemon's doubles, and the
// saved floor, for a reader's arithmetic, which works in nanoseconds and rounds otherwise (a
// double near 2e9 is 238 ns wide).
constexpr double kReaderRoundingSec = kFloorMarginSec / 2;
// A monotonic instant before any clock reading: a limit there gives every reader "expired".
constexpr double kBeforeAnyClock = -1e6;
// After a failed save, the next try waits this long at least, whoever asks.
constexpr double kRetryPauseSec = 0.25;
// A renewal busy longer than this stops the watchdog's pings.
constexpr double kStuckRenewalSec = 10.0;

// A reserve or a reservation shorter than kShortestReserveSec counts as that long: renewals come
// every half of it, and each one is a synced save.
double page_reserve_sec() {
    return std::max(config.SHM_RESERVE_SEC, kShortestReserveSec);
}

bool answers_reserved() {
    return config.FLOOR_RESERVATION_SEC && *config.FLOOR_RESERVATION_SEC > 0.0;
}

double answer_reservation_sec() {
    return std::max(*config.FLOOR_RESERVATION_SEC, kShortestReserveSec);
}

struct Keeper {
    std::mutex mutex;
    std::condition_variable changed;
    bool requested = false;
    bool running = false;
    bool stop = false;
    ProgressMark progress{"the floor reservation", kStuckRenewalSec};
};

// Never destroyed: its thread may be waiting on it while the process ends.
Keeper& keeper() {
    static Keeper* instance = [] {
        auto* k = new Keeper;
        watch_progress(&k->progress);  // idle, and so never stuck, until it renews
        return k;
    }();
    return *instance;
}

void keeper_loop(Keeper* k) {
    // With the page, renewals come every half of the reserve; without it, only when asked.
    double period = config.SHM_FILE ? page_reserve_sec() / 2 : 3.15e7;
    bool last_saved = true;
    std::unique_lock guard(k->mutex);
    for (;;) {
        if (!last_saved)
            timed_wait(k->changed, guard, std::min(period, kRetryPauseSec),
                       [k] { return k->stop; });
        timed_wait(k->changed, guard, period, [k] { return k->requested || k->stop; });
        if (k->stop) break;
        k->requested = false;
        guard.unlock();
        k->progress.busy_since.store(monotonic_now());
        last_saved = renew_floor_reservation();
        k->progress.busy_since.store(0.0);
        guard.lock();
    }
    k->running = false;
    guard.unlock();
    k->changed.notify_all();
}

// The served time at t, or nullopt without a model.
std::optional<double> served_vorn_unlocked(double t) {
    if (!_timekeeping.cache) return std::nullopt;
    auto served = served_epochs_unlocked(t);
    if (!served) return std::nullopt;
    return served->vorn;
}

}  // namespace

bool floor_reservation_enabled() {
    return config.SHM_FILE.has_value() || answers_reserved();
}

double reservation_lead_sec() {
    double lead = config.SHM_FILE ? page_reserve_sec() : 0.0;
    if (answers_reserved()) lead = std::max(lead, answer_reservation_sec());
    return lead;
}

std::optional<double> floor_reserved_for_answers_unlocked() {
    if (!answers_reserved()) return std::nullopt;
    return _timekeeping.reserved_floor_saved_epoch;
}

void note_answer_against_reservation_unlocked(double vorn) {
    if (!answers_reserved()) return;
    const auto& saved = _timekeeping.reserved_floor_saved_epoch;
    if (!saved || *saved - vorn < answer_reservation_sec() / 2) request_floor_renewal();
}

double page_valid_until_unlocked(double t) {
    const auto& saved = _timekeeping.reserved_floor_saved_epoch;
    const auto& target = _timekeeping.page_valid_target_mono;
    if (!saved || !target) {
        // A first model (the first reading after a start in warming): reserve for it now.
        if (served_vorn_unlocked(t)) request_floor_renewal();
        return t;
    }
    // Whether a reader's time at instant at lies below the saved floor: the daemon's doubles
    // with room for the reader's nanoseconds, which round otherwise.
    auto covered = [&](double at) {
        auto served = served_vorn_unlocked(at);
        return !served || *served + kReaderRoundingSec <= *saved;
    };
    double limit = *target;
    if (covered(limit)) return limit;
    // The model moved past the reserved floor (a reading stepped or slewed it forward): the
    // page holds only as far as the floor reaches, until a renewal reserves more. A reader may
    // take these members with a clock read before t (held up between the clock and the page),
    // so the limit comes back below t too when the floor does not reach t: such a reader gets
    // "expired" until the renewal, not a time a restart could undercut.
    request_floor_renewal();
    double low = std::min(t, limit), high = limit;
    if (!covered(low)) {
        high = low;
        low = kBeforeAnyClock;
        if (!covered(low)) return low;
    }
    // The served time never decreases with t: halve the way to the last instant covered.
    for (int i = 0; i < 100 && high - low > 1e-9; ++i) {
        double middle = low + (high - low) / 2;
        if (covered(middle))
            low = middle;
        else
            high = middle;
    }
    return low;
}

bool renew_floor_reservation() {
    double t = 0.0;
    double wanted = 0.0;
    {
        std::lock_guard guard(_lock);
        t = monotonic_now();
        auto ahead = served_vorn_unlocked(t + reservation_lead_sec());
        if (!ahead) {
            publish_model_page_unlocked(t);  // warming: nothing to reserve yet
            return true;
        }
        wanted = clamp_epoch_to_range(
            std::max(*ahead + kFloorMarginSec, _timekeeping.reserved_floor_epoch.value_or(*ahead)));
        // Every snapshot from here on holds it, the synced one below included.
        _timekeeping.reserved_floor_epoch = wanted;
    }
    bool saved = write_synced_cache_copy();
    std::lock_guard guard(_lock);
    if (saved) {
        _timekeeping.reserved_floor_saved_epoch =
            std::max(wanted, _timekeeping.reserved_floor_saved_epoch.value_or(wanted));
        if (config.SHM_FILE) _timekeeping.page_valid_target_mono = t + page_reserve_sec();
    }
    publish_model_page_unlocked(monotonic_now());
    return saved;
}

void request_floor_renewal() {
    Keeper& k = keeper();
    {
        std::lock_guard guard(k.mutex);
        if (k.requested) return;
        k.requested = true;
    }
    k.changed.notify_all();
}

void start_floor_reservation() {
    if (!floor_reservation_enabled()) return;
    renew_floor_reservation();
    Keeper& k = keeper();
    std::lock_guard guard(k.mutex);
    if (k.running) return;
    k.running = true;
    k.stop = false;
    k.requested = false;
    std::thread(keeper_loop, &k).detach();
}

void stop_floor_reservation() {
    Keeper& k = keeper();
    std::unique_lock guard(k.mutex);
    k.stop = true;
    k.changed.notify_all();
    k.changed.wait(guard, [&k] { return !k.running; });
    k.stop = false;
    k.requested = false;
}

}  // namespace vornd
