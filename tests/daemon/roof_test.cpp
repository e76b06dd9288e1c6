// The roof's own pieces: the route table and what start-up tells the log.
#include <gtest/gtest.h>

#include "tests/testing/fixture.h"
#include "vornd/daemon.h"

namespace vornd {
namespace {

TEST(RouteTable, AnswersOnlyGetOnItsPathsAndIgnoresAQuery) {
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
        SCOPED_TRACE(std::string(c.method) + " " + std::string(c.target));
        HttpAnswer answer = route_request(c.method, c.target);
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(answer.allow, c.allow);
        EXPECT_EQ(answer.body, c.status == 404 ? "{\"error\": \"not found\"}"
                                               : "{\"error\": \"method not allowed\"}");
        EXPECT_STREQ(answer.content_type, "application/json");
    }
}

TEST(StartText, NamesFilesOriginKeyAndLimitButNeitherTheKeyNorThePath) {
    testing::ConfigOverride settings;
    settings.set(&Config::API_URL, std::string("https://vorn.example/v1/secret-path?k=secret-q"));
    settings.set(&Config::API_KEY, std::optional<std::string>("secret-key"));
    settings.set(&Config::CACHE_FILE, std::string("/var/lib/vornd/vorn_cache.json"));
    settings.set(&Config::USAGE_FILE, std::string("/var/lib/vornd/vorn_usage.json"));
    settings.set(&Config::REQUESTS_LIMIT, int64_t{1000});
    std::string text = start_text();
    EXPECT_TRUE(text.starts_with("vornd ")) << text;
    EXPECT_NE(text.find(" starting: cache file /var/lib/vornd/vorn_cache.json, usage file "
                        "/var/lib/vornd/vorn_usage.json, upstream https://vorn.example:443, key "
                        "present, limit 1000 requests a month, log level info"),
              std::string::npos)
        << text;
    for (const char* secret : {"secret-key", "secret-path", "secret-q"})
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;

    settings.set(&Config::API_KEY, std::optional<std::string>(""));
    settings.set(&Config::REQUESTS_LIMIT, int64_t{0});
    EXPECT_NE(start_text().find(", no key, no request limit"), std::string::npos) << start_text();
}

TEST(StartupProblems, NameWhatCanNeverWorkAndNothingElse) {
    testing::TempDir dir("vornd-startup");
    const std::string missing = dir.path("missing");
    testing::ConfigOverride settings;
    settings.set(&Config::CACHE_FILE, dir.path("vorn_cache.json"));
    settings.set(&Config::USAGE_FILE, std::string("vorn_usage.json"));  // the working folder
    struct Case {
        std::string url;
        std::string problem_starts;  // "" for none
    } cases[] = {
        {"https://vorn.example/time", ""},
        {"http://127.0.0.1:9/time", ""},
        {"http://localhost/time", ""},
        {"ftp://vorn.example/time", "unsupported upstream URL scheme \"ftp\""},
        {"http://vorn.example/time",
         "plain http is refused for non-loopback host \"vorn.example\""},
        {"not a url", "bad upstream URL"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        settings.set(&Config::API_URL, c.url);
        std::vector<std::string> problems = startup_problems();
        if (c.problem_starts.empty()) {
            EXPECT_TRUE(problems.empty()) << problems.front();
        } else {
            ASSERT_EQ(problems.size(), 1u);
            EXPECT_TRUE(problems[0].starts_with(c.problem_starts)) << problems[0];
            EXPECT_TRUE(problems[0].ends_with(": no upstream request can ever be made"));
        }
    }
    settings.set(&Config::API_URL, std::string("https://vorn.example/time"));
    settings.set(&Config::USAGE_FILE, missing + "/vorn_usage.json");
    std::vector<std::string> problems = startup_problems();
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(problems[0], "the folder " + missing + " of VORN_USAGE_FILE (" + missing +
                               "/vorn_usage.json) does not exist: nothing can be saved there");
    // A file where the folder should be is no folder either.
    settings.set(&Config::CACHE_FILE, dir.path("vorn_cache.json") + "/x");
    testing::write_file(dir.path("vorn_cache.json"), "{}");
    EXPECT_EQ(startup_problems().size(), 2u);
}

// /metrics is the one answer in the Prometheus text format; the others stay JSON.
TEST(RouteTable, MetricsAnswersInThePrometheusTextFormat) {
    HttpAnswer metrics = route_request("GET", "/metrics?debug=1");
    EXPECT_EQ(metrics.status, 200);
    EXPECT_STREQ(metrics.content_type, "text/plain; version=0.0.4; charset=utf-8");
    EXPECT_EQ(metrics.body.rfind("# HELP vornd_", 0), 0u) << metrics.body;
    HttpAnswer status = route_request("GET", "/status");
    EXPECT_EQ(status.status, 200);
    EXPECT_STREQ(status.content_type, "application/json");
    EXPECT_EQ(status.body.front(), '{');
}

}  // namespace
}  // namespace vornd
