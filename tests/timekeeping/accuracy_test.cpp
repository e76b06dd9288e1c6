// Accuracy beyond the rules: where a reading holds, the frequency estimate, the forward step at
// start and the error bound.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/testing/fixture.h"
#include "vornd/frame/detail.h"
#include "vornd/timekeeping/detail.h"

namespace vornd {
namespace {

class AccuracyTest : public ::testing::Test {
  protected:
    void SetUp() override {
        settings_.set(&Config::MAX_SLEW_RATE, 0.25);
        settings_.set(&Config::HTTP_TIMEOUT, 10.0);
        _lock.lock();
        reset_state_unlocked();
    }
    void TearDown() override {
        reset_state_unlocked();
        _lock.unlock();
    }

    // A reading of the true vorn time truth(m) taken over an exchange whose request left at
    // sent, was read by the upstream after way_in and answered after way_back; in hand 1 ms
    // after its first byte.
    template <class Truth>
    void exchange(Truth truth, double sent, double way_in, double way_back,
                  InstallReport* report = nullptr) {
        double first_byte = sent + way_in + way_back;
        std::string error;
        ASSERT_TRUE(install_reading_unlocked(testing::upstream_reading(truth(sent + way_in)),
                                             ExchangeTiming{first_byte + 0.001, sent, first_byte},
                                             &error, report))
            << error;
    }

    double vorn_at(double t) { return model_epochs_unlocked(t).value().vorn; }

    testing::ConfigOverride settings_;
    testing::FakeClock clock_{testing::kMono, testing::kWall};
};

// ---- Where a reading holds -------------------------------------------------------------------

TEST(PlaceReading, MidpointWithHalfTheRoundTripOnlyWhenCompensatingAndMeasured) {
    struct Case {
        const char* name;
        ExchangeTiming timing;
        bool compensate;
        double holds, error, round_trip;
        bool measured;
    };
    const Case cases[] = {
        {"rules: at arrival, late by the whole exchange",
         {10.050, 10.0, 10.040},
         false,
         10.050,
         0.050,
         0.040,
         true},
        {"compensated: the midpoint of sent and first byte, the error to the body's end",
         {10.050, 10.0, 10.040},
         true,
         10.020,
         0.030,
         0.040,
         true},
        {"compensated, the body in hand with the first byte: half the round trip",
         {10.040, 10.0, 10.040},
         true,
         10.020,
         0.020,
         0.040,
         true},
        {"compensated, headers at once and the body a second later: all of that",
         {11.002, 10.0, 10.002},
         true,
         10.001,
         1.001,
         0.002,
         true},
        {"compensated without a first byte: as the rules",
         {10.050, 10.0, std::nullopt},
         true,
         10.050,
         0.050,
         0.050,
         false},
        {"a first byte before the request: no round trip, the whole exchange after it",
         {10.050, 10.0, 9.990},
         true,
         10.0,
         0.050,
         0.0,
         true},
        {"a first byte after arrival: the whole exchange",
         {10.050, 10.0, 10.070},
         true,
         10.025,
         0.025,
         0.050,
         true},
    };
    for (const Case& c : cases) {
        ReadingPlacement p = place_reading(c.timing, c.compensate);
        EXPECT_NEAR(p.holds_mono, c.holds, 1e-12) << c.name;
        EXPECT_NEAR(p.error_sec, c.error, 3e-6) << c.name;
        EXPECT_GT(p.error_sec, c.error) << c.name << ": the readings' resolution is added";
        EXPECT_NEAR(p.round_trip_sec, c.round_trip, 1e-12) << c.name;
        EXPECT_EQ(p.round_trip_measured, c.measured) << c.name;
    }
}

// Symmetric 20 ms paths: the rules' model lags by the way back (and the millisecond to hand),
// the compensated one is on time.
TEST_F(AccuracyTest, DelayCompensationTakesOutTheWayBack) {
    auto truth = [](double m) { return testing::kVorn + (m - testing::kMono); };
    for (bool compensate : {false, true}) {
        settings_.set(&Config::DELAY_COMPENSATION, compensate);
        reset_state_unlocked();
        exchange(truth, testing::kMono, 0.020, 0.020);       // the first anchor
        exchange(truth, testing::kMono + 30, 0.020, 0.020);  // a later reading, slewed in
        double t = testing::kMono + 40;                      // the slew is done
        double lag = truth(t) - vorn_at(t);
        EXPECT_NEAR(lag, compensate ? 0.0 : 0.021, 1e-6);
        EXPECT_NEAR(_timekeeping.last_round_trip_sec.value_or(-1), 0.040, 1e-9);
    }
}

// With every setting at its default, a reading with timings moves the model exactly as one
// taken at its arrival does.
TEST_F(AccuracyTest, DefaultsInstallAsTheRules) {
    auto truth = [](double m) { return testing::kVorn + 1.000001 * (m - testing::kMono); };
    exchange(truth, testing::kMono, 0.005, 0.035);
    exchange(truth, testing::kMono + 7.5, 0.005, 0.035);
    auto with_timing = model_epochs_unlocked(testing::kMono + 12.0).value();
    auto fields = std::make_tuple(_timekeeping.anchor_vorn_epoch, _timekeeping.anchor_mono,
                                  _timekeeping.slew_total_sec, _timekeeping.slew_end_mono);

    reset_state_unlocked();
    std::string error;
    for (double sent : {testing::kMono, testing::kMono + 7.5}) {
        double received = sent + 0.005 + 0.035 + 0.001;  // as exchange() has it
        ASSERT_TRUE(testing::install_at_unlocked(testing::upstream_reading(truth(sent + 0.005)),
                                                 received, &error));
    }
    EXPECT_EQ(model_epochs_unlocked(testing::kMono + 12.0)->vorn, with_timing.vorn);
    EXPECT_EQ(fields, std::make_tuple(_timekeeping.anchor_vorn_epoch, _timekeeping.anchor_mono,
                                      _timekeeping.slew_total_sec, _timekeeping.slew_end_mono));
    EXPECT_EQ(_timekeeping.model_frequency, 0.0);
}

// ---- Slow readings ---------------------------------------------------------------------------

TEST(DiscountSlowReading, TakesOnlyWhatTheLongerRoundTripCannotExplain) {
    struct Case {
        const char* name;
        double target, round_trip, expected;  // the model is headed for 100.0
    };
    // The least recent round trip is 40 ms; one of 52 ms explains 6 ms either way.
    const Case cases[] = {
        {"as fast as the least: all of it", 100.004, 0.040, 100.004},
        {"faster than the least: all of it", 100.004, 0.030, 100.004},
        {"slower, within what it explains: none", 100.004, 0.052, 100.0},
        {"slower, behind within it: none", 99.995, 0.052, 100.0},
        {"slower, ahead beyond it: the rest", 100.010, 0.052, 100.004},
        {"slower, behind beyond it: the rest", 99.990, 0.052, 99.996},
    };
    for (const Case& c : cases)
        EXPECT_NEAR(discount_slow_reading(c.target, 100.0, c.round_trip, 0.040), c.expected, 1e-9)
            << c.name;
}

// Symmetric 20 ms paths, then one reading whose two ways took 2 and 10 ms longer: taken in full
// it would put the model 4 ms behind; it is in agreement within the 6 ms its extra round trip
// explains, so a compensated model is not moved, and the bound still covers it.
TEST_F(AccuracyTest, ASlowReadingMovesACompensatedModelOnlyByWhatItCannotExplain) {
    settings_.set(&Config::MAX_DRIFT_PPM, 0.0);
    auto truth = [](double m) { return testing::kVorn + (m - testing::kMono); };
    for (bool compensate : {false, true}) {
        settings_.set(&Config::DELAY_COMPENSATION, compensate);
        reset_state_unlocked();
        double sent = testing::kMono;
        for (int i = 0; i < 4; ++i, sent += 2.0) exchange(truth, sent, 0.020, 0.020);
        double lag_before = truth(sent) - vorn_at(sent);
        exchange(truth, sent, 0.022, 0.030);
        double t = sent + 5.0;  // any slew is done
        double moved = (truth(t) - vorn_at(t)) - lag_before;
        EXPECT_NEAR(moved, compensate ? 0.0 : 0.010, 1e-6) << compensate;
        EXPECT_GE(*error_bound_sec_unlocked(t, vorn_at(t)), std::fabs(truth(t) - vorn_at(t)));
    }
    // A real step of 50 ms through a slow reading: it moves the model by all but the 6 ms, and
    // the next reading at the usual round trip takes the rest.
    auto stepped = [&](double m) { return truth(m) + 0.050; };
    double sent = testing::kMono + 20.0;
    exchange(stepped, sent, 0.026, 0.026);
    double t = sent + 5.0;
    EXPECT_NEAR(stepped(t) - vorn_at(t), 0.006, 1e-6);
    EXPECT_GE(*error_bound_sec_unlocked(t, vorn_at(t)), stepped(t) - vorn_at(t));
    exchange(stepped, sent + 10.0, 0.020, 0.020);
    t = sent + 20.0;
    EXPECT_NEAR(stepped(t) - vorn_at(t), 0.0, 1e-6);

    // Another 50 ms, through a reading that was all way back: it says 26 ms less than the
    // truth, and 6 ms of the rest is left out, so the model heads for 32 ms behind. Half the
    // round trip alone (26 ms) would not bound that; what was left out is added.
    auto again = [&](double m) { return stepped(m) + 0.050; };
    exchange(again, sent + 30.0, 0.0, 0.052);
    t = sent + 35.0;
    EXPECT_NEAR(again(t) - vorn_at(t), 0.032, 1e-6);
    EXPECT_NEAR(_timekeeping.bound_base_sec, 0.027 + 0.006 + 2e-6, 1e-7)
        << "the reading's own error";
    EXPECT_GE(*error_bound_sec_unlocked(t, vorn_at(t)), again(t) - vorn_at(t));
}

// A reading without its own round trip (a shared one: another host's exchange, or none) says
// nothing of this daemon's path: it never becomes the least that later readings are held to.
TEST_F(AccuracyTest, AReadingWithoutItsOwnRoundTripSetsNoLeast) {
    settings_.set(&Config::DELAY_COMPENSATION, true);
    auto truth = [](double m) { return testing::kVorn + (m - testing::kMono); };
    double sent = testing::kMono;
    for (int i = 0; i < 4; ++i, sent += 2.0) exchange(truth, sent, 0.020, 0.020);
    std::string error;
    ASSERT_TRUE(install_reading_unlocked(testing::upstream_reading(truth(sent)),
                                         ExchangeTiming{sent, sent - 0.005, std::nullopt}, &error));
    auto ahead = [&](double m) { return truth(m) + 0.004; };
    exchange(ahead, sent + 2.0, 0.020, 0.020);
    double t = sent + 10.0;
    EXPECT_NEAR(ahead(t) - vorn_at(t), 0.0, 1e-6) << "taken in full";
}

// The path gets 10 ms longer just as the upstream steps 8 ms ahead: the longer round trips
// explain 5 ms of it at first, but once the newest eight readings all took the new path, it
// is the path, and the model takes all of the step.
TEST_F(AccuracyTest, ALongerPathIsTheNewNormalAfterEightReadings) {
    settings_.set(&Config::DELAY_COMPENSATION, true);
    auto truth = [](double m) { return testing::kVorn + (m - testing::kMono); };
    double sent = testing::kMono;
    for (int i = 0; i < 16; ++i, sent += 2.0) exchange(truth, sent, 0.015, 0.015);
    auto stepped = [&](double m) { return truth(m) + 0.008; };
    for (int i = 1; i <= 9; ++i, sent += 2.0) {
        exchange(stepped, sent, 0.020, 0.020);
        double t = sent + 1.9;  // the slew of each is done
        double behind = stepped(t) - vorn_at(t);
        if (i < 8)
            EXPECT_NEAR(behind, 0.005, 1e-6) << "reading " << i;
        else
            EXPECT_NEAR(behind, 0.0, 1e-6) << "reading " << i;
    }
}

// A slow reading that lands while a slew is under way and agrees with where it is headed lets
// the slew run to its end: the correction still to go is not lost.
TEST_F(AccuracyTest, ASlowReadingInAgreementKeepsTheSlewUnderWay) {
    settings_.set(&Config::DELAY_COMPENSATION, true);
    auto truth = [](double m) { return testing::kVorn + (m - testing::kMono); };
    double sent = testing::kMono;
    for (int i = 0; i < 4; ++i, sent += 2.0) exchange(truth, sent, 0.020, 0.020);
    auto ahead = [&](double m) { return truth(m) + 0.5; };
    exchange(ahead, sent, 0.020, 0.020);  // a 2 s slew at 0.25
    exchange(ahead, sent + 1.0, 0.024, 0.028);
    ASSERT_TRUE(_timekeeping.slew_end_mono);
    double t = sent + 10.0;
    EXPECT_NEAR(ahead(t) - vorn_at(t), 0.0, 1e-6);
}

// ---- The frequency estimate -----------------------------------------------------------------

// Offsets on a line of 500 ppm, the readings 2 s apart with a 40 ms round trip and a little
// noise; every fourth one took 200 ms longer and came back 60 ms off.
std::vector<FrequencySample> noisy_line(int count, double frequency) {
    std::vector<FrequencySample> samples;
    for (int i = 0; i < count; ++i) {
        double m = testing::kMono + 2.0 * i;
        double noise = 0.0002 * std::sin(1.7 * i);
        bool slow = i % 4 == 3;
        samples.push_back({m,
                           testing::kVorn - testing::kMono + frequency * (m - testing::kMono) +
                               noise + (slow ? 0.06 : 0),
                           slow ? 0.240 : 0.040});
    }
    return samples;
}

TEST(FrequencyFit, SlowReadingsWeighLittle) {
    auto fit = fit_frequency(noisy_line(16, 500e-6));
    ASSERT_TRUE(fit);
    EXPECT_NEAR(fit->frequency, 500e-6, 5e-6);
    EXPECT_LT(fit->uncertainty, 20e-6);
    // The same readings weighed alike would be far off: the weights are what holds it.
    auto alike = noisy_line(16, 500e-6);
    for (auto& s : alike) s.round_trip = 0.040;
    EXPECT_GT(std::fabs(fit_frequency(alike)->frequency - 500e-6), 50e-6);
}

TEST(FrequencyFit, NeedsFourReadingsOverASecond) {
    EXPECT_FALSE(fit_frequency(noisy_line(3, 0.0)));
    std::vector<FrequencySample> close = {
        {1.0, 5.0, 0.01}, {1.2, 5.0, 0.01}, {1.4, 5.0, 0.01}, {1.6, 5.0, 0.01}, {1.9, 5.0, 0.01}};
    EXPECT_FALSE(fit_frequency(close));
    EXPECT_TRUE(fit_frequency(noisy_line(4, 0.0)));
}

TEST(FrequencyWindow, BoundedAndStartedAgainByAStep) {
    std::vector<FrequencySample> window;
    for (const FrequencySample& s : noisy_line(40, 100e-6)) add_frequency_sample(window, s);
    ASSERT_EQ(window.size(), kFrequencyWindow);
    EXPECT_EQ(window.back().mono, testing::kMono + 78.0);
    // A reading 40 ms off the line with a 40 ms round trip is not a step (a path can change by
    // that much); one a second off is.
    FrequencySample near = window.back();
    near.mono += 2.0;
    near.offset += 2.0 * 100e-6 + 0.040;
    add_frequency_sample(window, near);
    EXPECT_EQ(window.size(), kFrequencyWindow);
    FrequencySample stepped = near;
    stepped.mono += 2.0;
    stepped.offset += 1.0;
    add_frequency_sample(window, stepped);
    ASSERT_EQ(window.size(), 1u);
    EXPECT_EQ(window.front().mono, stepped.mono);
}

// The upstream runs 500 ppm fast. The rules' model falls 30 ms behind in a minute of holdover;
// with the estimate it stays within a millisecond, and switching rates never moved it.
TEST_F(AccuracyTest, FrequencyEstimateCarriesTheModelThroughHoldover) {
    auto truth = [](double m) { return testing::kVorn + 1.0005 * (m - testing::kMono); };
    for (bool estimate : {false, true}) {
        settings_.set(&Config::FREQUENCY_ESTIMATE, estimate);
        settings_.set(&Config::DELAY_COMPENSATION, true);
        reset_state_unlocked();
        double sent = testing::kMono;
        for (int i = 0; i < 20; ++i, sent += 2.0) {
            double before = _timekeeping.anchor_mono ? vorn_at(sent + 0.041) : 0.0;
            exchange(truth, sent, 0.020, 0.020);
            if (i > 0) {
                EXPECT_DOUBLE_EQ(vorn_at(sent + 0.041), before) << "no jump at " << i;
            }
        }
        ASSERT_TRUE(frequency_estimate_ppm_unlocked());
        EXPECT_NEAR(*frequency_estimate_ppm_unlocked(), 500.0, 5.0);
        double t = sent + 60.0;
        double error = std::fabs(truth(t) - vorn_at(t));
        if (estimate) {
            EXPECT_LT(error, 0.001);
            EXPECT_NEAR(_timekeeping.model_frequency, 500e-6, 5e-6);
        } else {
            EXPECT_GT(error, 0.025);
            EXPECT_EQ(_timekeeping.model_frequency, 0.0) << "estimated, but not used";
        }
        auto bound = error_bound_sec_unlocked(t, vorn_at(t));
        ASSERT_TRUE(bound);
        EXPECT_GE(*bound, error) << "estimate " << estimate;
    }
}

// An upstream with no rate error at all, polled every second over paths of any length, its
// body with the headers or well after them (Nagle against a delayed ACK holds a second write
// for some 40 ms): the estimate stays within what the readings' own scatter (0.2 ms) makes of
// 20 s, and the model never runs at a rate the readings do not show.
TEST_F(AccuracyTest, ASteadyPathGivesAnEstimateWithinTheNoiseOfItsReadings) {
    settings_.set(&Config::FREQUENCY_ESTIMATE, true);
    auto truth = [](double m) { return testing::kVorn + (m - testing::kMono); };
    for (bool compensate : {false, true}) {
        for (double way : {0.0002, 0.020, 0.100}) {
            for (double body_late : {0.0, 0.040, 1.0}) {
                settings_.set(&Config::DELAY_COMPENSATION, compensate);
                reset_state_unlocked();
                std::string error;
                for (int i = 0; i < 20; ++i) {
                    double sent = testing::kMono + i;
                    double stamp = sent + way + 0.0002 * std::sin(2.3 * i);
                    double first_byte = sent + 2 * way;
                    ASSERT_TRUE(install_reading_unlocked(
                        testing::upstream_reading(truth(stamp)),
                        ExchangeTiming{first_byte + body_late + 0.0001, sent, first_byte}, &error))
                        << error;
                }
                ASSERT_TRUE(frequency_estimate_ppm_unlocked());
                EXPECT_NEAR(*frequency_estimate_ppm_unlocked(), 0.0, 30.0)
                    << compensate << " " << way << " " << body_late;
                EXPECT_LT(std::fabs(_timekeeping.model_frequency), 30e-6);
            }
        }
    }
}

// ---- The forward step at start --------------------------------------------------------------

// A model restored from the cache file at vorn testing::kVorn, when the daemon was down for a
// while.
void seed_restored_model() {
    Json payload = Json::object({{"last_ok", iso_offset_from_micros(testing::kWall - 60'000'000)},
                                 {"cache", testing::upstream_reading(testing::kVorn)},
                                 {"last_served_epoch", testing::kVorn}});
    std::string error;
    ASSERT_TRUE(seed_from_payload_unlocked(payload, &error)) << error;
}

TEST_F(AccuracyTest, StepAtStartOnlyForwardOnlyFirstOnlyBeyondTheSetting) {
    struct Case {
        const char* name;
        std::optional<double> setting;
        double ahead;  // the first reading, ahead of the restored model
        bool seeded;
        bool steps;
    };
    const Case cases[] = {
        {"unset: the rules' slew", std::nullopt, 60.0, true, false},
        {"ahead by more than the setting", 5.0, 60.0, true, true},
        {"ahead by exactly the setting", 5.0, 5.0, true, false},
        {"ahead by less", 5.0, 4.0, true, false},
        {"behind: never a step back", 5.0, -60.0, true, false},
        {"a setting below 0: still forward only", -5.0, -2.0, true, false},
        {"a setting of 0: any reading ahead", 0.0, 0.5, true, true},
        {"a fresh daemon: its first reading anchors anyway", 5.0, 60.0, false, false},
    };
    for (const Case& c : cases) {
        settings_.set(&Config::STEP_AT_START_SEC, c.setting);
        reset_state_unlocked();
        if (c.seeded) seed_restored_model();
        double t = testing::kMono + 1.0;
        double before = c.seeded ? vorn_at(t) : 0.0;
        InstallReport report;
        std::string error;
        ASSERT_TRUE(install_reading_unlocked(testing::upstream_reading(before + c.ahead),
                                             ExchangeTiming{t, t - 0.04, std::nullopt}, &error,
                                             &report));
        EXPECT_EQ(report.stepped_sec.has_value(), c.steps) << c.name;
        if (c.steps) {
            EXPECT_NEAR(*report.stepped_sec, c.ahead, 1e-5) << c.name;
            EXPECT_NEAR(vorn_at(t), before + c.ahead, 1e-5) << c.name;
            EXPECT_FALSE(_timekeeping.slew_end_mono) << c.name;
            EXPECT_NEAR(vorn_at(t) - model_epochs_unlocked(t)->utc, 37.0, 1e-5) << c.name;
        } else if (c.seeded) {
            EXPECT_NEAR(vorn_at(t), before, 1e-6) << c.name << ": a slew starts from the model";
        }
    }
    // The second reading since start-up slews, however far ahead.
    settings_.set(&Config::STEP_AT_START_SEC, std::optional(5.0));
    reset_state_unlocked();
    seed_restored_model();
    std::string error;
    double t = testing::kMono + 1.0;
    ASSERT_TRUE(install_reading_unlocked(testing::upstream_reading(vorn_at(t) + 1.0),
                                         {t, t - 0.04, std::nullopt}, &error));
    double before = vorn_at(t + 1.0);
    InstallReport report;
    ASSERT_TRUE(install_reading_unlocked(testing::upstream_reading(before + 60.0),
                                         {t + 1.0, t + 0.96, std::nullopt}, &error, &report));
    EXPECT_FALSE(report.stepped_sec);
    EXPECT_NEAR(vorn_at(t + 1.0), before, 1e-6);
}

// ---- The error bound ------------------------------------------------------------------------

TEST_F(AccuracyTest, BoundAddsReadingErrorDriftSlewAndFloor) {
    settings_.set(&Config::MAX_DRIFT_PPM, 100.0);
    settings_.set(&Config::DELAY_COMPENSATION, true);
    EXPECT_FALSE(error_bound_sec_unlocked(testing::kMono, testing::kVorn)) << "no model, no bound";
    auto truth = [](double m) { return testing::kVorn + (m - testing::kMono); };
    // 40 ms round trip, the body in hand 1 ms after the first byte: off by at most 21 ms.
    exchange(truth, testing::kMono, 0.010, 0.030);
    double holds = testing::kMono + 0.020;
    struct Case {
        const char* name;
        double t;
        double above_model;  // how far the served time stands above the model
        double expected;
    };
    const Case cases[] = {
        {"the reading's half round trip and the millisecond to hand", holds, 0.0, 0.021002},
        {"and 100 ppm of the 10 s since", holds + 10.0, 0.0, 0.022002},
        {"and the floor above the model", holds + 10.0, 0.0035, 0.025502},
    };
    for (const Case& c : cases) {
        auto bound = error_bound_sec_unlocked(c.t, vorn_at(c.t) + c.above_model);
        ASSERT_TRUE(bound) << c.name;
        EXPECT_NEAR(*bound, c.expected, 1.5e-6) << c.name;
    }
    // A reading 2 s ahead: the slew still to be worked off counts in full.
    auto ahead = [](double m) { return testing::kVorn + 2.0 + (m - testing::kMono); };
    exchange(ahead, testing::kMono + 30.0, 0.020, 0.020);
    double t = testing::kMono + 30.041;
    double pending = slew_pending_unlocked(t);
    EXPECT_NEAR(pending, 2.0, 0.011);
    // Two seconds in 30 s is a step, or a rate beyond any the model runs at: until the window
    // has an estimate again, the bound counts the largest one on top of the allowance.
    EXPECT_EQ(_timekeeping.rate_error_shown, kMaxModelFrequency);
    EXPECT_NEAR(*error_bound_sec_unlocked(t, vorn_at(t)),
                0.021002 + pending + 0.021 * (1e-4 + kMaxModelFrequency), 2e-6);
}

// The rules' model runs at the monotonic rate while the upstream runs 500 ppm fast: the
// estimate sees it, and the bound widens by it, though the model does not use it.
TEST_F(AccuracyTest, BoundWidensByTheEstimatedRate) {
    settings_.set(&Config::MAX_DRIFT_PPM, 0.0);
    auto truth = [](double m) { return testing::kVorn + 1.0005 * (m - testing::kMono); };
    double sent = testing::kMono;
    for (int i = 0; i < 16; ++i, sent += 2.0) exchange(truth, sent, 0.001, 0.001);
    ASSERT_LT(_timekeeping.frequency_uncertainty, kUsableFrequencyUncertainty);
    double t = sent + 60.0;
    double served = vorn_at(t);
    double bound = *error_bound_sec_unlocked(t, served);
    EXPECT_GT(bound, std::fabs(truth(t) - served));
    double since = t - *_timekeeping.bound_since_mono;
    EXPECT_NEAR(bound, 0.003 + since * (500e-6 + 2 * _timekeeping.frequency_uncertainty), 2e-5);
}

// Four readings in 1.2 s make an estimate far too uncertain to run the model at; it still says
// the rate is far off, and the bound counts it with its uncertainty.
TEST_F(AccuracyTest, AnUncertainEstimateStillWidensTheBound) {
    settings_.set(&Config::MAX_DRIFT_PPM, 0.0);
    settings_.set(&Config::FREQUENCY_ESTIMATE, true);
    auto truth = [](double m) { return testing::kVorn + 1.002 * (m - testing::kMono); };
    double sent = testing::kMono;
    for (int i = 0; i < 4; ++i, sent += 0.4) exchange(truth, sent, 0.001, 0.001);
    ASSERT_TRUE(_timekeeping.frequency_estimate);
    ASSERT_GT(_timekeeping.frequency_uncertainty, kUsableFrequencyUncertainty);
    EXPECT_EQ(_timekeeping.model_frequency, 0.0) << "too uncertain to run at";
    double t = sent + 20.0;
    double served = vorn_at(t);
    double bound = *error_bound_sec_unlocked(t, served);
    EXPECT_GT(bound, std::fabs(truth(t) - served));
    double since = t - *_timekeeping.bound_since_mono;
    double seen =
        std::fabs(*_timekeeping.frequency_estimate) + 2 * _timekeeping.frequency_uncertainty;
    EXPECT_NEAR(bound, 0.003 + std::fabs(slew_pending_unlocked(t)) + since * seen, 2e-5);
}

// After a restart the model resumes from the floor without the time the daemon was down: the
// bound covers that time, since the restored last_ok, and the worst reading an exchange allows.
TEST_F(AccuracyTest, RestoredModelBoundCoversTheTimeDown) {
    settings_.set(&Config::MAX_DRIFT_PPM, 100.0);
    seed_restored_model();  // last_ok 60 s ago
    double t = testing::kMono + 5.0;
    auto bound = error_bound_sec_unlocked(t, vorn_at(t));
    ASSERT_TRUE(bound);
    EXPECT_NEAR(*bound, 10.0 + 60.0 + 65.0 * 1e-4, 1e-5);
    // The truth (65 s after the reading, the model 5 s after the floor) is within it.
    EXPECT_LE(65.0 - 5.0, *bound);

    Json bare =
        testing::upstream_reading(testing::kVorn);  // no last_ok: nothing says how old the model is
    reset_state_unlocked();
    std::string error;
    ASSERT_TRUE(seed_from_payload_unlocked(bare, &error)) << error;
    EXPECT_FALSE(error_bound_sec_unlocked(t, vorn_at(t)));
}

// ---- Hostile exchange shapes ----------------------------------------------------------------

// One reading's exchange, in seconds from the moment its request went out: the upstream read
// its clock at stamp, the first byte came back at first_byte, and the reading was in hand at
// received.
struct Shape {
    double stamp, first_byte, received;
};

struct HostileNetworkCase {
    const char* name;
    bool compensate, estimate;
    double poll;                      // seconds between requests
    std::function<Shape(int)> shape;  // of reading i
    // The upstream runs rate_ppm fast, and from change_at seconds into the run on rate_after_ppm
    // fast and step_sec ahead.
    double rate_ppm, change_at, rate_after_ppm, step_sec;
    // Seconds in: the answers after the first reading made after this must hold the bound.
    double checked_from;
};

// Runs a reading every case.poll seconds, 60 of them, and looks at the served time every 50 ms
// between them, as /now would serve it (never below the floor). Returns how many looks found
// |served - true| beyond the bound, from the first reading after checked_from on.
int answers_outside_the_bound(const HostileNetworkCase& c, double* worst_excess) {
    auto truth = [&](double m) {
        double s = m - testing::kMono;
        double before = std::min(s, c.change_at), after = std::max(0.0, s - c.change_at);
        return testing::kVorn + s + (c.rate_ppm * before + c.rate_after_ppm * after) * 1e-6 +
               (s >= c.change_at ? c.step_sec : 0.0);
    };
    int outside = 0;
    bool checking = false;
    *worst_excess = 0.0;
    std::string error;
    for (int i = 0; i < 60; ++i) {
        double sent = testing::kMono + c.poll * i;
        Shape sh = c.shape(i);
        double received = sent + sh.received;
        EXPECT_TRUE(install_reading_unlocked(testing::upstream_reading(truth(sent + sh.stamp)),
                                             ExchangeTiming{received, sent, sent + sh.first_byte},
                                             &error))
            << c.name << ": " << error;
        if (sent - testing::kMono > c.checked_from) checking = true;
        double next = testing::kMono + c.poll * (i + 1) + c.shape(i + 1).received;
        for (double t = received; t < next; t += 0.05) {
            double served = model_epochs_unlocked(t)->vorn;
            if (_timekeeping.last_served_epoch)
                served = std::max(served, *_timekeeping.last_served_epoch);
            _timekeeping.last_served_epoch = served;
            auto bound = error_bound_sec_unlocked(t, served);
            if (!checking) continue;
            EXPECT_TRUE(bound) << c.name;
            double excess = std::fabs(served - truth(t)) - bound.value_or(0.0);
            if (excess > 1e-6) {
                ++outside;
                *worst_excess = std::max(*worst_excess, excess);
            }
        }
    }
    return outside;
}

// Whatever shape the exchanges take, the served time stays within its bound: the upstream reads
// its clock anywhere between the request's arrival and the last byte of its answer.
TEST_F(AccuracyTest, NoExchangeShapeTakesTheServedTimeOutsideItsBound) {
    auto path = [](double in, double back) {
        return [=](int) { return Shape{in, in + back, in + back + 0.001}; };
    };
    auto stalled = [](int i) { return Shape{0.020, 0.040, i % 4 == 2 ? 3.040 : 0.041}; };
    constexpr double kNever = 1e9;
    const HostileNetworkCase cases[] = {
        // The headers come back at once, the reading is made half a second later and follows
        // in the body: the midpoint is half a second early.
        {"early headers", true, false, 2.0,
         [](int) {
             return Shape{0.5, 0.002, 0.503};
         },
         0, kNever, 0, 0, 0},
        {"early headers now and then, estimate on", true, true, 2.0,
         [](int i) {
             return Shape{i % 3 ? 0.020 : 0.5, 0.002, 0.503};
         },
         0, kNever, 0, 0, 0},
        // The reading is made before the headers go out, and its body takes two seconds more.
        {"a slow body", true, true, 5.0,
         [](int) {
             return Shape{0.020, 0.040, 2.040};
         },
         0, kNever, 0, 0, 0},
        // Headers, then the body held back 40 ms by Nagle against a delayed ACK.
        {"a body 40 ms late", true, true, 1.0,
         [](int) {
             return Shape{0.020, 0.042, 0.082};
         },
         500, kNever, 0, 0, 0},
        // The thread that took the answer was held up for three seconds before it looked at
        // the clock: the reading is in hand late.
        {"a stalled refresher thread", true, true, 5.0, stalled, 50, kNever, 0, 0, 0},
        {"a stalled refresher thread, rules", false, false, 5.0, stalled, 50, kNever, 0, 0, 0},
        // +200 ppm, then -300 ppm at 205 s, on a path without delay. The first reading after
        // the change can agree within the readings' errors; the second shows it, and from
        // there on the bound holds.
        {"a rate change beyond the allowance", true, true, 10.0, path(0.0001, 0.0001), 200, 205.0,
         -300, 0, 215.0},
        {"a rate change beyond the allowance, rules", false, false, 10.0, path(0.0001, 0.0001), 200,
         205.0, -300, 0, 215.0},
        {"a rate change beyond the allowance, estimate only", false, true, 10.0,
         path(0.0001, 0.0001), 200, 205.0, -300, 0, 215.0},
        // A step of +50 ms on a path of 20 ms each way.
        {"a step of the upstream", true, true, 10.0, path(0.020, 0.020), 0, 205.0, 0, 0.050, 205.0},
        // The way in gets 40 ms longer for good.
        {"a path change from 20 to 60 ms one way", true, true, 10.0,
         [](int i) {
             return i < 20 ? Shape{0.020, 0.040, 0.041} : Shape{0.060, 0.080, 0.081};
         },
         0, kNever, 0, 0, 0},
    };
    for (const HostileNetworkCase& c : cases) {
        settings_.set(&Config::DELAY_COMPENSATION, c.compensate);
        settings_.set(&Config::FREQUENCY_ESTIMATE, c.estimate);
        settings_.set(&Config::MAX_DRIFT_PPM, 100.0);
        reset_state_unlocked();
        double worst = 0.0;
        EXPECT_EQ(answers_outside_the_bound(c, &worst), 0)
            << c.name << ": up to " << worst * 1e3 << " ms beyond the bound";
    }
}

}  // namespace
}  // namespace vornd
