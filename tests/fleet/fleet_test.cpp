// Fleet mode's pieces: the gateway's text forms, the counter's value, the offline allowance, and
// the claims of a daemon whose etcd can't be reached. Claims against a real etcd are in
// tests/e2e/test_fleet.py.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/testing/fixture.h"
#include "vornd/fleet/detail.h"
#include "vornd/fleet/fleet.h"
#include "vornd/quota/quota.h"

namespace vornd {
namespace {

using testing::utc_micros;

// ---- Gateway text forms ----------------------------------------------------------------------

TEST(FleetBase64, RoundTripsEveryLengthAndRefusesWhatIsNotBase64) {
    struct Case {
        std::string bytes, text;
    };
    const Case cases[] = {{"", ""},
                          {"f", "Zg=="},
                          {"fo", "Zm8="},
                          {"foo", "Zm9v"},
                          {"/vornd/fleet/a", "L3Zvcm5kL2ZsZWV0L2E="},
                          {std::string("\0\xff\x80", 3), "AP+A"}};
    for (const Case& c : cases) {
        EXPECT_EQ(base64_encode(c.bytes), c.text);
        EXPECT_EQ(base64_decode(c.text), c.bytes) << c.text;
    }
    for (const char* bad : {"Zg=", "Zg", "Z===", "Zg==Zg==", "Zm9v!A==", "=Zm9", "Zm=v"})
        EXPECT_EQ(base64_decode(bad), std::nullopt) << bad;
}

TEST(FleetEndpoints, SplitsOnCommasAndDropsBlanksAndTrailingSlashes) {
    EXPECT_EQ(split_endpoints(" http://a:1/ ,,https://b:2,\thttp://c:3 "),
              (std::vector<std::string>{"http://a:1", "https://b:2", "http://c:3"}));
    EXPECT_TRUE(split_endpoints(" , ").empty());
}

TEST(FleetEtcdInt, ReadsTextsAndNumbersAndTakesAbsentForZero) {
    Json answer = {{"text", "42"}, {"number", 7}, {"bad", "4x"}, {"kind", true}};
    EXPECT_EQ(etcd_int(answer, "text"), 42);
    EXPECT_EQ(etcd_int(answer, "number"), 7);
    EXPECT_EQ(etcd_int(answer, "absent"), 0);
    EXPECT_EQ(etcd_int(answer, "bad"), std::nullopt);
    EXPECT_EQ(etcd_int(answer, "kind"), std::nullopt);
}

// ---- The counter's value ---------------------------------------------------------------------

const std::string kKey = "/vornd/fleet/f/quota/2026-12-01T00:00:00+00:00";

Json range_answer(const std::string& value, const std::string& revision = "9",
                  const std::string& key = kKey) {
    return Json{{"header", {{"revision", "9"}}},
                {"kvs", Json::array({{{"key", base64_encode(key)},
                                      {"create_revision", "3"},
                                      {"mod_revision", revision},
                                      {"value", base64_encode(value)}}})},
                {"count", "1"}};
}

TEST(FleetCounter, ReadsTheCountTheRevisionAndTheRecentTags) {
    std::string error;
    auto value = parse_counter_range(range_answer(R"({"count": 5, "recent": ["a#1", "b#2"]})"),
                                     kKey, &error);
    ASSERT_TRUE(value) << error;
    EXPECT_TRUE(value->exists);
    EXPECT_EQ(value->count, 5);
    EXPECT_EQ(value->mod_revision, 9);
    EXPECT_EQ(value->recent, (std::vector<std::string>{"a#1", "b#2"}));

    // An absent key: the gateway leaves "kvs" out.
    auto absent = parse_counter_range(Json{{"header", Json::object()}}, kKey, &error);
    ASSERT_TRUE(absent);
    EXPECT_FALSE(absent->exists);
    EXPECT_EQ(absent->count, 0);
}

TEST(FleetCounter, RefusesAnAnswerOrValueNoDaemonWrote) {
    struct Case {
        const char* what;
        Json answer;
    };
    Json two_keys = range_answer(R"({"count": 1})");
    two_keys["kvs"].push_back(two_keys["kvs"][0]);
    Json bad_base64 = range_answer(R"({"count": 1})");
    bad_base64["kvs"][0]["value"] = "%%%";
    const Case cases[] = {
        {"value not JSON", range_answer("12")},
        {"value not an object", range_answer("[1]")},
        {"no count", range_answer(R"({"recent": []})")},
        {"count a text", range_answer(R"({"count": "5"})")},
        {"negative count", range_answer(R"({"count": -1})")},
        {"count a fraction", range_answer(R"({"count": 1.5})")},
        {"deep value", range_answer(std::string(2000, '[') + std::string(2000, ']'))},
        {"no revision", range_answer(R"({"count": 1})", "0")},
        {"revision not a number", range_answer(R"({"count": 1})", "x")},
        {"another key", range_answer(R"({"count": 1})", "9", "/other")},
        {"two keys", two_keys},
        {"kvs not a list", Json{{"kvs", "x"}}},
        {"value not base64", bad_base64},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_EQ(parse_counter_range(c.answer, kKey, &error), std::nullopt) << c.what;
        EXPECT_FALSE(error.empty()) << c.what;
    }
}

TEST(FleetCounter, AWriteKeepsTheLastSixteenTagsWithItsOwnLast) {
    CounterValue read;
    read.exists = true;
    read.mod_revision = 4;
    for (int i = 0; i < 20; ++i) read.recent.push_back("t#" + std::to_string(i));
    std::string error;
    std::string text = counter_value_text(21, read, "me#1");
    auto again = parse_counter_range(range_answer(text), kKey, &error);
    ASSERT_TRUE(again) << error;
    EXPECT_EQ(again->count, 21);
    ASSERT_EQ(again->recent.size(), kRecentTags);
    EXPECT_EQ(again->recent.front(), "t#5");
    EXPECT_EQ(again->recent.back(), "me#1");
}

TEST(FleetCounter, TheTxnComparesTheRevisionReadOrTheKeysAbsence) {
    CounterValue absent;
    Json create = counter_txn(kKey, absent, 1, "me#1");
    EXPECT_EQ(create["compare"][0]["target"], "CREATE");
    EXPECT_EQ(create["compare"][0]["create_revision"], "0");
    EXPECT_EQ(create["compare"][0]["key"], base64_encode(kKey));

    CounterValue present;
    present.exists = true;
    present.mod_revision = 77;
    Json update = counter_txn(kKey, present, 8, "me#2");
    EXPECT_EQ(update["compare"][0]["target"], "MOD");
    EXPECT_EQ(update["compare"][0]["mod_revision"], "77");
    const Json& put = update["success"][0]["request_put"];
    EXPECT_EQ(put["key"], base64_encode(kKey));
    EXPECT_EQ(base64_decode(put["value"].get<std::string>()),
              R"({"count": 8, "recent": ["me#2"], "fingerprint": ")" + fleet_fingerprint() + "\"}");
}

// ---- The shared reading's value -------------------------------------------------------------

TEST(FleetSharedReading, ReadsBackWhatIsPublishedAndRefusesTheRest) {
    const std::string key = "/vornd/fleet/f/reading";
    Json reading = {{"vorn_time", "2026-12-15T09:00:37.000000Z"}, {"source", "s"}};
    std::string text = shared_reading_text(reading, 1797325200000000, 0.012, "me");
    std::string error;
    auto back = parse_shared_reading(range_answer(text, "9", key), key, &error);
    ASSERT_TRUE(back) << error;
    EXPECT_EQ(back->reading, reading);
    EXPECT_EQ(back->wall_micros, 1797325200000000);
    EXPECT_DOUBLE_EQ(back->round_trip_sec, 0.012);
    EXPECT_EQ(back->by, "me");

    // None published: no reading and no error.
    EXPECT_EQ(parse_shared_reading(Json::object(), key, &error), std::nullopt);
    EXPECT_EQ(error, "");

    const char* refused[] = {
        "{",
        "[]",
        R"({"wall_micros": 1, "by": "x"})",
        R"({"reading": [], "wall_micros": 1, "by": "x"})",
        R"({"reading": {}, "wall_micros": 1.5, "by": "x"})",
        R"({"reading": {}, "wall_micros": "1", "by": "x"})",
        R"({"reading": {}, "wall_micros": 1})",
    };
    for (const char* value : refused) {
        EXPECT_EQ(parse_shared_reading(range_answer(value, "9", key), key, &error), std::nullopt)
            << value;
        EXPECT_FALSE(error.empty()) << value;
    }
    EXPECT_EQ(parse_shared_reading(range_answer(text, "9", "/other"), key, &error), std::nullopt);
}

// ---- The offline allowance -------------------------------------------------------------------

TEST(FleetOfflineAllowance, SpendsOnlyBelowTheAllowanceAndBelowTheLimit) {
    struct Case {
        int64_t known, pending, limit, allowance;
        bool allowed;
    };
    const Case cases[] = {
        {0, 0, 20, 3, true},   {0, 2, 20, 3, true},   {0, 3, 20, 3, false},
        {17, 2, 20, 3, true},  {18, 2, 20, 3, false},  // known + pending reaches the limit
        {20, 0, 20, 3, false}, {25, 0, 20, 3, false},  // the fleet has used it all up
        {5, 0, 0, 3, true},    {5, 3, 0, 3, false},    // no limit: the allowance still holds
        {0, 0, 20, 0, false},                          // no allowance: nothing offline
    };
    for (const Case& c : cases) {
        EXPECT_EQ(offline_spend_allowed(c.known, c.pending, c.limit, c.allowance), c.allowed)
            << c.known << " known, " << c.pending << " pending, limit " << c.limit << ", allowance "
            << c.allowance;
    }
}

// The etcd user's password, and the token it buys, never cross the network in the clear: plain
// http carries them to this machine only, and start-up says so of any other endpoint.
TEST(FleetClient, PasswordOnlyOverHttpsOrToThisMachine) {
    struct Case {
        const char* endpoint;
        bool refused;
    };
    const Case cases[] = {
        {"http://127.0.0.1:2379", false},   {"http://localhost:2379", false},
        {"http://[::1]:2379", false},       {"https://etcd.example:2379", false},
        {"http://etcd.example:2379", true}, {"http://10.0.0.7:2379", true},
    };
    for (const Case& c : cases) {
        testing::ConfigOverride settings;
        settings.set(&Config::FLEET_ETCD, std::string(c.endpoint));
        settings.set(&Config::FLEET_USER, std::string("vornd"));
        settings.set(&Config::FLEET_PASSWORD, std::string("secret"));
        bool said = false;
        for (const std::string& problem : init_fleet_client()) {
            said = said || problem.find("password goes over https only") != std::string::npos;
            EXPECT_EQ(problem.find("secret"), std::string::npos) << problem;
        }
        EXPECT_EQ(said, c.refused) << c.endpoint;
    }
}

// ---- Claims while etcd can't be reached ------------------------------------------------------

class FleetOfflineTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Nothing listens on port 1 of the loopback: every exchange fails at once.
        settings_.set(&Config::FLEET_ETCD, std::string("http://127.0.0.1:1,http://127.0.0.1:1"));
        settings_.set(&Config::FLEET_NAME, std::string("unit"));
        settings_.set(&Config::REQUESTS_LIMIT, 10);
        settings_.set(&Config::FLEET_OFFLINE_REQUESTS, 3);
        settings_.set(&Config::USAGE_FILE, tmp_.path("vorn_usage.json"));
        ASSERT_TRUE(init_fleet_client().empty());
        testing::reset_state();
    }
    void TearDown() override { testing::reset_state(); }

    testing::ConfigOverride settings_;
    testing::FakeClock clock_{1000.0, utc_micros(2026, 12, 15, 9)};
    testing::TempDir tmp_{"vornd-fleet"};
};

TEST_F(FleetOfflineTest, SpendsTheAllowanceThenRefusesAndReportsIt) {
    for (int i = 0; i < 3; ++i) EXPECT_EQ(fleet_claim_request(), FleetClaim::granted_offline) << i;
    EXPECT_EQ(fleet_claim_request(), FleetClaim::refused);
    std::lock_guard guard(_lock);
    EXPECT_EQ(_fleet.pending, 3);
    EXPECT_EQ(_fleet.pending_period, "2026-12-01T00:00:00+00:00");
    EXPECT_EQ(_quota.requests_used, 3);
    EXPECT_FALSE(_fleet.etcd_up);
    ASSERT_TRUE(_fleet.last_error.is_string());
    EXPECT_NE(_fleet.last_error.get<std::string>().find("127.0.0.1:1"), std::string::npos);
}

TEST_F(FleetOfflineTest, StopsBeforeTheLastKnownCountPlusPendingReachesTheLimit) {
    {
        std::lock_guard guard(_lock);
        maybe_roll_usage_period_unlocked();
        _quota.requests_used = 8;  // the fleet's count as last read
    }
    EXPECT_EQ(fleet_claim_request(), FleetClaim::granted_offline);
    EXPECT_EQ(fleet_claim_request(), FleetClaim::granted_offline);
    EXPECT_EQ(fleet_claim_request(), FleetClaim::refused);
    std::lock_guard guard(_lock);
    EXPECT_EQ(_quota.requests_used, 10);
    EXPECT_EQ(grade_name(_quota.quota_grade), "exhausted");
}

TEST_F(FleetOfflineTest, ThePendingRequestsSurviveARestartInTheUsageFile) {
    EXPECT_EQ(fleet_claim_request(), FleetClaim::granted_offline);
    EXPECT_EQ(fleet_claim_request(), FleetClaim::granted_offline);
    save_usage();
    EXPECT_EQ(testing::read_file(config.USAGE_FILE),
              "{\"period_start\": \"2026-12-01T00:00:00+00:00\", \"requests_used\": 2, "
              "\"requests_limit\": 10, \"quota_status\": \"ok\", \"fleet_pending\": 2, "
              "\"fleet_pending_period\": \"2026-12-01T00:00:00+00:00\"}");
    testing::reset_state();
    load_usage();
    {
        std::lock_guard guard(_lock);
        EXPECT_EQ(_fleet.pending, 2);
        EXPECT_EQ(_quota.requests_used, 2);
    }
    // The allowance counts what is pending, restored or not.
    EXPECT_EQ(fleet_claim_request(), FleetClaim::granted_offline);
    EXPECT_EQ(fleet_claim_request(), FleetClaim::refused);
}

// What /health and /metrics are given of the fleet: the claim's outcome as the state and the
// counters hold it, and nothing at all without fleet mode.
TEST_F(FleetOfflineTest, TheReportFollowsAnOfflineClaimAndIsAbsentWithoutFleetMode) {
    uint64_t offline_before = _fleet_metrics.offline_requests.load();
    uint64_t errors_before = _fleet_metrics.etcd_errors.load();
    uint64_t claims_before = _fleet_metrics.claims.load();
    EXPECT_EQ(fleet_claim_request(), FleetClaim::granted_offline);
    {
        std::lock_guard guard(_lock);
        auto report = fleet_report_unlocked();
        ASSERT_TRUE(report);
        EXPECT_EQ(report->name, "unit");
        EXPECT_EQ(report->reading_origin, ReadingOrigin::upstream);
        EXPECT_FALSE(report->etcd_up);
        EXPECT_EQ(report->pending_requests, 1);
        EXPECT_EQ(report->pending_period_start, "2026-12-01T00:00:00+00:00");
        EXPECT_EQ(report->offline_allowance, 3);
        EXPECT_TRUE(report->last_error.is_string());
        EXPECT_EQ(report->fingerprint, fleet_fingerprint());
        EXPECT_EQ(report->foreign_fingerprint, "");
        EXPECT_EQ(report->offline_requests - offline_before, 1u);
        EXPECT_GE(report->etcd_errors - errors_before, 1u);
        EXPECT_EQ(report->claims, claims_before) << "nothing reached the fleet's counter";
    }

    settings_.set(&Config::FLEET_ETCD, std::nullopt);
    std::lock_guard guard(_lock);
    EXPECT_EQ(fleet_report_unlocked(), std::nullopt);
}

}  // namespace
}  // namespace vornd
