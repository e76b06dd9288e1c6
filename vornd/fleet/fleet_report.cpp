// What /health and /metrics show of fleet mode, as numbers and texts; vornd/http writes them.
#include "vornd/fleet/detail.h"
#include "vornd/timekeeping/timekeeping.h"

namespace vornd {

// Takes no lock itself, while fleet_quota.cpp changes _fleet only under _lock, so a caller holds
// _lock for the whole copy; it returns nothing when fleet mode is off.
std::optional<FleetReport> fleet_report_unlocked() {
    if (!fleet_enabled()) return std::nullopt;
    // The metrics are atomics bumped with relaxed order on other threads, so each load gives a
    // current value, but the four together are not one snapshot.
    auto read = [](const std::atomic<uint64_t>& counter) {
        return counter.load(std::memory_order_relaxed);
    };
    FleetReport r;
    r.name = config.FLEET_NAME;
    r.reading_origin = _sync.reading_origin;
    r.etcd_up = _fleet.etcd_up;
    r.pending_requests = _fleet.pending;
    r.pending_period_start = _fleet.pending_period;
    r.offline_allowance = config.FLEET_OFFLINE_REQUESTS;
    r.last_error = _fleet.last_error;
    r.shared_readings = fleet_shares_readings();
    r.reading_error = _fleet.reading_error;
    r.fingerprint = fleet_fingerprint();
    r.foreign_fingerprint = _fleet.foreign_fingerprint;
    r.claims = read(_fleet_metrics.claims);
    r.offline_requests = read(_fleet_metrics.offline_requests);
    r.etcd_errors = read(_fleet_metrics.etcd_errors);
    r.claim_conflicts = read(_fleet_metrics.conflicts);
    return r;
}

}  // namespace vornd
