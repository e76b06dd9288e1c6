// Simulated time that runs by itself: the fake clocks move on while a ClockTicker lives, 10 ms a
// real millisecond, and timed waits wait on them, so that the pauses between tries of a thread
// the test does not drive (a claim's retries, the watch's) pass on simulated time.
#pragma once

#include <atomic>
#include <chrono>
#include <thread>

#include "vornd/frame/detail.h"

namespace vornd::testing {

struct ClockTicker {
    ClockTicker() {
        set_wait_driver([](Event&, double deadline_mono) {
            while (monotonic_now() < deadline_mono)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
        thread = std::thread([this] {
            while (!stop.load()) {
                advance_fake_clock(0.01);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    ~ClockTicker() {
        stop.store(true);
        thread.join();
        set_wait_driver(nullptr);
    }
    ClockTicker(const ClockTicker&) = delete;
    ClockTicker& operator=(const ClockTicker&) = delete;

    std::atomic<bool> stop{false};
    std::thread thread;
};

}  // namespace vornd::testing
