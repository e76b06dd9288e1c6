// The served time that /now, /health and /metrics share: the floor lifts it, only /now's use
// records it, and the slew's remaining time comes with it.
#include <gtest/gtest.h>

#include <optional>

#include "tests/testing/fixture.h"
#include "tests/timekeeping/anchored_model.h"
#include "vornd/timekeeping/detail.h"

namespace vornd {
namespace {

class ServedTimeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        _lock.lock();
        reset_state_unlocked();
        // vorn 1000 (UTC 963) at monotonic 100, served up to there; 1:1 without a slew.
        testing::anchor_model_unlocked(100.0, 1000.0);
    }
    void TearDown() override {
        reset_state_unlocked();
        _lock.unlock();
    }
};

TEST_F(ServedTimeTest, TheFloorLiftsTheServedTimeAndOnlyARecordingAnswerMovesIt) {
    struct Case {
        const char* what;
        double floor_before;
        FloorUse use;
        double served_vorn;
        double floor_after;
    };
    const Case cases[] = {
        {"model above the floor, looked at", 1000.0, FloorUse::look, 1010.0, 1000.0},
        {"model above the floor, served", 1000.0, FloorUse::record, 1010.0, 1010.0},
        {"floor above the model, looked at", 1020.0, FloorUse::look, 1020.0, 1020.0},
        {"floor above the model, served: the floor stays", 1020.0, FloorUse::record, 1020.0,
         1020.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        _timekeeping.last_served_epoch = c.floor_before;
        ServedTime served = served_time_unlocked(110.0, c.use);
        ASSERT_TRUE(served.epochs.has_value());
        EXPECT_DOUBLE_EQ(served.epochs->vorn, c.served_vorn);
        // Lifted to the floor, the answer keeps the model's vorn - UTC difference.
        EXPECT_DOUBLE_EQ(served.epochs->vorn - served.epochs->utc, 37.0);
        EXPECT_EQ(_timekeeping.last_served_epoch, c.floor_after);
        EXPECT_EQ(served.slew_remaining_sec, 0.0);
    }
}

TEST_F(ServedTimeTest, ASlewInProgressGivesItsRemainingTimeNeverBelowZero) {
    // A correction of -3 s worked in from monotonic 100 to 130.
    _timekeeping.slew_total_sec = -3.0;
    _timekeeping.slew_rate = -0.1;
    _timekeeping.slew_start_mono = 100.0;
    _timekeeping.slew_end_mono = 130.0;
    EXPECT_DOUBLE_EQ(served_time_unlocked(110.0, FloorUse::look).slew_remaining_sec, 20.0);
    EXPECT_EQ(served_time_unlocked(130.0, FloorUse::look).slew_remaining_sec, 0.0);
    // Not yet folded into the anchor: an instant past the end still reads 0, not negative.
    EXPECT_EQ(served_time_unlocked(140.0, FloorUse::look).slew_remaining_sec, 0.0);
}

TEST_F(ServedTimeTest, WithoutAReadingNothingIsServedAndTheFloorStays) {
    _timekeeping.cache.reset();
    _timekeeping.slew_end_mono = 130.0;
    ServedTime served = served_time_unlocked(110.0, FloorUse::record);
    EXPECT_FALSE(served.epochs.has_value());
    EXPECT_EQ(_timekeeping.last_served_epoch, 1000.0);
    EXPECT_DOUBLE_EQ(served.slew_remaining_sec, 20.0);
}

}  // namespace
}  // namespace vornd
