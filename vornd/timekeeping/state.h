// Time keeping's records of state, part of its chief header (timekeeping.h): the time model
// with its anchor, slew, served floor and accuracy, and the fetches' outcome that the cache file
// carries and the mode is read from. Only vornd/timekeeping writes them; the other layers read
// them under _lock and change them through timekeeping's operations.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "vornd/frame/frame.h"

namespace vornd {

// An upstream reading as the state keeps it: the object with its members in the order received,
// and its file text, rendered once when the reading is made. Both are fixed from then on, so the
// text can't go stale.
struct Reading {
    explicit Reading(Json object);
    const Json value;
    const std::string text;  // value in the file text form
};

// One reading as the frequency estimate sees it: where it holds on the monotonic clock, the
// vorn time there minus that instant, and the round trip of its exchange.
struct FrequencySample {
    double mono;
    double offset;
    double round_trip;
    // False when round_trip is not this daemon's own request-to-first-byte: the whole exchange,
    // or the figure another host published with a shared reading.
    bool round_trip_measured = true;
};
constexpr size_t kFrequencyWindow = 16;

// The model, the served floor and what the accuracy work keeps. Every member starts as a fresh
// daemon has it: the reset is the default member initializers.
struct TimekeepingState {
    // The last upstream reading, or nullptr when absent. Replaced whole, never changed in place:
    // a save or an answer that took it keeps it as it was.
    std::shared_ptr<const Reading> cache;

    std::optional<double> anchor_vorn_epoch;  // vorn time of the model at anchor_mono
    std::optional<double> anchor_utc_epoch;   // UTC of the model at anchor_mono
    std::optional<double> anchor_mono;        // monotonic instant at which the anchor holds
    std::optional<double> last_served_epoch;  // vorn time below which /now never answers again

    double slew_total_sec = 0.0;            // signed total correction of the slew in progress
    std::optional<double> slew_start_mono;  // start of the slew in progress
    std::optional<double> slew_end_mono;    // end of the slew; cleared when folded into anchor
    double slew_rate = 0.0;                 // signed correction per monotonic second

    std::optional<double> last_live_vorn_epoch;  // vorn time of the last upstream reading
    Json last_live_utc_epoch;                    // UTC of the last reading; null when absent
                                                 // (any kind when restored, written back as is)
    std::optional<double> last_client_hit_monotonic;  // instant of the last /now request

    // Accuracy (none of it persisted). The model runs at 1 + model_frequency vorn seconds per
    // monotonic second; 0 unless the frequency estimate is switched on and has an estimate.
    double model_frequency = 0.0;
    // Recent readings for the frequency estimate, oldest first, at most kFrequencyWindow.
    std::vector<FrequencySample> frequency_samples;
    std::optional<double> frequency_estimate;   // vorn seconds per monotonic second, minus 1
    double frequency_uncertainty = 0.0;         // its standard error
    std::optional<double> last_round_trip_sec;  // request sent to first byte back, last reading
    // A rate error that a reading showed beyond what the bound allowed: the bound's rate term
    // carries it until the window started again by that reading has an estimate.
    double rate_error_shown = 0.0;
    // The error bound grows from bound_base_sec at bound_since_mono: the error of the last
    // reading (or, after a restart, what a restored model can be off by) where it holds.
    double bound_base_sec = 0.0;
    std::optional<double> bound_since_mono;  // absent: the daemon can't bound its error
    bool awaiting_first_reading = true;      // no reading installed since start-up
    // The restored last_ok lay more than a second ahead of the wall clock (a clock behind at
    // start-up): how long the daemon was down is unknown, so until the next reading the mode is
    // holdover and there is no bound.
    bool restored_last_ok_ahead = false;
    // With MAX_CORRECTION_SEC: what the last readings in a row that were held for disagreeing
    // with the model by more than it said the model is off by (reading minus where the model
    // is headed, each at its own instant), oldest first; at most two.
    std::vector<double> held_offsets_sec;
    // With MAX_CORRECTION_SEC: how much of the slew still to go readings let in without
    // confirmation have put there, so that corrections each within the setting can't add up to
    // one beyond it.
    double unconfirmed_correction_sec = 0.0;

    // The floor reservation (with the model page or FLOOR_RESERVATION_SEC): a vorn time at or
    // above everything the daemon or a page reader can compute until some instant ahead, saved
    // durably before the page lets readers compute that far. The highest asked for goes into
    // every snapshot (reserved_floor_epoch); the highest a synced save holds is
    // reserved_floor_saved_epoch; page_valid_target_mono is the instant its renewal reaches.
    std::optional<double> reserved_floor_epoch;
    std::optional<double> reserved_floor_saved_epoch;
    std::optional<double> page_valid_target_mono;

    // The mode the log last told, so that each change is told once; not persisted. None until
    // start-up tells the first.
    std::optional<Mode> told_mode;
    // The quota's grade as last handed over (note_quota_grade_unlocked), for the page.
    QuotaGrade page_quota_grade = QuotaGrade::ok;
};

// Where the installed reading came from: this daemon's own fetch (or the cache file), or another
// daemon's, shared through etcd.
enum class ReadingOrigin { upstream, fleet };
// Its word in /health: "upstream" or "fleet".
std::string_view origin_name(ReadingOrigin origin);

// The fetches' outcome: what the cache file keeps of them beside the model, and what the mode
// is read from.
struct SyncState {
    // Offset-form UTC text of the last successful fetch; null when absent (any JSON kind when
    // restored from a hand-edited cache file). Set only with set_last_ok_unlocked, which reads
    // the instant it names once, into last_ok_micros.
    Json last_ok;
    // Microseconds since the epoch of last_ok; nullopt when it names no definite instant (no
    // text, an unreadable one, or one without an offset).
    std::optional<int64_t> last_ok_micros;
    Json last_error;  // the last failure text; null when absent; any kind when restored
    // The monotonic instant of the last success, or for a last_ok restored at start-up the
    // start-up instant (it can only be older than that). Not persisted.
    std::optional<double> last_ok_mono;
    double backoff = 0.0;  // delay the last fetch attempt proposed before the next, seconds
    ReadingOrigin reading_origin = ReadingOrigin::upstream;  // of the last installed reading
};

extern TimekeepingState _timekeeping;  // guarded by _lock
extern SyncState _sync;                // guarded by _lock

// Sets last_ok to text, and last_ok_micros to the instant it names.
void set_last_ok_unlocked(Json text);
// Sets last_error to text, scrubbed of secrets (record_error takes _lock).
void record_error(std::string text);
void record_error_unlocked(std::string text);
// A reading from origin went in at t: last_ok is now, last_error is cleared, and the next
// attempt waits the live poll interval.
void record_success_unlocked(double t, ReadingOrigin origin);
// An attempt failed: last_error is text, scrubbed, and the next waits HOLDOVER_RETRY_SEC.
void record_failure_unlocked(std::string text);
// The delay an attempt proposes before the next, in seconds.
void propose_backoff_unlocked(double seconds);
// The quota's grade as the model page shows it: each grade the quota computes reaches it
// through the ground's QuotaListener (state.cpp), and the page is republished when it changed.
void note_quota_grade_unlocked(QuotaGrade grade);

// Puts both records back to a fresh daemon's (reset_state_unlocked runs it).
void reset_timekeeping_unlocked();

}  // namespace vornd
