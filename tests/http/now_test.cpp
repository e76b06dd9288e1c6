// GET /now: the served time, the members of the answer, the floor and its save.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/testing/fixture.h"
#include "tests/testing/served_now.h"
#include "vornd/frame/detail.h"
#include "vornd/http/detail.h"
#include "vornd/http/http.h"
#include "vornd/quota/quota.h"
#include "vornd/timekeeping/detail.h"

namespace vornd {
namespace {

namespace fs = std::filesystem;

constexpr double kReadingVorn = 1780000037.25;  // the reading's vorn time
constexpr double kUtc = 1780000000.25;          // its UTC: vorn runs 37 s ahead

const char* const kTableMembers[] = {"vorn_time", "utc_time", "daemon_mode", "daemon_last_ok",
                                     "daemon_cache_age_sec", "daemon_slew_remaining_sec",
                                     "quota_status", "requests_used", "requests_limit",
                                     "confidence", "source",
                                     // beyond the rules' members: added, never in their place
                                     "daemon_error_bound_sec"};

size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

std::string double_text(double value) {
    std::string out;
    append_json_double(out, value);
    return out;
}

// The keys of the object text's own members, in order, repeats included.
std::vector<std::string> top_level_keys(const std::string& text) {
    std::vector<std::string> keys;
    Json::parser_callback_t collect = [&](int depth, Json::parse_event_t event, Json& parsed) {
        if (event == Json::parse_event_t::key && depth == 1)
            keys.push_back(parsed.get<std::string>());
        return true;
    };
    EXPECT_TRUE(Json::parse(text, collect).is_object()) << text;
    return keys;
}

double epoch_of(const Json& text) {
    std::string error;
    auto epoch = parse_iso_epoch(text, &error);
    EXPECT_TRUE(epoch.has_value()) << error;
    return epoch.value_or(-1.0);
}

class NowTest : public ::testing::Test {
  protected:
    void SetUp() override {
        testing::use_answer_settings(settings_);
        settings_.set(&Config::CACHE_FILE, tmp_.path("vorn_cache.json"));
        testing::reset_state();
        _wake_refresher.clear();
    }
    void TearDown() override {
        testing::reset_state();
        _wake_refresher.clear();
    }

    static Json reading(double vorn = kReadingVorn, double utc = kUtc) {
        return Json::object({{"vorn_time", iso_from_epoch(vorn)},
                             {"utc_time", iso_from_epoch(utc)},
                             {"source", "vorn-upstream"}});
    }
    static Json answer(std::string* raw = nullptr) {
        std::string body = testing::served_now();
        if (raw) *raw = body;
        return Json::parse(body);
    }
    static std::optional<double> served() {
        std::lock_guard guard(_lock);
        return _timekeeping.last_served_epoch;
    }
    std::string cache_file_text() const { return testing::read_file(config.CACHE_FILE); }

    testing::ConfigOverride settings_;
    testing::FakeClock clock_{testing::kMono, testing::kWall};
    testing::TempDir tmp_{"vornd-now"};
};

// ---- Without a time -------------------------------------------------------------------------

TEST_F(NowTest, BeforeAReadingAnswersNoCacheYetWakesTheRefresherAndWritesNoFile) {
    std::string raw;
    Json a = answer(&raw);
    EXPECT_EQ(raw, "{\"status\": \"no_cache_yet\", \"now\": \"2026-05-28T20:26:40.000000+00:00\"}");
    EXPECT_EQ(a.size(), 2u);
    EXPECT_TRUE(_wake_refresher.wait(0)) << "the refresher is woken";
    {
        std::lock_guard guard(_lock);
        EXPECT_EQ(_timekeeping.last_client_hit_monotonic, testing::kMono)
            << "the client counts as active";
        EXPECT_EQ(target_live_refresh_sec_unlocked(testing::kMono), 30.0);
        EXPECT_FALSE(_timekeeping.last_served_epoch.has_value());
    }
    EXPECT_FALSE(fs::exists(config.CACHE_FILE));
    EXPECT_TRUE(fs::is_empty(tmp_.dir));
}

TEST_F(NowTest, AReadingWithoutAnAnchorOrAnAnchorWithoutAReadingGivesNoTime) {
    {
        std::lock_guard guard(_lock);
        set_cache_reading_unlocked(reading());
    }
    EXPECT_EQ(answer()["status"], "no_cache_yet");
    {
        std::lock_guard guard(_lock);
        reset_state_unlocked();
        _timekeeping.anchor_vorn_epoch = kReadingVorn;
        _timekeeping.anchor_mono = testing::kMono;
    }
    EXPECT_EQ(answer()["status"], "no_cache_yet");
    EXPECT_FALSE(fs::exists(config.CACHE_FILE));
}

// ---- With a time --------------------------------------------------------------------------------

TEST_F(NowTest, AnswersEveryTableMemberWithItsKindAndPassesTheRestThrough) {
    settings_.set(&Config::REQUESTS_LIMIT, 100);
    Json r = reading();
    r["extra"] = Json::object({{"nested", Json::array({1, 2.5, "é", nullptr})}});
    r["n"] = 7;
    r["d"] = 2.0;
    r["big"] = 1e16;
    r["tiny"] = 1e-05;
    r["text"] = "tab\there \"quoted\"";
    // Members of the same names as the daemon's are replaced.
    r["confidence"] = 9;
    r["daemon_mode"] = "theirs";
    r["requests_used"] = "many";
    testing::fetched(r);
    {
        std::lock_guard guard(_lock);
        _quota.requests_used = 3;
        _quota.quota_grade = QuotaGrade::warning;
    }
    advance_fake_clock(2.5);

    std::string raw;
    Json a = answer(&raw);
    EXPECT_EQ(a["vorn_time"], iso_from_epoch(kReadingVorn + 2.5));
    EXPECT_EQ(a["utc_time"], iso_from_epoch(kUtc + 2.5));
    EXPECT_EQ(a["daemon_mode"], "live");
    EXPECT_EQ(a["daemon_last_ok"], "2026-05-28T20:26:40.000000+00:00");
    EXPECT_EQ(a["daemon_cache_age_sec"], Json(2.5));
    EXPECT_TRUE(a["daemon_cache_age_sec"].is_number_float());
    EXPECT_TRUE(a["daemon_slew_remaining_sec"].is_number_float());
    EXPECT_EQ(a["daemon_slew_remaining_sec"], Json(0.0));
    EXPECT_EQ(a["quota_status"], "warning");
    EXPECT_TRUE(a["requests_used"].is_number_integer());
    EXPECT_EQ(a["requests_used"], 3);
    EXPECT_TRUE(a["requests_limit"].is_number_integer());
    EXPECT_EQ(a["requests_limit"], 100);
    EXPECT_TRUE(a["confidence"].is_number_float());
    EXPECT_EQ(a["confidence"], Json(1.0));
    EXPECT_EQ(a["source"], "vorn-upstream|daemon_live");
    // The raw text keeps the kinds: doubles with a point, integers without.
    for (const char* part :
         {"\"confidence\": 1.0", "\"daemon_slew_remaining_sec\": 0.0",
          "\"daemon_cache_age_sec\": 2.5", "\"requests_used\": 3", "\"requests_limit\": 100",
          "\"n\": 7", "\"d\": 2.0", "\"big\": 1e+16", "\"tiny\": 1e-05",
          "\"nested\": [1, 2.5, \"é\", null]", "\"text\": \"tab\\there \\\"quoted\\\"\""})
        EXPECT_EQ(count(raw, part), 1u) << part << " in " << raw;
    // Each member appears once, the reading's own copies of the table's members replaced.
    for (const char* member : kTableMembers)
        EXPECT_EQ(count(raw, std::string("\"") + member + "\": "), 1u) << member << " in " << raw;
    // The reading's other members, unchanged.
    std::set<std::string> expected_keys(std::begin(kTableMembers), std::end(kTableMembers));
    for (const char* key : {"extra", "n", "d", "big", "tiny", "text"}) {
        expected_keys.insert(key);
        EXPECT_EQ(json_text(a[key]), json_text(r[key])) << key;
    }
    std::set<std::string> keys;
    for (auto it = a.begin(); it != a.end(); ++it) keys.insert(it.key());
    EXPECT_EQ(keys, expected_keys);
    // The stored reading itself is not changed.
    std::lock_guard guard(_lock);
    EXPECT_EQ(json_text(testing::stored_reading()), json_text(r));
}

// A reading that holds every member the answer sets still gives an answer with each key once,
// and the daemon's values for them.
TEST_F(NowTest, AReadingHoldingEveryMemberTheAnswerSetsGivesEachKeyOnce) {
    testing::fetched(reading());
    // The reading's three members are among those the answer sets: these keys are all its own.
    std::vector<std::string> own = top_level_keys(testing::served_now());
    std::set<std::string> own_set(own.begin(), own.end());
    EXPECT_EQ(own_set, std::set<std::string>(std::begin(kTableMembers), std::end(kTableMembers)));

    Json r = reading();
    for (const std::string& key : own)
        if (!r.contains(key)) r[key] = "theirs";
    r["theirs_only"] = 1;
    testing::fetched(r);
    std::string raw = testing::served_now();
    std::vector<std::string> keys = top_level_keys(raw);
    std::set<std::string> key_set(keys.begin(), keys.end());
    EXPECT_EQ(keys.size(), key_set.size()) << "a key appears twice in " << raw;
    std::set<std::string> expected = own_set;
    expected.insert("theirs_only");
    EXPECT_EQ(key_set, expected) << raw;
    EXPECT_EQ(keys.front(), "theirs_only") << "the reading's own members come first";
    Json a = Json::parse(raw);
    for (const std::string& key : own) EXPECT_NE(a[key], "theirs") << key;
    EXPECT_EQ(a["daemon_mode"], "live");
    EXPECT_EQ(a["source"], "vorn-upstream|daemon_live");
}

TEST_F(NowTest, RequestsLimitIsNullWithoutALimit) {
    testing::fetched(reading());
    for (int64_t limit : {0, -5}) {
        settings_.set(&Config::REQUESTS_LIMIT, limit);
        std::string raw;
        Json a = answer(&raw);
        EXPECT_TRUE(a["requests_limit"].is_null()) << limit;
        EXPECT_EQ(count(raw, "\"requests_limit\": null"), 1u);
    }
}

TEST_F(NowTest, TheSourceNamesTheReadingsSourceAndTheMode) {
    struct Case {
        std::optional<Json> source;  // nullopt: no source member
        bool live;
        const char* expected;
    };
    const Case cases[] = {
        {std::nullopt, true, "unknown|daemon_live"},
        {Json(""), true, "unknown|daemon_live"},
        {Json(nullptr), true, "unknown|daemon_live"},
        {Json(false), true, "unknown|daemon_live"},
        {Json(0), true, "unknown|daemon_live"},
        {Json::array(), true, "unknown|daemon_live"},
        {Json("x"), false, "x|daemon_holdover"},
        {std::nullopt, false, "unknown|daemon_holdover"},
        {Json("vorn-upstream"), true, "vorn-upstream|daemon_live"},
        {Json("é|\"q\""), true, "é|\"q\"|daemon_live"},
    };
    for (const auto& c : cases) {
        {
            std::lock_guard guard(_lock);
            reset_state_unlocked();
        }
        Json r = reading();
        if (c.source)
            r["source"] = *c.source;
        else
            r.erase("source");
        testing::fetched(r);
        if (!c.live) {
            std::lock_guard guard(_lock);
            set_last_ok_unlocked(nullptr);
        }
        Json a = answer();
        EXPECT_EQ(a["source"], c.expected);
        EXPECT_EQ(a["daemon_mode"], c.live ? "live" : "holdover");
        EXPECT_EQ(a["confidence"], Json(c.live ? 1.0 : 0.5));
    }
}

TEST_F(NowTest, HoldoverAfterTheThresholdWithTheAgeAndLastOk) {
    testing::fetched(reading());
    advance_fake_clock(180.0);
    EXPECT_EQ(answer()["daemon_mode"], "holdover")
        << "the first /now makes the client active: the threshold falls to 45 s";
    advance_fake_clock(0.0123456);
    std::string raw;
    Json a = answer(&raw);
    EXPECT_EQ(a["daemon_cache_age_sec"], Json(180.012));
    EXPECT_EQ(count(raw, "\"daemon_cache_age_sec\": 180.012,"), 1u) << raw;
    EXPECT_EQ(a["daemon_last_ok"], "2026-05-28T20:26:40.000000+00:00");
    EXPECT_EQ(a["confidence"], Json(0.5));
}

TEST_F(NowTest, AgeIsNullWhenLastOkGivesNone) {
    testing::fetched(reading());
    for (const Json& last_ok : {Json(nullptr), Json("2026-05-28T20:26:40"), Json(5)}) {
        {
            std::lock_guard guard(_lock);
            set_last_ok_unlocked(last_ok);
        }
        std::string raw;
        Json a = answer(&raw);
        EXPECT_TRUE(a["daemon_cache_age_sec"].is_null()) << json_text(last_ok);
        EXPECT_EQ(json_text(a["daemon_last_ok"]), json_text(last_ok));
        EXPECT_EQ(a["daemon_mode"], last_ok.is_null() ? "holdover" : "live");
    }
}

TEST_F(NowTest, SlewRemainingIsRoundedAndAnEndedSlewIsFinalized) {
    testing::fetched(reading());
    testing::fetched(reading(kReadingVorn + 2.0));  // 2 s ahead: a slew over [1000, 1008]
    advance_fake_clock(1.23456);
    std::string raw;
    Json a = answer(&raw);
    EXPECT_EQ(a["daemon_slew_remaining_sec"], Json(6.765));
    EXPECT_EQ(count(raw, "\"daemon_slew_remaining_sec\": 6.765,"), 1u) << raw;

    set_fake_clock(1009.0, testing::kWall + 9'000'000);
    a = answer();
    EXPECT_EQ(a["daemon_slew_remaining_sec"], Json(0.0));
    EXPECT_EQ(a["vorn_time"], iso_from_epoch(kReadingVorn + 11.0));
    std::lock_guard guard(_lock);
    EXPECT_FALSE(_timekeeping.slew_end_mono.has_value()) << "/now folds an ended slew";
    EXPECT_EQ(_timekeeping.anchor_mono, 1008.0);
}

// ---- The floor ---------------------------------------------------------------------------------

TEST_F(NowTest, ServedUtcKeepsTheOffsetWhenLiftedToTheFloor) {
    testing::fetched(reading());
    {
        std::lock_guard guard(_lock);
        _timekeeping.last_served_epoch = kReadingVorn + 10.0;
    }
    advance_fake_clock(1.0);
    Json a = answer();
    EXPECT_EQ(a["vorn_time"], iso_from_epoch(kReadingVorn + 10.0));
    EXPECT_EQ(a["utc_time"], iso_from_epoch(kUtc + 10.0));
    EXPECT_EQ(served(), kReadingVorn + 10.0);
}

TEST_F(NowTest, AnswersNeverDecreaseAlsoDuringANegativeSlew) {
    testing::fetched(reading());
    testing::fetched(reading(kReadingVorn - 20.0));  // behind: the model runs at 0.75 s/s for 80 s
    double previous = 0.0;
    for (int i = 0; i < 120; ++i) {
        Json a = answer();
        double vorn = epoch_of(a["vorn_time"]);
        EXPECT_GE(vorn, previous) << i;
        EXPECT_NEAR(vorn - epoch_of(a["utc_time"]), 37.0, 2e-6);
        previous = vorn;
        if (i % 3 != 0) advance_fake_clock(0.7);  // some calls at the same instant
    }
}

TEST_F(NowTest, WhileTheModelIsBelowTheFloorEveryAnswerIsExactlyTheFloor) {
    settings_.set(&Config::MAX_SLEW_RATE, 4.0);
    testing::fetched(reading());
    advance_fake_clock(1.0);
    Json first = answer();  // serves kReadingVorn + 1
    double floor = kReadingVorn + 1.0;
    ASSERT_EQ(served(), floor);
    testing::fetched(
        reading(kReadingVorn - 7.0));  // 8 s behind: -8 over 2 s, the model falls 3 s per second
    std::string floor_text = iso_from_epoch(floor);
    for (int i = 0; i < 8; ++i) {
        advance_fake_clock(0.25);
        Json a = answer();
        double model_vorn;
        {
            std::lock_guard guard(_lock);
            model_vorn = model_epochs_unlocked(monotonic_now())->vorn;
        }
        if (model_vorn < floor) {
            EXPECT_EQ(a["vorn_time"], floor_text) << i;
            EXPECT_EQ(served(), floor) << "exactly the floor, not a rounded copy";
            EXPECT_EQ(a["utc_time"], iso_from_epoch(floor - 37.0)) << i;
        }
    }
    // The model passes the floor again: from then on the answers move on.
    set_fake_clock(testing::kMono + 20.0, testing::kWall + 20'000'000);
    Json later = answer();
    EXPECT_GT(epoch_of(later["vorn_time"]), floor);
}

TEST_F(NowTest, TheFileOnDiskHoldsTheNewFloorInTheExactTextForm) {
    testing::fetched(reading());
    advance_fake_clock(3.125);
    Json a = answer();
    ASSERT_TRUE(served().has_value());
    double floor = *served();
    EXPECT_EQ(floor, kReadingVorn + 3.125);
    EXPECT_EQ(a["vorn_time"], iso_from_epoch(floor));
    std::string text = cache_file_text();
    EXPECT_EQ(count(text, "\"last_served_epoch\": " + double_text(floor) + ", "), 1u) << text;
    Json on_disk = Json::parse(text);
    EXPECT_EQ(on_disk["last_served_epoch"], Json(floor));
    EXPECT_EQ(json_text(on_disk["cache"]), json_text(reading()));
    EXPECT_EQ(on_disk["last_ok"], "2026-05-28T20:26:40.000000+00:00");

    // Every answer with a time rewrites it.
    advance_fake_clock(0.5);
    answer();
    EXPECT_EQ(Json::parse(cache_file_text())["last_served_epoch"], Json(kReadingVorn + 3.625));
}

TEST_F(NowTest, AFailingSaveIsRecordedAndTheAnswerStillCarriesTheTime) {
    testing::fetched(reading());
    settings_.set(&Config::CACHE_FILE, (tmp_.dir / "missing" / "vorn_cache.json").string());
    Json a = answer();
    EXPECT_EQ(a["vorn_time"], iso_from_epoch(kReadingVorn));
    std::lock_guard guard(_lock);
    ASSERT_TRUE(_sync.last_error.is_string());
    EXPECT_EQ(_sync.last_error.get<std::string>().rfind("cache_save_error: ", 0), 0u);
}

TEST_F(NowTest, ConcurrentRequestsNeverGoBackAndTheFileEndsWithTheHighestServed) {
    use_real_clock();
    testing::fetched(reading());
    std::vector<std::thread> clients;
    std::atomic<int> decreases{0};
    for (int k = 0; k < 4; ++k) {
        clients.emplace_back([&] {
            double previous = 0.0;
            for (int i = 0; i < 100; ++i) {
                double vorn = epoch_of(Json::parse(testing::served_now())["vorn_time"]);
                if (vorn < previous) ++decreases;
                previous = vorn;
            }
        });
    }
    for (auto& client : clients) client.join();
    EXPECT_EQ(decreases.load(), 0);
    ASSERT_TRUE(served().has_value());
    EXPECT_EQ(Json::parse(cache_file_text())["last_served_epoch"], Json(*served()));
    std::lock_guard guard(_lock);
    EXPECT_TRUE(_sync.last_error.is_null()) << json_text(_sync.last_error);
}

TEST_F(NowTest, ARestartedDaemonNeverAnswersBelowTheFilesServedValue) {
    // A cache file whose served value is 10 s ahead of its reading.
    Json file = Json::object({{"schema", "vornd_v2_test"},
                              {"last_ok", nullptr},
                              {"cache", reading()},
                              {"last_served_epoch", kReadingVorn + 10.0}});
    testing::write_file(config.CACHE_FILE, json_text(file));
    load_cache();
    Json a = answer();
    EXPECT_EQ(a["vorn_time"], iso_from_epoch(kReadingVorn + 10.0));
    EXPECT_EQ(a["utc_time"], iso_from_epoch(kUtc + 10.0));
    EXPECT_EQ(a["daemon_mode"], "holdover");
    EXPECT_EQ(a["source"], "vorn-upstream|daemon_holdover");
    advance_fake_clock(1.5);
    EXPECT_EQ(answer()["vorn_time"], iso_from_epoch(kReadingVorn + 11.5));
    EXPECT_EQ(Json::parse(cache_file_text())["last_served_epoch"], Json(kReadingVorn + 11.5));
}

// Answers in flight share the reading's text: none copies it, and the parts make the answer.
TEST_F(NowTest, AnswersShareTheReadingsTextInsteadOfCopyingIt) {
    Json r = reading();
    r["padding"] = std::string(100000, 'p');
    testing::fetched(r);
    bool carries_time = false;
    std::shared_ptr<const std::string> first, second;
    std::string own_first = now_answer_parts(&carries_time, &first);
    ASSERT_TRUE(carries_time);
    std::string own_second = now_answer_parts(&carries_time, &second);
    ASSERT_TRUE(first);
    EXPECT_EQ(first.get(), second.get()) << "each answer made its own copy";
    EXPECT_LT(own_first.size(), 1000u);
    EXPECT_NE(first->find(std::string(100000, 'p')), std::string::npos);
    std::string whole =
        own_first.substr(0, kNowMembersAt) + *first + own_first.substr(kNowMembersAt);
    Json parsed = Json::parse(whole);
    EXPECT_EQ(parsed["padding"], r["padding"]);
    EXPECT_EQ(parsed["source"], "vorn-upstream|daemon_live");

    // A new reading leaves the text of answers still in flight alone.
    testing::fetched(reading(kReadingVorn + 1.0));
    std::shared_ptr<const std::string> third;
    now_answer_parts(&carries_time, &third);
    EXPECT_NE(third.get(), first.get());
    EXPECT_NE(first->find(std::string(100000, 'p')), std::string::npos);
    EXPECT_EQ(third->find("padding"), std::string::npos);

    // Without a reading there is nothing to share.
    testing::reset_state();
    std::shared_ptr<const std::string> none;
    now_answer_parts(&carries_time, &none);
    EXPECT_FALSE(carries_time);
    EXPECT_FALSE(none);
}

// The bound an answer carries: the reading's error and drift since, and when the floor holds
// the answer above a model that a negative slew pulled back, that lift too.
TEST_F(NowTest, AnswersCarryTheirErrorBoundWithTheFloorsLift) {
    settings_.set(&Config::MAX_SLEW_RATE, 2.0);
    settings_.set(&Config::MAX_DRIFT_PPM, 100.0);
    testing::fetched(reading());
    advance_fake_clock(10.0);
    Json a = answer();
    // Taken at its arrival with no exchange around it: off by the readings' resolution, plus
    // 100 ppm of 10 s.
    EXPECT_NEAR(a["daemon_error_bound_sec"].get<double>(), 0.000002 + 0.001, 1e-6);

    testing::fetched(
        reading(kReadingVorn + 10.0 - 4.0, kUtc + 10.0 - 4.0));  // 4 s behind: 2 s of -2 s/s
    advance_fake_clock(1.0);
    a = answer();
    double lift = epoch_of(a["vorn_time"]);
    {
        std::lock_guard guard(_lock);
        lift -= model_epochs_unlocked(monotonic_now())->vorn;
    }
    EXPECT_NEAR(lift, 1.0, 1e-5) << "the model fell a second below the floor";
    // The slew still to come (2 s), the lift (1 s) and 100 ppm of the second since; a reading
    // 4 s off a bound of a millisecond could as well be a rate change, so the rate term also
    // counts the largest rate the model runs at (5000 ppm) until there is an estimate again.
    EXPECT_NEAR(a["daemon_error_bound_sec"].get<double>(), 0.000002 + 2.0 + 1.0 + 0.0001 + 0.005,
                2e-6);
}

// A model that runs past the end of 9999 holds there: every answer still has a time text, the
// floor stays in range, the bound covers how far the answer falls behind the model, and the
// file the daemon wrote loads again. The vorn time and UTC are held each on its own.
TEST_F(NowTest, AtTheEndOf9999TheServedTimeHoldsAndItsFileLoadsAgain) {
    const double last = std::nextafter(kEndEpoch, 0.0);
    struct Case {
        const char* name;
        double vorn, utc;  // the reading
        const char* vorn_text;
        const char* utc_text;  // 12 s after the reading
    };
    const Case cases[] = {
        {"vorn time reaches the end first", kEndEpoch - 2.0, kEndEpoch - 39.0,
         "9999-12-31T23:59:59.999969Z", "9999-12-31T23:59:33.000000Z"},
        {"UTC reaches the end first", kEndEpoch - 50.0, kEndEpoch - 3.0,
         "9999-12-31T23:59:22.000000Z", "9999-12-31T23:59:59.999969Z"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::reset_state();
        set_fake_clock(testing::kMono, testing::kWall);
        testing::fetched(reading(c.vorn, c.utc));
        double previous = -1.0;
        for (double later : {1.0, 1.99, 2.5, 3.0, 12.0}) {
            set_fake_clock(testing::kMono + later,
                           testing::kWall + static_cast<int64_t>(later * 1e6));
            Json a = answer();
            double vorn = epoch_of(a["vorn_time"]);
            EXPECT_GE(vorn, previous) << later;
            previous = vorn;
            EXPECT_EQ(a["vorn_time"].get<std::string>().substr(0, 5), "9999-") << later;
            EXPECT_EQ(a["utc_time"].get<std::string>().substr(0, 5), "9999-") << later;
            double model;
            {
                std::lock_guard guard(_lock);
                model = model_epochs_unlocked(testing::kMono + later)->vorn;
            }
            EXPECT_GE(a["daemon_error_bound_sec"].get<double>(), model - vorn) << later;
        }
        std::string texts = json_text(answer());
        EXPECT_NE(texts.find(std::string("\"vorn_time\": \"") + c.vorn_text), std::string::npos)
            << texts;
        EXPECT_NE(texts.find(std::string("\"utc_time\": \"") + c.utc_text), std::string::npos)
            << texts;
        ASSERT_TRUE(served());
        EXPECT_LE(*served(), last);

        // The next start takes the daemon's own file, and goes on from where it stood.
        double floor = *served();
        testing::reset_state();
        load_cache();
        {
            std::lock_guard guard(_lock);
            EXPECT_TRUE(_sync.last_error.is_null()) << json_text(_sync.last_error);
        }
        ASSERT_TRUE(served());
        EXPECT_EQ(*served(), floor);
        EXPECT_EQ(epoch_of(answer()["vorn_time"]), std::min(floor, last));
    }
}

// With VORN_FLOOR_RESERVATION_SEC, an answer at or below the durably reserved floor goes out
// with no wait for a save; one above it (the reservation run out, or never saved) waits as
// without the setting.
TEST_F(NowTest, AnAnswerBelowTheReservedFloorWaitsForNoSave) {
    testing::fetched(reading());
    EXPECT_TRUE(now_route().before_send) << "no setting: every answer waits for its save";
    settings_.set(&Config::FLOOR_RESERVATION_SEC, std::optional(2.0));
    EXPECT_TRUE(now_route().before_send) << "nothing saved yet";
    ASSERT_TRUE(renew_floor_reservation());
    advance_fake_clock(1.5);
    HttpAnswer covered = now_route();
    EXPECT_FALSE(covered.before_send);
    EXPECT_EQ(epoch_of(Json::parse(covered.body)["vorn_time"]), kReadingVorn + 1.5);
    advance_fake_clock(1.0);
    EXPECT_TRUE(now_route().before_send) << "past the reserved floor";
}

// The refresher is woken only once the answer has let go of the state's lock: waking a refresher
// that waits is a system call, and the refresher's first step is to take the lock, so a wake
// under it holds up every other answer (and the refresher) meanwhile. The event's own mutex,
// held here, keeps the answer in its wake while the lock is looked at.
TEST_F(NowTest, TheRefresherIsWokenAfterTheAnswerLetsGoOfTheStateLock) {
    testing::fetched(reading());
    {
        std::lock_guard guard(_lock);
        _timekeeping.last_client_hit_monotonic.reset();
    }
    std::unique_lock wake_held(_wake_refresher.mutex);
    std::thread answering([] { now_route(); });
    bool free_while_waking = false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!free_while_waking && std::chrono::steady_clock::now() < deadline) {
        std::unique_lock state(_lock, std::try_to_lock);
        // The answer's section is over (it marked the client active), and the lock is free.
        if (state.owns_lock() && _timekeeping.last_client_hit_monotonic)
            free_while_waking = true;
        else if (state.owns_lock())
            state.unlock();
        std::this_thread::yield();
    }
    wake_held.unlock();
    answering.join();
    EXPECT_TRUE(free_while_waking) << "the answer woke the refresher with the state's lock held";
    EXPECT_TRUE(_wake_refresher.wait(0)) << "the refresher is woken";
}

}  // namespace
}  // namespace vornd
