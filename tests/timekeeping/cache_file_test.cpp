// The cache file: the snapshot's exact text, atomic saves, and seeding the model at start-up.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "tests/testing/fixture.h"
#include "tests/timekeeping/anchored_model.h"
#include "vornd/frame/detail.h"
#include "vornd/quota/quota.h"
#include "vornd/timekeeping/detail.h"

namespace vornd {
namespace {

namespace fs = std::filesystem;

// kVorn and kUtc are the texts of one reading, 37 s apart, and kVornEpoch and kUtcEpoch are their
// epochs. Tests compare anchors with these doubles exactly, so parsing these texts must give whole
// seconds with no rounding.
const char* const kVorn = "2026-05-28T20:26:00.000000Z";  // 1779999960
const char* const kUtc = "2026-05-28T20:25:23.000000Z";   // 1779999923, 37 s behind
constexpr double kVornEpoch = 1779999960.0;
constexpr double kUtcEpoch = 1779999923.0;

// Each test starts from a reset global state. CACHE_FILE points inside a fresh temporary folder,
// so saves and loads never touch a real cache, and the fake clock fixes both the monotonic and the
// wall time that modes and timestamps are read from.
class CacheFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The refresh and idle intervals are pinned so that the live, holdover and warming answers
        // of mode() do not depend on the defaults of Config.
        settings_.set(&Config::ACTIVE_REFRESH_SEC, 30.0);
        settings_.set(&Config::IDLE_REFRESH_SEC, 120.0);
        settings_.set(&Config::IDLE_AFTER_SEC, 60.0);
        settings_.set(&Config::CACHE_FILE, tmp_.path("vorn_cache.json"));
        // The state is reset after the settings are in place, so nothing left by an earlier test
        // is seen under this test's cache path.
        testing::reset_state();
    }
    // Resetting again keeps globals that this test changed (anchors, last_error, the stored
    // reading) from reaching the next test.
    void TearDown() override { testing::reset_state(); }

    // Reads whatever CACHE_FILE names at the moment of the call, so a test that points it
    // elsewhere reads the new path.
    std::string cache_file_text() const { return testing::read_file(config.CACHE_FILE); }
    Json cache_file_json() const { return Json::parse(cache_file_text()); }

    // Writes the text where CACHE_FILE points and then runs the real start-up load, so each load
    // test goes through the same file checks the daemon uses.
    void load_text(const std::string& text) {
        testing::write_file(config.CACHE_FILE, text);
        load_cache();
    }

    // A reading with both time texts 37 s apart and an extra member, so a seed can be checked for
    // keeping the vorn minus UTC difference and the reading's whole text.
    static Json reading() {
        return Json::object({{"vorn_time", kVorn}, {"utc_time", kUtc}, {"source", "upstream"}});
    }
    // A cache file as the daemon writes it, around the given reading.
    static Json payload(const Json& cache = reading()) {
        // Members appear in the same eleven-member order the snapshot is written in. The served
        // floor is 5 s past the reading, so a seed from this payload anchors at kVornEpoch + 5.0
        // unless a test changes it.
        Json p = Json::object();
        p["schema"] = "vornd_v2_test";
        p["saved_at"] = "2026-05-28T20:26:30.000000+00:00";
        p["last_ok"] = "2026-05-28T20:26:20.000000+00:00";
        p["last_error"] = nullptr;
        p["backoff"] = 30.0;
        p["cache"] = cache;
        p["anchor_vorn_epoch"] = kVornEpoch;
        p["anchor_utc_epoch"] = kUtcEpoch;
        p["last_served_epoch"] = kVornEpoch + 5.0;
        p["last_live_vorn_epoch"] = kVornEpoch;
        p["last_live_utc_epoch"] = kUtcEpoch;
        return p;
    }

    // A state as after a fetch in the middle of a slew.
    static void fill_state() {
        // Every member the snapshot writes gets a value other than its default, so a save that
        // drops or resets one shows up in the exact-text comparison.
        std::lock_guard guard(_lock);
        set_last_ok_unlocked("2026-05-28T20:26:10.000000+00:00");
        _sync.last_error = "http_503";
        _sync.backoff = 10.0;
        // The source holds a quote, one key is non-ASCII and one value holds a newline and a
        // control byte, so the escaping of the writer is checked. The list mixes a double, a null
        // and a bool.
        set_cache_reading_unlocked(Json::object({{"vorn_time", kVorn},
                                                 {"utc_time", kUtc},
                                                 {"source", "upst\"ream"},
                                                 {"n", 3},
                                                 {"é", "ü\n\x01"},
                                                 {"list", Json::array({1.5, nullptr, true})}}));
        _timekeeping.anchor_vorn_epoch = 1779999961.25;
        _timekeeping.anchor_utc_epoch = 1779999924.25;
        _timekeeping.anchor_mono = 123.0;
        _timekeeping.last_served_epoch = 1779999962.5;
        // A slew is set up here so the round trip can show that loading does not resume it.
        // last_client_hit_monotonic and requests_used are not in the snapshot at all.
        _timekeeping.slew_total_sec = 2.0;
        _timekeeping.slew_start_mono = 120.0;
        _timekeeping.slew_end_mono = 128.0;
        _timekeeping.slew_rate = 0.25;
        _timekeeping.last_live_vorn_epoch = kVornEpoch;
        _timekeeping.last_live_utc_epoch = kUtcEpoch;
        _timekeeping.last_client_hit_monotonic = 100.0;
        _quota.requests_used = 4;
    }

    // Numeric anchors are optionals, and the members restored as they stand are Json, so a test
    // can tell a value from null. slew is true if any slew field differs from its cleared value.
    struct Seeded {
        std::optional<double> anchor_vorn, anchor_utc, anchor_mono, served, live_vorn;
        Json live_utc, last_ok, last_error, cache;
        bool slew;
    };
    // Copies every seeded field under the lock in one go, so a test compares one consistent view
    // of the state.
    static Seeded seeded() {
        std::lock_guard guard(_lock);
        return {_timekeeping.anchor_vorn_epoch,
                _timekeeping.anchor_utc_epoch,
                _timekeeping.anchor_mono,
                _timekeeping.last_served_epoch,
                _timekeeping.last_live_vorn_epoch,
                _timekeeping.last_live_utc_epoch,
                _sync.last_ok,
                _sync.last_error,
                testing::stored_reading(),
                _timekeeping.slew_end_mono.has_value() ||
                    _timekeeping.slew_start_mono.has_value() ||
                    _timekeeping.slew_total_sec != 0.0 || _timekeeping.slew_rate != 0.0};
    }
    // Asks for the mode at the fake clock's monotonic now. The tests expect "warming" with no
    // model, and "live" or "holdover" depending on the age of last_ok.
    static std::string mode() {
        std::lock_guard guard(_lock);
        return std::string(mode_unlocked(monotonic_now()));
    }
    static Json last_error() {
        std::lock_guard guard(_lock);
        return _sync.last_error;
    }
    // Names are sorted so the comparison with an expected vector does not depend on the
    // directory's iteration order.
    std::vector<std::string> files_in_dir() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(tmp_.dir))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    // After saves the folder holds the file and at most the file it replaced, which the writer
    // unlinks just after releasing the save's waiters.
    void expect_file_and_spare_only() const {
        auto names = files_in_dir();
        // Names that is_temporary_name_of counts as the writer's temporaries for vorn_cache.json
        // are dropped. What remains must be the cache file alone, and no other stray file.
        std::erase_if(names, [](const std::string& name) {
            return is_temporary_name_of("vorn_cache.json", name);
        });
        EXPECT_EQ(names, std::vector<std::string>{"vorn_cache.json"});
    }

    testing::ConfigOverride settings_;
    // Tests advance this clock with set_fake_clock. The fixed wall time is what saved_at and the
    // age of last_ok are measured from.
    testing::FakeClock clock_{testing::kMono, testing::kWall};
    testing::TempDir tmp_{"vornd-cache"};
};

// ---- The snapshot and its text ---------------------------------------------------------------

TEST_F(CacheFileTest, SnapshotOfTheInitialStateHasElevenMembersInOrder) {
    std::lock_guard guard(_lock);
    // The reset state writes null for every unset member and 30.0 for backoff. Doubles keep a
    // ".0", and the separators are ", " and ": ", so any change in key order or formatting breaks
    // this text.
    EXPECT_EQ(json_text(build_cache_snapshot_unlocked()),
              "{\"schema\": \"vornd_v2_test\", \"saved_at\": \"2026-05-28T20:26:40.000000+00:00\", "
              "\"last_ok\": null, \"last_error\": null, \"backoff\": 30.0, \"cache\": null, "
              "\"anchor_vorn_epoch\": null, \"anchor_utc_epoch\": null, "
              "\"last_served_epoch\": null, \"last_live_vorn_epoch\": null, "
              "\"last_live_utc_epoch\": null}");
}

TEST_F(CacheFileTest, SaveWritesTheSnapshotsExactTextAndNothingElse) {
    fill_state();
    save_cache();
    EXPECT_EQ(cache_file_text(),
              "{\"schema\": \"vornd_v2_test\", \"saved_at\": \"2026-05-28T20:26:40.000000+00:00\", "
              "\"last_ok\": \"2026-05-28T20:26:10.000000+00:00\", \"last_error\": \"http_503\", "
              "\"backoff\": 10.0, \"cache\": {\"vorn_time\": \"2026-05-28T20:26:00.000000Z\", "
              "\"utc_time\": \"2026-05-28T20:25:23.000000Z\", \"source\": \"upst\\\"ream\", "
              "\"n\": 3, \"é\": \"ü\\n\\u0001\", \"list\": [1.5, null, true]}, "
              "\"anchor_vorn_epoch\": 1779999961.25, \"anchor_utc_epoch\": 1779999924.25, "
              "\"last_served_epoch\": 1779999962.5, \"last_live_vorn_epoch\": 1779999960.0, "
              "\"last_live_utc_epoch\": 1779999923.0}");
    // Nothing was replaced on a first save, so no spare file sits next to it.
    EXPECT_EQ(files_in_dir(), std::vector<std::string>{"vorn_cache.json"})
        << "a first save has no spare";
    // A successful save neither clears nor overwrites a last_error recorded earlier.
    EXPECT_TRUE(last_error() == "http_503") << "a good save records nothing";
}

TEST_F(CacheFileTest, EverySaveReplacesTheWholeFile) {
    // A file longer than any snapshot is already there. If the save wrote into it in place, the
    // old tail of x characters would remain after the closing brace.
    testing::write_file(config.CACHE_FILE, std::string(10000, 'x'));
    save_cache();
    std::string first = cache_file_text();
    EXPECT_EQ(first.front(), '{');
    EXPECT_EQ(first.back(), '}');
    fill_state();
    save_cache();
    // A second save with a changed state is read back through JSON, so only the changed member is
    // checked.
    EXPECT_EQ(cache_file_json()["last_served_epoch"], Json(1779999962.5));
    {
        std::lock_guard guard(_lock);
        // Only this member changes between the two saves, so the third save must still write, and
        // must carry the new value.
        _timekeeping.last_served_epoch = 1779999999.0;
    }
    save_cache();
    EXPECT_EQ(cache_file_json()["last_served_epoch"], Json(1779999999.0));
    expect_file_and_spare_only();
}

TEST_F(CacheFileTest, SavesAfterAStateResetStillReachTheFile) {
    // A fresh state must not be mistaken for one whose snapshot is already on disk.
    for (int round = 0; round < 3; ++round) {
        fill_state();
        // Several saves of the same state before the reset, so a save that remembers the last text
        // it wrote would think the file is already current.
        for (int i = 0; i < 5; ++i) save_cache();
        {
            std::lock_guard guard(_lock);
            // After the reset one member differs in each round (1000, 1001, 1002), so the checked
            // value names the round it came from.
            reset_state_unlocked();
            _timekeeping.last_served_epoch = 1000.0 + round;
        }
        save_cache();
        EXPECT_EQ(cache_file_json()["last_served_epoch"], Json(1000.0 + round)) << round;
    }
}

TEST_F(CacheFileTest, ConcurrentSavesLeaveOneWholeNewestSnapshot) {
    std::vector<std::thread> savers;
    // Four threads each bump the served value 50 times from null (value_or 0.0), so the final
    // state holds 200.0. requests_used changes too but is never written, as the member count of 11
    // shows.
    for (int k = 0; k < 4; ++k) {
        savers.emplace_back([k] {
            for (int i = 0; i < 50; ++i) {
                {
                    std::lock_guard guard(_lock);
                    _timekeeping.last_served_epoch =
                        _timekeeping.last_served_epoch.value_or(0.0) + 1.0;
                    _quota.requests_used = k;
                }
                // Each save runs outside the lock, so saves from different threads overlap. The
                // file must still end up holding the last state and never a torn mix.
                save_cache();
            }
        });
    }
    for (auto& saver : savers) saver.join();
    Json on_disk = cache_file_json();
    EXPECT_EQ(on_disk.size(), 11u);
    // Only the last of the 200 increments has the value 200.0, so its snapshot must be the one
    // left on disk.
    EXPECT_EQ(on_disk["last_served_epoch"], Json(200.0)) << "the last change reached the file";
    expect_file_and_spare_only();
    // Overlapping saves must not fail one another, for example over a shared temporary name.
    EXPECT_TRUE(last_error().is_null()) << json_text(last_error());
}

// ---- Failed saves ----------------------------------------------------------------------------

TEST_F(CacheFileTest, ASaveIntoAMissingDirectoryRecordsTheFailureAndChangesNothingElse) {
    fill_state();
    // The parent folder does not exist and is never created, so writing the new file fails.
    settings_.set(&Config::CACHE_FILE, (tmp_.dir / "missing" / "vorn_cache.json").string());
    Json before;
    {
        std::lock_guard guard(_lock);
        before = build_cache_snapshot_unlocked();
    }
    save_cache();
    Json error = last_error();
    ASSERT_TRUE(error.is_string());
    // The recorded error starts with "cache_save_error: " and carries a description after it, as
    // the size check below shows.
    EXPECT_EQ(error.get<std::string>().rfind("cache_save_error: ", 0), 0u) << error;
    EXPECT_GT(error.get<std::string>().size(), std::string("cache_save_error: ").size());
    std::lock_guard guard(_lock);
    Json after = build_cache_snapshot_unlocked();
    // last_error is the only member allowed to differ, so it is copied over before the two
    // snapshot texts are compared.
    after["last_error"] = before["last_error"];
    EXPECT_EQ(json_text(after), json_text(before));
    EXPECT_FALSE(fs::exists(tmp_.dir / "missing"));
}

// /metrics counts each save as written or failed, with its duration.
TEST_F(CacheFileTest, EachSaveIsCountedAsWrittenOrFailedWithItsDuration) {
    fill_state();
    // The counters are process-wide, so the test checks increments over baselines read here rather
    // than absolute counts.
    uint64_t saves = _metrics.cache_saves.load(), errors = _metrics.cache_save_errors.load();
    uint64_t timed = _metrics.cache_save_duration.count.load();
    save_cache();
    EXPECT_EQ(_metrics.cache_saves.load(), saves + 1);
    EXPECT_EQ(_metrics.cache_save_errors.load(), errors);
    settings_.set(&Config::CACHE_FILE, (tmp_.dir / "missing" / "vorn_cache.json").string());
    save_cache();
    // A failed save raises only the error counter and not the saves counter, while the duration
    // histogram counts both saves.
    EXPECT_EQ(_metrics.cache_saves.load(), saves + 1);
    EXPECT_EQ(_metrics.cache_save_errors.load(), errors + 1);
    EXPECT_EQ(_metrics.cache_save_duration.count.load(), timed + 2);
}

// The cache file and its synced copy go through one save: each writes the snapshot's exact text
// to its own file alone, and each failure is recorded, counted and told in its own run (the
// cache file's run says nothing of the copy's failures), until a save of the same file works.
TEST_F(CacheFileTest, BothFilesSaveTheSnapshotAndTellTheirFailuresApart) {
    // Function pointers let one loop run both writers. The captureless lambdas below convert to
    // them. The copy's path follows CACHE_FILE, as the failure step in the missing folder shows.
    struct SaveCase {
        const char* name;
        void (*save)();
        std::string (*path)();
        std::string (*other)();
        int64_t cache_run_failures;  // what one failure adds to the cache file's run
    };
    // Reads config at call time, so after CACHE_FILE changes, path() and other() give the current
    // paths.
    auto cache_file = [] { return config.CACHE_FILE; };
    const SaveCase cases[] = {
        {"cache file", [] { write_cache_snapshot(nullptr); }, cache_file, synced_cache_path, 1},
        {"synced copy", [] { write_synced_cache_copy(); }, synced_cache_path, cache_file, 0},
    };
    for (const SaveCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a reset state with both files removed, so "the other file was not
        // written" means this save alone made no second file.
        testing::reset_state();
        settings_.set(&Config::CACHE_FILE, tmp_.path("vorn_cache.json"));
        fs::remove(c.path());
        fs::remove(c.other());
        fill_state();
        std::string expected;
        {
            std::lock_guard guard(_lock);
            // The expected text is built before the save, and the save must write exactly it to
            // its own file.
            expected = json_text(build_cache_snapshot_unlocked());
        }
        c.save();
        EXPECT_EQ(testing::read_file(c.path()), expected);
        EXPECT_FALSE(fs::exists(c.other())) << "the other file was written too";

        // Into a missing folder: the failure is recorded, counted, and told in its own run.
        settings_.set(&Config::CACHE_FILE, (tmp_.dir / "missing" / "vorn_cache.json").string());
        uint64_t errors = _metrics.cache_save_errors.load();
        // For the cache file a failure adds 1 to cache_save_failures.run.failures, and for the
        // copy it adds 0. Yet both record last_error and raise cache_save_errors.
        int64_t cache_run = cache_save_failures.run.failures;
        c.save();
        Json error = last_error();
        ASSERT_TRUE(error.is_string());
        EXPECT_EQ(error.get<std::string>().rfind("cache_save_error: ", 0), 0u) << error;
        EXPECT_EQ(_metrics.cache_save_errors.load(), errors + 1);
        EXPECT_EQ(cache_save_failures.run.failures, cache_run + c.cache_run_failures);

        // Once the way is free, the same file holds the newest state, the failure's text too,
        // and the cache file's run is over.
        settings_.set(&Config::CACHE_FILE, tmp_.path("vorn_cache.json"));
        // The failure text recorded in last_error is part of the state by now, so the next good
        // save writes it to the file.
        c.save();
        std::string parse_error;
        std::optional<Json> on_disk = parse_json(testing::read_file(c.path()), &parse_error);
        ASSERT_TRUE(on_disk) << parse_error;
        EXPECT_EQ((*on_disk)["last_error"], error);
        // Only the cache file's own success ends its run, which is why this check is skipped for
        // the copy.
        if (c.cache_run_failures != 0) {
            EXPECT_EQ(cache_save_failures.run.failures, 0);
        }
    }
}

TEST_F(CacheFileTest, AFailedSaveKeepsThePreviousFileWhole) {
    fill_state();
    save_cache();
    std::string previous = cache_file_text();
    Json error;
    {
        // Nothing can be created in the folder: the new snapshot can't be written.
        testing::FrozenFolder frozen(tmp_.dir);
        // On file systems or setups where the folder cannot be frozen, the test is skipped rather
        // than passed.
        if (!frozen.frozen) GTEST_SKIP() << "cannot make the folder immutable here";
        {
            std::lock_guard guard(_lock);
            _timekeeping.last_served_epoch = 1779999999.0;
        }
        save_cache();
        // The failed save must leave the old file untouched, and not truncated or partly
        // rewritten.
        EXPECT_EQ(cache_file_text(), previous);
        error = last_error();
        ASSERT_TRUE(error.is_string());
        EXPECT_EQ(error.get<std::string>().rfind("cache_save_error: ", 0), 0u) << error;
    }

    // Once the way is free again, the next save writes the newest state, failure text included.
    save_cache();
    Json on_disk = cache_file_json();
    EXPECT_EQ(on_disk["last_served_epoch"], Json(1779999999.0));
    EXPECT_EQ(on_disk["last_error"], error);
}

// ---- Loading and seeding ----------------------------------------------------------------------

TEST_F(CacheFileTest, AMissingFileSeedsNothingAndRecordsNothing) {
    // No file to load is not an error: nothing is seeded, last_error stays null, and the mode is
    // warming.
    load_cache();
    Seeded s = seeded();
    EXPECT_FALSE(s.anchor_vorn.has_value());
    EXPECT_TRUE(s.cache.is_null());
    EXPECT_TRUE(s.last_error.is_null());
    EXPECT_EQ(mode(), "warming");
    EXPECT_TRUE(files_in_dir().empty()) << "loading writes nothing";
}

TEST_F(CacheFileTest, ARoundTripRestoresTheModelAtTheHighestVornTime) {
    // fill_state's slew, client hit and backoff of 10.0 are all set before this save, so the load
    // afterwards shows which of them come back.
    fill_state();
    save_cache();
    {
        std::lock_guard guard(_lock);
        reset_state_unlocked();
    }
    // The monotonic clock starts over at 5.0 while the wall time moves 20 s, as a restarted
    // process would see. 20'000'000 is 20 s counted in microseconds.
    set_fake_clock(5.0, testing::kWall + 20'000'000);  // a new process, 20 s later
    load_cache();
    Seeded s = seeded();
    // The floor is the served value, the highest of the three; the vorn - UTC difference of
    // the reading is kept.
    EXPECT_EQ(s.anchor_vorn, 1779999962.5);
    // The anchor moves up to the floor 1779999962.5, and the UTC anchor is that minus the
    // reading's 37 s, not the saved anchor_utc_epoch.
    EXPECT_EQ(s.anchor_utc, 1779999962.5 - 37.0);
    EXPECT_EQ(s.anchor_mono, 5.0) << "anchored at the new process's monotonic clock";
    EXPECT_EQ(s.served, 1779999962.5);
    EXPECT_EQ(s.live_vorn, kVornEpoch);
    EXPECT_EQ(s.live_utc, Json(kUtcEpoch));
    EXPECT_EQ(s.last_ok, Json("2026-05-28T20:26:10.000000+00:00"));
    EXPECT_EQ(s.last_error, Json("http_503"));
    EXPECT_FALSE(s.slew) << "a slew is not resumed";
    // The stored reading is the saved reading's text as it stood, including the escaped quote and
    // the control byte.
    EXPECT_EQ(json_text(s.cache), json_text(cache_file_json()["cache"]));
    EXPECT_EQ(mode(), "live") << "last_ok is 50 s old, below the idle threshold";
    {
        std::lock_guard guard(_lock);
        EXPECT_EQ(testing::stored_reading()["source"], "upst\"ream");
        EXPECT_EQ(_timekeeping.cache->text, json_text(cache_file_json()["cache"]));
        // Backoff is written to the file but not read back, so the default 30.0 of SetUp remains
        // rather than 10.0.
        EXPECT_EQ(_sync.backoff, 30.0) << "backoff is not read back";
        EXPECT_FALSE(_timekeeping.last_client_hit_monotonic.has_value());
    }
}

TEST_F(CacheFileTest, TheRestoredLastOkDecidesLiveOrHoldover) {
    Json p = payload();
    // last_ok lies 180 s before the fake wall time (180'000'000 µs). The first check shows that
    // exactly 180 s is still live.
    p["last_ok"] = iso_offset_from_micros(testing::kWall - 180'000'000);
    load_text(json_text(p));
    EXPECT_EQ(mode(), "live") << "exactly 180 s old";
    // One microsecond later on the wall clock the age passes 180 s, and the mode turns to
    // holdover.
    set_fake_clock(testing::kMono, testing::kWall + 1);
    EXPECT_EQ(mode(), "holdover");
}

TEST_F(CacheFileTest, ABareReadingSeedsWithoutLastOkAndSoInHoldover) {
    // The file is the reading itself with no snapshot wrapper. It has no served or live members,
    // so the floor and the live values all come from its vorn_time.
    Json bare = reading();
    bare["extra"] = Json::object({{"k", Json::array({1, 2})}});
    load_text(json_text(bare));
    Seeded s = seeded();
    EXPECT_EQ(s.anchor_vorn, kVornEpoch);
    EXPECT_EQ(s.anchor_utc, kUtcEpoch);
    EXPECT_EQ(s.served, kVornEpoch);
    EXPECT_EQ(s.live_vorn, kVornEpoch);
    EXPECT_EQ(s.live_utc, Json(kUtcEpoch));
    EXPECT_TRUE(s.last_ok.is_null());
    EXPECT_TRUE(s.last_error.is_null());
    // Unknown members such as extra are kept in the stored reading's text.
    EXPECT_EQ(json_text(s.cache), json_text(bare));
    // With no last_ok to give an age, a model that was seeded is in holdover.
    EXPECT_EQ(mode(), "holdover");
}

TEST_F(CacheFileTest, TheFloorIsTheLargestOfReadingServedAndLiveLeavingOutNulls) {
    // live_vorn is the member as written in the file, or nullopt to leave it out. live_vorn_after
    // is the value the state should hold after the load, or nullopt for none.
    struct Case {
        const char* name;
        Json served;
        std::optional<Json> live_vorn;  // nullopt: member left out
        double floor;
        std::optional<double> live_vorn_after;
    };
    // Example, "served behind": served is kVornEpoch - 2, live and reading are kVornEpoch, so the
    // floor is kVornEpoch. A null live keeps live null, while a missing live member takes the
    // reading's value.
    const Case cases[] = {
        {"served ahead", kVornEpoch + 10.0, kVornEpoch, kVornEpoch + 10.0, kVornEpoch},
        {"served behind: steps forward to the reading", kVornEpoch - 2.0, kVornEpoch, kVornEpoch,
         kVornEpoch},
        {"live ahead", kVornEpoch + 1.0, kVornEpoch + 3.0, kVornEpoch + 3.0, kVornEpoch + 3.0},
        {"live null is left out", kVornEpoch - 2.0, Json(nullptr), kVornEpoch, std::nullopt},
        {"live null, served ahead", kVornEpoch + 4.0, Json(nullptr), kVornEpoch + 4.0,
         std::nullopt},
        {"live missing is the reading", nullptr, std::nullopt, kVornEpoch, kVornEpoch},
        {"served null", nullptr, kVornEpoch + 1.0, kVornEpoch + 1.0, kVornEpoch + 1.0},
        {"integers count as numbers", Json(int64_t{1779999970}), Json(int64_t{1779999965}),
         1779999970.0, 1779999965.0},
    };
    for (const auto& c : cases) {
        {
            std::lock_guard guard(_lock);
            // Each case starts from an empty model, so its floor comes only from this payload.
            reset_state_unlocked();
        }
        Json p = payload();
        p["last_served_epoch"] = c.served;
        if (c.live_vorn)
            p["last_live_vorn_epoch"] = *c.live_vorn;
        else
            p.erase("last_live_vorn_epoch");
        load_text(json_text(p));
        Seeded s = seeded();
        // None of these payloads is a failure, so last_error must remain null.
        EXPECT_TRUE(s.last_error.is_null()) << c.name << ": " << json_text(s.last_error);
        EXPECT_EQ(s.anchor_vorn, c.floor) << c.name;
        EXPECT_EQ(s.served, c.floor) << c.name;
        // In every row the UTC anchor lies 37 s below the floor, the reading's own offset.
        EXPECT_EQ(s.anchor_utc, c.floor - 37.0) << c.name;
        EXPECT_EQ(s.live_vorn, c.live_vorn_after) << c.name;
    }
}

TEST_F(CacheFileTest, AMissingUtcTimeMeansNoOffset) {
    Json cache = reading();
    // An empty utc_time is taken as no UTC time at all, rather than as an error.
    cache["utc_time"] = "";
    Json p = payload(cache);
    // With no live UTC member, the live UTC falls back to the reading's vorn time, as the last
    // check expects.
    p.erase("last_live_utc_epoch");
    load_text(json_text(p));
    Seeded s = seeded();
    EXPECT_EQ(s.anchor_vorn, kVornEpoch + 5.0);
    // With no UTC time the offset is zero, so the UTC anchor equals the vorn floor of kVornEpoch +
    // 5.0.
    EXPECT_EQ(s.anchor_utc, kVornEpoch + 5.0);
    EXPECT_EQ(s.live_utc, Json(kVornEpoch)) << "the live UTC is the reading's vorn time";
}

TEST_F(CacheFileTest, LastOkLastErrorAndLiveUtcAreRestoredAsTheyStandAndWrittenBack) {
    Json p = payload();
    // last_ok, last_error and last_live_utc_epoch are kept as whatever JSON they hold, and are not
    // checked for kind.
    p["last_ok"] = 5;
    p["last_error"] = Json::object({{"why", Json::array({"a", 1.5, nullptr})}});
    p["last_live_utc_epoch"] = "not a number";
    load_text(json_text(p));
    Seeded s = seeded();
    EXPECT_EQ(json_text(s.last_ok), "5");
    EXPECT_EQ(json_text(s.last_error), "{\"why\": [\"a\", 1.5, null]}");
    EXPECT_EQ(json_text(s.live_utc), "\"not a number\"");
    // A last_ok that holds no time does not make the model holdover; only a null or absent one
    // does, as the end of this test shows.
    EXPECT_EQ(mode(), "live") << "a last_ok that gives no age is live";
    save_cache();
    std::string text = cache_file_text();
    EXPECT_NE(text.find("\"last_ok\": 5, \"last_error\": {\"why\": [\"a\", 1.5, null]}, "),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("\"last_live_utc_epoch\": \"not a number\"}"), std::string::npos) << text;

    // An integer stays an integer, a double a double.
    {
        std::lock_guard guard(_lock);
        reset_state_unlocked();
    }
    // true, 0 and a whole number check that a value's kind survives the load and save: an integer
    // is not rewritten as 1779999923.0.
    p["last_ok"] = true;
    p["last_error"] = 0;
    p["last_live_utc_epoch"] = int64_t{1779999923};
    load_text(json_text(p));
    save_cache();
    text = cache_file_text();
    EXPECT_NE(text.find("\"last_ok\": true, \"last_error\": 0, "), std::string::npos) << text;
    EXPECT_NE(text.find("\"last_live_utc_epoch\": 1779999923}"), std::string::npos) << text;
    // Absent members restore as null.
    {
        std::lock_guard guard(_lock);
        reset_state_unlocked();
    }
    p.erase("last_ok");
    p.erase("last_error");
    // An absent last_ok and last_error and a null live UTC all restore as null, so the mode falls
    // back to holdover.
    p["last_live_utc_epoch"] = nullptr;
    load_text(json_text(p));
    s = seeded();
    EXPECT_TRUE(s.last_ok.is_null());
    EXPECT_TRUE(s.last_error.is_null());
    EXPECT_TRUE(s.live_utc.is_null());
    EXPECT_EQ(mode(), "holdover");
}

// A file that an older daemon wrote may hold the key in its last_error, or in a reading that
// does not load: neither the restored text nor the load error shows it.
TEST_F(CacheFileTest, TheKeyInARestoredOrALoadErrorIsScrubbed) {
    const std::string key = "Cache-Key-0123456789";
    // Setting API_KEY gives the scrubber the text to replace with "(key)" in whatever is restored
    // or reported.
    settings_.set(&Config::API_KEY, key);
    Json p = payload();
    p["last_error"] = "req_error: vorn_time: invalid ISO 8601 time text \"" + key + "\"";
    load_text(json_text(p));
    EXPECT_EQ(seeded().last_error, "req_error: vorn_time: invalid ISO 8601 time text \"(key)\"");
    {
        std::lock_guard guard(_lock);
        reset_state_unlocked();
    }
    // A reading whose vorn_time is the key fails to load, and the load error must name the failure
    // without echoing the key.
    load_text(json_text(payload(Json::object({{"vorn_time", key}}))));
    Json error = last_error();
    ASSERT_TRUE(error.is_string());
    EXPECT_EQ(error.get<std::string>().rfind("cache_load_error: ", 0), 0u) << error;
    EXPECT_EQ(error.get<std::string>().find(key), std::string::npos) << error;
    // A time text of other than time characters is not even quoted.
    EXPECT_NE(error.get<std::string>().find("not shown"), std::string::npos) << error;
}

// Each row: the file's text, and whether loading records a cache_load_error (else nothing).
struct LoadCase {
    // name labels the row in test output and makes its generated test name. error says whether a
    // failed load records a cache_load_error.
    const char* name;
    std::string text;
    bool error;
};
// gtest uses this to print a failing row by its name rather than dumping the whole text, which can
// be megabytes long.
void PrintTo(const LoadCase& c, std::ostream* out) {
    *out << c.name;
}

// Besides the given reading, the file carries last_ok, a last_error of "old" and a served floor.
// Rows expecting no error thus also show that none of these was restored, since last_error must
// stay null.
std::string with_cache(const std::string& cache_text) {
    return "{\"last_ok\": \"2026-05-28T20:26:20.000000+00:00\", \"last_error\": \"old\", "
           "\"cache\": " +
           cache_text + ", \"last_served_epoch\": 1779999965.0}";
}
// A short valid reading plus one member under test, so the member alone decides whether the load
// fails.
std::string with_member(const std::string& name, const std::string& value) {
    return "{\"cache\": {\"vorn_time\": \"2026-05-28T20:26:00Z\"}, \"" + name + "\": " + value +
           "}";
}

class CacheLoadFailures : public CacheFileTest, public ::testing::WithParamInterface<LoadCase> {};

// Every row leaves the model empty: no anchors, no reading, no last_ok, and the mode stays
// warming.
TEST_P(CacheLoadFailures, SeedNothingAndRecordOnlyWhatTheTableSays) {
    load_text(GetParam().text);
    Seeded s = seeded();
    EXPECT_FALSE(s.anchor_vorn.has_value());
    EXPECT_FALSE(s.anchor_mono.has_value());
    EXPECT_FALSE(s.served.has_value());
    EXPECT_FALSE(s.live_vorn.has_value());
    EXPECT_TRUE(s.live_utc.is_null());
    EXPECT_TRUE(s.cache.is_null());
    EXPECT_TRUE(s.last_ok.is_null());
    EXPECT_EQ(mode(), "warming");
    if (GetParam().error) {
        ASSERT_TRUE(s.last_error.is_string()) << json_text(s.last_error);
        const std::string& text = s.last_error.get_ref<const std::string&>();
        EXPECT_EQ(text.rfind("cache_load_error: ", 0), 0u) << text;
        EXPECT_GT(text.size(), std::string("cache_load_error: ").size()) << "with a description";
        // Even for the huge or deeply nested files, the recorded description stays under 4096
        // characters.
        EXPECT_LT(text.size(), 4096u) << "a bounded description";
    } else {
        EXPECT_TRUE(s.last_error.is_null()) << json_text(s.last_error);
    }
}

// Rows check the parser's limits (nesting, size, UTF-8, surrogates), readings that count as absent
// (null, 0, false, empty text or container) and readings of the wrong kind, such as a nonzero
// number or true.
INSTANTIATE_TEST_SUITE_P(
    Table, CacheLoadFailures,
    ::testing::Values(
        // Not JSON, unreadable, or not an object.
        LoadCase{"empty", "", true}, LoadCase{"not_json", "not json", true},
        LoadCase{"truncated", with_cache("{\"vorn_time\": \"2026-05-28T20:2"), true},
        LoadCase{"trailing_garbage", with_cache("{}") + "x", true},
        LoadCase{"array", "[1, 2]", true}, LoadCase{"text", "\"2026-05-28T20:26:00Z\"", true},
        LoadCase{"number", "5", true}, LoadCase{"null", "null", true},
        LoadCase{"invalid_utf8_in_text", with_cache("{\"vorn_time\": \"\xff\xfe\"}"), true},
        LoadCase{"invalid_utf8_outside_text", "{\"cache\": \xc3}", true},
        LoadCase{"overlong_utf8", with_cache("{\"vorn_time\": \"\xc0\xaf\"}"), true},
        LoadCase{"utf8_surrogate", with_cache("{\"vorn_time\": \"\xed\xa0\x80\"}"), true},
        LoadCase{"lone_escaped_surrogate", with_cache("{\"vorn_time\": \"\\ud800\"}"), true},
        LoadCase{"deeply_nested", std::string(200000, '['), true},
        LoadCase{"deeply_nested_objects",
                 [] {
                     // An unclosed chain of 100000 objects, so the nesting limit must stop the
                     // parser long before it reaches the end.
                     std::string t;
                     for (int i = 0; i < 100000; ++i) t += "{\"a\": ";
                     return t;
                 }(),
                 true},
        LoadCase{"deeply_nested_in_the_reading",
                 with_cache("{\"vorn_time\": \"2026-05-28T20:26:00Z\", \"deep\": " +
                            std::string(5000, '[') + std::string(5000, ']') + "}"),
                 true},
        LoadCase{"huge",
                 with_cache("{\"vorn_time\": \"2026-05-28T20:26:00Z\", \"pad\": \"" +
                            std::string(5 * 1024 * 1024, 'x') + "\"}"),
                 true},
        // No usable reading: no seed, no error, and nothing else restored either.
        LoadCase{"cache_null", with_cache("null"), false},
        LoadCase{"cache_array", with_cache("[{\"vorn_time\": \"2026-05-28T20:26:00Z\"}]"), false},
        LoadCase{"cache_text", with_cache("\"2026-05-28T20:26:00Z\""), false},
        LoadCase{"cache_number", with_cache("1779999960.0"), false},
        LoadCase{"vorn_time_missing", with_cache("{\"utc_time\": \"2026-05-28T20:26:00Z\"}"),
                 false},
        LoadCase{"vorn_time_empty_text", with_cache("{\"vorn_time\": \"\"}"), false},
        LoadCase{"vorn_time_null", with_cache("{\"vorn_time\": null}"), false},
        LoadCase{"vorn_time_zero", with_cache("{\"vorn_time\": 0}"), false},
        LoadCase{"vorn_time_false", with_cache("{\"vorn_time\": false}"), false},
        LoadCase{"vorn_time_empty_array", with_cache("{\"vorn_time\": []}"), false},
        LoadCase{"vorn_time_empty_object", with_cache("{\"vorn_time\": {}}"), false},
        LoadCase{"empty_object_file", "{}", false},
        // Floors that no time text can name would leave /now nothing to answer.
        LoadCase{"served_far_future", with_member("last_served_epoch", "1e300"), true},
        LoadCase{"served_past_year_9999", with_member("last_served_epoch", "253402300800.0"), true},
        LoadCase{"live_before_year_1", with_member("last_live_vorn_epoch", "-62135596801.0"), true},
        // Values of the wrong kind.
        LoadCase{"vorn_time_garbage", with_cache("{\"vorn_time\": \"garbage\"}"), true},
        LoadCase{"vorn_time_bad_date", with_cache("{\"vorn_time\": \"2026-02-30T00:00:00Z\"}"),
                 true},
        LoadCase{"vorn_time_number", with_cache("{\"vorn_time\": 1779999960}"), true},
        LoadCase{"vorn_time_true", with_cache("{\"vorn_time\": true}"), true},
        LoadCase{"vorn_time_array", with_cache("{\"vorn_time\": [\"2026-05-28T20:26:00Z\"]}"),
                 true},
        LoadCase{"utc_time_garbage",
                 with_cache("{\"vorn_time\": \"2026-05-28T20:26:00Z\", \"utc_time\": \"x\"}"),
                 true},
        LoadCase{"utc_time_number",
                 with_cache("{\"vorn_time\": \"2026-05-28T20:26:00Z\", \"utc_time\": 7}"), true},
        LoadCase{"utc_time_object",
                 with_cache("{\"vorn_time\": \"2026-05-28T20:26:00Z\", \"utc_time\": {\"a\": 1}}"),
                 true},
        LoadCase{"served_text", with_member("last_served_epoch", "\"1779999965.0\""), true},
        LoadCase{"served_array", with_member("last_served_epoch", "[1779999965.0]"), true},
        LoadCase{"served_object", with_member("last_served_epoch", "{}"), true},
        LoadCase{"live_vorn_text", with_member("last_live_vorn_epoch", "\"x\""), true},
        LoadCase{"live_vorn_array", with_member("last_live_vorn_epoch", "[]"), true},
        LoadCase{"live_vorn_object", with_member("last_live_vorn_epoch", "{\"a\": 1}"), true}),
    [](const ::testing::TestParamInfo<LoadCase>& info) { return std::string(info.param.name); });

// Fields that are not in the file must keep their earlier values when the load fails partway
// through.
TEST_F(CacheFileTest, AFailedLoadKeepsWhatTheStateHeldBefore) {
    {
        std::lock_guard guard(_lock);
        _quota.requests_used = 9;
        _sync.backoff = 12.0;
    }
    // A served floor given as text is the failure, and nothing else in the file is wrong.
    load_text(with_member("last_served_epoch", "\"x\""));
    std::lock_guard guard(_lock);
    EXPECT_EQ(_quota.requests_used, 9);
    EXPECT_EQ(_sync.backoff, 12.0);
    EXPECT_FALSE(_timekeeping.anchor_vorn_epoch.has_value());
}

TEST_F(CacheFileTest, ADirectoryInTheFilesPlaceIsALoadError) {
    // A folder stands where the file should be, so opening or reading it fails. Unlike a missing
    // file, that is a load error.
    fs::create_directory(config.CACHE_FILE);
    load_cache();
    Json error = last_error();
    ASSERT_TRUE(error.is_string());
    EXPECT_EQ(error.get<std::string>().rfind("cache_load_error: ", 0), 0u) << error;
    EXPECT_EQ(mode(), "warming");
}

TEST_F(CacheFileTest, AFileWhoseStatusCantBeReadIsPassedOverSilently) {
    // A name too long for the file system (ENAMETOOLONG).
    settings_.set(&Config::CACHE_FILE, (tmp_.dir / std::string(300, 'c')).string());
    load_cache();
    EXPECT_TRUE(last_error().is_null()) << json_text(last_error());
    EXPECT_EQ(mode(), "warming");
}

TEST_F(CacheFileTest, BracketsInsideTextsDoNotCountAsNesting) {
    Json cache = reading();
    // A hundred thousand open brackets and braces inside a text, with an escaped quote among them,
    // must not count toward the nesting limit.
    cache["brackets"] = std::string(100000, '[') + "\\\"" + std::string(100000, '{');
    // Real nesting 300 levels deep is still under the limit, while 5000 levels in a reading is
    // refused in the table.
    cache["deep_enough"] = Json::parse(std::string(300, '[') + std::string(300, ']'));
    load_text(json_text(payload(cache)));
    Seeded s = seeded();
    EXPECT_TRUE(s.last_error.is_null()) << json_text(s.last_error);
    EXPECT_EQ(s.anchor_vorn, kVornEpoch + 5.0);
    save_cache();
    EXPECT_EQ(json_text(cache_file_json()["cache"]), json_text(cache)) << "written back whole";
}

// A 3 MiB padded reading is under the file size limit, while the 5 MiB row in the table is
// refused.
TEST_F(CacheFileTest, AFileJustBelowTheSizeLimitStillSeeds) {
    Json cache = reading();
    cache["pad"] = std::string(3 * 1024 * 1024, 'x');
    load_text(json_text(payload(cache)));
    EXPECT_EQ(seeded().anchor_vorn, kVornEpoch + 5.0);
}

// Only the daemon's own regular files load: a link (to a good file, to itself, to nowhere) or
// a good file of another user is a load error that says why, for the cache file and its copy.
TEST_F(CacheFileTest, OnlyItsOwnRegularFilesLoad) {
    const std::string good = json_text(payload());
    struct Case {
        const char* name;
        // make builds the bad file at the given path. why is the text the load error must contain.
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
        {"symlink to itself", [](const std::string& path) { fs::create_symlink(path, path); },
         "is a symlink"},
        {"dangling symlink", [](const std::string& path) { fs::create_symlink("nowhere", path); },
         "is a symlink"},
        {"another user's file",
         [&](const std::string& path) {
             testing::write_file(path, good);
             // Handing the file to uid 65534 needs root. Without it the assert fails this case.
             ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0) << "needs root";
         },
         "is owned by uid 65534"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both the cache file and the synced copy are checked with each bad file. Neither may
        // seed, but only a bad cache file is recorded in last_error.
        for (const std::string& path : {config.CACHE_FILE, synced_cache_path()}) {
            SCOPED_TRACE(path);
            testing::reset_state();
            // The folder is emptied and made again for each path, so a file made for one path
            // cannot affect the other.
            fs::remove_all(tmp_.dir);
            fs::create_directory(tmp_.dir);
            c.make(path);
            load_cache();
            EXPECT_EQ(mode(), "warming");
            EXPECT_TRUE(testing::stored_reading().is_null());
            if (path == config.CACHE_FILE) {
                ASSERT_TRUE(last_error().is_string());
                std::string error = last_error().get<std::string>();
                EXPECT_EQ(error.rfind("cache_load_error: ", 0), 0u) << error;
                EXPECT_NE(error.find(c.why), std::string::npos) << error;
            } else {
                EXPECT_TRUE(last_error().is_null()) << "a copy that did not load is only logged";
            }
        }
    }
}

// A root daemon in a folder anyone can write: another user's synced copy with a floor in the
// year 2100 is not what the daemon resumes from.
TEST_F(CacheFileTest, AnotherUsersSyncedCopyIsNeverServed) {
    testing::write_file(config.CACHE_FILE, json_text(payload()));
    Json planted = payload();
    // The planted copy's floor is far above the cache file's. If it were accepted, it would win as
    // the higher floor.
    planted["last_served_epoch"] = 4102444800.0;
    testing::write_file(synced_cache_path(), json_text(planted));
    ASSERT_EQ(::chown(synced_cache_path().c_str(), 65534, 65534), 0) << "needs root";
    load_cache();
    // The copy of another owner is passed over without a recorded error, and the cache file's
    // floor of kVornEpoch + 5.0 seeds.
    EXPECT_EQ(seeded().served, kVornEpoch + 5.0);
    EXPECT_TRUE(last_error().is_null()) << json_text(last_error());
}

// Which file seeds, and what is recorded, for each pair of a cache file and its synced copy: a
// cache file that did not load is always recorded, also when the copy stands in for it; a copy
// that did not load never is (the log tells of it: FilesTest in the end-to-end tests).
TEST_F(CacheFileTest, TheSyncedCopyStandsInWithoutHidingACorruptCacheFile) {
    // newer differs from older in a higher floor and a last_error, so the seeded floor and the
    // restored error tell which file seeded.
    Json older = payload();
    Json newer = payload();
    newer["last_served_epoch"] = kVornEpoch + 9.0;
    newer["last_error"] = "http_503";
    const std::optional<std::string> missing;
    const std::string corrupt = "{\"cache\": {\"vorn_ti";
    struct Case {
        const char* name;
        std::optional<std::string> cache, copy;
        std::optional<double> served;  // the floor seeded, nullopt for none
        const char* error;             // what last_error starts with, nullptr for null
    };
    // Example, "corrupt cache file, good copy": the copy seeds at kVornEpoch + 9.0, but last_error
    // holds the cache file's load error and not the copy's "http_503".
    const Case cases[] = {
        {"corrupt cache file, good copy", corrupt, json_text(newer), kVornEpoch + 9.0,
         "cache_load_error: "},
        {"missing cache file, corrupt copy", missing, corrupt, std::nullopt, nullptr},
        {"good cache file, corrupt copy", json_text(older), corrupt, kVornEpoch + 5.0, nullptr},
        {"corrupt cache file, corrupt copy", corrupt, corrupt, std::nullopt, "cache_load_error: "},
        {"missing cache file, good copy", missing, json_text(newer), kVornEpoch + 9.0, "http_503"},
        {"good cache file, newer copy", json_text(older), json_text(newer), kVornEpoch + 9.0,
         "http_503"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::reset_state();
        fs::remove(config.CACHE_FILE);
        fs::remove(synced_cache_path());
        if (c.cache) testing::write_file(config.CACHE_FILE, *c.cache);
        if (c.copy) testing::write_file(synced_cache_path(), *c.copy);
        load_cache();
        Seeded s = seeded();
        EXPECT_EQ(s.served, c.served);
        if (c.error == nullptr) {
            EXPECT_TRUE(s.last_error.is_null()) << json_text(s.last_error);
        } else {
            ASSERT_TRUE(s.last_error.is_string()) << json_text(s.last_error);
            std::string error = s.last_error.get<std::string>();
            EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
            // The recorded error is about the cache file, so it must not name the synced copy.
            EXPECT_EQ(error.find(".synced"), std::string::npos) << "names the copy: " << error;
        }
    }
}

// The file text of what seeds can be much larger than the file it came from (1e15 is written
// 1000000000000000.0): a reading, or restored members, whose saved text would be over what a
// start-up reads back is refused at load, as an install refuses it, never saved too large.
TEST_F(CacheFileTest, WhatLoadsIsNeverSavedTooLargeToLoad) {
    // Each entry is the 4 bytes "1e15" plus a comma, but as saved text it becomes
    // 1000000000000000.0, so a list that is small in the file grows several times larger when
    // saved.
    auto numbers = [](size_t count) {
        std::string list = "[";
        for (size_t i = 0; i < count; ++i) list += i ? ",1e15" : "1e15";
        return list + "]";
    };
    const std::string many = numbers(250000);  // 1.25 MB here, 5 MB as file text
    const std::string prefix = "{\"cache\": {\"vorn_time\": \"2026-05-28T20:26:00Z\"";
    const struct {
        const char* name;
        std::string text;
    } refused[] = {
        {"reading", prefix + ", \"n\": " + many + "}}"},
        {"last_live_utc_epoch", prefix + "}, \"last_live_utc_epoch\": " + numbers(5000) + "}"},
        {"last_ok", prefix + "}, \"last_ok\": " + numbers(5000) + "}"},
        {"last_error", prefix + "}, \"last_error\": \"" + std::string(70000, 'e') + "\"}"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        // Each file is under kMaxFileBytes, so it is refused for the size of what it would save,
        // not for its own size.
        ASSERT_LT(c.text.size(), kMaxFileBytes);
        testing::reset_state();
        load_text(c.text);
        EXPECT_EQ(mode(), "warming");
        ASSERT_TRUE(last_error().is_string());
        // A refused load leaves the mode warming and records a cache_load_error.
        EXPECT_NE(last_error().get<std::string>().find("cache_load_error: "), std::string::npos);
    }

    // A reading whose file text is just what an install still takes seeds, and is saved as a
    // file that loads again.
    testing::reset_state();
    Json cache = reading();
    cache["pad"] = "";
    // The text size of the reading with an empty pad is measured first, so the pad can fill it to
    // exactly kMaxReadingTextBytes.
    size_t rest = Reading(cache).text.size();
    cache["pad"] = std::string(kMaxReadingTextBytes - rest, 'x');
    ASSERT_EQ(Reading(cache).text.size(), kMaxReadingTextBytes);
    Json p = payload(cache);
    // last_error is kept 200 bytes under kMaxRestoredMembersBytes, so the other restored members
    // fit in the rest of that limit.
    p["last_error"] = std::string(kMaxRestoredMembersBytes - 200, 'e');
    load_text(json_text(p));
    ASSERT_EQ(seeded().served, kVornEpoch + 5.0) << json_text(last_error());
    save_cache();
    // What was just seeded at both limits must save within kMaxFileBytes, and the load after it
    // must seed the same floor again.
    EXPECT_LE(cache_file_text().size(), kMaxFileBytes);
    testing::reset_state();
    load_cache();
    EXPECT_EQ(seeded().served, kVornEpoch + 5.0) << json_text(last_error());
}

// ---- seed_from_payload_unlocked directly ---------------------------------------------------

TEST_F(CacheFileTest, SeedingAPayloadThatIsNotAnObjectFailsAndChangesNothing) {
    std::lock_guard guard(_lock);
    // A null, an array, a text and a number are each refused, and the stored reading stays null.
    for (const Json& p : {Json(nullptr), Json::array({payload()}), Json("x"), Json(5)}) {
        std::string error;
        EXPECT_FALSE(seed_from_payload_unlocked(p, &error)) << json_text(p);
        EXPECT_FALSE(error.empty());
        EXPECT_TRUE(testing::stored_reading().is_null());
        // seed_from_payload_unlocked only reports the failure through error; setting last_error is
        // up to its caller.
        EXPECT_TRUE(_sync.last_error.is_null()) << "the caller records the failure";
    }
}

TEST_F(CacheFileTest, SeedingClearsASlewAndAnchorsAtTheMonotonicNow) {
    std::lock_guard guard(_lock);
    // A slew is in progress before seeding, so seeding must clear all four slew fields.
    _timekeeping.slew_total_sec = 3.0;
    _timekeeping.slew_start_mono = 1.0;
    _timekeeping.slew_end_mono = 13.0;
    _timekeeping.slew_rate = 0.25;
    std::string error;
    ASSERT_TRUE(seed_from_payload_unlocked(payload(), &error)) << error;
    EXPECT_EQ(_timekeeping.anchor_mono, testing::kMono);
    testing::expect_no_slew();
    // Two seconds after the anchor the model gives the floor (kVornEpoch + 5.0) plus 2, which is
    // kVornEpoch + 7.0. The UTC time is kUtcEpoch + 7.0, since the 37 s offset is unchanged.
    auto model = model_epochs_unlocked(testing::kMono + 2.0);
    ASSERT_TRUE(model.has_value());
    EXPECT_EQ(model->vorn, kVornEpoch + 7.0);
    EXPECT_EQ(model->utc, kUtcEpoch + 7.0);
}

}  // namespace
}  // namespace vornd
