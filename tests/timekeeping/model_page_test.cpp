// The model page: what a reader computes from it by page.h's arithmetic is what /now serves at
// the same instant, and the file is made, written and taken away as readers expect.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// libvornclient's parts: the page read as readers read it.
#include <client_internal.h>

#include "tests/testing/fixture.h"
#include "tests/timekeeping/anchored_model.h"
#include "vornd/timekeeping/detail.h"

namespace vornd {
namespace {

// What a reader computes at t from a page, exactly as page.h says (validity aside).
struct ReaderTime {
    std::optional<double> vorn, utc, bound;
    uint32_t mode = VORN_PAGE_WARMING;
};
ReaderTime reader_time(const vorn_page& p, double t) {
    ReaderTime r;
    if (!(p.flags & VORN_PAGE_HAS_MODEL)) return r;
    double elapsed = (t - p.anchor_mono) * (1 + p.rate);
    double slew = 0;
    if (p.flags & VORN_PAGE_HAS_SLEW && t > p.slew_start_mono)
        slew = t >= p.slew_end_mono ? p.slew_total : (t - p.slew_start_mono) * p.slew_rate;
    double model = p.anchor_vorn + elapsed + slew;
    double vorn = model, utc = p.anchor_utc + elapsed + slew;
    if (p.flags & VORN_PAGE_HAS_FLOOR && vorn < p.floor_vorn) {
        utc += p.floor_vorn - vorn;
        vorn = p.floor_vorn;
    }
    vorn = clamp_epoch_to_range(vorn);
    utc = clamp_epoch_to_range(utc);
    r.vorn = vorn;
    r.utc = utc;
    r.mode = p.mode == VORN_PAGE_LIVE && t > p.live_until_mono ? VORN_PAGE_HOLDOVER : p.mode;
    if (p.flags & VORN_PAGE_HAS_BOUND)
        r.bound =
            std::ceil((p.bound_base_sec + std::max(0.0, t - p.bound_since_mono) * p.bound_drift +
                       std::fabs(p.slew_total - slew) + std::fabs(vorn - model)) *
                      1e6) /
            1e6;
    return r;
}

uint32_t mode_word(std::string_view mode) {
    return mode == "live"       ? VORN_PAGE_LIVE
           : mode == "holdover" ? VORN_PAGE_HOLDOVER
                                : VORN_PAGE_WARMING;
}

class ModelPageTest : public ::testing::Test {
  protected:
    void SetUp() override {
        testing::use_distinct_paces(settings_);
        settings_.set(&Config::CACHE_FILE, tmp_.path("vorn_cache.json"));
        testing::reset_state();
    }
    void TearDown() override {
        close_model_page();
        testing::reset_state();
    }

    // A model as after a reading 10 s ago (by the wall clock) with a client active: live for
    // 35 s more at the active pace.
    static void anchor_model() {
        std::lock_guard guard(_lock);
        testing::anchor_model_unlocked(testing::kMono, testing::kVorn);
        set_last_ok_unlocked("2026-05-28T20:26:30.000000+00:00");
        _sync.last_ok_mono = testing::kMono - 10.0;
        _timekeeping.last_client_hit_monotonic = testing::kMono;
        _timekeeping.bound_base_sec = 0.004;
        _timekeeping.bound_since_mono = testing::kMono - 10.0;
    }

    // The page at path mapped read-only as a reader maps it, or MAP_FAILED.
    static void* map_page(const std::string& path) {
        int fd = ::open(path.c_str(), O_RDONLY);
        if (fd < 0) return MAP_FAILED;
        void* mapped = ::mmap(nullptr, VORN_PAGE_SIZE, PROT_READ, MAP_SHARED, fd, 0);
        ::close(fd);
        return mapped;
    }

    testing::ConfigOverride settings_;
    testing::TempDir tmp_{"vornd-page"};
};

struct ModelCase {
    const char* name;
    void (*shape)();  // changes the anchored model
};

// Every reader's time from the page is /now's at the same instant: vorn exactly, UTC to the
// microsecond the answer is written to, the bound and the mode alike.
TEST_F(ModelPageTest, AReaderComputesWhatNowServesAtTheSameInstant) {
    const ModelCase cases[] = {
        {"anchor only", [] {}},
        {"slew under way",
         [] {
             _timekeeping.slew_total_sec = 2.0;
             _timekeeping.slew_start_mono = testing::kMono;
             _timekeeping.slew_end_mono = testing::kMono + 8.0;
             _timekeeping.slew_rate = 0.25;
         }},
        {"backward slew steeper than the clock, held up by the floor",
         [] {
             _timekeeping.slew_total_sec = -8.0;
             _timekeeping.slew_start_mono = testing::kMono;
             _timekeeping.slew_end_mono = testing::kMono + 2.0;
             _timekeeping.slew_rate = -4.0;
             _timekeeping.last_served_epoch = testing::kVorn + 0.5;
         }},
        {"the estimated rate and a widened bound",
         [] {
             _timekeeping.model_frequency = 2.5e-5;
             _timekeeping.frequency_estimate = 3e-5;
             _timekeeping.frequency_uncertainty = 1e-6;
         }},
        {"no bound", [] { _timekeeping.bound_since_mono.reset(); }},
        {"the last moments of 9999",
         [] {
             _timekeeping.anchor_vorn_epoch = kEndEpoch - 0.5;
             _timekeeping.last_served_epoch = kEndEpoch - 0.5;
         }},
    };
    for (const ModelCase& c : cases) {
        SCOPED_TRACE(c.name);
        testing::reset_state();
        testing::FakeClock clock(testing::kMono, testing::kWall);
        anchor_model();
        vorn_page page;
        {
            std::lock_guard guard(_lock);
            c.shape();
            page = model_page_members_unlocked(testing::kMono);
        }
        for (double later : {0.0, 0.25, 1.5, 7.9, 9.0, 40.0}) {
            SCOPED_TRACE(later);
            if (later > 0) advance_fake_clock(later - (monotonic_now() - testing::kMono));
            double t = monotonic_now();
            ReaderTime read = reader_time(page, t);
            std::lock_guard guard(_lock);
            auto served = served_epochs_unlocked(t);
            ASSERT_TRUE(served && read.vorn && read.utc);
            EXPECT_EQ(*read.vorn, served->vorn);
            EXPECT_NEAR(*read.utc, served->utc, 1e-6);
            EXPECT_EQ(read.bound, error_bound_sec_unlocked(t, served->vorn));
            EXPECT_EQ(read.mode, mode_word(mode_unlocked(t)));
        }
    }
}

TEST_F(ModelPageTest, WithoutAReadingThePageSaysWarmingAndHasNoModel) {
    testing::FakeClock clock(testing::kMono, testing::kWall);
    std::lock_guard guard(_lock);
    vorn_page page = model_page_members_unlocked(testing::kMono);
    EXPECT_EQ(page.flags & VORN_PAGE_HAS_MODEL, 0u);
    EXPECT_EQ(page.mode, VORN_PAGE_WARMING);
    EXPECT_FALSE(reader_time(page, testing::kMono).vorn);
}

// A page read from its file while it lives: mode 0644 whatever the umask, the header, a whole
// checksum and an even sequence that moves on by two with each publication; at the end the
// limit is the closing instant and the file is gone.
TEST_F(ModelPageTest, TheFileIsMadeWholeRewrittenInPlaceAndTakenAwayAtTheEnd) {
    testing::FakeClock clock(testing::kMono, testing::kWall);
    anchor_model();
    std::string path = tmp_.path("page");
    settings_.set(&Config::SHM_FILE, path);
    mode_t before = ::umask(077);
    open_model_page();
    ::umask(before);

    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0644u);
    EXPECT_EQ(info.st_size, VORN_PAGE_SIZE);
    for (const auto& entry : std::filesystem::directory_iterator(tmp_.dir))
        EXPECT_EQ(entry.path().filename().string().find(".tmp."), std::string::npos);

    void* mapped = map_page(path);
    ASSERT_NE(mapped, MAP_FAILED);
    const auto* page = static_cast<const vorn_page*>(mapped);
    EXPECT_EQ(page->magic, VORN_PAGE_MAGIC);
    EXPECT_EQ(page->layout_version, VORN_PAGE_LAYOUT_VERSION);
    EXPECT_EQ(page->size, VORN_PAGE_SIZE);
    EXPECT_EQ(page->writer_pid, static_cast<uint32_t>(::getpid()));
    EXPECT_EQ(page->checksum, vorn_page_checksum(page));
    EXPECT_EQ(page->sequence % 2, 0u);
    uint64_t sequence = page->sequence;
    for (uint64_t u : page->unused) EXPECT_EQ(u, 0u);

    // A reading moves the model: the page follows at once, whole.
    advance_fake_clock(2.0);
    {
        std::lock_guard guard(_lock);
        std::string error;
        ASSERT_TRUE(testing::install_at_unlocked(
            Json::object({{"vorn_time", "2026-05-28T20:27:21.000000Z"}}), monotonic_now(), &error))
            << error;
    }
    EXPECT_EQ(page->sequence, sequence + 2);
    EXPECT_EQ(page->checksum, vorn_page_checksum(page));
    EXPECT_EQ(page->flags & VORN_PAGE_HAS_SLEW, VORN_PAGE_HAS_SLEW);
    EXPECT_EQ(page->slew_total, 2.0);

    advance_fake_clock(0.5);
    close_model_page();
    EXPECT_EQ(page->valid_until_mono, monotonic_now());
    EXPECT_EQ(page->checksum, vorn_page_checksum(page));
    EXPECT_FALSE(std::filesystem::exists(path));
    ::munmap(mapped, VORN_PAGE_SIZE);
}

// Readers of one page after another keep in order without a mark of their own only because
// each new page starts at or above the highest time the one it replaces could have given by
// then (up to that one's limit, past which it gave none): the daemon takes that as served.
TEST_F(ModelPageTest, ANewPageStartsAtOrAboveWhatTheOneBeforeGave) {
    testing::FakeClock clock(testing::kMono, testing::kWall);
    anchor_model();
    {
        std::lock_guard guard(_lock);
        _timekeeping.model_frequency = 1e-3;  // the model going out runs fast
        _timekeeping.reserved_floor_saved_epoch = testing::kVorn + 100.0;
        _timekeeping.page_valid_target_mono = testing::kMono + 1.0;
    }
    std::string path = tmp_.path("page");
    settings_.set(&Config::SHM_FILE, path);
    open_model_page();
    void* mapped = map_page(path);
    ASSERT_NE(mapped, MAP_FAILED);
    const auto* page = static_cast<const vorn_page*>(mapped);
    auto reader_ns = [](const vorn_page& p, double t) -> std::optional<long double> {
        timespec at{static_cast<time_t>(t), static_cast<long>((t - std::floor(t)) * 1e9)};
        vorn_time time{};
        if (vorn_page_time(&p, &at, &time) != VORN_STATUS_OK) return std::nullopt;
        return static_cast<long double>(time.vorn_sec) * 1e9L + time.vorn_nsec;
    };
    struct Step {
        const char* name;
        double publish_after;  // seconds after testing::kMono
        double highest_at;     // where the page going out gave its highest time
    };
    const Step steps[] = {
        {"within the limit: its time at the replacement", 0.5, 0.5},
        {"past the limit (renewed to 1 s after the last): its time at the limit", 3.0, 1.5},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        vorn_page going = *page;
        advance_fake_clock(testing::kMono + step.publish_after - monotonic_now());
        auto given = reader_ns(going, testing::kMono + step.highest_at);
        ASSERT_TRUE(given);
        {
            std::lock_guard guard(_lock);
            // A model a millisecond behind the one going out, running at the clock's rate.
            double t = monotonic_now();
            _timekeeping.anchor_vorn_epoch = served_epochs_unlocked(t)->vorn - 1e-3;
            _timekeeping.anchor_mono = t;
            _timekeeping.model_frequency = 0.0;
            _timekeeping.page_valid_target_mono = t + 1.0;
            publish_model_page_unlocked(t);
            ASSERT_TRUE(_timekeeping.last_served_epoch);
            EXPECT_GE(*_timekeeping.last_served_epoch * 1e9L, *given - 256.0L)
                << "taken as served (a double near 1.8e9 is 238 ns wide)";
        }
        auto first = reader_ns(*page, monotonic_now());
        ASSERT_TRUE(first);
        EXPECT_GE(*first, *given) << "the new page starts at or above it, to the nanosecond";
        EXPECT_LT(page->floor_vorn * 1e9L - *given, 1000.0L) << "its floor a hair above";
    }
    ::munmap(mapped, VORN_PAGE_SIZE);
}

// The daemon reads the clock as a double of seconds, which stands for any count of nanoseconds
// within half its width (15 ns at three years of uptime); a reader whose clock read one of those
// counts, a little before the daemon's, may still have used the members going out. What the
// daemon takes as their highest must cover that reader too, to the nanosecond.
TEST(HighestTimeGiven, CoversEveryReadingTheClocksDoubleStandsFor) {
    const double uptimes[] = {1e5 + 0.123456789, 1.5e7 + 0.987654321, 1e8, 2.5e8 + 0.5, 9.9e8};
    for (double uptime : uptimes) {
        SCOPED_TRACE(uptime);
        vorn_page members{};
        members.flags = VORN_PAGE_HAS_MODEL | VORN_PAGE_HAS_FLOOR;
        members.mode = VORN_PAGE_LIVE;
        members.anchor_mono = uptime - 10.0;
        members.anchor_vorn = testing::kVorn;
        members.anchor_utc = testing::kVorn - 37.0;
        members.floor_vorn = testing::kVorn - 1.0;
        members.valid_until_mono = uptime + 1.0;
        members.live_until_mono = uptime + 1.0;
        members.published_mono = uptime - 10.0;
        auto around = static_cast<int64_t>(uptime * 1e9);
        for (int64_t reading = around - 64; reading <= around + 64; ++reading) {
            double t = std::chrono::duration<double>(std::chrono::nanoseconds(reading)).count();
            timespec at{static_cast<time_t>(reading / 1000000000),
                        static_cast<long>(reading % 1000000000)};
            vorn_time time{};
            ASSERT_EQ(vorn_page_time(&members, &at, &time), VORN_STATUS_OK);
            auto given = highest_time_given(members, t);
            ASSERT_TRUE(given);
            // The floor as readers take it: the double's nanoseconds, rounded.
            vorn_page next = members;
            next.floor_vorn = *given;
            next.anchor_vorn = testing::kVorn - 3600.0;
            vorn_time floor{};
            ASSERT_EQ(vorn_page_time(&next, &at, &floor), VORN_STATUS_OK);
            ASSERT_GE(static_cast<long double>(floor.vorn_sec) * 1e9L + floor.vorn_nsec,
                      static_cast<long double>(time.vorn_sec) * 1e9L + time.vorn_nsec)
                << "clock at " << reading << " ns, read as " << t;
        }
    }
}

TEST_F(ModelPageTest, APageThatCanNotBeMadeLeavesTheDaemonWithout) {
    settings_.set(&Config::SHM_FILE, (tmp_.dir / "missing" / "page").string());
    open_model_page();
    std::lock_guard guard(_lock);
    publish_model_page_unlocked(monotonic_now());  // nothing to write, and no crash
    EXPECT_FALSE(std::filesystem::exists(tmp_.dir / "missing"));
}

}  // namespace
}  // namespace vornd
