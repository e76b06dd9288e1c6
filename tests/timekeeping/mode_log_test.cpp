// What the log tells of the model: the texts of mode changes and large corrections, and the
// detection that tells each change once, also a change that comes with time alone.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/testing/fixture.h"
#include "vornd/frame/detail.h"
#include "vornd/timekeeping/detail.h"

namespace vornd {
namespace {

TEST(ModeLogText, EachChangeNamesWhatTheOperatorNeeds) {
    const Json last_ok = "2026-05-28T00:00:00.000000+00:00";
    struct Case {
        Mode from;
        Mode to;
        Json last_ok;
        std::optional<double> correction;
        std::string expected;
    } cases[] = {
        {Mode::warming, Mode::live, nullptr, std::nullopt, "mode warming -> live"},
        {Mode::live, Mode::holdover, last_ok, std::nullopt,
         "mode live -> holdover, last success 2026-05-28T00:00:00.000000+00:00"},
        // A restored cache without last_ok, or a hand-edited one.
        {Mode::warming, Mode::holdover, nullptr, std::nullopt,
         "mode warming -> holdover, last success none"},
        {Mode::live, Mode::holdover, 42, std::nullopt, "mode live -> holdover, last success none"},
        {Mode::holdover, Mode::live, last_ok, 0.25, "mode holdover -> live, correction +0.250 s"},
        {Mode::holdover, Mode::live, last_ok, -3.5, "mode holdover -> live, correction -3.500 s"},
        // Back to live without a reading (a client went idle, so a longer age is live again).
        {Mode::holdover, Mode::live, last_ok, std::nullopt, "mode holdover -> live"},
        // A correction only belongs to the end of a holdover.
        {Mode::warming, Mode::live, nullptr, 0.5, "mode warming -> live"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(mode_change_text(c.from, c.to, c.last_ok, c.correction), c.expected);
    }
    EXPECT_EQ(mode_text(Mode::warming, nullptr), "mode warming, no reading yet");
    EXPECT_EQ(mode_text(Mode::live, last_ok), "mode live");
    EXPECT_EQ(mode_text(Mode::holdover, last_ok),
              "mode holdover, last success 2026-05-28T00:00:00.000000+00:00");
}

// A reading is told as a large correction when it moves the model's target by more than a
// second; the readings that come while that slew is still being worked in are not told again.
TEST(ModeLogText, OnlyACorrectionLargerThanOneSecondIsToldOnItsOwn) {
    struct Case {
        double correction, pending, slew;
        std::optional<std::string> expected;
    } cases[] = {
        {0.0, 0.0, 0.0, std::nullopt},
        {1.0, 0.0, 4.0, std::nullopt},  // one second is not larger
        {-0.999, 0.0, 4.0, std::nullopt},
        {2.5, 0.0, 10.0,
         "large correction of +2.500 s to the upstream reading, worked in over 10.0 s"},
        {-1.25, 0.0, 5.0,
         "large correction of -1.250 s to the upstream reading, worked in over 5.0 s"},
        // 1.5 s of an earlier 2 s step still to go: the same step, not a new one.
        {1.497, 1.5, 6.0, std::nullopt},
        {-2.0, -1.2, 8.0, std::nullopt},
        // A new step on top of the one being worked in.
        {3.0, 1.5, 12.0,
         "large correction of +3.000 s to the upstream reading, worked in over 12.0 s"},
        // A reading that turns a slew round is a large correction, though its size is small.
        {-0.5, 1.5, 2.0,
         "large correction of -0.500 s to the upstream reading, worked in over 2.0 s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.correction) + " with " + std::to_string(c.pending));
        EXPECT_EQ(correction_text(c.correction, c.pending, c.slew), c.expected);
    }
}

class ModeWatchTest : public ::testing::Test {
  protected:
    void SetUp() override {
        settings_.set(&Config::ACTIVE_REFRESH_SEC, 30.0);
        settings_.set(&Config::IDLE_REFRESH_SEC, 120.0);
        settings_.set(&Config::IDLE_AFTER_SEC, 60.0);
        _lock.lock();
        reset_state_unlocked();
    }
    void TearDown() override {
        reset_state_unlocked();
        _lock.unlock();
    }
    // A success now: a reading, an anchor and last_ok.
    void succeed() {
        set_cache_reading_unlocked(Json::object({{"vorn_time", "2026-05-28T00:00:00Z"}}));
        _timekeeping.anchor_vorn_epoch = 1780000000.0;
        _timekeeping.anchor_mono = monotonic_now();
        set_last_ok_unlocked(iso_offset_from_micros(wall_now_micros()));
        _sync.last_ok_mono = monotonic_now();
    }
    // Every line the watch gives at each instant, looking every second over seconds.
    std::vector<std::string> watch_for(double seconds) {
        std::vector<std::string> lines;
        for (double passed = 0; passed < seconds; passed += 1.0) {
            advance_fake_clock(1.0);
            if (auto line = note_mode_change_unlocked(monotonic_now(), std::nullopt))
                lines.push_back(*line);
        }
        return lines;
    }

    testing::ConfigOverride settings_;
    testing::FakeClock clock_{testing::kMono, testing::kWall};
};

TEST_F(ModeWatchTest, StartUpOnlyRemembersThenEachChangeIsToldOnce) {
    EXPECT_FALSE(note_mode_change_unlocked(monotonic_now(), std::nullopt).has_value());
    EXPECT_EQ(_timekeeping.told_mode, Mode::warming);
    EXPECT_TRUE(watch_for(10).empty()) << "no change, no line";

    succeed();
    EXPECT_EQ(note_mode_change_unlocked(monotonic_now(), std::nullopt), "mode warming -> live");
    EXPECT_FALSE(note_mode_change_unlocked(monotonic_now(), std::nullopt).has_value());

    // No client: live lasts 1.5 x 120 s after the success, then holdover comes with time alone,
    // told once however often the watch looks.
    std::string last_ok = _sync.last_ok.get<std::string>();
    std::vector<std::string> lines = watch_for(400);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "mode live -> holdover, last success " + last_ok);

    succeed();
    EXPECT_EQ(note_mode_change_unlocked(monotonic_now(), 1.5),
              "mode holdover -> live, correction +1.500 s");
    EXPECT_TRUE(watch_for(100).empty());
}

TEST_F(ModeWatchTest, AClientGoingIdleTurnsAnAgedHoldoverLiveAgainAndThatIsTold) {
    succeed();
    note_mode_change_unlocked(monotonic_now(), std::nullopt);  // start-up: live
    _timekeeping.last_client_hit_monotonic = monotonic_now();
    // Active: holdover after 45 s; once the client is idle (60 s), the 180 s threshold is live.
    std::vector<std::string> lines = watch_for(70);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].starts_with("mode live -> holdover")) << lines[0];
    EXPECT_EQ(lines[1], "mode holdover -> live");
}

TEST_F(ModeWatchTest, AStartInHoldoverIsRememberedSoOnlyItsEndIsTold) {
    succeed();
    set_last_ok_unlocked("2026-05-27T00:00:00.000000+00:00");  // a day old, as a restart finds it
    _sync.last_ok_mono.reset();
    EXPECT_FALSE(note_mode_change_unlocked(monotonic_now(), std::nullopt).has_value());
    EXPECT_EQ(_timekeeping.told_mode, Mode::holdover);
    succeed();
    EXPECT_EQ(note_mode_change_unlocked(monotonic_now(), -0.125),
              "mode holdover -> live, correction -0.125 s");
}

}  // namespace
}  // namespace vornd
