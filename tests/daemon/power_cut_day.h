// The power-cut test's day (power_cut_test.cpp): the fixture that runs the daemon's real
// saves on the fake clock and the in-memory file system, keeps the account of what each change
// owes, and restarts the daemon after a cut to check what it came back with.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

// libvornclient's parts: the page read as readers read it.
#include <client_internal.h>

#include "tests/testing/fixture.h"
#include "tests/testing/memory_files.h"
#include "vornd/frame/detail.h"
#include "vornd/http/http.h"
#include "vornd/quota/quota.h"
#include "vornd/timekeeping/detail.h"
#include "vornd/timekeeping/timekeeping.h"
#include "vornd/upstream/detail.h"
#include "vornd/upstream/upstream.h"

namespace vornd::power_cut {

using testing::MemoryFiles;
using Cut = MemoryFiles::Cut;

constexpr const char* kFolder = "/state";
constexpr double kVornAhead = 37.25;
constexpr double kStepSec = 20.0;
const char* const kCutNames[] = {"nothing unsynced kept", "a random part kept", "all kept"};

inline std::string month_of(int64_t wall_micros) {
    return iso_from_epoch(static_cast<double>(wall_micros / 1'000'000)).substr(0, 7);
}

// What was owed at change number change: a floor, or a request of a month.
struct Owed {
    size_t change;
    double floor = 0;
    std::string month;  // a request's; empty for a floor
};

class PowerCut : public ::testing::Test {
  protected:
    void SetUp() override {
        settings_.set(&Config::CACHE_FILE, std::string(kFolder) + "/vorn_cache.json");
        settings_.set(&Config::USAGE_FILE, std::string(kFolder) + "/vorn_usage.json");
        settings_.set(&Config::API_KEY, "key-7f3a9c");
        settings_.set(&Config::REQUESTS_LIMIT, 0);
        // Start-up's loads tell of every torn file: thousands of lines nobody reads.
        quiet_ = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        set_log_output(quiet_);
        set_upstream_exchange([this] { return exchange(); });
        testing::reset_state();
        load_usage();
    }
    void TearDown() override {
        set_upstream_exchange(nullptr);
        testing::reset_state();
        flush_log(5.0);
        set_log_output(STDERR_FILENO);
        ::close(quiet_);
    }

    // The stand-in: 37.25 s ahead of UTC, later 5 s more, 3 s back and 4 s forward again (the
    // steps forward between two renewals of the reserved floor); every fifth request answered
    // 503.
    UpstreamAnswer exchange() {
        owed_.push_back({files_.changes(), 0, month_of(wall_now_micros())});
        UpstreamAnswer answer;
        answer.answered = true;
        answer.status = ++requests_ % 5 == 0 ? 503 : 200;
        double utc = static_cast<double>(wall_now_micros()) / 1e6;
        // Steps of the upstream's time: forward (past a reserved floor), then back.
        double step = requests_ > 60 ? 6.0 : requests_ > 40 ? 2.0 : requests_ > 17 ? 5.0 : 0.0;
        answer.body = json_text(Json{{"vorn_time", iso_from_epoch(utc + kVornAhead + step)},
                                     {"utc_time", iso_from_epoch(utc)},
                                     {"source", "standin"}});
        return answer;
    }

    // The writer unlinks the file an exchange replaced after the answers it served went out:
    // waited for, so that no save of the test's thread runs beside it. (Within a fetch, the
    // usage save after the cache save may still run beside that unlink: the changes' order can
    // differ from run to run there, and every order is checked the same way.)
    void await_cache_writer() {
        std::string base = config.CACHE_FILE.substr(config.CACHE_FILE.rfind('/') + 1);
        // Only a writer that hangs takes a minute: the bound is no timing of the test's.
        auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (std::chrono::steady_clock::now() < give_up) {
            bool left = false;
            for (const std::string& name : files_.names(kFolder))
                left |= is_temporary_name_of(base, name);
            if (!left) return;
            std::this_thread::yield();
        }
        FAIL() << "the cache writer left a temporary file";
    }

    // A /now answer as the listener sends it: once its save, if it owes one, is done.
    void answer_now() {
        HttpAnswer answer = now_route();
        if (answer.before_send) {
            auto saved = std::make_shared<std::promise<void>>();
            answer.before_send([saved] { saved->set_value(); });
            if (saved->get_future().wait_for(std::chrono::minutes(1)) != std::future_status::ready)
                FAIL() << "the cache writer never saved for the answer";
            await_cache_writer();
        }
        std::string text = answer.body;
        if (answer.shared) text.insert(answer.shared_at, *answer.shared);
        Json body = Json::parse(text);
        if (!body.contains("vorn_time")) return;
        std::string error;
        double vorn = parse_iso_epoch(body["vorn_time"], &error).value_or(0);
        answered_ = std::max(answered_, vorn);
        // Without a save it went out on the reserved floor: owed at once.
        if (!answer.before_send) owed_.push_back({files_.changes(), vorn, ""});
    }

    void fetch() {
        fetch_once();
        await_cache_writer();
    }

    // The companion's step: every answer before it is owed once the copy is saved.
    void synced_copy() {
        double covered = answered_;
        if (write_synced_cache_copy() && covered > 0)
            owed_.push_back({files_.changes(), covered, ""});
    }

    void reservation() {
        if (!renew_floor_reservation()) return;
        Json copy = Json::parse(files_.content(synced_cache_path()).value_or(""), nullptr, false);
        if (copy.is_object() && copy.contains("reserved_floor_epoch"))
            owed_.push_back({files_.changes(), copy["reserved_floor_epoch"].get<double>(), ""});
    }

    // A reader of the model page, as libvornclient reads it, at the last instant the page
    // lets it compute: what it gets there is owed at once, for the dead daemon's page goes on
    // giving it after the cut.
    void read_page() {
        vorn_page members;
        {
            std::lock_guard guard(_lock);
            members = model_page_members_unlocked(monotonic_now());
        }
        auto limit_ns = static_cast<int64_t>(std::floor(members.valid_until_mono * 1e9));
        timespec at_limit{static_cast<time_t>(limit_ns / 1'000'000'000),
                          static_cast<long>(limit_ns % 1'000'000'000)};
        vorn_time time{};
        if (vorn_page_time(&members, &at_limit, &time) != VORN_STATUS_OK) return;
        ++page_reads_;
        owed_.push_back(
            {files_.changes(), static_cast<double>(time.vorn_sec) + time.vorn_nsec / 1e9, ""});
    }

    // A few hours of the daemon's work, steps kStepSec apart. reserved: renewals of the reserved
    // floor come now and then, as the keeper's; page: a reader reads the page after each step.
    void run_day(int steps, bool reserved, bool page = false) {
        for (int step = 0; step < steps; ++step) {
            advance_fake_clock(kStepSec);
            if (step % 4 == 0) fetch();
            answer_now();
            if (step % 3 == 1) answer_now();
            if (step % 2 == 1) synced_copy();
            if (reserved && step % 3 == 0) reservation();
            if (page) read_page();
        }
    }

    // Starts the daemon again on image after a cut; what is wrong with what it restarted from,
    // or "" when the contract holds.
    std::string restart(const MemoryFiles::Image& image, Cut how, uint32_t seed) {
        files_.restore(image);
        files_.cut(how, seed);
        set_fake_clock(image.mono + 3, image.wall + 3'000'000);
        testing::reset_state();
        for (const std::string& path : {config.CACHE_FILE, synced_cache_path(), config.USAGE_FILE})
            remove_leftover_temporaries(path);
        load_cache();
        {
            std::lock_guard guard(_lock);
            note_restored_last_ok_unlocked(monotonic_now());
        }
        load_usage();

        std::string wrong;
        for (const std::string& path : {synced_cache_path(), config.USAGE_FILE}) {
            auto text = files_.content(path);
            if (!text) continue;
            Json parsed = Json::parse(*text, nullptr, false);
            if (!parsed.is_object() ||
                (path == config.USAGE_FILE && !parsed["requests_used"].is_number_integer()))
                wrong += path + " is torn: " + text->substr(0, 40) + "; ";
        }
        cache_lost_ += !files_.content(config.CACHE_FILE) ||
                       !Json::parse(*files_.content(config.CACHE_FILE), nullptr, false).is_object();

        double floor = 0;
        int64_t sent = 0;
        std::string month = month_of(wall_now_micros());
        for (const Owed& owed : owed_) {
            if (owed.change > image.change) continue;
            if (owed.month.empty()) floor = std::max(floor, owed.floor);
            sent += owed.month == month;
        }
        Json said = Json::parse(health());
        if (floor > 0) {
            ++floors_owed_;
            if (!said["has_cache"].get<bool>())
                wrong += "no reading restored, owed a floor of " + iso_from_epoch(floor) + "; ";
            else if (said["last_served_epoch"].get<double>() < floor - 1e-6)
                wrong += "floor " + iso_from_epoch(said["last_served_epoch"].get<double>()) +
                         " below " + iso_from_epoch(floor) + "; ";
        }
        int64_t used = said["requests_used"].get<int64_t>();
        surplus_ = used - sent;
        if (used < sent || used > sent + 1)
            wrong += "requests_used " + std::to_string(used) + " after " + std::to_string(sent) +
                     " sent in " + month + "; ";
        return wrong;
    }

    // Cuts before every change the run made, and once after it, in each way.
    void cut_everywhere() {
        std::vector<MemoryFiles::Image> images = files_.take_images();
        images.push_back(files_.image());
        std::vector<std::string> failures;
        for (size_t k = 0; k < images.size(); ++k) {
            for (Cut how : {Cut::pessimistic, Cut::random, Cut::optimistic}) {
                uint32_t seed = static_cast<uint32_t>(k);
                std::string wrong = restart(images[k], how, seed);
                ++restarts_;
                if (!wrong.empty() && failures.size() < 10)
                    failures.push_back("cut before change " + std::to_string(images[k].change) +
                                       " (" + kCutNames[static_cast<int>(how)] + ", seed " +
                                       std::to_string(seed) + "): " + wrong);
            }
        }
        for (const std::string& failure : failures) ADD_FAILURE() << failure;
        std::printf("  %zu cuts, %zu restarts: %zu owed a floor, %zu found no whole cache file\n",
                    images.size(), restarts_, floors_owed_, cache_lost_);
        // The run reached what makes the contract hard: floors and requests owed, and cuts
        // that left no whole cache file for the synced copy to stand in for.
        EXPECT_GT(images.size(), 1000u);
        EXPECT_GT(floors_owed_, restarts_ / 2);
        EXPECT_GT(cache_lost_, 0u);
        EXPECT_GT(requests_, 10);
    }

    testing::ConfigOverride settings_;
    testing::FakeClock clock_{1000.0, testing::utc_micros(2026, 5, 31, 22, 30)};
    MemoryFiles files_{{kFolder}};
    int quiet_ = -1;
    int requests_ = 0;
    double answered_ = 0;
    std::vector<Owed> owed_;
    int64_t surplus_ = 0;    // requests counted after the last restart beyond those sent
    size_t page_reads_ = 0;  // reads of the page that gave a time
    size_t restarts_ = 0, floors_owed_ = 0, cache_lost_ = 0;
};

}  // namespace vornd::power_cut
