// Log lines in both forms, the level threshold, and the first / summary / recovery rule that
// keeps a long outage down to a handful of lines.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "vornd/frame/detail.h"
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

// The log's writer on a pipe of its own: the test decides when it is read.
class LogWriter : public ::testing::Test {
  protected:
    void SetUp() override {
        std::signal(SIGPIPE, SIG_IGN);  // as the daemon has it
        ASSERT_EQ(::pipe(fds_), 0);
        ::fcntl(fds_[1], F_SETPIPE_SZ, 4096);  // the smallest pipe: it fills at once
        // Whatever an earlier test queued for stderr goes out there first.
        flush_log(10.0);
        set_log_threshold(LogLevel::info);
        set_log_output(fds_[1]);
    }
    void TearDown() override {
        if (fds_[1] >= 0) {
            if (!reader_.joinable()) start_reading();
            everything_read();
        }
        ::close(fds_[0]);
    }
    // From now on the pipe is read, into read_, until its write end is closed.
    void start_reading() {
        reader_ = std::thread([this] {
            char buffer[4096];
            for (ssize_t n; (n = ::read(fds_[0], buffer, sizeof buffer)) != 0;)
                if (n > 0) read_.append(buffer, static_cast<size_t>(n));
        });
    }
    // Waits for what is queued to be written, then for the reader to have it all; the log
    // writes to stderr again.
    std::string everything_read() {
        EXPECT_TRUE(flush_log(30.0)) << "the queue drains once the pipe is read";
        set_log_output(STDERR_FILENO);
        ::close(fds_[1]);
        fds_[1] = -1;
        reader_.join();
        return read_;
    }

    int fds_[2] = {-1, -1};
    std::thread reader_;
    std::string read_;
};

// A stderr that nobody reads holds up no thread that logs: lines beyond the queue are dropped
// and counted, and once the pipe is read again one line at the gap tells how many.
TEST_F(LogWriter, AStderrNobodyReadsHoldsUpNoLoggerAndTheGapIsToldOnceItIsReadAgain) {
    constexpr int kLines = 5000;  // about 500 KB: many times the pipe and the queue
    uint64_t dropped_before = _metrics.log_lines_dropped.load();
    auto logged = std::async(std::launch::async, [] {
        for (int i = 0; i < kLines; ++i)
            log_event(LogLevel::info, "line " + std::to_string(i) + " " + std::string(80, 'x'));
    });
    // A logger that waited for the pipe would wait for good: nobody reads it yet.
    bool finished = logged.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    EXPECT_TRUE(finished) << "log_event waited for a stderr that nobody reads";
    uint64_t dropped = _metrics.log_lines_dropped.load() - dropped_before;
    EXPECT_GT(dropped, 0u);
    EXPECT_FALSE(flush_log(0.05)) << "the exit's wait is bounded, and the pipe is still full";

    start_reading();
    logged.wait();
    std::string text = everything_read();
    std::vector<int> numbers;
    uint64_t told = 0;
    int gaps = 0;
    // "<time>Z <level>: <prefix><digits><suffix>": the digits, when line has that form.
    auto number_in = [](const std::string& line, const std::string& prefix,
                        auto suffix_matches) -> std::optional<uint64_t> {
        size_t at = line.find(prefix);
        if (at == std::string::npos || line.find(' ') < at) return std::nullopt;
        size_t digits = at + prefix.size(), end = digits;
        while (end < line.size() && std::isdigit(static_cast<unsigned char>(line[end]))) ++end;
        if (end == digits || !suffix_matches(line.substr(end))) return std::nullopt;
        return std::stoull(line.substr(digits, end - digits));
    };
    auto only_xs = [](const std::string& rest) {
        return rest.size() > 1 && rest[0] == ' ' &&
               rest.find_first_not_of('x', 1) == std::string::npos;
    };
    auto dropped_words = [](const std::string& rest) {
        return rest == " lines dropped: stderr took no more" ||
               rest == " line dropped: stderr took no more";
    };
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        std::string line = text.substr(start, end - start);
        if (auto n = number_in(line, "Z info: line ", only_xs)) {
            numbers.push_back(static_cast<int>(*n));
        } else if (auto gap = number_in(line, "Z warning: log: ", dropped_words)) {
            told += *gap;
            ++gaps;
            // The gap stands where the lines are missing.
            ASSERT_FALSE(numbers.empty());
        } else {
            ADD_FAILURE() << "a line of another form: " << line;
        }
    }
    EXPECT_EQ(start, text.size()) << "every line whole";
    EXPECT_GE(gaps, 1);
    EXPECT_EQ(told, dropped) << "every dropped line is told, once";
    EXPECT_EQ(numbers.size() + told, static_cast<size_t>(kLines));
    EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end())) << "in the order logged";
    EXPECT_EQ(numbers.front(), 0);
}

// Lines that stderr refuses are counted as dropped too, and told once a write works again.
TEST_F(LogWriter, LinesThatStderrRefusesAreToldOnceWritingWorksAgain) {
    uint64_t dropped_before = _metrics.log_lines_dropped.load();
    set_log_output(-1);  // every write fails
    for (int i = 0; i < 3; ++i) log_event(LogLevel::info, "refused");
    ASSERT_TRUE(flush_log(30.0));
    EXPECT_EQ(_metrics.log_lines_dropped.load() - dropped_before, 3u);
    set_log_output(fds_[1]);
    start_reading();
    log_event(LogLevel::info, "back");
    std::string text = everything_read();
    EXPECT_NE(text.find(" info: back\n"), std::string::npos) << text;
    EXPECT_NE(text.find(" warning: log: 3 lines dropped: stderr refused them\n"), std::string::npos)
        << text;
    EXPECT_EQ(text.find("info: refused"), std::string::npos) << text;
}

}  // namespace
}  // namespace vornd
