// Claims against an in-memory etcd: conflicts with other daemons' writes, answers lost on the
// way back, counters near int64's end, and a counter of another upstream under the same fleet
// name.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "tests/testing/fixture.h"
#include "tests/testing/memory_etcd.h"
#include "vornd/fleet/detail.h"
#include "vornd/fleet/fleet.h"
#include "vornd/quota/quota.h"

namespace vornd {
namespace {

using testing::utc_micros;

const std::string kMonth = "2026-12-01T00:00:00+00:00";

class FleetClaims : public ::testing::Test {
  protected:
    void SetUp() override {
        settings_.set(&Config::FLEET_ETCD, std::string("http://127.0.0.1:1"));
        settings_.set(&Config::FLEET_NAME, std::string("unit"));
        settings_.set(&Config::REQUESTS_LIMIT, 100);
        settings_.set(&Config::FLEET_OFFLINE_REQUESTS, 3);
        settings_.set(&Config::USAGE_FILE, tmp_.path("vorn_usage.json"));
        settings_.set(&Config::API_URL, std::string("https://vorn.example/v1/now"));
        settings_.set(&Config::API_KEY, std::string("site-a-key"));
        ASSERT_TRUE(init_fleet_client().empty());
        testing::reset_state();
        _shutdown.store(false);
    }
    void TearDown() override { testing::reset_state(); }

    std::string key() const { return fleet_counter_key(kMonth); }
    // The counter as another daemon of this fleet (or of another, with fingerprint) leaves it.
    void set_count(int64_t count, const std::string& fingerprint) {
        etcd_.put(key(), "{\"count\": " + std::to_string(count) +
                             ", \"recent\": [\"other#1\"], \"fingerprint\": \"" + fingerprint +
                             "\"}");
    }
    int64_t stored_count() {
        std::string error;
        Json range = etcd_.answer("/v3/kv/range", Json{{"key", base64_encode(key())}});
        auto value = parse_counter_range(range, key(), &error);
        return value ? value->count : -1;
    }

    testing::ConfigOverride settings_;
    testing::FakeClock clock_{1000.0, utc_micros(2026, 12, 15, 9)};
    testing::TempDir tmp_{"vornd-claims"};
    testing::MemoryEtcd etcd_;
};

// Other daemons' claims landing first, time after time, are etcd answering: the claim lands in
// the end, etcd is up throughout, and nothing is spent of the offline allowance.
TEST_F(FleetClaims, ConflictsAreRetriedUntilTheClaimLandsAndAreNoOutage) {
    set_count(0, fleet_fingerprint());
    int others = 0;
    etcd_.before_txn = [&](testing::MemoryEtcd&, const Json&) {
        if (others < 40) set_count(++others, fleet_fingerprint());
    };
    uint64_t conflicts_before = _fleet_metrics.conflicts.load();
    testing::ClockTicker ticker;
    EXPECT_EQ(fleet_claim_request(), FleetClaim::granted);
    EXPECT_EQ(stored_count(), 41);
    EXPECT_EQ(_fleet_metrics.conflicts.load() - conflicts_before, 40u);
    std::lock_guard guard(_lock);
    EXPECT_TRUE(_fleet.etcd_up);
    EXPECT_TRUE(_fleet.last_error.is_null());
    EXPECT_EQ(_fleet.pending, 0);
    EXPECT_EQ(_quota.requests_used, 41);
}

// Contention that outlasts a claim's time sends nothing this cycle, still without calling etcd
// away or spending the allowance; the limit is never passed.
TEST_F(FleetClaims, ContentionWithoutEndSendsNothingAndSpendsNoAllowance) {
    set_count(0, fleet_fingerprint());
    int64_t others = 0;
    etcd_.before_txn = [&](testing::MemoryEtcd&, const Json&) {
        set_count(++others, fleet_fingerprint());
    };
    testing::ClockTicker ticker;
    EXPECT_EQ(fleet_claim_request(), FleetClaim::contended);
    std::lock_guard guard(_lock);
    EXPECT_TRUE(_fleet.etcd_up);
    EXPECT_EQ(_fleet.pending, 0);
}

TEST_F(FleetClaims, TheContendedCounterReachingTheLimitEndsTheClaim) {
    settings_.set(&Config::REQUESTS_LIMIT, 10);
    set_count(0, fleet_fingerprint());
    int64_t others = 0;
    etcd_.before_txn = [&](testing::MemoryEtcd&, const Json&) {
        set_count(++others, fleet_fingerprint());
    };
    testing::ClockTicker ticker;
    EXPECT_EQ(fleet_claim_request(), FleetClaim::exhausted);
    EXPECT_EQ(stored_count(), 10);
}

// A write that went through with its answer lost, among conflicts, is found by its tag and
// counted once.
TEST_F(FleetClaims, ALostAnswerAmongConflictsCountsOnce) {
    set_count(5, fleet_fingerprint());
    int txns = 0;
    etcd_.before_txn = [&](testing::MemoryEtcd& etcd, const Json&) {
        ++txns;
        if (txns <= 3) set_count(5 + txns, fleet_fingerprint());  // three conflicts first
        if (txns == 4) etcd.lose_answers = 1;                     // then the write, unheard
    };
    testing::ClockTicker ticker;
    EXPECT_EQ(fleet_claim_request(), FleetClaim::granted);
    EXPECT_EQ(stored_count(), 9);
    std::lock_guard guard(_lock);
    EXPECT_EQ(_quota.requests_used, 9);
    EXPECT_EQ(_fleet.pending, 0);
}

// A count no real month reaches is refused like any value no daemon wrote: the pending requests
// wait and the known count stays as it was, never wrapped below zero.
TEST_F(FleetClaims, ACountBeyondAnyRealMonthIsRefusedAndNothingWraps) {
    const char* counts[] = {"9223372036854775806", "9223372036854775807", "9223372036854775808",
                            "1125899906842625"};
    for (const char* count : counts) {
        etcd_.put(key(), std::string("{\"count\": ") + count + ", \"recent\": []}");
        {
            std::lock_guard guard(_lock);
            reset_state_unlocked();
            maybe_roll_usage_period_unlocked();
            _fleet.pending = 3;
            _fleet.pending_period = kMonth;
            _quota.requests_used = 7;
        }
        EXPECT_FALSE(fleet_sync()) << count;
        std::lock_guard guard(_lock);
        EXPECT_EQ(_quota.requests_used, 7) << count;
        EXPECT_EQ(_fleet.pending, 3) << count;
        ASSERT_TRUE(_fleet.last_error.is_string()) << count;
        EXPECT_NE(_fleet.last_error.get<std::string>().find("count"), std::string::npos);
    }
}

TEST(FleetArithmetic, SumsSaturateAtInt64sEnds) {
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    struct Case {
        int64_t a, b, sum;
    };
    const Case cases[] = {{1, 2, 3},        {kMax - 1, 3, kMax},
                          {kMax, 1, kMax},  {kMin + 1, -5, kMin},
                          {kMax, kMin, -1}, {-3, 1, -2}};
    for (const Case& c : cases) EXPECT_EQ(saturating_add(c.a, c.b), c.sum) << c.a << " + " << c.b;
}

// Two sites under the default fleet name with different upstreams or keys: each refuses the
// other's counter, says so, and sends nothing on it; etcd answers all the while.
TEST_F(FleetClaims, ACounterOfAnotherUpstreamOrKeyIsRefused) {
    std::string theirs;
    {
        testing::ConfigOverride other_site;
        other_site.set(&Config::API_KEY, std::string("site-b-key"));
        theirs = fleet_fingerprint();
    }
    ASSERT_NE(theirs, fleet_fingerprint());
    set_count(12, theirs);
    EXPECT_EQ(fleet_claim_request(), FleetClaim::foreign);
    EXPECT_EQ(stored_count(), 12);
    std::lock_guard guard(_lock);
    EXPECT_TRUE(_fleet.etcd_up);
    EXPECT_EQ(_fleet.pending, 0);
    EXPECT_EQ(_fleet.foreign_fingerprint, theirs);
    auto report = fleet_report_unlocked();
    ASSERT_TRUE(report);
    EXPECT_TRUE(report->etcd_up);
    EXPECT_EQ(report->foreign_fingerprint, theirs);
    EXPECT_EQ(report->fingerprint, fleet_fingerprint());
}

TEST(FleetFingerprint, FollowsTheUrlAndTheKeyAndNeverShowsTheKey) {
    testing::ConfigOverride settings;
    settings.set(&Config::API_URL, std::string("https://vorn.example/v1/now"));
    settings.set(&Config::API_KEY, std::string("k-123456"));
    std::string first = fleet_fingerprint();
    EXPECT_EQ(first.size(), 32u);
    EXPECT_EQ(first.find("k-123456"), std::string::npos);
    EXPECT_EQ(fleet_fingerprint(), first);
    settings.set(&Config::API_KEY, std::string("k-654321"));
    EXPECT_NE(fleet_fingerprint(), first);
    settings.set(&Config::API_KEY, std::string("k-123456"));
    settings.set(&Config::API_URL, std::string("https://other.example/v1/now"));
    EXPECT_NE(fleet_fingerprint(), first);
}

}  // namespace
}  // namespace vornd
