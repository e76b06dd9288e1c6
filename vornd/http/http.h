// Local HTTP interface: the listener and the three endpoint handlers. Each handler returns the
// JSON text of its answer, which the listener sends with status 200.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace vornd {

// ---- Answers and the listener (listener.cpp) -----------------------------------------------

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

// Dispatches one request: its method and its target as sent.
using Router = std::function<HttpAnswer(std::string_view method, std::string_view target)>;

// The longest the end of the process waits for a file save under way: a save cut short leaves
// only a temporary file, which the next start-up removes.
constexpr double kExitSaveWaitSec = 2.0;

// Makes SIGTERM and SIGINT run handle_exit from now on.
void install_exit_handlers();
// Sets _shutdown, wakes the refresher, waits a while for a file save in progress (at most
// kExitSaveWaitSec) and ends the process with status 0.
[[noreturn]] void handle_exit();

// Opens the listener on BIND_HOST:BIND_PORT and serves every request through router until a
// signal ends the process. Returns a non-zero exit status (after a message on stderr) when the
// listener can't be opened.
int serve_http(Router router);

// ---- Endpoint handlers (now.cpp, health.cpp) -----------------------------------------------

// The whole /now answer: its text, and when it carries a time, the wait for the cache file to
// hold that time before it goes out.
HttpAnswer now_route();

// GET /now: the current vorn time and UTC inside a copy of the last reading. Marks the client
// active, wakes the refresher, and saves the cache file before the answer goes out.
std::string now();
// The answer of now() without the save; *carries_time tells whether the cache file must be
// saved before it goes out (the listener then waits for the cache writer off its threads).
std::string now_answer(bool* carries_time);
// The answer of now_answer() in two parts, so that the reading's text is not copied per answer:
// the answer's own text, and *members (set when the answer carries a time), the reading's
// members that go in at kNowMembersAt of the own text.
constexpr size_t kNowMembersAt = 1;
std::string now_answer_parts(bool* carries_time, std::shared_ptr<const std::string>* members);
// GET /health: mode, last sync and error, quota, slew, served floor and polling plan.
std::string health();
// GET /status: version, mode, quota, polling plan and usage period.
std::string status();
// The version that /status and /metrics name.
constexpr const char* kDaemonVersion = "1.0.1-preview";
// GET /metrics: mode, quota, sync and model gauges and the daemon's counters, in the Prometheus
// text format 0.0.4. Like /health it is no client activity, wakes nothing and writes no file.
std::string metrics();
constexpr const char* kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace vornd
