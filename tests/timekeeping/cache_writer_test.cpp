// The cache writer's hand-offs and its timed behaviour: a save can be withdrawn until a write
// takes it up, the save deadline and the synced copy's pause run on simulated time, so that a
// test sees them hold (and end) without sleeping for them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "tests/testing/fixture.h"
#include "vornd/frame/detail.h"
#include "vornd/timekeeping/detail.h"
#include "vornd/timekeeping/timekeeping.h"

namespace vornd {
namespace {

// Generous bounds on real time for what the writer's threads do at once.
constexpr auto kPatience = std::chrono::seconds(30);

// Waits on real time, generously, until pred holds; false when it never did.
template <typename Pred>
bool eventually(Pred pred) {
    auto give_up = std::chrono::steady_clock::now() + kPatience;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Returns once the simulated waits have looked at the fake clock after this call and gone on
// waiting: a look counted after the call read the clock after it, and the look after that shows
// that the wait did not end on it.
void wait_for_two_more_looks() {
    uint64_t from = simulated_waits().looks;
    ASSERT_TRUE(eventually([&] { return simulated_waits().looks >= from + 2; }))
        << "no simulated wait is looking at the clock";
}

void set_served(double epoch) {
    std::lock_guard guard(_lock);
    _timekeeping.last_served_epoch = epoch;
}

Json last_error() {
    std::lock_guard guard(_lock);
    return _sync.last_error;
}

class CacheWriterTest : public ::testing::Test {
  protected:
    void SetUp() override {
        settings_.set(&Config::CACHE_FILE, tmp_.path("vorn_cache.json"));
        testing::reset_state();
        // One save on real time first, so that the writer thread is up.
        save_cache();
    }
    void TearDown() override {
        release_writer();
        stop_synced_cache_copy();
        set_wait_driver(nullptr);
        testing::reset_state();
    }

    // Puts waits on simulated time (none of them is an event wait).
    static void simulate_time() {
        set_wait_driver([](Event&, double) { ADD_FAILURE() << "no event waits here"; });
    }

    // Holds the writer inside a save's done until release_writer, so that saves asked for
    // meanwhile stay in its queue. Returns that save's ticket.
    SaveTicket hold_writer() {
        auto entered = std::make_shared<std::promise<void>>();
        std::future<void> inside = entered->get_future();
        // The writer holds its own copy of the future: it may still be leaving the wait when
        // the fixture, and the promise with it, are gone.
        SaveTicket ticket = save_cache_async([held = held_, entered] {
            entered->set_value();
            held.wait();
        });
        EXPECT_EQ(inside.wait_for(kPatience), std::future_status::ready);
        return ticket;
    }
    void release_writer() {
        if (!released_) hold_.set_value();
        released_ = true;
    }

    // The served floor in the synced copy, or nullopt while there is none.
    std::optional<double> synced_floor() const {
        std::string error;
        auto copy = parse_json(testing::read_file(synced_cache_path()), &error);
        if (!copy || !(*copy)["last_served_epoch"].is_number()) return std::nullopt;
        return (*copy)["last_served_epoch"].get<double>();
    }

    testing::ConfigOverride settings_;
    testing::FakeClock clock_{testing::kMono, testing::kWall};
    testing::TempDir tmp_{"vornd-writer"};
    std::promise<void> hold_;
    std::shared_future<void> held_ = hold_.get_future().share();
    bool released_ = false;
};

// A queued save is withdrawn by its ticket, once; one a write has taken up, or a ticket that
// names no save, is not.
TEST_F(CacheWriterTest, ASaveCanBeWithdrawnOnlyUntilAWriteTakesItUp) {
    SaveTicket taken = hold_writer();
    std::atomic<bool> withdrawn_ran{false};
    std::promise<void> kept_ran;
    SaveTicket withdrawn = save_cache_async([&] { withdrawn_ran = true; });
    save_cache_async([&] { kept_ran.set_value(); });

    EXPECT_TRUE(cancel_cache_save(withdrawn));
    EXPECT_FALSE(cancel_cache_save(withdrawn)) << "withdrawn twice";
    EXPECT_FALSE(cancel_cache_save(taken)) << "a write has it already";
    EXPECT_FALSE(cancel_cache_save(SaveTicket{}));

    release_writer();
    // The next write releases the kept save; the withdrawn one, queued before it, would have
    // been called first.
    ASSERT_EQ(kept_ran.get_future().wait_for(kPatience), std::future_status::ready);
    EXPECT_FALSE(withdrawn_ran.load());
    EXPECT_TRUE(last_error().is_null()) << json_text(last_error());
}

// A save that no write takes up within the deadline is withdrawn and counted as failed once the
// deadline has passed on simulated time, and not a moment before.
TEST_F(CacheWriterTest, TheSaveDeadlinePassesOnSimulatedTime) {
    simulate_time();
    SaveTicket taken = hold_writer();
    auto saver = std::async(std::launch::async, [] { save_cache(); });
    ASSERT_TRUE(eventually([] { return simulated_waits().waiting == 1; }));

    advance_fake_clock(kSaveDeadlineSec * 0.75);
    wait_for_two_more_looks();
    EXPECT_EQ(saver.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
        << "gave up before the deadline";
    EXPECT_TRUE(last_error().is_null()) << json_text(last_error());

    advance_fake_clock(kSaveDeadlineSec * 0.5);
    ASSERT_EQ(saver.wait_for(kPatience), std::future_status::ready);
    EXPECT_EQ(last_error(), "cache_save_error: save did not finish within 2 s");
    EXPECT_FALSE(cancel_cache_save(taken));
    release_writer();
}

// The synced copy follows the cache file at once, then pauses: a change within the pause is
// copied only once the pause has passed on simulated time.
TEST_F(CacheWriterTest, TheSyncedCopyWaitsOutItsPauseOnSimulatedTime) {
    simulate_time();
    set_served(1.0);
    save_cache();
    start_synced_cache_copy();
    ASSERT_TRUE(eventually([&] { return synced_floor() == 1.0; }));
    ASSERT_TRUE(eventually([] { return simulated_waits().waiting == 1; }))
        << "the copy should be pausing on simulated time";

    set_served(2.0);
    save_cache();
    ASSERT_EQ(Json::parse(testing::read_file(config.CACHE_FILE))["last_served_epoch"], Json(2.0));
    wait_for_two_more_looks();
    EXPECT_EQ(synced_floor(), 1.0) << "copied during the pause";

    advance_fake_clock(0.2);
    wait_for_two_more_looks();
    EXPECT_EQ(synced_floor(), 1.0) << "copied before the pause was over";

    advance_fake_clock(0.1);
    EXPECT_TRUE(eventually([&] { return synced_floor() == 2.0; }));
    EXPECT_TRUE(last_error().is_null()) << json_text(last_error());
}

}  // namespace
}  // namespace vornd
