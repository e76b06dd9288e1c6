// Fleet mode's internals: shared by its own files, and open to the tests. No other subsystem
// includes this header.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vornd/fleet/fleet.h"

namespace vornd {

// Base64 (RFC 4648, with padding) as etcd's JSON gateway carries keys and values.
std::string base64_encode(std::string_view bytes);
// nullopt for a text that is not base64.
std::optional<std::string> base64_decode(std::string_view text);

// The endpoints of a FLEET_ETCD text: comma-separated, blanks around each dropped, empty ones
// skipped, a trailing "/" dropped.
std::vector<std::string> split_endpoints(std::string_view text);

// One answer of etcd's gateway.
struct EtcdAnswer {
    bool answered = false;  // a 200 answer with a JSON object arrived
    Json body;
    std::string error;  // why not: no endpoint answered, an error answer, a body that is no JSON
};
// POSTs request to path ("/v3/kv/range") on the endpoints in turn, starting with the one that
// answered last, until one answers; authenticates first when FLEET_USER is set. Bounded in time
// (kEtcdRequestTimeoutSec per endpoint) and body size.
EtcdAnswer etcd_post(std::string_view path, const Json& request);
constexpr double kEtcdRequestTimeoutSec = 2.0;

// How a stream from etcd ended.
struct EtcdStreamEnd {
    bool opened = false;  // an endpoint answered it with 200
    std::string error;    // why it ended; "" when the sink ended it
};
// Takes each message of a streaming answer; false ends the stream.
using EtcdMessageSink = std::function<bool(const Json& message)>;
// POSTs request to path ("/v3/watch") on one endpoint (the next one after a stream that
// failed), with the user's token when FLEET_USER is set, and hands each newline-ended message of
// the answer to sink until the answer ends, sink returns false, a message is longer than
// kMaxEtcdBodyBytes or no JSON object, nothing arrives for quiet_sec, or stop() holds (looked at
// about once a second).
EtcdStreamEnd etcd_stream(std::string_view path, const Json& request, double quiet_sec,
                          const std::function<bool()>& stop, const EtcdMessageSink& sink);

// ---- The wire below the client (etcd_transport.cpp) -------------------------------------------

// What one POST to one endpoint came to: an HTTP answer (of any status) or a failure.
struct EtcdReply {
    bool answered = false;  // an answer came, and for a stream, it ended without a failure
    long status = 0;
    std::string body;           // not for a stream: its pieces went to the sink
    std::string error;          // why there is no answer
    bool setup_failed = false;  // nothing was sent: no handle could be made
};
// Takes each piece of a streaming answer as it arrives, with the answer's status; false ends it.
using EtcdPieceSink = std::function<bool(std::string_view piece, long status)>;
// The two exchanges everything above stands on. token: the user's, or "" for none.
struct EtcdTransport {
    // One POST of body to endpoint + path, bounded by kEtcdRequestTimeoutSec and
    // kMaxEtcdBodyBytes.
    std::function<EtcdReply(const std::string& endpoint, std::string_view path,
                            const std::string& body, const std::string& token)>
        post;
    // One POST whose answer lasts: its pieces go to sink until it ends, sink refuses one,
    // nothing arrives for quiet_sec, or stop() holds.
    std::function<EtcdReply(const std::string& endpoint, std::string_view path,
                            const std::string& body, const std::string& token, double quiet_sec,
                            const std::function<bool()>& stop, const EtcdPieceSink& sink)>
        stream;
};
// The fleet's TLS files (PEM texts, "" for none) that the network's transport uses from now on;
// init_fleet_client sets them, before any thread starts: requests view the texts.
void set_fleet_tls(std::string ca_pem, std::string cert_pem, std::string key_pem);
// Test seam: once set, the client and the stream use transport instead of the network (an empty
// one puts the network back).
void set_etcd_transport(EtcdTransport transport);
// The transport in use: the test's, or the network's over the ground's outbound HTTP.
EtcdTransport etcd_transport();

// The message of a gateway error answer ({"error": ..., "message": ..., "code": N}), bounded.
std::string etcd_error_message(const std::string& body);
// Whether an answer refuses the user's token.
bool etcd_auth_refused(long status, const std::string& body);
// For a stream on endpoint index (taken modulo their number): its URL and the user's token,
// authenticating there first when needed. False with *error (no endpoint, or the login failed).
bool etcd_stream_member(size_t index, std::string* endpoint, std::string* token,
                        std::string* error);
// Forgets the token of endpoint index, which etcd refused.
void etcd_forget_token(size_t index);

// This daemon's upstream as a fingerprint: a keyed hash (HMAC-SHA256 under the API key) of the
// upstream URL, in hex. What the daemon publishes and claims carries it, so that daemons of
// another upstream or key under the same fleet name are told apart; the key never shows.
std::string fleet_fingerprint();
// Says once in the log that another upstream or key uses this fleet name.
void note_foreign_fingerprint(const std::string& theirs);
constexpr size_t kMaxEtcdBodyBytes = 256 * 1024;

// Reads an int64 member of a gateway answer, which writes them as decimal texts and leaves out
// those that are 0. nullopt for a member of another kind.
std::optional<int64_t> etcd_int(const Json& object, const char* name);

// The counter's key as one range answer shows it.
struct CounterValue {
    bool exists = false;
    int64_t mod_revision = 0;
    int64_t count = 0;
    // The tags of the last kRecentTags writes, this one's last: a daemon whose answer was lost
    // finds here whether its write went through.
    std::vector<std::string> recent;
    std::string fingerprint;  // of the daemon that wrote it last; "" for one written before
};
constexpr size_t kRecentTags = 16;
// No real month comes near this many requests: a count beyond it is refused like any value no
// daemon wrote, and sums stay far from int64's end.
constexpr int64_t kMaxCounterCount = int64_t{1} << 50;
// The counter from a range answer of one key. Its value is {"count": N, "recent": ["<tag>",
// ...]}; nullopt with *error for anything else.
std::optional<CounterValue> parse_counter_range(const Json& body, const std::string& key,
                                                std::string* error);
// The value a write makes of read: the new count, and tag after read's recent tags.
std::string counter_value_text(int64_t count, const CounterValue& read, const std::string& tag);
// The txn that adds to the counter only if it is still as read: the key's mod_revision equals
// the one read, or the key is still absent (create_revision 0).
Json counter_txn(const std::string& key, const CounterValue& read, int64_t new_count,
                 const std::string& tag);

// a + b, held within [INT64_MIN, INT64_MAX].
int64_t saturating_add(int64_t a, int64_t b);

// What /health, /metrics and the log show of etcd after an exchange that worked, or failed on
// every endpoint.
void note_etcd_up();
void note_etcd_down(const std::string& error);

// Takes the fleet's count from a range answer of period's counter key, read along with
// something else; a value that can't be used is left to the claims to report.
void note_counter_range(const std::string& period, const Json& range);

// Whether a request may go out unclaimed while etcd can't be reached: fewer than allowance are
// pending and, under a limit, the last known count plus the pending ones is below it.
bool offline_spend_allowed(int64_t known_count, int64_t pending, int64_t limit, int64_t allowance);

// The outcome of adding to the counter.
struct CounterAdd {
    // contended: etcd answered every time but other daemons' writes kept landing first until
    // the time for one claim ran out. foreign: the counter carries another upstream's
    // fingerprint.
    enum Kind { added, at_limit, unreachable, contended, foreign } kind = unreachable;
    int64_t count = 0;        // the count after (added) or as read (at_limit)
    bool earlier = false;     // added: the write found was one of an earlier call with this tag
    bool maybe_sent = false;  // a write was posted that may have gone through unheard
    std::string error;        // why unreachable
};
// Adds amount to the counter at key, retried on conflict after a randomized, growing pause, for
// up to kCounterContentionSec: a conflict means etcd answers, so it never counts as an outage. With
// check_limit, adds nothing when count + amount would pass limit. The tag makes an answer lost on
// the way back harmless: every read looks for it among the counter's recent tags before writing
// (again), so a write that went through unheard, in this call or an earlier one with the same tag
// (maybe_sent), is found instead of made twice. maybe_sent in the result: a write was posted
// that may yet go through.
// first_read, when given, is a read of the counter made along with another exchange.
CounterAdd add_to_counter(const std::string& key, int64_t amount, bool check_limit, int64_t limit,
                          const std::string& tag, bool maybe_sent,
                          std::optional<CounterValue> first_read = std::nullopt);
constexpr double kCounterContentionSec = 20.0;
constexpr double kConflictPauseMinSec = 0.01;
constexpr double kConflictPauseMaxSec = 0.2;

// The published reading's value: {"reading": {...}, "wall_micros": N, "round_trip_sec": x,
// "by": "<tag>"}, and reading it back from a range answer of key (nullopt with *error "" when
// the key is absent).
std::string shared_reading_text(const Json& reading, int64_t wall_micros, double round_trip_sec,
                                const std::string& by);
std::optional<SharedReading> parse_shared_reading(const Json& body, const std::string& key,
                                                  std::string* error);
constexpr size_t kMaxSharedReadingBytes = 64 * 1024;

// "/vornd/fleet/<FLEET_NAME>/<leaf>".
std::string fleet_key(const char* leaf);
// The fleet's reading and turn keys as one txn read them, at etcd's revision then; the month's
// count read along is taken. nullopt with *error when etcd can't be reached (said so) or the
// answer holds no ranges.
struct FleetKeysRead {
    int64_t revision = 0;
    Json reading;  // range answers
    Json turn;
};
std::optional<FleetKeysRead> read_fleet_keys(std::string* error);
// The kind of what parse_shared_reading's error says: none for "", else an unusable value.
ReadingError published_reading_error(std::string text);
// The turn key as a range answer of it shows it.
TurnSeen turn_from_range(const Json& range);
// A read of period's counter made along with another exchange (taking the turn): the next
// claim for that month starts from it instead of reading again. One out of date costs only the
// write it makes fail.
void offer_counter_read(const std::string& period, const Json& range);

// Counts for /metrics.
struct FleetMetrics {
    std::atomic<uint64_t> claims{0};            // requests claimed in the counter
    std::atomic<uint64_t> offline_requests{0};  // requests sent unclaimed
    std::atomic<uint64_t> etcd_errors{0};       // etcd exchanges that failed on every endpoint
    std::atomic<uint64_t> conflicts{0};         // claims retried after another daemon's write
};
extern FleetMetrics _fleet_metrics;

}  // namespace vornd
