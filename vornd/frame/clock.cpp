// The clock seam: the only place that reads the host's clocks.
#include <chrono>

#include "vornd/frame/frame.h"

namespace vornd {
namespace {

std::atomic<bool> fake_in_use{false};
std::atomic<double> fake_monotonic_sec{0.0};
std::atomic<int64_t> fake_wall_micros{0};

}  // namespace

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
