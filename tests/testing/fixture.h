// Small pieces the unit tests share: a scratch folder, the settings (config_override.h) and the
// clock put back after a test, the instants most tests start at (kWall, kMono) and the reading's
// vorn time (kVorn), a fixed time zone, fresh records of state, an upstream reading, a reading
// folded in as a fetch does, a fleet that shares readings, whole-file reads and writes, calendar
// instants, and a time limit on a call that might hang.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "tests/testing/config_override.h"
#include "vornd/frame/detail.h"
#include "vornd/frame/frame.h"
#include "vornd/timekeeping/timekeeping.h"

namespace vornd::testing {

// A folder of its own under the temporary directory, removed with all it holds at the end.
struct TempDir {
    explicit TempDir(const std::string& prefix) {
        std::string pattern =
            (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
        // A throw here fails the test that owns the folder, with the reason.
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp " + pattern);
        dir = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    std::string path(const std::string& name) const { return (dir / name).string(); }

    std::filesystem::path dir;
};

// A daemon of the fleet "unit" that shares readings through etcd at endpoints, with a key, no
// quota limit and its files in tmp.
inline void use_reading_fleet(ConfigOverride& settings, const std::string& endpoints,
                              const TempDir& tmp) {
    settings.set(&Config::FLEET_ETCD, endpoints);
    settings.set(&Config::FLEET_NAME, std::string("unit"));
    settings.set(&Config::FLEET_SHARED_READINGS, int64_t{1});
    settings.set(&Config::API_URL, std::string("https://vorn.example/v1/now"));
    settings.set(&Config::API_KEY, std::string("site-a-key"));
    settings.set(&Config::ACTIVE_REFRESH_SEC, 30.0);
    settings.set(&Config::IDLE_REFRESH_SEC, 120.0);
    settings.set(&Config::REQUESTS_LIMIT, 0);
    settings.set(&Config::CACHE_FILE, tmp.path("vorn_cache.json"));
    settings.set(&Config::USAGE_FILE, tmp.path("vorn_usage.json"));
}

// A folder in which nothing can be created, renamed or removed while this lives, even by root
// (the immutable attribute). frozen is false when the file system or the process can't do it.
struct FrozenFolder {
    explicit FrozenFolder(const std::filesystem::path& dir) {
        fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        int flags = 0;
        if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
            int frozen_flags = flags | FS_IMMUTABLE_FL;
            frozen = ::ioctl(fd, FS_IOC_SETFLAGS, &frozen_flags) == 0;
            original = flags;
        }
    }
    ~FrozenFolder() {
        if (frozen) ::ioctl(fd, FS_IOC_SETFLAGS, &original);
        if (fd >= 0) ::close(fd);
    }
    FrozenFolder(const FrozenFolder&) = delete;
    FrozenFolder& operator=(const FrozenFolder&) = delete;

    int fd = -1;
    int original = 0;
    bool frozen = false;
};

// The wall clock most tests put the fake clock at: 2026-05-28T20:26:40Z, in microseconds since
// the epoch.
constexpr int64_t kWall = 1'780'000'000'000'000;
// The monotonic clock, in seconds, that most tests put the fake clock at.
constexpr double kMono = 1000.0;
// The vorn time of the reading most tests take, 37 s ahead of kWall, in seconds.
constexpr double kVorn = 1780000037.0;

// The host's time zone fixed at two hours ahead of UTC, without daylight saving time, while it
// lives (for texts without an offset, which are the host's local time); the one before after.
struct FixedZone {
    FixedZone() {
        if (const char* old = std::getenv("TZ")) saved = old;
        ::setenv("TZ", "EET-2", 1);
        ::tzset();
    }
    ~FixedZone() {
        if (saved)
            ::setenv("TZ", saved->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }
    FixedZone(const FixedZone&) = delete;
    FixedZone& operator=(const FixedZone&) = delete;

    std::optional<std::string> saved;
};

// The fake clocks at the given instants while it lives, the real ones after.
struct FakeClock {
    FakeClock(double monotonic_sec, int64_t wall_micros) {
        set_fake_clock(monotonic_sec, wall_micros);
    }
    ~FakeClock() { use_real_clock(); }
    FakeClock(const FakeClock&) = delete;
    FakeClock& operator=(const FakeClock&) = delete;
};

inline void reset_state() {
    std::lock_guard guard(_lock);
    reset_state_unlocked();
}

// Folds a reading in as if its exchange took no time and ended at monotonic instant t.
inline bool install_at_unlocked(const Json& reading, double t, std::string* error) {
    return install_reading_unlocked(reading, ExchangeTiming{t, t, std::nullopt}, error);
}

// Folds a reading in at the monotonic now and records the success, as a successful fetch does.
inline void fetched(const Json& reading) {
    std::lock_guard guard(_lock);
    std::string error;
    ASSERT_TRUE(install_at_unlocked(reading, monotonic_now(), &error)) << error;
    set_last_ok_unlocked(utcnow_iso());
}

// A reading as the upstream sends it, at the given vorn time, with UTC 37 s behind.
inline Json upstream_reading(double vorn) {
    return Json::object({{"vorn_time", iso_from_epoch(vorn)},
                         {"utc_time", iso_from_epoch(vorn - 37.0)},
                         {"source", "upstream"}});
}

// A copy of the stored reading's object, or null when there is none.
inline Json stored_reading() {
    std::lock_guard guard(_lock);
    return _timekeeping.cache ? _timekeeping.cache->value : Json();
}

inline void write_file(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The instant of a UTC calendar time, in microseconds since the epoch.
inline int64_t utc_micros(int y, unsigned m, unsigned d, int hh = 0, int mm = 0, int ss = 0,
                          int64_t us = 0) {
    using namespace std::chrono;
    auto days = sys_days{year{y} / month{m} / day{d}};
    return duration_cast<microseconds>(days.time_since_epoch()).count() +
           ((hh * int64_t{60} + mm) * 60 + ss) * 1'000'000 + us;
}

// Runs load on a thread of its own and fails the test, instead of hanging, when it does not
// return within seconds. A reader stuck on a FIFO at path is then released so that the thread
// can end.
inline void expect_returns_within(double seconds, const char* name, void (*load)(),
                                  const std::string& path) {
    std::promise<void> returned;
    std::future<void> done = returned.get_future();
    std::thread([load, returned = std::move(returned)]() mutable {
        load();
        returned.set_value();
    }).detach();
    if (done.wait_for(std::chrono::duration<double>(seconds)) != std::future_status::ready) {
        ADD_FAILURE() << name << " did not return within " << seconds << " s";
        int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
        done.wait();
        if (fd >= 0) ::close(fd);
    }
}

}  // namespace vornd::testing
