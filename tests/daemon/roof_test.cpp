// The roof's own pieces: what start-up tells the log.
#include <gtest/gtest.h>

#include "tests/testing/fixture.h"
#include "vornd/daemon.h"

namespace vornd {
namespace {

// The URL carries secret strings in its path and query and the key is a secret string: the start
// text may show only the upstream's scheme, host and port, with the https default port 443 written
// out, and "key present" in place of the key itself.
TEST(StartText, NamesFilesOriginKeyAndLimitButNeitherTheKeyNorThePath) {
    testing::ConfigOverride settings;
    settings.set(&Config::API_URL, std::string("https://vorn.example/v1/secret-path?k=secret-q"));
    settings.set(&Config::API_KEY, std::optional<std::string>("secret-key"));
    settings.set(&Config::CACHE_FILE, std::string("/var/lib/vornd/vorn_cache.json"));
    settings.set(&Config::USAGE_FILE, std::string("/var/lib/vornd/vorn_usage.json"));
    settings.set(&Config::REQUESTS_LIMIT, int64_t{1000});
    std::string text = start_text();
    EXPECT_TRUE(text.starts_with("vornd ")) << text;
    // The whole middle of the line is checked word for word, so any change to its wording or order
    // of parts must change this string too.
    EXPECT_NE(text.find(" starting: cache file /var/lib/vornd/vorn_cache.json, usage file "
                        "/var/lib/vornd/vorn_usage.json, upstream https://vorn.example:443, key "
                        "present, limit 1000 requests a month, log level info"),
              std::string::npos)
        << text;
    // Each secret string must be absent from the whole text, not just from the part matched above.
    for (const char* secret : {"secret-key", "secret-path", "secret-q"})
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;

    // An empty key counts as no key, and a limit of 0 is read as no request limit at all.
    settings.set(&Config::API_KEY, std::optional<std::string>(""));
    settings.set(&Config::REQUESTS_LIMIT, int64_t{0});
    EXPECT_NE(start_text().find(", no key, no request limit"), std::string::npos) << start_text();
}

// Only settings that can never work are problems: each bad upstream URL gives exactly one, and a
// good one gives none.
TEST(StartupProblems, NameWhatCanNeverWorkAndNothingElse) {
    testing::TempDir dir("vornd-startup");
    const std::string missing = dir.path("missing");
    testing::ConfigOverride settings;
    settings.set(&Config::CACHE_FILE, dir.path("vorn_cache.json"));
    // A bare file name puts the usage file in the working folder, which exists, so it raises no
    // problem.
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
    // Loopback hosts may use plain http; any other host must use https.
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
    // With the URL good again, a usage folder that does not exist is the one problem, and its text
    // names the setting, its full path and its folder.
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

}  // namespace
}  // namespace vornd
