// Request checks before routing: the request line's shape, Host, the absolute form, and the
// DNS-rebinding rule of a loopback listener.
#include <gtest/gtest.h>

#include <string>

#include "vornd/http/request_check.h"

namespace vornd {
namespace {

// Shape is judged once a line break arrives: a lone CR waits, a bare LF ends the line as the
// HTTP/1.0 case shows, and a leading empty line passes untouched. The version must read HTTP/
// digit dot digit in capitals, and method and target must each be non-empty. A byte no request
// line may hold (NUL, control, DEL, a CR mid-line, or a brace in the method) is refused at once,
// while a high byte in the target and a hyphenated method still wait.
TEST(RequestLineShape, AskedAtTheLineBreakNotAtTheParsersNeeds) {
    struct Case {
        // The bytes received so far, which may stop before the line ends.
        std::string_view buffered;
        RequestLineShape shape;
    } cases[] = {
        {"", RequestLineShape::incomplete},
        {"GET /now HTTP/1.1", RequestLineShape::incomplete},
        {"GET /now HTTP/1.1\r", RequestLineShape::incomplete},
        {"GET /now HTTP/1.1\r\n", RequestLineShape::well_formed},
        {"GET /now HTTP/1.0\nHost: x\n\n", RequestLineShape::well_formed},
        {"GET http://127.0.0.1:9095/now HTTP/1.1\r\n", RequestLineShape::well_formed},
        {"\r\nGET / HTTP/1.1\r\n", RequestLineShape::well_formed},  // left to the parser
        {"GET / \r\n\r\n", RequestLineShape::malformed},
        {"GET /\r\n\r\n", RequestLineShape::malformed},
        {"GET\r\n", RequestLineShape::malformed},
        {"GET  HTTP/1.1\r\n", RequestLineShape::malformed},
        {" / HTTP/1.1\r\n", RequestLineShape::malformed},
        {"GET / HTTP/1\r\n", RequestLineShape::malformed},
        {"GET / HTTP/1.1x\r\n", RequestLineShape::malformed},
        {"GET / http/1.1\r\n", RequestLineShape::malformed},
        {"GET / HTTP/a.1\r\n", RequestLineShape::malformed},
        // Bytes no request line holds are refused before its end arrives.
        {std::string_view("\0\0\0\0", 4), RequestLineShape::malformed},
        {"GET /now\x01", RequestLineShape::malformed},
        {"GET /n\row", RequestLineShape::malformed},
        {"GE{T", RequestLineShape::malformed},
        {"\xff\xfe", RequestLineShape::malformed},
        {"GET /now?\x7f", RequestLineShape::malformed},
        {"GET /now?\x80ok", RequestLineShape::incomplete},
        {"M-SEARCH", RequestLineShape::incomplete},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(request_line_shape(c.buffered), c.shape) << c.buffered;
    }
}

// Accepted: localhost in any case, with a trailing dot or as a parent of further labels; any
// dotted four-part 127 address; and ::1 in short or long form, always in brackets. A port is
// optional but, when present, must be non-empty digits.
TEST(LoopbackHostHeader, NamesAndAddressesOfTheLoopbackWithOrWithoutAPort) {
    for (const char* host :
         {"localhost", "LOCALHOST", "localhost:9095", "localhost.", "localhost.:80", "a.localhost",
          "a.b.localhost.", "127.0.0.1", "127.0.0.1:9095", "127.255.0.9", "[::1]", "[::1]:9095",
          "[0:0:0:0:0:0:0:1]"}) {
        EXPECT_TRUE(is_loopback_host_header(host)) << host;
    }
    for (const char* host :
         {"", "evil.example", "evil.example:9095", "localhost.evil.example", "evillocalhost",
          "127.0.0.1.nip.io", "128.0.0.1", "127.1", "0x7f000001", "2130706433", "[::2]", "::1",
          "[::1", "localhost:", "localhost:http", "localhost:80:80", "[::ffff:10.0.0.1]"}) {
        EXPECT_FALSE(is_loopback_host_header(host)) << host;
    }
}

ListenerIdentity loopback_listener() {
    return ListenerIdentity{true, false, "127.0.0.1", 9095};
}

// Each request gives the HTTP version as 11 or 10, the target, the count of Host headers and the
// Host value. Two Host headers fail on either version, while a missing one fails only on HTTP/1.1.
// On a loopback listener a non-loopback or empty Host gives 421. An absolute target needs scheme
// http in any case, the listener's host and its exact port; the Host value is then ignored but
// still required. The route keeps the path and query, becoming / when the path is empty.
TEST(CheckRequest, HostRulesAndTheAbsoluteForm) {
    ListenerIdentity loop = loopback_listener();
    ListenerIdentity lan{false, false, "192.168.1.5", 9095};
    ListenerIdentity any{false, true, "0.0.0.0", 9095};
    struct Case {
        const char* name;
        ListenerIdentity listener;
        RequestFacts request;
        // 0 lets the request through to routing; otherwise it is the error status to answer with.
        int status;
        const char* route;
    } cases[] = {
        {"plain", loop, {11, "/now", 1, "localhost:9095"}, 0, "/now"},
        {"query kept", loop, {11, "/now?x=1", 1, "127.0.0.1"}, 0, "/now?x=1"},
        {"two Host", loop, {11, "/now", 2, "localhost"}, 400, ""},
        {"two Host, HTTP/1.0", loop, {10, "/now", 2, "localhost"}, 400, ""},
        {"no Host, HTTP/1.1", loop, {11, "/now", 0, ""}, 400, ""},
        {"no Host, HTTP/1.0", loop, {10, "/now", 0, ""}, 0, "/now"},
        {"rebound name", loop, {11, "/now", 1, "evil.example"}, 421, ""},
        {"rebound name, HTTP/1.0", loop, {10, "/now", 1, "evil.example"}, 421, ""},
        {"empty Host", loop, {11, "/now", 1, ""}, 421, ""},
        {"any Host off loopback", lan, {11, "/now", 1, "evil.example"}, 0, "/now"},
        {"absolute", loop, {11, "http://127.0.0.1:9095/now", 1, "localhost"}, 0, "/now"},
        {"absolute, Host ignored", loop, {11, "http://localhost:9095/now", 1, "x"}, 0, "/now"},
        {"absolute, still needs Host", loop, {11, "http://localhost:9095/now", 0, ""}, 400, ""},
        {"absolute, v6", loop, {11, "http://[::1]:9095/health", 1, "x"}, 0, "/health"},
        {"absolute, no path", loop, {11, "http://127.0.0.1:9095", 1, "x"}, 0, "/"},
        {"absolute, query only", loop, {11, "http://127.0.0.1:9095?a", 1, "x"}, 0, "/?a"},
        {"absolute, scheme case", loop, {11, "HTTP://LOCALHOST:9095/now", 1, "x"}, 0, "/now"},
        {"absolute, other host", loop, {11, "http://evil.example:9095/now", 1, "x"}, 421, ""},
        {"absolute, other port", loop, {11, "http://127.0.0.1:9096/now", 1, "x"}, 421, ""},
        {"absolute, default port", loop, {11, "http://127.0.0.1/now", 1, "x"}, 421, ""},
        {"absolute, https", loop, {11, "https://127.0.0.1:9095/now", 1, "x"}, 421, ""},
        {"absolute, user", loop, {11, "http://u@127.0.0.1:9095/now", 1, "x"}, 400, ""},
        {"absolute, bad port", loop, {11, "http://127.0.0.1:90x/now", 1, "x"}, 400, ""},
        {"absolute, bound host", lan, {11, "http://192.168.1.5:9095/now", 1, "x"}, 0, "/now"},
        {"absolute, not bound host", lan, {11, "http://10.1.1.1:9095/now", 1, "x"}, 421, ""},
        {"absolute, wildcard", any, {11, "http://10.1.1.1:9095/now", 1, "x"}, 0, "/now"},
    };
    for (const auto& c : cases) {
        RequestVerdict verdict = check_request(c.request, c.listener);
        EXPECT_EQ(verdict.status, c.status) << c.name;
        // Only refused requests must carry a reason, and only passed ones a route.
        if (c.status == 0) {
            EXPECT_EQ(verdict.route_target, c.route) << c.name;
        } else {
            EXPECT_FALSE(verdict.reason.empty()) << c.name;
        }
    }
}

}  // namespace
}  // namespace vornd
