// The route table: GET /health, /metrics, /now and /status; anything else is not found. And the
// body of every error answer.
#include "vornd/http/http.h"

namespace vornd {
namespace {

HttpAnswer health_route() {
    return {200, health(), ""};
}
HttpAnswer status_route() {
    return {200, status(), ""};
}
HttpAnswer metrics_route() {
    HttpAnswer answer{200, metrics(), ""};
    answer.content_type = kMetricsContentType;
    return answer;
}

struct Route {
    std::string_view path;
    HttpAnswer (*handler)();
};

constexpr Route kRoutes[] = {
    {"/health", health_route},
    {"/metrics", metrics_route},
    {"/now", now_route},
    {"/status", status_route},
};

}  // namespace

std::string error_body(std::string_view text) {
    JsonObjectText body(text.size() + 16);
    body.add_text("error", text);
    return body.finish();
}

HttpAnswer route_request(std::string_view method, std::string_view target) {
    std::string_view path = target.substr(0, target.find('?'));
    for (const Route& route : kRoutes) {
        if (route.path != path) continue;
        if (method != "GET") return {405, error_body("method not allowed"), "GET"};
        return route.handler();
    }
    return {404, error_body("not found"), ""};
}

}  // namespace vornd
