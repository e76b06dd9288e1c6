// vornctl: the command-line client of a vornd running on this host. It asks the daemon's own
// HTTP endpoints and nothing else (reset-state works on a stopped daemon's files); every request
// is bounded in time and size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vornctl {

using Json = nlohmann::ordered_json;

// Exit statuses (vornctl(1), README).
constexpr int kExitOk = 0;
constexpr int kExitUnreachable = 1;  // no answer, or one that is not what vornd answers
constexpr int kExitUsage = 2;
constexpr int kExitNotLive = 3;  // answered, but not live (or no time yet); wait-live timed out

// Where the daemon listens.
struct Address {
    std::string host;  // a name or an address, IPv6 without brackets
    int port = 0;
};

// "127.0.0.1:9095", "[::1]:9095": the address as messages name it.
std::string address_text(const Address& address);

// ---- http_get.cpp ----------------------------------------------------------------------------

// The largest answer read: a /now answer carries the whole upstream reading (up to 1 MiB).
constexpr size_t kMaxAnswerBytes = 4 * 1024 * 1024;
// The bound on one whole request, connection included.
constexpr double kRequestTimeoutSec = 5.0;

struct HttpResult {
    bool ok = false;    // a 200 answer within the size cap, read whole
    std::string body;   // when ok
    std::string error;  // when not: what went wrong, for a message
};

// Once, before any request.
void init_http();
// One GET of path from the daemon, plain HTTP, never through a proxy, no redirects followed.
HttpResult http_get(const Address& address, std::string_view path, double timeout_sec);

// ---- answers.cpp -----------------------------------------------------------------------------

// The body as a JSON object, or nothing with the reason in *error (not JSON, nested too deep,
// not an object).
std::optional<Json> parse_object(std::string_view body, std::string* error);
// Text from an answer made safe for a terminal: control characters escaped, at most max_bytes.
std::string printable(std::string_view text, size_t max_bytes = 512);
// A member's value as one line: strings printable, other values as JSON.
std::string value_text(const Json& value);
// The member's value when the object has it, else nullptr.
const Json* member(const Json& object, const char* name);
// A member that is a string, else nothing.
std::optional<std::string> string_member(const Json& object, const char* name);
// A member that is a number, else nothing.
std::optional<double> number_member(const Json& object, const char* name);

// ---- summary.cpp -----------------------------------------------------------------------------

// The human summary of `vornctl status` from the /health and /status answers: one "label:
// value" line each, "unknown" for what neither answer carries.
std::string status_summary(const Address& address, const Json& health, const Json& status);
// A duration for people: "12.3 s", "5 min 3 s", "2 h 5 min", "3 d 4 h".
std::string duration_text(double seconds);
// Epoch seconds as a Z-form text ("2026-12-15T22:34:15.881490Z"); empty when out of range.
std::string z_form(double epoch);

// ---- commands.cpp ----------------------------------------------------------------------------

int run_status(const Address& address);
int run_now(const Address& address, bool as_json);
int run_wait_live(const Address& address, double timeout_sec);

// ---- shm_now.cpp -----------------------------------------------------------------------------

// `now --shm`: the time computed from the page at path (nullptr: the library's default, which
// VORN_SHM_FILE sets), through libvornclient.
int run_now_shm(const char* path);
// Seconds and nanoseconds since 1970 as the daemon's Z form, to the microsecond; empty when
// outside the years 1 to 9999.
std::string z_form_instant(int64_t sec, uint32_t nsec);

// ---- reset_state.cpp -------------------------------------------------------------------------

// Removes the cache file and its synced copy (the daemon's floor) once the locks a running
// daemon would hold on them are taken: kExitNotLive, removing nothing, while one holds them.
int run_reset_state(const std::string& cache_file);

}  // namespace vornctl
