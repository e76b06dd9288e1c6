// Every parsing case of the public JSONTestSuite as an upstream body, as a cache file and as a
// usage file: y_ texts parse, n_ texts are refused, i_ texts go either way; each role gives the
// outcome its rules name, and none crashes or hangs.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/testing/fixture.h"
#include "vornd/quota/quota.h"
#include "vornd/timekeeping/detail.h"
#include "vornd/timekeeping/timekeeping.h"

namespace vornd {
namespace {

namespace fs = std::filesystem;

// <repo>/tests/timekeeping/this file -> <repo>/tests/data/json-test-suite/test_parsing
fs::path suite_dir() {
    return fs::path(__FILE__).parent_path().parent_path() / "data" / "json-test-suite" /
           "test_parsing";
}

// One suite file: name is the bare file name, whose y_, n_ or i_ prefix picks the expected
// outcome, and text is its raw contents.
struct SuiteCase {
    std::string name;
    std::string text;
};

// The error_code overload turns a missing directory into an empty list rather than an exception,
// so SetUp's assertion reports it. Sorting by name gives a fixed case order, because
// directory_iterator yields entries in no set order.
std::vector<SuiteCase> suite_cases() {
    std::vector<SuiteCase> cases;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(suite_dir(), error)) {
        if (!entry.is_regular_file() || entry.path().extension() != ".json") continue;
        cases.push_back({entry.path().filename().string(), testing::read_file(entry.path())});
    }
    std::sort(cases.begin(), cases.end(),
              [](const SuiteCase& a, const SuiteCase& b) { return a.name < b.name; });
    return cases;
}

bool starts_with(const std::string& text, const std::string& prefix) {
    // rfind from position 0 can only match at the very start: "n_array.json" with "n_" gives 0 and
    // so true, while "xn_a.json" gives npos and so false.
    return text.rfind(prefix, 0) == 0;
}

// What the daemon's rules make of a cache file: seeded from a usable reading, passed over
// silently, or a cache_load_error.
enum class CacheOutcome { seeded, silent, error };

// An unparsed text or a non-object is an error. An object's "cache" member is inspected if
// present, otherwise the object itself. For example, {"a":1} and {"cache":5} are silent, and
// {"cache":{"vorn_time":7}} is an error because its non-empty vorn_time is not a string.
CacheOutcome expected_cache_outcome(const std::optional<Json>& parsed) {
    if (!parsed || !parsed->is_object()) return CacheOutcome::error;
    auto cache = parsed->find("cache");
    const Json& data = cache != parsed->end() ? *cache : *parsed;
    if (!data.is_object()) return CacheOutcome::silent;
    auto vorn = data.find("vorn_time");
    if (vorn == data.end() || is_empty_value(*vorn)) return CacheOutcome::silent;
    return vorn->is_string() ? CacheOutcome::seeded : CacheOutcome::error;
}

class JsonTestSuite : public ::testing::Test {
  protected:
    // The cache and usage paths point into this test's temporary directory before state is reset,
    // so load_cache and load_usage read only the files these tests write. A fatal failure here
    // makes gtest skip the test body.
    void SetUp() override {
        cases_ = suite_cases();
        ASSERT_FALSE(cases_.empty()) << "no JSONTestSuite files in " << suite_dir();
        settings_.set(&Config::CACHE_FILE, tmp_.path("vorn_cache.json"));
        settings_.set(&Config::USAGE_FILE, tmp_.path("vorn_usage.json"));
        settings_.set(&Config::REQUESTS_LIMIT, 100);
        testing::reset_state();
    }
    void TearDown() override { testing::reset_state(); }

    static Json last_error() {
        std::lock_guard guard(_lock);
        return _sync.last_error;
    }
    // saved_at is dropped so that before-and-after snapshots compare only the model's own fields.
    static Json snapshot_without_saved_at() {
        std::lock_guard guard(_lock);
        Json snapshot = build_cache_snapshot_unlocked();
        snapshot.erase("saved_at");
        return snapshot;
    }
    // An ASSERT here returns from this helper only, and the calling loop goes on. The text must be
    // strictly longer than the prefix, so a bare prefix with no description fails.
    static void expect_error_with_prefix(const Json& error, const std::string& prefix) {
        ASSERT_TRUE(error.is_string()) << json_text(error);
        const std::string& text = error.get_ref<const std::string&>();
        EXPECT_TRUE(starts_with(text, prefix)) << text;
        EXPECT_GT(text.size(), prefix.size()) << "with a description";
    }

    std::vector<SuiteCase> cases_;
    testing::ConfigOverride settings_;
    testing::FakeClock clock_{testing::kMono, testing::kWall};
    testing::TempDir tmp_{"vornd-jts"};
};

// i_ files fall into neither branch and are not checked. The lower bounds on the counts catch a
// directory that is nearly empty or not the suite.
TEST_F(JsonTestSuite, ParserAcceptsEveryYesAndRefusesEveryNo) {
    int yes = 0, no = 0;
    for (const SuiteCase& c : cases_) {
        SCOPED_TRACE(c.name);
        std::string error;
        auto parsed = parse_json(c.text, &error);
        if (starts_with(c.name, "y_")) {
            ++yes;
            EXPECT_TRUE(parsed.has_value()) << error;
        } else if (starts_with(c.name, "n_")) {
            ++no;
            // The streamed message is built only when the expectation fails, that is, only when
            // parsed holds a value, so the dereference is reached only then.
            EXPECT_FALSE(parsed.has_value()) << json_text(*parsed);
            EXPECT_FALSE(error.empty()) << "a refusal says why";
        }
    }
    EXPECT_GT(yes, 50);
    EXPECT_GT(no, 100);
}

TEST_F(JsonTestSuite, AsAnUpstreamBodyNothingInstallsAndTheModelIsUntouched) {
    // A running model: the refused reading must leave it as it was.
    {
        std::lock_guard guard(_lock);
        std::string error;
        // The model needs an anchor first, or there would be nothing for a refused install to
        // leave unchanged.
        ASSERT_TRUE(testing::install_at_unlocked(
            Json::object({{"vorn_time", "2026-05-28T20:26:00.000000Z"}}), testing::kMono, &error))
            << error;
    }
    const Json before = snapshot_without_saved_at();
    for (const SuiteCase& c : cases_) {
        SCOPED_TRACE(c.name);
        std::string error;
        auto reading = parse_json(c.text, &error);
        if (!reading) {
            EXPECT_FALSE(error.empty()) << "fetch_once records req_error with this description";
            continue;
        }
        // None of the suite's texts is an object with a vorn_time.
        std::lock_guard guard(_lock);
        // Each reading is offered one second later than the anchor, so an install that did go in
        // would move the snapshot.
        EXPECT_FALSE(testing::install_at_unlocked(*reading, testing::kMono + 1.0, &error));
        EXPECT_FALSE(error.empty());
        EXPECT_EQ(snapshot_without_saved_at(), before);
    }
}

TEST_F(JsonTestSuite, AsACacheFileEachGivesItsLoadErrorOrSeedsNothingSilently) {
    int errors = 0, silent = 0;
    for (const SuiteCase& c : cases_) {
        SCOPED_TRACE(c.name);
        // Resetting before each file keeps one case's last_error or seeded reading from carrying
        // into the next.
        testing::reset_state();
        testing::write_file(config.CACHE_FILE, c.text);
        load_cache();
        std::string ignored;
        CacheOutcome expected = expected_cache_outcome(parse_json(c.text, &ignored));
        // The first seeded text stops the whole test, since every later check assumes nothing was
        // seeded.
        ASSERT_NE(expected, CacheOutcome::seeded) << "no suite text holds a reading";
        std::lock_guard guard(_lock);
        EXPECT_FALSE(_timekeeping.anchor_vorn_epoch.has_value());
        EXPECT_TRUE(testing::stored_reading().is_null());
        EXPECT_EQ(mode_unlocked(testing::kMono), "warming");
        if (expected == CacheOutcome::error) {
            ++errors;
            expect_error_with_prefix(_sync.last_error, "cache_load_error: ");
        } else {
            ++silent;
            EXPECT_TRUE(_sync.last_error.is_null()) << json_text(_sync.last_error);
        }
    }
    // Both counts must be non-zero, so each branch of the outcome rules is exercised at least
    // once.
    EXPECT_GT(errors, 0);
    EXPECT_GT(silent, 0);
}

TEST_F(JsonTestSuite, AsAUsageFileEachGivesItsLoadErrorOrACountOfZero) {
    for (const SuiteCase& c : cases_) {
        SCOPED_TRACE(c.name);
        testing::reset_state();
        testing::write_file(config.USAGE_FILE, c.text);
        load_usage();
        std::string ignored;
        auto parsed = parse_json(c.text, &ignored);
        std::lock_guard guard(_lock);
        EXPECT_EQ(_quota.usage_period_start, current_period_start_iso());
        EXPECT_EQ(_quota.requests_used, 0);
        EXPECT_EQ(grade_name(_quota.quota_grade), "ok");
        // Only a text that fails to parse or is not an object yields a usage_load_error. Either
        // way the period start, the zero count and the ok grade checked above hold.
        if (!parsed || !parsed->is_object()) {
            expect_error_with_prefix(_sync.last_error, "usage_load_error: ");
        } else {
            ASSERT_FALSE(parsed->contains("requests_used")) << "no suite text holds a count";
            EXPECT_TRUE(_sync.last_error.is_null()) << json_text(_sync.last_error);
        }
    }
}

}  // namespace
}  // namespace vornd
