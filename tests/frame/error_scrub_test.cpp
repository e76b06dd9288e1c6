// Error texts come from curl, from files and from the upstream itself: whatever they echo, what
// is stored, shown or logged holds neither the key, nor the etcd password, nor the URL's user
// part, path and query, not even a piece of one cut off by a length limit.
#include <gtest/gtest.h>

#include <string>

#include "testing/config_override.h"
#include "vornd/frame/frame.h"
#include "vornd/timekeeping/timekeeping.h"

namespace vornd {
namespace {

const std::string kUrl = "https://vorn.example:8443/v1/secret-path/time?token=secret-query";
const std::string kKey = "K3y-secret-0123456789abcdef";
const std::string kPassword = "etcd-Passw0rd-42";

// Every run of kSecretRunChars characters of secret: none of them may show.
void expect_no_piece_of(const std::string& shown, const std::string& secret) {
    size_t window = std::min(secret.size(), kSecretRunChars);
    for (size_t start = 0; start + window <= secret.size(); ++start)
        EXPECT_EQ(shown.find(secret.substr(start, window)), std::string::npos)
            << "\"" << secret.substr(start, window) << "\" shows in " << shown;
}

TEST(ErrorScrub, NoSecretShowsWhereverAndHoweverMuchOfItIsEchoed) {
    Secrets secrets{kUrl, kKey, kPassword};
    struct Case {
        std::string error, expected;
    } cases[] = {
        {"http_503", "http_503"},
        {"req_error: Could not resolve host: vorn.example",
         "req_error: Could not resolve host: vorn.example"},
        {"req_error: bad URL " + kUrl, "req_error: bad URL https://vorn.example:8443"},
        {"req_error: at /v1/secret-path/time?token=secret-query", "req_error: at (path)"},
        {"req_error: echoed " + kKey + " twice: " + kKey, "req_error: echoed (key) twice: (key)"},
        // The time reader quotes an unreadable time text up to a length: the key cut off.
        {"req_error: vorn_time: invalid ISO 8601 time text \"" + kKey.substr(0, 12) +
             "\": expected YYYY-MM-DD",
         "req_error: vorn_time: invalid ISO 8601 time text \"(key)\": expected YYYY-MM-DD"},
        // The JSON reader's message for an unterminated string: the key at the end, cut.
        {"req_error: syntax error; last read: '\"xxxx" + kKey.substr(0, 9),
         "req_error: syntax error; last read: '\"xxxx(key)"},
        // ... or only its tail.
        {"last read: '" + kKey.substr(kKey.size() - 10) + "'", "last read: '(key)'"},
        // Another case of the same letters.
        {"echo: k3Y-SECRET-0123456789ABCDEF.", "echo: (key)."},
        {"etcd: login " + kPassword + " refused", "etcd: login (password) refused"},
        // A piece shorter than a run is no secret: it would match everywhere.
        {"K3y-sec", "K3y-sec"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        std::string shown = without_secrets(c.error, secrets);
        EXPECT_EQ(shown, c.expected);
        expect_no_piece_of(shown, kKey);
        expect_no_piece_of(shown, kPassword);
        for (const char* part : {"secret-path", "secret-query"})
            EXPECT_EQ(shown.find(part), std::string::npos) << part;
    }
}

TEST(ErrorScrub, TheUrlsUserPartGoesAndAShortPathOnlyWhereItStandsAlone) {
    Secrets secrets{"http://someone:hunter2@127.0.0.1:9000/time", std::nullopt, std::nullopt};
    struct Case {
        std::string error, expected;
    } cases[] = {
        {"bad URL http://someone:hunter2@127.0.0.1:9000/time", "bad URL http://127.0.0.1:9000"},
        {"login someone:hunter2 refused", "login (user) refused"},
        {"GET /time HTTP/1.1 answered 503", "GET (path) HTTP/1.1 answered 503"},
        {"cannot write /srv/time/vorn_cache.json", "cannot write /srv/time/vorn_cache.json"},
        {"cannot write /src/timekeeping.json", "cannot write /src/timekeeping.json"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        EXPECT_EQ(without_secrets(c.error, secrets), c.expected);
    }
    // A key shorter than a run hides only whole; one of fewer than 4 characters, which is no
    // secret and turns up in ordinary text, and no secrets at all change nothing.
    EXPECT_EQ(without_secrets("k=abcd, abc", Secrets{"", std::string("abcd"), std::nullopt}),
              "k=(key), abc");
    EXPECT_EQ(without_secrets("unless woken", Secrets{"", std::string("k"), std::nullopt}),
              "unless woken");
    EXPECT_EQ(without_secrets("x", Secrets{"", std::string(), std::string()}), "x");
    EXPECT_EQ(without_secrets("", Secrets{kUrl, kKey, kPassword}), "");
}

// The process's own secrets: what every writer of last_error and the log go through.
TEST(ErrorScrub, TheProcessesOwnSettingsAreTheSecretsAndLastErrorIsScrubbed) {
    testing::ConfigOverride settings;
    settings.set(&Config::API_URL, kUrl);
    settings.set(&Config::API_KEY, kKey);
    settings.set(&Config::FLEET_PASSWORD, kPassword);
    EXPECT_EQ(scrubbed_error_text("a " + kKey + " b " + kPassword + " c " + kUrl),
              "a (key) b (password) c https://vorn.example:8443");
    record_error("cache_save_error: " + kKey);
    std::lock_guard guard(_lock);
    EXPECT_EQ(_sync.last_error, "cache_save_error: (key)");
    _sync.last_error = nullptr;
}

}  // namespace
}  // namespace vornd
