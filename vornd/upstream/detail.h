// Upstream polling's internals: shared by its own files, and open to the tests. No other
// subsystem includes this header.
#pragma once

#include <functional>

#include "vornd/upstream/upstream.h"

namespace vornd {

// Tests script the upstream here: while set, fetch_once takes its answer from this call instead
// of sending a request (settings, counting and files stay as they are).
using UpstreamExchange = std::function<UpstreamAnswer()>;
void set_upstream_exchange(UpstreamExchange exchange);  // empty: real requests again

// The wait before the next cycle after an attempt that succeeded (ok) or not, at t.
double choose_sleep_unlocked(bool ok, double t);

}  // namespace vornd
