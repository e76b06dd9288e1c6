// GET /metrics: a well-formed exposition of the daemon's condition and counters that counts as
// no client activity.
#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/testing/fixture.h"
#include "vornd/http/http.h"
#include "vornd/quota/quota.h"
#include "vornd/timekeeping/timekeeping.h"

namespace vornd {
namespace {

// One sample line: a metric name, optional {labels}, one space, a value without spaces.
struct SampleLine {
    // ok is set only when a name, optional labels, one space and a non-empty value without spaces
    // were all read.
    bool ok = false;
    std::string name, labels, value;
};
// Scans name characters: a letter, '_' or ':' first, and digits allowed after. For example,
// `vornd_mode{mode="live"} 1` gives the name vornd_mode, the labels `{mode="live"}` and the value
// 1. An empty name, an unclosed brace or a missing space leaves ok false.
SampleLine parse_sample(const std::string& line) {
    SampleLine out;
    auto name_char = [](char c, bool first) {
        return std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == ':' ||
               (!first && std::isdigit(static_cast<unsigned char>(c)));
    };
    size_t i = 0;
    while (i < line.size() && name_char(line[i], i == 0)) ++i;
    if (i == 0) return out;
    out.name = line.substr(0, i);
    if (i < line.size() && line[i] == '{') {
        // The labels run up to the first '}' after the name.
        size_t close = line.find('}', i);
        if (close == std::string::npos) return out;
        out.labels = line.substr(i, close + 1 - i);
        i = close + 1;
    }
    if (i >= line.size() || line[i] != ' ') return out;
    out.value = line.substr(i + 1);
    // A space inside the value fails, so a sample with a trailing timestamp is rejected.
    out.ok = !out.value.empty() && out.value.find(' ') == std::string::npos;
    return out;
}

// The samples of an exposition, "name{labels}" -> value, checked line by line as they are read:
// every sample belongs to a family announced by # HELP and # TYPE before it, once each.
std::map<std::string, std::string> samples_of(const std::string& text) {
    // Keys are the name followed by its label text, so each label set of a family gets its own
    // entry.
    std::map<std::string, std::string> samples;
    std::set<std::string> helped, typed;
    std::map<std::string, std::string> types;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("# HELP ", 0) == 0) {
            // The name runs to the next space. With no space, find gives npos and substr takes the
            // rest of the line.
            std::string name = line.substr(7, line.find(' ', 7) - 7);
            EXPECT_TRUE(helped.insert(name).second) << "HELP twice for " << name;
            continue;
        }
        if (line.rfind("# TYPE ", 0) == 0) {
            std::string rest = line.substr(7);
            std::string name = rest.substr(0, rest.find(' '));
            // TYPE must come after that family's HELP.
            EXPECT_TRUE(helped.count(name)) << "TYPE before HELP for " << name;
            EXPECT_TRUE(typed.insert(name).second) << "TYPE twice for " << name;
            // The type word is stored so histogram suffixes can be traced back to their family.
            types[name] = rest.substr(rest.find(' ') + 1);
            continue;
        }
        SampleLine m = parse_sample(line);
        // Every other line must be a sample, so blank lines and other comment lines fail here.
        EXPECT_TRUE(m.ok) << "not a sample line: " << line;
        if (!m.ok) continue;
        std::string name = m.name;
        std::string family = name;
        // A suffix is stripped only when the remaining base is typed histogram.
        // vornd_upstream_request_duration_seconds_bucket maps to its family, while a counter name
        // ending in _count keeps its full name.
        for (const char* suffix : {"_bucket", "_sum", "_count"}) {
            std::string s = suffix;
            if (family.size() > s.size() && family.ends_with(s) &&
                types.count(family.substr(0, family.size() - s.size())) &&
                types[family.substr(0, family.size() - s.size())] == "histogram")
                family = family.substr(0, family.size() - s.size());
        }
        EXPECT_TRUE(typed.count(family)) << "a sample before its family: " << line;
        // Every family must carry the vornd_ prefix.
        EXPECT_EQ(family.rfind("vornd_", 0), 0u) << line;
        // The same name and label text twice in one scrape is an error.
        EXPECT_TRUE(samples.emplace(name + m.labels, m.value).second) << "twice: " << line;
    }
    return samples;
}

// Unlike the /health fixture, no cache file is configured; a scrape only reads state.
class MetricsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        testing::use_answer_settings(settings_);
        testing::reset_state();
        _wake_refresher.clear();
    }
    void TearDown() override {
        testing::reset_state();
        _wake_refresher.clear();
    }

    testing::ConfigOverride settings_;
    testing::FakeClock clock_{testing::kMono, testing::kWall};
};

// One sample an exposition must carry, with its value as written.
struct ExpectedSample {
    std::string sample;
    std::string value;
    // Printed with a failed check to say why this value is expected.
    const char* why = "";
};

// A sample that is absent compares as "(missing)", so the failure names the sample instead of
// throwing.
void expect_samples(const std::map<std::string, std::string>& samples,
                    const std::vector<ExpectedSample>& expected) {
    for (const auto& e : expected) {
        auto found = samples.find(e.sample);
        EXPECT_EQ(found == samples.end() ? "(missing)" : found->second, e.value)
            << e.sample << ": " << e.why;
    }
}

// Nothing fetched yet, as at start-up.
void warming(testing::ConfigOverride&) {}

// Live on a reading 37.25 s ahead of UTC, 80 of 100 requests used.
void live(testing::ConfigOverride& settings) {
    // The limit of 100 gives a finite vornd_quota_requests_limit; without one it reads +Inf.
    settings.set(&Config::REQUESTS_LIMIT, 100);
    // vorn 37.25 s ahead of utc, which vornd_vorn_minus_utc_seconds reports as 37.25.
    testing::fetched({{"vorn_time", iso_from_epoch(1780000037.25)},
                      {"utc_time", iso_from_epoch(1780000000.0)},
                      {"source", "vorn"}});
    std::lock_guard guard(_lock);
    // The floor is set below the reading's vorn; the sample reports the stored value (1780000037),
    // not the model's time.
    _timekeeping.last_served_epoch = 1780000037.0;
    _quota.requests_used = 80;
    // Only the warning grade sample reads 1; ok reads 0.
    _quota.quota_grade = QuotaGrade::warning;
}

// A last_ok restored from a cache file, in another offset, to the half second.
void restored_last_ok(testing::ConfigOverride&) {
    std::lock_guard guard(_lock);
    // 22:26:40.5 at +02:00 is half a second after the live case's last_sync, hence 1780000000.5.
    set_last_ok_unlocked("2026-05-28T22:26:40.500000+02:00");
}

// A hand-edited last_ok that names no instant.
void unreadable_last_ok(testing::ConfigOverride&) {
    std::lock_guard guard(_lock);
    // A last_ok that does not parse gives NaN, not an error.
    set_last_ok_unlocked("yesterday");
}

TEST_F(MetricsTest, EachConditionShowsInItsSamplesAndAScrapeIsNoClient) {
    struct Case {
        const char* name;
        // Builds the case's state; it gets that case's own settings override.
        void (*scene)(testing::ConfigOverride&);
        std::vector<ExpectedSample> expected;
    };
    const Case cases[] = {
        {"warming",
         warming,
         {{"vornd_mode{mode=\"warming\"}", "1"},
          {"vornd_mode{mode=\"live\"}", "0"},
          {"vornd_mode{mode=\"holdover\"}", "0"},
          {"vornd_last_sync_timestamp_seconds", "NaN"},
          {"vornd_served_floor_seconds", "NaN"},
          {"vornd_quota_requests_limit", "+Inf", "no limit"},
          {"vornd_poll_interval_seconds", "120", "as /health names it: the idle pace"},
          {"vornd_build_info{version=\"1.0.1-preview\"}", "1"}}},
        {"live",
         live,
         {{"vornd_mode{mode=\"live\"}", "1"},
          {"vornd_mode{mode=\"warming\"}", "0"},
          {"vornd_mode{mode=\"holdover\"}", "0"},
          {"vornd_last_sync_timestamp_seconds", "1780000000"},
          {"vornd_cache_age_seconds", "0"},
          {"vornd_vorn_minus_utc_seconds", "37.25"},
          {"vornd_served_floor_seconds", "1780000037"},
          {"vornd_quota_requests_used", "80"},
          {"vornd_quota_requests_limit", "100"},
          {"vornd_quota_grade{grade=\"warning\"}", "1"},
          {"vornd_quota_grade{grade=\"ok\"}", "0"},
          {"vornd_poll_interval_seconds", "120", "idle: no client yet"}}},
        {"restored last_ok",
         restored_last_ok,
         {{"vornd_last_sync_timestamp_seconds", "1780000000.5"}}},
        {"unreadable last_ok", unreadable_last_ok, {{"vornd_last_sync_timestamp_seconds", "NaN"}}},
    };
    // Each case resets state and takes a fresh override, which is dropped at the end of its
    // iteration, so the cases stay independent.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::ConfigOverride settings;
        testing::reset_state();
        _wake_refresher.clear();
        c.scene(settings);
        // A fatal failure inside the scene leaves the state incomplete, so no checks follow.
        if (HasFatalFailure()) return;
        expect_samples(samples_of(metrics()), c.expected);
        std::lock_guard guard(_lock);
        EXPECT_FALSE(_timekeeping.last_client_hit_monotonic.has_value()) << "a scrape is no client";
        EXPECT_FALSE(_wake_refresher.is_set()) << "a scrape wakes nothing";
    }
}

// A restored last_ok without an offset names no definite instant, so it gives no age, but its
// sample reads it as the host's local time, as it always has.
TEST_F(MetricsTest, ALastOkWithoutAnOffsetIsReadAsLocalTime) {
    // The zone lasts for the whole test, so local time here is fixed.
    testing::FixedZone zone;  // two hours ahead of UTC
    testing::ConfigOverride settings;
    testing::reset_state();
    {
        std::lock_guard guard(_lock);
        // No offset: read as local +02:00 it becomes 20:26:40.5 UTC, the same sample value as
        // restored_last_ok. Yet it gives no age.
        set_last_ok_unlocked("2026-05-28T22:26:40.5");
    }
    auto samples = samples_of(metrics());
    EXPECT_EQ(samples["vornd_last_sync_timestamp_seconds"], "1780000000.5");
    EXPECT_EQ(samples["vornd_cache_age_seconds"], "NaN");
}

TEST_F(MetricsTest, CountersAndHistogramsAddUpAcrossScrapes) {
    // The counters are compared by growth against this snapshot, so counts held from earlier do
    // not matter.
    auto before = samples_of(metrics());
    count_http_request("/now", 200);
    count_http_request("/now", 200);
    // A path outside the known set counts under path="other".
    count_http_request("/nowhere", 404);
    // 299 is not a tracked status and counts under status="other".
    count_http_request("/health", 299);
    // 0.003 s lands above the 0.0025 bound and in the 0.005 bucket. With the 20 s request the sum
    // grows by 20.003.
    count_upstream_request(UpstreamOutcome::ok, 0.003);
    count_upstream_request(UpstreamOutcome::http_error, 20.0);
    auto after = samples_of(metrics());
    auto grew = [&](const std::string& key) {
        // A key absent before the requests counts as having been 0.
        double was = before.count(key) ? std::stod(before[key]) : 0.0;
        return std::stod(after.at(key)) - was;
    };
    const std::string h = "vornd_upstream_request_duration_seconds";
    const struct {
        std::string sample;
        double grew;
        const char* why;
    } growth[] = {
        {"vornd_http_requests_total{path=\"/now\",status=\"200\"}", 2, ""},
        {"vornd_http_requests_total{path=\"other\",status=\"404\"}", 1, "an unknown path"},
        {"vornd_http_requests_total{path=\"/health\",status=\"other\"}", 1, "an unknown status"},
        {"vornd_upstream_requests_total{outcome=\"ok\"}", 1, ""},
        {"vornd_upstream_requests_total{outcome=\"http_error\"}", 1, ""},
        {h + "_bucket{le=\"0.0025\"}", 0, ""},
        {h + "_bucket{le=\"0.005\"}", 1, ""},
        {h + "_bucket{le=\"10\"}", 1, "20 s lands above the last bound"},
        {h + "_bucket{le=\"+Inf\"}", 2, ""},
        {h + "_count", 2, ""},
    };
    for (const auto& g : growth) EXPECT_EQ(grew(g.sample), g.grew) << g.sample << ": " << g.why;
    EXPECT_NEAR(grew(h + "_sum"), 20.003, 1e-9);
    // Buckets are cumulative: each bound holds at least what the one below it holds.
    double previous = 0;
    // %g writes each bound as the le label does, e.g. 0.0025 → "0.0025" and 10 → "10".
    for (double bound : kHistogramBounds) {
        char le[32];
        std::snprintf(le, sizeof le, "%g", bound);
        double value = std::stod(after.at(h + "_bucket{le=\"" + le + "\"}"));
        EXPECT_GE(value, previous) << le;
        previous = value;
    }
    // The +Inf bucket holds every observation, so it equals _count.
    EXPECT_EQ(after[h + "_count"], after[h + "_bucket{le=\"+Inf\"}"]);
}

}  // namespace
}  // namespace vornd
