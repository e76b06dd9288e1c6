// The clock seam: real readings move forward, fake ones stand still until told; timed waits
// run on real time, or on simulated time while a wait driver is installed.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "vornd/frame/detail.h"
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

// ---- Timed waits ---------------------------------------------------------------------------

// A condition and its lock, and a timed wait on it run on a thread of its own.
struct Waiting {
    std::mutex mutex;
    std::condition_variable changed;
    bool flag = false;

    std::future<bool> start(double seconds) {
        return std::async(std::launch::async, [this, seconds] {
            std::unique_lock lock(mutex);
            return timed_wait(changed, lock, seconds, [this] { return flag; });
        });
    }
    void set() {
        {
            std::lock_guard guard(mutex);
            flag = true;
        }
        changed.notify_all();
    }
};

bool ready_within(std::future<bool>& result, double seconds) {
    return result.wait_for(std::chrono::duration<double>(seconds)) == std::future_status::ready;
}

// Returns once a simulated wait has looked at the clock after this call, and gone on waiting
// (or fails after a generous real deadline). A look counted after the call read the clock
// after it; the look after that shows that the wait did not end on it.
void wait_for_two_more_looks() {
    uint64_t from = simulated_waits().looks;
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (simulated_waits().looks < from + 2) {
        ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "the wait stopped looking";
        std::this_thread::yield();
    }
}

TEST_F(ClockSeam, RealTimedWaitsEndOnTheConditionOrTheirTime) {
    {
        Waiting w;
        auto result = w.start(0.05);
        ASSERT_TRUE(ready_within(result, 30.0));
        EXPECT_FALSE(result.get()) << "nothing set it: the time ran out";
    }
    {
        Waiting w;
        auto result = w.start(1e9);  // as good as forever
        w.set();
        ASSERT_TRUE(ready_within(result, 30.0));
        EXPECT_TRUE(result.get());
    }
    // A wait of no time, or of none at all, only looks at the condition.
    for (double seconds : {0.0, -1.0, std::nan("")}) {
        Waiting w;
        EXPECT_FALSE(w.start(seconds).get()) << seconds;
        w.flag = true;
        EXPECT_TRUE(w.start(seconds).get()) << seconds;
    }
}

// A fake clock alone leaves waits on real time: a test that stops the clock doesn't hang them.
TEST_F(ClockSeam, AStoppedFakeClockDoesNotHoldRealWaits) {
    set_fake_clock(1000.0, 0);
    Waiting w;
    auto result = w.start(0.05);
    ASSERT_TRUE(ready_within(result, 30.0));
    EXPECT_FALSE(result.get());
}

class SimulatedTimedWait : public ClockSeam {
  protected:
    void SetUp() override {
        set_fake_clock(1000.0, int64_t{1700000000} * 1000000);
        set_wait_driver([](Event&, double) { ADD_FAILURE() << "no event waits here"; });
    }
    void TearDown() override {
        set_wait_driver(nullptr);
        ClockSeam::TearDown();
    }
};

// On simulated time a wait's length is fake seconds: it outlasts any real time until the fake
// clock has moved its whole length, and then ends without the condition.
TEST_F(SimulatedTimedWait, EndsOnlyWhenTheFakeClockHasMovedItsLength) {
    Waiting w;
    auto result = w.start(10.0);
    wait_for_two_more_looks();
    EXPECT_EQ(simulated_waits().waiting, 1);
    advance_fake_clock(9.75);
    wait_for_two_more_looks();
    EXPECT_FALSE(ready_within(result, 0.0)) << "ended before its time";
    advance_fake_clock(0.25);
    ASSERT_TRUE(ready_within(result, 30.0));
    EXPECT_FALSE(result.get());
    EXPECT_EQ(simulated_waits().waiting, 0);
}

TEST_F(SimulatedTimedWait, TheConditionEndsItWithoutTimeMoving) {
    Waiting w;
    auto result = w.start(10.0);
    wait_for_two_more_looks();
    w.set();
    ASSERT_TRUE(ready_within(result, 30.0));
    EXPECT_TRUE(result.get());
    EXPECT_EQ(monotonic_now(), 1000.0);
}

// A wait begun on simulated time that outlives the simulation waits out the rest on real time.
TEST_F(SimulatedTimedWait, WhatIsLeftWhenTheDriverGoesIsWaitedOnRealTime) {
    Waiting w;
    auto result = w.start(10.0);
    wait_for_two_more_looks();
    advance_fake_clock(9.95);
    wait_for_two_more_looks();
    set_wait_driver(nullptr);
    ASSERT_TRUE(ready_within(result, 30.0)) << "the last 0.05 s were real";
    EXPECT_FALSE(result.get());
}

}  // namespace
}  // namespace vornd
