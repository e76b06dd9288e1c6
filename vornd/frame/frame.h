// The daemon's ground, on which every subsystem stands: configuration, the one shared state
// record with its lock, the clock seam, the exact JSON file text form, whole-file replacement,
// the service manager's notify protocol and the watchdog's progress marks. It includes no
// subsystem.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

// Only the declaration of the JSON type: the ground's header passes JSON values by reference, so
// a unit that makes or reads them includes <nlohmann/json.hpp> itself, and one that doesn't
// (most of the ground's) is spared parsing it.
#include <nlohmann/json_fwd.hpp>

namespace vornd {

// Member order and the integer/double distinction of every JSON value survive a round trip.
using Json = nlohmann::ordered_json;

// The daemon's version, as /status, /metrics, `vornd --version`, the start line and vornctl name
// it.
constexpr const char* kDaemonVersion = "1.0.1-preview";

// ---------------------------------------------------------------------------------------------
// Configuration (config.cpp). Read once from the environment at start-up, never changed after.
// Every field is one setting, with its default, in the settings table (settings.h); a Config
// made otherwise (a test's) starts from zeros and empty texts, never from garbage.

enum class LogLevel;  // the log's levels, below

struct Config {
    std::string API_URL;                 // where each upstream request goes
    std::optional<std::string> API_KEY;  // x-api-key; absent when unset; empty counts as absent
    std::string BIND_HOST;               // listener address
    int64_t BIND_PORT{};                 // listener port; checked only when the listener opens
    std::string CACHE_FILE;              // path of the cache file
    std::string USAGE_FILE;              // path of the usage file
    double ACTIVE_REFRESH_SEC{};         // poll interval while a client is active
    double IDLE_REFRESH_SEC{};           // poll interval while idle; wait while quota exhausted
    double HOLDOVER_RETRY_SEC{};         // wait after a failed attempt and while in holdover
    double IDLE_AFTER_SEC{};             // how long after its last /now a client counts as active
    double MIN_FETCH_INTERVAL_SEC{};     // a wake fetches only this long after the last attempt
    int64_t REQUESTS_LIMIT{};            // upstream requests per calendar month; <= 0: no limit
    double HTTP_TIMEOUT{};               // bound on one whole upstream exchange
    double MAX_SLEW_RATE{};              // steepest correction, seconds per second
    std::optional<std::string> CA_FILE;  // CA bundle to trust instead of the system store
    LogLevel LOG_LEVEL{};                // log lines above this level are dropped

    // Accuracy beyond the rules, each off by default.
    bool DELAY_COMPENSATION{};  // a reading holds at its exchange's midpoint, not arrival
    bool FREQUENCY_ESTIMATE{};  // the model runs at the rate estimated from the readings
    std::optional<double> STEP_AT_START_SEC;  // the first reading this far ahead steps the model
    // A reading further than this from the model waits for two more that confirm it.
    std::optional<double> MAX_CORRECTION_SEC;
    double MAX_DRIFT_PPM{};  // drift allowance of the error bound, per million
    // Fleet mode: on when FLEET_ETCD names endpoints. The daemons that name one etcd and one
    // FLEET_NAME share the quota counter under one key prefix.
    std::optional<std::string> FLEET_ETCD;       // comma-separated etcd client URLs; empty: off
    std::string FLEET_NAME;                      // the fleet's name inside its key prefix
    std::optional<std::string> FLEET_CA_FILE;    // CA bundle that etcd's certificate must chain to
    std::optional<std::string> FLEET_CERT_FILE;  // client certificate for etcd (PEM)
    std::optional<std::string> FLEET_KEY_FILE;   // its private key (PEM)
    std::optional<std::string> FLEET_USER;       // etcd user; unset: no authentication
    std::optional<std::string> FLEET_PASSWORD;   // etcd password (a secret: never logged)
    int64_t FLEET_OFFLINE_REQUESTS{};  // requests sent unclaimed at most while etcd is away
    int64_t FLEET_SHARED_READINGS{};   // above 0: readings are shared through etcd as well
    // The model page: the file in which readers on the host find the model; unset: none.
    std::optional<std::string> SHM_FILE;
    double SHM_RESERVE_SEC{};  // how far ahead of now the page lets readers compute
    // How far ahead of the served time a durably saved floor is kept, so that /now answers
    // below it need no save of their own; unset: every answer waits for its save.
    std::optional<double> FLOOR_RESERVATION_SEC;
};

// The process-wide settings, read-only: start-up fills them once through install_config.
extern const Config& config;
// Makes settings the process-wide ones. Start-up calls it once, before any other thread starts;
// tests change settings only through the guard in tests/testing/config_override.h.
void install_config(Config settings);

// Looks up one environment variable; nullptr when unset.
using EnvLookup = std::function<const char*(const char*)>;

// Reads every setting of the settings table through lookup. On a setting that does not read as
// its kind (a number, a switch, a log level), or etcd endpoints it refuses, returns false and
// puts a message naming the variable (and its text, unless it may hold a password) in *error.
bool read_config(const EnvLookup& lookup, Config* out, std::string* error);

// Number readers used by read_config: optional sign, surrounding white space, decimal only.
std::optional<int64_t> parse_int_setting(std::string_view text);
std::optional<double> parse_double_setting(std::string_view text);

// True when the key is present and not empty.
bool api_key_present();
// True when FLEET_ETCD names etcd endpoints: the quota is then the fleet's.
bool fleet_enabled();
// True in fleet mode with FLEET_SHARED_READINGS above 0: readings are shared as well.
bool fleet_shares_readings();

// ---------------------------------------------------------------------------------------------
// The key from a credential, and the process's own guards (credentials.cpp, process_guard.cpp).

// The credential file in $CREDENTIALS_DIRECTORY (systemd's LoadCredential=) that holds the key,
// and the largest one read.
constexpr const char* kKeyCredentialName = "vorn_api_key";
// The credential that holds the etcd password of fleet mode.
constexpr const char* kFleetPasswordCredentialName = "vorn_fleet_password";
constexpr size_t kMaxCredentialBytes = 4096;

// The key from the credential: its lines less their line breaks ("\n" or "\r\n"), without the
// comment lines (the first character besides blanks is '#') and the blank ones; a file of
// comments only gives an empty key, which counts as none. nullopt
// without a credential (no CREDENTIALS_DIRECTORY, or no such file in it), and also when the file
// can't be used: then *error says why (not a regular file, too large, unreadable).
std::optional<std::string> read_key_credential(const EnvLookup& lookup, std::string* error);
// Puts the credential's key, when there is one, into out->API_KEY (it wins over VORN_API_KEY).
// False with a message in *error when a credential is there but can't be used.
bool apply_key_credential(const EnvLookup& lookup, Config* out, std::string* error);
// The same for the etcd password (kFleetPasswordCredentialName into out->FLEET_PASSWORD).
bool apply_fleet_password_credential(const EnvLookup& lookup, Config* out, std::string* error);
// Overwrites the variable's value where the environment holds it, then removes the variable, so
// that /proc/PID/environ no longer shows it.
void scrub_environment_variable(const char* name);
// First thing in main: makes the process non-dumpable, ignores SIGHUP, SIGUSR1, SIGUSR2 and
// SIGALRM, drops SSLKEYLOGFILE from the environment, and has large blocks mapped on their own.
void guard_process();

// ---------------------------------------------------------------------------------------------
// Hosts (hosts.cpp).

// True for a URL's host (as curl gives it: an IPv6 address in brackets) that names this machine:
// localhost, 127.0.0.0/8 or [::1]. Plain http, which shows a key or a password to the path, goes
// to these only.
bool is_loopback_url_host(const std::string& host);

// ---------------------------------------------------------------------------------------------
// Secrets in error texts (error_scrub.cpp). An error text can come from curl, from a file or
// from an upstream that echoes what it was sent; every text that goes into last_error or a fleet
// error, or into the log, passes through here first, so that no answer, file or log line shows
// a secret.

// The secrets that an error text must not show.
struct Secrets {
    std::string url;                      // its user part, path and query
    std::optional<std::string> key;       // shown as "(key)"
    std::optional<std::string> password;  // shown as "(password)"
};
// A run of at least this many characters of a secret in a row counts as the secret (the whole
// secret when it is shorter), so that an echo cut off in the middle of it hides too.
constexpr size_t kSecretRunChars = 8;
// A shorter one is no secret (it is guessed at once) and can't be told from ordinary text.
constexpr size_t kShortestSecretChars = 4;
// text without the secrets, found without regard to ASCII case: the key and the password, and
// any run of kSecretRunChars of their characters, become "(key)" and "(password)". The whole URL
// becomes its scheme and host; its user part and what follows the host (path, query, fragment)
// become "(user)" and "(path)", in runs as well; a path shorter than a run only where it stands
// alone ("/time", not "/timekeeping"), and one of up to 3 characters not at all.
std::string without_secrets(std::string text, const Secrets& secrets);
// The same for the process's own secrets: API_URL, API_KEY and FLEET_PASSWORD.
std::string scrubbed_error_text(std::string text);

// ---------------------------------------------------------------------------------------------
// Clock seam (clock.cpp). Every reading of the monotonic or the wall clock goes through here.

// Seconds of the host's monotonic clock.
double monotonic_now();
// Microseconds since 1970-01-01T00:00:00 UTC on the wall clock.
int64_t wall_now_micros();

// Waits on changed, with lock held, until ready() holds or seconds have passed (<= 0: does not
// wait); returns ready(). While a wait driver is installed the seconds are simulated: the wait
// ends only when ready() holds or the fake monotonic clock has moved seconds on, whoever moves
// it (the driver, or the test itself); it never ends on real time.
bool timed_wait(std::condition_variable& changed, std::unique_lock<std::mutex>& lock,
                double seconds, const std::function<bool()>& ready);
// ---------------------------------------------------------------------------------------------
// Daemon state (state.cpp). The records of state belong to the layers that write them
// (TimekeepingState and SyncState in timekeeping.h, QuotaState in quota.h, FleetState in
// fleet.h); they all share _lock, under which every one of their members is read and written.
// Not every mutable value is in a record: the counters are atomics (_metrics), the events and
// the shutdown flag below have their own synchronization, and a few values are kept beside the
// work that uses them: statics that one thread alone touches (the refresher's), or that a mutex
// of their own guards (the log's queue, the cache writer's).

// The daemon's mode (timekeeping decides it): no time yet, a recent enough reading, or running on
// without one.
enum class Mode { warming, live, holdover };
// Its word in the answers, the page and the log: "warming", "live" or "holdover" (state.cpp).
std::string_view mode_name(Mode mode);

// The month's quota grade (quota decides it): no limit, under 80 %, from 80 %, from 95 %, used up.
enum class QuotaGrade { unlimited, ok, warning, critical, exhausted };
// Its word in the answers and the files: "unlimited", "ok", "warning", "critical", "exhausted".
std::string_view grade_name(QuotaGrade grade);

// The quota stands on the ground alone, yet its grade shows on the model page and its usage
// file's errors in the last error, both of which timekeeping keeps: it tells them here, and
// timekeeping registers a QuotaListener beside its records (as it does its reset) that hears
// them. With none registered, nothing hears.
void tell_quota_grade_unlocked(QuotaGrade grade);
void tell_quota_error_unlocked(std::string text);
struct QuotaListener {
    QuotaListener(void (*grade)(QuotaGrade), void (*error)(std::string));
};

// An event with set, clear and a wait with a time-out, as the refresher needs.
struct Event {
    std::mutex mutex;
    std::condition_variable changed;
    bool flag = false;
    std::atomic<bool> heeded{true};  // whether nudge() sets and wakes

    void set();
    // The same for a wake the waiter may not need: while it has said that a wake would change
    // nothing (heeded false), this does nothing at all, not even the system call of a wake.
    void nudge();
    void clear();
    // Waits until set or until seconds have passed (<= 0: does not wait); returns the flag.
    bool wait(double seconds);
    // The flag as it stands.
    bool is_set();
};

extern std::recursive_mutex _lock;   // guards every member of the records of state
extern Event _wake_refresher;        // nudged by /now, set on shutdown: ends the refresher's wait
extern std::atomic<bool> _shutdown;  // set once when a signal asks the process to end

// Puts every record of state back to its initial values (start-up, and tests): each layer's
// record registers its reset through a StateReset beside the record, so that the ground puts
// back what it can't name.
void reset_state_unlocked();
struct StateReset {
    explicit StateReset(void (*reset)());
};

// ---------------------------------------------------------------------------------------------
// File text form (json_text.cpp; a string's and a double's, json_scalars.cpp). The daemon's
// files and answers have an exact text form (", " and ": " separators, shortest doubles as 30.0
// or 1e-05, non-ASCII as itself), which no library writes, so this small writer is the one place
// where JSON text is made by hand.

// Appends the text of value to out.
void append_json_text(std::string& out, const Json& value);
std::string json_text(const Json& value);
// The text forms of a string and of a double (non-finite values give null).
void append_json_string(std::string& out, std::string_view utf8);
void append_json_double(std::string& out, double value);

// One object's text, built member by member without a JSON tree: every answer and both files
// are written through it, so that the form of an object has this one implementation.
struct JsonObjectText {
    explicit JsonObjectText(size_t expected_size = 0);

    void add_text(std::string_view key, std::string_view utf8);
    void add_integer(std::string_view key, int64_t value);
    void add_double(std::string_view key, double value);  // non-finite values give null
    void add_bool(std::string_view key, bool value);
    void add_value(std::string_view key, const Json& value);
    // A value already in the file text form, such as a stored reading's text.
    void add_value_text(std::string_view key, std::string_view json);
    // Absent values give null.
    void add_optional_text(std::string_view key, const std::optional<std::string>& value);
    void add_optional_double(std::string_view key, const std::optional<double>& value);

    // Hands over the object's text; nothing is added after.
    std::string finish();
    // Hands over the members without the braces, each followed by ", ": a text that goes in
    // right after the "{" of another object's text that has members of its own. Empty without
    // members.
    std::string finish_as_members();

  private:
    void add_key(std::string_view key);
    std::string text_;
};

// Largest file the daemon reads, and the deepest nesting it accepts in any JSON text.
constexpr size_t kMaxFileBytes = 4 * 1024 * 1024;
constexpr int kMaxJsonDepth = 512;

// Parses text as JSON (json_parse.cpp), refusing nesting deeper than kMaxJsonDepth. On failure
// returns std::nullopt and puts a description in *error.
std::optional<Json> parse_json(std::string_view text, std::string* error);

// True for null, false, zero, an empty text, an empty array or an empty object.
bool is_empty_value(const Json& value);

// ---------------------------------------------------------------------------------------------
// The log (log.cpp): one line per event on stderr. With JOURNAL_STREAM set (journald reads the
// stream), a line starts with the sd-daemon(3) priority, "<3>" to "<7>", and journald stamps it;
// otherwise with a UTC timestamp and the level in words. No line ever carries a setting's value
// unless its caller put it there: the key and the URL's path and query are never logged.

enum class LogLevel { error, warning, info, debug };
std::string_view log_level_name(LogLevel level);
// "error", "warning", "info" or "debug"; nullopt for anything else.
std::optional<LogLevel> parse_log_level(std::string_view text);
// Lines above this level are dropped (start-up; info until then).
void set_log_threshold(LogLevel level);
bool log_enabled(LogLevel level);
// The line as written, its line breaks made spaces: "<6>text\n" for the journal, else
// "2026-12-16T20:30:00.123Z info: text\n".
std::string log_line(LogLevel level, std::string_view text, bool journal, int64_t wall_micros);
// Queues one line, scrubbed of secrets (scrubbed_error_text), when level is enabled. One writer
// thread writes the queue to stderr, each line in one write, so that no thread that logs waits
// for stderr: while the queue (kLogQueueBytes) is full, lines are dropped and counted
// (_metrics.log_lines_dropped), and once lines go out again one line says how many were dropped.
void log_event(LogLevel level, std::string_view text);
constexpr size_t kLogQueueBytes = 64 * 1024;
// Waits at most seconds for the queued lines to be written; false when some are still waiting.
// Every way out of the process calls it with kExitLogWaitSec: lines logged just before the end
// still get out to a stderr that takes them, and one that nobody reads holds up the end no longer.
bool flush_log(double seconds);
constexpr double kExitLogWaitSec = 0.5;

// A run of failures of one kind (upstream attempts, saves, loads), told as the first failure
// with its error, then at most one summary a minute while it lasts, then the recovery with the
// count: a long outage is a handful of lines, not one per attempt.
constexpr double kFailureSummaryIntervalSec = 60.0;
constexpr size_t kMaxLoggedErrorBytes = 512;
struct FailureRun {
    int64_t failures = 0;      // in the run under way; 0 while there is none
    double started_mono = 0;   // the run's first failure
    double told_mono = 0;      // the last line told about it
    std::string started_text;  // the first failure's instant, as the summary names it
    std::string last_error;
};
// Counts a failure of what ("upstream", "cache save") at now_mono (now_text names the instant);
// the line to log, or nullopt while a summary is not yet due.
std::optional<std::string> note_failure(FailureRun& run, std::string_view what,
                                        std::string_view error, double now_mono,
                                        std::string_view now_text);
// Ends the run on a success: the recovery line, or nullopt when nothing was failing.
std::optional<std::string> note_recovery(FailureRun& run, std::string_view what, double now_mono);

// A run that the threads of one kind of work tell about through the log, on the clock seam: the
// first failure and the summaries at level, the recovery at info. Its own mutex keeps the count
// whole; the line is written after it is released.
struct LoggedFailureRun {
    const char* what;  // "upstream", "cache save", ...
    LogLevel level;
    std::mutex mutex;
    FailureRun run;
};
void log_failure(LoggedFailureRun& run, std::string_view error);
void log_recovery(LoggedFailureRun& run);
// The wall clock's instant as a log line stamps it: 2026-12-16T20:30:00.123Z.
std::string log_stamp(int64_t wall_micros);

// ---------------------------------------------------------------------------------------------
// Counters for /metrics (metrics.cpp). Atomics, so that counting is one relaxed add and a scrape
// reads them without taking _lock or rebuilding anything.

// A histogram of durations in seconds with fixed bucket bounds (kHistogramBounds, then +Inf).
constexpr double kHistogramBounds[] = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                       0.1,    0.25,  0.5,    1.0,   2.5,  5.0,   10.0};
constexpr size_t kHistogramBuckets = std::size(kHistogramBounds) + 1;
struct Histogram {
    std::atomic<uint64_t> buckets[kHistogramBuckets] = {};  // per bucket, not cumulative
    std::atomic<uint64_t> count{0};
    std::atomic<double> sum{0.0};
    void observe(double seconds);
};

// The counters' index enums and sizes live on the ground with the counters, because every layer
// that counts must reach them; the names a scrape shows them by belong to /metrics (vornd/http).

// What became of one upstream request that was sent. An attempt refused before sending (no key,
// the quota used up) is no request and is not counted.
enum class UpstreamOutcome { ok, http_error, request_error, bad_reading };
constexpr size_t kUpstreamOutcomes = static_cast<size_t>(UpstreamOutcome::bad_reading) + 1;
// How many local paths and answer statuses are counted apart, "other" included in each.
constexpr size_t kCountedPaths = 5;
constexpr size_t kCountedStatuses = 11;

struct Metrics {
    std::atomic<uint64_t> upstream_requests[kUpstreamOutcomes] = {};
    std::atomic<uint64_t> http_requests[kCountedPaths][kCountedStatuses] = {};
    std::atomic<uint64_t> cache_saves{0}, cache_save_errors{0};
    std::atomic<uint64_t> usage_saves{0}, usage_save_errors{0};
    std::atomic<uint64_t> log_lines_dropped{0};  // the queue was full, or stderr refused them
    Histogram upstream_duration, cache_save_duration;
};
extern Metrics _metrics;

void count_upstream_request(UpstreamOutcome outcome, double seconds);
// Counts one save of the cache file or of its synced copy (saved or failed) and its duration.
void count_cache_save(bool saved, double seconds);
// Counts one save of the usage file, saved or failed.
void count_usage_save(bool saved);

// ---------------------------------------------------------------------------------------------
// Files (files.cpp).

enum class FileProbe { missing, present, unknown };
// Whether path exists (unknown when its status can't be read).
FileProbe probe_file(const std::string& path);

// Reads the whole file, at most max_bytes. On failure puts a description in *error.
std::optional<std::string> read_whole_file(const std::string& path, size_t max_bytes,
                                           std::string* error);

// True for the owners whose files the daemon loads: its own user, and root.
bool trusted_owner(uid_t owner);

// One of the daemon's own files (cache file, synced copy, usage file) as start-up loads it.
struct OwnFileRead {
    bool present = false;                // a name is there (a symlink too) and can be looked at
    std::optional<std::string> content;  // the whole file, when it loaded
    std::string error;                   // why a present file did not load
};
// Reads the whole file, at most max_bytes, without following a symlink or blocking on a FIFO.
// Only a regular file of a trusted owner loads; anything else at the name is present with the
// reason in error.
OwnFileRead read_own_file(const std::string& path, size_t max_bytes);

// How hard a save works to survive more than the end of the process.
enum class Durability {
    process_crash,  // whole after a kill; after a power cut the new file may come back torn
    power_cut,      // the file is synced before its rename and the folder after it
};

// Replaces the file's whole content. The text goes into a new file beside path, of the daemon's
// own naming (path + ".tmp." + 16 random hex digits) and created exclusively, so no name that
// anyone could have prepared is ever written; it gets the mode of the file it replaces (a new
// one 0666 less the umask) and is renamed over path. A published file is never written again,
// and a save cut short leaves the previous one whole. Callers serialize saves of one path.
// A process_crash save swaps a regular file with the new one (RENAME_EXCHANGE) and unlinks it
// at once, or, when replaced is given, leaves its (temporary) name there for the caller to
// unlink later, off the path of anyone waiting for the save.
bool replace_file(const std::string& path, std::string_view content, Durability durability,
                  std::string* error, std::string* replaced = nullptr);

// A file that readers map while the daemon rewrites it in place (the model page). It is made
// fresh beside its path under the daemon's temporary naming (O_CREAT|O_EXCL|O_NOFOLLOW), given
// mode exactly (fchmod, whatever the umask), sized to size zero bytes and mapped shared
// read-write; publish_mapped_file renames it into place once it is filled.
struct MappedFile {
    unsigned char* data = nullptr;  // the mapping, size bytes; nullptr when none
    size_t size = 0;
    std::string temporary;  // its name until published
};
bool create_mapped_file(const std::string& path, size_t size, mode_t mode, MappedFile* out,
                        std::string* error);
// Renames the filled file over path; on failure the temporary file is removed and the mapping
// stays (unpublished).
bool publish_mapped_file(MappedFile* file, const std::string& path, std::string* error);
// Unmaps the file (what is on disk stays).
void unmap_file(MappedFile* file);
// Removes the file at path; false with a description when something is there and stays.
bool remove_file(const std::string& path, std::string* error);

// Removes what saves cut short left beside path: names of the daemon's own temporary naming
// that are regular files owned by this user. Nothing else is touched; symlinks are not followed.
void remove_leftover_temporaries(const std::string& path);

// Unlinks a file that replace_file left in *replaced.
void discard_replaced_file(const std::string& name);

// Process exit waits a while for saves under way: every save runs while one of these lives.
// Made after stop_file_saves, it waits for good.
struct FileSaveGuard {
    FileSaveGuard();
    ~FileSaveGuard();
    FileSaveGuard(const FileSaveGuard&) = delete;
    FileSaveGuard& operator=(const FileSaveGuard&) = delete;
};
// Lets no save begin from now on and waits up to seconds for the saves under way; false when
// one is still going after that.
bool stop_file_saves(double seconds);

// One daemon per file (file_locks.cpp). Takes an exclusive lock on path + ".lock" (created when
// missing, kept for good) for the life of the process. False with a message in *error when
// another process holds it, or when the lock file is not a regular file.
bool lock_file_for_this_process(const std::string& path, std::string* error);
// True when another process holds an exclusive lock on the regular file at path (as a running
// vornd does on its lock files). Takes nothing: the probe's own lock goes at once.
bool locked_by_another_process(const std::string& path);
// One of the daemon's files, and the words that name it in a message ("VORN_USAGE_FILE").
struct StateFile {
    std::string label;
    std::string path;
};
// Makes the files this daemon's alone, before anything is read or written: no two of them and
// their lock files name one file, none is a device, folder, FIFO or socket, each one's lock is
// taken (lock_file_for_this_process), and no other daemon holds one of them as its lock file or
// uses one of these lock files as a file of its own. False with a message in *error.
bool claim_state_files(const std::vector<StateFile>& files, std::string* error);
// True when the two paths name one file: the same text, the same file through a symlink or
// another spelling of its folder, or the same inode.
bool same_file(const std::string& a, const std::string& b);

// ---------------------------------------------------------------------------------------------
// Descriptors (descriptors.cpp): what the daemon keeps for its own files and exchanges, so that
// a flood of connections can never make a save fail for want of a descriptor.

// Descriptors kept out of reach of connections: enough for everything the daemon can hold at
// once besides them, with a margin (descriptors.cpp counts it up).
constexpr int kReservedDescriptors = 64;
// Raises the soft descriptor limit to the hard one; returns the soft limit in force afterwards.
uint64_t raise_descriptor_limit();
// The most connections to hold at once under descriptor_limit: wanted, or fewer when the limit
// less the reserve is lower; never below 1, so that a daemon on a tiny limit still serves.
int connection_cap(uint64_t descriptor_limit, int wanted);

// ---------------------------------------------------------------------------------------------
// Service manager notification (notify.cpp): readiness, status, stopping and watchdog pings over
// the notify socket. Every call does nothing when NOTIFY_SOCKET is unset.

// True when NOTIFY_SOCKET names a socket to tell.
bool notify_enabled();
// The watchdog interval the service manager asked for (WATCHDOG_USEC for this process), in
// microseconds; 0 when there is no watchdog.
uint64_t watchdog_interval_usec();
// Where the status lines come from: the daemon's start-up installs a source that describes its
// state (the ground knows no modes); without one the status is empty.
void set_service_status_source(std::function<std::string()> source);
// READY=1 with the current status; from then on send_status_if_changed compares with it.
void notify_ready();
// STATUS=<current status> when it differs from the last status sent.
void send_status_if_changed();
void notify_stopping();
void notify_watchdog();

// Work that must keep moving for the watchdog to be pinged. Each mark holds the instant
// (monotonic seconds) at which its current step began, 0 while it is idle or waiting for work.
struct ProgressMark {
    const char* what;  // for the status line of a stalled daemon
    double limit_sec;  // a step busy longer than this counts as stuck
    std::atomic<double> busy_since{0.0};
};
// Watches mark from now on (the mark lives as long as the process).
void watch_progress(ProgressMark* mark);
// The first watched mark whose step has been busy longer than its limit at now, or nullptr.
const ProgressMark* stuck_progress(double now);

}  // namespace vornd
