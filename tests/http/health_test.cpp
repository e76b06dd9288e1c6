// GET /health and GET /status: the daemon's condition, without counting as client activity.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/testing/fixture.h"
#include "tests/testing/served_now.h"
#include "vornd/frame/detail.h"
#include "vornd/http/detail.h"
#include "vornd/http/http.h"
#include "vornd/quota/quota.h"
#include "vornd/timekeeping/timekeeping.h"

namespace vornd {
namespace {

namespace fs = std::filesystem;

// The reading's vorn epoch used throughout. Served floors and model anchors are checked against it
// plus the fake seconds that have passed.
constexpr double kVorn = 1780000037.25;
// The fake wall clock's starting instant as the daemon writes it. A reading fetched before the
// clock moves gets this as its last_sync.
const char* const kNowText = "2026-05-28T20:26:40.000000+00:00";

// Each test starts from reset daemon state, a settings override, a fake clock at kMono/kWall and
// its own temp directory for the cache file, so readings, quota and refresher wakes never carry
// over from one test to the next.
class HealthTest : public ::testing::Test {
  protected:
    void SetUp() override {
        testing::use_answer_settings(settings_);
        // The cache file is pointed into the temp directory, so the emptiness check later sees
        // only writes made here.
        settings_.set(&Config::CACHE_FILE, tmp_.path("vorn_cache.json"));
        // State is reset both here and in TearDown, so a test that failed partway leaves nothing
        // for the next one.
        testing::reset_state();
        // Clearing the wake event lets the later checks see only wakes caused by this test.
        _wake_refresher.clear();
    }
    void TearDown() override {
        testing::reset_state();
        _wake_refresher.clear();
    }

    // Carries no utc_time, so vorn_minus_utc_sec reads 0.0 unless a test adds one.
    static Json reading(double vorn) {
        return Json::object({{"vorn_time", iso_from_epoch(vorn)}, {"source", "vorn-upstream"}});
    }
    static Json parsed(const std::string& body) { return Json::parse(body); }

    testing::ConfigOverride settings_;
    testing::FakeClock clock_{testing::kMono, testing::kWall};
    testing::TempDir tmp_{"vornd-health"};
};

// ---- /health ---------------------------------------------------------------------------------

TEST_F(HealthTest, BeforeAReadingTheDaemonIsWarming) {
    // Before any fetch every sync member is null. The idle pace of 120 s and a backoff of 30 s
    // show, and doubles keep their point in the text.
    std::string raw = health();
    EXPECT_EQ(raw,
              "{\"service\": \"vornd\", \"status\": \"warming\", \"mode\": \"daemon\", "
              "\"last_sync\": null, \"last_error\": null, \"holdover_since\": null, "
              "\"quota_status\": \"ok\", \"requests_used\": 0, \"requests_limit\": null, "
              "\"poll_interval_seconds\": 120.0, \"backoff_sec\": 30.0, \"has_cache\": false, "
              "\"cache_age_sec\": null, \"holdover_active\": false, \"slew_active\": false, "
              "\"slew_remaining_sec\": 0.0, \"last_served_epoch\": null, "
              "\"now\": \"2026-05-28T20:26:40.000000+00:00\", \"vorn_minus_utc_sec\": null, "
              "\"reading_since_start\": false}");
}

TEST_F(HealthTest, LiveShowsTheSyncTheFloorAndTheTargetRefresh) {
    // A positive limit makes requests_limit an integer instead of null.
    settings_.set(&Config::REQUESTS_LIMIT, 1000);
    testing::fetched(reading(kVorn));
    {
        // The handlers read quota and sync members under _lock, so they are set under it too.
        std::lock_guard guard(_lock);
        _quota.requests_used = 12;
        _sync.last_error = "http_503";
        _sync.backoff = 10.0;
    }
    // 7.0004 s: the age is rounded to 7.0, while the now text keeps the microseconds (…47.000400).
    advance_fake_clock(7.0004);
    Json h = parsed(health());
    EXPECT_EQ(h["status"], "live");
    EXPECT_EQ(h["last_sync"], kNowText);
    EXPECT_EQ(h["last_error"], "http_503");
    EXPECT_TRUE(h["holdover_since"].is_null());
    EXPECT_FALSE(h["holdover_active"]);
    EXPECT_TRUE(h["has_cache"]);
    EXPECT_EQ(h["cache_age_sec"], Json(7.0));
    EXPECT_EQ(h["poll_interval_seconds"], Json(120.0)) << "no client yet";
    EXPECT_EQ(h["backoff_sec"], Json(10.0));
    // Counts must come out as JSON integers, not doubles.
    EXPECT_TRUE(h["requests_used"].is_number_integer());
    EXPECT_EQ(h["requests_used"], 12);
    EXPECT_TRUE(h["requests_limit"].is_number_integer());
    EXPECT_EQ(h["requests_limit"], 1000);
    // The fetch put the floor at the reading's vorn, and /health serves nothing, so it stays
    // there.
    EXPECT_EQ(h["last_served_epoch"], Json(kVorn));
    EXPECT_EQ(h["now"], "2026-05-28T20:26:47.000400+00:00");
    EXPECT_EQ(h["vorn_minus_utc_sec"], Json(0.0)) << "a reading without utc_time";

    testing::served_now();  // a client asks: the target refresh becomes the active one
    h = parsed(health());
    EXPECT_EQ(h["poll_interval_seconds"], Json(30.0));
    // Serving moved the floor to the reading plus the 7.0004 s elapsed; the sum is inexact in
    // double, hence NEAR.
    EXPECT_NEAR(h["last_served_epoch"].get<double>(), kVorn + 7.0004, 1e-6);
}

// The model's vorn - UTC, rounded to the microsecond that the readings carry; a slew moves both
// scales alike and leaves it as it is.
TEST_F(HealthTest, VornMinusUtcIsTheModelsDifferenceToTheMicrosecond) {
    Json first = reading(kVorn);
    // This anchor's difference is 37.000001 s, which only comes through if it is kept to the
    // microsecond.
    first["utc_time"] = iso_from_epoch(kVorn - 37.000001);
    testing::fetched(first);
    advance_fake_clock(3.3);
    EXPECT_EQ(parsed(health())["vorn_minus_utc_sec"], Json(37.000001));
    // 3.3 s have passed, so the model stands at kVorn + 3.3. This reading at kVorn + 5.3 is 2 s
    // ahead and starts a slew, and its own difference of 37.5 s must not replace the model's.
    Json second = reading(kVorn + 5.3);
    second["utc_time"] = iso_from_epoch(kVorn + 5.3 - 37.5);
    testing::fetched(second);  // the model keeps the first anchor's difference through the slew
    advance_fake_clock(1.0);
    EXPECT_EQ(parsed(health())["vorn_minus_utc_sec"], Json(37.000001));
}

// A restart within the idle interval of the last sync resumes "live" from the cache file; only
// a reading installed by this process (its own fetch) makes reading_since_start true.
TEST_F(HealthTest, ALiveModeRestoredFromTheCacheFileIsNoReadingSinceStart) {
    // last_ok lies 20 s before the fake wall start, and the served floor equals the reading's
    // vorn.
    Json file = Json::object({{"schema", "vornd_v2_test"},
                              {"last_ok", "2026-05-28T20:26:20.000000+00:00"},  // 20 s ago
                              {"cache", reading(kVorn)},
                              {"last_served_epoch", kVorn}});
    // load_cache reads config.CACHE_FILE, which SetUp pointed into the temp directory.
    testing::write_file(config.CACHE_FILE, json_text(file));
    load_cache();
    Json h = parsed(health());
    // The remaining checks only make sense for a live restore, so the test stops here otherwise.
    ASSERT_EQ(h["status"], "live") << "restored within the idle interval";
    EXPECT_TRUE(h["has_cache"]);
    EXPECT_EQ(h["reading_since_start"], false);

    advance_fake_clock(2.0);
    // The first reading this process fetches itself sets reading_since_start.
    testing::fetched(reading(kVorn + 22.0));
    h = parsed(health());
    EXPECT_EQ(h["status"], "live");
    EXPECT_EQ(h["reading_since_start"], true);
    // Holdover later does not take it back: the process has had its reading.
    advance_fake_clock(180.5);
    h = parsed(health());
    EXPECT_EQ(h["status"], "holdover");
    EXPECT_EQ(h["reading_since_start"], true);
}

TEST_F(HealthTest, InHoldoverTheSinceIsTheLastSyncAndThePollIsTheRetry) {
    testing::fetched(reading(kVorn));
    advance_fake_clock(180.5);
    std::string raw = health();
    Json h = parsed(raw);
    EXPECT_EQ(h["status"], "holdover");
    // holdover_since mirrors last_sync: the last good sync, which here is the fetch at the wall
    // start.
    EXPECT_EQ(h["holdover_since"], h["last_sync"]);
    EXPECT_EQ(h["holdover_since"], kNowText);
    EXPECT_TRUE(h["holdover_active"]);
    // In holdover the poll interval reports the 10 s retry pace, not the 120 s idle pace.
    EXPECT_EQ(h["poll_interval_seconds"], Json(10.0));
    // The raw text shows 180.5 kept as written and followed by a comma, so the member is not the
    // last one.
    EXPECT_NE(raw.find("\"cache_age_sec\": 180.5,"), std::string::npos) << raw;
    // /status reports the same mode and pace.
    Json s = parsed(status());
    EXPECT_EQ(s["status"], "holdover");
    EXPECT_EQ(s["poll_interval_seconds"], Json(10.0));
}

TEST_F(HealthTest, HoldoverWithoutLastOkHasNoSince) {
    testing::fetched(reading(kVorn));
    {
        std::lock_guard guard(_lock);
        // Without last_ok there is no age, so the daemon is in holdover at once, with no time
        // passing, and since and age are null.
        set_last_ok_unlocked(nullptr);
    }
    Json h = parsed(health());
    EXPECT_EQ(h["status"], "holdover");
    EXPECT_TRUE(h["holdover_since"].is_null());
    EXPECT_TRUE(h["cache_age_sec"].is_null());
    EXPECT_TRUE(h["holdover_active"]);
}

TEST_F(HealthTest, SlewIsReportedWhileRunningAndFinalizedOnceEnded) {
    testing::fetched(reading(kVorn));
    // Both fetches happen at the same monotonic instant, so the 2 s step becomes a slew.
    testing::fetched(reading(kVorn + 2.0));  // slew over [1000, 1008]
    advance_fake_clock(2.0004);
    std::string raw = health();
    Json h = parsed(raw);
    EXPECT_TRUE(h["slew_active"]);
    EXPECT_EQ(h["slew_remaining_sec"], Json(6.0));  // 5.9996 rounds to 6.0
    EXPECT_NE(raw.find("\"slew_remaining_sec\": 6.0,"), std::string::npos) << raw;

    // The wall clock counts in microseconds: 8'000'000 keeps it in step with the 8 s jump to the
    // slew's end.
    set_fake_clock(1008.0, testing::kWall + 8'000'000);
    // /status reports the mode only and leaves an ended slew in place.
    status();
    {
        std::lock_guard guard(_lock);
        // /status has run, and the ended slew is still recorded.
        EXPECT_TRUE(_timekeeping.slew_end_mono.has_value());
    }
    h = parsed(health());
    EXPECT_FALSE(h["slew_active"]) << "/health folds a slew that has just ended";
    EXPECT_EQ(h["slew_remaining_sec"], Json(0.0));
    std::lock_guard guard(_lock);
    EXPECT_FALSE(_timekeeping.slew_end_mono.has_value());
    // The fold moves the anchor to the slew's end: kVorn + 8 s elapsed + the 2 s step gives kVorn
    // + 10.
    EXPECT_EQ(_timekeeping.anchor_mono, 1008.0);
    EXPECT_EQ(_timekeeping.anchor_vorn_epoch, kVorn + 10.0);
}

TEST_F(HealthTest, NeitherCountsAsClientActivityNorWakesTheRefresherNorWritesAFile) {
    testing::fetched(reading(kVorn));
    // Five rounds of both handlers, 1 s apart. The pace stays at the idle 120 s each time, so
    // neither handler marks a client.
    for (int i = 0; i < 5; ++i) {
        Json h = parsed(health());
        Json s = parsed(status());
        EXPECT_EQ(h["poll_interval_seconds"], Json(120.0));
        EXPECT_EQ(s["poll_interval_seconds"], Json(120.0));
        advance_fake_clock(1.0);
    }
    // wait(0) does not block; false means no wake was set.
    EXPECT_FALSE(_wake_refresher.wait(0));
    {
        std::lock_guard guard(_lock);
        EXPECT_FALSE(_timekeeping.last_client_hit_monotonic.has_value());
        EXPECT_EQ(_timekeeping.last_served_epoch, kVorn) << "nothing served";
    }
    // An empty directory means neither the fetch nor either handler wrote a cache file.
    EXPECT_TRUE(fs::is_empty(tmp_.dir));
}

TEST_F(HealthTest, RequestsLimitIsNullWithoutALimitInBothAnswers) {
    // Zero and a negative limit both mean no limit and give null in both answers; the 5 after the
    // loop shows a positive one comes through.
    for (int64_t limit : {0, -5}) {
        settings_.set(&Config::REQUESTS_LIMIT, limit);
        EXPECT_TRUE(parsed(health())["requests_limit"].is_null()) << limit;
        EXPECT_TRUE(parsed(status())["requests_limit"].is_null()) << limit;
    }
    settings_.set(&Config::REQUESTS_LIMIT, 5);
    EXPECT_EQ(parsed(status())["requests_limit"], 5);
}

// ---- /status ---------------------------------------------------------------------------------

TEST_F(HealthTest, StatusBeforeAReading) {
    // The exact text before any reading: eleven members, with next_poll_seconds at 30.0 while the
    // poll interval is the idle 120.0.
    EXPECT_EQ(status(),
              "{\"version\": \"1.0.1-preview\", \"status\": \"warming\", \"quota_status\": \"ok\", "
              "\"requests_used\": 0, \"requests_limit\": null, \"poll_interval_seconds\": 120.0, "
              "\"next_poll_seconds\": 30.0, \"last_sync\": null, \"last_error\": null, "
              "\"cache_present\": false, \"usage_period_start\": null}");
}

TEST_F(HealthTest, StatusCarriesTheVersionThePlanAndTheUsagePeriod) {
    settings_.set(&Config::REQUESTS_LIMIT, 100);
    testing::fetched(reading(kVorn));
    {
        std::lock_guard guard(_lock);
        _sync.backoff = 10.0;
        _quota.requests_used = 100;
        _quota.quota_grade = QuotaGrade::exhausted;
        _sync.last_error = "req_error: timed out";
        _quota.usage_period_start = "2026-05-01T00:00:00+00:00";
        // A client hit at the current monotonic instant makes the client active, hence the 30 s
        // pace.
        _timekeeping.last_client_hit_monotonic = testing::kMono;
    }
    Json s = parsed(status());
    // Exactly the eleven members of the warming text, nothing more.
    EXPECT_EQ(s.size(), 11u);
    EXPECT_EQ(s["version"], "1.0.1-preview");
    EXPECT_EQ(s["status"], "live");
    EXPECT_EQ(s["quota_status"], "exhausted");
    EXPECT_EQ(s["requests_used"], 100);
    EXPECT_TRUE(s["requests_used"].is_number_integer());
    EXPECT_EQ(s["requests_limit"], 100);
    EXPECT_EQ(s["poll_interval_seconds"], Json(30.0)) << "a client is active";
    EXPECT_EQ(s["next_poll_seconds"], Json(10.0)) << "the backoff the last attempt proposed";
    EXPECT_TRUE(s["next_poll_seconds"].is_number_float());
    EXPECT_EQ(s["last_sync"], kNowText);
    EXPECT_EQ(s["last_error"], "req_error: timed out");
    EXPECT_TRUE(s["cache_present"]);
    EXPECT_EQ(s["usage_period_start"], "2026-05-01T00:00:00+00:00");
}

TEST_F(HealthTest, RestoredValuesOfAnyKindAreShownAsTheyStand) {
    testing::fetched(reading(kVorn));
    {
        std::lock_guard guard(_lock);
        // last_ok and last_error hold arbitrary JSON: an integer and an object are echoed
        // unchanged.
        set_last_ok_unlocked(5);
        _sync.last_error = Json::object({{"a", 1}});
    }
    Json h = parsed(health());
    EXPECT_EQ(h["status"], "live");
    EXPECT_EQ(json_text(h["last_sync"]), "5");
    EXPECT_EQ(json_text(h["last_error"]), "{\"a\": 1}");
    Json s = parsed(status());
    EXPECT_EQ(json_text(s["last_sync"]), "5");
}

// Beyond the rules' members, once there is a time: the error bound of a /now answered now, the
// frequency estimate and the last round trip, null while unknown. A warming daemon has none.
TEST_F(HealthTest, ShowsTheErrorBoundTheFrequencyAndTheRoundTripOnceItHasATime) {
    // A warming daemon leaves the member out entirely; it is not null.
    EXPECT_FALSE(parsed(health()).contains("error_bound_sec"));
    settings_.set(&Config::MAX_DRIFT_PPM, 100.0);
    testing::fetched(reading(kVorn));
    advance_fake_clock(20.0);
    Json h = parsed(health());
    // 2 µs of reading resolution plus 20 s × 100 ppm (0.002 s) gives 0.002002.
    EXPECT_NEAR(h["error_bound_sec"].get<double>(), 0.000002 + 20.0 * 1e-4, 1e-6);
    EXPECT_TRUE(h["frequency_estimate_ppm"].is_null());
    EXPECT_TRUE(h["last_round_trip_sec"].is_null()) << "no exchange timings";

    // Exchange timings are only taken into account with delay compensation on.
    settings_.set(&Config::DELAY_COMPENSATION, true);
    double t = testing::kMono + 20.0;
    for (int i = 1; i <= 5; ++i) {
        std::lock_guard guard(_lock);
        std::string error;
        // Five readings 2 s apart. Each reading's vorn is taken at sent + 0.015, halfway through a
        // 30 ms exchange.
        double sent = t + 2.0 * i;
        ExchangeTiming timing{sent + 0.031, sent, sent + 0.030};
        Json r = reading(kVorn + (sent + 0.015 - testing::kMono) * 1.0002);  // 200 ppm fast
        // Installed directly under the lock, because fetched offers no way to pass exchange
        // timings.
        ASSERT_TRUE(install_reading_unlocked(r, timing, &error)) << error;
    }
    // t + 12 is 2 s past the last exchange at t + 10. t is kMono + 20, so the wall clock moves 32
    // s to match.
    set_fake_clock(t + 12.0, testing::kWall + 32'000'000);
    h = parsed(health());
    // 2 ppm of slack around the 200 ppm built into the readings.
    EXPECT_NEAR(h["frequency_estimate_ppm"].get<double>(), 200.0, 2.0);
    // The last exchange ran from sent to sent + 0.030.
    EXPECT_EQ(h["last_round_trip_sec"], Json(0.03));
}

}  // namespace
}  // namespace vornd
