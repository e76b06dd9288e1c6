// The reserved floor: saved durably before the page's limit moves, the limit held where it was
// when the save fails, the limit cut short when the model outruns the floor, and the floor the
// next start-up resumes from.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

// libvornclient's parts: the page read as readers read it.
#include <client_internal.h>

#include "tests/testing/fixture.h"
#include "tests/timekeeping/anchored_model.h"
#include "vornd/timekeeping/detail.h"

namespace vornd {
namespace {

namespace fs = std::filesystem;

class FloorReservationTest : public ::testing::Test {
  protected:
    void SetUp() override {
        testing::use_distinct_paces(settings_);
        settings_.set(&Config::CACHE_FILE, tmp_.path("vorn_cache.json"));
        settings_.set(&Config::SHM_FILE, tmp_.path("page"));
        settings_.set(&Config::SHM_RESERVE_SEC, 1.0);
        testing::reset_state();
        std::lock_guard guard(_lock);
        testing::anchor_model_unlocked(testing::kMono, testing::kVorn);
    }
    void TearDown() override { testing::reset_state(); }

    static double valid_until() {
        std::lock_guard guard(_lock);
        return page_valid_until_unlocked(monotonic_now());
    }
    static double served_at(double t) {
        std::lock_guard guard(_lock);
        return served_epochs_unlocked(t)->vorn;
    }
    Json synced_copy() const { return Json::parse(testing::read_file(synced_cache_path())); }

    testing::ConfigOverride settings_;
    testing::TempDir tmp_{"vornd-reserve"};
    testing::FakeClock clock_{testing::kMono, testing::kWall};
};

TEST_F(FloorReservationTest, TheFloorIsOnDiskBeforeTheLimitMovesOn) {
    EXPECT_EQ(valid_until(), testing::kMono) << "no reservation yet: readers compute nothing";
    ASSERT_TRUE(renew_floor_reservation());
    Json copy = synced_copy();
    ASSERT_TRUE(copy["reserved_floor_epoch"].is_number()) << copy;
    double reserved = copy["reserved_floor_epoch"].get<double>();
    EXPECT_EQ(valid_until(), testing::kMono + 1.0);
    // The floor covers every time a reader can compute up to the limit.
    EXPECT_GE(reserved, served_at(testing::kMono + 1.0));
    EXPECT_LT(reserved, served_at(testing::kMono + 1.0) + 1e-3);
}

// A failing save (a folder in the synced copy's place) leaves the old limit and the old floor:
// readers reach "expired" instead of computing past what is on disk.
TEST_F(FloorReservationTest, AFailedSaveLeavesTheOldLimit) {
    ASSERT_TRUE(renew_floor_reservation());
    double reserved = synced_copy()["reserved_floor_epoch"].get<double>();
    fs::create_directory(tmp_.path("blocked"));
    fs::rename(synced_cache_path(), tmp_.path("blocked/copy"));
    fs::create_directory(synced_cache_path());

    advance_fake_clock(0.5);
    EXPECT_FALSE(renew_floor_reservation());
    EXPECT_EQ(valid_until(), testing::kMono + 1.0);
    {
        std::lock_guard guard(_lock);
        EXPECT_EQ(_timekeeping.reserved_floor_saved_epoch, reserved);
        ASSERT_TRUE(_sync.last_error.is_string());
        EXPECT_EQ(_sync.last_error.get<std::string>().rfind("cache_save_error: ", 0), 0u);
    }
    advance_fake_clock(0.6);
    EXPECT_EQ(valid_until(), testing::kMono + 1.0) << "past the limit: expired";

    // Once the copy can be written again, the limit moves on from the renewal.
    fs::remove(synced_cache_path());
    ASSERT_TRUE(renew_floor_reservation());
    EXPECT_EQ(valid_until(), monotonic_now() + 1.0);
}

// A reading that moves the model forward after the renewal: the page's limit comes back to the
// instant the model reaches the reserved floor, and a renewal brings it forward again.
TEST_F(FloorReservationTest, AModelThatOutrunsTheFloorCutsTheLimitShort) {
    ASSERT_TRUE(renew_floor_reservation());
    double reserved = synced_copy()["reserved_floor_epoch"].get<double>();
    {
        std::lock_guard guard(_lock);
        _timekeeping.slew_total_sec = 2.0;
        _timekeeping.slew_start_mono = testing::kMono;
        _timekeeping.slew_end_mono = testing::kMono + 2.0;
        _timekeeping.slew_rate = 1.0;
    }
    double limit = valid_until();
    EXPECT_LT(limit, testing::kMono + 1.0);
    EXPECT_GE(limit, testing::kMono);
    EXPECT_LE(served_at(limit), reserved);
    EXPECT_GT(served_at(limit + 1e-6), reserved);

    ASSERT_TRUE(renew_floor_reservation());
    EXPECT_EQ(valid_until(), testing::kMono + 1.0);
    EXPECT_GE(synced_copy()["reserved_floor_epoch"].get<double>(), served_at(testing::kMono + 1.0));
}

// Where a reading moves the model past the reserved floor, the limit comes back to where the
// floor still covers the served time. A reader computes to the nanosecond, and may take the new
// members with a clock read before the daemon published them (held up between the clock and
// the page): at any clock up to the limit it must be at or below the floor a restart resumes
// from, as readers take it. Slews of many sizes, so that the doubles' rounding falls every way;
// steps, which leave the floor behind at once, with the old limit ahead and past.
TEST_F(FloorReservationTest, UpToALimitCutShortAReaderIsNoHairAboveTheFloor) {
    struct Change {
        const char* name;
        int variants;
        double later;  // seconds after testing::kMono at which the reading comes
        void (*apply)(int variant);
    };
    const Change changes[] = {
        {"a slew forward", 200, 0.0,
         [](int i) {
             _timekeeping.slew_total_sec = 2.0 + i * 1.1e-7;
             _timekeeping.slew_start_mono = testing::kMono;
             _timekeeping.slew_end_mono = testing::kMono + 2.0;
             _timekeeping.slew_rate = _timekeeping.slew_total_sec / 2.0;
         }},
        {"a step forward", 1, 0.25, [](int) { *_timekeeping.anchor_vorn_epoch += 60.0; }},
        {"a step forward once the limit is past", 1, 1.5,
         [](int) { *_timekeeping.anchor_vorn_epoch += 60.0; }},
    };
    for (const Change& change : changes) {
        SCOPED_TRACE(change.name);
        testing::reset_state();
        advance_fake_clock(testing::kMono - monotonic_now());
        {
            std::lock_guard guard(_lock);
            set_cache_reading_unlocked(
                Json::object({{"vorn_time", "2026-05-28T20:27:17.000000Z"}}));
            _timekeeping.anchor_vorn_epoch = testing::kVorn;
            _timekeeping.anchor_utc_epoch = testing::kVorn - 37.0;
            _timekeeping.anchor_mono = testing::kMono;
            _timekeeping.last_served_epoch = testing::kVorn;
        }
        ASSERT_TRUE(renew_floor_reservation());
        double reserved = synced_copy()["reserved_floor_epoch"].get<double>();
        vorn_page resumed{};  // a restarted daemon's page: its floor, the model far behind
        resumed.flags = VORN_PAGE_HAS_MODEL | VORN_PAGE_HAS_FLOOR;
        resumed.anchor_mono = testing::kMono;
        resumed.anchor_vorn = testing::kVorn - 3600.0;
        resumed.anchor_utc = testing::kVorn - 3637.0;
        resumed.floor_vorn = reserved;
        resumed.valid_until_mono = testing::kMono + 10.0;
        timespec at_start{static_cast<time_t>(testing::kMono), 0};
        vorn_time floor{};
        ASSERT_EQ(vorn_page_time(&resumed, &at_start, &floor), VORN_STATUS_OK);
        long double floor_ns = static_cast<long double>(floor.vorn_sec) * 1e9L + floor.vorn_nsec;
        advance_fake_clock(change.later);
        const vorn_page before = [] {
            std::lock_guard guard(_lock);
            return model_page_members_unlocked(monotonic_now());
        }();
        int above = 0;
        long double most_above = 0;
        for (int i = 0; i < change.variants; ++i) {
            vorn_page members;
            {
                std::lock_guard guard(_lock);
                _timekeeping.anchor_vorn_epoch = testing::kVorn;
                change.apply(i);
                members = model_page_members_unlocked(monotonic_now());
            }
            ASSERT_LE(members.valid_until_mono, before.valid_until_mono) << "cut short";
            int64_t limit_ns = static_cast<int64_t>(std::floor(members.valid_until_mono * 1e9));
            timespec at_limit{static_cast<time_t>(limit_ns / 1000000000),
                              static_cast<long>(limit_ns % 1000000000)};
            vorn_time time{};
            auto status = vorn_page_time(&members, &at_limit, &time);
            if (status == VORN_STATUS_EXPIRED) continue;  // a limit no clock reads
            ASSERT_EQ(status, VORN_STATUS_OK);
            long double given = static_cast<long double>(time.vorn_sec) * 1e9L + time.vorn_nsec;
            if (given > floor_ns) {
                ++above;
                most_above = std::max(most_above, given - floor_ns);
            }
        }
        EXPECT_EQ(above, 0) << "of " << change.variants << ", by up to " << most_above << " ns";
    }
}

// The next start-up resumes from the reserved floor when it is the highest, and refuses one that
// is not a number in range as it refuses the other floors.
TEST_F(FloorReservationTest, StartUpResumesFromTheReservedFloor) {
    ASSERT_TRUE(renew_floor_reservation());
    Json copy = synced_copy();
    double reserved = copy["reserved_floor_epoch"].get<double>();
    fs::remove(config.CACHE_FILE);
    testing::reset_state();
    load_cache();
    {
        std::lock_guard guard(_lock);
        EXPECT_EQ(_timekeeping.last_served_epoch, reserved);
        EXPECT_EQ(_timekeeping.anchor_vorn_epoch, reserved);
    }
    struct Bad {
        const char* name;
        Json value;
    };
    const Bad bad[] = {{"text", "1780000040.0"}, {"beyond 9999", 3e11}, {"array", Json::array()}};
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.name);
        Json broken = copy;
        broken["reserved_floor_epoch"] = b.value;
        testing::write_file(config.CACHE_FILE, json_text(broken));
        fs::remove(synced_cache_path());
        testing::reset_state();
        load_cache();
        std::lock_guard guard(_lock);
        EXPECT_FALSE(_timekeeping.anchor_vorn_epoch.has_value());
        ASSERT_TRUE(_sync.last_error.is_string());
        EXPECT_NE(_sync.last_error.get<std::string>().find("reserved_floor_epoch"),
                  std::string::npos)
            << _sync.last_error;
    }
}

TEST_F(FloorReservationTest, WithoutAReservationTheCacheFileIsAsBefore) {
    settings_.set(&Config::SHM_FILE, std::nullopt);
    EXPECT_FALSE(floor_reservation_enabled());
    save_cache();
    EXPECT_FALSE(
        Json::parse(testing::read_file(config.CACHE_FILE)).contains("reserved_floor_epoch"));
}

// With FLOOR_RESERVATION_SEC, the reservation spares /now answers below it their save; only
// the floor a save holds counts, not one asked for.
TEST_F(FloorReservationTest, AnswersBelowTheSavedFloorOweNoSave) {
    settings_.set(&Config::SHM_FILE, std::nullopt);
    settings_.set(&Config::FLOOR_RESERVATION_SEC, std::optional(2.0));
    EXPECT_DOUBLE_EQ(reservation_lead_sec(), 2.0);
    {
        std::lock_guard guard(_lock);
        EXPECT_EQ(floor_reserved_for_answers_unlocked(), std::nullopt);
        _timekeeping.reserved_floor_epoch = testing::kVorn + 10.0;  // asked for, not saved
        EXPECT_EQ(floor_reserved_for_answers_unlocked(), std::nullopt);
    }
    ASSERT_TRUE(renew_floor_reservation());  // never under _lock: it saves
    std::lock_guard guard(_lock);
    auto floor = floor_reserved_for_answers_unlocked();
    ASSERT_TRUE(floor);
    EXPECT_GE(*floor, testing::kVorn + 10.0) << "the floor never goes back";
}

// The keeper: the first renewal before start returns, then one whenever asked, on its thread.
TEST_F(FloorReservationTest, TheKeeperRenewsAtStartAndWhenAsked) {
    settings_.set(&Config::SHM_RESERVE_SEC, 600.0);  // no timed renewal within the test
    start_floor_reservation();
    auto saved = [] {
        std::lock_guard guard(_lock);
        return _timekeeping.reserved_floor_saved_epoch;
    };
    ASSERT_TRUE(saved());
    double first = *saved();
    EXPECT_GE(first, served_at(testing::kMono + 600.0));
    advance_fake_clock(5.0);
    request_floor_renewal();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (saved() == first && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    stop_floor_reservation();
    ASSERT_TRUE(saved());
    EXPECT_GE(*saved(), served_at(testing::kMono + 605.0));
}

}  // namespace
}  // namespace vornd
