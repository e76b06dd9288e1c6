// Fleet mode's shared readings as the refresher uses them: install another daemon's fresh
// reading instead of fetching, take the turn to fetch, publish what was fetched.
#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <random>

#include "vornd/fleet/fleet.h"
#include "vornd/quota/quota.h"
#include "vornd/timekeeping/timekeeping.h"
#include "vornd/upstream/detail.h"
#include "vornd/upstream/upstream.h"

namespace vornd {
namespace {

// Only the refresher touches these.
bool holding_turn = false;
std::string newest_reading_id;  // publisher and instant of the newest reading installed here
// The last shared reading held for confirmation: looked at again, it would confirm itself.
std::string held_reading_id;
// The wall-clock instant at which the newest reading here (fetched or installed) held.
std::optional<int64_t> newest_reading_wall;

std::string reading_id(const std::string& by, int64_t wall_micros) {
    return by + "@" + std::to_string(wall_micros);
}

void note_reading_problem(const std::string& text) {
    {
        std::lock_guard guard(_lock);
        set_reading_error_unlocked(text);
    }
    log_event(LogLevel::warning, "fleet: " + text);
}

// The shared reading's age on this host's wall clock, if it may be used within interval.
std::optional<double> usable_age(const SharedReading& shared, double interval) {
    double age = static_cast<double>(wall_now_micros() - shared.wall_micros) / 1e6;
    if (age <= -kSharedReadingFutureSec) {
        note_reading_problem("shared reading from " + std::to_string(-age) +
                             " s in the future refused (the hosts' wall clocks disagree)");
        return std::nullopt;
    }
    if (!(age < interval)) return std::nullopt;
    return std::max(age, 0.0);
}

// Installs the shared reading through the model's own path, at this instant: its times
// advanced by its age, so that the slew and the served floor rules hold as for a fetch.
bool install_shared(const SharedReading& shared, double age) {
    std::string error;
    std::optional<Json> advanced = reading_advanced(shared.reading, age, &error);
    double t = monotonic_now();
    Install install;
    if (advanced) {
        // Carried forward to now, the reading holds now; the publisher's round trip stays in
        // the error bound as the exchange's length.
        double round_trip = std::clamp(shared.round_trip_sec, 0.0, 3600.0);
        ExchangeTiming timing{t, t - round_trip, std::nullopt};
        std::lock_guard guard(_lock);
        install = install_and_record_unlocked(*advanced, timing, t, ReadingOrigin::fleet, &error);
        if (install.installed) set_reading_error_unlocked(std::nullopt);
    }
    if (!install.installed) {
        if (install.report.held) held_reading_id = reading_id(shared.by, shared.wall_micros);
        note_reading_problem("shared reading refused: " +
                             (install.report.held ? kHeldReadingPrefix + error : error));
        return false;
    }
    newest_reading_id = reading_id(shared.by, shared.wall_micros);
    newest_reading_wall = shared.wall_micros;
    if (install.report.stepped_sec) log_forward_step(*install.report.stepped_sec);
    log_installed_reading(install.correction, install.pending, install.slew);
    save_cache();
    return true;
}

enum class Look { installed, current, none, etcd_away };

// What a reading read from etcd (or, without one, the error that says why) comes to.
Look look_at(const std::optional<SharedReading>& shared, const ReadingError& error,
             double interval) {
    if (!shared) {
        switch (error.fault) {
            case ReadingFault::none:
                return Look::none;
            case ReadingFault::unreadable:
                note_reading_problem(error.text);  // a value that can't be read: fetch instead
                return Look::none;
            case ReadingFault::etcd_away:
                break;
        }
        return Look::etcd_away;
    }
    std::optional<double> age = usable_age(*shared, interval);
    if (!age) return Look::none;
    std::string id = reading_id(shared->by, shared->wall_micros);
    if (id == newest_reading_id) return Look::current;
    if (id == held_reading_id) return Look::none;  // fetch instead
    return install_shared(*shared, *age) ? Look::installed : Look::none;
}

// The reading and the turn as they stand: from the watch while it is up, else one read.
Look look_for_reading(double interval, TurnSeen* turn, FleetView* view) {
    *view = fleet_view();
    if (view->synced) {
        *turn = view->turn;
        return look_at(view->reading, view->reading_error, interval);
    }
    ReadingError error;
    std::optional<SharedReading> shared = read_shared_reading(&error, turn);
    return look_at(shared, error, interval);
}

// When this daemon first saw the turn at its revision: a turn that stands unchanged for longer
// than a fetch can take is a dead holder's, taken over.
struct TurnAge {
    int64_t mod_revision = 0;
    double first_seen_mono = 0.0;
};
TurnAge turn_age;

double turn_seen_since(const TurnSeen& turn) {
    if (turn.mod_revision != turn_age.mod_revision)
        turn_age = TurnAge{turn.mod_revision, monotonic_now()};
    return turn_age.first_seen_mono;
}

// A daemon that did not publish the last reading gives the one that did this long (spread at
// random) to take the turn, so that with the watch one daemon asks for it, not every one.
constexpr double kTurnGraceSec = 0.5;
// How long the watch may lag behind an exchange before its stream is taken as stalled.
constexpr double kWatchLagSec = 2.0;

bool published_last(const FleetView& view) {
    return !view.reading || view.reading->by == fleet_instance_tag();
}

double random_between(double low, double high) {
    static std::minstd_rand random{std::random_device{}()};
    return std::uniform_real_distribution<double>(low, high)(random);
}

SharedStep step_of(Look look) {
    return look == Look::installed ? SharedStep::installed : SharedStep::current;
}

// How often a daemon that finds the turn taken looks for the reading: a pause that grows from
// the first to the last, spread at random so that the waiting daemons don't ask together.
constexpr double kTurnPollSec = 0.2;
constexpr double kTurnPollMaxSec = 1.0;
std::mutex turn_poll_mutex;
std::condition_variable turn_poll_changed;

void pause_for_turn(double pause) {
    static std::minstd_rand random{std::random_device{}()};
    double spread = std::uniform_real_distribution<double>(pause, 1.5 * pause)(random);
    // On the clock seam, so that simulated time moves it; a shutdown ends it at once.
    std::unique_lock pause_lock(turn_poll_mutex);
    timed_wait(turn_poll_changed, pause_lock, spread, [] { return _shutdown.load(); });
}

}  // namespace

std::optional<Json> reading_advanced(const Json& reading, double age_sec, std::string* error) {
    if (!reading.is_object()) {
        *error = "reading is not a JSON object";
        return std::nullopt;
    }
    Json out = reading;
    for (const char* name : {"vorn_time", "utc_time"}) {
        auto it = out.find(name);
        if (it == out.end() || is_empty_value(*it)) continue;
        std::string why;
        std::optional<double> epoch = parse_iso_epoch(*it, &why);
        if (!epoch) {
            *error = std::string(name) + ": " + why;
            return std::nullopt;
        }
        // Carried forward, a reading from the end of 9999 would name a year no text can hold.
        if (!epoch_in_range(*epoch + age_sec)) {
            *error = std::string(name) +
                     ": carried forward by its age, outside the years 0001 "
                     "to 9999";
            return std::nullopt;
        }
        *it = iso_from_epoch(*epoch + age_sec);
    }
    return out;
}

SharedStep use_shared_reading() {
    double interval = 0.0;
    {
        std::lock_guard guard(_lock);
        interval = target_live_refresh_sec_unlocked(monotonic_now());
    }
    // A turn outlives a fetch that hangs; standing longer, its holder is taken as gone.
    double hold = std::max(config.HTTP_TIMEOUT, 0.0) + 2.0;
    double give_up = monotonic_now() + 2 * hold;
    double pause = kTurnPollSec;
    bool granted_grace = false;
    while (!_shutdown.load()) {
        // With the watch up, a daemon waiting for another's fetch asks etcd for nothing; without
        // it, one exchange reads the reading and the turn.
        TurnSeen turn;
        FleetView view;
        Look look = look_for_reading(interval, &turn, &view);
        if (look == Look::installed || look == Look::current) return step_of(look);
        if (look == Look::etcd_away) return SharedStep::fetch;
        if (monotonic_now() > give_up) break;
        double stale_at = turn.taken ? turn_seen_since(turn) + hold : 0.0;
        if (view.synced && !turn.taken && !granted_grace && !published_last(view)) {
            granted_grace = true;
            wait_for_fleet_change(view.changes, random_between(kTurnGraceSec, 2 * kTurnGraceSec));
            continue;
        }
        if (!turn.taken || monotonic_now() >= stale_at) {
            std::string error;
            ReadingError published_error;
            std::optional<SharedReading> published;
            TurnSeen now;
            FetchTurn taken = take_fetch_turn(turn.taken ? turn.mod_revision : 0, &error,
                                              &published, &published_error, &now);
            if (taken == FetchTurn::unknown) return SharedStep::fetch;
            if (taken == FetchTurn::mine) {
                holding_turn = true;
                // A reading published between the look and the turn saves the request.
                Look again = look_at(published, published_error, interval);
                if (again == Look::installed || again == Look::current) {
                    give_back_fetch_turn();
                    return step_of(again);
                }
                return SharedStep::fetch;
            }
            // The watch showed the turn otherwise than etcd has it: a stream a moment behind
            // shows the change soon; one that shows nothing has stalled.
            bool differs = now.taken != turn.taken || now.mod_revision != turn.mod_revision;
            if (view.synced && differs &&
                wait_for_fleet_change(view.changes, kWatchLagSec).changes == view.changes)
                suspect_fleet_watch();
            continue;
        }
        if (view.synced) {
            // Another daemon is fetching: its reading, or the turn coming free, arrives on the
            // watch; a turn that stands too long is taken over.
            wait_for_fleet_change(view.changes, std::min(stale_at, give_up) - monotonic_now());
        } else {
            pause_for_turn(pause);
            pause = std::min(pause * 1.5, kTurnPollMaxSec);
        }
    }
    // Nothing came in time: fetch rather than go without.
    return SharedStep::fetch;
}

void share_fetched_reading(const Json& reading, int64_t received_wall, double round_trip_sec) {
    newest_reading_wall = received_wall;
    std::string error;
    if (publish_reading(reading, received_wall, round_trip_sec, &error)) {
        holding_turn = false;
        newest_reading_id = reading_id(fleet_instance_tag(), received_wall);
    } else {
        note_reading_problem("publishing the reading failed: " + error);
        give_back_fetch_turn();
    }
}

std::optional<double> shared_reading_current_for_sec() {
    if (!fleet_shares_readings() || !newest_reading_wall) return std::nullopt;
    double interval = 0.0;
    {
        std::lock_guard guard(_lock);
        double t = monotonic_now();
        if (current_mode_unlocked(t) != Mode::live) return std::nullopt;
        interval = target_live_refresh_sec_unlocked(t);
    }
    double age = static_cast<double>(wall_now_micros() - *newest_reading_wall) / 1e6;
    return interval - std::max(age, 0.0);
}

void give_back_fetch_turn() {
    if (!holding_turn) return;
    holding_turn = false;
    release_fetch_turn();
}

}  // namespace vornd
