// What the start-up check says of an upstream URL, and the upstream as a log line names it.
#include <gtest/gtest.h>

#include <string>

#include "vornd/upstream/upstream.h"

namespace vornd {
namespace {

TEST(UpstreamUrl, OnlyAUrlThatCanNeverWorkHasAProblem) {
    struct Case {
        std::string url;
        std::string problem_starts;  // "" when the URL can be asked
    } cases[] = {
        {"https://vorn.example/v1/time", ""},
        {"https://vorn.example:8443/v1/time?x=1", ""},
        {"http://127.0.0.1:9000/time", ""},
        {"http://localhost/time", ""},
        {"http://[::1]:9000/time", ""},
        {"http://vorn.example/time", "plain http is refused for non-loopback host"},
        {"ftp://vorn.example/time", "unsupported upstream URL scheme \"ftp\""},
        {"not a url", "bad upstream URL"},
        {"", "bad upstream URL"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        std::string problem = upstream_url_problem(c.url);
        if (c.problem_starts.empty())
            EXPECT_EQ(problem, "");
        else
            EXPECT_EQ(problem.rfind(c.problem_starts, 0), 0u) << problem;
    }
}

TEST(UpstreamUrl, TheOriginNamesSchemeHostAndPortAndNothingThatCouldHoldAKey) {
    struct Case {
        std::string url, origin;
    } cases[] = {
        {"https://vorn.example/v1/time", "https://vorn.example:443"},
        {"HTTPS://vorn.example:8443/v1/time?key=secret-key", "https://vorn.example:8443"},
        {"http://127.0.0.1:9000/secret-key/time#frag", "http://127.0.0.1:9000"},
        {"https://user:secret-key@vorn.example/time", "https://vorn.example:443"},
        {"http://[::1]/time", "http://[::1]:80"},
        {"not a url secret-key", "(a URL that does not parse)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        std::string origin = upstream_origin(c.url);
        EXPECT_EQ(origin, c.origin);
        EXPECT_EQ(origin.find("secret-key"), std::string::npos);
    }
}

// Plain http on this machine is allowed, but on a port any local user may bind, whoever holds
// it while the service is down sees the key and can plant a reading: start-up warns of that.
TEST(UpstreamUrl, PlainHttpOnAnUnprivilegedLoopbackPortIsACaptureRisk) {
    struct Case {
        std::string url;
        bool risk;
    } cases[] = {
        {"http://127.0.0.1:9000/time", true},
        {"http://localhost:1024/time", true},
        {"HTTP://[::1]:65535/time", true},
        {"http://127.0.0.1:1023/time", false},
        {"http://127.0.0.1/time", false},  // port 80
        {"https://127.0.0.1:9000/time", false},
        {"https://vorn.example/time", false},
        {"http://vorn.example:9000/time", false},  // refused anyway
        {"not a url", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        std::string risk = upstream_capture_risk(c.url);
        EXPECT_EQ(!risk.empty(), c.risk) << risk;
        if (c.risk) {
            EXPECT_NE(risk.find("sees the key"), std::string::npos) << risk;
        }
    }
    EXPECT_NE(upstream_capture_risk("http://127.0.0.1:9000/time?k=abc").find("port 9000"),
              std::string::npos);
}

}  // namespace
}  // namespace vornd
