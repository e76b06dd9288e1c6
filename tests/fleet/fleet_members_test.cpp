// One daemon's fleet code against an in-memory etcd of three members (members_fixture.h): the
// shared counter never passes the limit, members that die or hang, all of etcd away and back,
// and answers lost on the way back. What test_fleet.py checked with real etcd processes, on the
// fake clock.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "tests/fleet/members_fixture.h"
#include "vornd/http/http.h"
#include "vornd/quota/quota.h"

namespace vornd {
namespace {

using testing::FleetMembers;
using testing::kMembers;
using testing::MemoryEtcd;

// Two other daemons claim between this one's read and write at random: the fleet's count ends
// at the limit exactly, each request counted once, and this daemon then sends nothing more.
TEST_F(FleetMembers, TheSharedCounterReachesTheLimitAndNeverPassesIt) {
    std::minstd_rand random(7);
    int others = 0;
    etcd_.before_txn = [&](MemoryEtcd& etcd, const Json&) {
        for (int i = 0; i < 2; ++i)
            if (random() % 3 == 0 && other_daemon_claims(etcd, others)) ++others;
    };
    testing::ClockTicker ticker;
    int granted = 0;
    for (int i = 0; i < 40; ++i) {
        FleetClaim claim = fleet_claim_request();
        if (claim == FleetClaim::exhausted) break;
        ASSERT_EQ(claim, FleetClaim::granted) << i;
        ++granted;
    }
    EXPECT_GT(others, 0);
    EXPECT_GT(granted, 0);
    EXPECT_EQ(granted + others, 20);
    EXPECT_EQ(stored_count(), 20);
    int txns = etcd_.count("/v3/kv/txn");
    EXPECT_EQ(fleet_claim_request(), FleetClaim::exhausted);
    EXPECT_EQ(etcd_.count("/v3/kv/txn"), txns) << "a claim at the limit writes nothing";
    EXPECT_EQ(used(), 20);
    FleetReport r = report();
    EXPECT_TRUE(r.etcd_up);
    EXPECT_EQ(r.pending_requests, 0);
    std::lock_guard guard(_lock);
    EXPECT_EQ(grade_name(_quota.quota_grade), "exhausted");
}

// A member that refuses connections, one that takes the whole time-out, and one that commits a
// claim and dies before it answers: the next member takes over, every claim is counted once
// (the lost one found by its tag), and etcd is up throughout.
TEST_F(FleetMembers, ClaimsGoOnWhenAMemberDiesOrHangs) {
    struct Case {
        const char* what;
        std::function<void(MemoryEtcd&)> fault;
    };
    const Case cases[] = {
        {"first refuses", [](MemoryEtcd& etcd) { etcd.down.insert(kMembers[0]); }},
        {"first hangs", [](MemoryEtcd& etcd) { etcd.hanging.insert(kMembers[0]); }},
        {"first dies after committing",
         [](MemoryEtcd& etcd) {
             etcd.before_txn = [](MemoryEtcd& e, const Json&) {
                 e.lose_answers = 1;
                 e.down.insert(kMembers[0]);
                 e.before_txn = nullptr;
             };
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MemoryEtcd etcd;
        ASSERT_TRUE(init_fleet_client().empty());  // back to the first member
        testing::reset_state();
        {
            std::lock_guard guard(_lock);
            maybe_roll_usage_period_unlocked();
        }
        ASSERT_EQ(fleet_claim_request(), FleetClaim::granted);
        etcd.with_lock(c.fault);
        for (int i = 0; i < 5; ++i) EXPECT_EQ(fleet_claim_request(), FleetClaim::granted) << i;
        Json range = etcd.answer("/v3/kv/range", Json{{"key", base64_encode(key())}});
        std::string error;
        auto value = parse_counter_range(range, key(), &error);
        ASSERT_TRUE(value) << error;
        EXPECT_EQ(value->count, 6);
        EXPECT_EQ(used(), 6);
        EXPECT_TRUE(report().etcd_up);
        EXPECT_EQ(report().pending_requests, 0);
        EXPECT_GE(etcd.by_member[kMembers[1]], 4) << "the second member took over";
        EXPECT_EQ(etcd.by_member[kMembers[2]], 0) << "the third was never needed";
    }
}

// All of etcd away: the allowance is spent, then nothing is sent; /health and /metrics say so
// and the usage file keeps the pending count. Back again, one sync adds what was sent to the
// fleet's count, and the daemon stands at the fleet's count.
TEST_F(FleetMembers, AllOfEtcdAwaySpendsTheAllowanceAndIsAddedBack) {
    etcd_.put(key(), counter_value_text(16, CounterValue{}, "other#1"));
    ASSERT_EQ(fleet_claim_request(), FleetClaim::granted);  // 17 of 20
    etcd_.away = true;
    std::vector<FleetClaim> claims;
    for (int i = 0; i < 5; ++i) claims.push_back(fleet_claim_request());
    EXPECT_EQ(claims, (std::vector<FleetClaim>{
                          FleetClaim::granted_offline, FleetClaim::granted_offline,
                          FleetClaim::granted_offline, FleetClaim::refused, FleetClaim::refused}));
    FleetReport down = report();
    EXPECT_FALSE(down.etcd_up);
    EXPECT_EQ(down.pending_requests, 3);
    ASSERT_TRUE(down.last_error.is_string());
    for (const std::string& member : kMembers)
        EXPECT_NE(down.last_error.get<std::string>().find(member + ": Couldn't connect"),
                  std::string::npos);
    std::string metrics_text = metrics();
    EXPECT_NE(metrics_text.find("vornd_fleet_etcd_up 0\n"), std::string::npos);
    EXPECT_NE(metrics_text.find("vornd_fleet_pending_requests 3\n"), std::string::npos);
    save_usage();
    EXPECT_NE(testing::read_file(config.USAGE_FILE).find("\"fleet_pending\": 3"),
              std::string::npos);
    EXPECT_FALSE(fleet_sync()) << "nothing changes while etcd is away";

    etcd_.away = false;
    EXPECT_TRUE(fleet_sync());
    EXPECT_EQ(stored_count(), 20);
    EXPECT_EQ(used(), 20);
    FleetReport up = report();
    EXPECT_TRUE(up.etcd_up);
    EXPECT_EQ(up.pending_requests, 0);
    EXPECT_FALSE(fleet_unsettled());
    EXPECT_NE(metrics().find("vornd_fleet_etcd_up 1\n"), std::string::npos);
    EXPECT_EQ(fleet_claim_request(), FleetClaim::exhausted);
}

// Every other write's answer lost after etcd applied it: each claim is found by its tag and
// counted once, and nothing is left pending.
TEST_F(FleetMembers, WritesWhoseAnswersAreLostAreCountedOnce) {
    settings_.set(&Config::REQUESTS_LIMIT, 0);
    int txns = 0;
    etcd_.before_txn = [&](MemoryEtcd& etcd, const Json&) {
        if (++txns % 2 == 0) etcd.lose_answers = 1;
    };
    int granted = 0;
    for (int i = 0; i < 20; ++i) granted += fleet_claim_request() == FleetClaim::granted;
    fleet_sync();
    EXPECT_GE(txns, 20);
    EXPECT_EQ(stored_count(), 20);
    EXPECT_EQ(granted + report().pending_requests, 20);
    EXPECT_FALSE(fleet_unsettled());
    EXPECT_EQ(report().pending_requests, 0);
}

}  // namespace
}  // namespace vornd
