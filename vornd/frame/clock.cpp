// The clock seam: the only place that reads the host's clocks.
#include <chrono>

#include "vornd/frame/detail.h"
#include "vornd/frame/frame.h"

namespace vornd {
namespace {

std::atomic<bool> fake_in_use{false};
std::atomic<double> fake_monotonic_sec{0.0};
std::atomic<int64_t> fake_wall_micros{0};

// Installed before the waiting thread starts and removed after it ends, so a plain pointer read
// with acquire order is enough.
std::atomic<const WaitDriver*> installed_driver{nullptr};

std::atomic<int> simulated_waiting{0};
std::atomic<uint64_t> simulated_looks{0};

}  // namespace

const WaitDriver* wait_driver() {
    return installed_driver.load(std::memory_order_acquire);
}

void set_wait_driver(WaitDriver driver) {
    static WaitDriver held;
    installed_driver.store(nullptr, std::memory_order_release);
    held = std::move(driver);
    if (held) installed_driver.store(&held, std::memory_order_release);
}

bool timed_wait(std::condition_variable& changed, std::unique_lock<std::mutex>& lock,
                double seconds, const std::function<bool()>& ready) {
    if (!(seconds > 0)) return ready();
    if (wait_driver() != nullptr) {
        // Simulated time: nothing wakes this wait when the fake clock moves, so it looks at the
        // clock every millisecond. Once the simulation ends, the rest is waited on real time.
        double deadline = monotonic_now() + seconds;
        ++simulated_waiting;
        for (;;) {
            ++simulated_looks;
            if (ready()) break;
            double left = deadline - monotonic_now();
            if (!(left > 0) || wait_driver() == nullptr) {
                seconds = left;
                break;
            }
            changed.wait_for(lock, std::chrono::milliseconds(1));
        }
        --simulated_waiting;
        if (ready() || !(seconds > 0)) return ready();
    }
    // Waits longer than a year are as good as forever; the cap keeps the deadline representable.
    double capped = seconds < 3.15e7 ? seconds : 3.15e7;
    return changed.wait_for(lock, std::chrono::duration<double>(capped), ready);
}

SimulatedWaits simulated_waits() {
    return {simulated_waiting.load(), simulated_looks.load()};
}

double monotonic_now() {
    if (fake_in_use.load(std::memory_order_relaxed)) return fake_monotonic_sec.load();
    auto since = std::chrono::steady_clock::now().time_since_epoch();
    return std::chrono::duration<double>(since).count();
}

int64_t wall_now_micros() {
    if (fake_in_use.load(std::memory_order_relaxed)) return fake_wall_micros.load();
    auto since = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration_cast<std::chrono::microseconds>(since).count();
}

void set_fake_clock(double monotonic_sec, int64_t wall_micros) {
    fake_monotonic_sec.store(monotonic_sec);
    fake_wall_micros.store(wall_micros);
    fake_in_use.store(true);
}

void advance_fake_clock(double seconds) {
    fake_monotonic_sec.store(fake_monotonic_sec.load() + seconds);
    fake_wall_micros.store(fake_wall_micros.load() + static_cast<int64_t>(seconds * 1e6));
}

void use_real_clock() {
    fake_in_use.store(false);
}

}  // namespace vornd
