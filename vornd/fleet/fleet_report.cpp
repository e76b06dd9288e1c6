// What /health and /metrics show of fleet mode, as numbers and texts; vornd/http writes them.
#include "vornd/fleet/detail.h"
#include "vornd/timekeeping/timekeeping.h"

namespace vornd {

std::optional<FleetReport> fleet_report_unlocked() {
    if (!fleet_enabled()) return std::nullopt;
    auto read = [](const std::atomic<uint64_t>& counter) {
        return counter.load(std::memory_order_relaxed);
    };
    FleetReport r;
    r.name = config.FLEET_NAME;
    r.reading_origin = _state.reading_origin;
    r.etcd_up = _state.fleet_etcd_up;
    r.pending_requests = _state.fleet_pending;
    r.pending_period_start = _state.fleet_pending_period;
    r.offline_allowance = config.FLEET_OFFLINE_REQUESTS;
    r.last_error = _state.fleet_last_error;
    r.shared_readings = fleet_shares_readings();
    r.reading_error = _state.fleet_reading_error;
    r.fingerprint = fleet_fingerprint();
    r.foreign_fingerprint = _state.fleet_foreign_fingerprint;
    r.claims = read(_fleet_metrics.claims);
    r.offline_requests = read(_fleet_metrics.offline_requests);
    r.etcd_errors = read(_fleet_metrics.etcd_errors);
    r.claim_conflicts = read(_fleet_metrics.conflicts);
    return r;
}

}  // namespace vornd
