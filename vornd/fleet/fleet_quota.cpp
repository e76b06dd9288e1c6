// The shared quota: each upstream request claimed from the fleet's counter in etcd, the offline
// allowance while etcd can't be reached, and the pending requests added to the counter later.
#include <algorithm>

#include "vornd/fleet/detail.h"
#include "vornd/quota/quota.h"
#include "vornd/timekeeping/timekeeping.h"

namespace vornd {

FleetMetrics _fleet_metrics;

namespace {

LoggedFailureRun etcd_failures{"fleet etcd", LogLevel::warning, {}, {}};

// A write whose answer was lost while etcd then went away: looked for at the next contact.
// Only the refresher touches these.
struct Unresolved {
    std::string key;
    std::string tag;
    int64_t amount = 0;
};
std::optional<Unresolved> unresolved_claim;  // covers one request that then went out offline
std::optional<Unresolved> unresolved_flush;  // amount of the pending requests it added
// A read of the counter made along with taking the turn, for the claim that follows.
struct OfferedRead {
    std::string key;
    CounterValue value;
};
std::optional<OfferedRead> offered_read;

// Tags are unique across the fleet: a random instance part and a sequence number.
std::string next_tag() {
    static uint64_t sequence = 0;
    return fleet_instance_tag() + "#" + std::to_string(++sequence);
}

int64_t pending_in_period_unlocked(const std::optional<std::string>& period) {
    return _fleet.pending_period == period ? _fleet.pending : 0;
}

// In fleet mode the usage file carries the requests sent while etcd was away: requests_used is
// the fleet's count as last known plus these, which wait to be added to it. Without fleet mode
// the file keeps the quota's members alone.
void write_usage_members_unlocked(JsonObjectText& out) {
    if (!fleet_enabled()) return;
    out.add_integer("fleet_pending", _fleet.pending);
    out.add_optional_text("fleet_pending_period", _fleet.pending_period);
}

// A member that can't be read is no count: they are then taken as none.
void load_usage_members_unlocked(const Json& file) {
    int64_t pending_count = 0;
    std::optional<std::string> pending_period;
    if (fleet_enabled()) {
        auto pending = file.find("fleet_pending");
        auto period = file.find("fleet_pending_period");
        if (pending != file.end() && pending->is_number_integer() && pending->get<int64_t>() > 0 &&
            period != file.end() && period->is_string()) {
            pending_count = pending->get<int64_t>();
            pending_period = period->get<std::string>();
        }
    }
    _fleet.pending = pending_count;
    _fleet.pending_period = std::move(pending_period);
}

const UsageFileMembers kUsageMembers{write_usage_members_unlocked, load_usage_members_unlocked};

// The fleet's count as read, plus this daemon's requests still to be added to it, made the local
// count. etcd's reads are linearizable, so the count read is the fleet's own; an operator who
// lowers it (or deletes the key) gives the fleet that many requests back.
void note_fleet_count_unlocked(const std::string& period, int64_t count) {
    maybe_roll_usage_period_unlocked();
    if (_quota.usage_period_start != period) return;
    set_requests_used_unlocked(saturating_add(count, pending_in_period_unlocked(period)));
}

}  // namespace

void note_etcd_up() {
    {
        std::lock_guard guard(_lock);
        _fleet.etcd_up = true;
        _fleet.last_error = nullptr;
    }
    log_recovery(etcd_failures);
}

void note_etcd_down(const std::string& error) {
    _fleet_metrics.etcd_errors.fetch_add(1, std::memory_order_relaxed);
    {
        std::lock_guard guard(_lock);
        _fleet.etcd_up = false;
        _fleet.last_error = scrubbed_error_text(error);
    }
    log_failure(etcd_failures, error);
}

namespace {

// Looks for a lost claim's write. Found: the request it was for went out offline, so one
// pending request is counted already.
bool resolve_claim() {
    if (!unresolved_claim) return true;
    Json range = {{"key", base64_encode(unresolved_claim->key)}};
    EtcdAnswer read = etcd_post("/v3/kv/range", range);
    if (!read.answered) {
        note_etcd_down(read.error);
        return false;
    }
    std::string error;
    std::optional<CounterValue> value =
        parse_counter_range(read.body, unresolved_claim->key, &error);
    if (!value) {
        note_etcd_down(error);
        return false;
    }
    if (std::find(value->recent.begin(), value->recent.end(), unresolved_claim->tag) !=
        value->recent.end()) {
        std::lock_guard guard(_lock);
        if (_fleet.pending > 0 &&
            fleet_counter_key(_fleet.pending_period.value_or("")) == unresolved_claim->key)
            --_fleet.pending;
    }
    unresolved_claim.reset();
    return true;
}

}  // namespace

std::string fleet_counter_key(const std::string& period_start) {
    return "/vornd/fleet/" + config.FLEET_NAME + "/quota/" + period_start;
}

bool offline_spend_allowed(int64_t known_count, int64_t pending, int64_t limit, int64_t allowance) {
    if (pending >= allowance) return false;
    if (limit <= 0) return true;
    return known_count + pending < limit;
}

void note_counter_range(const std::string& period, const Json& range) {
    std::string key = fleet_counter_key(period);
    std::string error;
    std::optional<CounterValue> value = parse_counter_range(range, key, &error);
    if (!value || (!value->fingerprint.empty() && value->fingerprint != fleet_fingerprint()))
        return;  // the claim's own read tells why, when it comes to one
    std::lock_guard guard(_lock);
    note_fleet_count_unlocked(period, value->count);
}

void offer_counter_read(const std::string& period, const Json& range) {
    note_counter_range(period, range);
    std::string key = fleet_counter_key(period);
    std::string error;
    std::optional<CounterValue> value = parse_counter_range(range, key, &error);
    if (value) offered_read = OfferedRead{key, std::move(*value)};
}

bool fleet_unsettled() {
    if (!fleet_enabled()) return false;
    if (unresolved_claim || unresolved_flush) return true;
    std::lock_guard guard(_lock);
    return _fleet.pending > 0;
}

bool fleet_sync() {
    if (!fleet_enabled()) return false;
    if (!resolve_claim()) return false;
    std::optional<std::string> period;
    int64_t pending = 0;
    {
        std::lock_guard guard(_lock);
        maybe_roll_usage_period_unlocked();
        pending = _fleet.pending;
        period = pending > 0 ? _fleet.pending_period : _quota.usage_period_start;
    }
    if (!period) return false;
    std::string key = fleet_counter_key(*period);
    if (pending <= 0) {
        // Nothing to add: only the fleet's count, which others may have moved on (a limit below
        // any count makes the add a plain read).
        CounterAdd read = add_to_counter(key, 0, true, -1, "", false);
        if (read.kind == CounterAdd::unreachable) {
            note_etcd_down(read.error);
            return false;
        }
        note_etcd_up();
        if (read.kind == CounterAdd::foreign) return false;
        std::lock_guard guard(_lock);
        int64_t before = _quota.requests_used;
        note_fleet_count_unlocked(*period, read.count);
        return _quota.requests_used != before;
    }

    bool retry = unresolved_flush && unresolved_flush->key == key;
    std::string tag = retry ? unresolved_flush->tag : next_tag();
    CounterAdd added = add_to_counter(key, pending, false, 0, tag, retry);
    if (added.kind != CounterAdd::added) {
        if (added.maybe_sent) {
            // Keeps the amount of the write that may have gone through, not a later one.
            if (!retry) unresolved_flush = Unresolved{key, tag, pending};
        }
        // Contention and a foreign counter are etcd answering: the pending requests wait.
        if (added.kind == CounterAdd::unreachable)
            note_etcd_down(added.error);
        else
            note_etcd_up();
        return false;
    }
    int64_t flushed = added.earlier && retry ? unresolved_flush->amount : pending;
    unresolved_flush.reset();
    note_etcd_up();
    {
        std::lock_guard guard(_lock);
        _fleet.pending = std::max<int64_t>(0, _fleet.pending - flushed);
        if (_fleet.pending == 0) _fleet.pending_period.reset();
        note_fleet_count_unlocked(*period, added.count);
    }
    log_event(LogLevel::info, "fleet: added " + std::to_string(flushed) +
                                  " request(s) sent while etcd was away to the fleet's count");
    return true;
}

FleetClaim fleet_claim_request() {
    // The claim reads the counter itself: only what is still to be settled goes first.
    if (fleet_unsettled()) fleet_sync();
    std::string period;
    int64_t limit = config.REQUESTS_LIMIT;
    {
        std::lock_guard guard(_lock);
        maybe_roll_usage_period_unlocked();
        period = _quota.usage_period_start.value_or(current_period_start_iso());
    }
    std::string key = fleet_counter_key(period);
    std::string tag = next_tag();
    std::optional<CounterValue> first_read;
    if (offered_read && offered_read->key == key) first_read = std::move(offered_read->value);
    offered_read.reset();
    CounterAdd claim = add_to_counter(key, 1, limit > 0, limit, tag, false, std::move(first_read));
    if (claim.kind == CounterAdd::added) {
        _fleet_metrics.claims.fetch_add(1, std::memory_order_relaxed);
        note_etcd_up();
        std::lock_guard guard(_lock);
        note_fleet_count_unlocked(period, claim.count);
        return FleetClaim::granted;
    }
    if (claim.kind == CounterAdd::at_limit) {
        note_etcd_up();
        std::lock_guard guard(_lock);
        note_fleet_count_unlocked(period, claim.count);
        return FleetClaim::exhausted;
    }
    if (claim.kind == CounterAdd::contended || claim.kind == CounterAdd::foreign) {
        // etcd answers: no outage, and no offline allowance spent. Every read looked for this
        // claim's tag, so a write of it that went through unheard was found; one that lands
        // later still would only count a request never sent, which errs on the safe side.
        note_etcd_up();
        return claim.kind == CounterAdd::contended ? FleetClaim::contended : FleetClaim::foreign;
    }

    note_etcd_down(claim.error);
    std::lock_guard guard(_lock);
    maybe_roll_usage_period_unlocked();
    if (_fleet.pending > 0 && _fleet.pending_period != period) {
        // Pending requests of an earlier month still wait to be added: none for this one
        // until they are (one pending month at a time).
        return FleetClaim::refused;
    }
    int64_t pending = _fleet.pending;
    int64_t known = _quota.requests_used - pending;
    if (!offline_spend_allowed(known, pending, limit, config.FLEET_OFFLINE_REQUESTS))
        return FleetClaim::refused;
    if (claim.maybe_sent) unresolved_claim = Unresolved{key, tag, 1};
    ++_fleet.pending;
    _fleet.pending_period = period;
    set_requests_used_unlocked(saturating_add(_quota.requests_used, 1));
    _fleet_metrics.offline_requests.fetch_add(1, std::memory_order_relaxed);
    return FleetClaim::granted_offline;
}

}  // namespace vornd
