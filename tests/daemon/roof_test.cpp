// The roof's route table.
#include <gtest/gtest.h>

#include "vornd/daemon.h"

namespace vornd {
namespace {

TEST(RouteTable, AnswersOnlyGetOnItsThreePathsAndIgnoresAQuery) {
    struct Case {
        std::string_view method, target;
        int status;
        std::string_view allow;
    } cases[] = {
        {"POST", "/now", 405, "GET"},
        {"HEAD", "/health", 405, "GET"},
        {"DELETE", "/status?x=1", 405, "GET"},
        {"GET", "/", 404, ""},
        {"GET", "/now/", 404, ""},
        {"GET", "/NOW", 404, ""},
        {"GET", "/metricsx", 404, ""},
        {"POST", "/missing", 404, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + std::string(c.target));
        HttpAnswer answer = route_request(c.method, c.target);
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(answer.allow, c.allow);
        EXPECT_EQ(answer.body, c.status == 404 ? "{\"error\": \"not found\"}"
                                               : "{\"error\": \"method not allowed\"}");
    }
}

}  // namespace
}  // namespace vornd
