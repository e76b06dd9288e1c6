// Log lines in both forms, the level threshold, and the first / summary / recovery rule that
// keeps a long outage down to a handful of lines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vornd/frame/frame.h"

namespace vornd {
namespace {

constexpr int64_t kWall = 1'797'453'000'123'456;  // 2026-12-16T20:30:00.123456Z

TEST(LogLine, JournalLinesCarryThePriorityOthersATimestampAndTheLevel) {
    struct Case {
        LogLevel level;
        bool journal;
        std::string text, expected;
    } cases[] = {
        {LogLevel::error, true, "upstream failing", "<3>upstream failing\n"},
        {LogLevel::warning, true, "w", "<4>w\n"},
        {LogLevel::info, true, "i", "<6>i\n"},
        {LogLevel::debug, true, "d", "<7>d\n"},
        {LogLevel::info, false, "listening", "2026-12-16T20:30:00.123Z info: listening\n"},
        {LogLevel::error, false, "x", "2026-12-16T20:30:00.123Z error: x\n"},
        // A line break in an outside text can't forge a line of its own, nor its priority.
        {LogLevel::info, true, "http_503\n<3>forged", "<6>http_503 <3>forged\n"},
        // Nor can an escape sequence or a NUL; a tab is no line break either. Text beyond
        // ASCII (a path's, say) stays as it is.
        {LogLevel::info, true, std::string("a\x1b[2Jb\0c\td\x7f", 11), "<6>a?[2Jb?c?d?\n"},
        {LogLevel::info, true, "/var/lib/v\xc3\xb6rnd", "<6>/var/lib/v\xc3\xb6rnd\n"},
        {LogLevel::warning, false, "a\r\nb", "2026-12-16T20:30:00.123Z warning: a  b\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(log_line(c.level, c.text, c.journal, kWall), c.expected);
    }
    EXPECT_EQ(log_line(LogLevel::info, "t", false, 0), "1970-01-01T00:00:00.000Z info: t\n");
    EXPECT_EQ(log_line(LogLevel::info, "t", false, -1), "1969-12-31T23:59:59.999Z info: t\n");
}

TEST(LogLevel, NamesReadBackAndTheThresholdDropsWhatIsAboveIt) {
    for (LogLevel level : {LogLevel::error, LogLevel::warning, LogLevel::info, LogLevel::debug})
        EXPECT_EQ(parse_log_level(log_level_name(level)), level);
    for (const char* bad : {"", "INFO", "warn", "info ", "verbose"})
        EXPECT_FALSE(parse_log_level(bad).has_value()) << bad;

    set_log_threshold(LogLevel::warning);
    EXPECT_TRUE(log_enabled(LogLevel::error));
    EXPECT_TRUE(log_enabled(LogLevel::warning));
    EXPECT_FALSE(log_enabled(LogLevel::info));
    EXPECT_FALSE(log_enabled(LogLevel::debug));
    set_log_threshold(LogLevel::debug);
    EXPECT_TRUE(log_enabled(LogLevel::debug));
    set_log_threshold(LogLevel::info);
    EXPECT_FALSE(log_enabled(LogLevel::debug));
}

TEST(FailureRun, FirstFailureThenAtMostOneSummaryAMinuteThenTheRecovery) {
    FailureRun run;
    std::vector<std::string> told;
    // An attempt every 5 s for ten minutes.
    for (int i = 0; i <= 120; ++i) {
        double now = 1000.0 + 5.0 * i;
        if (auto line = note_failure(run, "upstream", "http_503", now, "2026-12-16T20:30:00Z"))
            told.push_back(*line);
    }
    ASSERT_EQ(told.size(), 11u) << "the first line and one summary for each full minute";
    EXPECT_EQ(told[0], "upstream failing: http_503");
    EXPECT_EQ(told[1], "upstream still failing: http_503, 13 attempts since 2026-12-16T20:30:00Z");
    EXPECT_EQ(told[10],
              "upstream still failing: http_503, 121 attempts since 2026-12-16T20:30:00Z");

    EXPECT_EQ(note_recovery(run, "upstream", 1000.0 + 605.0),
              "upstream recovered after 121 failed attempts in 605 s");
    EXPECT_FALSE(note_recovery(run, "upstream", 1700.0).has_value()) << "told once";

    // The next run starts over, with its own first line and count.
    EXPECT_EQ(note_failure(run, "cache save", "No space left on device", 2000.0, "later"),
              "cache save failing: No space left on device");
    EXPECT_EQ(note_recovery(run, "cache save", 2000.5),
              "cache save recovered after 1 failed attempt in 0 s");
}

TEST(FailureRun, TheLatestErrorIsSummarizedAndAHugeOneIsCut) {
    FailureRun run;
    note_failure(run, "upstream", "timeout", 0.0, "t0");
    EXPECT_FALSE(note_failure(run, "upstream", "http_500", 59.9, "t1").has_value());
    EXPECT_EQ(note_failure(run, "upstream", "http_502", 60.0, "t2"),
              "upstream still failing: http_502, 3 attempts since t0");
    FailureRun other;
    std::string huge(10000, 'x');
    auto line = note_failure(other, "upstream", huge, 0.0, "t0");
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(line->size(), std::string("upstream failing: ").size() + kMaxLoggedErrorBytes);
}

}  // namespace
}  // namespace vornd
