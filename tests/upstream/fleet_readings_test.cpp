// Shared readings against an in-memory etcd of three members, the test playing the daemon that
// publishes: a published reading that can't be used is refused with its reason and this daemon
// fetches its own; one far off is slewed toward, never stepped to; the readings go on with a
// member down and, with all of etcd down, the daemon fetches for itself and shares again once
// it is back; a watch stream that sends bytes no etcd sends is made again and changes nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/testing/fixture.h"
#include "tests/testing/log_capture.h"
#include "tests/testing/memory_etcd.h"
#include "vornd/fleet/detail.h"
#include "vornd/fleet/fleet.h"
#include "vornd/quota/quota.h"
#include "vornd/timekeeping/timekeeping.h"
#include "vornd/upstream/detail.h"
#include "vornd/upstream/upstream.h"

namespace vornd {
namespace {

using testing::MemoryEtcd;

const std::string kReadingKey = "/vornd/fleet/unit/reading";
const std::string kMembers[] = {"http://127.0.0.1:2371", "http://127.0.0.1:2372",
                                "http://127.0.0.1:2373"};

class FleetReadings : public ::testing::Test {
  protected:
    void SetUp() override {
        testing::use_reading_fleet(settings_, kMembers[0] + "," + kMembers[1] + "," + kMembers[2],
                                   tmp_);
        ASSERT_TRUE(init_fleet_client().empty());
        _shutdown.store(false);
        set_upstream_exchange([this] {
            ++fetches_;
            UpstreamAnswer answer;
            answer.answered = true;
            answer.status = 200;
            answer.body = json_text(reading_at(wall_now_micros(), 0.0));
            return answer;
        });
        std::lock_guard guard(_lock);
        reset_state_unlocked();
        maybe_roll_usage_period_unlocked();
        _timekeeping.last_client_hit_monotonic = monotonic_now();
    }
    void TearDown() override {
        set_upstream_exchange(nullptr);
        stop_fleet_watch();
        give_back_fetch_turn();
        testing::reset_state();
    }

    // The upstream's reading at a wall-clock instant, its vorn time ahead by 37 s plus off.
    static Json reading_at(int64_t wall, double off) {
        double utc = static_cast<double>(wall) / 1e6;
        return Json{{"vorn_time", iso_from_epoch(utc + 37.0 + off)},
                    {"utc_time", iso_from_epoch(utc)},
                    {"source", "vorn-standin"}};
    }
    void publish(const Json& reading, const std::string& by) {
        etcd_.put(kReadingKey, shared_reading_text(reading, wall_now_micros(), 0.01, by));
    }
    std::string origin() {
        std::lock_guard guard(_lock);
        return std::string(origin_name(_sync.reading_origin));
    }
    std::string reading_error() {
        std::lock_guard guard(_lock);
        return _fleet.reading_error.is_string() ? _fleet.reading_error.get<std::string>() : "";
    }
    double served_vorn() {
        std::lock_guard guard(_lock);
        return served_epochs_unlocked(monotonic_now()).value().vorn;
    }

    testing::ConfigOverride settings_;
    testing::FakeClock clock_{5000.0, testing::utc_micros(2026, 12, 15, 9)};
    testing::TempDir tmp_{"vornd-fleet-readings"};
    MemoryEtcd etcd_;
    int fetches_ = 0;
};

// Each refused with its reason: the daemon fetches its own reading, once, and serves it.
TEST_F(FleetReadings, APublishedReadingThatCannotBeUsedIsRefusedAndTheDaemonFetches) {
    int64_t now = wall_now_micros();
    Json good = reading_at(now, 0.0);
    Json far_year = good;
    far_year["vorn_time"] = "9999-12-31T23:59:59-23:59";
    Json unreadable = good;
    unreadable["vorn_time"] = "soon";
    std::string fingerprint = fleet_fingerprint();
    auto value = [&](const Json& reading, int64_t wall) {
        return json_text(Json{{"reading", reading},
                              {"wall_micros", wall},
                              {"by", "x"},
                              {"fingerprint", fingerprint}});
    };
    const struct {
        const char* what;
        std::string value;
        const char* said;
    } cases[] = {
        {"no JSON", "{not json", "shared reading"},
        {"no reading", json_text(Json{{"wall_micros", now}, {"by", "x"}}), "lacks its reading"},
        {"unreadable time", value(unreadable, now), "vorn_time"},
        {"from the future", value(good, now + 60'000'000), "in the future"},
        {"in year 10000", value(far_year, now), "outside the years 0001 to 9999"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testing::reset_state();
        give_back_fetch_turn();
        etcd_.put(kReadingKey, c.value);
        int before = fetches_;
        EXPECT_TRUE(fetch_once());
        EXPECT_EQ(fetches_, before + 1);
        EXPECT_EQ(origin(), "upstream");
        EXPECT_NE(reading_error().find(c.said), std::string::npos) << reading_error();
        EXPECT_EQ(testing::stored_reading()["source"], "vorn-standin");
    }
}

// A reading 100 s off the served time, either way: slewed toward at the slew's rate, the served
// time never stepping, never going back.
TEST_F(FleetReadings, APublishedReadingFarOffIsSlewedTowardNeverSteppedTo) {
    for (double off : {100.0, -100.0}) {
        SCOPED_TRACE(off);
        testing::reset_state();
        advance_fake_clock(200.0);  // whatever was published before has run out
        ASSERT_TRUE(fetch_once());
        ASSERT_EQ(origin(), "upstream");
        double before = served_vorn();
        advance_fake_clock(200.0);  // the own reading has run out: the next look takes another
        double earlier = served_vorn();
        publish(reading_at(wall_now_micros(), off), "other-" + std::to_string(off));
        EXPECT_EQ(use_shared_reading(), SharedStep::installed);
        EXPECT_EQ(origin(), "fleet");
        {
            std::lock_guard guard(_lock);
            EXPECT_GT(std::abs(slew_pending_unlocked(monotonic_now())), 90.0);
        }
        EXPECT_GE(served_vorn(), earlier);
        EXPECT_LT(served_vorn() - earlier, 0.01) << "no step";
        for (int i = 0; i < 10; ++i) {
            double a = served_vorn();
            advance_fake_clock(1.0);
            double b = served_vorn();
            EXPECT_GE(b - a, 0.75 - 1e-6);
            EXPECT_LE(b - a, 1.25 + 1e-6);
        }
        EXPECT_GT(earlier, before);
    }
}

// A member down: the readings go on through the others. All down: the daemon fetches its own
// on the allowance; back, it takes the fleet's readings again.
TEST_F(FleetReadings, ReadingsGoOnWithAMemberDownAndComeBackAfterAllWereDown) {
    etcd_.down.insert(kMembers[0]);
    publish(reading_at(wall_now_micros(), 0.0), "other");
    EXPECT_TRUE(fetch_once());
    EXPECT_EQ(origin(), "fleet");
    EXPECT_EQ(fetches_, 0);

    etcd_.away = true;
    advance_fake_clock(200.0);
    EXPECT_TRUE(fetch_once());
    EXPECT_EQ(origin(), "upstream");
    EXPECT_EQ(fetches_, 1);
    {
        std::lock_guard guard(_lock);
        EXPECT_FALSE(_fleet.etcd_up);
        EXPECT_EQ(_fleet.pending, 1);
    }

    etcd_.away = false;
    etcd_.down.clear();
    advance_fake_clock(200.0);
    publish(reading_at(wall_now_micros(), 0.0), "other-again");
    EXPECT_TRUE(fetch_once());
    EXPECT_EQ(origin(), "fleet");
    EXPECT_EQ(fetches_, 1);
    std::lock_guard guard(_lock);
    EXPECT_TRUE(_fleet.etcd_up);
}

// Bytes no etcd sends on a watch: the stream ends, is made again, and what the daemon knows of
// the fleet's keys stays as it was.
TEST_F(FleetReadings, AWatchStreamOfBytesNoEtcdSendsIsMadeAgain) {
    const std::string bound = std::to_string(kMaxEtcdBodyBytes);
    const struct {
        const char* what;
        std::vector<std::string> pieces;
        std::string said;
    } cases[] = {
        {"a line that is no JSON", {"not json\n"}, "etcd stream: "},
        {"a line that is no object",
         {"[1, 2]\n"},
         "etcd stream: a stream message that is not a JSON object"},
        {"a line past the bound",
         {"{" + std::string(kMaxEtcdBodyBytes / 2, ' '), std::string(kMaxEtcdBodyBytes / 2, ' ')},
         "a stream message longer than " + bound + " bytes"},
        {"a message in pieces, then one that is no JSON",
         {"{\"result\": {\"hea", "der\": {}}}\n{\"res", "ult\": nope}\n"},
         "etcd stream: "},
    };
    testing::ClockTicker ticker;
    testing::LogCapture log(tmp_);
    publish(reading_at(wall_now_micros(), 0.0), "honest");
    start_fleet_watch();
    auto await = [](const std::function<bool(const FleetView&)>& ready) {
        for (;;) {
            FleetView view = fleet_view();
            if (ready(view)) return view;
            wait_for_fleet_change(view.changes, 1e9);
        }
    };
    await([](const FleetView& v) { return v.synced && v.reading && v.reading->by == "honest"; });
    size_t said_before = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        int streams = etcd_.count("/v3/watch");
        etcd_.with_lock([&](MemoryEtcd& etcd) {
            for (const std::string& piece : c.pieces) etcd.raw.push_back(piece);
        });
        FleetView view = await(
            [&](const FleetView& v) { return v.synced && etcd_.count("/v3/watch") > streams; });
        ASSERT_TRUE(view.reading);
        EXPECT_EQ(view.reading->by, "honest");
        // Said in the log with the member that sent it.
        std::string text = log.text();
        size_t at = text.find("fleet watch failing: http://127.0.0.1:237", said_before);
        ASSERT_NE(at, std::string::npos) << text;
        EXPECT_EQ(text.substr(at + 42, 2 + c.said.size()), ": " + c.said) << text.substr(at);
        said_before = at + 1;
    }
}

}  // namespace
}  // namespace vornd
