// VORN_MAX_CORRECTION_SEC: a reading far from the model waits for two more that agree with it,
// and the forward step at start is never larger than the time down plus the setting.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "tests/testing/fixture.h"
#include "vornd/frame/detail.h"
#include "vornd/timekeeping/detail.h"

namespace vornd {
namespace {

constexpr double kYear = 365.0 * 86400.0;

// Everything an install can change besides the run of held readings.
auto installed_fields() {
    return std::make_tuple(
        _timekeeping.anchor_vorn_epoch, _timekeeping.anchor_utc_epoch, _timekeeping.anchor_mono,
        _timekeeping.last_served_epoch, _timekeeping.slew_total_sec, _timekeeping.slew_end_mono,
        _timekeeping.last_live_vorn_epoch, _timekeeping.cache, _timekeeping.bound_since_mono,
        _timekeeping.frequency_samples.size(), _timekeeping.awaiting_first_reading);
}

class MaxCorrectionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        settings_.set(&Config::MAX_SLEW_RATE, 0.25);
        settings_.set(&Config::HTTP_TIMEOUT, 10.0);
        settings_.set(&Config::MAX_CORRECTION_SEC, std::optional(3600.0));
        _lock.lock();
        reset_state_unlocked();
    }
    void TearDown() override {
        reset_state_unlocked();
        _lock.unlock();
    }

    // A running daemon: its model anchored on a reading of the true time at testing::kMono.
    void running_model() {
        std::string error;
        ASSERT_TRUE(install_reading_unlocked(testing::upstream_reading(testing::kVorn),
                                             {testing::kMono, testing::kMono - 0.02, std::nullopt},
                                             &error))
            << error;
    }
    // A model restored from a cache file whose last_ok is down_sec old on the wall clock, as
    // start-up leaves it.
    void restored_model(double down_sec) {
        Json payload =
            Json::object({{"last_ok", iso_offset_from_micros(testing::kWall -
                                                             static_cast<int64_t>(down_sec * 1e6))},
                          {"cache", testing::upstream_reading(testing::kVorn)},
                          {"last_served_epoch", testing::kVorn}});
        std::string error;
        ASSERT_TRUE(seed_from_payload_unlocked(payload, &error)) << error;
        note_restored_last_ok_unlocked(monotonic_now());
    }

    // A reading of truth(t) in hand at t (at arrival, as the rules place it); the clocks are
    // moved to t first.
    template <class Truth>
    bool read_at(Truth truth, double t, std::string* error, InstallReport* report = nullptr) {
        set_fake_clock(t, testing::kWall + static_cast<int64_t>((t - testing::kMono) * 1e6));
        return install_reading_unlocked(testing::upstream_reading(truth(t)),
                                        {t, t - 0.02, std::nullopt}, error, report);
    }

    double vorn_at(double t) { return model_epochs_unlocked(t).value().vorn; }
    // Where the model is headed at t: its value with the slew still to go.
    double heading_at(double t) { return vorn_at(t) + slew_pending_unlocked(t); }

    testing::ConfigOverride settings_;
    testing::FakeClock clock_{testing::kMono, testing::kWall};
};

// A reading a year ahead is held twice and goes in at the third that agrees with it, although
// the three are seconds apart: each says the same about the model.
TEST_F(MaxCorrectionTest, AYearAheadWaitsForTwoMoreReadingsThatAgree) {
    running_model();
    auto year_ahead = [](double m) { return testing::kVorn + kYear + (m - testing::kMono); };
    auto before = installed_fields();
    for (double t : {testing::kMono + 30.0, testing::kMono + 40.0}) {
        std::string error;
        InstallReport report;
        EXPECT_FALSE(read_at(year_ahead, t, &error, &report)) << t;
        EXPECT_TRUE(report.held) << t;
        EXPECT_EQ(installed_fields(), before) << "a held reading changes nothing: " << t;
        EXPECT_NE(error.find("+31536000.000 s off the model"), std::string::npos) << error;
        EXPECT_NE(error.find("VORN_MAX_CORRECTION_SEC (3600 s)"), std::string::npos) << error;
        EXPECT_NE(error.find(t == testing::kMono + 30.0 ? "2 more readings" : "1 more reading"),
                  std::string::npos)
            << error;
    }
    std::string error;
    InstallReport report;
    double t = testing::kMono + 50.0;
    double served_before = vorn_at(t);
    ASSERT_TRUE(read_at(year_ahead, t, &error, &report)) << error;
    EXPECT_FALSE(report.held);
    EXPECT_DOUBLE_EQ(vorn_at(t), served_before) << "worked in by a slew, never stepped to";
    EXPECT_NEAR(_timekeeping.slew_total_sec, kYear, 1e-3);
    EXPECT_NEAR(heading_at(t), year_ahead(t), 1e-3);
    // The next one agrees with where the model is headed: in at once.
    EXPECT_TRUE(read_at(year_ahead, t + 10.0, &error)) << error;
}

// Which readings end a run or start another, and which are let through at once.
TEST_F(MaxCorrectionTest, OnlyThreeInARowWithinASecondOfEachOtherGoIn) {
    struct Case {
        const char* name;
        std::vector<double> offs;  // each reading's distance ahead of the true model time
        std::vector<bool> in;      // installed?
    };
    const Case cases[] = {
        {"within the setting: in at once", {3600.0, -3600.0}, {true, true}},
        {"just beyond ahead", {3600.01}, {false}},
        {"just beyond behind", {-3600.01}, {false}},
        {"behind by a year, the same rule",
         {-kYear, -kYear + 0.5, -kYear + 0.9},
         {false, false, true}},
        {"two within a second of each other but not of the first",
         {kYear, kYear + 0.8, kYear + 1.6, kYear + 1.7},
         {false, false, false, true}},
        {"just under a second apart still agree",
         {kYear, kYear + 0.999, kYear + 0.5},
         {false, false, true}},
        {"a reading in agreement between them ends the run",
         {kYear, 0.0, kYear, kYear, kYear},
         {false, true, false, false, true}},
        {"another story starts a run of its own",
         {kYear, 2 * kYear, 2 * kYear, 2 * kYear},
         {false, false, false, true}},
    };
    for (const Case& c : cases) {
        reset_state_unlocked();
        running_model();
        double t = testing::kMono;
        for (size_t i = 0; i < c.offs.size(); ++i) {
            t += 7.0;
            // The offsets are against the model's heading, which is the true time here until a
            // correction goes in; after one, the next is taken against the new heading.
            double off = c.offs[i];
            double heading = heading_at(t);
            std::string error;
            InstallReport report;
            bool in = read_at([&](double) { return heading + off; }, t, &error, &report);
            EXPECT_EQ(in, c.in[i]) << c.name << ", reading " << i << ": " << error;
            EXPECT_EQ(report.held, !in) << c.name << ", reading " << i;
            if (in) {
                EXPECT_NEAR(heading_at(t), heading + off, 1e-3) << c.name << ", reading " << i;
            }
        }
    }
}

// Readings each a little less than the setting further ahead than the last can't walk the
// model past it: what earlier ones put in the slew still to go counts with the next, until a
// run of readings that agree confirms it. Once confirmed, the readings that agree go in.
TEST_F(MaxCorrectionTest, CorrectionsWithinTheSettingDontAddUpBeyondIt) {
    running_model();
    auto walked = [](int k) {
        return [k](double m) { return testing::kVorn + 3500.0 * k + (m - testing::kMono); };
    };
    std::string error;
    double t = testing::kMono + 1.0;
    ASSERT_TRUE(read_at(walked(1), t, &error)) << error;
    InstallReport report;
    for (int k = 2; k <= 8; ++k) {
        t += 1.0;
        EXPECT_FALSE(read_at(walked(k), t, &error, &report)) << k;
        EXPECT_TRUE(report.held) << k;
    }
    EXPECT_LT(heading_at(t), walked(1)(t) + 1.0) << "no step beyond the first went in";
    // The same truth three times in a row is a confirmation: from there on it goes in.
    for (int i = 0; i < 3; ++i) read_at(walked(8), t += 1.0, &error);
    EXPECT_NEAR(heading_at(t), walked(8)(t), 1e-3);
    t += 10.0;
    EXPECT_TRUE(read_at(walked(8), t, &error)) << error;
    // Small corrections keep going in one after another, since the slew they leave is small.
    for (int i = 1; i <= 20; ++i) {
        t += 10.0;
        EXPECT_TRUE(read_at([&](double m) { return walked(8)(m) + 0.1 * i; }, t, &error))
            << i << ": " << error;
    }
}

// Unset, every reading goes in as the rules say, however far off; the first reading of a fresh
// daemon has no model to disagree with.
TEST_F(MaxCorrectionTest, UnsetOrWithoutAModelNothingIsHeld) {
    settings_.set(&Config::MAX_CORRECTION_SEC, std::nullopt);
    running_model();
    std::string error;
    EXPECT_TRUE(
        read_at([](double) { return testing::kVorn + 100 * kYear; }, testing::kMono + 30.0, &error))
        << error;
    EXPECT_NEAR(_timekeeping.slew_total_sec, 100 * kYear - 30.0, 1e-3);

    settings_.set(&Config::MAX_CORRECTION_SEC, std::optional(3600.0));
    reset_state_unlocked();
    EXPECT_TRUE(
        read_at([](double) { return testing::kVorn + 100 * kYear; }, testing::kMono, &error))
        << error;
    EXPECT_EQ(_timekeeping.last_served_epoch, testing::kVorn + 100 * kYear);

    // A setting of 0 or less holds every reading that disagrees at all.
    settings_.set(&Config::MAX_CORRECTION_SEC, std::optional(-5.0));
    reset_state_unlocked();
    running_model();
    InstallReport report;
    EXPECT_FALSE(read_at([](double m) { return testing::kVorn + 0.01 + (m - testing::kMono); },
                         testing::kMono + 30.0, &error, &report));
    EXPECT_TRUE(report.held);
    EXPECT_NE(error.find("(0 s)"), std::string::npos) << error;
}

// After a restart the restored model lags by the time the daemon was down: the first reading
// may be ahead by that time plus the setting without confirmation, and no further.
TEST_F(MaxCorrectionTest, TheFirstReadingAfterARestartMayMakeUpTheTimeDown) {
    struct Case {
        const char* name;
        double down;   // the restored last_ok's wall-clock age at start-up
        double ahead;  // the first reading, ahead of the restored model
        bool in;
    };
    const Case cases[] = {
        {"two hours down, two hours ahead", 7200.0, 7200.0, true},
        {"two hours down, and nearly the setting more", 7200.0, 7200.0 + 3590.0, true},
        {"two hours down, beyond the setting more", 7200.0, 7200.0 + 3610.0, false},
        {"behind: only the setting", 7200.0, -3601.0, false},
        {"a year ahead after a minute down", 60.0, kYear, false},
    };
    for (const Case& c : cases) {
        reset_state_unlocked();
        set_fake_clock(testing::kMono, testing::kWall);
        restored_model(c.down);
        double t = testing::kMono + 1.0;
        double restored = vorn_at(t);
        std::string error;
        InstallReport report;
        bool in = read_at([&](double) { return restored + c.ahead; }, t, &error, &report);
        EXPECT_EQ(in, c.in) << c.name << ": " << error;
        EXPECT_EQ(report.held, !c.in) << c.name;
    }
    // The allowance is for the first reading only: the second is held to the setting alone.
    reset_state_unlocked();
    set_fake_clock(testing::kMono, testing::kWall);
    restored_model(7200.0);
    std::string error;
    double t = testing::kMono + 1.0;
    ASSERT_TRUE(read_at([&](double m) { return testing::kVorn + 7201.0 + (m - t); }, t, &error))
        << error;
    InstallReport report;
    EXPECT_FALSE(
        read_at([&](double m) { return heading_at(m) + 3601.0; }, t + 10.0, &error, &report));
    EXPECT_TRUE(report.held);
}

// VORN_STEP_AT_START_SEC with the setting: a step never goes further than the time down plus
// the setting, also for a reading that two more confirmed; the rest is worked in by a slew.
TEST_F(MaxCorrectionTest, TheForwardStepAtStartIsNeverLargerThanTheTimeDownPlusTheSetting) {
    settings_.set(&Config::STEP_AT_START_SEC, std::optional(5.0));
    struct Case {
        const char* name;
        std::optional<double> setting;
        double ahead;
        int readings;  // until it goes in
        double stepped;
    };
    const Case cases[] = {
        {"unset: the whole way, at once", std::nullopt, 100 * kYear, 1, 100 * kYear},
        {"within the allowance: the whole way", 3600.0, 600.0, 1, 600.0},
        {"a hundred years: confirmed, then stepped 60 s + 3600 s", 3600.0, 100 * kYear, 3, 3660.0},
    };
    for (const Case& c : cases) {
        settings_.set(&Config::MAX_CORRECTION_SEC, c.setting);
        reset_state_unlocked();
        set_fake_clock(testing::kMono, testing::kWall);
        restored_model(60.0);
        double restored = vorn_at(testing::kMono);
        auto truth = [&](double m) { return restored + c.ahead + (m - testing::kMono); };
        InstallReport report;
        std::string error;
        double t = testing::kMono;
        for (int i = 1; i <= c.readings; ++i) {
            t += 1.0;
            bool in = read_at(truth, t, &error, &report);
            EXPECT_EQ(in, i == c.readings) << c.name << ", reading " << i << ": " << error;
        }
        ASSERT_TRUE(report.stepped_sec) << c.name;
        // The step is taken at the third reading, 3 s after the start: the restored model is
        // then 3 s on, and the time down has grown by those 3 s of the wall clock too.
        double expected = c.readings == 1 ? c.stepped : c.stepped + (t - testing::kMono);
        EXPECT_NEAR(*report.stepped_sec, expected, 1e-3) << c.name;
        double served = restored + (t - testing::kMono);
        EXPECT_NEAR(vorn_at(t), served + *report.stepped_sec, 1e-3) << c.name;
        EXPECT_NEAR(heading_at(t), truth(t), 1e-3) << c.name << ": the rest as a slew";
    }
}

// A restored last_ok ahead of the wall clock says nothing of the time down: no allowance for it.
TEST_F(MaxCorrectionTest, AClockBehindAtStartGivesTheFirstReadingNoAllowanceForTheTimeDown) {
    restored_model(-86400.0);
    ASSERT_TRUE(_timekeeping.restored_last_ok_ahead);
    double t = testing::kMono + 1.0;
    double restored = vorn_at(t);
    std::string error;
    InstallReport report;
    EXPECT_FALSE(read_at([&](double) { return restored + 3601.0; }, t, &error, &report));
    EXPECT_TRUE(report.held);
    EXPECT_TRUE(read_at([&](double m) { return restored + 3599.0 + (m - t); }, t + 1.0, &error))
        << error;
}

}  // namespace
}  // namespace vornd
