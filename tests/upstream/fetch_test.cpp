#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "tests/testing/fixture.h"
#include "tests/upstream/canned_server.h"
#include "vornd/frame/detail.h"
#include "vornd/quota/quota.h"
#include "vornd/timekeeping/timekeeping.h"
#include "vornd/upstream/detail.h"
#include "vornd/upstream/upstream.h"

namespace vornd {
namespace {

using testing::CannedServer;
using testing::closed_port;
using testing::http_answer;

const char* const kReading =
    R"({"vorn_time": "2024-05-01T12:00:37.250000Z", "utc_time": "2024-05-01T12:00:00Z", )"
    R"("source": "canned", "epoch_index": 7, "leap_hint": null})";

class FetchOnceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        init_upstream_client();
        settings_.set(&Config::CACHE_FILE, tmp_.path("cache.json"));
        settings_.set(&Config::USAGE_FILE, tmp_.path("usage.json"));
        settings_.set(&Config::API_KEY, "fetch-key");
        settings_.set(&Config::HTTP_TIMEOUT, 2.0);
        settings_.set(&Config::REQUESTS_LIMIT, 0);
        settings_.set(&Config::ACTIVE_REFRESH_SEC, 30.0);
        settings_.set(&Config::IDLE_REFRESH_SEC, 120.0);
        settings_.set(&Config::HOLDOVER_RETRY_SEC, 10.0);
        use_real_clock();
        std::lock_guard guard(_lock);
        reset_state_unlocked();
        maybe_roll_usage_period_unlocked();
    }
    void TearDown() override { testing::reset_state(); }
    void point_at(const CannedServer& server) {
        settings_.set(&Config::API_URL,
                      "http://127.0.0.1:" + std::to_string(server.port()) + "/time");
    }
    Json usage_file() { return Json::parse(testing::read_file(config.USAGE_FILE)); }
    // The upstream request counters for /metrics, by outcome, and the duration count.
    static std::vector<uint64_t> counted() {
        std::vector<uint64_t> n;
        for (const auto& outcome : _metrics.upstream_requests) n.push_back(outcome.load());
        n.push_back(_metrics.upstream_duration.count.load());
        return n;
    }
    // What counted() gains from one request with outcome.
    static std::vector<uint64_t> plus_one(std::vector<uint64_t> n, UpstreamOutcome outcome) {
        ++n[static_cast<size_t>(outcome)];
        ++n.back();
        return n;
    }

    testing::ConfigOverride settings_;
    testing::TempDir tmp_{"vornd-fetch"};
};

TEST_F(FetchOnceTest, WithoutAKeyNothingIsCountedWrittenOrSent) {
    CannedServer server(http_answer(200, kReading));
    point_at(server);
    for (const std::optional<std::string>& key :
         {std::optional<std::string>(), std::optional<std::string>("")}) {
        settings_.set(&Config::API_KEY, key);
        auto before = counted();
        EXPECT_FALSE(fetch_once());
        EXPECT_FALSE(fetch_once());
        EXPECT_EQ(counted(), before) << "no request, so no upstream request counted";
        std::lock_guard guard(_lock);
        EXPECT_EQ(_sync.last_error, "missing_api_key");
        EXPECT_DOUBLE_EQ(_sync.backoff, 10.0);
        EXPECT_EQ(_quota.requests_used, 0);
    }
    EXPECT_EQ(server.connections(), 0);
    EXPECT_FALSE(std::filesystem::exists(config.USAGE_FILE));
    EXPECT_FALSE(std::filesystem::exists(config.CACHE_FILE));
}

// Every failed attempt is counted, recorded, proposes the holdover retry and leaves the model,
// the reading and last_ok as they were; /metrics counts it under its outcome.
TEST_F(FetchOnceTest, FailedAttemptsAreCountedAndRecorded) {
    using enum UpstreamOutcome;
    struct Case {
        std::string name;
        std::string answer;  // empty: nothing listens
        std::string error_prefix;
        UpstreamOutcome outcome;
    };
    const Case cases[] = {
        {"429", http_answer(429, R"({"error": "slow down"})"), "http_429", http_error},
        {"503 with a reading", http_answer(503, kReading), "http_503", http_error},
        {"redirect", http_answer(301, "", "Location: /elsewhere\r\n"), "http_301", http_error},
        {"array body", http_answer(200, "[1, 2]"), "req_error: ", bad_reading},
        {"not JSON", http_answer(200, "<html>busy</html>"), "req_error: ", bad_reading},
        {"empty body", http_answer(200, ""), "req_error: ", bad_reading},
        {"no vorn_time", http_answer(200, R"({"utc_time": "2024-05-01T12:00:00Z"})"),
         "req_error: ", bad_reading},
        {"unreadable vorn_time", http_answer(200, R"({"vorn_time": "soon"})"),
         "req_error: ", bad_reading},
        {"unreadable utc_time",
         http_answer(200, R"({"vorn_time": "2024-05-01T12:00:00Z", "utc_time": 5})"),
         "req_error: ", bad_reading},
        {"deep nesting", http_answer(200, std::string(100000, '[') + std::string(100000, ']')),
         "req_error: ", bad_reading},
        {"body cut short", "HTTP/1.1 200 OK\r\nContent-Length: 500\r\n\r\n{\"vorn",
         "req_error: ", request_error},
        {"nothing listens", "", "req_error: ", request_error},
    };
    for (const Case& c : cases) {
        std::optional<CannedServer> server;
        if (!c.answer.empty()) {
            server.emplace(c.answer);
            point_at(*server);
        } else {
            settings_.set(&Config::API_URL,
                          "http://127.0.0.1:" + std::to_string(closed_port()) + "/time");
        }
        {
            std::lock_guard guard(_lock);
            reset_state_unlocked();
            maybe_roll_usage_period_unlocked();
            _quota.requests_used = 5;
            set_last_ok_unlocked("2024-01-01T00:00:00.000000+00:00");
            _sync.backoff = 99.0;
        }
        auto before = counted();
        EXPECT_FALSE(fetch_once()) << c.name;
        EXPECT_EQ(counted(), plus_one(before, c.outcome)) << c.name;
        std::lock_guard guard(_lock);
        ASSERT_TRUE(_sync.last_error.is_string()) << c.name;
        std::string error = _sync.last_error.get<std::string>();
        EXPECT_EQ(error.rfind(c.error_prefix, 0), 0u) << c.name << ": " << error;
        if (c.error_prefix == "req_error: ") {
            EXPECT_GT(error.size(), c.error_prefix.size());
        } else {
            EXPECT_EQ(error, c.error_prefix) << c.name;
        }
        EXPECT_DOUBLE_EQ(_sync.backoff, 10.0) << c.name;
        EXPECT_EQ(_quota.requests_used, 6) << c.name;
        EXPECT_TRUE(testing::stored_reading().is_null()) << c.name;
        EXPECT_FALSE(_timekeeping.anchor_vorn_epoch) << c.name;
        EXPECT_EQ(_sync.last_ok, "2024-01-01T00:00:00.000000+00:00") << c.name;
        EXPECT_EQ(usage_file()["requests_used"], 6) << c.name;
        EXPECT_FALSE(std::filesystem::exists(config.CACHE_FILE)) << c.name;
    }
}

// The count is in the usage file before the request reaches the upstream.
TEST_F(FetchOnceTest, CountIsSavedBeforeTheRequestGoesOut) {
    CannedServer server(http_answer(200, kReading));
    point_at(server);
    std::string usage_seen_by_upstream;
    server.on_request([&] { usage_seen_by_upstream = testing::read_file(config.USAGE_FILE); });
    ASSERT_TRUE(fetch_once());
    ASSERT_FALSE(usage_seen_by_upstream.empty());
    EXPECT_EQ(Json::parse(usage_seen_by_upstream)["requests_used"], 1);
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_NE(server.requests()[0].find("\r\nx-api-key: fetch-key\r\n"), std::string::npos);
}

TEST_F(FetchOnceTest, SuccessInstallsTheReadingAndClearsTheError) {
    CannedServer server(http_answer(200, kReading));
    point_at(server);
    {
        std::lock_guard guard(_lock);
        _sync.last_error = "usage_load_error: earlier";
        _timekeeping.last_client_hit_monotonic = monotonic_now();
    }
    auto before = counted();
    ASSERT_TRUE(fetch_once());
    EXPECT_EQ(counted(), plus_one(before, UpstreamOutcome::ok));
    {
        std::lock_guard guard(_lock);
        EXPECT_TRUE(_sync.last_error.is_null()) << _sync.last_error;
        ASSERT_TRUE(_sync.last_ok.is_string());
        EXPECT_TRUE(cache_age_sec_unlocked().has_value());
        EXPECT_LT(*cache_age_sec_unlocked(), 5.0);
        EXPECT_DOUBLE_EQ(_sync.backoff, 30.0);                        // a client is active
        EXPECT_EQ(testing::stored_reading(), Json::parse(kReading));  // every member, in order
        ASSERT_TRUE(_timekeeping.anchor_vorn_epoch);
        EXPECT_DOUBLE_EQ(*_timekeeping.anchor_vorn_epoch, 1714564837.25);
        EXPECT_EQ(_quota.requests_used, 1);
        EXPECT_EQ(mode_unlocked(monotonic_now()), "live");
    }
    Json cache_file = Json::parse(testing::read_file(config.CACHE_FILE));
    EXPECT_EQ(cache_file["cache"], Json::parse(kReading));
    EXPECT_TRUE(cache_file["last_error"].is_null());
    EXPECT_EQ(usage_file()["requests_used"], 1);
}

// With VORN_MAX_CORRECTION_SEC a reading a year off the model is counted and recorded under its
// own word, leaves the model, the reading and last_ok alone and proposes the quick retry; the
// third of three that agree goes in and clears the record.
TEST_F(FetchOnceTest, AReadingFarOffIsHeldUnderItsOwnWordUntilTwoMoreAgreeWithIt) {
    settings_.set(&Config::MAX_CORRECTION_SEC, std::optional(3600.0));
    constexpr double kYear = 365.0 * 86400.0;
    double off = 0.0;
    // The upstream reads where the model is headed, plus off; real requests again at the end,
    // however the test ends.
    struct Scripted {
        ~Scripted() { set_upstream_exchange(nullptr); }
    } scripted;
    set_upstream_exchange([&] {
        UpstreamAnswer answer;
        answer.answered = true;
        answer.status = 200;
        std::lock_guard guard(_lock);
        double t = monotonic_now();
        auto model = model_epochs_unlocked(t);
        double vorn = model ? model->vorn + slew_pending_unlocked(t) + off : 1714564837.25;
        answer.body = Json::object({{"vorn_time", iso_from_epoch(vorn)}}).dump();
        return answer;
    });
    ASSERT_TRUE(fetch_once());
    Json last_ok;
    {
        std::lock_guard guard(_lock);
        last_ok = _sync.last_ok;
        _sync.backoff = 99.0;
    }
    off = kYear;
    for (const char* still : {"2 more readings", "1 more reading"}) {
        SCOPED_TRACE(still);
        auto before = counted();
        Json reading_before = testing::stored_reading();
        EXPECT_FALSE(fetch_once());
        EXPECT_EQ(counted(), plus_one(before, UpstreamOutcome::bad_reading));
        std::lock_guard guard(_lock);
        ASSERT_TRUE(_sync.last_error.is_string());
        std::string error = _sync.last_error.get<std::string>();
        // A year, less the moments between the answer and its install (more under a sanitizer).
        const std::string prefix = "correction_unconfirmed: reading +";
        ASSERT_EQ(error.rfind(prefix, 0), 0u) << error;
        EXPECT_NEAR(std::stod(error.substr(prefix.size())), kYear, 1.0) << error;
        EXPECT_NE(error.find(still), std::string::npos) << error;
        EXPECT_EQ(_sync.last_ok, last_ok);
        EXPECT_EQ(testing::stored_reading(), reading_before);
        EXPECT_FALSE(_timekeeping.slew_end_mono);
        EXPECT_DOUBLE_EQ(_sync.backoff, 10.0);
    }
    EXPECT_TRUE(fetch_once());
    std::lock_guard guard(_lock);
    EXPECT_TRUE(_sync.last_error.is_null()) << _sync.last_error;
    EXPECT_NEAR(_timekeeping.slew_total_sec, kYear, 1.0);
    EXPECT_EQ(_quota.requests_used, 4) << "every one of them a request";
}

TEST_F(FetchOnceTest, SuccessWithoutAClientProposesTheIdleInterval) {
    CannedServer server(http_answer(200, kReading));
    point_at(server);
    ASSERT_TRUE(fetch_once());
    std::lock_guard guard(_lock);
    EXPECT_DOUBLE_EQ(_sync.backoff, 120.0);
}

// The request that uses up the quota is still sent and its reading installed.
TEST_F(FetchOnceTest, LastRequestOfTheQuotaStillInstalls) {
    CannedServer server(http_answer(200, kReading));
    point_at(server);
    settings_.set(&Config::REQUESTS_LIMIT, 3);
    {
        std::lock_guard guard(_lock);
        _quota.requests_used = 2;
        recompute_quota_status_unlocked();
    }
    ASSERT_TRUE(fetch_once());
    std::lock_guard guard(_lock);
    EXPECT_EQ(_quota.requests_used, 3);
    EXPECT_EQ(grade_name(_quota.quota_grade), "exhausted");
    EXPECT_TRUE(quota_exhausted_unlocked());
    EXPECT_FALSE(testing::stored_reading().is_null());
    EXPECT_EQ(usage_file()["quota_status"], "exhausted");
}

// An upstream that echoes the key into its answer gets it into the readers' error texts; what
// last_error holds, and with it /health, /status and the cache file, shows no piece of it.
TEST_F(FetchOnceTest, AnAnswerThatEchoesTheKeyLeavesNoPieceOfItInLastError) {
    const std::string key = "Echo-Key-0123456789abcdefghijklmnopqrstuvwxyz";
    settings_.set(&Config::API_KEY, key);
    const std::string pad(40, 'p');
    const std::string bodies[] = {
        // The time reader quotes an unreadable time text, cut after 64 characters.
        R"({"vorn_time": ")" + key + R"("})",
        R"({"vorn_time": ")" + pad + key + R"("})",
        R"({"vorn_time": "2024-05-01T12:00:00Z", "utc_time": ")" + key + R"("})",
        // The JSON reader quotes the string it was reading, cut after 200 characters.
        R"({"vorn_time": ")" + key,
        R"({"vorn_time": ")" + std::string(120, 'p') + key,
        "not json " + key,
    };
    // The same echo in encodings the scrub can't know: the readers show no upstream bytes that
    // are not time characters, and no token of a text they could not read.
    std::string url_encoded, escaped;
    for (size_t i = 0; i < key.size(); ++i) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "%%%02X", static_cast<unsigned char>(key[i]));
        url_encoded += hex;
        std::snprintf(hex, sizeof hex, "\\u%04x", static_cast<unsigned char>(key[i]));
        escaped += i % 4 == 0 ? std::string(hex) : std::string(1, key[i]);
    }
    const std::string base64 = "RWNoby1LZXktMDEyMzQ1Njc4OWFiY2RlZmdoaWprbG1ub3BxcnN0dXZ3eHl6";
    const std::pair<std::string, std::string> encoded[] = {
        {R"({"vorn_time": ")" + url_encoded + R"("})", url_encoded.substr(0, 12)},
        {R"({"vorn_time": ")" + base64 + R"("})", base64.substr(0, 12)},
        {R"({"vorn_time": ")" + escaped, escaped.substr(0, 12)},
        {R"({"vorn_time": [")" + base64 + R"("]})", base64.substr(0, 12)},
        {R"({"vorn_time": {"t": ")" + url_encoded + R"("}})", url_encoded.substr(0, 12)},
    };
    // The failed attempt's last_error for an answer of body ("" when it has none).
    auto error_of = [&](const std::string& body) {
        CannedServer server(http_answer(200, body));
        point_at(server);
        EXPECT_FALSE(fetch_once());
        std::lock_guard guard(_lock);
        EXPECT_TRUE(_sync.last_error.is_string());
        std::string error = _sync.last_error.is_string() ? _sync.last_error.get<std::string>() : "";
        EXPECT_EQ(error.rfind("req_error: ", 0), 0u) << error;
        return error;
    };
    for (const auto& [body, shown] : encoded) {
        SCOPED_TRACE(body);
        std::string error = error_of(body);
        EXPECT_EQ(error.find(shown), std::string::npos) << error;
    }
    for (const std::string& body : bodies) {
        SCOPED_TRACE(body);
        std::string error = error_of(body);
        for (size_t start = 0; start + kSecretRunChars <= key.size(); ++start)
            ASSERT_EQ(error.find(key.substr(start, kSecretRunChars)), std::string::npos) << error;
    }
}

// A reading that parses but echoes the key in a member of its own, as sent or behind JSON
// escapes, is refused: /now and the cache file would carry it whole.
TEST_F(FetchOnceTest, AReadingThatHoldsTheKeyIsRefused) {
    const std::string key = "Member-Key-0123456789abcdef";
    settings_.set(&Config::API_KEY, key);
    std::string escaped = "\\u004d" + key.substr(1);
    const std::string bodies[] = {
        R"({"vorn_time": "2024-05-01T12:00:00Z", "echo": ")" + key + R"("})",
        R"({"vorn_time": "2024-05-01T12:00:00Z", "echo": ")" + escaped + R"("})",
    };
    for (const std::string& body : bodies) {
        SCOPED_TRACE(body);
        CannedServer server(http_answer(200, body));
        point_at(server);
        EXPECT_FALSE(fetch_once());
        std::lock_guard guard(_lock);
        EXPECT_EQ(_sync.last_error, "req_error: the reading holds the API key");
        EXPECT_TRUE(testing::stored_reading().is_null());
    }
}

// A failed save of the same success leaves its own error standing.
TEST_F(FetchOnceTest, SaveFailureOfASuccessIsRecorded) {
    CannedServer server(http_answer(200, kReading));
    point_at(server);
    settings_.set(&Config::CACHE_FILE, (tmp_.dir / "missing-dir" / "cache.json").string());
    ASSERT_TRUE(fetch_once());
    std::lock_guard guard(_lock);
    ASSERT_TRUE(_sync.last_error.is_string());
    EXPECT_EQ(_sync.last_error.get<std::string>().rfind("cache_save_error: ", 0), 0u);
    EXPECT_FALSE(testing::stored_reading().is_null());
}

}  // namespace
}  // namespace vornd
