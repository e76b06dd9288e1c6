// Grading, the monthly roll and counting of upstream requests.
#include "vornd/quota/quota.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "tests/testing/fixture.h"
#include "vornd/frame/detail.h"

namespace vornd {
namespace {

using testing::utc_micros;

// ---- Grading ---------------------------------------------------------------------------------

struct GradeCase {
    int64_t limit;
    int64_t used;
    std::string_view status;
};

TEST(QuotaStatusFor, GradesTheCountAgainstTheLimit) {
    const GradeCase cases[] = {
        {100, 0, "ok"},
        {100, 79, "ok"},
        {100, 80, "warning"},
        {100, 94, "warning"},
        {100, 95, "critical"},
        {100, 99, "critical"},
        {100, 100, "exhausted"},
        {100, 250, "exhausted"},
        {100, -5, "ok"},
        {10, 7, "ok"},
        {10, 8, "warning"},
        {10, 9, "critical"},
        {10, 10, "exhausted"},
        {4, 0, "ok"},
        {4, 2, "ok"},
        {4, 3, "critical"},
        {4, 4, "exhausted"},
        {1, -1, "ok"},
        {1, 0, "critical"},
        {1, 1, "exhausted"},
        {0, 0, "unlimited"},
        {0, 1000, "unlimited"},
        {-1, 0, "unlimited"},
        {-100, 500, "unlimited"},
        {std::numeric_limits<int64_t>::min(), 0, "unlimited"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(quota_status_for(c.used, c.limit), c.status)
            << "limit " << c.limit << ", used " << c.used;
    }
}

TEST(QuotaStatusFor, LimitsTwoToFiveHaveNoWarningBand) {
    for (int64_t limit = 2; limit <= 5; ++limit) {
        SCOPED_TRACE("limit " + std::to_string(limit));
        for (int64_t used = 0; used < limit - 1; ++used)
            EXPECT_EQ(quota_status_for(used, limit), "ok");
        EXPECT_EQ(quota_status_for(limit - 1, limit), "critical");
        EXPECT_EQ(quota_status_for(limit, limit), "exhausted");
    }
}

// The thresholds come from double products, which must agree with exact integer arithmetic for
// every limit up to ten million (a float product or a rounded one drifts well before that).
TEST(QuotaStatusFor, ThresholdsMatchIntegerArithmeticUpToTenMillion) {
    int mismatches = 0;
    for (int64_t limit = 1; limit <= 10'000'000 && mismatches < 5; ++limit) {
        int64_t critical_from = 95 * limit / 100;
        int64_t warning_from = 4 * limit / 5;
        bool ok = quota_status_for(critical_from, limit) == "critical" &&
                  quota_status_for(critical_from - 1, limit) ==
                      (critical_from - 1 >= warning_from ? "warning" : "ok") &&
                  quota_status_for(warning_from, limit) ==
                      (warning_from >= critical_from ? "critical" : "warning") &&
                  quota_status_for(warning_from - 1, limit) == "ok";
        if (!ok) {
            ++mismatches;
            ADD_FAILURE() << "limit " << limit << ": critical from " << critical_from
                          << ", warning from " << warning_from;
        }
    }
}

TEST(QuotaStatusFor, LargestLimitStillGrades) {
    const int64_t max = std::numeric_limits<int64_t>::max();
    EXPECT_EQ(quota_status_for(0, max), "ok");
    EXPECT_EQ(quota_status_for(max - 1, max), "critical");
    EXPECT_EQ(quota_status_for(max, max), "exhausted");
}

// ---- State operations ------------------------------------------------------------------------

class QuotaStateTest : public ::testing::Test {
  protected:
    void SetUp() override {
        settings_.set(&Config::REQUESTS_LIMIT, 100);
        reset_state_unlocked();
    }
    void TearDown() override { reset_state_unlocked(); }

    // Puts a count of the given month in place, graded as exhausted so that a roll shows.
    void seed_period(const std::string& period, int64_t used) {
        _state.usage_period_start = period;
        _state.requests_used = used;
        _state.quota_status = "exhausted";
        _state.quota_exhausted = true;
    }

    void expect_fresh_period(const std::string& period) {
        EXPECT_EQ(_state.usage_period_start, period);
        EXPECT_EQ(_state.requests_used, 0);
        EXPECT_EQ(_state.quota_status, "ok");
        EXPECT_FALSE(_state.quota_exhausted);
    }

    testing::ConfigOverride settings_;
    testing::FakeClock clock_{1000.0, utc_micros(2026, 3, 15, 12)};
    // Every operation under test needs _lock; the test holds it throughout.
    std::lock_guard<std::recursive_mutex> guard_{_lock};
};

TEST(RequestsLimitJson, NullUnlessAboveZero) {
    testing::ConfigOverride settings;
    settings.set(&Config::REQUESTS_LIMIT, 7);
    EXPECT_EQ(json_text(requests_limit_json()), "7");
    settings.set(&Config::REQUESTS_LIMIT, 0);
    EXPECT_TRUE(requests_limit_json().is_null());
    settings.set(&Config::REQUESTS_LIMIT, -3);
    EXPECT_TRUE(requests_limit_json().is_null());
}

TEST_F(QuotaStateTest, RollStartsTheCurrentMonthFromAbsent) {
    maybe_roll_usage_period_unlocked();
    expect_fresh_period("2026-03-01T00:00:00+00:00");
}

TEST_F(QuotaStateTest, RollKeepsTheCountWithinTheMonth) {
    seed_period("2026-03-01T00:00:00+00:00", 42);
    maybe_roll_usage_period_unlocked();
    EXPECT_EQ(_state.requests_used, 42);
    EXPECT_EQ(_state.quota_status, "exhausted");
    EXPECT_TRUE(_state.quota_exhausted);
}

TEST_F(QuotaStateTest, RollComparesTheExactText) {
    for (const char* other : {"2026-03-01T00:00:00Z", "2026-03-01T00:00:00.000000+00:00",
                              "2026-03-01", " 2026-03-01T00:00:00+00:00", ""}) {
        SCOPED_TRACE(other);
        seed_period(other, 42);
        maybe_roll_usage_period_unlocked();
        expect_fresh_period("2026-03-01T00:00:00+00:00");
    }
}

TEST_F(QuotaStateTest, MonthTurnsOverAfterItsLastMicrosecond) {
    set_fake_clock(1000.0, utc_micros(2026, 1, 31, 23, 59, 59, 999'999));
    seed_period("2026-01-01T00:00:00+00:00", 42);
    maybe_roll_usage_period_unlocked();
    EXPECT_EQ(_state.requests_used, 42);

    set_fake_clock(1000.000001, utc_micros(2026, 2, 1));
    maybe_roll_usage_period_unlocked();
    expect_fresh_period("2026-02-01T00:00:00+00:00");
}

TEST_F(QuotaStateTest, YearTurnsOver) {
    set_fake_clock(1000.0, utc_micros(2026, 12, 31, 23, 59, 59, 999'999));
    maybe_roll_usage_period_unlocked();
    EXPECT_EQ(_state.usage_period_start, "2026-12-01T00:00:00+00:00");
    set_fake_clock(1001.0, utc_micros(2027, 1, 1));
    maybe_roll_usage_period_unlocked();
    EXPECT_EQ(_state.usage_period_start, "2027-01-01T00:00:00+00:00");
}

TEST_F(QuotaStateTest, ClockSetBackIntoThePreviousMonthKeepsTheLaterPeriod) {
    seed_period("2026-03-01T00:00:00+00:00", 42);
    maybe_roll_usage_period_unlocked();  // the clock is in March: the period is confirmed
    set_fake_clock(1001.0, utc_micros(2026, 2, 27, 8));
    maybe_roll_usage_period_unlocked();
    EXPECT_EQ(_state.usage_period_start, "2026-03-01T00:00:00+00:00");
    EXPECT_EQ(_state.requests_used, 42);
    EXPECT_TRUE(_state.quota_exhausted);

    // A period the clock has never been in (another form, or a later month read from a file)
    // still rolls, also backwards.
    for (const char* other : {"2026-03-01T00:00:00Z", "2026-13-01T00:00:00+00:00",
                              "2026-04-01T00:00:00+00:00", "garbage"}) {
        SCOPED_TRACE(other);
        seed_period(other, 42);
        maybe_roll_usage_period_unlocked();
        expect_fresh_period("2026-02-01T00:00:00+00:00");
    }
}

// The refresher's cycle: roll, grade, and count a request unless the quota is used up.
bool refresher_cycle() {
    maybe_roll_usage_period_unlocked();
    recompute_quota_status_unlocked();
    if (_state.quota_exhausted) return false;
    mark_request_used_unlocked();
    return true;
}

TEST_F(QuotaStateTest, AClockSteppedBackAndForthAcrossNewYearCountsJanuaryOnce) {
    settings_.set(&Config::REQUESTS_LIMIT, 3);
    set_fake_clock(1000.0, utc_micros(2026, 12, 31, 23, 50));
    while (refresher_cycle()) {
    }
    EXPECT_EQ(_state.usage_period_start, "2026-12-01T00:00:00+00:00");
    EXPECT_EQ(_state.requests_used, 3);

    int sent_in_january = 0;
    const int64_t steps[] = {utc_micros(2027, 1, 1, 0, 5), utc_micros(2026, 12, 31, 23, 55),
                             utc_micros(2027, 1, 1, 0, 10), utc_micros(2026, 12, 31, 23, 59),
                             utc_micros(2027, 1, 1, 0, 15)};
    double mono = 1000.0;
    for (int64_t wall : steps) {
        set_fake_clock(mono += 60.0, wall);
        for (int cycle = 0; cycle < 10; ++cycle) sent_in_january += refresher_cycle() ? 1 : 0;
    }
    EXPECT_EQ(sent_in_january, 3) << "January counted from 0 once, never reset";
    EXPECT_EQ(_state.usage_period_start, "2027-01-01T00:00:00+00:00");
    EXPECT_EQ(_state.requests_used, 3);
    EXPECT_EQ(_state.quota_status, "exhausted");
}

TEST_F(QuotaStateTest, RollIgnoresTheLimitUntilTheNextRecompute) {
    settings_.set(&Config::REQUESTS_LIMIT, 0);
    seed_period("2026-02-01T00:00:00+00:00", 5);
    _state.quota_status = "unlimited";
    _state.quota_exhausted = false;
    maybe_roll_usage_period_unlocked();
    EXPECT_EQ(_state.quota_status, "ok");
    recompute_quota_status_unlocked();
    EXPECT_EQ(_state.quota_status, "unlimited");
    EXPECT_FALSE(_state.quota_exhausted);
}

TEST_F(QuotaStateTest, RecomputeWritesStatusAndFlagTogether) {
    seed_period("2026-03-01T00:00:00+00:00", 3);  // marked exhausted, but 3 of 100 is ok
    recompute_quota_status_unlocked();
    EXPECT_EQ(_state.quota_status, "ok");
    EXPECT_FALSE(_state.quota_exhausted);

    _state.requests_used = 100;
    recompute_quota_status_unlocked();
    EXPECT_EQ(_state.quota_status, "exhausted");
    EXPECT_TRUE(_state.quota_exhausted);

    settings_.set(&Config::REQUESTS_LIMIT, 0);
    recompute_quota_status_unlocked();
    EXPECT_EQ(_state.quota_status, "unlimited");
    EXPECT_FALSE(_state.quota_exhausted);
}

TEST_F(QuotaStateTest, CountingWalksThroughTheGradesOfLimitFour) {
    settings_.set(&Config::REQUESTS_LIMIT, 4);
    const char* expected[] = {"ok", "ok", "critical", "exhausted", "exhausted"};
    for (int i = 0; i < 5; ++i) {
        mark_request_used_unlocked();
        EXPECT_EQ(_state.requests_used, i + 1);
        EXPECT_EQ(_state.quota_status, expected[i]) << "after " << i + 1 << " requests";
        EXPECT_EQ(_state.quota_exhausted, i + 1 >= 4);
    }
    EXPECT_EQ(_state.usage_period_start, "2026-03-01T00:00:00+00:00");
}

TEST_F(QuotaStateTest, CountingInANewMonthStartsFromZero) {
    settings_.set(&Config::REQUESTS_LIMIT, 4);
    seed_period("2026-02-01T00:00:00+00:00", 4);
    mark_request_used_unlocked();
    EXPECT_EQ(_state.usage_period_start, "2026-03-01T00:00:00+00:00");
    EXPECT_EQ(_state.requests_used, 1);
    EXPECT_EQ(_state.quota_status, "ok");
    EXPECT_FALSE(_state.quota_exhausted);
}

TEST_F(QuotaStateTest, CountingGoesOnFromANegativeCount) {
    seed_period("2026-03-01T00:00:00+00:00", -5);
    mark_request_used_unlocked();
    EXPECT_EQ(_state.requests_used, -4);
    EXPECT_EQ(_state.quota_status, "ok");
}

TEST_F(QuotaStateTest, CountingStopsAtTheLargestCount) {
    const int64_t max = std::numeric_limits<int64_t>::max();
    seed_period("2026-03-01T00:00:00+00:00", max);
    mark_request_used_unlocked();
    EXPECT_EQ(_state.requests_used, max);
    EXPECT_EQ(_state.quota_status, "exhausted");
}

}  // namespace
}  // namespace vornd
