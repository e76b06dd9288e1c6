// The time model: anchor, slew, finalizing and installing readings.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>

#include "tests/testing/fixture.h"
#include "tests/timekeeping/anchored_model.h"
#include "vornd/timekeeping/detail.h"

namespace vornd {
namespace {

// A reading as the upstream sends it, its times written from epochs.
Json reading(double vorn, std::optional<double> utc = std::nullopt) {
    // Only vorn_time is always set; utc_time appears only when a UTC epoch is passed, so tests can
    // leave it out and exercise the fallback to the vorn time. Both go through iso_from_epoch, so
    // the model reads back the epoch that was passed in.
    Json r = Json::object();
    r["vorn_time"] = iso_from_epoch(vorn);
    if (utc) r["utc_time"] = iso_from_epoch(*utc);
    r["source"] = "upstream";
    return r;
}

// Every model field plus what a reading sets, to show that a failure changes nothing.
auto model_fields() {
    // The fields are gathered into one tuple so a single EXPECT_EQ catches a change to any of
    // them. The JSON member last_live_utc_epoch is compared through its json_text.
    return std::make_tuple(
        _timekeeping.anchor_vorn_epoch, _timekeeping.anchor_utc_epoch, _timekeeping.anchor_mono,
        _timekeeping.last_served_epoch, _timekeeping.slew_total_sec, _timekeeping.slew_start_mono,
        _timekeeping.slew_end_mono, _timekeeping.slew_rate, _timekeeping.last_live_vorn_epoch,
        json_text(_timekeeping.last_live_utc_epoch), _timekeeping.cache);
}

// Each test runs with MAX_SLEW_RATE at 0.25, and the state lock is held from SetUp to TearDown.
// That is why the tests call the *_unlocked functions directly.
class ModelTest : public ::testing::Test {
  protected:
    void SetUp() override {
        settings_.set(&Config::MAX_SLEW_RATE, 0.25);
        // The lock is taken before the reset, so the reset and every test body run under it.
        _lock.lock();
        reset_state_unlocked();
    }
    void TearDown() override {
        // The state is reset before the lock is released, so the next test starts from a clean
        // model.
        reset_state_unlocked();
        _lock.unlock();
    }

    // The anchor of the worked example: vorn 100.0, UTC 63.0 at monotonic 50, no slew.
    void example_anchor(double served = 105.0) {
        _timekeeping.anchor_vorn_epoch = 100.0;
        _timekeeping.anchor_utc_epoch = 63.0;
        _timekeeping.anchor_mono = 50.0;
        _timekeeping.last_served_epoch = served;
    }

    // A failed ASSERT here returns only from this helper. The test still records the failure and
    // goes on.
    void install(const Json& r, double t) {
        std::string error;
        ASSERT_TRUE(testing::install_at_unlocked(r, t, &error)) << error;
    }

    // If no model exists, the failure is recorded and -1 is returned for both epochs. Later
    // comparisons then fail instead of dereferencing an empty optional.
    ModelEpochs at(double t) {
        auto model = model_epochs_unlocked(t);
        EXPECT_TRUE(model.has_value());
        return model.value_or(ModelEpochs{-1.0, -1.0});
    }

    testing::ConfigOverride settings_;
};

// ---- The worked example -----------------------------------------------------------------------

TEST_F(ModelTest, WorkedExampleAReadingAheadIsWorkedInAtTheMaximumRate) {
    // The model reads 110 at 60 and the reading says 112, so delta is +2. At rate 0.25 that takes
    // 2/0.25 = 8 s, over [60, 68]. At 64 vorn is 110+4+1 = 115; from 68 the whole 2 is added, so
    // at 70 it is 122. UTC moves by the same amounts from 73.
    example_anchor();
    install(reading(112.0, 75.0), 60.0);

    EXPECT_EQ(_timekeeping.anchor_vorn_epoch, 110.0);
    EXPECT_EQ(_timekeeping.anchor_utc_epoch, 73.0);
    EXPECT_EQ(_timekeeping.anchor_mono, 60.0);
    EXPECT_EQ(_timekeeping.slew_total_sec, 2.0);
    EXPECT_EQ(_timekeeping.slew_start_mono, 60.0);
    EXPECT_EQ(_timekeeping.slew_end_mono, 68.0);
    EXPECT_EQ(_timekeeping.slew_rate, 0.25);
    EXPECT_EQ(_timekeeping.last_served_epoch, 105.0) << "installing never moves the floor";
    EXPECT_EQ(_timekeeping.last_live_vorn_epoch, 112.0);
    EXPECT_EQ(_timekeeping.last_live_utc_epoch, Json(75.0));

    EXPECT_EQ(at(60.0).vorn, 110.0);
    EXPECT_EQ(at(60.0).utc, 73.0);
    EXPECT_EQ(at(64.0).vorn, 115.0);
    EXPECT_EQ(at(64.0).utc, 78.0);
    EXPECT_EQ(at(68.0).vorn, 120.0);
    EXPECT_EQ(at(68.0).utc, 83.0);
    EXPECT_EQ(at(70.0).vorn, 122.0);
    EXPECT_EQ(at(70.0).utc, 85.0);
}

TEST_F(ModelTest, WorkedExampleAReadingBehindSlowsTheModelToThreeQuarters) {
    // Delta is 108-110 = -2, worked off at -0.25 over 8 s. The model runs at 0.75 s per second:
    // 113 at 64, 116 at 68, then at the full rate to 118 at 70.
    example_anchor();
    install(reading(108.0), 60.0);
    EXPECT_EQ(_timekeeping.slew_total_sec, -2.0);
    EXPECT_EQ(_timekeeping.slew_end_mono, 68.0);
    EXPECT_EQ(_timekeeping.slew_rate, -0.25);
    EXPECT_EQ(at(60.0).vorn, 110.0);
    EXPECT_EQ(at(64.0).vorn, 113.0);
    EXPECT_EQ(at(68.0).vorn, 116.0);
    EXPECT_EQ(at(70.0).vorn, 118.0);
    // The vorn - UTC difference of the first anchor is carried through.
    EXPECT_EQ(at(68.0).vorn - at(68.0).utc, 37.0);
}

TEST_F(ModelTest, WorkedExampleASmallDifferenceTakesTheOneSecondMinimum) {
    // The model reads 110.5 at 60, so delta is 0.1. That needs 0.4 s at 0.25, but the minimum of
    // one second applies: the slew ends at 61 and its rate equals the total, 0.1 per second. At
    // 60.5 that gives 110.5+0.5+0.05 = 111.05.
    example_anchor();
    _timekeeping.anchor_vorn_epoch = 100.5;  // a model value that the reading's text holds exactly
    install(reading(110.6), 60.0);
    EXPECT_NEAR(_timekeeping.slew_total_sec, 0.1, 1e-6);
    EXPECT_EQ(_timekeeping.slew_end_mono, 61.0);
    EXPECT_EQ(_timekeeping.slew_rate, _timekeeping.slew_total_sec);
    EXPECT_NEAR(at(61.0).vorn, 111.6, 1e-6);
    EXPECT_NEAR(at(60.5).vorn, 111.05, 1e-6);
}

// ---- Slew correction and model at t --------------------------------------------------------

TEST_F(ModelTest, SlewCorrectionIsZeroAtTheStartAndTheWholeTotalFromTheEnd) {
    EXPECT_EQ(slew_correction_unlocked(10.0), 0.0) << "no slew";
    // This slew is 3 s at 0.25, over [10, 22]. At 14 that is (14-10)*0.25 = 1. Before 10 the
    // correction is 0, and from 22 on it is the whole 3.
    _timekeeping.slew_total_sec = 3.0;
    _timekeeping.slew_start_mono = 10.0;
    _timekeeping.slew_end_mono = 22.0;
    _timekeeping.slew_rate = 0.25;
    EXPECT_EQ(slew_correction_unlocked(0.0), 0.0);
    EXPECT_EQ(slew_correction_unlocked(10.0), 0.0);
    EXPECT_EQ(slew_correction_unlocked(14.0), 1.0);
    EXPECT_EQ(slew_correction_unlocked(22.0), 3.0);
    EXPECT_EQ(slew_correction_unlocked(1e9), 3.0);
    // A slew with one end missing corrects nothing.
    _timekeeping.slew_start_mono.reset();
    EXPECT_EQ(slew_correction_unlocked(14.0), 0.0);
    _timekeeping.slew_start_mono = 10.0;
    _timekeeping.slew_end_mono.reset();
    EXPECT_EQ(slew_correction_unlocked(14.0), 0.0);
}

TEST_F(ModelTest, WithoutAnAnchorTheModelGivesNoTimeWhateverTheSlewHolds) {
    // The slew fields are filled in to show that they cannot produce a time alone. Both
    // anchor_vorn_epoch and anchor_mono are needed, and anchor_utc_epoch does not stand in for the
    // vorn anchor.
    _timekeeping.slew_total_sec = 3.0;
    _timekeeping.slew_start_mono = 10.0;
    _timekeeping.slew_end_mono = 22.0;
    _timekeeping.slew_rate = 0.25;
    EXPECT_FALSE(model_epochs_unlocked(15.0).has_value());
    _timekeeping.anchor_vorn_epoch = 100.0;  // no anchor_mono
    EXPECT_FALSE(model_epochs_unlocked(15.0).has_value());
    _timekeeping.anchor_vorn_epoch.reset();
    _timekeeping.anchor_mono = 5.0;
    _timekeeping.anchor_utc_epoch = 50.0;
    EXPECT_FALSE(model_epochs_unlocked(15.0).has_value());
}

TEST_F(ModelTest, AnAnchorWithoutUtcGivesAUtcEqualToTheVornTime) {
    // No anchor_utc_epoch is set, so the UTC side follows the vorn anchor: 100+2 = 102 for both.
    _timekeeping.anchor_vorn_epoch = 100.0;
    _timekeeping.anchor_mono = 5.0;
    EXPECT_EQ(at(7.0).vorn, 102.0);
    EXPECT_EQ(at(7.0).utc, 102.0);
}

TEST_F(ModelTest, TheModelRunsBackwardsBeforeTheAnchor) {
    // At 40, ten seconds before the anchor, the model gives 100-10 = 90 and 63-10 = 53. Nothing
    // clamps t to the anchor.
    example_anchor();
    EXPECT_EQ(at(40.0).vorn, 90.0);
    EXPECT_EQ(at(40.0).utc, 53.0);
}

// ---- Finalizing ---------------------------------------------------------------------------------

TEST_F(ModelTest, FinalizingMovesTheAnchorToTheSlewsEndAndKeepsTheValue) {
    // The reading 112 at 60 sets a +2 slew over [60, 68]. The instants sampled are all at or after
    // its end, so their values must survive finalizing.
    example_anchor();
    install(reading(112.0), 60.0);  // slew over [60, 68]
    const double instants[] = {68.0, 69.5, 75.0, 1000.0};
    ModelEpochs before[4];
    for (int i = 0; i < 4; ++i) before[i] = at(instants[i]);

    maybe_finalize_slew_unlocked(67.999);
    EXPECT_EQ(_timekeeping.slew_end_mono, 68.0) << "a slew still running is left alone";

    // Finalizing at 75 folds the slew in at its end, 68. The anchor becomes 120 and 83, the values
    // at 68, and the model at each sampled instant is unchanged.
    maybe_finalize_slew_unlocked(75.0);
    EXPECT_EQ(_timekeeping.anchor_mono, 68.0) << "the anchor moves to the end, not to t";
    EXPECT_EQ(_timekeeping.anchor_vorn_epoch, 120.0);
    EXPECT_EQ(_timekeeping.anchor_utc_epoch, 83.0);
    testing::expect_no_slew();
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(at(instants[i]).vorn, before[i].vorn) << instants[i];
        EXPECT_EQ(at(instants[i]).utc, before[i].utc) << instants[i];
    }
}

TEST_F(ModelTest, FinalizingExactlyAtTheEndFoldsTheSlew) {
    example_anchor();
    install(reading(112.0), 60.0);
    // Finalizing exactly at the slew's end counts as ended: the slew is cleared and the anchor is
    // 120 at 68.
    maybe_finalize_slew_unlocked(68.0);
    EXPECT_FALSE(_timekeeping.slew_end_mono.has_value());
    EXPECT_EQ(_timekeeping.anchor_mono, 68.0);
    EXPECT_EQ(at(68.0).vorn, 120.0);
}

TEST_F(ModelTest, FinalizingWithoutASlewChangesNothing) {
    example_anchor();
    auto before = model_fields();
    // With no slew, even a time far ahead leaves every model field as it was.
    maybe_finalize_slew_unlocked(1e6);
    EXPECT_EQ(model_fields(), before);
}

// ---- Installing readings
// -------------------------------------------------------------------------

TEST_F(ModelTest, TheFirstReadingAnchorsTheModelAndSetsTheFloor) {
    // Leftover slew fields are cleared by the first anchor.
    _timekeeping.slew_total_sec = 5.0;
    // Leftover slew fields are set before the first reading. An extra array with a non-ASCII
    // string checks that the stored reading and the cache text keep the body whole and in order.
    // The first reading also sets the floor, last_served_epoch, to its own vorn value.
    _timekeeping.slew_start_mono = 1.0;
    _timekeeping.slew_end_mono = 21.0;
    _timekeeping.slew_rate = 0.25;
    Json r = reading(1767225600.25, 1767225563.25);
    r["extra"] = Json::array({1, 2.5, "é"});
    install(r, 42.0);
    EXPECT_EQ(_timekeeping.anchor_vorn_epoch, 1767225600.25);
    EXPECT_EQ(_timekeeping.anchor_utc_epoch, 1767225563.25);
    EXPECT_EQ(_timekeeping.anchor_mono, 42.0);
    EXPECT_EQ(_timekeeping.last_served_epoch, 1767225600.25);
    testing::expect_no_slew();
    EXPECT_EQ(_timekeeping.last_live_vorn_epoch, 1767225600.25);
    EXPECT_EQ(_timekeeping.last_live_utc_epoch, Json(1767225563.25));
    EXPECT_EQ(json_text(testing::stored_reading()), json_text(r))
        << "the whole reading, in its order";
    EXPECT_EQ(_timekeeping.cache->text, json_text(r)) << "its file text, made with it";
}

// A reading in hand at 60 is installed at 60.5, after answers at 60.5 moved the floor on the
// old model: the served time at 60.5 stays where they left it and runs on from there. Anchored
// at its arrival, the model would have stood 0.5 s above the floor at 60.5: a jump.
TEST_F(ModelTest, AReadingInstalledAfterAnswersOnTheOldModelMakesNoJump) {
    example_anchor(0.0);
    // The floor is moved to the old model's value at 60.5, which is 110.5. The test expects the
    // anchor at 60.5, the last ExchangeTiming value, with the served time 110.5 there and 111.5
    // one second later.
    _timekeeping.last_served_epoch = at(60.5).vorn;  // 110.5, served while the reading waited
    std::string error;
    ExchangeTiming timing{60.0, 59.9, std::nullopt, 60.5};
    ASSERT_TRUE(install_reading_unlocked(reading(110.0), timing, &error)) << error;
    EXPECT_EQ(_timekeeping.anchor_mono, 60.5);
    EXPECT_DOUBLE_EQ(served_epochs_unlocked(60.5)->vorn, 110.5) << "no step at the install";
    EXPECT_DOUBLE_EQ(served_epochs_unlocked(61.5)->vorn, 111.5) << "and no step after it";
}

TEST_F(ModelTest, ALaterReadingsUtcReachesOnlyTheLiveValues) {
    // The first reading fixes the vorn - UTC offset at 1000-900 = 100. The second equals the model
    // at 10, and its UTC offset of 5 is only recorded in last_live_utc_epoch. The model keeps 100.
    install(reading(1000.0, 900.0), 0.0);
    install(reading(1010.0, 1005.0), 10.0);  // UTC would say the offset is now 5
    EXPECT_EQ(at(10.0).vorn - at(10.0).utc, 100.0);
    EXPECT_EQ(at(100.0).vorn - at(100.0).utc, 100.0);
    EXPECT_EQ(_timekeeping.last_live_utc_epoch, Json(1005.0));
}

TEST_F(ModelTest, AReadingEqualToTheModelLeavesNoSlew) {
    example_anchor();
    // At 62 the model reads 100+12 = 112, equal to the reading. The anchor simply moves to 112 at
    // 62, with no slew.
    install(reading(112.0), 62.0);  // the model reads 112.0 at 62
    EXPECT_FALSE(_timekeeping.slew_end_mono.has_value());
    EXPECT_EQ(_timekeeping.anchor_vorn_epoch, 112.0);
    EXPECT_EQ(_timekeeping.anchor_mono, 62.0);
}

TEST_F(ModelTest, DifferencesBelowOneNanosecondAreNoneAndAboveStartASlew) {
    example_anchor();
    // A 5e-10 s difference counts as none. A 4e-9 s difference starts a slew, which the one-second
    // minimum stretches to end at 63.
    _timekeeping.anchor_vorn_epoch = 100.0 - 5e-10;
    install(reading(112.0), 62.0);
    EXPECT_FALSE(_timekeeping.slew_end_mono.has_value()) << "5e-10 s is no difference";

    reset_state_unlocked();
    example_anchor();
    _timekeeping.anchor_vorn_epoch = 100.0 - 4e-9;
    install(reading(112.0), 62.0);
    ASSERT_TRUE(_timekeeping.slew_end_mono.has_value()) << "4e-9 s is one";
    EXPECT_EQ(*_timekeeping.slew_end_mono, 63.0) << "no slew is shorter than one second";
    EXPECT_NEAR(_timekeeping.slew_total_sec, 4e-9, 1e-12);
}

// setting is MAX_SLEW_RATE, delta is the reading minus the model at 60, and duration is the
// expected slew length.
struct RateCase {
    double setting;
    double delta;
    double duration;
};

// The duration is |delta| over the rate, with the rate raised to at least 1e-6 and the result at
// least 1 s. At rate 4 a delta of 2 gives 0.5, so 1 s. Rates 0, -0.5 and 1e-7 all become 1e-6, so
// a delta of 1 takes 1e6 s. At 1e-6 a delta of -2 takes 2e6 s.
TEST_F(ModelTest, TheDurationFollowsTheRateRaisedToOneMillionth) {
    const RateCase cases[] = {{0.25, 2.0, 8.0},        {0.25, -2.0, 8.0},        {0.25, 0.1, 1.0},
                              {1.0, 3.0, 3.0},         {4.0, 8.0, 2.0},          {4.0, 2.0, 1.0},
                              {0.0, 1.0, 1'000'000.0}, {-0.5, 1.0, 1'000'000.0}, {1e-7, 1.0, 1e6},
                              {0.000001, -2.0, 2e6}};
    for (const auto& c : cases) {
        reset_state_unlocked();
        settings_.set(&Config::MAX_SLEW_RATE, c.setting);
        example_anchor(0.0);
        install(reading(110.0 + c.delta), 60.0);
        ASSERT_TRUE(_timekeeping.slew_end_mono.has_value());
        EXPECT_NEAR(*_timekeeping.slew_end_mono - 60.0, c.duration, c.duration * 1e-9)
            << "rate " << c.setting << " delta " << c.delta;
        EXPECT_NEAR(_timekeeping.slew_total_sec, c.delta, 1e-9);
        EXPECT_NEAR(_timekeeping.slew_rate, c.delta / c.duration, 1e-9);
    }
}

TEST_F(ModelTest, AtRateZeroOneSecondTakesAMillionSeconds) {
    // Rate 0 is raised to 1e-6, so a delta of 1 runs from 60 to 1,000,060. Halfway, at 500,060,
    // the slew has added 0.5.
    settings_.set(&Config::MAX_SLEW_RATE, 0.0);
    example_anchor(0.0);
    install(reading(111.0), 60.0);
    ASSERT_TRUE(_timekeeping.slew_end_mono.has_value());
    EXPECT_NEAR(*_timekeeping.slew_end_mono, 1'000'060.0, 1e-6);
    EXPECT_NEAR(at(500'060.0).vorn, 110.0 + 500'000.0 + 0.5, 1e-6);
    EXPECT_EQ(at(1'000'060.0).vorn, 110.0 + 1'000'000.0 + 1.0);
}

TEST_F(ModelTest, AReadingReplacesAHalfDoneSlewWithoutMovingTheModelAtArrival) {
    example_anchor();
    // At 64 the first slew has worked off 1 of its 2 s, giving 110+4+1 = 115. That value is kept
    // in the anchor.
    install(reading(112.0), 60.0);  // 2 s over [60, 68]
    ModelEpochs at_arrival = at(64.0);
    ASSERT_EQ(at_arrival.vorn, 115.0);

    // The new delta is 120-115 = 5, which takes 20 s at 0.25 over [64, 84]. The unworked 1 s of
    // the old slew is not carried over. At 84 the model gives 115+20+5 = 140.
    install(reading(120.0), 64.0);
    EXPECT_EQ(at(64.0).vorn, at_arrival.vorn);
    EXPECT_EQ(at(64.0).utc, at_arrival.utc);
    EXPECT_EQ(_timekeeping.anchor_vorn_epoch, 115.0) << "the part worked off is in the anchor";
    EXPECT_EQ(_timekeeping.anchor_mono, 64.0);
    EXPECT_EQ(_timekeeping.slew_total_sec, 5.0) << "the rest is in the new delta";
    EXPECT_EQ(_timekeeping.slew_start_mono, 64.0);
    EXPECT_EQ(_timekeeping.slew_end_mono, 84.0);
    EXPECT_EQ(at(84.0).vorn, 140.0);
}

TEST_F(ModelTest, AReadingAfterAnEndedSlewFinalizesItFirst) {
    example_anchor();
    install(reading(112.0), 60.0);  // ends at 68 with the model at 120
    // The slew that ended at 68 is folded first, so the model reads 120+2 = 122 at 70. The delta
    // is 3, over 12 s, ending at 82.
    install(reading(125.0), 70.0);  // the model reads 122 at 70
    EXPECT_EQ(_timekeeping.anchor_vorn_epoch, 122.0);
    EXPECT_EQ(_timekeeping.slew_total_sec, 3.0);
    EXPECT_EQ(_timekeeping.slew_start_mono, 70.0);
    EXPECT_EQ(_timekeeping.slew_end_mono, 82.0);
}

TEST_F(ModelTest, NegativeSlewsNeverMakeTheModelFallAtRatesUpToOne) {
    // At a slew rate of at most 1 in size, the model runs at 1+slew_rate ≥ 0 per second. Each
    // sample 0.125 s apart, from 55 to 120, must be no lower than the one before, even across the
    // replaced slew.
    for (double rate : {0.25, 0.9, 1.0}) {
        reset_state_unlocked();
        settings_.set(&Config::MAX_SLEW_RATE, rate);
        example_anchor(0.0);
        install(reading(100.0), 60.0);  // 10 s behind the model
        install(reading(105.0), 63.0);  // a second one, replacing the first slew half way
        double previous = at(55.0).vorn;
        for (double t = 55.0; t <= 120.0; t += 0.125) {
            double vorn = at(t).vorn;
            EXPECT_GE(vorn, previous) << "rate " << rate << " t " << t;
            previous = vorn;
        }
    }
}

TEST_F(ModelTest, AboveRateOneANegativeSlewFallsAndTheNextReadingLiftsTheAnchorToTheFloor) {
    settings_.set(&Config::MAX_SLEW_RATE, 4.0);
    // The floor is at 110, the model's value at 60. Delta is 102-110 = -8, over 8/4 = 2 s. The
    // model runs at 1-4 = -3 per second, so at 61 it reads 110+1-4 = 107, and UTC reads 63+11-4 =
    // 70.
    example_anchor(110.0);          // served up to the model's value at 60
    install(reading(102.0), 60.0);  // 8 s behind: -8 over 2 s, the model falls
    EXPECT_EQ(_timekeeping.slew_rate, -4.0);
    EXPECT_LT(at(61.0).vorn, 110.0);
    ASSERT_EQ(at(61.0).vorn, 107.0);
    ASSERT_EQ(at(61.0).utc, 70.0);

    // The model's 107 is below the floor of 110, so the anchor is lifted by 3, to 110, and UTC to
    // 73. The delta becomes 104-110 = -6, which takes 1.5 s at rate 4 and ends at 62.5.
    install(reading(104.0), 61.0);
    EXPECT_EQ(_timekeeping.anchor_vorn_epoch, 110.0) << "lifted to last_served_epoch";
    EXPECT_EQ(_timekeeping.anchor_utc_epoch, 73.0) << "UTC lifted by the same shift";
    EXPECT_EQ(_timekeeping.anchor_mono, 61.0);
    EXPECT_EQ(_timekeeping.slew_total_sec, -6.0);
    EXPECT_EQ(_timekeeping.slew_end_mono, 62.5);
    EXPECT_EQ(_timekeeping.last_served_epoch, 110.0);
}

TEST_F(ModelTest, AReadingTakenBeforeTheAnchorIsEvaluatedUnclampedAndLiftedToTheFloor) {
    // Both rates must give the same anchor and delta. Only the slew's end would differ, and it is
    // not checked.
    for (double rate : {0.25, 4.0}) {
        reset_state_unlocked();
        settings_.set(&Config::MAX_SLEW_RATE, rate);
        _timekeeping.anchor_vorn_epoch = 200.0;
        _timekeeping.anchor_utc_epoch = 150.0;
        _timekeeping.anchor_mono = 50.0;
        _timekeeping.last_served_epoch = 200.0;
        // At 49 the model gives 200-1 = 199 and UTC 149. Both are lifted by 1 to reach the floor
        // of 200, leaving a delta of 201-200 = 1 that starts at 49.
        install(reading(201.0), 49.0);  // the model reads 199 at 49, below the floor
        EXPECT_EQ(_timekeeping.anchor_mono, 49.0) << "t is not clamped";
        EXPECT_EQ(_timekeeping.anchor_vorn_epoch, 200.0);
        EXPECT_EQ(_timekeeping.anchor_utc_epoch, 150.0);
        EXPECT_EQ(_timekeeping.slew_total_sec, 1.0);
        EXPECT_EQ(_timekeeping.slew_start_mono, 49.0);
    }
}

TEST_F(ModelTest, AReadingBeforeTheAnchorAboveTheFloorIsNotLifted) {
    _timekeeping.anchor_vorn_epoch = 200.0;
    _timekeeping.anchor_mono = 50.0;
    _timekeeping.last_served_epoch = 150.0;
    // At 48 the model gives 198, above the floor of 150, so no lift applies. The anchor is 198 and
    // the delta is 201-198 = 3.
    install(reading(201.0), 48.0);
    EXPECT_EQ(_timekeeping.anchor_vorn_epoch, 198.0);
    EXPECT_EQ(_timekeeping.anchor_mono, 48.0);
    EXPECT_EQ(_timekeeping.slew_total_sec, 3.0);
}

TEST_F(ModelTest, EmptyUtcTimeFallsBackToVornTime) {
    // Each of these values as utc_time makes the UTC anchor and last_live_utc_epoch equal the vorn
    // time. The stored reading still keeps the value exactly as sent.
    const Json empties[] = {"", nullptr, 0, 0.0, false, Json::array(), Json::object()};
    for (const auto& empty : empties) {
        reset_state_unlocked();
        Json r = reading(1767225600.5);
        r["utc_time"] = empty;
        install(r, 10.0);
        EXPECT_EQ(_timekeeping.anchor_utc_epoch, 1767225600.5) << json_text(empty);
        EXPECT_EQ(_timekeeping.last_live_utc_epoch, Json(1767225600.5)) << json_text(empty);
        EXPECT_EQ(json_text(testing::stored_reading()["utc_time"]), json_text(empty))
            << "stored unchanged";
    }
    // No utc_time member at all.
    reset_state_unlocked();
    install(reading(1767225600.5), 10.0);
    EXPECT_EQ(_timekeeping.anchor_utc_epoch, 1767225600.5);
}

TEST_F(ModelTest, AnUnusableReadingFailsAndChangesNothing) {
    // with replaces one member of an otherwise valid reading, so each bad case differs from a good
    // body in one place.
    auto with = [](const char* key, Json value) {
        Json r = reading(1767225600.5, 1767225563.5);
        r[key] = std::move(value);
        return r;
    };
    Json no_vorn = reading(1767225600.5);
    no_vorn.erase("vorn_time");
    // The list covers bodies that are not objects, a missing or mistyped vorn_time, dates that
    // cannot exist, and offsets that carry an instant past 9999 or before 0001 in UTC.
    const Json bad[] = {
        nullptr,
        Json::array({reading(1767225600.5)}),
        "2026-01-01T00:00:00Z",
        1767225600.5,
        true,
        Json::object(),
        no_vorn,
        with("vorn_time", nullptr),
        with("vorn_time", ""),
        with("vorn_time", 1767225600.5),
        with("vorn_time", Json::array({"2026-01-01T00:00:00Z"})),
        with("vorn_time", "garbage"),
        with("vorn_time", "2026-02-30T00:00:00Z"),
        with("utc_time", "garbage"),
        with("utc_time", "2026-01-01T24:00:00Z"),
        with("utc_time", 1767225600.5),
        with("utc_time", true),
        with("utc_time", Json::array({1})),
        with("utc_time", Json::object({{"a", 1}})),
        // Instants outside the years 0001 to 9999 in UTC, though their own dates are not.
        with("vorn_time", "9999-12-31T23:59:59-23:59"),
        with("utc_time", "0001-01-01T00:00:00+00:01"),
    };
    // Once without an anchor, once in the middle of a slew.
    for (int round = 0; round < 2; ++round) {
        // Round 0 runs with no anchor. Round 1 installs a +2 slew over [60, 68], so the bad
        // readings at 64 arrive mid-slew.
        reset_state_unlocked();
        if (round == 1) {
            example_anchor();
            install(reading(112.0, 75.0), 60.0);
        }
        auto before = model_fields();
        for (const auto& r : bad) {
            std::string error;
            // Each refusal must return false, give a non-empty error, and leave every model field
            // as it was before the bad reading.
            EXPECT_FALSE(testing::install_at_unlocked(r, 64.0, &error)) << json_text(r);
            EXPECT_FALSE(error.empty()) << json_text(r);
            EXPECT_EQ(model_fields(), before) << json_text(r);
        }
    }
}

// ---- Readings too large for the cache file ----------------------------------------------------

TEST_F(ModelTest, AReadingWhoseFileTextWouldOutgrowTheCacheFileIsRefused) {
    // The anchor is set so the test can show it is untouched when the oversized reading is
    // refused.
    example_anchor();
    // Every 1e15 of the body is written 1000000000000000.0: a body that fits the upstream cap
    // can outgrow what a start-up reads back.
    Json big = reading(112.0);
    big["numbers"] = Json::array();
    // The array length comes from kMaxReadingTextBytes, so the refusal follows the cache limit and
    // not a fixed count.
    for (size_t i = 0; i < kMaxReadingTextBytes / 20 + 1; ++i) big["numbers"].push_back(1e15);
    std::string error;
    EXPECT_FALSE(testing::install_at_unlocked(big, 60.0, &error));
    EXPECT_NE(error.find("larger than"), std::string::npos) << error;
    // The anchor still reads 100 and nothing is stored, so a refusal for size installs no part of
    // the reading.
    EXPECT_EQ(*_timekeeping.anchor_vorn_epoch, 100.0) << "nothing changed";
    EXPECT_TRUE(testing::stored_reading().is_null());

    // The same body with a single number is accepted. Size alone caused the earlier refusal.
    big["numbers"] = Json::array({1e15});
    EXPECT_TRUE(testing::install_at_unlocked(big, 60.0, &error)) << error;
}

}  // namespace
}  // namespace vornd
