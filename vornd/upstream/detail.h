// Upstream polling's internals: shared by its own files, and open to the tests. No other
// subsystem includes this header.
#pragma once

#include <functional>

#include "vornd/timekeeping/timekeeping.h"
#include "vornd/upstream/upstream.h"

namespace vornd {

// Tests script the upstream here: while set, fetch_once takes its answer from this call instead
// of sending a request (settings, counting and files stay as they are).
using UpstreamExchange = std::function<UpstreamAnswer()>;
void set_upstream_exchange(UpstreamExchange exchange);  // empty: real requests again

// Fleet mode's shared readings (shared_fetch.cpp). Before a fetch: installs a fresh reading
// that another daemon published (installed), finds that the one installed is still the newest
// (current), or takes the turn to fetch, or finds etcd away (fetch).
enum class SharedStep { installed, current, fetch };
SharedStep use_shared_reading();
// With shared readings, how long the newest reading here (fetched or installed) stays current
// at the present poll interval: a wake within it can lead to no fetch, and the next cycle is due
// when it runs out. nullopt without shared readings, without a reading, or outside live mode.
std::optional<double> shared_reading_current_for_sec();
// The shortest wait after a cycle that found a shared reading just about to run out.
constexpr double kSharedReadingDueSec = 0.05;
// After a successful fetch: publishes the reading, which held at received_wall (the wall
// clock's microseconds), and gives the turn back.
void share_fetched_reading(const Json& reading, int64_t received_wall, double round_trip_sec);
// Gives the turn back when this daemon holds it.
void give_back_fetch_turn();
// A published reading is taken while its age on this host's wall clock is within
// (-kSharedReadingFutureSec, poll interval); one from further ahead is refused.
constexpr double kSharedReadingFutureSec = 1.0;
// The published reading advanced by age_sec: its vorn_time and utc_time as they read age_sec
// later. nullopt when they can't be read.
std::optional<Json> reading_advanced(const Json& reading, double age_sec, std::string* error);

// One install of a reading that arrived at t, and what the log says of it (install.cpp).
struct Install {
    bool installed = false;
    InstallReport report;
    double correction = 0.0, pending = 0.0, slew = 0.0;  // of the installed reading
};
// Installs reading with timing (its `installed` instant read here) and, when it goes in, records
// the success in the same section, so that no reader sees a new anchor with an old last_ok:
// last_ok, no error, the live pace, the reading's origin, and the page. On failure *error says
// why and nothing else changes.
Install install_and_record_unlocked(const Json& reading, ExchangeTiming timing, double t,
                                    ReadingOrigin origin, std::string* error);

// The wait before the next cycle after an attempt that succeeded (ok) or not, at t.
double choose_sleep_unlocked(bool ok, double t);

}  // namespace vornd
