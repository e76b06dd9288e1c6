// The roof: the code that wires the subsystems into one daemon. It is the only code that
// includes every subsystem, and it holds nothing but wiring: the command line, the start-up
// log, the process's life (signals, the service manager, the descriptor limit), the status line
// the service manager shows, and main().
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vornd/frame/frame.h"
#include "vornd/http/http.h"

namespace vornd {

// The command line (command_line.cpp): "--help" (or "-h") prints a usage with every setting and
// its default (from the settings table), "--version" the version; either then ends the process with
// status 0 (1 when stdout can't be written). Any other argument is a mistake: a message on stderr
// and status 2. Returns the exit status, or nothing when there are no arguments and the daemon
// is to start.
std::optional<int> answer_command_line(int argc, char** argv);

// What start-up tells the log (startup_log.cpp). The start line: version, both files, the
// upstream as scheme://host:port only, whether a key is present, the limit and the log level.
std::string start_text();
// What can never work with these settings, one text each: an upstream URL that can't be asked,
// a CA file that can't be used, a file whose folder does not exist. The daemon still starts and
// serves from its cache.
std::vector<std::string> startup_problems();
// Logs the start line, a missing key and the problems.
void log_start();
// After the files are read: remembers the mode and quota for the log's change lines and logs
// them as the daemon resumes ("state at start-up: mode live; quota ok: ...").
std::string resumed_state_text_unlocked();
void log_resumed_state();

// The process's life (lifecycle.cpp). The longest the end of the process waits for a file save
// under way: a save cut short leaves only a temporary file, which the next start-up removes.
constexpr double kExitSaveWaitSec = 2.0;
// Takes every descriptor the system allows, and caps the connections below the limit.
void plan_descriptors();
// Makes SIGTERM and SIGINT run handle_exit from now on.
void install_exit_handlers();
// Sets _shutdown, wakes the refresher, waits a while for a file save in progress (at most
// kExitSaveWaitSec) and for the log's queued lines (at most kExitLogWaitSec), and ends the
// process with status 0.
[[noreturn]] void handle_exit();
// Tells the service manager that the listener is open, then keeps it informed from the serving
// loop: the status line when it changes, and watchdog pings while nothing is stuck.
void start_notifications();

// The service manager's status line (service_status.cpp) for a mode, the last success
// (offset-form text, or anything else when absent) and a quota status: "live", "holdover since
// <last_ok>", "warming: no reading yet", with "; quota exhausted" (or warning, critical) after it.
std::string service_status_text(Mode mode, const Json& last_ok, QuotaGrade grade);
// The status line for the daemon's state now.
std::string current_service_status();

}  // namespace vornd
