// Freshness: cache age on the wall clock, client activity, poll interval and mode.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tests/testing/fixture.h"
#include "vornd/frame/detail.h"
#include "vornd/timekeeping/detail.h"

namespace vornd {
namespace {

// Every test body runs with _lock held, from the lock in SetUp to the unlock in TearDown, so tests
// call the _unlocked functions directly; each test also starts and ends on reset state.
class FreshnessTest : public ::testing::Test {
  protected:
    void SetUp() override {
        testing::use_distinct_paces(settings_);
        _lock.lock();
        reset_state_unlocked();
    }
    // The reset comes before the unlock, so no test's leftover state is visible once the lock is
    // released.
    void TearDown() override {
        reset_state_unlocked();
        _lock.unlock();
    }

    // A reading and an anchor, as after a fetch or a seed.
    void with_time() {
        // A reading and an anchor are both needed to leave "warming"; the mode test below shows
        // that either one alone still gives "warming".
        set_cache_reading_unlocked(Json::object({{"vorn_time", "2026-05-28T00:00:00Z"}}));
        _timekeeping.anchor_vorn_epoch = 1780000000.0;
        _timekeeping.anchor_mono = testing::kMono;
    }
    // last_ok so many microseconds before the wall clock.
    void last_ok_micros_ago(int64_t micros) {
        // A negative micros puts last_ok after the wall clock. For example, -2'000'000 gives a
        // time two seconds ahead, and so an age of -2.0.
        set_last_ok_unlocked(iso_offset_from_micros(testing::kWall - micros));
    }

    testing::ConfigOverride settings_;
    testing::FakeClock clock_{testing::kMono, testing::kWall};
};

// ---- Cache age ----------------------------------------------------------------------------------

TEST_F(FreshnessTest, CacheAgeIsTheWallClockSinceLastOkToTheMicrosecond) {
    EXPECT_FALSE(cache_age_sec_unlocked().has_value()) << "no last_ok";
    last_ok_micros_ago(12'345'678);
    // EXPECT_EQ on doubles is exact, so 12'345'678 microseconds must come out as 12.345678
    // seconds, with no rounding on the way.
    EXPECT_EQ(cache_age_sec_unlocked(), 12.345678);
    last_ok_micros_ago(-2'000'000);
    EXPECT_EQ(cache_age_sec_unlocked(), -2.0) << "a last_ok in the future gives a negative age";
    // The age follows the wall clock, not the monotonic clock.
    last_ok_micros_ago(0);
    set_fake_clock(testing::kMono, testing::kWall + 90'000'000);
    EXPECT_EQ(cache_age_sec_unlocked(), 90.0);
    // No last_ok_mono is recorded here, so a 1000 s monotonic jump leaves the age at the wall
    // clock's 90 s; compare succeed_now below, which records one.
    set_fake_clock(testing::kMono + 1000.0, testing::kWall + 90'000'000);
    EXPECT_EQ(cache_age_sec_unlocked(), 90.0);
}

TEST_F(FreshnessTest, CacheAgeReadsAnyOffsetAndZ) {
    // The offset is applied before subtracting: 22:26:40+02:00 is 20:26:40Z, which equals
    // testing::kWall and gives an age of 0.
    set_last_ok_unlocked("2026-05-28T22:26:40.500000Z");  // testing::kWall is 2026-05-28T20:26:40Z
    EXPECT_EQ(cache_age_sec_unlocked(), -7200.5);
    set_last_ok_unlocked("2026-05-28T22:26:40+02:00");
    EXPECT_EQ(cache_age_sec_unlocked(), 0.0);
}

TEST_F(FreshnessTest, CacheAgeIsAbsentForAnythingButATimeTextWithAnOffset) {
    // The cases are null, texts that are not a time, times without an offset, a date only,
    // numbers, booleans, and containers that hold a valid time. None of them gives an age.
    const Json no_age[] = {nullptr,
                           "",
                           "garbage",
                           "2026-05-28T20:26:40",
                           "2026-05-28",
                           12.5,
                           0,
                           true,
                           false,
                           Json::array({"2026-05-28T20:26:40Z"}),
                           Json::object({{"last_ok", "2026-05-28T20:26:40Z"}})};
    for (const auto& value : no_age) {
        set_last_ok_unlocked(value);
        EXPECT_FALSE(cache_age_sec_unlocked().has_value()) << json_text(value);
    }
}

// ---- Client activity and target refresh ----------------------------------------------------

TEST_F(FreshnessTest, AClientCountsAsActiveUpToExactlyIdleAfterSec) {
    // With no /now hit recorded, the refresh target is the idle 120 s; an active client brings it
    // to 30 s.
    EXPECT_FALSE(client_recently_active_unlocked(testing::kMono)) << "no /now yet";
    EXPECT_EQ(target_live_refresh_sec_unlocked(testing::kMono), 120.0);

    // The window is inclusive at 1060, which is the hit plus 60 s. A time before the hit, such as
    // 999, still counts as active.
    _timekeeping.last_client_hit_monotonic = 1000.0;
    struct Case {
        double t;
        bool active;
    } cases[] = {{1000.0, true},       {1059.999999, true}, {1060.0, true},
                 {1060.000001, false}, {2000.0, false},     {999.0, true}};
    for (const auto& c : cases) {
        EXPECT_EQ(client_recently_active_unlocked(c.t), c.active) << c.t;
        EXPECT_EQ(target_live_refresh_sec_unlocked(c.t), c.active ? 30.0 : 120.0) << c.t;
    }
}

// With IDLE_AFTER_SEC at 0, only t equal to the hit instant satisfies the inclusive bound; a
// millisecond later is idle.
TEST_F(FreshnessTest, IdleAfterZeroKeepsOnlyTheSameInstantActive) {
    settings_.set(&Config::IDLE_AFTER_SEC, 0.0);
    _timekeeping.last_client_hit_monotonic = 1000.0;
    EXPECT_TRUE(client_recently_active_unlocked(1000.0));
    EXPECT_FALSE(client_recently_active_unlocked(1000.001));
}

// ---- Mode
// -------------------------------------------------------------------------------------------

TEST_F(FreshnessTest, WarmingWithoutAReadingOrWithoutAnAnchor) {
    last_ok_micros_ago(1'000'000);
    EXPECT_EQ(mode_unlocked(testing::kMono), "warming");
    set_cache_reading_unlocked(Json::object({{"vorn_time", "2026-05-28T00:00:00Z"}}));
    EXPECT_EQ(mode_unlocked(testing::kMono), "warming") << "a reading but no anchor";
    reset_state_unlocked();
    last_ok_micros_ago(1'000'000);
    _timekeeping.anchor_vorn_epoch = 1780000000.0;
    _timekeeping.anchor_mono = testing::kMono;
    EXPECT_EQ(mode_unlocked(testing::kMono), "warming") << "an anchor but no reading";
}

// With time present but no last_ok at all, the mode is "holdover", never "live".
TEST_F(FreshnessTest, HoldoverWithoutLastOk) {
    with_time();
    EXPECT_EQ(mode_unlocked(testing::kMono), "holdover");
}

struct ModeCase {
    const char* name;
    int64_t age_micros;
    bool client;  // a /now hit at testing::kMono
    const char* mode;
};

// The idle threshold is 180 s and the active threshold is 45 s, both inclusive. The same 100 s age
// is "live" when idle and "holdover" after a hit, because 100 > 45.
TEST_F(FreshnessTest, LiveUpToTheThresholdAndHoldoverPastIt) {
    const ModeCase cases[] = {
        {"fresh, idle", 0, false, "live"},
        {"idle, exactly 180 s", 180'000'000, false, "live"},
        {"idle, 180 s and a microsecond", 180'000'001, false, "holdover"},
        {"active, exactly 45 s", 45'000'000, true, "live"},
        {"active, 45 s and a microsecond", 45'000'001, true, "holdover"},
        {"a /now hit turns 100 s old from live to holdover", 100'000'000, true, "holdover"},
        {"100 s idle", 100'000'000, false, "live"},
        {"last_ok in the future", -3'600'000'000, false, "live"},
    };
    for (const auto& c : cases) {
        reset_state_unlocked();
        with_time();
        last_ok_micros_ago(c.age_micros);
        if (c.client) _timekeeping.last_client_hit_monotonic = testing::kMono;
        EXPECT_EQ(mode_unlocked(testing::kMono), c.mode) << c.name;
    }
}

// At testing::kMono the hit is exactly 60 s old, so the client is active and the 45 s threshold
// applies: 100 s gives "holdover". At +0.001 s the client is idle and the 180 s threshold applies:
// the wall age of 100 s gives "live".
TEST_F(FreshnessTest, TheThresholdFollowsClientActivityAtT) {
    with_time();
    last_ok_micros_ago(100'000'000);
    _timekeeping.last_client_hit_monotonic = testing::kMono - 60.0;
    EXPECT_EQ(mode_unlocked(testing::kMono), "holdover")
        << "a client exactly 60 s ago still counts";
    EXPECT_EQ(mode_unlocked(testing::kMono + 0.001), "live")
        << "then the idle threshold applies again";
}

// A last_ok that is present but gives no age counts as "live". Only an absent last_ok gives
// "holdover" (see HoldoverWithoutLastOk).
TEST_F(FreshnessTest, LiveWheneverLastOkIsPresentButGivesNoAge) {
    const Json no_age[] = {"", "2026-05-28T20:26:40",   "garbage", 5, false,
                           0,  Json::object({{"a", 1}})};
    for (const auto& value : no_age) {
        reset_state_unlocked();
        with_time();
        set_last_ok_unlocked(value);
        EXPECT_EQ(mode_unlocked(testing::kMono), "live") << json_text(value);
    }
}

TEST_F(FreshnessTest, ALocalTimeLastOkGivesNoAgeEvenWhenOld) {
    with_time();
    set_last_ok_unlocked("2000-01-01T00:00:00");
    EXPECT_FALSE(cache_age_sec_unlocked().has_value());
    EXPECT_EQ(mode_unlocked(testing::kMono), "live");
}

// ---- A stepped wall clock ---------------------------------------------------------------------

// The success at testing::kMono / testing::kWall, as a fetch records it.
void succeed_now() {
    // This records the success on both clocks. _sync.last_ok_mono gives the monotonic age that a
    // wall-clock step can't shrink.
    set_last_ok_unlocked(iso_offset_from_micros(testing::kWall));
    _sync.last_ok_mono = testing::kMono;
}

// The age is the maximum of the two ages. Stepped back: monotonic 200, wall -400, so the age is
// 200, past 180, and the mode is "holdover". Stepped forward an hour: the wall gives 3600. No time
// passed with the wall 1 s behind: the age is 0, never negative.
TEST_F(FreshnessTest, TheAgeIsTheLargerOfTheWallAndTheMonotonicAge) {
    with_time();
    succeed_now();
    struct Case {
        const char* name;
        double mono_later;
        int64_t wall_shift_micros;
        double age;
        const char* mode;
    } cases[] = {
        {"both clocks run together", 10.0, 10'000'000, 10.0, "live"},
        {"wall clock stepped back 600 s", 200.0, (200 - 600) * 1'000'000LL, 200.0, "holdover"},
        {"wall clock stepped back, fresh", 5.0, -600'000'000, 5.0, "live"},
        {"wall clock stepped forward", 5.0, 3600'000'000, 3600.0, "holdover"},
        {"no time passed, wall behind", 0.0, -1'000'000, 0.0, "live"},
    };
    for (const auto& c : cases) {
        set_fake_clock(testing::kMono + c.mono_later, testing::kWall + c.wall_shift_micros);
        auto age = cache_age_sec_unlocked();
        ASSERT_TRUE(age.has_value()) << c.name;
        EXPECT_DOUBLE_EQ(*age, c.age) << c.name;
        EXPECT_GE(*age, 0.0) << c.name;
        EXPECT_EQ(mode_unlocked(testing::kMono + c.mono_later), c.mode) << c.name;
    }
}

TEST_F(FreshnessTest, AFailingDaemonLeavesLiveDespiteAClockStepBack) {
    with_time();
    succeed_now();
    // The upstream fails from here on; the wall clock is stepped back 600 s at once.
    set_fake_clock(testing::kMono, testing::kWall - 600'000'000);
    EXPECT_EQ(mode_unlocked(testing::kMono), "live");
    advance_fake_clock(180.0);
    // The idle threshold is inclusive: 180 s is still "live", and 180.001 s is "holdover".
    EXPECT_EQ(mode_unlocked(testing::kMono + 180.0), "live") << "exactly the idle threshold";
    advance_fake_clock(0.001);
    EXPECT_EQ(mode_unlocked(testing::kMono + 180.001), "holdover");
}

TEST_F(FreshnessTest, ARestoredLastOkIsAtLeastAsOldAsTheTimeSinceStartUp) {
    with_time();
    set_last_ok_unlocked(
        iso_offset_from_micros(testing::kWall - 10'000'000));  // restored, 10 s old
    // A restored last_ok with no known success instant gets the start-up monotonic time. The age
    // is then at least the time since start-up, even if the wall clock later moves back.
    note_restored_last_ok_unlocked(testing::kMono);
    EXPECT_EQ(_sync.last_ok_mono, testing::kMono);
    EXPECT_DOUBLE_EQ(*cache_age_sec_unlocked(), 10.0) << "the wall age, when larger";
    // The wall clock is stepped back an hour after start-up: the monotonic lower bound holds.
    set_fake_clock(testing::kMono + 200.0, testing::kWall - 3600'000'000);
    // The wall age is about -3590 s, but the monotonic age of 200 s wins. Past 180 s idle, that
    // gives "holdover".
    EXPECT_DOUBLE_EQ(*cache_age_sec_unlocked(), 200.0);
    EXPECT_EQ(mode_unlocked(testing::kMono + 200.0), "holdover");

    // Nothing to note without a restored last_ok, and a known success instant stays.
    reset_state_unlocked();
    note_restored_last_ok_unlocked(testing::kMono);
    // With no restored last_ok, nothing is noted.
    EXPECT_FALSE(_sync.last_ok_mono.has_value());
    succeed_now();
    _sync.last_ok_mono = testing::kMono - 5.0;
    note_restored_last_ok_unlocked(testing::kMono);
    // A last_ok_mono that is already set is kept as it is, not moved to the start-up time.
    EXPECT_EQ(_sync.last_ok_mono, testing::kMono - 5.0);
}

// A restored last_ok more than a second ahead of the wall clock (a host without a battery clock,
// a VM restored from a snapshot): how long the daemon was down is unknown, so it is in holdover
// without an error bound until the next reading, however long the upstream keeps failing. A
// second or less is the clocks' own noise.
TEST_F(FreshnessTest, ARestoredLastOkAheadOfTheWallClockIsHoldoverWithoutABoundUntilAReading) {
    settings_.set(&Config::HTTP_TIMEOUT, 10.0);
    struct Case {
        const char* name;
        int64_t ahead_micros;
        const char* mode;
        bool bounded;
    };
    // More than one second ahead gives unbounded "holdover". One second exactly, or any time
    // behind, stays "live" and bounded.
    const Case cases[] = {
        {"a day ahead", 86400'000'000, "holdover", false},
        {"1.5 s ahead", 1'500'000, "holdover", false},
        {"a second ahead", 1'000'000, "live", true},
        {"10 s behind", -10'000'000, "live", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset_state_unlocked();
        set_fake_clock(testing::kMono, testing::kWall);
        Json payload =
            Json::object({{"last_ok", iso_offset_from_micros(testing::kWall + c.ahead_micros)},
                          {"cache", Json::object({{"vorn_time", "2026-05-28T20:27:17Z"}})},
                          {"last_served_epoch", nullptr}});
        std::string error;
        ASSERT_TRUE(seed_from_payload_unlocked(payload, &error)) << error;
        note_restored_last_ok_unlocked(testing::kMono);  // as start-up does next
        // The check is made both 1 s and 60 s after start-up, so the time passing alone does not
        // end the unbounded holdover.
        for (double later : {1.0, 60.0}) {
            set_fake_clock(testing::kMono + later,
                           testing::kWall + static_cast<int64_t>(later * 1e6));
            double served = model_epochs_unlocked(testing::kMono + later)->vorn;
            EXPECT_EQ(mode_unlocked(testing::kMono + later), c.mode) << later;
            EXPECT_EQ(error_bound_sec_unlocked(testing::kMono + later, served).has_value(),
                      c.bounded)
                << later;
        }
        // The next reading says how the daemon stands.
        ASSERT_TRUE(testing::install_at_unlocked(
            Json::object({{"vorn_time", "2026-05-28T20:28:17Z"}}), testing::kMono + 60.0, &error))
            << error;
        // A fresh reading with a new last_ok and last_ok_mono ends that holdover. One second later
        // the mode is "live" with a bound again.
        set_last_ok_unlocked(utcnow_iso());
        _sync.last_ok_mono = testing::kMono + 60.0;
        EXPECT_EQ(mode_unlocked(testing::kMono + 61.0), "live");
        EXPECT_TRUE(error_bound_sec_unlocked(testing::kMono + 61.0,
                                             model_epochs_unlocked(testing::kMono + 61.0)->vorn));
    }
}

}  // namespace
}  // namespace vornd
