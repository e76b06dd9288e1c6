// What the log tells of the quota: each grade reached and each new period, once, as the
// requests of a month are counted.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/testing/fixture.h"
#include "vornd/quota/quota.h"

namespace vornd {
namespace {

using testing::utc_micros;

// An exhausted text names the next month's start, here April after a March period. Without a
// period it says "until the period ends". An unlimited grade (limit 0) leaves out the limit and
// the period.
TEST(QuotaLogText, NamesTheCountThePeriodAndWhenAnExhaustedQuotaEnds) {
    const std::optional<std::string> march = "2026-03-01T00:00:00+00:00";
    EXPECT_EQ(quota_text(QuotaGrade::warning, 8, 10, march),
              "quota warning: 8 of 10 requests used in the period from 2026-03-01T00:00:00+00:00");
    EXPECT_EQ(quota_text(QuotaGrade::exhausted, 10, 10, march),
              "quota exhausted: 10 of 10 requests used in the period from "
              "2026-03-01T00:00:00+00:00; no upstream request until 2026-04-01T00:00:00+00:00");
    EXPECT_EQ(quota_text(QuotaGrade::unlimited, 3, 0, std::nullopt),
              "quota unlimited: 3 requests used");
    EXPECT_EQ(quota_text(QuotaGrade::exhausted, 1, 1, std::nullopt),
              "quota exhausted: 1 of 1 requests used; no upstream request until the period ends");
}

// The limit is 10 and the clock is at 23:00 on 31 March 2026, so a roll one hour on starts April.
class QuotaWatchTest : public ::testing::Test {
  protected:
    void SetUp() override {
        settings_.set(&Config::REQUESTS_LIMIT, 10);
        reset_state_unlocked();
    }
    // TearDown runs before the members are destroyed, so guard_ still holds _lock here.
    void TearDown() override { reset_state_unlocked(); }

    // The texts of the lines a look gives.
    std::vector<std::string> look() {
        // Each note_quota_change_unlocked call gives only the changes since the last call, so
        // look() drains them.
        std::vector<std::string> texts;
        for (const QuotaLogLine& line : note_quota_change_unlocked()) texts.push_back(line.text);
        return texts;
    }

    testing::ConfigOverride settings_;
    testing::FakeClock clock_{1000.0, utc_micros(2026, 3, 31, 23)};
    // The _unlocked operations expect _lock held, and the test holds it from construction to
    // destruction.
    std::lock_guard<std::recursive_mutex> guard_{_lock};
};

TEST_F(QuotaWatchTest, EachGradeOnceThenTheRollAndTheNewGrade) {
    // The first roll and grade after start-up are taken as the starting point, so they produce no
    // line.
    maybe_roll_usage_period_unlocked();
    recompute_quota_status_unlocked();
    EXPECT_TRUE(look().empty()) << "start-up only remembers";

    std::vector<std::string> told;
    std::vector<LogLevel> levels;
    // Twelve tries against a limit of 10 stop counting once the quota is exhausted. Lines come at
    // 8 (warning, 4*10/5), 9 (critical, 95*10/100) and 10 (exhausted). Every other request gives
    // nothing.
    for (int request = 0; request < 12; ++request) {
        if (!quota_exhausted_unlocked()) mark_request_used_unlocked();
        for (const QuotaLogLine& line : note_quota_change_unlocked()) {
            told.push_back(line.text);
            levels.push_back(line.level);
        }
    }
    const std::string period = " in the period from 2026-03-01T00:00:00+00:00";
    ASSERT_EQ(told.size(), 3u);
    EXPECT_EQ(told[0], "quota warning: 8 of 10 requests used" + period);
    EXPECT_EQ(told[1], "quota critical: 9 of 10 requests used" + period);
    EXPECT_EQ(told[2], "quota exhausted: 10 of 10 requests used" + period +
                           "; no upstream request until 2026-04-01T00:00:00+00:00");
    // Warning and critical log at warning level; only exhausted logs as an error.
    EXPECT_EQ(levels,
              (std::vector<LogLevel>{LogLevel::warning, LogLevel::warning, LogLevel::error}));

    // The month turns: the new period and the grade back to ok, once.
    set_fake_clock(2000.0, utc_micros(2026, 4, 1, 0, 0, 1));
    // The roll comes first and its line is told before the grade line for the new month.
    maybe_roll_usage_period_unlocked();
    recompute_quota_status_unlocked();
    EXPECT_EQ(look(), (std::vector<std::string>{
                          "new usage period from 2026-04-01T00:00:00+00:00: 0 of 10 requests used",
                          "quota ok: 0 of 10 requests used in the period from "
                          "2026-04-01T00:00:00+00:00"}));
    // Both lines were told once, so a second look finds nothing.
    EXPECT_TRUE(look().empty());
}

TEST_F(QuotaWatchTest, WithoutALimitOnlyTheRollIsTold) {
    // With limit 0 every grade is unlimited, so counting never changes the grade.
    settings_.set(&Config::REQUESTS_LIMIT, 0);
    maybe_roll_usage_period_unlocked();
    recompute_quota_status_unlocked();
    // Drains whatever start-up left, so the checks below see only later changes.
    look();
    for (int request = 0; request < 50; ++request) mark_request_used_unlocked();
    // Fifty requests without a limit tell nothing.
    EXPECT_TRUE(look().empty());
    set_fake_clock(2000.0, utc_micros(2026, 4, 2));
    maybe_roll_usage_period_unlocked();  // reads "ok" until graded: no grade line either way
    EXPECT_EQ(look(), (std::vector<std::string>{
                          "new usage period from 2026-04-01T00:00:00+00:00: 0 requests used"}));
    recompute_quota_status_unlocked();
    EXPECT_TRUE(look().empty());
}

}  // namespace
}  // namespace vornd
