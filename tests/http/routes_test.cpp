// The route table: only GET on its four paths, a query ignored, and each answer's kind.
#include <gtest/gtest.h>

#include "tests/testing/fixture.h"
#include "vornd/http/http.h"

namespace vornd {
namespace {

// Unknown paths are answered before methods are checked: POST on /missing gets 404, not 405. A
// query is cut off before matching, so DELETE on /status?x=1 still gets 405. Paths must match
// exactly, so "/" and "/now/" and "/NOW" and "/metricsx" all get 404.
TEST(RouteTable, AnswersOnlyGetOnItsPathsAndIgnoresAQuery) {
    // allow is the expected Allow header: "GET" on each 405 and empty on each 404.
    struct Case {
        std::string_view method, target;
        int status;
        std::string_view allow;
    } cases[] = {
        {"POST", "/now", 405, "GET"},
        {"HEAD", "/health", 405, "GET"},
        {"DELETE", "/status?x=1", 405, "GET"},
        {"POST", "/metrics", 405, "GET"},
        {"GET", "/", 404, ""},
        {"GET", "/now/", 404, ""},
        {"GET", "/NOW", 404, ""},
        {"GET", "/metricsx", 404, ""},
        {"POST", "/missing", 404, ""},
    };
    for (const auto& c : cases) {
        // Names the method and target, so a failure shows which row broke.
        SCOPED_TRACE(std::string(c.method) + " " + std::string(c.target));
        HttpAnswer answer = route_request(c.method, c.target);
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(answer.allow, c.allow);
        // Both kinds of error answer carry a JSON body, chosen here by the expected status.
        EXPECT_EQ(answer.body, c.status == 404 ? "{\"error\": \"not found\"}"
                                               : "{\"error\": \"method not allowed\"}");
        EXPECT_STREQ(answer.content_type, "application/json");
    }
}

// /metrics is the one answer in the Prometheus text format; the others stay JSON.
TEST(RouteTable, MetricsAnswersInThePrometheusTextFormat) {
    // The query on /metrics is ignored like any other, so this is a plain GET of the metrics.
    HttpAnswer metrics = route_request("GET", "/metrics?debug=1");
    EXPECT_EQ(metrics.status, 200);
    EXPECT_STREQ(metrics.content_type, "text/plain; version=0.0.4; charset=utf-8");
    // rfind at position 0 is a starts-with test: the body opens with a HELP line for a vornd_
    // metric.
    EXPECT_EQ(metrics.body.rfind("# HELP vornd_", 0), 0u) << metrics.body;
    HttpAnswer status = route_request("GET", "/status");
    EXPECT_EQ(status.status, 200);
    EXPECT_STREQ(status.content_type, "application/json");
    // The status body is JSON, so it starts with an object brace.
    EXPECT_EQ(status.body.front(), '{');
}

}  // namespace
}  // namespace vornd
