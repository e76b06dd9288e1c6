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

// Error texts come from curl and from the upstream itself: whatever they echo, a log line shows
// neither the key nor the URL's path and query.
TEST(UpstreamUrl, ALoggableErrorHoldsNeitherTheKeyNorThePathNorTheQuery) {
    const std::string url = "https://vorn.example:8443/v1/secret-path/time?token=secret-query";
    const std::optional<std::string> key = "secret-key";
    struct Case {
        std::string error, expected;
    } cases[] = {
        {"http_503", "http_503"},
        {"req_error: Could not resolve host: vorn.example",
         "req_error: Could not resolve host: vorn.example"},
        {"req_error: bad URL " + url, "req_error: bad URL https://vorn.example:8443"},
        {"req_error: at /v1/secret-path/time?token=secret-query", "req_error: at (path)"},
        {"req_error: echoed secret-key twice: secret-key", "req_error: echoed (key) twice: (key)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        std::string shown = loggable_upstream_error(c.error, url, key);
        EXPECT_EQ(shown, c.expected);
        for (const char* secret : {"secret-key", "secret-path", "secret-query"})
            EXPECT_EQ(shown.find(secret), std::string::npos) << secret;
    }
    EXPECT_EQ(loggable_upstream_error("timeout", url, std::nullopt), "timeout");
    EXPECT_EQ(loggable_upstream_error("x", url, std::string()), "x") << "an empty key";
}

}  // namespace
}  // namespace vornd
