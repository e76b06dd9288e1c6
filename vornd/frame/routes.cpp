// The route table: GET /health, /now and /status; anything else is not found.
#include "vornd/frame/frame.h"
#include "vornd/http/http.h"
#include "vornd/timekeeping/timekeeping.h"

namespace vornd {
namespace {

// A stuck disk costs the answer latency, never the descriptor: it goes out at the deadline,
// with the save counted as failed.
bool give_up_cache_save(ResumeAnswer resume, void* session) {
    // A save the writer has already taken up is about to finish: not a failure.
    if (!cancel_cache_save(resume, session)) return false;
    record_save_deadline_passed();
    return true;
}

// /now's answer goes out only once the cache file holds its served time; the cache writer
// saves for many answers at once, and the io threads serve others meanwhile; it waits at most
// kSaveDeadlineSec.
HttpAnswer now_route() {
    bool carries_time = false;
    HttpAnswer answer;
    answer.body = now_answer_parts(&carries_time, &answer.shared);
    answer.shared_at = kNowMembersAt;
    if (carries_time) {
        answer.before_send = save_cache_async;
        answer.give_up = give_up_cache_save;
        answer.wait_sec = kSaveDeadlineSec;
    }
    return answer;
}

HttpAnswer health_route() {
    return {200, health(), ""};
}
HttpAnswer status_route() {
    return {200, status(), ""};
}

struct Route {
    std::string_view path;
    HttpAnswer (*handler)();
};

constexpr Route kRoutes[] = {
    {"/health", health_route},
    {"/now", now_route},
    {"/status", status_route},
};

}  // namespace

HttpAnswer route_request(std::string_view method, std::string_view target) {
    std::string_view path = target.substr(0, target.find('?'));
    for (const Route& route : kRoutes) {
        if (route.path != path) continue;
        if (method != "GET") return {405, "{\"error\": \"method not allowed\"}", "GET"};
        return route.handler();
    }
    return {404, "{\"error\": \"not found\"}", ""};
}

}  // namespace vornd
