// The ground's internals: the clock seam's test controls and what its own files share. No other
// subsystem includes this header; tests do.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "vornd/frame/frame.h"

namespace vornd {

// ---- Clock seam (clock.cpp) -------------------------------------------------------------------

// Test control: once set, the clocks read these values until changed or released.
void set_fake_clock(double monotonic_sec, int64_t wall_micros);
void advance_fake_clock(double seconds);  // moves both fake clocks forward
void use_real_clock();

// Waits go through the seam too. While a wait driver is installed (simulation tests, on the fake
// clock), Event::wait hands its wait to the driver instead of sleeping: the driver moves the fake
// clocks on, runs whatever its script holds up to the deadline (which may set the event), and
// returns once the event is set or the deadline (a monotonic instant) is reached.
struct Event;
using WaitDriver = std::function<void(Event& event, double deadline_mono)>;
// Installs driver; an empty one puts real waits back. Install it before the waiting thread starts.
void set_wait_driver(WaitDriver driver);
// The installed driver, or nullptr when waits are real.
const WaitDriver* wait_driver();

// What a test can see of timed waits on simulated time: how many wait now, and how many times
// they have looked at the fake clock so far (a wait looks again within a millisecond).
struct SimulatedWaits {
    int waiting;
    uint64_t looks;
};
SimulatedWaits simulated_waits();

// ---- The log's writer (log_writer.cpp) ---------------------------------------------------------

// Puts a line as written (log_line) into the writer's queue, or drops it when the queue is full;
// journal is the form of the line that tells of dropped ones.
void queue_log_line(std::string line, bool journal);
// Where the writer writes from now on (stderr until changed); tests point it at a pipe.
void set_log_output(int fd);

// ---- Files (files.cpp) ------------------------------------------------------------------------

// Whether candidate is a temporary file name that replace_file makes for a file named base_name.
bool is_temporary_name_of(std::string_view base_name, std::string_view candidate);

}  // namespace vornd
