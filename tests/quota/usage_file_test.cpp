// The usage file: its exact text, and how a start-up reads it back.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include "tests/testing/fixture.h"
#include "vornd/frame/detail.h"
#include "vornd/quota/quota.h"
#include "vornd/timekeeping/timekeeping.h"

namespace vornd {
namespace {

namespace fs = std::filesystem;

using testing::utc_micros;

// The period start that a roll gives for the fixture's clock, 2026-12-15 09:00 UTC: the first of
// that month at midnight, written with a "+00:00" offset. Every load below ends with
// usage_period_start equal to this text, whether the count was kept, reset or failed.
constexpr const char* kDecemberPeriod = "2026-12-01T00:00:00+00:00";

// Members are built in their declared order before SetUp runs and are destroyed in reverse. The
// scratch folder goes first, then the clock returns to the real one, then ConfigOverride puts back
// the settings it copied when it was built.
class UsageFileTest : public ::testing::Test {
  protected:
    // Sets the usage file and the limit first and clears the quota and sync records after, so each
    // test starts at count 0 with no period and no last error.
    void SetUp() override {
        // Puts the usage file inside this test's own folder, so that no test reads another's file.
        settings_.set(&Config::USAGE_FILE, tmp_.path("vorn_usage.json"));
        settings_.set(&Config::REQUESTS_LIMIT, 50);
        testing::reset_state();
    }
    // Clears the records again, so counts and errors from this test do not carry into whatever
    // runs next in the process.
    void TearDown() override { testing::reset_state(); }

    // Reads the whole file as bytes, so comparisons below check every separator and show that no
    // newline follows the closing brace.
    std::string usage_file_text() const { return testing::read_file(config.USAGE_FILE); }

    testing::ConfigOverride settings_;
    // Monotonic 1000 s, and a wall time inside December 2026, so a roll of the usage period lands
    // on kDecemberPeriod.
    testing::FakeClock clock_{1000.0, utc_micros(2026, 12, 15, 9)};
    testing::TempDir tmp_{"vornd-usage"};
};

// ---- Saving ----------------------------------------------------------------------------------

TEST_F(UsageFileTest, SavesTheExactTextWithoutALimit) {
    // A limit of 0 means no limit: the file writes requests_limit as null and the status as
    // "unlimited".
    settings_.set(&Config::REQUESTS_LIMIT, 0);
    {
        // The quota and sync records are shared state guarded by _lock, and the *_unlocked calls
        // expect it held. Every test closes the guard's scope before calling save_usage or
        // load_usage.
        std::lock_guard guard(_lock);
        _quota.usage_period_start = kDecemberPeriod;
        _quota.requests_used = 3;
        // Grades the count against the limit. Without this call quota_grade would keep its reset
        // value, and the saved status would not match the count.
        recompute_quota_status_unlocked();
    }
    save_usage();
    // The members come in a fixed order, with ": " after each key and ", " between members.
    EXPECT_EQ(usage_file_text(),
              "{\"period_start\": \"2026-12-01T00:00:00+00:00\", \"requests_used\": 3, "
              "\"requests_limit\": null, \"quota_status\": \"unlimited\"}");
    std::lock_guard guard(_lock);
    // A save that succeeds leaves no error behind.
    EXPECT_TRUE(_sync.last_error.is_null());
}

// After the reset no period is set, so period_start is written as null. 45 of 50 lies between 40
// and 47, so the grade is "warning".
TEST_F(UsageFileTest, SavesTheLimitAsAnIntegerAndAnAbsentPeriodAsNull) {
    {
        std::lock_guard guard(_lock);
        _quota.requests_used = 45;
        recompute_quota_status_unlocked();
    }
    save_usage();
    EXPECT_EQ(usage_file_text(),
              "{\"period_start\": null, \"requests_used\": 45, \"requests_limit\": 50, "
              "\"quota_status\": \"warning\"}");
}

// The file holds the four members in their order, the limit and the count as integers (no limit:
// null), for a state with and without a period and a limit.
TEST_F(UsageFileTest, TheFileHoldsTheFourMembersInOrder) {
    struct Case {
        std::optional<std::string> period;
        int64_t used, limit;
    } cases[] = {{kDecemberPeriod, 3, 0}, {std::nullopt, 45, 50}, {kDecemberPeriod, 50, 50}};
    for (const auto& c : cases) {
        // Labels a failure with its case, for example "45 of 50".
        SCOPED_TRACE(std::to_string(c.used) + " of " + std::to_string(c.limit));
        settings_.set(&Config::REQUESTS_LIMIT, c.limit);
        std::string status;
        {
            std::lock_guard guard(_lock);
            _quota.usage_period_start = c.period;
            _quota.requests_used = c.used;
            recompute_quota_status_unlocked();
            // The expected status comes from the grade just computed, so this test checks the
            // layout of the file rather than the grading thresholds.
            status = grade_name(_quota.quota_grade);
        }
        save_usage();
        // The period is quoted when present and written as a bare null when absent. The limit is
        // treated the same way, with 0 standing for absent.
        std::string period = c.period ? "\"" + *c.period + "\"" : std::string("null");
        std::string limit = c.limit ? std::to_string(c.limit) : std::string("null");
        EXPECT_EQ(usage_file_text(), "{\"period_start\": " + period + ", \"requests_used\": " +
                                         std::to_string(c.used) + ", \"requests_limit\": " + limit +
                                         ", \"quota_status\": \"" + status + "\"}");
    }
}

TEST_F(UsageFileTest, SaveIntoAMissingDirectoryRecordsTheFailure) {
    // The parent folder does not exist, so writing the file fails.
    settings_.set(&Config::USAGE_FILE, (tmp_.dir / "missing" / "vorn_usage.json").string());
    {
        std::lock_guard guard(_lock);
        _quota.requests_used = 7;
    }
    save_usage();
    std::lock_guard guard(_lock);
    ASSERT_TRUE(_sync.last_error.is_string());
    std::string error = _sync.last_error.get<std::string>();
    // The error starts with "usage_save_error: ", and the next check makes sure some reason
    // follows that prefix.
    EXPECT_EQ(error.rfind("usage_save_error: ", 0), 0u) << error;
    EXPECT_GT(error.size(), std::string("usage_save_error: ").size());
    // A failed save leaves the count in memory unchanged.
    EXPECT_EQ(_quota.requests_used, 7);
    // The save does not create missing folders on its way to the file.
    EXPECT_FALSE(fs::exists(tmp_.dir / "missing"));
}

// /metrics counts each save as written or failed.
TEST_F(UsageFileTest, EachSaveIsCountedAsWrittenOrFailed) {
    // The counters are atomics shared by the whole process, so the test compares the change in
    // each rather than its absolute value.
    uint64_t saves = _metrics.usage_saves.load(), errors = _metrics.usage_save_errors.load();
    save_usage();
    EXPECT_EQ(_metrics.usage_saves.load(), saves + 1);
    EXPECT_EQ(_metrics.usage_save_errors.load(), errors);
    settings_.set(&Config::USAGE_FILE, (tmp_.dir / "missing" / "vorn_usage.json").string());
    save_usage();
    // A failed save raises only the error counter; the save counter stays where the good save left
    // it.
    EXPECT_EQ(_metrics.usage_saves.load(), saves + 1);
    EXPECT_EQ(_metrics.usage_save_errors.load(), errors + 1);
}

TEST_F(UsageFileTest, FailedSaveLeavesThePreviousFileWhole) {
    {
        std::lock_guard guard(_lock);
        // Sets December as the period, so the file saved next names a month.
        maybe_roll_usage_period_unlocked();
        _quota.requests_used = 3;
        recompute_quota_status_unlocked();
    }
    save_usage();
    std::string before = usage_file_text();
    ASSERT_NE(before.find("\"requests_used\": 3"), std::string::npos);

    // Nothing can be created in the folder: the next save fails part-way.
    testing::FrozenFolder frozen(fs::path(config.USAGE_FILE).parent_path());
    // GTEST_SKIP returns from the test when the file system or the process cannot set the
    // immutable flag.
    if (!frozen.frozen) GTEST_SKIP() << "cannot make the folder immutable here";
    {
        std::lock_guard guard(_lock);
        // Raises the count to 4, so a save that got through would change the text.
        mark_request_used_unlocked();
    }
    save_usage();
    // An immutable folder still lets an existing file be rewritten in place. The text staying
    // equal therefore shows the save writes through a new entry and leaves the old file untouched
    // when that entry cannot be made.
    EXPECT_EQ(usage_file_text(), before);
    std::lock_guard guard(_lock);
    ASSERT_TRUE(_sync.last_error.is_string());
    EXPECT_EQ(_sync.last_error.get<std::string>().rfind("usage_save_error: ", 0), 0u);
}

TEST_F(UsageFileTest, SavedCountReadsBackAfterARestart) {
    {
        std::lock_guard guard(_lock);
        // Each call counts one request in the clock's month. 48 of 50 is at least 47, so the grade
        // read back is "critical".
        for (int i = 0; i < 48; ++i) mark_request_used_unlocked();
    }
    save_usage();
    {
        std::lock_guard guard(_lock);
        // Clears memory as a restart would, leaving only the file.
        reset_state_unlocked();
    }
    load_usage();
    std::lock_guard guard(_lock);
    EXPECT_EQ(_quota.usage_period_start, kDecemberPeriod);
    EXPECT_EQ(_quota.requests_used, 48);
    EXPECT_EQ(grade_name(_quota.quota_grade), "critical");
    // A good load leaves last_error as it found it, null here.
    EXPECT_TRUE(_sync.last_error.is_null());
}

// ---- Loading ---------------------------------------------------------------------------------

struct LoadCase {
    const char* name;
    std::string file_text;
    // The count the load should produce for this case.
    int64_t used;        // requests_used after loading
    const char* status;  // quota_status after loading
    // True when the load records "usage_load_error: ..." in place of any earlier error.
    bool fails;          // records "usage_load_error: ..."
};

// Splices raw JSON for the period and the count, so callers can pass null, numbers, text or
// arrays. The limit and status members are fixed, and the "other members ignored" case shows a
// load takes neither from the file.
std::string usage_with(const std::string& period_json, const std::string& used_json) {
    return "{\"period_start\": " + period_json + ", \"requests_used\": " + used_json +
           ", \"requests_limit\": 50, \"quota_status\": \"ok\"}";
}

// Limit 50: "warning" from 40, "critical" from 47, "exhausted" from 50. A failed load leaves the
// count at 0 and the status "ok" of the roll.
TEST_F(UsageFileTest, LoadReadsTheCountOfTheCurrentMonth) {
    const std::string current = std::string("\"") + kDecemberPeriod + "\"";
    // Three groups. In the first the count is kept: floats are cut toward zero (41.9 gives 41,
    // "warning"; -0.9 gives 0), 1e2 gives 100, and decimal text may carry a sign and blanks. In
    // the second the period is not this month in its "+00:00" form, so the count starts at 0
    // without an error. In the third the count or the file cannot be read, or the count is below
    // 0, and an error is recorded.
    const LoadCase cases[] = {
        {"integer", usage_with(current, "12"), 12, "ok", false},
        {"float cut toward zero", usage_with(current, "41.9"), 41, "warning", false},
        {"small negative float cut to zero", usage_with(current, "-0.9"), 0, "ok", false},
        {"critical", usage_with(current, "47"), 47, "critical", false},
        {"exhausted", usage_with(current, "50"), 50, "exhausted", false},
        {"past the limit", usage_with(current, "1e2"), 100, "exhausted", false},
        {"largest count", usage_with(current, "9223372036854775807"), INT64_MAX, "exhausted",
         false},
        {"decimal text", usage_with(current, "\"12\""), 12, "ok", false},
        {"text with sign and blanks", usage_with(current, "\" +45 \""), 45, "warning", false},
        {"count absent", std::string("{\"period_start\": ") + current + "}", 0, "ok", false},
        {"other members ignored",
         "{\"quota_status\": \"exhausted\", \"requests_limit\": 1, \"period_start\": " + current +
             ", \"requests_used\": 2, \"extra\": [1]}",
         2, "ok", false},

        {"Z form resets", usage_with("\"2026-12-01T00:00:00Z\"", "45"), 0, "ok", false},
        {"last month resets", usage_with("\"2026-11-01T00:00:00+00:00\"", "45"), 0, "ok", false},
        // A later month's count waits for the clock (AFileOfALaterMonthWaitsForTheClock).
        {"next month resets", usage_with("\"2027-01-01T00:00:00+00:00\"", "45"), 0, "ok", false},
        {"two months ahead resets", usage_with("\"2027-02-01T00:00:00+00:00\"", "45"), 0, "ok",
         false},
        {"period null resets", usage_with("null", "45"), 0, "ok", false},
        {"period a number resets", usage_with("20261201", "45"), 0, "ok", false},
        {"period absent resets", "{\"requests_used\": 45}", 0, "ok", false},
        {"empty object", "{}", 0, "ok", false},

        {"decimal point in text", usage_with(current, "\"41.9\""), 0, "ok", true},
        {"text not a number", usage_with(current, "\"12 requests\""), 0, "ok", true},
        {"empty text", usage_with(current, "\"\""), 0, "ok", true},
        {"text beyond int64", usage_with(current, "\"9223372036854775808\""), 0, "ok", true},
        {"null count", usage_with(current, "null"), 0, "ok", true},
        {"true count", usage_with(current, "true"), 0, "ok", true},
        {"array count", usage_with(current, "[12]"), 0, "ok", true},
        {"object count", usage_with(current, "{\"n\": 12}"), 0, "ok", true},
        {"float beyond int64", usage_with(current, "1e300"), 0, "ok", true},
        {"integer beyond int64", usage_with(current, "9223372036854775808"), 0, "ok", true},
        {"not JSON", "requests_used = 12", 0, "ok", true},
        {"truncated JSON", "{\"period_start\": \"2026-12-01T00:0", 0, "ok", true},
        {"empty file", "", 0, "ok", true},
        {"not an object", "[12]", 0, "ok", true},
        {"too deep", std::string(1000, '[') + std::string(1000, ']'), 0, "ok", true},
        {"invalid UTF-8", usage_with("\"\xff\"", "12"), 0, "ok", true},
        // The daemon never writes a count below 0: one would lift the limit by as much.
        {"negative count", usage_with(current, "-5"), 0, "ok", true},
        {"negative float", usage_with(current, "-41.9"), 0, "ok", true},
        {"negative text", usage_with(current, "\"-3\""), 0, "ok", true},
        {"most negative count", usage_with(current, "-9223372036854775808"), 0, "ok", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard guard(_lock);
            reset_state_unlocked();
            // Seeds an unrelated error, so that a kept or reset count can be seen to leave it
            // alone while a failed load replaces it.
            _sync.last_error = "http_503";  // restored from the cache file
        }
        testing::write_file(config.USAGE_FILE, c.file_text);
        load_usage();

        std::lock_guard guard(_lock);
        // In every case the period ends up as the clock's month: kept from the file, or set by the
        // roll when the file's count was reset or failed.
        EXPECT_EQ(_quota.usage_period_start, kDecemberPeriod);
        EXPECT_EQ(_quota.requests_used, c.used);
        EXPECT_EQ(grade_name(_quota.quota_grade), c.status);
        // The exhausted check agrees with the grade in every case.
        EXPECT_EQ(quota_exhausted_unlocked(), std::string_view(c.status) == "exhausted");
        ASSERT_TRUE(_sync.last_error.is_string());
        std::string error = _sync.last_error.get<std::string>();
        if (c.fails) {
            EXPECT_EQ(error.rfind("usage_load_error: ", 0), 0u) << error;
            EXPECT_GT(error.size(), std::string("usage_load_error: ").size());
        } else {
            EXPECT_EQ(error, "http_503");
        }
    }
}

// With a limit of 3, a count of -1000000 would allow a million and three requests this month.
// Refusing it leaves the count at 0.
TEST_F(UsageFileTest, ANegativeCountLiftsNoLimit) {
    settings_.set(&Config::REQUESTS_LIMIT, 3);
    testing::write_file(config.USAGE_FILE,
                        usage_with(std::string("\"") + kDecemberPeriod + "\"", "-1000000"));
    load_usage();
    std::lock_guard guard(_lock);
    // The message gives its prefix, the reason and the rejected number.
    EXPECT_EQ(_sync.last_error, "usage_load_error: requests_used is negative: -1000000");
    for (int i = 0; i < 3; ++i) mark_request_used_unlocked();
    // Counting starts from 0, so three requests exhaust the limit of 3.
    EXPECT_EQ(_quota.requests_used, 3);
    EXPECT_TRUE(quota_exhausted_unlocked());
}

// A file of a later month than the clock's (written before the clock stepped back over a month's
// end, or by a clock that ran ahead): this month counts from 0, and the later month's count
// waits for the clock to reach it.
TEST_F(UsageFileTest, AFileOfALaterMonthWaitsForTheClock) {
    settings_.set(&Config::REQUESTS_LIMIT, 3);
    // January 2027 reached: 3. 2037 reached in its own January: 3. Only 2027 reached: the 2037
    // count still waits, 0. The "Z" form is never matched to a month: 0.
    const struct {
        const char* period;
        int64_t wall_later;  // the clock moves on to here
        int64_t used_there;  // and finds this count
    } cases[] = {
        {"2027-01-01T00:00:00+00:00", utc_micros(2027, 1, 1, 0, 1), 3},
        {"2037-01-01T00:00:00+00:00", utc_micros(2037, 1, 20), 3},
        {"2037-01-01T00:00:00+00:00", utc_micros(2027, 1, 1, 0, 1), 0},
        {"2027-01-01T00:00:00Z", utc_micros(2027, 1, 1, 0, 1), 0},  // no month of its own form
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.period);
        testing::reset_state();
        // The clock is one minute before the end of December, so the file's months all lie ahead
        // of it.
        set_fake_clock(1000.0, utc_micros(2026, 12, 31, 23, 59));
        testing::write_file(config.USAGE_FILE,
                            usage_with(std::string("\"") + c.period + "\"", "3"));
        // The later month neither fails the load nor counts toward December.
        load_usage();
        std::lock_guard guard(_lock);
        EXPECT_EQ(_quota.usage_period_start, kDecemberPeriod);
        EXPECT_EQ(_quota.requests_used, 0);
        EXPECT_FALSE(quota_exhausted_unlocked()) << "a later month holds up no request of this one";
        EXPECT_TRUE(_sync.last_error.is_null());

        // The monotonic clock moves on 1 s while the wall clock jumps to the case's instant. The
        // roll then takes up the waiting count when the months match.
        set_fake_clock(1001.0, c.wall_later);
        maybe_roll_usage_period_unlocked();
        EXPECT_EQ(_quota.requests_used, c.used_there);
        EXPECT_EQ(quota_exhausted_unlocked(), c.used_there == 3);
    }
}

// After a step back the file holds the clock's month in its four members, and the later month's
// count in "later_periods", so that a restart during the step back forgets neither.
TEST_F(UsageFileTest, AStepBackKeepsTheLaterMonthAcrossARestart) {
    settings_.set(&Config::REQUESTS_LIMIT, 3);
    // Two requests are counted in January 2027.
    set_fake_clock(1000.0, utc_micros(2027, 1, 1, 0, 0, 5));
    {
        std::lock_guard guard(_lock);
        for (int i = 0; i < 2; ++i) mark_request_used_unlocked();
    }
    // The wall clock steps back into December, so the third request counts in a fresh December
    // from 1.
    set_fake_clock(1001.0, utc_micros(2026, 12, 31, 23, 59, 56));
    {
        std::lock_guard guard(_lock);
        mark_request_used_unlocked();
    }
    save_usage();
    // December holds the four members, and January's count of 2 waits under "later_periods".
    EXPECT_EQ(usage_file_text(),
              "{\"period_start\": \"2026-12-01T00:00:00+00:00\", \"requests_used\": 1, "
              "\"requests_limit\": 3, \"quota_status\": \"ok\", \"later_periods\": "
              "[{\"period_start\": \"2027-01-01T00:00:00+00:00\", \"requests_used\": 2}]}");
    // Clears memory as a restart would, leaving only the file.
    testing::reset_state();
    load_usage();
    {
        std::lock_guard guard(_lock);
        EXPECT_EQ(_quota.usage_period_start, kDecemberPeriod);
        EXPECT_EQ(_quota.requests_used, 1);
        // Back in January, the request picks up the 2 from the file's later_periods: 2 + 1 = 3,
        // which reaches the limit of 3.
        set_fake_clock(1002.0, utc_micros(2027, 1, 1, 0, 0, 6));
        mark_request_used_unlocked();
        EXPECT_EQ(_quota.usage_period_start, "2027-01-01T00:00:00+00:00");
        EXPECT_EQ(_quota.requests_used, 3);
        EXPECT_TRUE(quota_exhausted_unlocked());
    }
    // Back in the later month, the earlier one is the past: the file has its four members.
    save_usage();
    // With December in the past, "later_periods" is no longer written.
    EXPECT_EQ(usage_file_text(),
              "{\"period_start\": \"2027-01-01T00:00:00+00:00\", \"requests_used\": 3, "
              "\"requests_limit\": 3, \"quota_status\": \"exhausted\"}");
}

// "later_periods" entries that are no month's count are left out; the file's own period and
// count, and the entries that can be read, still load.
TEST_F(UsageFileTest, UnreadableLaterPeriodsAreLeftOut) {
    const std::string jan = "\"2027-01-01T00:00:00+00:00\"";
    // An entry counts only if it is an object with a "+00:00" period and a non-negative integer
    // count. Text and floats, which the main count accepts, are refused here, and a bad entry does
    // not spoil a good one beside it.
    const struct {
        const char* name;
        std::string later;
        int64_t january;  // January's count once the clock is there
    } cases[] = {
        {"one month", "[{\"period_start\": " + jan + ", \"requests_used\": 4}]", 4},
        {"not an array", "{\"period_start\": " + jan + ", \"requests_used\": 4}", 0},
        {"null", "null", 0},
        {"entry not an object", "[4, \"x\", null]", 0},
        {"Z form", "[{\"period_start\": \"2027-01-01T00:00:00Z\", \"requests_used\": 4}]", 0},
        {"negative count", "[{\"period_start\": " + jan + ", \"requests_used\": -4}]", 0},
        {"text count", "[{\"period_start\": " + jan + ", \"requests_used\": \"4\"}]", 0},
        {"float count", "[{\"period_start\": " + jan + ", \"requests_used\": 4.5}]", 0},
        {"count too large",
         "[{\"period_start\": " + jan + ", \"requests_used\": 9223372036854775808}]", 0},
        {"a bad entry beside a good one",
         "[{\"period_start\": 5}, {\"period_start\": " + jan + ", \"requests_used\": 4}]", 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::reset_state();
        set_fake_clock(1000.0, utc_micros(2026, 12, 15, 9));
        // The file's own members are December and 7, with no limit or status.
        testing::write_file(config.USAGE_FILE,
                            "{\"period_start\": \"2026-12-01T00:00:00+00:00\", \"requests_used\": "
                            "7, \"later_periods\": " +
                                c.later + "}");
        load_usage();
        std::lock_guard guard(_lock);
        EXPECT_EQ(_quota.requests_used, 7);
        // Bad entries neither fail the load nor record an error.
        EXPECT_TRUE(_sync.last_error.is_null());
        // The clock moves to 2 January 2027, where the roll takes up January's count if any entry
        // gave one.
        set_fake_clock(1001.0, utc_micros(2027, 1, 2));
        maybe_roll_usage_period_unlocked();
        EXPECT_EQ(_quota.requests_used, c.january);
    }
}

TEST_F(UsageFileTest, LastMonthsFileStaysOnDiskUntilTheNextSave) {
    // A November file with 49 requests: the load resets this month to 0.
    const std::string old_text = usage_with("\"2026-11-01T00:00:00+00:00\"", "49");
    testing::write_file(config.USAGE_FILE, old_text);
    load_usage();
    {
        std::lock_guard guard(_lock);
        EXPECT_EQ(_quota.usage_period_start, kDecemberPeriod);
        EXPECT_EQ(_quota.requests_used, 0);
        EXPECT_TRUE(_sync.last_error.is_null());
    }
    // The load does not rewrite the file; the stale text stays until save_usage runs.
    EXPECT_EQ(usage_file_text(), old_text);

    save_usage();
    EXPECT_EQ(usage_file_text(),
              "{\"period_start\": \"2026-12-01T00:00:00+00:00\", \"requests_used\": 0, "
              "\"requests_limit\": 50, \"quota_status\": \"ok\"}");
}

// Without a file, and after a failed load, the start-up status is the roll's "ok" until the
// refresher's first cycle grades it, also when there is no limit.
TEST_F(UsageFileTest, MissingFileStartsTheMonthWithoutWriting) {
    // With no limit, a grading would give "unlimited", as in the first save test. Seeing "ok"
    // shows the load leaves the roll's status in place.
    settings_.set(&Config::REQUESTS_LIMIT, 0);
    load_usage();
    std::lock_guard guard(_lock);
    EXPECT_EQ(_quota.usage_period_start, kDecemberPeriod);
    EXPECT_EQ(_quota.requests_used, 0);
    EXPECT_EQ(grade_name(_quota.quota_grade), "ok");
    EXPECT_FALSE(quota_exhausted_unlocked());
    EXPECT_TRUE(_sync.last_error.is_null());
    // A load with no file writes nothing, and the scratch folder stays empty.
    EXPECT_FALSE(fs::exists(config.USAGE_FILE));
    EXPECT_TRUE(fs::is_empty(tmp_.dir));
}

TEST_F(UsageFileTest, MissingDirectoryCountsAsAMissingFile) {
    // The path's folder does not exist either. This still counts as a first start: no error is
    // recorded.
    settings_.set(&Config::USAGE_FILE, (tmp_.dir / "missing" / "vorn_usage.json").string());
    load_usage();
    std::lock_guard guard(_lock);
    EXPECT_EQ(_quota.usage_period_start, kDecemberPeriod);
    EXPECT_TRUE(_sync.last_error.is_null());
}

TEST_F(UsageFileTest, FailedLoadDoesNotGrade) {
    // With no limit, a grade would read "unlimited", so "ok" shows the failed load did not grade.
    settings_.set(&Config::REQUESTS_LIMIT, 0);
    testing::write_file(config.USAGE_FILE, "not json");
    load_usage();
    std::lock_guard guard(_lock);
    EXPECT_EQ(_quota.usage_period_start, kDecemberPeriod);
    EXPECT_EQ(_quota.requests_used, 0);
    EXPECT_EQ(grade_name(_quota.quota_grade), "ok");
    ASSERT_TRUE(_sync.last_error.is_string());
    EXPECT_EQ(_sync.last_error.get<std::string>().rfind("usage_load_error: ", 0), 0u);
}

// Only a regular file of the daemon's own user (or root's) at the name itself is read: a link
// to a good file, or a good file someone else made, is a load error that says why.
TEST_F(UsageFileTest, LoadsOnlyItsOwnRegularFile) {
    // Text that would load as 12 if it were read, so a count of 0 proves it was refused.
    const std::string good = usage_with(std::string("\"") + kDecemberPeriod + "\"", "12");
    struct Case {
        const char* name;
        // Builds the case's file at the usage path. It throws when the system will not allow it.
        std::function<void(const std::string&)> make;
        const char* why;
    };
    const Case cases[] = {
        {"symlink to a good file",
         [&](const std::string& path) {
             testing::write_file(path + ".elsewhere", good);
             fs::create_symlink(path + ".elsewhere", path);
         },
         "is a symlink"},
        {"dangling symlink", [](const std::string& path) { fs::create_symlink("nowhere", path); },
         "is a symlink"},
        {"another user's file",
         [&](const std::string& path) {
             testing::write_file(path, good);
             // chown needs privilege; when it fails, the throw turns the case into a skip.
             if (::chown(path.c_str(), 65534, 65534) != 0) throw std::runtime_error("chown");
         },
         "is owned by uid 65534"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the previous case's file or link. fs::remove deletes a link itself, not its
        // target.
        fs::remove(config.USAGE_FILE);
        {
            std::lock_guard guard(_lock);
            reset_state_unlocked();
        }
        try {
            c.make(config.USAGE_FILE);
        } catch (const std::exception&) {
            // GTEST_SKIP returns from the test body, so the cases after this one do not run
            // either.
            GTEST_SKIP() << "cannot give a file to another user here";
        }
        load_usage();
        std::lock_guard guard(_lock);
        // The count stays 0 because the file's contents were never taken.
        EXPECT_EQ(_quota.requests_used, 0);
        ASSERT_TRUE(_sync.last_error.is_string());
        std::string error = _sync.last_error.get<std::string>();
        EXPECT_EQ(error.rfind("usage_load_error: ", 0), 0u) << error;
        // The error names the reason, for example "is a symlink".
        EXPECT_NE(error.find(c.why), std::string::npos) << error;
    }
}

TEST_F(UsageFileTest, UnreadableFileRecordsALoadError) {
    // A folder stands at the file's name: it exists, but a read of it fails.
    fs::create_directory(config.USAGE_FILE);  // exists, but can't be read as a file
    load_usage();
    std::lock_guard guard(_lock);
    // The roll still sets December, and the count starts from 0.
    EXPECT_EQ(_quota.usage_period_start, kDecemberPeriod);
    EXPECT_EQ(_quota.requests_used, 0);
    ASSERT_TRUE(_sync.last_error.is_string());
    EXPECT_EQ(_sync.last_error.get<std::string>().rfind("usage_load_error: ", 0), 0u);
}

}  // namespace
}  // namespace vornd
