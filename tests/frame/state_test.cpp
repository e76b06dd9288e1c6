// The state record's initial values, record_error, and the refresher's event.
#include <chrono>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "tests/testing/fixture.h"
#include "vornd/frame/frame.h"
#include "vornd/quota/quota.h"
#include "vornd/timekeeping/timekeeping.h"

namespace vornd {
namespace {

using Clock = std::chrono::steady_clock;

// Elapsed time on the steady clock in seconds, so the timing bounds below are not moved by changes
// to the wall clock.
double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

class State : public ::testing::Test {
  protected:
    // Each test writes the shared state, so resetting it after every test keeps values such as
    // last_error from reaching the next one.
    void TearDown() override { testing::reset_state(); }

    testing::ConfigOverride settings_;
};

TEST_F(State, ResetGivesEveryFieldItsInitialValue) {
    // Set before the reset so that the expected backoff of 7.5 below can only come from the
    // setting read at reset time, not from a built-in value.
    settings_.set(&Config::ACTIVE_REFRESH_SEC, 7.5);
    std::lock_guard guard(_lock);
    _sync.last_error = "http_503";
    _quota.requests_used = 12;
    _quota.quota_grade = QuotaGrade::exhausted;
    _timekeeping.anchor_mono = 1.0;
    _timekeeping.slew_rate = 0.25;
    // _lock is held here by the guard above, and the expectations that follow read the fields
    // under that same guard.
    reset_state_unlocked();

    EXPECT_TRUE(_sync.last_ok.is_null());
    EXPECT_TRUE(_sync.last_error.is_null());
    EXPECT_EQ(_sync.backoff, 7.5);  // ACTIVE_REFRESH_SEC at the time of the reset
    EXPECT_TRUE(testing::stored_reading().is_null());
    EXPECT_FALSE(_timekeeping.anchor_vorn_epoch);
    EXPECT_FALSE(_timekeeping.anchor_utc_epoch);
    EXPECT_FALSE(_timekeeping.anchor_mono);
    EXPECT_FALSE(_timekeeping.last_served_epoch);
    EXPECT_EQ(_timekeeping.slew_total_sec, 0.0);
    EXPECT_FALSE(_timekeeping.slew_start_mono);
    EXPECT_FALSE(_timekeeping.slew_end_mono);
    EXPECT_EQ(_timekeeping.slew_rate, 0.0);
    EXPECT_FALSE(_timekeeping.last_live_vorn_epoch);
    EXPECT_TRUE(_timekeeping.last_live_utc_epoch.is_null());
    EXPECT_FALSE(_timekeeping.last_client_hit_monotonic);
    EXPECT_FALSE(_quota.usage_period_start);
    EXPECT_EQ(_quota.requests_used, 0);
    EXPECT_EQ(grade_name(_quota.quota_grade), "ok");
    EXPECT_FALSE(quota_exhausted_unlocked());
}

TEST_F(State, RecordErrorReplacesTheText) {
    record_error("req_error: first");
    record_error("http_429");
    std::lock_guard guard(_lock);
    EXPECT_EQ(_sync.last_error, "http_429");
}

TEST_F(State, RecordErrorMayBeCalledWithTheLockHeld) {
    std::lock_guard guard(_lock);  // re-entrant: must not deadlock
    record_error("missing_api_key");
    EXPECT_EQ(_sync.last_error, "missing_api_key");
}

// ---------------------------------------------------------------------------------------------
// Event

TEST(EventTest, WaitTimesOutWhenNotSet) {
    Event event;
    auto start = Clock::now();
    // The lower bound of 0.045 rather than 0.05 leaves room for clock granularity while still
    // showing that the wait did not return early.
    EXPECT_FALSE(event.wait(0.05));
    EXPECT_GE(seconds_since(start), 0.045);
}

TEST(EventTest, ZeroNegativeAndNanWaitsReturnAtOnce) {
    Event event;
    auto start = Clock::now();
    EXPECT_FALSE(event.wait(0));
    EXPECT_FALSE(event.wait(-5));
    EXPECT_FALSE(event.wait(std::numeric_limits<double>::quiet_NaN()));
    event.set();
    // Once the event is set, a zero wait returns true, so a zero timeout still reports the state
    // instead of always failing.
    EXPECT_TRUE(event.wait(0));
    EXPECT_LT(seconds_since(start), 0.5);
}

TEST(EventTest, SetBeforeTheWaitIsNotLostAndStaysUntilCleared) {
    Event event;
    event.set();
    EXPECT_TRUE(event.wait(10));
    EXPECT_TRUE(event.wait(10));  // waiting does not clear it
    event.clear();
    EXPECT_FALSE(event.wait(0.01));
}

TEST(EventTest, SetFromAnotherThreadEndsALongWaitAtOnce) {
    Event event;
    auto start = Clock::now();
    std::thread setter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        event.set();
    });
    // The 120-second timeout is far above the 5-second bound checked afterwards, so passing shows
    // that the setter's set ended the wait, not the timeout.
    EXPECT_TRUE(event.wait(120));
    setter.join();
    EXPECT_LT(seconds_since(start), 5.0);
}

TEST(EventTest, HugeAndInfiniteWaitsStillEndOnSet) {
    // Both lengths lie far beyond what a std::chrono integer duration can count, so the test
    // checks that such waits still block and end true on set.
    for (double seconds : {1e300, std::numeric_limits<double>::infinity()}) {
        Event event;
        std::thread setter([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            event.set();
        });
        EXPECT_TRUE(event.wait(seconds));
        setter.join();
    }
}

}  // namespace
}  // namespace vornd
