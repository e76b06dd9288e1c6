// Time keeping's internals: shared by its own files, and open to the tests. No other subsystem
// includes this header.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <vorn/page.h>

#include "vornd/timekeeping/timekeeping.h"

namespace vornd {

// seconds put into format, a printf format of one number (mode_log.cpp): the figures of the
// log's lines and of the errors' texts.
std::string seconds_text(double seconds, const char* format);

// The largest upstream reading, in the file text form, that the model takes (model.cpp): the
// cache file that carries it (with room for the snapshot's other members) must stay within what
// a start-up reads back. The text form can be four times the body's size (1e15 is written
// 1000000000000000.0).
constexpr size_t kMaxReadingTextBytes = kMaxFileBytes - 256 * 1024;
// Stores reading as `cache`, its file text rendered once here (model.cpp).
void set_cache_reading_unlocked(Json reading);
// True when the reading's file text fits the cache file (at most kMaxReadingTextBytes); else a
// description in *error (model.cpp). Installs and seeding both hold a reading to it.
bool reading_fits_cache_file(const Reading& reading, std::string* error);
// The members a cache file restores as they stand (last_ok, last_error, last_live_utc_epoch)
// take at most this much as file text together, well within the room the reading leaves, so
// that a file that seeds is never saved again too large to load.
constexpr size_t kMaxRestoredMembersBytes = 64 * 1024;

// Save failures of the cache file, told as a run (cache_file.cpp): the writer's failures and
// answers that gave up waiting for a save.
extern LoggedFailureRun cache_save_failures;

// Writes the cache file from a snapshot taken now; a failure is recorded in last_error
// (cache_file.cpp). Only the cache writer calls it, so writes never interleave and never go back
// to an older snapshot. The file it replaced is left in *replaced (when there was one) for the
// writer to discard.
void write_cache_snapshot(std::string* replaced);

// ---- Accuracy (accuracy.cpp) ---------------------------------------------------------------

// Where a reading holds on the monotonic clock, and how far off it can be there.
struct ReadingPlacement {
    double holds_mono;
    double error_sec;       // at most this far from the true vorn time at holds_mono
    double round_trip_sec;  // request sent to first byte back; the whole exchange if unknown
    bool round_trip_measured;
};
// At the midpoint of the exchange (with half its round trip as the error) when compensating
// and the first byte's instant is known; else at its arrival, with the whole exchange.
ReadingPlacement place_reading(const ExchangeTiming& timing, bool compensate);

// The weighted least-squares line through the samples' offsets against their instants:
// offset(m) = offset_ref + frequency * (m - mono_ref). A sample weighs 1 / sigma^2 with sigma
// kSampleNoiseSec plus half its round trip beyond the least of the newest eight: a reading
// that took long can be off by that much, so it counts for little.
struct FrequencyFit {
    double frequency;    // vorn seconds per monotonic second, minus 1
    double uncertainty;  // its standard error
    double mono_ref;
    double offset_ref;
};
constexpr double kSampleNoiseSec = 0.0005;
constexpr size_t kMinFitSamples = 4;
// nullopt with fewer than kMinFitSamples samples or less than a second between the first and
// the last.
std::optional<FrequencyFit> fit_frequency(const std::vector<FrequencySample>& samples);
// Adds a sample to the window, dropping the oldest beyond kFrequencyWindow. A sample far off
// the window's line (a step of the upstream, a change of path) starts the window again from
// itself: readings from before a step say nothing about the rate after it.
void add_frequency_sample(std::vector<FrequencySample>& window, const FrequencySample& sample);
// An estimate more uncertain than this is not what the model runs at (the bound still counts
// it, with its uncertainty).
constexpr double kUsableFrequencyUncertainty = 50e-6;
// The model never runs further than this from the monotonic rate.
constexpr double kMaxModelFrequency = 0.005;

// A compensated reading whose round trip is longer than the least of the newest ones can be
// off by half the difference more than they were, whichever way the extra time went: only the
// part of its disagreement with where the model is headed that this cannot explain is taken.
// Returns heading when the reading agrees within that, else target moved towards heading by it.
double discount_slow_reading(double target, double heading, double round_trip,
                             double least_round_trip);
// The vorn time at t that a new reading should move the model to: target itself, unless
// delay compensation is on and the reading was slower than the least round trip of the
// newest eight in the frequency window, when discount_slow_reading says how much to take.
double trusted_target_unlocked(double target, double t, const ReadingPlacement& placed);

// Before a reading moves the model: when it disagrees with the served time at t by more than
// the bound there and its own error allow, the rate was off by more than the bound assumed. The
// window starts again from this reading and the bound's rate term widens by the rate the
// disagreement shows, until the new window has an estimate.
void check_reading_against_bound_unlocked(double target, double t, const ReadingPlacement& placed);
// The parts of an install that model.cpp calls after the model has its new anchor: the sample
// for the frequency estimate (and the model's rate from it, when that is on), then the new
// reading as the start of the bound.
void note_frequency_sample_unlocked(const FrequencySample& sample);
void note_reading_error_unlocked(const ReadingPlacement& placed);

// The rate at which the error bound grows, seconds per monotonic second: the drift allowance
// and what the daemon has seen of the rate being off (accuracy.cpp).
double bound_drift_unlocked();

// ---- The model page (model_page.cpp) -------------------------------------------------------

// The page's members as the daemon would write them at t (sequence and checksum left 0).
vorn_page model_page_members_unlocked(double t);
// Writes members into page by the writer's protocol: sequence odd, the members as whole words,
// the checksum, sequence even.
void write_page(vorn_page* page, const vorn_page& members);
// The highest vorn time that a page holding members could have given a reader by monotonic
// instant t, a reading of the clock as a double (page_given.cpp): as an epoch no reader's
// arithmetic finds below it, also for a reader whose clock read any count of nanoseconds that
// double stands for; nullopt when it gave none.
std::optional<double> highest_time_given(const vorn_page& members, double t);
// The reservation's lead: how far ahead of now the reserved floor reaches.
double reservation_lead_sec();
// Ends the reservation's thread, for a test that starts it afresh.
void stop_floor_reservation();

// ---- Cache file and its writer (cache_file.cpp, cache_seed.cpp, cache_writer.cpp) ------------

// The cache file's snapshot object, its eleven members in order.
Json build_cache_snapshot_unlocked();
// Writes the synced copy from a snapshot taken now, synced file and folder; a failure is
// recorded in last_error and returns false. Saves of the copy never overlap.
bool write_synced_cache_copy();
// Ends the synced copy's thread (start_synced_cache_copy) once its step under way is done, so
// that a test can start it afresh.
void stop_synced_cache_copy();

// Seeds the model from a parsed cache file (or a bare upstream reading). Returns false with a
// description in *error on a payload that can't be applied, and then changes nothing.
bool seed_from_payload_unlocked(const Json& payload, std::string* error);

}  // namespace vornd
