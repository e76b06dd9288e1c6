// The accuracy scenarios' fixture: the real refresher, fetch and model, and /now as a client
// asks it every 100 ms, against a scripted upstream whose clock runs at a rate of its own and
// steps, over a path of scripted delays each way, with every wait handed to a driver that moves
// the fake clock on. The truth is the script's, known at every instant, so the error of each
// answer is exact.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <future>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "tests/testing/fixture.h"
#include "vornd/frame/detail.h"
#include "vornd/http/http.h"
#include "vornd/quota/quota.h"
#include "vornd/timekeeping/timekeeping.h"
#include "vornd/upstream/detail.h"
#include "vornd/upstream/upstream.h"

namespace vornd::testing {

constexpr double kStart = 2000.0;     // the fake monotonic clock at the start
constexpr double kVornAhead = 37.0;   // the upstream's vorn time ahead of the wall clock
constexpr double kClientEvery = 0.1;  // a client asks /now this often
constexpr double kSlack = 2e-6;       // the answer's whole microseconds and double epochs

// The upstream and the path between it and the daemon, by seconds since the start.
struct Script {
    double way_in = 0.020, way_back = 0.020;
    double jitter = 0.0;    // each way up to this much longer, at random
    double rate_ppm = 0.0;  // the upstream's clock against the daemon's monotonic one
    std::vector<std::pair<double, double>> steps;  // (from s, the upstream this far ahead)
    std::set<int> wild;  // the exchanges (counted from 0) answered a year ahead
    std::pair<double, double> outage{-1, -1};  // [from, to): 503 answers
};

struct Sample {
    double s;      // seconds since the start
    double error;  // served - true vorn time
    std::optional<double> bound;
    std::string mode;
};

class AccuracyScenario : public ::testing::Test {
  protected:
    void SetUp() override {
        set_fake_clock(kStart, kWall0);
        exchanges_ = 0;
        settings_.set(&Config::CACHE_FILE, dir_.path("vorn_cache.json"));
        settings_.set(&Config::USAGE_FILE, dir_.path("vorn_usage.json"));
        settings_.set(&Config::API_KEY, "accuracy-key");
        settings_.set(&Config::REQUESTS_LIMIT, 0);
        for (auto field : {&Config::ACTIVE_REFRESH_SEC, &Config::IDLE_REFRESH_SEC,
                           &Config::HOLDOVER_RETRY_SEC, &Config::MIN_FETCH_INTERVAL_SEC})
            settings_.set(field, 2.0);
        settings_.set(&Config::HTTP_TIMEOUT, 5.0);
        settings_.set(&Config::MAX_SLEW_RATE, 0.25);
        reset_state();
        _wake_refresher.clear();
        _shutdown.store(false);
        load_usage();
        set_upstream_exchange([this] { return exchange(); });
    }
    void TearDown() override {
        set_wait_driver(nullptr);
        set_upstream_exchange(nullptr);
        _shutdown.store(false);
        _wake_refresher.clear();
        reset_state();
    }

    double now_s() const { return monotonic_now() - kStart; }
    double truth(double s) const {
        double ahead = 0;
        for (const auto& [from, by] : script_.steps)
            if (s >= from) ahead = by;
        return static_cast<double>(kWall0) / 1e6 + kVornAhead + s * (1 + script_.rate_ppm * 1e-6) +
               ahead;
    }

    UpstreamAnswer exchange() {
        UpstreamAnswer answer;
        answer.sent_mono = monotonic_now();
        std::uniform_real_distribution<double> spread(0.0, script_.jitter);
        advance_fake_clock(script_.way_in + spread(random_));
        double s = now_s();
        double vorn = truth(s);
        if (script_.wild.count(exchanges_++)) vorn += 365 * 86400.0;
        advance_fake_clock(script_.way_back + spread(random_));
        answer.first_byte_mono = monotonic_now();
        answer.answered = true;
        if (s >= script_.outage.first && s < script_.outage.second) {
            answer.status = 503;
            return answer;
        }
        answer.status = 200;
        answer.body = json_text(Json{{"vorn_time", iso_from_epoch(vorn)},
                                     {"utc_time", iso_from_epoch(vorn - kVornAhead)},
                                     {"source", "scripted"}});
        return answer;
    }

    // A client's /now, its error against the truth at the instant it was made. The answer goes
    // out once the cache file holds what it serves, as the listener sends it.
    void ask() {
        HttpAnswer answer = now_route();
        if (answer.before_send) {
            auto saved = std::make_shared<std::promise<void>>();
            auto once = std::make_shared<std::once_flag>();
            std::future<void> done = saved->get_future();
            answer.before_send(
                [saved, once] { std::call_once(*once, [&] { saved->set_value(); }); });
            ASSERT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        }
        std::string text = answer.body;
        if (answer.shared) text.insert(answer.shared_at, *answer.shared);
        std::string error;
        std::optional<Json> body = parse_json(text, &error);
        ASSERT_TRUE(body) << error;
        if (!body->contains("vorn_time")) return;
        auto vorn = parse_iso_epoch((*body)["vorn_time"], &error);
        ASSERT_TRUE(vorn) << error;
        Sample sample{now_s(), *vorn - truth(now_s()), std::nullopt,
                      (*body)["daemon_mode"].get<std::string>()};
        if ((*body)["daemon_error_bound_sec"].is_number())
            sample.bound = (*body)["daemon_error_bound_sec"].get<double>();
        samples_.push_back(sample);
    }

    // Runs the daemon's refresher from now until `until` seconds since the start.
    void run_until(double until) {
        _shutdown.store(false);
        set_wait_driver([this, until](Event& event, double deadline_mono) {
            for (;;) {
                double next =
                    std::floor(now_s() / kClientEvery + 1e-9) * kClientEvery + kClientEvery;
                double deadline = deadline_mono - kStart;
                if (next >= until && until <= deadline) {
                    advance_fake_clock(until - now_s());
                    _shutdown.store(true);
                    return;
                }
                if (next > deadline) {
                    if (deadline > now_s()) advance_fake_clock(deadline - now_s());
                    return;
                }
                advance_fake_clock(next - now_s());
                ask();
                if (event.is_set()) return;
            }
        });
        refresher();
        set_wait_driver(nullptr);
    }

    // The daemon stopped and started again on its files after down seconds.
    void restart_after(double down) {
        reset_state();
        advance_fake_clock(down);
        load_cache();
        {
            std::lock_guard guard(_lock);
            note_restored_last_ok_unlocked(monotonic_now());
        }
        load_usage();
    }

    std::vector<double> errors(double from, double to) const {
        std::vector<double> out;
        for (const Sample& sample : samples_)
            if (sample.s >= from && sample.s < to) out.push_back(sample.error);
        return out;
    }
    double median_error(double from, double to) const {
        std::vector<double> e = errors(from, to);
        EXPECT_GE(e.size(), 10u) << "answers in [" << from << ", " << to << ")";
        if (e.empty()) return NAN;
        std::nth_element(e.begin(), e.begin() + e.size() / 2, e.end());
        return e[e.size() / 2];
    }
    // Never back, never outside the answer's own bound (but in [unbounded_from, unbounded_to));
    // every answer carries one.
    void expect_honest(const char* what, double unbounded_from = 0, double unbounded_to = 0) const {
        ASSERT_GT(samples_.size(), 100u) << what;
        int back = 0, outside = 0, unbounded = 0;
        for (size_t i = 0; i < samples_.size(); ++i) {
            const Sample& b = samples_[i];
            if (i > 0) {
                const Sample& a = samples_[i - 1];
                double true_step = truth(b.s) - truth(a.s);
                if (b.error + true_step < a.error - kSlack && ++back <= 3)
                    ADD_FAILURE() << what << ": back at " << b.s << " s";
            }
            if (!b.bound) {
                ++unbounded;
                continue;
            }
            EXPECT_GE(*b.bound, 0.0);
            if (b.s >= unbounded_from && b.s < unbounded_to) continue;
            if (std::abs(b.error) > *b.bound + kSlack && ++outside <= 3)
                ADD_FAILURE() << what << ": error " << b.error << " s outside the bound "
                              << *b.bound << " s at " << b.s << " s";
        }
        EXPECT_EQ(unbounded, 0) << what;
    }
    Json health_now() {
        std::string error;
        std::optional<Json> h = parse_json(health(), &error);
        EXPECT_TRUE(h) << error;
        return h.value_or(Json::object());
    }

    static constexpr int64_t kWall0 = 1'797'000'000'000'000;
    TempDir dir_{std::filesystem::exists("/dev/shm") ? "/dev/shm/vornd-acc" : "vornd-acc"};
    ConfigOverride settings_;
    FakeClock clock_{kStart, kWall0};
    Script script_;
    std::vector<Sample> samples_;
    std::minstd_rand random_{22};
    int exchanges_ = 0;
};

}  // namespace vornd::testing
