// The accuracy scenarios on simulated time (accuracy_scenario.h), each answer's error exact:
// delay compensation takes the path's lag out, no setting serves a time that goes back or lies
// outside its own bound, the frequency estimate carries a fast upstream through an outage, the
// step at start brings a restarted daemon to the true time at once, and a correction beyond the
// setting waits for readings that agree.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "tests/upstream/accuracy_scenario.h"
#include "vornd/frame/frame.h"

namespace vornd {
namespace {

using testing::AccuracyScenario;
using testing::Sample;

// The rules serve a reading as of its arrival, the way back behind; compensation places it at
// the exchange's midpoint, right on a symmetric path and off by half the difference on one that
// is not, which its bound still covers. /health tells the round trip and a bound of at least
// half of it.
TEST_F(AccuracyScenario, CompensationTakesThePathLagOut) {
    struct Case {
        const char* what;
        bool compensate;
        double way_in, way_back, median, within;
    };
    const Case cases[] = {
        {"rules, 20 ms each way", false, 0.020, 0.020, -0.020, 0.001},
        {"compensated, 20 ms each way", true, 0.020, 0.020, 0.0, 0.001},
        {"rules, 30 ms in and 10 ms back", false, 0.030, 0.010, -0.010, 0.001},
        {"compensated, 30 ms in and 10 ms back", true, 0.030, 0.010, 0.010, 0.001},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        samples_.clear();
        settings_.set(&Config::DELAY_COMPENSATION, c.compensate);
        script_.way_in = c.way_in;
        script_.way_back = c.way_back;
        script_.jitter = 0.002;
        run_until(40.0);
        EXPECT_NEAR(median_error(20.0, 40.0), c.median, c.within + 0.002);
        expect_honest(c.what);
        Json h = health_now();
        EXPECT_EQ(h["status"], "live");
        EXPECT_GE(h["last_round_trip_sec"].get<double>(), c.way_in + c.way_back);
        EXPECT_GE(h["error_bound_sec"].get<double>(), (c.way_in + c.way_back) / 2);
    }
}

// A fast upstream through 20 s of outage: at the monotonic rate the model falls behind by the
// rate times the time (2000 ppm: 40 ms), at the estimated rate by the estimate's error.
TEST_F(AccuracyScenario, TheFrequencyEstimateCarriesAFastUpstreamThroughAnOutage) {
    struct Case {
        const char* what;
        bool estimate;
        double drift_low, drift_high;
    };
    const Case cases[] = {{"rules", false, -0.045, -0.035}, {"estimated", true, -0.003, 0.003}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        samples_.clear();
        settings_.set(&Config::FREQUENCY_ESTIMATE, c.estimate);
        script_.rate_ppm = 2000;
        script_.jitter = 0.002;
        script_.outage = {40.0, 60.0};
        run_until(40.0);
        Json live = health_now();
        if (c.estimate) {
            ASSERT_TRUE(live["frequency_estimate_ppm"].is_number());
            EXPECT_NEAR(live["frequency_estimate_ppm"].get<double>(), 2000.0, 100.0);
        }
        run_until(60.0);
        EXPECT_EQ(health_now()["status"], "holdover");
        double drift = median_error(58.0, 60.0) - median_error(38.0, 40.0);
        EXPECT_GT(drift, c.drift_low);
        EXPECT_LT(drift, c.drift_high);
        run_until(70.0);
        expect_honest(c.what);
    }
}

// Stopped for 10 s and started again on its files: with the step at start the first reading
// brings the served time to the true one at once; the rules slew toward it, still about the
// time down behind seconds later. Neither ever goes back or leaves its bound.
TEST_F(AccuracyScenario, TheStepBringsARestartedDaemonToTheTrueTimeAtOnce) {
    for (bool step : {false, true}) {
        SCOPED_TRACE(step ? "step at start" : "rules");
        TearDown();
        SetUp();
        samples_.clear();
        if (step) settings_.set(&Config::STEP_AT_START_SEC, 5.0);
        run_until(20.0);
        restart_after(10.0);
        run_until(40.0);
        expect_honest(step ? "step" : "rules");
        auto first_after = std::find_if(samples_.begin(), samples_.end(), [](const Sample& s) {
            return s.s >= 30.0 && std::abs(s.error) < 0.5;
        });
        if (step) {
            ASSERT_NE(first_after, samples_.end());
            EXPECT_LT(first_after->s, 31.0);
            for (double e : errors(first_after->s, 40.0)) EXPECT_LT(std::abs(e), 0.05);
        } else {
            EXPECT_EQ(first_after, samples_.end());
            std::vector<double> behind = errors(30.0, 34.0);
            ASSERT_FALSE(behind.empty());
            EXPECT_LT(*std::max_element(behind.begin(), behind.end()), -7.0);
        }
    }
}

// With MAX_CORRECTION_SEC 1: two answers in a row a year ahead are held and never served; a
// true step of 3 s goes in only once three readings in a row agree on it, as a slew, never a
// jump.
TEST_F(AccuracyScenario, ACorrectionBeyondTheSettingWaitsForReadingsThatAgree) {
    settings_.set(&Config::MAX_CORRECTION_SEC, 1.0);
    script_.jitter = 0.002;
    script_.wild = {8, 9};
    script_.steps = {{40.0, 3.0}};
    run_until(70.0);
    // While a true step is held the daemon serves what it trusts, with the bound of the readings
    // it trusted: the bound covers the truth again from the run's third reading on.
    double confirmed = 40.0;
    for (const Sample& sample : samples_)
        if (sample.s >= 40.0 && std::abs(sample.error) > sample.bound.value_or(0))
            confirmed = sample.s;
    EXPECT_LT(confirmed, 46.0) << "three readings two seconds apart";
    expect_honest("max correction", 40.0, confirmed + 0.05);
    for (const Sample& sample : samples_)
        EXPECT_LT(sample.error, 1.0) << "a held reading served at " << sample.s << " s";
    // The step's first reading comes at 40 s: held until two more agree, then slewed in.
    std::vector<double> held = errors(40.0, 42.0);
    ASSERT_FALSE(held.empty());
    EXPECT_LT(*std::max_element(held.begin(), held.end()), -2.9);
    EXPECT_NEAR(median_error(65.0, 70.0), -0.020, 0.003);
    EXPECT_EQ(health_now()["status"], "live");
}

}  // namespace
}  // namespace vornd
