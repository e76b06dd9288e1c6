// Checks of a request's line and headers before the listener routes it: the request line's
// shape, the Host header, the absolute form of the target, and the DNS-rebinding rule.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vornd {

// What the listener is: whether it is bound to a loopback address, the host it was asked to bind
// (BIND_HOST), and its port.
struct ListenerIdentity {
    bool loopback = true;
    bool wildcard = false;  // bound to 0.0.0.0 or ::, so reachable under any of the host's names
    std::string host;
    uint16_t port = 0;
};

enum class RequestLineShape { incomplete, well_formed, malformed };

// The shape of the request line at the start of buffered: incomplete until its line break has
// arrived; malformed when it is not "METHOD SP TARGET SP HTTP/d.d" (a line without a version
// gets its answer at once instead of waiting for bytes that never come). An empty first line is
// left to the parser.
RequestLineShape request_line_shape(std::string_view buffered);

// True for a Host value that names this machine's loopback: localhost, localhost., a name under
// .localhost, 127.x.y.z or [::1], each with or without :port.
bool is_loopback_host_header(std::string_view value);

struct RequestFacts {
    unsigned version = 11;  // 10 for HTTP/1.0, 11 for HTTP/1.1
    std::string_view target;
    int host_count = 0;
    std::string_view host;  // the first Host value
};

struct RequestVerdict {
    int status = 0;            // 0: route the request; else the error status to answer
    std::string reason;        // the error's text
    std::string route_target;  // the origin-form target (path and query) to route
};

// Whether the request may be routed, and to which target:
// - more than one Host, or HTTP/1.1 without one: 400;
// - the absolute form (http://authority/path) is routed by its path when the authority is the
//   listener's own (http, a loopback host when bound to loopback, else the bound host, and the
//   bound port); another authority: 421;
// - bound to loopback, a Host that is not a loopback name or address: 421, so that a web page
//   whose DNS name was rebound to 127.0.0.1 can't drive the daemon from a browser. HTTP/1.0
//   without Host is allowed.
RequestVerdict check_request(const RequestFacts& request, const ListenerIdentity& listener);

}  // namespace vornd
