#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/testing/fixture.h"
#include "tests/testing/memory_etcd.h"
#include "tests/upstream/canned_server.h"
#include "vornd/fleet/fleet.h"
#include "vornd/frame/detail.h"
#include "vornd/quota/quota.h"
#include "vornd/timekeeping/detail.h"
#include "vornd/upstream/detail.h"
#include "vornd/upstream/upstream.h"

namespace vornd {
namespace {

using testing::CannedServer;
using testing::http_answer;

constexpr double kMono = 5000.0;
constexpr int64_t kWallMicros = 1714564800LL * 1000000;  // 2024-05-01T12:00:00Z

// The state of a daemon whose last success lies last_ok_age seconds back (or never, when
// negative), whose last /now came client_hit_age seconds ago (never, when negative), with a
// reading and anchor unless warming.
struct Scene {
    bool warming;
    double last_ok_age;
    double client_hit_age;
};

void apply(const Scene& s) {
    std::lock_guard guard(_lock);
    reset_state_unlocked();
    if (!s.warming) {
        set_cache_reading_unlocked(Json::parse(R"({"vorn_time": "2024-05-01T12:00:00Z"})"));
        _timekeeping.anchor_vorn_epoch = 1714564800.0;
        _timekeeping.anchor_utc_epoch = 1714564800.0;
        _timekeeping.anchor_mono = kMono;
    }
    if (s.last_ok_age >= 0) {
        set_last_ok_unlocked(
            iso_offset_from_micros(kWallMicros - static_cast<int64_t>(s.last_ok_age * 1e6)));
    }
    if (s.client_hit_age >= 0) _timekeeping.last_client_hit_monotonic = kMono - s.client_hit_age;
}

class ChooseSleepTest : public ::testing::Test {
  protected:
    void SetUp() override { testing::use_distinct_paces(settings_); }
    void TearDown() override { testing::reset_state(); }

    testing::ConfigOverride settings_;
    testing::FakeClock clock_{kMono, kWallMicros};
};

// A success follows the client's activity and never the mode; a failure retries at the holdover
// pace in holdover, and otherwise follows what the attempt proposed in backoff (7.5 here, so that
// it can't be mistaken for any setting).
TEST_F(ChooseSleepTest, SleepForEachOutcomeAndMode) {
    struct Case {
        const char* name;
        Scene setup;
        bool ok;
        const char* mode;
        double sleep;
    };
    const Case cases[] = {
        {"success, active client", {false, 0, 5}, true, "live", 30.0},
        {"success, client exactly IDLE_AFTER ago", {false, 0, 60}, true, "live", 30.0},
        {"success, client gone", {false, 0, 61}, true, "live", 120.0},
        {"success, no client ever", {false, 0, -1}, true, "live", 120.0},
        {"success while holdover", {false, 500, -1}, true, "holdover", 120.0},
        {"failure, live", {false, 20, -1}, false, "live", 7.5},
        {"failure, live at the idle threshold", {false, 180, -1}, false, "live", 7.5},
        {"failure, warming", {true, -1, -1}, false, "warming", 7.5},
        {"failure, warming with a client", {true, -1, 5}, false, "warming", 7.5},
        {"failure, holdover past the idle threshold", {false, 181, -1}, false, "holdover", 10.0},
        {"failure, holdover past the active threshold", {false, 46, 5}, false, "holdover", 10.0},
        {"failure, holdover without last_ok", {false, -1, -1}, false, "holdover", 10.0},
    };
    for (const Case& c : cases) {
        apply(c.setup);
        std::lock_guard guard(_lock);
        _sync.backoff = 7.5;
        EXPECT_EQ(mode_unlocked(kMono), c.mode) << c.name;
        EXPECT_DOUBLE_EQ(choose_sleep_unlocked(c.ok, kMono), c.sleep) << c.name;
    }
}

// The instant passed in decides client activity, not the clock.
TEST_F(ChooseSleepTest, ActivityIsJudgedAtTheGivenInstant) {
    apply({false, 0, 0});
    std::lock_guard guard(_lock);
    EXPECT_DOUBLE_EQ(choose_sleep_unlocked(true, kMono + 60), 30.0);
    EXPECT_DOUBLE_EQ(choose_sleep_unlocked(true, kMono + 60.5), 120.0);
}

// ---- The loop itself, against a loopback upstream, on the real clock with short intervals.

class RefresherLoopTest : public ::testing::Test {
  protected:
    void SetUp() override {
        init_upstream_client();
        settings_.set(&Config::CACHE_FILE, tmp_.path("cache.json"));
        settings_.set(&Config::USAGE_FILE, tmp_.path("usage.json"));
        settings_.set(&Config::API_KEY, "loop-key");
        settings_.set(&Config::HTTP_TIMEOUT, 2.0);
        settings_.set(&Config::REQUESTS_LIMIT, 0);
        use_real_clock();
        _shutdown = false;
        std::lock_guard guard(_lock);
        reset_state_unlocked();
        maybe_roll_usage_period_unlocked();
    }
    void TearDown() override {
        stop();
        testing::reset_state();
    }
    void start() {
        loop_done_ = false;
        loop_ = std::thread([this] {
            refresher();
            loop_done_ = true;
        });
    }
    // A wake that lands before the loop clears the event is forgotten, so keep waking until the
    // loop has seen the flag.
    void stop() {
        if (!loop_.joinable()) return;
        _shutdown = true;
        while (!loop_done_) {
            _wake_refresher.set();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        loop_.join();
        _shutdown = false;
        _wake_refresher.clear();
    }
    // Waits up to seconds for pred; true when it came true.
    static bool eventually(double seconds, const std::function<bool()>& pred) {
        auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < until) {
            if (pred()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return pred();
    }
    testing::ConfigOverride settings_;
    testing::TempDir tmp_{"vornd-refresher"};
    std::thread loop_;
    std::atomic<bool> loop_done_{false};
};

TEST_F(RefresherLoopTest, RetriesAFailureAtTheHoldoverPace) {
    CannedServer server(http_answer(503, "busy"));
    settings_.set(&Config::API_URL, "http://127.0.0.1:" + std::to_string(server.port()) + "/time");
    settings_.set(&Config::HOLDOVER_RETRY_SEC, 0.05);
    settings_.set(&Config::IDLE_REFRESH_SEC, 100.0);
    start();
    // The idle pace would take 300 s for four; a busy machine gets all the time it needs.
    EXPECT_TRUE(eventually(30.0, [&] { return server.connections() >= 4; }));
    stop();
    std::lock_guard guard(_lock);
    EXPECT_EQ(_sync.last_error, "http_503");
    EXPECT_GE(_quota.requests_used, 4);
}

// The loop on simulated time: every wait goes to the driver, which records it and plays the
// script instead of sleeping, so "nothing happened meanwhile" is a fact of the run, not a bet on
// a sleep being long enough.
class SimulatedLoopTest : public RefresherLoopTest {
  protected:
    void SetUp() override {
        RefresherLoopTest::SetUp();
        set_fake_clock(kMono, kWallMicros);
        // The counted period is the fake clock's month.
        std::lock_guard guard(_lock);
        _quota.usage_period_start.reset();
        maybe_roll_usage_period_unlocked();
    }
    void TearDown() override {
        set_wait_driver(nullptr);
        use_real_clock();
        _shutdown = false;
        RefresherLoopTest::TearDown();
    }
    // Runs the loop on this thread; script(index, length) plays wait number index (from 0),
    // which asked for length seconds, and returns whether to go on.
    void run(const std::function<bool(int, double)>& script) {
        int index = 0;
        set_wait_driver([&](Event&, double deadline) {
            double length = deadline - monotonic_now();
            if (!script(index++, length)) _shutdown = true;
        });
        refresher();
    }
};

// After a success the loop sleeps the idle interval, and a wake ends that sleep with a fetch.
TEST_F(SimulatedLoopTest, WakeEndsTheSleepAfterASuccess) {
    CannedServer server(http_answer(200, R"({"vorn_time": "2024-05-01T12:00:00Z"})"));
    settings_.set(&Config::API_URL, "http://127.0.0.1:" + std::to_string(server.port()) + "/time");
    settings_.set(&Config::IDLE_REFRESH_SEC, 100.0);
    std::vector<double> waits;
    run([&](int index, double length) {
        waits.push_back(length);
        if (index == 0) {
            // Asleep for the idle interval, not polling: 99.9 s pass with no new request.
            EXPECT_EQ(server.connections(), 1);
            advance_fake_clock(99.9);
            EXPECT_EQ(server.connections(), 1);
            _wake_refresher.set();
            return true;
        }
        EXPECT_EQ(server.connections(), 2) << "the wake led to a fetch at once";
        return false;
    });
    ASSERT_EQ(waits.size(), 2u);
    EXPECT_DOUBLE_EQ(waits[0], 100.0);
    EXPECT_DOUBLE_EQ(waits[1], 100.0);
    std::lock_guard guard(_lock);
    EXPECT_TRUE(_sync.last_error.is_null());
    EXPECT_DOUBLE_EQ(_sync.backoff, 100.0);
}

// While the quota is used up the loop sends nothing, and still writes the usage file each cycle.
TEST_F(SimulatedLoopTest, ExhaustedQuotaFetchesNothing) {
    CannedServer server(http_answer(200, R"({"vorn_time": "2024-05-01T12:00:00Z"})"));
    settings_.set(&Config::API_URL, "http://127.0.0.1:" + std::to_string(server.port()) + "/time");
    settings_.set(&Config::REQUESTS_LIMIT, 2);
    settings_.set(&Config::IDLE_REFRESH_SEC, 120.0);
    {
        std::lock_guard guard(_lock);
        _quota.requests_used = 2;
        _sync.last_error = "http_429";
        _sync.backoff = 42.0;
    }
    int cycles = 0;
    run([&](int, double length) {
        EXPECT_DOUBLE_EQ(length, 120.0) << "waiting out the quota takes the idle interval";
        EXPECT_NE(testing::read_file(config.USAGE_FILE).find("\"exhausted\""), std::string::npos)
            << "each cycle writes the usage file";
        std::filesystem::remove(config.USAGE_FILE);
        advance_fake_clock(length);
        return ++cycles < 5;
    });
    EXPECT_EQ(cycles, 5);
    EXPECT_EQ(server.connections(), 0);
    std::lock_guard guard(_lock);
    EXPECT_EQ(grade_name(_quota.quota_grade), "exhausted");
    EXPECT_EQ(_sync.last_error, "http_429");
    EXPECT_DOUBLE_EQ(_sync.backoff, 42.0);
}

// The quota guard (MIN_FETCH_INTERVAL_SEC): a wake sooner than the interval after the last
// attempt began holds the next attempt back until then; later wakes change nothing, a wake after
// the interval fetches at once, and the loop's own waits are never stretched. Times are seconds
// after the first attempt began; the scripted upstream answers after `takes` seconds.
TEST_F(SimulatedLoopTest, QuotaGuardHoldsBackEarlyWakesOnly) {
    struct Case {
        const char* name;
        double guard;
        bool upstream_ok;
        double takes;
        std::vector<double> wakes;
        double second_attempt;
    };
    const Case cases[] = {
        {"off by default: a wake fetches at once", 0, true, 0, {5}, 5},
        {"set: an early wake waits for the interval", 30, true, 0, {5}, 30},
        {"set: a wake exactly at the interval fetches at once", 30, true, 0, {30}, 30},
        {"set: a wake after the interval fetches at once", 30, true, 0, {45}, 45},
        {"set: a later wake changes nothing", 30, true, 0, {5, 20, 29.5}, 30},
        {"set: measured from the start of a slow attempt", 30, true, 8, {10}, 30},
        {"set: no wake, the idle sleep runs its length", 30, true, 0, {}, 100},
        {"set beyond the sleep: the sleep's end comes first", 250, true, 0, {5}, 100},
        {"set: a failure still retries at its own pace", 30, false, 0, {}, 10},
        {"set: a wake after a failure holds until the retry", 30, false, 0, {2}, 10},
        {"negative: off", -5, true, 0, {5}, 5},
    };
    settings_.set(&Config::IDLE_REFRESH_SEC, 100.0);
    settings_.set(&Config::HOLDOVER_RETRY_SEC, 10.0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        settings_.set(&Config::MIN_FETCH_INTERVAL_SEC, c.guard);
        {
            std::lock_guard guard(_lock);
            reset_state_unlocked();
            maybe_roll_usage_period_unlocked();
        }
        _wake_refresher.clear();
        _shutdown = false;
        std::vector<double> attempts;  // monotonic instants at which each attempt began
        set_upstream_exchange([&] {
            attempts.push_back(monotonic_now());
            advance_fake_clock(c.takes);
            UpstreamAnswer answer;
            answer.answered = true;
            answer.status = c.upstream_ok ? 200 : 503;
            answer.body = R"({"vorn_time": "2024-05-01T12:00:00Z"})";
            return answer;
        });
        size_t next_wake = 0;
        int waits = 0;
        run([&](int, double length) {
            if (attempts.size() >= 2 || ++waits > 20) return false;
            double deadline = monotonic_now() + length;
            if (next_wake < c.wakes.size() && attempts[0] + c.wakes[next_wake] < deadline) {
                advance_fake_clock(attempts[0] + c.wakes[next_wake++] - monotonic_now());
                _wake_refresher.set();
            } else {
                advance_fake_clock(length);
            }
            return true;
        });
        set_upstream_exchange(nullptr);
        ASSERT_EQ(attempts.size(), 2u);
        EXPECT_NEAR(attempts[1] - attempts[0], c.second_attempt, 1e-6);
        EXPECT_EQ(next_wake, c.wakes.size()) << "every scripted wake came";
    }
}

// /now nudges the loop; a nudge that could lead to no request is not heeded, so that it costs
// /now no system call: while the guard holds an early wake back, and always without a key.
// Shutdown still ends every wait.
TEST_F(SimulatedLoopTest, NudgesAreHeededOnlyWhereTheyCanLeadToARequest) {
    settings_.set(&Config::IDLE_REFRESH_SEC, 100.0);
    settings_.set(&Config::MIN_FETCH_INTERVAL_SEC, 30.0);
    int attempts = 0;
    set_upstream_exchange([&] {
        ++attempts;
        UpstreamAnswer answer;
        answer.answered = true;
        answer.status = 200;
        answer.body = R"({"vorn_time": "2024-05-01T12:00:00Z"})";
        return answer;
    });
    // Per wait: whether nudges were heeded, and whether a nudge set the event.
    std::vector<std::pair<bool, bool>> seen;
    auto nudge = [&] {
        bool heeded = _wake_refresher.heeded.load();
        _wake_refresher.nudge();
        seen.emplace_back(heeded, _wake_refresher.is_set());
    };
    run([&](int index, double length) {
        if (index == 0) {  // the sleep after the first attempt: a nudge 5 s in ends it
            advance_fake_clock(5.0);
            nudge();
            return true;
        }
        if (index == 1) {  // held back until 30 s after the first attempt
            nudge();
            advance_fake_clock(length);
            return true;
        }
        nudge();  // the sleep after the second attempt
        return false;
    });
    set_upstream_exchange(nullptr);
    EXPECT_EQ(attempts, 2);
    EXPECT_EQ(seen,
              (std::vector<std::pair<bool, bool>>{{true, true}, {false, false}, {true, true}}));

    settings_.set(&Config::API_KEY, std::nullopt);
    seen.clear();
    _shutdown = false;
    run([&](int, double) {
        nudge();
        return false;
    });
    EXPECT_EQ(seen, (std::vector<std::pair<bool, bool>>{{false, false}}));
    // The next daemon state starts heeding again.
    {
        std::lock_guard guard(_lock);
        reset_state_unlocked();
    }
    EXPECT_TRUE(_wake_refresher.heeded.load());
}

// A wall clock ten years ahead for 2.5 s and back, through the real loop (a client waking it
// twice a second): the requests sent meanwhile count in that month, and back in March the
// refresher goes on counting March's own requests until March's quota is used up, instead of
// waiting out the later month's.
TEST_F(SimulatedLoopTest, AClockTenYearsAheadAndBackCountsEachMonthApart) {
    settings_.set(&Config::REQUESTS_LIMIT, 4);
    settings_.set(&Config::IDLE_REFRESH_SEC, 120.0);
    auto wall_at = [](double t) {  // t seconds into the run
        int64_t offset = static_cast<int64_t>(t * 1e6);
        if (t >= 1.0 && t < 3.5) return testing::utc_micros(2036, 3, 15, 12) + offset;
        return testing::utc_micros(2026, 3, 15, 12) + offset;
    };
    set_fake_clock(kMono, wall_at(0));
    {
        std::lock_guard guard(_lock);
        reset_state_unlocked();
        maybe_roll_usage_period_unlocked();
        _quota.requests_used = 1;
    }
    std::map<std::string, int> sent;  // attempts per "YYYY-MM" of the clock
    set_upstream_exchange([&] {
        ++sent[current_period_start_iso().substr(0, 7)];
        UpstreamAnswer answer;
        answer.answered = true;
        answer.status = 200;
        answer.body = R"({"vorn_time": "2024-05-01T12:00:00Z"})";
        return answer;
    });
    run([&](int index, double) {
        double t = (index + 1) * 0.5;
        set_fake_clock(kMono + t, wall_at(t));
        _wake_refresher.set();
        return t < 6.0;
    });
    set_upstream_exchange(nullptr);
    EXPECT_EQ(sent, (std::map<std::string, int>{{"2026-03", 3}, {"2036-03", 4}}));
    std::lock_guard guard(_lock);
    EXPECT_EQ(_quota.usage_period_start, "2026-03-01T00:00:00+00:00");
    EXPECT_EQ(_quota.requests_used, 4);
    EXPECT_EQ(grade_name(_quota.quota_grade), "exhausted");
    EXPECT_NE(testing::read_file(config.USAGE_FILE)
                  .find("\"later_periods\": [{\"period_start\": \"2036-03-01T00:00:00+00:00\", "
                        "\"requests_used\": 4}]"),
              std::string::npos)
        << testing::read_file(config.USAGE_FILE);
}

// The guard and shared readings together, with a client waking the loop every 0.5 s: a reading
// another daemon published 29 s ago is installed and the next cycle comes when it runs out, not
// a guard's length later; the daemon then fetches about once per interval and never leaves
// live, and wakes while its reading is current read nothing from etcd.
TEST_F(SimulatedLoopTest, GuardAndSharedReadingsFetchAboutOncePerIntervalAndStayLive) {
    testing::MemoryEtcd etcd;
    settings_.set(&Config::FLEET_ETCD, std::string("http://127.0.0.1:1"));
    settings_.set(&Config::FLEET_NAME, std::string("sim"));
    settings_.set(&Config::FLEET_SHARED_READINGS, int64_t{1});
    settings_.set(&Config::API_URL, std::string("https://vorn.example/v1/now"));
    settings_.set(&Config::MIN_FETCH_INTERVAL_SEC, 30.0);
    settings_.set(&Config::ACTIVE_REFRESH_SEC, 30.0);
    settings_.set(&Config::IDLE_REFRESH_SEC, 30.0);
    ASSERT_TRUE(init_fleet_client().empty());
    const double start = monotonic_now();
    Json published = {{"vorn_time", "2024-05-01T12:00:37Z"},
                      {"utc_time", "2024-05-01T12:00:00Z"},
                      {"source", "vorn-standin"}};
    etcd.put("/vornd/fleet/sim/reading",
             shared_reading_text(published, wall_now_micros() - 29'000'000, 0.02, "other"));
    std::vector<double> fetches;
    set_upstream_exchange([&] {
        fetches.push_back(monotonic_now() - start);
        UpstreamAnswer answer;
        answer.answered = true;
        answer.status = 200;
        answer.body = "{\"vorn_time\": \"" +
                      iso_from_epoch(static_cast<double>(wall_now_micros()) / 1e6 + 37.0) +
                      "\", \"source\": \"vorn-standin\"}";
        return answer;
    });
    std::vector<std::string> modes;
    int requests_after_first_fetch = -1;
    run([&](int, double length) {
        {
            std::lock_guard guard(_lock);
            modes.emplace_back(mode_unlocked(monotonic_now()));
            _timekeeping.last_client_hit_monotonic = monotonic_now();
        }
        if (!fetches.empty() && requests_after_first_fetch < 0)
            requests_after_first_fetch = etcd.total_requests();
        if (monotonic_now() - start > 125.0) return false;
        advance_fake_clock(std::min(length, 0.5));
        _wake_refresher.set();
        return true;
    });
    set_upstream_exchange(nullptr);
    ASSERT_GE(fetches.size(), 4u);
    EXPECT_LT(fetches[0], 1.5) << "due when the installed reading ran out";
    for (size_t i = 1; i < fetches.size(); ++i)
        EXPECT_NEAR(fetches[i] - fetches[i - 1], 30.0, 1.0) << i;
    for (const std::string& mode : modes) EXPECT_EQ(mode, "live");
    // About 240 wakes after the first fetch: each fetch cycle costs a handful of exchanges, the
    // wakes between them none.
    EXPECT_LE(etcd.total_requests() - requests_after_first_fetch,
              static_cast<int>(fetches.size()) * 6);
}

// Shutdown ends even a long wait at once.
TEST_F(RefresherLoopTest, ShutdownEndsALongWait) {
    settings_.set(&Config::API_KEY, std::nullopt);
    settings_.set(&Config::HOLDOVER_RETRY_SEC, 1000.0);
    start();
    // Into the long wait after the first attempt (however late the thread gets going).
    EXPECT_TRUE(eventually(30.0, [&] {
        std::lock_guard guard(_lock);
        return _sync.last_error == "missing_api_key";
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto begin = std::chrono::steady_clock::now();
    stop();
    // At once against the 1000 s wait; seconds of room for a busy machine.
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count(),
              10.0);
    EXPECT_FALSE(std::filesystem::exists(config.USAGE_FILE));
    std::lock_guard guard(_lock);
    EXPECT_EQ(_sync.last_error, "missing_api_key");
    EXPECT_EQ(_quota.requests_used, 0);
}

}  // namespace
}  // namespace vornd
