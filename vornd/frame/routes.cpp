// The route table: GET /health, /now and /status; anything else is not found.
#include "vornd/frame/frame.h"
#include "vornd/http/http.h"

namespace vornd {
namespace {

struct Route {
    std::string_view path;
    std::string (*handler)();
};

constexpr Route kRoutes[] = {
    {"/health", health},
    {"/now", now},
    {"/status", status},
};

}  // namespace

HttpAnswer route_request(std::string_view method, std::string_view target) {
    std::string_view path = target.substr(0, target.find('?'));
    for (const Route& route : kRoutes) {
        if (route.path != path) continue;
        if (method != "GET") return {405, "{\"error\": \"method not allowed\"}", "GET"};
        return {200, route.handler(), ""};
    }
    return {404, "{\"error\": \"not found\"}", ""};
}

}  // namespace vornd
