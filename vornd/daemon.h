// The roof: the code that wires the subsystems into one daemon. It is the only code that
// includes every subsystem, and it holds nothing but wiring: the route table that maps paths
// to the local interface's answers, the command line, and main().
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "vornd/frame/frame.h"
#include "vornd/http/http.h"

namespace vornd {

// The command line (command_line.cpp): "--help" (or "-h") prints a usage with every setting and
// its default (taken from defaults), "--version" the version; either then ends the process with
// status 0 (1 when stdout can't be written). Any other argument is a mistake: a message on stderr
// and status 2. Returns the exit status, or nothing when there are no arguments and the daemon
// is to start.
std::optional<int> answer_command_line(int argc, char** argv, const Config& defaults);

// The route table (routes.cpp): GET /health, /metrics, /now and /status; anything else is not
// found.
// target is the request target as sent (a query is ignored).
HttpAnswer route_request(std::string_view method, std::string_view target);

}  // namespace vornd
