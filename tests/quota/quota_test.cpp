// Grading, the monthly roll and counting of upstream requests.
#include "vornd/quota/quota.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tests/testing/fixture.h"
#include "vornd/frame/detail.h"
#include "vornd/timekeeping/detail.h"
#include "vornd/timekeeping/timekeeping.h"

namespace vornd {
namespace {

using testing::utc_micros;

// ---- Grading ---------------------------------------------------------------------------------

struct GradeCase {
    // A limit of zero or below means unlimited.
    int64_t limit;
    int64_t used;
    // The expected grade name.
    std::string_view status;
};

// With limit 100, warning starts at 80, critical at 95 and exhausted at the limit or above. A
// negative count grades ok. For small limits the bands collapse: limit 4 has warning and critical
// both from 3, so 3 is critical, and limit 1 is already critical at 0 because 95*1/100 is 0.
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
        EXPECT_EQ(grade_name(quota_grade_for(c.used, c.limit)), c.status)
            << "limit " << c.limit << ", used " << c.used;
    }
}

// For limits 2 to 5, 4*limit/5 and 95*limit/100 both equal limit-1. Limit 5 gives 4 and 4, and
// limit 2 gives 1 and 1. Critical then covers the warning band.
TEST(QuotaStatusFor, LimitsTwoToFiveHaveNoWarningBand) {
    for (int64_t limit = 2; limit <= 5; ++limit) {
        SCOPED_TRACE("limit " + std::to_string(limit));
        for (int64_t used = 0; used < limit - 1; ++used)
            EXPECT_EQ(grade_name(quota_grade_for(used, limit)), "ok");
        EXPECT_EQ(grade_name(quota_grade_for(limit - 1, limit)), "critical");
        EXPECT_EQ(grade_name(quota_grade_for(limit, limit)), "exhausted");
    }
}

// The thresholds come from double products, which must agree with exact integer arithmetic for
// every limit up to ten million (a float product or a rounded one drifts well before that).
TEST(QuotaStatusFor, ThresholdsMatchIntegerArithmeticUpToTenMillion) {
    // The loop stops after five mismatches, so a systematic error does not report ten million
    // failures.
    int mismatches = 0;
    for (int64_t limit = 1; limit <= 10'000'000 && mismatches < 5; ++limit) {
        // The integer floor of 95 percent: limit 7 gives 665/100 = 6, and warning_from gives 28/5
        // = 5.
        int64_t critical_from = 95 * limit / 100;
        int64_t warning_from = 4 * limit / 5;
        // Checks each threshold and the value just below it. The value under critical is warning
        // or ok, depending on where warning starts. The warning threshold grades critical when
        // both thresholds coincide.
        bool ok = grade_name(quota_grade_for(critical_from, limit)) == "critical" &&
                  grade_name(quota_grade_for(critical_from - 1, limit)) ==
                      (critical_from - 1 >= warning_from ? "warning" : "ok") &&
                  grade_name(quota_grade_for(warning_from, limit)) ==
                      (warning_from >= critical_from ? "critical" : "warning") &&
                  grade_name(quota_grade_for(warning_from - 1, limit)) == "ok";
        if (!ok) {
            ++mismatches;
            ADD_FAILURE() << "limit " << limit << ": critical from " << critical_from
                          << ", warning from " << warning_from;
        }
    }
}

TEST(QuotaStatusFor, LargestLimitStillGrades) {
    // 95*max would overflow int64, yet the grades still come out ok, critical and exhausted.
    const int64_t max = std::numeric_limits<int64_t>::max();
    EXPECT_EQ(grade_name(quota_grade_for(0, max)), "ok");
    EXPECT_EQ(grade_name(quota_grade_for(max - 1, max)), "critical");
    EXPECT_EQ(grade_name(quota_grade_for(max, max)), "exhausted");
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
        // Sets the fixture state directly, bypassing the roll and the count.
        _quota.usage_period_start = period;
        _quota.requests_used = used;
        // A roll that starts a fresh month must show ok, so the seeded grade is one no fresh month
        // has.
        _quota.quota_grade = QuotaGrade::exhausted;
    }

    void expect_fresh_period(const std::string& period) {
        EXPECT_EQ(_quota.usage_period_start, period);
        EXPECT_EQ(_quota.requests_used, 0);
        EXPECT_EQ(grade_name(_quota.quota_grade), "ok");
        EXPECT_FALSE(quota_exhausted_unlocked());
    }

    testing::ConfigOverride settings_;
    // Mid-March 2026 at 12:00, so the current period is "2026-03-01T00:00:00+00:00".
    testing::FakeClock clock_{1000.0, utc_micros(2026, 3, 15, 12)};
    // Every operation under test needs _lock; the test holds it throughout.
    std::lock_guard<std::recursive_mutex> guard_{_lock};
};

// A positive limit is a JSON number; zero and negatives become null.
TEST(RequestsLimitJson, NullUnlessAboveZero) {
    testing::ConfigOverride settings;
    settings.set(&Config::REQUESTS_LIMIT, 7);
    EXPECT_EQ(json_text(requests_limit_json()), "7");
    settings.set(&Config::REQUESTS_LIMIT, 0);
    EXPECT_TRUE(requests_limit_json().is_null());
    settings.set(&Config::REQUESTS_LIMIT, -3);
    EXPECT_TRUE(requests_limit_json().is_null());
}

TEST(MonthStartText, NextMonthAndOwnForm) {
    // December rolls into January of the next year.
    EXPECT_EQ(month_start_after("2026-12-01T00:00:00+00:00"), "2027-01-01T00:00:00+00:00");
    EXPECT_EQ(month_start_after("2026-03-01T00:00:00+00:00"), "2026-04-01T00:00:00+00:00");
    // Text that can't be read gives an empty string.
    EXPECT_EQ(month_start_after("garbage"), "");
    EXPECT_TRUE(is_month_start_text("2026-12-01T00:00:00+00:00"));
    EXPECT_TRUE(is_month_start_text("0001-01-01T00:00:00+00:00"));
    // Only the exact form is accepted: a four-digit year, month 01 to 12, day 01, midnight and
    // "+00:00". A "Z" offset, a sign, a space or a one-digit month all fail.
    for (const char* other :
         {"2026-12-01T00:00:00Z", "2026-13-01T00:00:00+00:00", "2026-00-01T00:00:00+00:00",
          "2026-12-02T00:00:00+00:00", "-001-12-01T00:00:00+00:00", "+026-12-01T00:00:00+00:00",
          " 2026-12-01T00:00:00+00:00", "2026-12-01T00:00:00+00:00 ", "2026-1-01T00:00:00+00:00",
          ""}) {
        EXPECT_FALSE(is_month_start_text(other)) << other;
    }
}

TEST_F(QuotaStateTest, RollStartsTheCurrentMonthFromAbsent) {
    // With no period in place, the roll starts the clock's month from 0.
    maybe_roll_usage_period_unlocked();
    expect_fresh_period("2026-03-01T00:00:00+00:00");
}

TEST_F(QuotaStateTest, RollKeepsTheCountWithinTheMonth) {
    seed_period("2026-03-01T00:00:00+00:00", 42);
    // Within the same month the roll leaves both count and grade alone; it does not regrade.
    maybe_roll_usage_period_unlocked();
    EXPECT_EQ(_quota.requests_used, 42);
    EXPECT_EQ(grade_name(_quota.quota_grade), "exhausted");
    EXPECT_TRUE(quota_exhausted_unlocked());
}

// Each of these texts differs from the clock's period text, even when it names the same instant,
// so each starts a fresh period.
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
    // The month's last microsecond still belongs to January.
    set_fake_clock(1000.0, utc_micros(2026, 1, 31, 23, 59, 59, 999'999));
    seed_period("2026-01-01T00:00:00+00:00", 42);
    maybe_roll_usage_period_unlocked();
    EXPECT_EQ(_quota.requests_used, 42);

    // One microsecond later on both clocks, February begins.
    set_fake_clock(1000.000001, utc_micros(2026, 2, 1));
    maybe_roll_usage_period_unlocked();
    expect_fresh_period("2026-02-01T00:00:00+00:00");
}

TEST_F(QuotaStateTest, YearTurnsOver) {
    set_fake_clock(1000.0, utc_micros(2026, 12, 31, 23, 59, 59, 999'999));
    maybe_roll_usage_period_unlocked();
    EXPECT_EQ(_quota.usage_period_start, "2026-12-01T00:00:00+00:00");
    set_fake_clock(1001.0, utc_micros(2027, 1, 1));
    maybe_roll_usage_period_unlocked();
    EXPECT_EQ(_quota.usage_period_start, "2027-01-01T00:00:00+00:00");
}

// The clock goes from March back into February. March's count of 85 is set aside and February
// starts from 0. Going forward again restores 85, which grades warning (between 80 and 95 of 100).
// Going back again restores February's 1.
TEST_F(QuotaStateTest, ClockSetBackAndForwardAgainResumesEachMonthsCount) {
    seed_period("2026-03-01T00:00:00+00:00", 85);
    set_fake_clock(1001.0, utc_micros(2026, 2, 27, 8));
    maybe_roll_usage_period_unlocked();
    expect_fresh_period("2026-02-01T00:00:00+00:00");  // never counted in: a new period
    mark_request_used_unlocked();

    set_fake_clock(1002.0, utc_micros(2026, 3, 15, 12));
    maybe_roll_usage_period_unlocked();
    EXPECT_EQ(_quota.usage_period_start, "2026-03-01T00:00:00+00:00");
    EXPECT_EQ(_quota.requests_used, 85);
    EXPECT_EQ(grade_name(_quota.quota_grade), "warning") << "a resumed month is graded at once";

    set_fake_clock(1003.0, utc_micros(2026, 2, 27, 8));
    maybe_roll_usage_period_unlocked();
    EXPECT_EQ(_quota.usage_period_start, "2026-02-01T00:00:00+00:00");
    EXPECT_EQ(_quota.requests_used, 1);
    EXPECT_EQ(grade_name(_quota.quota_grade), "ok");

    // A period of another text is no month the daemon counted in: it is not kept.
    for (const char* other : {"2026-03-01T00:00:00Z", "2026-13-01T00:00:00+00:00", "garbage"}) {
        SCOPED_TRACE(other);
        // Cleared so that only this iteration's roll could add a remembered month.
        _quota.other_months.clear();
        seed_period(other, 42);
        // A seeded period that is not a month-start text is dropped, not remembered.
        maybe_roll_usage_period_unlocked();
        expect_fresh_period("2026-02-01T00:00:00+00:00");
        EXPECT_TRUE(_quota.other_months.empty());
    }
}

// The refresher's cycle: roll, grade, and count a request unless the quota is used up.
bool refresher_cycle() {
    // Rolling comes first, so the grade and the count belong to the clock's month. Returns whether
    // a request was counted.
    maybe_roll_usage_period_unlocked();
    recompute_quota_status_unlocked();
    if (quota_exhausted_unlocked()) return false;
    mark_request_used_unlocked();
    return true;
}

// A wall clock that steps into another month and back: each request counts in the month the
// clock shows when it goes out, each month resumes its own count, and none is held up by
// another's. Each step is a wall-clock instant and the refresher cycles run there (two a
// second: a client waking the refresher at once).
struct ClockStepCase {
    const char* name;
    int64_t limit;
    int64_t march_before;                        // March 2026's count when the run starts
    std::vector<std::pair<int64_t, int>> steps;  // wall-clock instant, cycles run there
    std::map<std::string, int> sent;             // requests expected per "YYYY-MM"
};

// Builds crossings+1 steps of two cycles each, shifted by i seconds. Even i falls 30 s before the
// new year and odd i 10 s after it, so 12 crossings give seven December steps and six January
// ones.
std::vector<std::pair<int64_t, int>> back_and_forth_across_new_year(int crossings) {
    std::vector<std::pair<int64_t, int>> steps;
    for (int i = 0; i <= crossings; ++i)
        steps.push_back({i % 2 == 0 ? utc_micros(2026, 12, 31, 23, 59, 30) + i * 1'000'000
                                    : utc_micros(2027, 1, 1, 0, 0, 10) + i * 1'000'000,
                         2});
    return steps;
}

TEST_F(QuotaStateTest, EachRequestCountsInTheMonthOfTheClock) {
    // The first case has limit 10 and March at 5: two cycles bring March to 7 and April gets 2.
    // Back in March only 3 of 4 cycles go out, so March reaches 10. The second case has limit 3:
    // March goes 1 to 2, 2036 takes 3 of its 5, and March takes 1 of its 3.
    const ClockStepCase cases[] = {
        {"a second in the next month",
         10,
         5,
         {{utc_micros(2026, 3, 15, 12), 2},
          {utc_micros(2026, 4, 15, 12), 2},
          {utc_micros(2026, 3, 15, 12, 0, 1), 4}},
         {{"2026-03", 5}, {"2026-04", 2}}},
        {"ten years ahead for 2.5 s",
         3,
         1,
         {{utc_micros(2026, 3, 15, 12), 1},
          {utc_micros(2036, 3, 15, 12), 5},
          {utc_micros(2026, 3, 15, 12, 0, 1), 3}},
         {{"2026-03", 2}, {"2036-03", 3}}},
        {"back and forth twelve times across new year",
         3,
         0,
         back_and_forth_across_new_year(12),
         {{"2026-12", 3}, {"2027-01", 3}}},
    };
    for (const ClockStepCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from empty state, then seeds March.
        reset_state_unlocked();
        settings_.set(&Config::REQUESTS_LIMIT, c.limit);
        set_fake_clock(1000.0, utc_micros(2026, 3, 15, 12));
        seed_period("2026-03-01T00:00:00+00:00", c.march_before);

        std::map<std::string, int> sent;
        // The monotonic time rises 0.5 s per cycle while the wall clock jumps between steps.
        // Within a step the wall clock also rises 0.5 s per cycle.
        double mono = 1000.0;
        for (auto [wall, cycles] : c.steps) {
            for (int cycle = 0; cycle < cycles; ++cycle) {
                set_fake_clock(mono += 0.5, wall + cycle * 500'000);
                // substr(0, 7) keeps "YYYY-MM" of the clock's period.
                if (refresher_cycle()) ++sent[current_period_start_iso().substr(0, 7)];
                // After every cycle the held period is the clock's month.
                EXPECT_EQ(_quota.usage_period_start, current_period_start_iso());
            }
        }
        EXPECT_EQ(sent, c.sent);

        // Every month's count, the clock's and the remembered ones, is what was sent in it.
        std::map<std::string, int64_t> counts{
            {_quota.usage_period_start->substr(0, 7), _quota.requests_used}};
        for (const MonthCount& other : _quota.other_months)
            counts[other.period_start.substr(0, 7)] = other.requests_used;
        for (auto [month, requests] : c.sent) {
            // Only March had a count before the run.
            int64_t before = month == "2026-03" ? c.march_before : 0;
            EXPECT_EQ(counts[month], before + requests) << month;
            // No month goes over the limit however the clock steps.
            EXPECT_LE(counts[month], c.limit) << month;
        }
    }
}

// A hostile clock that visits many months keeps a few counts only: the months most recently
// left, and the latest month of all, whose count a clock that was behind comes back to.
TEST_F(QuotaStateTest, RememberedMonthsStayFewAndKeepTheLatest) {
    // A limit of 1000 is never reached here, so every count goes in.
    settings_.set(&Config::REQUESTS_LIMIT, 1000);
    double mono = 1000.0;
    auto count_in = [&](int year, unsigned month, int requests) {
        set_fake_clock(mono += 1.0, utc_micros(year, month, 10));
        maybe_roll_usage_period_unlocked();
        for (int i = 0; i < requests; ++i) mark_request_used_unlocked();
    };
    count_in(2026, 3, 7);
    count_in(2099, 12, 9);  // the latest month of all
    // Two hundred months from January 2030 to August 2046, each with one request. The last i is
    // 199, which gives year 2046 and month 8.
    for (int i = 0; i < 200; ++i) count_in(2030 + i / 12, 1 + i % 12, 1);
    // The remembered months are capped at exactly kOtherMonthsKept.
    EXPECT_EQ(_quota.other_months.size(), kOtherMonthsKept);
    // July 2046 is among the months just left, so it comes back with its count of 1.
    count_in(2046, 7, 0);  // the loop ended in August
    EXPECT_EQ(_quota.requests_used, 1) << "a month just left resumes its count";

    // December 2099 is still remembered, although it was left before two hundred other months.
    count_in(2099, 12, 0);
    EXPECT_EQ(_quota.requests_used, 9) << "the latest month resumes its count";
    EXPECT_LE(_quota.other_months.size(), kOtherMonthsKept);

    // March 2026 was not kept, so it starts again from 0.
    count_in(2026, 3, 0);
    EXPECT_EQ(_quota.requests_used, 0) << "forgotten among two hundred months: a new count";
}

// A clock that wanders through several later months, one after the other, and comes back
// finds this month's count: the month it left first is not the first forgotten while fewer
// than kOtherMonthsKept months have been visited.
TEST_F(QuotaStateTest, AClockWanderingThroughLaterMonthsComesBackToThisMonthsCount) {
    settings_.set(&Config::REQUESTS_LIMIT, 3);
    double mono = 1000.0;
    auto count_in = [&](int year, unsigned month, int requests) {
        set_fake_clock(mono += 1.0, utc_micros(year, month, 10));
        maybe_roll_usage_period_unlocked();
        for (int i = 0; i < requests; ++i) mark_request_used_unlocked();
    };
    // December 2026 is used up with 3 of 3.
    count_in(2026, 12, 3);
    // Six later months, one after the other, each counting 1.
    for (unsigned month = 1; month <= 6; ++month) count_in(2027, month, 1);
    count_in(2026, 12, 0);
    EXPECT_EQ(_quota.requests_used, 3) << "this month's count, never a new one";
    // The resumed count of 3 of 3 grades exhausted, so no request would go out.
    recompute_quota_status_unlocked();
    EXPECT_TRUE(quota_exhausted_unlocked());
}

// The roll starts February's successor at ok and ignores the limit of 0. Only a recompute grades
// it unlimited.
TEST_F(QuotaStateTest, RollIgnoresTheLimitUntilTheNextRecompute) {
    settings_.set(&Config::REQUESTS_LIMIT, 0);
    seed_period("2026-02-01T00:00:00+00:00", 5);
    _quota.quota_grade = QuotaGrade::unlimited;
    maybe_roll_usage_period_unlocked();
    EXPECT_EQ(grade_name(_quota.quota_grade), "ok");
    recompute_quota_status_unlocked();
    EXPECT_EQ(grade_name(_quota.quota_grade), "unlimited");
    EXPECT_FALSE(quota_exhausted_unlocked());
}

// The recompute grades from the count, not from the seeded grade, and the exhausted flag follows
// each grade.
TEST_F(QuotaStateTest, RecomputeWritesStatusAndFlagTogether) {
    seed_period("2026-03-01T00:00:00+00:00", 3);  // marked exhausted, but 3 of 100 is ok
    recompute_quota_status_unlocked();
    EXPECT_EQ(grade_name(_quota.quota_grade), "ok");
    EXPECT_FALSE(quota_exhausted_unlocked());

    _quota.requests_used = 100;
    recompute_quota_status_unlocked();
    EXPECT_EQ(grade_name(_quota.quota_grade), "exhausted");
    EXPECT_TRUE(quota_exhausted_unlocked());

    settings_.set(&Config::REQUESTS_LIMIT, 0);
    recompute_quota_status_unlocked();
    EXPECT_EQ(grade_name(_quota.quota_grade), "unlimited");
    EXPECT_FALSE(quota_exhausted_unlocked());
}

// Each mark regrades. With limit 4, counts 1 and 2 are ok, 3 is critical and 4 is exhausted. A
// fifth mark still counts, since marking does not refuse.
TEST_F(QuotaStateTest, CountingWalksThroughTheGradesOfLimitFour) {
    settings_.set(&Config::REQUESTS_LIMIT, 4);
    const char* expected[] = {"ok", "ok", "critical", "exhausted", "exhausted"};
    for (int i = 0; i < 5; ++i) {
        mark_request_used_unlocked();
        EXPECT_EQ(_quota.requests_used, i + 1);
        EXPECT_EQ(grade_name(_quota.quota_grade), expected[i]) << "after " << i + 1 << " requests";
        EXPECT_EQ(quota_exhausted_unlocked(), i + 1 >= 4);
    }
    EXPECT_EQ(_quota.usage_period_start, "2026-03-01T00:00:00+00:00");
}

// Marking rolls first: February's 4 is left behind, so March counts from 0 to 1 and grades ok.
TEST_F(QuotaStateTest, CountingInANewMonthStartsFromZero) {
    settings_.set(&Config::REQUESTS_LIMIT, 4);
    seed_period("2026-02-01T00:00:00+00:00", 4);
    mark_request_used_unlocked();
    EXPECT_EQ(_quota.usage_period_start, "2026-03-01T00:00:00+00:00");
    EXPECT_EQ(_quota.requests_used, 1);
    EXPECT_EQ(grade_name(_quota.quota_grade), "ok");
    EXPECT_FALSE(quota_exhausted_unlocked());
}

// A negative count is incremented, not reset.
TEST_F(QuotaStateTest, CountingGoesOnFromANegativeCount) {
    seed_period("2026-03-01T00:00:00+00:00", -5);
    mark_request_used_unlocked();
    EXPECT_EQ(_quota.requests_used, -4);
    EXPECT_EQ(grade_name(_quota.quota_grade), "ok");
}

// The count saturates at the int64 maximum instead of wrapping.
TEST_F(QuotaStateTest, CountingStopsAtTheLargestCount) {
    const int64_t max = std::numeric_limits<int64_t>::max();
    seed_period("2026-03-01T00:00:00+00:00", max);
    mark_request_used_unlocked();
    EXPECT_EQ(_quota.requests_used, max);
    EXPECT_EQ(grade_name(_quota.quota_grade), "exhausted");
}

// The quota tells timekeeping through the ground: each grade it computes shows on the model
// page at once, whichever operation computed it.
TEST_F(QuotaStateTest, TheModelPageShowsEachGradeTheQuotaComputes) {
    // The steps run in order on shared state. The jump from 80 to 95 depends on the first step,
    // and the roll to April undoes the 100.
    seed_period("2026-03-01T00:00:00+00:00", 0);
    const struct {
        const char* step;
        std::function<void()> apply;
        uint32_t page_word;
    } steps[] = {
        {"the fleet's count of 80", [] { set_requests_used_unlocked(80); },
         VORN_PAGE_QUOTA_WARNING},
        {"counted up to 95",
         [] {
             for (int i = 0; i < 15; ++i) mark_request_used_unlocked();
         },
         VORN_PAGE_QUOTA_CRITICAL},
        {"the fleet's count of 100", [] { set_requests_used_unlocked(100); },
         VORN_PAGE_QUOTA_EXHAUSTED},
        {"a new month's roll",
         [] {
             set_fake_clock(1000.0, utc_micros(2026, 4, 1, 0, 0, 1));
             maybe_roll_usage_period_unlocked();
         },
         VORN_PAGE_QUOTA_OK},
        {"no limit, recomputed",
         [this] {
             settings_.set(&Config::REQUESTS_LIMIT, 0);
             recompute_quota_status_unlocked();
         },
         VORN_PAGE_QUOTA_UNLIMITED},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.step);
        step.apply();
        // Reads the grade word the model page would carry now and compares it with the page
        // constant for that step.
        EXPECT_EQ(model_page_members_unlocked(monotonic_now()).quota_grade, step.page_word);
    }
}

}  // namespace
}  // namespace vornd
