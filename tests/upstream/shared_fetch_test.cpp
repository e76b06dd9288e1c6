// Shared readings: carried forward by their age before they are installed, refused from
// another upstream or key, waited for without asking etcd for more than the reading, the turn
// to fetch taken without a lease, and the watch that tells a daemon of the fleet's keys; on an
// in-memory etcd and simulated time.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <thread>

#include "tests/testing/fixture.h"
#include "tests/testing/memory_etcd.h"
#include "vornd/fleet/detail.h"
#include "vornd/fleet/fleet.h"
#include "vornd/quota/quota.h"
#include "vornd/timekeeping/timekeeping.h"
#include "vornd/upstream/detail.h"

namespace vornd {
namespace {

TEST(SharedReadingAdvance, MovesBothTimesOnByTheAgeAndKeepsTheRest) {
    Json reading = {{"vorn_time", "2026-12-15T09:00:37.000000Z"},
                    {"utc_time", "2026-12-15T09:00:00.000000Z"},
                    {"source", "vorn-standin"}};
    std::string error;
    auto advanced = reading_advanced(reading, 1.25, &error);
    ASSERT_TRUE(advanced) << error;
    EXPECT_EQ((*advanced)["vorn_time"], "2026-12-15T09:00:38.250000Z");
    EXPECT_EQ((*advanced)["utc_time"], "2026-12-15T09:00:01.250000Z");
    EXPECT_EQ((*advanced)["source"], "vorn-standin");

    // No utc_time stays none; an unreadable time or a reading that is no object is refused.
    auto bare = reading_advanced(Json{{"vorn_time", "2026-12-15T09:00:37Z"}}, 0.5, &error);
    ASSERT_TRUE(bare) << error;
    EXPECT_FALSE(bare->contains("utc_time"));
    EXPECT_EQ(reading_advanced(Json{{"vorn_time", "soon"}}, 0.5, &error), std::nullopt);
    EXPECT_NE(error.find("vorn_time"), std::string::npos);
    EXPECT_EQ(reading_advanced(Json::array(), 0.5, &error), std::nullopt);
}

// A shared reading whose instants leave the years 0001 to 9999, as it stands or carried forward
// by its age, is refused with the reason: its text would be one no start-up reads back.
TEST(SharedReadingAdvance, RefusesInstantsOutsideTheYears0001To9999) {
    struct Case {
        const char* vorn_time;
        double age;
        bool refused;
    };
    const Case cases[] = {
        {"9999-12-31T23:59:59-23:59", 0.0, true},
        {"9999-12-31T23:59:58Z", 2.5, true},
        {"9999-12-31T23:59:58Z", 1.5, false},
    };
    for (const Case& c : cases) {
        std::string error;
        auto advanced = reading_advanced(Json{{"vorn_time", c.vorn_time}}, c.age, &error);
        EXPECT_EQ(!advanced, c.refused) << c.vorn_time << " + " << c.age;
        if (c.refused) {
            EXPECT_NE(error.find("outside the years 0001 to 9999"), std::string::npos) << error;
        } else {
            EXPECT_EQ((*advanced)["vorn_time"], "9999-12-31T23:59:59.500000Z");
        }
    }
}

const std::string kTurnKey = "/vornd/fleet/unit/fetch_turn";
const std::string kSharedReadingKey = "/vornd/fleet/unit/reading";

class SharedReadings : public ::testing::Test {
  protected:
    void SetUp() override {
        testing::use_reading_fleet(settings_, "http://127.0.0.1:1", tmp_);
        settings_.set(&Config::HTTP_TIMEOUT, 10.0);
        ASSERT_TRUE(init_fleet_client().empty());
        _shutdown.store(false);
        std::lock_guard guard(_lock);
        reset_state_unlocked();
        maybe_roll_usage_period_unlocked();
        _timekeeping.last_client_hit_monotonic = monotonic_now();
    }
    void TearDown() override {
        stop_fleet_watch();
        give_back_fetch_turn();
        testing::reset_state();
    }

    // A reading that held age seconds ago, published by another daemon with api_key.
    void publish(double age, const std::string& api_key, const std::string& by) {
        Json reading = {{"vorn_time", "2026-12-15T09:00:37.000000Z"},
                        {"utc_time", "2026-12-15T09:00:00.000000Z"},
                        {"source", "vorn-standin"}};
        int64_t wall = wall_now_micros() - static_cast<int64_t>(age * 1e6);
        std::string text;
        {
            testing::ConfigOverride publisher;
            if (api_key != config.API_KEY) publisher.set(&Config::API_KEY, api_key);
            text = shared_reading_text(reading, wall, 0.02, by);
        }
        etcd_.put(kSharedReadingKey, text);
    }
    std::string origin() {
        std::lock_guard guard(_lock);
        return std::string(origin_name(_sync.reading_origin));
    }

    testing::ConfigOverride settings_;
    testing::FakeClock clock_{5000.0, testing::utc_micros(2026, 12, 15, 9)};
    testing::TempDir tmp_{"vornd-shared"};
    testing::MemoryEtcd etcd_;
};

// Two sites under one fleet name: a reading published by a daemon of another upstream or key
// (or by one that names none) is refused and said so; this daemon then takes the turn itself.
TEST_F(SharedReadings, AReadingOfAnotherUpstreamOrKeyIsRefused) {
    publish(1.0, "site-b-key", "site-b");
    EXPECT_EQ(use_shared_reading(), SharedStep::fetch);
    EXPECT_EQ(origin(), "upstream");
    {
        std::lock_guard guard(_lock);
        ASSERT_TRUE(_fleet.reading_error.is_string());
        EXPECT_NE(_fleet.reading_error.get<std::string>().find("another upstream"),
                  std::string::npos);
        EXPECT_FALSE(_fleet.foreign_fingerprint.empty());
    }
    give_back_fetch_turn();

    publish(1.0, "site-a-key", "site-a");
    EXPECT_EQ(use_shared_reading(), SharedStep::installed);
    EXPECT_EQ(origin(), "fleet");
    // The look was the cycle's only exchange: it tells whether etcd answers.
    std::lock_guard guard(_lock);
    EXPECT_TRUE(_fleet.etcd_up);
}

// A daemon waiting for another's fetch asks for no lease and tries for no turn: one read per
// pause, until the reading comes.
TEST_F(SharedReadings, WaitingForAnotherDaemonsFetchOnlyReads) {
    etcd_.put(kTurnKey, "other-daemon");
    int exchanges = 0;
    etcd_.before_txn = [&](testing::MemoryEtcd&, const Json&) {
        if (++exchanges == 5) {
            etcd_.keys.erase(kTurnKey);
            publish(0.1, "site-a-key", "waited-for");
        }
    };
    testing::ClockTicker ticker;
    EXPECT_EQ(use_shared_reading(), SharedStep::installed);
    EXPECT_EQ(etcd_.requests["/v3/lease/grant"], 0);
    EXPECT_EQ(etcd_.requests["/v3/lease/keepalive"], 0);
    EXPECT_EQ(etcd_.total_requests(), 5);
}

// Turn after turn: the look, one exchange that takes the turn and reads the count, the claim's
// one write (no read of its own), and the publish that gives the turn back; never a lease.
TEST_F(SharedReadings, TurnAfterTurnCostsOneExchangeEachStepAndNoLease) {
    Json reading = {{"vorn_time", "2026-12-15T09:00:37.000000Z"}, {"source", "vorn-standin"}};
    for (int round = 0; round < 4; ++round) {
        int before = etcd_.total_requests();
        ASSERT_EQ(use_shared_reading(), SharedStep::fetch) << round;
        EXPECT_TRUE(etcd_.keys.count(kTurnKey)) << round;
        ASSERT_EQ(fleet_claim_request(), FleetClaim::granted) << round;
        share_fetched_reading(reading, wall_now_micros(), 0.02);
        EXPECT_FALSE(etcd_.keys.count(kTurnKey)) << round;
        EXPECT_EQ(etcd_.total_requests() - before, 4) << round;
        // The next turn once the reading has run out, even for an idle daemon.
        advance_fake_clock(130.0);
    }
    EXPECT_EQ(etcd_.requests["/v3/lease/grant"], 0);
    EXPECT_EQ(etcd_.requests["/v3/lease/keepalive"], 0);
    std::lock_guard guard(_lock);
    EXPECT_EQ(_quota.requests_used, 4);
}

// A turn that stands unchanged longer than a fetch can take is a dead holder's: taken over by
// its revision, so that the fleet does not wait on it for good.
TEST_F(SharedReadings, ATurnLeftByADeadHolderIsTakenOver) {
    etcd_.put(kTurnKey, "dead-daemon");
    testing::ClockTicker ticker;
    EXPECT_EQ(use_shared_reading(), SharedStep::fetch);
    EXPECT_EQ(etcd_.keys[kTurnKey].value, fleet_instance_tag());
}

// ---- The watch ---------------------------------------------------------------------------------

FleetView await_view(const std::function<bool(const FleetView&)>& ready) {
    for (;;) {
        FleetView view = fleet_view();
        if (ready(view)) return view;
        wait_for_fleet_change(view.changes, 1e9);
    }
}
bool synced(const FleetView& view) {
    return view.synced;
}
std::function<bool(const FleetView&)> reading_by(const std::string& by) {
    return [by](const FleetView& view) {
        return view.synced && view.reading && view.reading->by == by;
    };
}

class WatchedReadings : public SharedReadings {
  protected:
    int reads() { return etcd_.count("/v3/kv/txn") + etcd_.count("/v3/kv/range"); }
    void start() {
        start_fleet_watch();
        await_view(synced);
    }
};

// A reading another daemon publishes reaches this one on the stream: installed with no read.
TEST_F(WatchedReadings, AReadingPublishedElsewhereArrivesWithoutARead) {
    start();
    int before = reads();
    publish(0.5, "site-a-key", "other-daemon");
    await_view(reading_by("other-daemon"));
    EXPECT_EQ(use_shared_reading(), SharedStep::installed);
    EXPECT_EQ(origin(), "fleet");
    EXPECT_EQ(reads(), before);
    EXPECT_EQ(etcd_.count("/v3/watch"), 1);
}

// A broken stream is made again from the revision it had: what changed meanwhile is replayed,
// not read. One whose revision was compacted away is caught up with one read.
TEST_F(WatchedReadings, ABrokenStreamCatchesUpAndACompactedOneReadsOnce) {
    struct Case {
        bool compacted;
        int reads, streams;
    };
    for (const Case& c : {Case{false, 0, 1}, Case{true, 1, 2}}) {
        testing::ClockTicker ticker;
        start();
        int reads_before = reads(), streams_before = etcd_.count("/v3/watch");
        std::string by = c.compacted ? "after-compaction" : "while-broken";
        etcd_.with_lock([&](testing::MemoryEtcd& etcd) {
            ++etcd.breaks;
            publish(0.1, "site-a-key", by);
            if (c.compacted) etcd.compact();
        });
        await_view(reading_by(by));
        EXPECT_EQ(reads() - reads_before, c.reads) << by;
        EXPECT_EQ(etcd_.count("/v3/watch") - streams_before, c.streams) << by;
        stop_fleet_watch();
    }
}

// An etcd that has compacted away even the revision just read (or a proxy that says so every
// time) gets a pause between its reads, not a loop of reads and streams as fast as it answers.
TEST_F(WatchedReadings, ACompactionRightAfterTheReadPausesTheWatch) {
    testing::ClockTicker ticker;  // the fake clock runs ten times as fast as the real one
    start();
    int reads_before = reads(), streams_before = etcd_.count("/v3/watch");
    etcd_.with_lock([&](testing::MemoryEtcd& etcd) {
        etcd.compacted = std::numeric_limits<int64_t>::max() / 2;
        ++etcd.breaks;
    });
    double until = monotonic_now() + 3.0;
    while (monotonic_now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The broken stream's successor, the read it asks for and the next stream; then pauses of
    // 0.5 s and more, at most a few in 3 s.
    EXPECT_LE(etcd_.count("/v3/watch") - streams_before, 6);
    EXPECT_LE(reads() - reads_before, 6);
    EXPECT_GE(etcd_.count("/v3/watch") - streams_before, 2);
    stop_fleet_watch();
}

// Every message is checked like any answer of etcd: one that can't be right ends the stream,
// which is made again, and changes nothing in what the daemon knows.
TEST_F(WatchedReadings, AHostileMessageEndsTheStreamAndChangesNothing) {
    auto event = [](const std::string& key, const std::string& revision) {
        return Json{{"result",
                     {{"events", Json::array({Json{{"kv",
                                                    {{"key", base64_encode(key)},
                                                     {"mod_revision", revision},
                                                     {"value", base64_encode("{}")}}}}})}}}};
    };
    const std::pair<const char*, Json> cases[] = {
        {"an error", Json{{"error", {{"message", "boom"}}}}},
        {"no result", Json{{"nothing", 1}}},
        {"events not a list", Json{{"result", {{"events", "x"}}}}},
        {"an event without a key", Json{{"result", {{"events", Json::array({Json{{"kv", 1}}})}}}}},
        {"an event of another key", event("/elsewhere/reading", "999")},
        {"an event older than seen", event(kSharedReadingKey, "1")},
        {"a canceled watch", Json{{"result", {{"canceled", true}, {"cancel_reason", "x"}}}}},
    };
    testing::ClockTicker ticker;
    publish(0.1, "site-a-key", "honest");
    start();
    await_view(reading_by("honest"));
    int streams = etcd_.count("/v3/watch");
    for (const auto& [what, message] : cases) {
        etcd_.with_lock([&](testing::MemoryEtcd& etcd) { etcd.injected.push_back(message); });
        ++streams;
        await_view([&](const FleetView& view) {
            return view.synced && etcd_.count("/v3/watch") == streams;
        });
        FleetView view = fleet_view();
        ASSERT_TRUE(view.reading) << what;
        EXPECT_EQ(view.reading->by, "honest") << what;
    }
}

// A stream that goes silent is found out when an exchange shows the keys otherwise than the
// watch does: it is made again and caught up with a read.
TEST_F(WatchedReadings, AStalledStreamIsMadeAgainWhenAnExchangeShowsItBehind) {
    testing::ClockTicker ticker;
    start();
    int reads_before = reads();
    etcd_.with_lock([&](testing::MemoryEtcd& etcd) {
        etcd.stalled = true;
        etcd.put(kTurnKey, "other-daemon");
    });
    EXPECT_FALSE(fleet_view().turn.taken);
    // The turn looks free; taking it fails, and the watch shows nothing of why.
    EXPECT_EQ(use_shared_reading(), SharedStep::fetch);
    EXPECT_GE(etcd_.count("/v3/watch"), 2);
    // The try, the catch-up read and (the other daemon never coming back) the takeover.
    EXPECT_GE(reads() - reads_before, 3);
    etcd_.with_lock([](testing::MemoryEtcd& etcd) {
        EXPECT_EQ(etcd.keys[kTurnKey].value, fleet_instance_tag());
    });
}

// A reading installed part-way through its life is due again when it runs out, not a whole
// interval after it came.
TEST_F(SharedReadings, AReadingInstalledPartWayIsDueWhenItRunsOut) {
    publish(29.0, "site-a-key", "part-way");
    ASSERT_EQ(use_shared_reading(), SharedStep::installed);
    std::optional<double> left = shared_reading_current_for_sec();
    ASSERT_TRUE(left);
    EXPECT_NEAR(*left, 1.0, 0.01);
}

}  // namespace
}  // namespace vornd
