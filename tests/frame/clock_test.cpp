// The clock seam: real readings move forward, fake ones stand still until told.
#include <gtest/gtest.h>

#include "vornd/frame/frame.h"

namespace vornd {
namespace {

class ClockSeam : public ::testing::Test {
  protected:
    void TearDown() override { use_real_clock(); }
};

TEST_F(ClockSeam, RealClocksReadTheHost) {
    double mono = monotonic_now();
    EXPECT_GE(monotonic_now(), mono);
    // Some time after 2020 and before 2100, in microseconds.
    int64_t wall = wall_now_micros();
    EXPECT_GT(wall, int64_t{1577836800} * 1000000);
    EXPECT_LT(wall, int64_t{4102444800} * 1000000);
}

TEST_F(ClockSeam, FakeClocksHoldUntilAdvanced) {
    set_fake_clock(1000.0, int64_t{1700000000} * 1000000);
    EXPECT_EQ(monotonic_now(), 1000.0);
    EXPECT_EQ(wall_now_micros(), int64_t{1700000000} * 1000000);
    EXPECT_EQ(monotonic_now(), 1000.0);

    advance_fake_clock(2.5);
    EXPECT_EQ(monotonic_now(), 1002.5);
    EXPECT_EQ(wall_now_micros(), int64_t{1700000002} * 1000000 + 500000);

    advance_fake_clock(0.000001);
    EXPECT_EQ(wall_now_micros(), int64_t{1700000002} * 1000000 + 500001);
}

TEST_F(ClockSeam, ReleasingTheFakeReturnsToTheHost) {
    set_fake_clock(-5.0, 0);
    EXPECT_EQ(wall_now_micros(), 0);
    use_real_clock();
    EXPECT_GT(wall_now_micros(), int64_t{1577836800} * 1000000);
}

}  // namespace
}  // namespace vornd
