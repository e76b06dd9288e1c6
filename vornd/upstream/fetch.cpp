// One fetch attempt: count the request, ask the upstream, fold the reading into the model.
#include <exception>
#include <string>

#include "vornd/fleet/fleet.h"
#include "vornd/quota/quota.h"
#include "vornd/timekeeping/timekeeping.h"
#include "vornd/upstream/detail.h"
#include "vornd/upstream/upstream.h"

namespace vornd {
namespace {

// Set only by tests, before the refresher runs.
UpstreamExchange scripted_exchange;

bool fail_attempt(std::string text) {
    log_upstream_failure(text);
    {
        std::lock_guard guard(_lock);
        record_failure_unlocked(std::move(text));
    }
    save_usage();
    return false;
}

// Claims the request from the fleet's counter. False when nothing may be sent: the fleet's
// quota is used up (the grade says so; last_error stays), or etcd is away and the offline
// allowance is spent.
bool claim_from_fleet() {
    FleetClaim claim = fleet_claim_request();
    std::lock_guard guard(_lock);
    switch (claim) {
        case FleetClaim::granted:
        case FleetClaim::granted_offline:
            propose_backoff_unlocked(config.HOLDOVER_RETRY_SEC);
            return true;
        case FleetClaim::exhausted:
            return false;
        case FleetClaim::refused:
            record_failure_unlocked(
                "fleet_error: etcd can't be reached and the offline allowance is spent");
            return false;
        case FleetClaim::contended:
            record_failure_unlocked("fleet_error: the fleet's counter kept changing");
            return false;
        case FleetClaim::foreign:
            record_failure_unlocked(
                "fleet_error: the fleet's counter is another upstream's or key's");
            return false;
    }
    return false;
}

bool attempt() {
    if (!api_key_present()) {
        // Nothing is counted, written or sent without a key.
        std::lock_guard guard(_lock);
        record_failure_unlocked("missing_api_key");
        return false;
    }
    // In a fleet, a reading another daemon fetched moments ago does instead of a request.
    if (fleet_shares_readings() && use_shared_reading() != SharedStep::fetch) return true;
    if (fleet_enabled()) {
        if (!claim_from_fleet()) return false;
    } else {
        std::lock_guard guard(_lock);
        mark_request_used_unlocked();  // rolls the period first
        propose_backoff_unlocked(config.HOLDOVER_RETRY_SEC);
    }
    // The count reaches the usage file before the request goes out.
    save_usage();

    double sent_mono = monotonic_now();
    UpstreamAnswer answer = scripted_exchange
                                ? scripted_exchange()
                                : upstream_get(config.API_URL, *config.API_KEY, config.HTTP_TIMEOUT,
                                               configured_trust_anchors());
    double took = monotonic_now() - sent_mono;
    if (!answer.answered) {
        count_upstream_request(UpstreamOutcome::request_error, took);
        return fail_attempt("req_error: " + answer.error);
    }
    if (answer.status != 200) {
        count_upstream_request(UpstreamOutcome::http_error, took);
        return fail_attempt("http_" + std::to_string(answer.status));
    }

    std::string error;
    std::optional<Json> reading = parse_json(answer.body, &error);
    if (!reading) {
        count_upstream_request(UpstreamOutcome::bad_reading, took);
        return fail_attempt("req_error: " + error);
    }
    // A reading is kept whole in the cache file and served whole by /now: one that echoes the
    // key, as sent or once its escapes are read, would show it to every local client.
    const Secrets key_only{"", config.API_KEY, std::nullopt};
    std::string decoded = json_text(*reading);
    if (without_secrets(answer.body, key_only) != answer.body ||
        without_secrets(decoded, key_only) != decoded) {
        count_upstream_request(UpstreamOutcome::bad_reading, took);
        return fail_attempt("req_error: the reading holds the API key");
    }

    double t = monotonic_now();
    // Without the client's own timings, the request went out when the attempt asked for it.
    ExchangeTiming timing{t, answer.sent_mono.value_or(sent_mono), answer.first_byte_mono};
    int64_t received_wall = wall_now_micros();
    Install install;
    {
        std::lock_guard guard(_lock);
        install = install_and_record_unlocked(*reading, timing, t, ReadingOrigin::upstream, &error);
        if (!install.installed) {
            // A reading held for confirmation is no fault of the exchange: its own word.
            error = (install.report.held ? kHeldReadingPrefix : "req_error: ") + error;
            record_failure_unlocked(error);
        }
    }
    bool installed = install.installed;
    count_upstream_request(installed ? UpstreamOutcome::ok : UpstreamOutcome::bad_reading, took);
    if (!installed) {
        log_upstream_failure(error);
        save_usage();
        return false;
    }
    log_upstream_recovery();
    if (install.report.stepped_sec) log_forward_step(*install.report.stepped_sec);
    log_installed_reading(install.correction, install.pending, install.slew);
    if (fleet_shares_readings()) {
        // The reading holds where the model placed it: at the exchange's midpoint when
        // compensating for the delay, else at its arrival.
        double holds = t;
        if (config.DELAY_COMPENSATION && timing.first_byte)
            holds = (timing.sent + *timing.first_byte) / 2;
        int64_t holds_wall = received_wall - static_cast<int64_t>((t - holds) * 1e6);
        share_fetched_reading(*reading, holds_wall, timing.received - timing.sent);
    }
    save_cache();
    save_usage();
    return true;
}

}  // namespace

void set_upstream_exchange(UpstreamExchange exchange) {
    scripted_exchange = std::move(exchange);
}

bool fetch_once() {
    // Nothing that goes wrong in an attempt may reach the refresher loop.
    try {
        bool ok = attempt();
        // A failed fetch lets the fleet's next daemon try at once.
        if (!ok && fleet_shares_readings()) give_back_fetch_turn();
        return ok;
    } catch (const std::exception& e) {
        try {
            return fail_attempt(std::string("req_error: ") + e.what());
        } catch (...) {
            return false;
        }
    } catch (...) {
        try {
            return fail_attempt("req_error: unexpected failure");
        } catch (...) {
            return false;
        }
    }
}

}  // namespace vornd
