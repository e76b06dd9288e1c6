// Fleet mode: many daemons under one API key share the month's request counter through etcd.
// Off unless FLEET_ETCD names endpoints; then every upstream request is first claimed from the
// fleet's counter, and while etcd can't be reached a small local allowance is spent and added
// to the counter later. Operations named *_unlocked need _lock held by the caller.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vornd/frame/frame.h"
#include "vornd/timekeeping/timekeeping.h"

namespace vornd {

// Fleet mode's state (fleet_enabled() only). Only vornd/fleet writes it. Every member starts as
// a fresh daemon has it.
struct FleetState {
    // The quota's requests_used is the fleet's count as last read from etcd plus pending, so
    // that the grades follow the fleet.
    int64_t pending = 0;  // requests sent unclaimed (etcd away), not yet in its counter
    std::optional<std::string> pending_period;  // the month-start text they count in
    bool etcd_up = false;                       // the last exchange with etcd worked
    Json last_error;                            // the last etcd failure; null when none
    Json reading_error;  // why the last published reading was refused; null when none
    // The fingerprint of another upstream or key seen under this fleet's name; "" when none.
    std::string foreign_fingerprint;
};
extern FleetState _fleet;  // guarded by _lock
// Puts the record back to a fresh daemon's (reset_state_unlocked runs it).
void reset_fleet_unlocked();
// Why the last published reading was refused (scrubbed of secrets), or nullopt once one went in.
void set_reading_error_unlocked(std::optional<std::string> text);

// Reads the fleet's CA, certificate and key files and checks the endpoints; call once at
// start-up, before any thread starts. The texts are what can never work (one each), for
// start-up to log; the daemon still starts.
std::vector<std::string> init_fleet_client();

// The key of the fleet's counter for the month that period_start names:
// "/vornd/fleet/<FLEET_NAME>/quota/<period_start>".
std::string fleet_counter_key(const std::string& period_start);

// What became of a claim for one upstream request.
enum class FleetClaim {
    granted,          // counted in the fleet's counter: send it
    granted_offline,  // etcd can't be reached: counted as pending, to be added later; send it
    exhausted,        // the fleet's count has reached the limit: send nothing
    refused,          // etcd can't be reached and the offline allowance is spent: send nothing
    contended,        // etcd answers but other daemons' claims kept landing first: not now
    foreign,          // the counter is another upstream's or key's: send nothing
};

// Claims one request for the current month: adds what is pending first, then counts one in the
// fleet's counter unless it has reached REQUESTS_LIMIT. Network work without _lock; the state
// (requests_used, the grades, fleet_*) is updated under it. The caller saves the usage file.
FleetClaim fleet_claim_request();
// Adds the pending requests to the fleet's counter when etcd answers, and reads the fleet's
// count; the refresher calls it at the start of each cycle. Without pending requests it only
// reads the count. Returns true when the state changed.
bool fleet_sync();
// True while requests sent with etcd away, or a write whose answer was lost, are still to be
// settled with the fleet's counter: the refresher then tries fleet_sync while it waits.
bool fleet_unsettled();

// ---- Shared readings (shared_reading.cpp) ---------------------------------------------------

// This daemon's tag among the fleet's: random, made once per process.
std::string fleet_instance_tag();

// A reading that a daemon of the fleet fetched and published.
struct SharedReading {
    Json reading;               // the upstream's reading, as it came
    int64_t wall_micros = 0;    // the publisher's wall clock when the reading held
    double round_trip_sec = 0;  // of the publisher's request
    std::string by;             // the publisher's instance tag
    std::string fingerprint;    // of the publisher's upstream (fleet_fingerprint)
};
// The turn key as a read or the watch last showed it.
struct TurnSeen {
    bool taken = false;
    int64_t mod_revision = 0;  // of the key while taken: a takeover compares on it
};

// Why a read gave no shared reading, as a kind beside the text that the log and /health show:
// none is published (text ""), etcd can't be reached or answered out of form, or the value
// published can't be used.
enum class ReadingFault { none, etcd_away, unreadable };
struct ReadingError {
    ReadingFault fault = ReadingFault::none;
    std::string text;
};

// The published reading; nullopt when none is (error->fault none) or when etcd can't be reached
// or the value can't be read (error says which, and why). *turn, when given: the turn key as read.
// The same exchange reads the fleet's count for this month and takes it.
std::optional<SharedReading> read_shared_reading(ReadingError* error, TurnSeen* turn = nullptr);

// Who fetches now: the turn key is created only while absent, or taken over when it is still
// the one at stale_revision (a holder that stopped before giving it back); 0 takes only an
// absent one. No lease: a turn whose holder died is taken over once it has stood too long.
enum class FetchTurn { mine, taken, unknown };
// The same exchange reads, when the turn is won, the published reading into *published and
// *published_error as read_shared_reading gives them, and the month's count for the claim that
// follows; when lost, the turn as it stands into *now.
FetchTurn take_fetch_turn(int64_t stale_revision, std::string* error,
                          std::optional<SharedReading>* published, ReadingError* published_error,
                          TurnSeen* now);
// Gives the turn back after a failed fetch (only this daemon's own).
void release_fetch_turn();
// Publishes a fetched reading, and gives the turn back.
bool publish_reading(const Json& reading, int64_t wall_micros, double round_trip_sec,
                     std::string* error);

// ---- The fleet's watch (fleet_watch.cpp) ----------------------------------------------------

// What the watch shows of the fleet's keys.
struct FleetView {
    bool synced = false;  // the stream is up: the rest is etcd's as of the last message
    std::optional<SharedReading> reading;  // as read_shared_reading gives it, with its error
    ReadingError reading_error;
    TurnSeen turn;
    uint64_t changes = 0;  // moves on with every change of the above
};
// With shared readings, starts the watch's thread: one long-lived etcd watch on the fleet's
// keys, so that a daemon learns of a new reading, the turn and the count without reading.
void start_fleet_watch();
// Ends the watch's thread and waits for it (tests; the daemon's ends with the process).
void stop_fleet_watch();
FleetView fleet_view();
// Waits until the view has moved on from since_changes, for up to seconds on the clock seam;
// returns the view as it then stands.
FleetView wait_for_fleet_change(uint64_t since_changes, double seconds);
// The view proved out of date (an exchange saw the keys otherwise): the stream is made again
// and caught up with a read.
void suspect_fleet_watch();

// ---- What the local interface shows (fleet_report.cpp) ------------------------------------

// Fleet mode as /health and /metrics show it, read in one go; vornd/http writes their text.
struct FleetReport {
    std::string name;                // FLEET_NAME
    ReadingOrigin reading_origin{};  // where the reading in use came from
    bool etcd_up = false;            // the last exchange with etcd worked
    int64_t pending_requests = 0;    // sent unclaimed while etcd was away, not yet in its counter
    std::optional<std::string> pending_period_start;  // the month they count in
    int64_t offline_allowance = 0;                    // FLEET_OFFLINE_REQUESTS
    Json last_error;                                  // the last etcd failure; null when none
    bool shared_readings = false;
    Json reading_error;       // why the last published reading was refused; null when none
    std::string fingerprint;  // of this daemon's upstream
    // Of another upstream or key under this fleet's name, whose counter and readings are
    // refused; "" when none was seen.
    std::string foreign_fingerprint;
    // Counts since start: requests claimed in the counter, sent on the offline allowance,
    // exchanges that failed on every endpoint, claims read again after another daemon's write.
    uint64_t claims = 0, offline_requests = 0, etcd_errors = 0, claim_conflicts = 0;
};
// The report; nullopt without fleet mode.
std::optional<FleetReport> fleet_report_unlocked();

}  // namespace vornd
