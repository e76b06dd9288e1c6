// Upstream polling: the HTTPS client for the vorn time service, one fetch attempt, and the
// background loop that schedules attempts.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "vornd/frame/frame.h"

namespace vornd {

// Largest upstream body the daemon accepts.
constexpr size_t kMaxUpstreamBodyBytes = 1024 * 1024;

// The certificates to trust: the system's store, or the bundle named by VORN_CA_FILE, read
// into memory once at start-up so that no upstream attempt opens a file.
struct TrustAnchors {
    bool named = false;  // a CA file was named: the system's store is never used then
    std::string pem;     // the bundle's text
    std::string error;   // why the named bundle can't be used; every attempt fails with it
};
// Reads the bundle at ca_file (absent or empty: the system's store). Never blocks: a FIFO or
// anything else that isn't a regular file is refused, as is a file over kMaxFileBytes.
TrustAnchors read_trust_anchors(const std::optional<std::string>& ca_file);
// The anchors read by init_upstream_client from CA_FILE.
const TrustAnchors& configured_trust_anchors();

// Reads CA_FILE and sets up the ground's outbound HTTP (init_outbound_http); call once before
// any thread starts.
void init_upstream_client();

// The outcome of one GET: either an HTTP status with its body, or a failure description.
struct UpstreamAnswer {
    bool answered = false;  // an HTTP answer arrived (whatever its status)
    long status = 0;
    std::string body;
    std::string error;  // why there is no answer
    // On the monotonic clock, when the client can tell: the request went out (after the
    // connection and TLS were set up), and the answer's first byte came back.
    std::optional<double> sent_mono;
    std::optional<double> first_byte_mono;
};

// Sends one GET to url with the x-api-key header, bounded by timeout_sec as a whole. Plain http
// is refused unless the host is a loopback address or localhost.
UpstreamAnswer upstream_get(const std::string& url, const std::string& api_key, double timeout_sec,
                            const TrustAnchors& trust);

// Why url can never be asked (it does not parse, has a scheme other than https or http, or is
// plain http to a host other than this machine), or "" when it can.
std::string upstream_url_problem(const std::string& url);
// What plain http on this machine risks, or "" for any other URL: on a port of 1024 or above,
// which any local user may bind, whoever holds it while the service is down sees the key and
// can plant a reading.
std::string upstream_capture_risk(const std::string& url);
// The upstream as a log line names it: scheme://host:port, never the user part, path or query
// (a key could hide there).
std::string upstream_origin(const std::string& url);

// Tells a failed attempt, or a success, to the log's run of upstream failures.
void log_upstream_failure(std::string_view error);
void log_upstream_recovery();

// One attempt: counts the request, fetches a reading and folds it into the model, keeps both
// files up to date and records every failure. True when a reading was installed.
bool fetch_once();

// The refresher loop; runs until _shutdown.
void refresher();
// Starts the refresher on a background thread that does not keep the process alive.
void start_refresher();

}  // namespace vornd
