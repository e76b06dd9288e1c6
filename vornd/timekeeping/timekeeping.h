// Time keeping: the time model with its anchor and slew, the classification into warming, live
// and holdover, and the cache file that carries the model across restarts (the text forms of
// instants it reads and writes are the ground's, vornd/frame/timestamps.h). Operations named
// *_unlocked need _lock held by the caller.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "vornd/frame/frame.h"
#include "vornd/frame/timestamps.h"
#include "vornd/timekeeping/state.h"

namespace vornd {

// ---- Time model and slewing (model.cpp) -----------------------------------------------------

struct ModelEpochs {
    double vorn;
    double utc;
};

// Correction of the slew in progress at monotonic instant t, in seconds.
double slew_correction_unlocked(double t);
// Vorn time and UTC of the model at t; nullopt while the model has no anchor.
std::optional<ModelEpochs> model_epochs_unlocked(double t);
// The vorn time and UTC an answer at t serves: the model's, lifted to the served floor (its vorn
// - UTC difference kept), each held within the years 0001 to 9999; nullopt without an anchor.
// It does not move the floor.
std::optional<ModelEpochs> served_epochs_unlocked(double t);
// What an answer at t serves, the one computation of it for /now, /health and /metrics: the
// served vorn time and UTC (served_epochs_unlocked; nullopt without a reading or an anchor), and
// the time until the slew in progress ends (0 with none). With FloorUse::record the served vorn
// time becomes the floor below which no answer goes again (/now's answers); FloorUse::look
// leaves the floor where it is (the answers that only describe the daemon).
enum class FloorUse { look, record };
struct ServedTime {
    std::optional<ModelEpochs> epochs;
    double slew_remaining_sec = 0.0;
};
ServedTime served_time_unlocked(double t, FloorUse floor);
// Folds a slew that has ended by t into the anchor.
void maybe_finalize_slew_unlocked(double t);
// Clears the slew fields.
void clear_slew_unlocked();

// ---- Accuracy beyond the rules (model.cpp, accuracy.cpp) -----------------------------------

// When a reading was taken, on the monotonic clock: its request went out at sent, the first
// byte of the answer came back at first_byte (when the client could tell), and the reading was
// in hand at received.
struct ExchangeTiming {
    double received;
    double sent;
    std::optional<double> first_byte;
    // The instant the install runs at, read under _lock: the new anchor holds there, after
    // every answer already served on the old model (absent: at received).
    std::optional<double> installed = std::nullopt;
};
// What an install did beyond the slew: the forward step at start, when it stepped; and whether
// a reading that was not installed was held for confirmation (MAX_CORRECTION_SEC) rather than
// unusable.
struct InstallReport {
    std::optional<double> stepped_sec;
    bool held = false;
};
// Folds an upstream reading into the model and stores it as `cache`: the model's value becomes
// the new anchor and the difference a slew. On an unusable reading (not an object, no readable
// vorn_time, an unreadable utc_time, too large for the cache file) returns false with a
// description in *error and changes nothing. The exchange's timing places it: with
// DELAY_COMPENSATION the reading holds at the midpoint of the exchange; the frequency estimate
// takes it in (and, with FREQUENCY_ESTIMATE, sets the model's rate); with STEP_AT_START_SEC the
// first reading since start-up that is far enough ahead is stepped to; the error bound starts
// again from it.
// With MAX_CORRECTION_SEC, a reading further than that from where the model is headed (ahead of
// a model restored at start-up: further than that plus the time since the restored last_ok) is
// held, returning false with report->held, until two more in a row agree with it within
// kConfirmWithinSec; only the third goes in, and a forward step at start is never larger than
// that allowance. Holding changes nothing but the run of held readings.
bool install_reading_unlocked(const Json& reading, const ExchangeTiming& timing, std::string* error,
                              InstallReport* report = nullptr);
// After the cache file seeded the model at t: the bound covers the time since the restored
// last_ok (a restored model does not know how long the daemon was down); without a readable
// last_ok there is no bound until the next reading.
void note_seeded_model_unlocked(double t);
// Readings held for confirmation agree when what they say the model is off by lies within this.
constexpr double kConfirmWithinSec = 1.0;
// How last_error starts for a reading held for confirmation: a reading of its own kind, not a
// failed exchange ("req_error: ").
constexpr const char* kHeldReadingPrefix = "correction_unconfirmed: ";
// A bound on |served - true vorn time| at t for a /now answer serving served_vorn, in seconds
// rounded up to the microsecond: the last reading's error, the drift since it, the slew still
// to be worked off, and how far the answer is from the model (the floor holds it above; the end
// of 9999 below). nullopt when the daemon can't bound it.
std::optional<double> error_bound_sec_unlocked(double t, double served_vorn);
// The estimated rate of vorn time against the monotonic clock, minus 1, in parts per million;
// nullopt before there is one.
std::optional<double> frequency_estimate_ppm_unlocked();

// ---- Freshness, mode and poll interval (freshness.cpp) -------------------------------------

// Seconds since the last successful fetch on the wall clock, or nullopt. When the monotonic
// instant of that success is known (last_ok_mono), never less than the monotonic time since it.
std::optional<double> cache_age_sec_unlocked();
// At start-up, after the cache file is loaded: a restored last_ok is at least as old as the time
// since startup_mono.
void note_restored_last_ok_unlocked(double startup_mono);
// The wall-clock time since last_ok alone, negative when it lies ahead; nullopt as for the age.
std::optional<double> last_ok_wall_age_sec_unlocked();
// A restored last_ok further than this ahead of the wall clock says the clock is behind.
constexpr double kLastOkAheadSec = 1.0;
// When the cache file seeded the model: records whether the restored last_ok lies more than
// kLastOkAheadSec ahead of the wall clock (restored_last_ok_ahead), and returns it. The next
// installed reading clears it.
bool note_restored_last_ok_ahead_unlocked();
// True when the last /now request is no more than IDLE_AFTER_SEC before t.
bool client_recently_active_unlocked(double t);
// A /now request came at t; returns whether a client was active before it.
bool note_client_hit_unlocked(double t);
// ACTIVE_REFRESH_SEC while a client is active at t, else IDLE_REFRESH_SEC.
double target_live_refresh_sec_unlocked(double t);
// The mode at t (Mode: the ground's word for it).
Mode current_mode_unlocked(double t);
// Its word at t: mode_name(current_mode_unlocked(t)).
std::string_view mode_unlocked(double t);
// The poll interval in force at t: HOLDOVER_RETRY_SEC in holdover, else the live one.
double poll_interval_sec_unlocked(double t);

// ---- What the log tells of the model (mode_log.cpp) -----------------------------------------

// "mode live", "mode warming, no reading yet", "mode holdover, last success <last_ok>".
std::string mode_text(Mode mode, const Json& last_ok);
// "mode live -> holdover, last success <last_ok>", "mode holdover -> live, correction +0.250 s"
// (the correction of the reading that ended the holdover, when given), "mode warming -> live".
std::string mode_change_text(Mode from, Mode to, const Json& last_ok,
                             std::optional<double> correction_sec);
// Compares the mode at t with the one the log last told (told_mode): on a change, remembers the
// new one and returns its line. The first call (start-up) only remembers. correction_sec: that
// of a reading installed just now.
std::optional<std::string> note_mode_change_unlocked(double t,
                                                     std::optional<double> correction_sec);
// Logs a change of mode since the last look, if any (takes _lock; writes after releasing it).
// The mode moves with time as well as with attempts, so the refresher looks once per cycle.
void log_mode_change(std::optional<double> correction_sec = std::nullopt);
// Corrections larger than this are told on their own.
constexpr double kLargeCorrectionSec = 1.0;
// The line for a reading that left correction_sec to be worked in over slew_sec, when
// pending_sec was still to be worked in before it: told when the reading moved the model's
// target by more than kLargeCorrectionSec, so a long slew is told once, not at every reading.
std::optional<std::string> correction_text(double correction_sec, double pending_sec,
                                           double slew_sec);
// After a reading was installed with that correction: the change of mode, and a large
// correction.
void log_installed_reading(double correction_sec, double pending_sec, double slew_sec);
// "stepped forward +60.012 s to the first reading since start-up": the forward step at start.
std::string forward_step_text(double stepped_sec);
void log_forward_step(double stepped_sec);
// The part of the slew in progress that is still to be worked in at t (0 with none).
double slew_pending_unlocked(double t);

// ---- The model page (model_page.cpp) --------------------------------------------------------

// With SHM_FILE: makes the page fresh (0644, the daemon's temporary naming), fills it from the
// model and renames it into place; from then on every change of the model republishes it. A
// page that can't be made is logged and the daemon goes on without one.
void open_model_page();
// Writes the page from the model at t (sequence odd while writing, checksum filled); nothing
// without a page. Called on every change: install, slew end, seed, mode or quota grade, and
// each renewal of the validity limit.
void publish_model_page_unlocked(double t);
// After /now raised the served floor at t: republishes when the floor can change what a reader
// computes (the model runs backwards under a slew steeper than the clock).
void note_served_floor_moved_unlocked(double t);
// At a clean exit: the page's limit becomes now, so readers stop at once, and the file goes.
void close_model_page();

// ---- The floor reservation (floor_reservation.cpp) -----------------------------------------

// True with the page or FLOOR_RESERVATION_SEC: a reserved floor is kept and renewed.
bool floor_reservation_enabled();
// The durably saved reserved floor when FLOOR_RESERVATION_SEC is on: a /now answer at or below
// it needs no save of its own. nullopt otherwise.
std::optional<double> floor_reserved_for_answers_unlocked();
// After a /now answer served vorn: asks for an early renewal when less than half the
// reservation is left above it (or none).
void note_answer_against_reservation_unlocked(double vorn);
// The page's validity limit at t: the renewal's instant, or earlier when the model has since
// moved past the reserved floor there; t itself without a durable reservation.
double page_valid_until_unlocked(double t);
// One renewal: reserves the served time of the model a lead ahead, saves it durably (the
// synced copy), and only then moves the page's limit on. False when the save failed: the
// limit stays where it was. Takes _lock for short sections: never call it holding _lock.
bool renew_floor_reservation();
// The first renewal at once, then a thread that renews every half of SHM_RESERVE_SEC (with
// the page) and whenever asked (request_floor_renewal).
void start_floor_reservation();
void request_floor_renewal();

// ---- Cache file and restart seeding (cache_file.cpp, cache_seed.cpp) ----------------------

// The tag a save writes first in the cache file, as its "schema" member: it names the layout of
// the members after it. A load does not read it: it seeds from the members it finds (a file that
// holds a bare upstream reading seeds too), so the tag is there for people and tools reading the
// file, and stays byte for byte what earlier versions wrote.
constexpr const char* kCacheFileSchema = "vornd_v2_test";

// The synced copy of the cache file, which a start-up falls back to when the cache file did not
// survive (a power cut can tear a file whose data was never synced): CACHE_FILE + ".synced".
std::string synced_cache_path();
// Starts the thread that rewrites the synced copy within a fraction of a second of each cache
// write (at start-up; without it, there is no synced copy).
void start_synced_cache_copy();
// How long an answer, or the refresher, waits for a cache save before going on without it.
constexpr double kSaveDeadlineSec = 2.0;

// Called once a snapshot taken after the save was asked for is on disk (or failed to get there).
using SaveDone = std::function<void()>;
// Names one save asked for, for withdrawing it; a default one names none.
struct SaveTicket {
    uint64_t number = 0;
};
// Asks the cache writer for a save and returns at once; done runs on the writer's thread.
// Saves asked for while a write is in flight share the next write.
SaveTicket save_cache_async(SaveDone done);
// Withdraws the save that no write has taken yet; true when it did (its done will then never
// be called), false when a write under way will call it.
bool cancel_cache_save(SaveTicket ticket);
// Records in last_error that a save did not finish within kSaveDeadlineSec.
void record_save_deadline_passed();
// Asks for a save and waits until it is done, at most kSaveDeadlineSec. Never fails to its
// caller.
void save_cache();
// Restores the model from the cache file at start-up; a failure is recorded in last_error.
void load_cache();
}  // namespace vornd
