// What /health and /metrics show of fleet mode.
#include <cstdio>

#include "vornd/fleet/detail.h"

namespace vornd {

void add_fleet_health_member_unlocked(JsonObjectText& out) {
    if (!fleet_enabled()) return;
    out.add_text("reading_origin", _state.reading_origin);
    JsonObjectText fleet(256);
    fleet.add_text("name", config.FLEET_NAME);
    fleet.add_text("etcd", _state.fleet_etcd_up ? "reachable" : "unreachable");
    fleet.add_integer("pending_requests", _state.fleet_pending);
    fleet.add_optional_text("pending_period_start", _state.fleet_pending_period);
    fleet.add_integer("offline_allowance", config.FLEET_OFFLINE_REQUESTS);
    fleet.add_value("last_error", _state.fleet_last_error);
    fleet.add_bool("shared_readings", fleet_shares_readings());
    fleet.add_value("reading_error", _state.fleet_reading_error);
    // Another upstream or key under this fleet's name: its counter and readings are refused.
    fleet.add_text("fingerprint", fleet_fingerprint());
    fleet.add_value("foreign_fingerprint", _state.fleet_foreign_fingerprint.empty()
                                               ? Json()
                                               : Json(_state.fleet_foreign_fingerprint));
    out.add_value_text("fleet", fleet.finish());
}

std::string fleet_metrics_text() {
    if (!fleet_enabled()) return "";
    bool up = false;
    int64_t pending = 0;
    {
        std::lock_guard guard(_lock);
        up = _state.fleet_etcd_up;
        pending = _state.fleet_pending;
    }
    auto count = [](const std::atomic<uint64_t>& value) {
        return std::to_string(value.load(std::memory_order_relaxed));
    };
    std::string out;
    out += "# HELP vornd_fleet_etcd_up 1 when the last exchange with etcd worked, else 0.\n";
    out += "# TYPE vornd_fleet_etcd_up gauge\n";
    out += std::string("vornd_fleet_etcd_up ") + (up ? "1" : "0") + "\n";
    out +=
        "# HELP vornd_fleet_pending_requests Requests sent while etcd was away, not yet in the "
        "fleet's count.\n";
    out += "# TYPE vornd_fleet_pending_requests gauge\n";
    out += "vornd_fleet_pending_requests " + std::to_string(pending) + "\n";
    out += "# HELP vornd_fleet_claims_total Requests claimed in the fleet's counter.\n";
    out += "# TYPE vornd_fleet_claims_total counter\n";
    out += "vornd_fleet_claims_total " + count(_fleet_metrics.claims) + "\n";
    out += "# HELP vornd_fleet_offline_requests_total Requests sent on the offline allowance.\n";
    out += "# TYPE vornd_fleet_offline_requests_total counter\n";
    out += "vornd_fleet_offline_requests_total " + count(_fleet_metrics.offline_requests) + "\n";
    out +=
        "# HELP vornd_fleet_etcd_errors_total Exchanges with etcd that failed on every "
        "endpoint.\n";
    out += "# TYPE vornd_fleet_etcd_errors_total counter\n";
    out += "vornd_fleet_etcd_errors_total " + count(_fleet_metrics.etcd_errors) + "\n";
    out +=
        "# HELP vornd_fleet_claim_conflicts_total Claims read again after another daemon's "
        "write.\n";
    out += "# TYPE vornd_fleet_claim_conflicts_total counter\n";
    out += "vornd_fleet_claim_conflicts_total " + count(_fleet_metrics.conflicts) + "\n";
    return out;
}

}  // namespace vornd
