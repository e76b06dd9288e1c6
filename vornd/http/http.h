// Local HTTP interface: the listener, the answers of the four endpoints and the count of answers
// by path and status. Every endpoint answers 200: /now as a whole HttpAnswer, since it waits for
// a cache save, the others as their body text (JSON, the Prometheus text for /metrics), which
// the route table (routes.cpp) wraps. The other statuses come from the route table (404,
// 405), the request checks (request_check.h) and the listener (a request it can't read or take
// in, and 500 for a handler that throws). The process around it (signals, the service manager,
// the descriptor limit) is the roof's.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>

#include "vornd/frame/frame.h"

namespace vornd {

// ---- Answers and the route table (routes.cpp) ----------------------------------------------

// Lets a paused answer go out. Safe to call from any thread, and more than once: only the first
// call of a wait counts, and one that comes after the deadline has sent the answer does nothing.
using Resume = std::function<void()>;

struct HttpAnswer {
    int status = 200;
    std::string body;   // JSON text (or what content_type says)
    std::string allow;  // Allow header of a 405, else empty
    // When set, the answer waits: the server calls it with a Resume and goes on with other work;
    // the answer is sent once the resume has been called, or once wait_sec have passed. Then
    // give_up (when set) runs on the session's thread first, to withdraw the wait where it still
    // can; a resume that comes after the deadline is ignored.
    std::function<void(Resume resume)> before_send = nullptr;
    // When set, the body is body's first shared_at bytes, then *shared, then the rest of body:
    // a large text (the reading in /now) shared by every answer in flight instead of copied.
    std::shared_ptr<const std::string> shared = nullptr;
    size_t shared_at = 0;
    std::function<void()> give_up = nullptr;
    double wait_sec = 0.0;
    const char* content_type = "application/json";  // every answer but /metrics is JSON
};

// The body of an error answer: {"error": text}.
std::string error_body(std::string_view text);

// The route table (routes.cpp): GET /health, /metrics, /now and /status; anything else is not
// found. target is the request target as sent (a query is ignored).
HttpAnswer route_request(std::string_view method, std::string_view target);

// ---- The listener (listener.cpp, serving_loop.cpp; its sessions: session.cpp) --------------

// Caps the connections held at once by the process's descriptor limit, keeping
// kReservedDescriptors for the files and exchanges (said in the log when it lowers the cap).
// Before serve_http.
void cap_connections(uint64_t descriptor_limit);
// Runs handler on the serving loop when SIGTERM or SIGINT arrives, with its number.
void on_exit_signal(std::function<void(int signal_number)> handler);
// Runs job on the serving loop every interval, the first time an interval from now: a loop that
// hangs runs it no more. Before the loop runs (in on_listening below).
void run_on_serving_loop_every(std::chrono::microseconds interval, std::function<void()> job);

// Opens the listener on BIND_HOST:BIND_PORT, calls on_listening once it is open, and serves
// every request through the route table until the process ends. Returns a non-zero exit status
// (after a message on stderr) when the listener can't be opened.
int serve_http(const std::function<void()>& on_listening);

// ---- Endpoint handlers (now.cpp, health.cpp, metrics.cpp) ----------------------------------

// The whole /now answer: its text, and when it carries a time, the wait for the cache file to
// hold that time before it goes out.
HttpAnswer now_route();

// GET /health: mode, last sync and error, quota, slew, served floor and polling plan.
std::string health();
// GET /status: version, mode, quota, polling plan and usage period.
std::string status();
// GET /metrics: mode, quota, sync and model gauges and the daemon's counters, in the Prometheus
// text format 0.0.4. Like /health it is no client activity, wakes nothing and writes no file.
std::string metrics();
constexpr const char* kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

// The local paths and statuses that /metrics counts apart; the last of each ("other", and 0 for
// the status) stands for all the rest.
constexpr const char* kMetricPaths[] = {"/now", "/health", "/status", "/metrics", "other"};
constexpr int kMetricStatuses[] = {200, 400, 404, 405, 408, 413, 421, 431, 500, 503, 0};
static_assert(std::size(kMetricPaths) == kCountedPaths);
static_assert(std::size(kMetricStatuses) == kCountedStatuses);
// Counts one answer of the local interface by its path (a query left out) and status.
void count_http_request(std::string_view path, int status);

}  // namespace vornd
