// A simulated week: the real refresher, fetch attempt, quota, model and /now run on the fake
// clock against a scripted upstream, with every wait handed to a driver that moves time on
// instead of sleeping. A week passes in seconds, and its figures are checked against the rules
// from the test's own bookkeeping: the wait chosen after every cycle, the request count and
// grade of each month, the modes, and a served time that never goes back and never runs faster
// than 1 + MAX_SLEW_RATE or slower than 1 - MAX_SLEW_RATE seconds per second.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tests/testing/fixture.h"
#include "tests/testing/served_now.h"
#include "vornd/frame/detail.h"
#include "vornd/http/detail.h"
#include "vornd/http/http.h"
#include "vornd/quota/quota.h"
#include "vornd/timekeeping/timekeeping.h"
#include "vornd/upstream/detail.h"
#include "vornd/upstream/upstream.h"

namespace vornd {
namespace {

constexpr double kStartMono = 1000.0;
constexpr double kDay = 86400.0;
constexpr double kWeek = 7 * kDay;
constexpr double kActive = 30.0, kIdle = 120.0, kRetry = 10.0, kIdleAfter = 60.0;
constexpr double kSlewRate = 0.25;
constexpr int64_t kLimit = 4500;
// The upstream's vorn time runs this far ahead of UTC, with steps scripted below.
constexpr double kVornOffset = 37.0;

// Seconds since the start of the simulation, and the day and time of day they fall on.
double day_time(int day, int hh, int mm = 0) {
    return day * kDay + (hh * 60 + mm) * 60.0;
}

// What the scripted upstream does at a moment of the simulation (which starts on 2026-01-30).
struct UpstreamScript {
    // Seconds into the simulation → extra offset of the upstream's vorn time.
    static double step_at(double s) {
        if (s >= day_time(4, 6)) return 5.0 - 3.0;  // then 3 s back: a negative slew
        if (s >= day_time(1, 9)) return 5.0;        // 5 s ahead: a forward slew
        return 0.0;
    }
    static bool http_failure(double s) { return s >= day_time(0, 10) && s < day_time(0, 12); }
    static bool request_failure(double s) {
        return s >= day_time(2, 8, 30) && s < day_time(2, 9, 15);
    }
    // Slow answers: the exchange takes this long.
    static double delay(double s) {
        return s >= day_time(0, 14) && s < day_time(0, 15) ? 8.0 : 0.0;
    }
};

// When a client asks /now. In January, every 45 s in the morning and a burst every 5 s in the
// evening, which uses the month's quota up; in February a morning now and then. Nothing
// otherwise: the client comes and goes.
std::optional<double> next_client_call(double after) {
    struct Window {
        double from, to, every;
    };
    const Window windows[] = {
        {day_time(0, 8), day_time(0, 10, 30), 45.0}, {day_time(0, 20), day_time(0, 22), 5.0},
        {day_time(1, 8), day_time(1, 10, 30), 45.0}, {day_time(1, 20), day_time(1, 22), 5.0},
        {day_time(2, 8), day_time(2, 9, 30), 45.0},  {day_time(5, 8), day_time(5, 9), 45.0},
    };
    for (const Window& w : windows) {
        if (after >= w.to) continue;
        double k = after < w.from ? 0.0 : std::floor((after - w.from) / w.every) + 1.0;
        double at = w.from + k * w.every;
        if (at < w.to) return at;
    }
    return std::nullopt;
}

// "YYYY-MM" of a wall-clock instant.
std::string month_of(int64_t wall_micros) {
    return iso_from_epoch(static_cast<double>(wall_micros / 1'000'000)).substr(0, 7);
}

// The grade a count earns, by the thresholds of the quota table written out once more.
std::string grade(int64_t used) {
    if (used >= kLimit) return "exhausted";
    if (used >= static_cast<int64_t>(std::floor(kLimit * 0.95))) return "critical";
    if (used >= static_cast<int64_t>(std::floor(kLimit * 0.8))) return "warning";
    return "ok";
}

struct Attempt {
    double start;  // seconds into the simulation
    bool ok;
    std::string month;
};

struct Wait {
    double start;
    double length;
    std::string month;  // of the wall clock when the wait began
};

struct Served {
    double at;  // seconds into the simulation
    double vorn;
    std::string mode;
};

class SimulatedWeek : public ::testing::Test {
  protected:
    void SetUp() override {
        // tmpfs when there is one: a week of saves that each sync would otherwise cost minutes.
        settings_.set(&Config::CACHE_FILE, dir_.path("vorn_cache.json"));
        settings_.set(&Config::USAGE_FILE, dir_.path("vorn_usage.json"));
        settings_.set(&Config::API_KEY, "simulated-key");
        settings_.set(&Config::ACTIVE_REFRESH_SEC, kActive);
        settings_.set(&Config::IDLE_REFRESH_SEC, kIdle);
        settings_.set(&Config::HOLDOVER_RETRY_SEC, kRetry);
        settings_.set(&Config::IDLE_AFTER_SEC, kIdleAfter);
        settings_.set(&Config::REQUESTS_LIMIT, kLimit);
        settings_.set(&Config::MAX_SLEW_RATE, kSlewRate);
        testing::reset_state();
        _wake_refresher.clear();
        _shutdown.store(false);
        load_usage();
    }
    void TearDown() override {
        set_wait_driver(nullptr);
        set_upstream_exchange(nullptr);
        _shutdown.store(false);
        _wake_refresher.clear();
        testing::reset_state();
    }

    double now_s() const { return monotonic_now() - kStartMono; }
    void advance_to(double s) {
        double step = s - now_s();
        if (step > 0) advance_fake_clock(step);
    }

    UpstreamAnswer exchange() {
        double s = now_s();
        attempts_.push_back({s, false, month_of(wall_now_micros())});
        advance_fake_clock(UpstreamScript::delay(s));
        s = now_s();
        UpstreamAnswer answer;
        if (UpstreamScript::request_failure(s)) {
            answer.error = "scripted: connection refused";
            return answer;
        }
        answer.answered = true;
        if (UpstreamScript::http_failure(s)) {
            answer.status = 503;
            return answer;
        }
        double utc = static_cast<double>(wall_now_micros()) / 1e6;
        double vorn = utc + kVornOffset + UpstreamScript::step_at(s);
        answer.status = 200;
        answer.body = json_text(Json{{"vorn_time", iso_from_epoch(vorn)},
                                     {"utc_time", iso_from_epoch(utc)},
                                     {"source", "scripted"}});
        attempts_.back().ok = true;
        last_success_wall_ = wall_now_micros();
        return answer;
    }

    void client_call() {
        client_calls_.push_back(now_s());
        // The answer without its save: the simulation keeps no files.
        HttpAnswer routed = now_route();
        bool carries_time = routed.shared != nullptr;
        std::string text = testing::body_of(routed);
        std::string error;
        std::optional<Json> answer = parse_json(text, &error);
        ASSERT_TRUE(answer) << error;
        if (!carries_time) return;
        auto vorn = parse_iso_epoch((*answer)["vorn_time"], &error);
        ASSERT_TRUE(vorn) << error;
        served_.push_back({now_s(), *vorn, (*answer)["daemon_mode"].get<std::string>()});
        check_quota_in(*answer);
        // A client that has just asked is active, so the threshold is 1.5 x the active interval.
        double age = static_cast<double>(wall_now_micros() - last_success_wall_) / 1e6;
        const char* expected = age > 1.5 * kActive ? "holdover" : "live";
        EXPECT_EQ(served_.back().mode, expected) << "at " << now_s() << " s, age " << age;
    }

    // The answer's count and grade against the test's own count of the attempts made in the
    // period the daemon is counting (the month it has rolled to, which a cycle does first).
    void check_quota_in(const Json& answer) {
        std::string period;
        {
            std::lock_guard guard(_lock);
            period = _quota.usage_period_start.value_or("").substr(0, 7);
        }
        int64_t used = 0;
        for (const Attempt& a : attempts_) used += a.month == period;
        grades_seen_.insert(answer["quota_status"].get<std::string>());
        if (answer["requests_used"] == used && answer["quota_status"] == grade(used)) return;
        if (++bad_quota_answers_ <= 5)
            ADD_FAILURE() << "at " << now_s() << " s the answer counts " << answer["requests_used"]
                          << " (" << answer["quota_status"] << ") where " << period << " has "
                          << used << " (" << grade(used) << ")";
    }

    // The time /now would serve at this instant (the model lifted to the floor), read without
    // counting as a client: sampled every simulated second between the answers.
    void sample() {
        std::lock_guard guard(_lock);
        std::optional<ModelEpochs> model = model_epochs_unlocked(monotonic_now());
        if (!model) return;
        double served = std::max(model->vorn, _timekeeping.last_served_epoch.value_or(model->vorn));
        if (last_sample_) {
            double elapsed = now_s() - last_sample_->first;
            double advance = served - last_sample_->second;
            // Double epochs near 1.8e9 leave a fraction of a microsecond of play.
            constexpr double kPlay = 1e-6;
            if (advance < (1 - kSlewRate) * elapsed - kPlay ||
                advance > (1 + kSlewRate) * elapsed + kPlay) {
                ++bad_samples_;
                if (bad_samples_ <= 5)
                    ADD_FAILURE() << "the model moved " << advance << " s in " << elapsed
                                  << " s at " << now_s() << " s";
            }
        }
        last_sample_ = {now_s(), served};
        ++samples_;
    }

    // Runs the script up to deadline or until the event is set, whichever comes first.
    void drive(Event& event, double deadline_mono) {
        double deadline = deadline_mono - kStartMono;
        waits_.push_back({now_s(), deadline - now_s(), month_of(wall_now_micros())});
        for (;;) {
            std::optional<double> call = next_client_call(now_s());
            double until = std::min(deadline, kWeek);
            double next_second = std::floor(now_s()) + 1.0;
            if (next_second < until && !(call && *call <= next_second)) {
                advance_to(next_second);
                sample();
                continue;
            }
            if (call && *call <= until) {
                advance_to(*call);
                client_call();
                if (event.is_set()) return;
                continue;
            }
            advance_to(until);
            if (until >= kWeek) _shutdown.store(true);
            return;
        }
    }

    testing::TempDir dir_{std::filesystem::exists("/dev/shm") ? "/dev/shm/vornd-sim" : "vornd-sim"};
    testing::ConfigOverride settings_;
    testing::FakeClock clock_{kStartMono, testing::utc_micros(2026, 1, 30)};
    std::vector<Attempt> attempts_;
    std::vector<Wait> waits_;
    std::vector<Served> served_;
    std::vector<double> client_calls_;
    std::set<std::string> grades_seen_;  // quota grades the answers showed
    int bad_quota_answers_ = 0;
    std::optional<std::pair<double, double>> last_sample_;  // (seconds in, served vorn time)
    int64_t samples_ = 0, bad_samples_ = 0;
    int64_t last_success_wall_ = 0;
};

TEST_F(SimulatedWeek, CadenceQuotaModesAndServedTimeHoldForAWeek) {
    set_upstream_exchange([this] { return exchange(); });
    set_wait_driver([this](Event& event, double deadline) { drive(event, deadline); });
    refresher();
    ASSERT_GE(now_s(), kWeek);

    // -- Cadence: every wait the refresher chose follows from what came just before it. --------
    // Walk the cycles in order: each wait follows either an attempt or a cycle that found the
    // quota used up; which one it was, the test knows from its own count of the month.
    std::map<std::string, int64_t> used;  // attempts per month, as counted by the test
    size_t next_attempt = 0;
    int exhausted_cycles = 0, woken = 0;
    for (size_t i = 0; i < waits_.size(); ++i) {
        const Wait& wait = waits_[i];
        double expected;
        if (next_attempt < attempts_.size() && attempts_[next_attempt].start <= wait.start) {
            const Attempt& a = attempts_[next_attempt++];
            EXPECT_LT(used[a.month], kLimit) << "an attempt at " << a.start << " s over the limit";
            ++used[a.month];
            // The wait is chosen right after the attempt: a client counts as active when its
            // last call is no more than IDLE_AFTER_SEC before that moment.
            auto after = std::upper_bound(client_calls_.begin(), client_calls_.end(), wait.start);
            bool client_active =
                after != client_calls_.begin() && wait.start - *(after - 1) <= kIdleAfter;
            expected = a.ok ? (client_active ? kActive : kIdle) : kRetry;
        } else {
            // No attempt in this cycle: only an exhausted quota explains that.
            EXPECT_EQ(used[wait.month], kLimit)
                << "a cycle without an attempt at " << wait.start << " s";
            expected = kIdle;
            ++exhausted_cycles;
        }
        EXPECT_DOUBLE_EQ(wait.length, expected) << "wait " << i << " at " << wait.start << " s";
        // A wait ends at its deadline or at the /now that woke it; the next cycle starts there.
        if (i + 1 < waits_.size() && waits_[i + 1].start < wait.start + wait.length - 1e-6) ++woken;
    }
    EXPECT_EQ(next_attempt, attempts_.size());

    // -- Quota: every answer's count and grade agreed with the attempts of its period, and the
    // answers went through every grade on the way to January's end.
    EXPECT_EQ(bad_quota_answers_, 0);
    EXPECT_EQ(grades_seen_, (std::set<std::string>{"ok", "warning", "critical", "exhausted"}));
    // -- Quota: January ran out and February's roll lifted it; the state agrees with the count.
    EXPECT_EQ(used["2026-01"], kLimit) << "the scenario should use January's quota up";
    EXPECT_GT(exhausted_cycles, 0);
    double first_february = -1;
    for (const Attempt& a : attempts_)
        if (a.month == "2026-02") {
            first_february = a.start;
            break;
        }
    double month_start = day_time(2, 0);  // 2026-02-01T00:00:00Z
    ASSERT_GE(first_february, month_start);
    EXPECT_LE(first_february - month_start, kIdle) << "the roll lifts an exhausted quota within "
                                                      "one idle wait";
    {
        std::lock_guard guard(_lock);
        EXPECT_EQ(_quota.requests_used, used["2026-02"]);
        EXPECT_EQ(grade_name(_quota.quota_grade), grade(used["2026-02"]));
        EXPECT_EQ(_quota.usage_period_start,
                  std::optional<std::string>("2026-02-01T00:00:00+00:00"));
    }
    std::string error;
    auto usage = parse_json(testing::read_file(config.USAGE_FILE), &error);
    ASSERT_TRUE(usage) << error;
    EXPECT_EQ((*usage)["requests_used"], used["2026-02"]);

    // -- Served time: never back, never faster or slower than the slew bound allows. ----------
    ASSERT_GT(served_.size(), 1000u);
    int holdover = 0;
    for (size_t i = 1; i < served_.size(); ++i) {
        const Served& a = served_[i - 1];
        const Served& b = served_[i];
        double elapsed = b.at - a.at;
        double advance = b.vorn - a.vorn;
        // Microsecond texts and double epochs leave a few microseconds of play.
        constexpr double kPlay = 5e-6;
        EXPECT_GE(advance, 0.0) << "served time went back at " << b.at << " s";
        EXPECT_GE(advance, (1 - kSlewRate) * elapsed - kPlay) << "too slow at " << b.at << " s";
        EXPECT_LE(advance, (1 + kSlewRate) * elapsed + kPlay) << "too fast at " << b.at << " s";
        if (b.mode == "holdover") ++holdover;
    }
    EXPECT_GT(holdover, 0) << "the failures should have brought holdover";
    EXPECT_EQ(bad_samples_, 0) << "of " << samples_ << " samples of the served time";
    EXPECT_GT(samples_, static_cast<int64_t>(kWeek) / 2);
    EXPECT_GT(woken, 0) << "clients should have woken the refresher";

    std::printf(
        "  simulated %.0f s: %zu attempts (%lld in January, %lld in February), %zu waits "
        "(%d woken, %d waiting out the quota), %zu /now answers (%d in holdover), %lld "
        "samples of the served time\n",
        now_s(), attempts_.size(), static_cast<long long>(used["2026-01"]),
        static_cast<long long>(used["2026-02"]), waits_.size(), woken, exhausted_cycles,
        served_.size(), holdover, static_cast<long long>(samples_));
}

}  // namespace
}  // namespace vornd
