// The process's life around the listener: the exit on SIGTERM and SIGINT, the notices to the
// service manager, and the descriptor limit.
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <cstdio>

#include "vornd/daemon.h"
#include "vornd/timekeeping/timekeeping.h"

namespace vornd {
namespace {

// A status change is seen within this.
constexpr auto kStatusCheckInterval = std::chrono::milliseconds(500);

// The pings prove more than the serving loop running: they stop while any io thread, a file
// save or the refresher is stuck, so that the service manager restarts a daemon that stopped
// working.
void ping_watchdog_unless_stuck() {
    if (stuck_progress(monotonic_now()) == nullptr) notify_watchdog();
}

}  // namespace

void plan_descriptors() {
    // Idle keep-alive clients each hold a descriptor.
    cap_connections(raise_descriptor_limit());
}

void handle_exit() {
    notify_stopping();
    _shutdown.store(true);
    _wake_refresher.set();
    // Exiting normally would destroy the state and the io context under the refresher thread,
    // which may be anywhere in a cycle. Instead wait a while for a file save that is under way
    // (so that no temporary file is left behind) and end the process at once. A save stuck
    // beyond that is cut short: the target is only ever replaced by a rename, so it stays
    // whole, and the next start-up removes the temporary file.
    stop_file_saves(kExitSaveWaitSec);
    close_model_page();  // readers stop at once, and the file goes
    // The exit line gets out to a stderr that takes it; one that nobody reads holds the end up
    // no longer than this.
    flush_log(kExitLogWaitSec);
    std::fflush(nullptr);
    ::_exit(0);
}

void install_exit_handlers() {
    on_exit_signal([](int signal_number) {
        log_event(LogLevel::info,
                  std::string("exiting on ") + (signal_number == SIGINT ? "SIGINT" : "SIGTERM"));
        handle_exit();
    });
}

void start_notifications() {
    if (!notify_enabled()) return;
    notify_ready();
    // Both from timers on the serving loop itself: a loop that hangs stops pinging the watchdog.
    run_on_serving_loop_every(kStatusCheckInterval, send_status_if_changed);
    // Pinging at half the interval leaves the manager a whole half of slack.
    if (uint64_t usec = watchdog_interval_usec()) {
        ping_watchdog_unless_stuck();
        run_on_serving_loop_every(std::chrono::microseconds(std::max<uint64_t>(usec / 2, 1)),
                                  ping_watchdog_unless_stuck);
    }
}

}  // namespace vornd
