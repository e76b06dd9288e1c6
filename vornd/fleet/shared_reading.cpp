// Shared readings: the daemon that fetched publishes its reading in etcd, under a lease, and the
// others install it instead of fetching while it is younger than their poll interval. A short
// "turn" key, created only while absent, decides which daemon fetches.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>

#include "vornd/fleet/detail.h"
#include "vornd/quota/quota.h"

namespace vornd {
namespace {

std::string fleet_key(const char* leaf) {
    return "/vornd/fleet/" + config.FLEET_NAME + "/" + leaf;
}

// This daemon's one lease, granted once and kept alive when used, so that taking the turn costs
// no grant. Only the refresher touches it.
struct KeptLease {
    int64_t id = 0;
    double ttl = 0.0;
    double renewed_mono = 0.0;
};
KeptLease kept_lease;

// A lease that lives at least hold_sec from now, and at most twice that after this daemon
// stops renewing it (it died holding the turn); 0 on failure.
int64_t lease_for(double hold_sec, std::string* error) {
    double hold = std::clamp(hold_sec, 1.0, 43200.0);
    double now = monotonic_now();
    if (kept_lease.id != 0 && kept_lease.ttl >= 2 * hold &&
        now - kept_lease.renewed_mono <= kept_lease.ttl - hold)
        return kept_lease.id;
    if (kept_lease.id != 0 && kept_lease.ttl >= 2 * hold) {
        EtcdAnswer answer =
            etcd_post("/v3/lease/keepalive", Json{{"ID", std::to_string(kept_lease.id)}});
        if (!answer.answered) {
            *error = answer.error;
            return 0;
        }
        // The gateway wraps the stream's one answer in "result"; a TTL of 0 (left out): expired.
        const Json& result = answer.body.contains("result") && answer.body["result"].is_object()
                                 ? answer.body["result"]
                                 : answer.body;
        std::optional<int64_t> ttl = etcd_int(result, "TTL");
        if (ttl && *ttl > 0) {
            kept_lease.renewed_mono = now;
            return kept_lease.id;
        }
    }
    int64_t seconds = static_cast<int64_t>(std::ceil(2 * hold));
    EtcdAnswer answer = etcd_post("/v3/lease/grant", Json{{"TTL", std::to_string(seconds)}});
    if (!answer.answered) {
        *error = answer.error;
        return 0;
    }
    std::optional<int64_t> id = etcd_int(answer.body, "ID");
    if (!id || *id == 0) {
        *error = "lease answer holds no ID";
        return 0;
    }
    std::optional<int64_t> granted = etcd_int(answer.body, "TTL");
    kept_lease = KeptLease{*id, static_cast<double>(granted.value_or(seconds)), now};
    return *id;
}

// The range answer inside a txn's response number index; null when it is not there.
const Json* txn_range(const Json& body, size_t index) {
    auto responses = body.find("responses");
    if (responses == body.end() || !responses->is_array() || responses->size() <= index)
        return nullptr;
    const Json& response = (*responses)[index];
    if (!response.is_object()) return nullptr;
    auto range = response.find("response_range");
    return range != response.end() && range->is_object() ? &*range : nullptr;
}

Json turn_key() {
    return Json{{"key", base64_encode(fleet_key("fetch_turn"))}};
}

// Holds while the turn key is this daemon's: another's is never taken away.
Json turn_is_mine() {
    return Json{{"key", base64_encode(fleet_key("fetch_turn"))},
                {"result", "EQUAL"},
                {"target", "VALUE"},
                {"value", base64_encode(fleet_instance_tag())}};
}

}  // namespace

std::string fleet_instance_tag() {
    static const std::string instance = [] {
        std::random_device random;
        char text[24];
        std::snprintf(text, sizeof text, "%08x%08x", random(), random());
        return std::string(text);
    }();
    return instance;
}

std::optional<SharedReading> parse_shared_reading(const Json& body, const std::string& key,
                                                  std::string* error) {
    auto kvs = body.find("kvs");
    if (kvs == body.end() || (kvs->is_array() && kvs->empty())) {
        *error = "";
        return std::nullopt;  // none published
    }
    if (!kvs->is_array() || kvs->size() != 1 || !kvs->front().is_object()) {
        *error = "shared reading: kvs is not a list of one key";
        return std::nullopt;
    }
    const Json& kv = kvs->front();
    auto name = kv.find("key");
    auto value = kv.find("value");
    if (name == kv.end() || !name->is_string() || base64_decode(name->get<std::string>()) != key) {
        *error = "shared reading: another key than the one asked for";
        return std::nullopt;
    }
    std::optional<std::string> text;
    if (value != kv.end() && value->is_string()) text = base64_decode(value->get<std::string>());
    if (!text) {
        *error = "shared reading: the value is not base64";
        return std::nullopt;
    }
    std::optional<Json> parsed = parse_json(*text, error);
    if (!parsed) {
        *error = "shared reading: " + *error;
        return std::nullopt;
    }
    SharedReading out;
    if (!parsed->is_object()) {
        *error = "shared reading is not a JSON object";
        return std::nullopt;
    }
    auto reading = parsed->find("reading");
    auto wall = parsed->find("wall_micros");
    auto trip = parsed->find("round_trip_sec");
    auto by = parsed->find("by");
    if (reading == parsed->end() || !reading->is_object() || wall == parsed->end() ||
        !wall->is_number_integer() || by == parsed->end() || !by->is_string()) {
        *error = "shared reading lacks its reading, wall_micros or by";
        return std::nullopt;
    }
    out.reading = *reading;
    out.wall_micros = wall->get<int64_t>();
    out.round_trip_sec = trip != parsed->end() && trip->is_number() ? trip->get<double>() : 0.0;
    out.by = by->get<std::string>();
    if (auto print = parsed->find("fingerprint"); print != parsed->end() && print->is_string())
        out.fingerprint = print->get<std::string>().substr(0, 128);
    if (out.fingerprint != fleet_fingerprint()) {
        if (!out.fingerprint.empty()) note_foreign_fingerprint(out.fingerprint);
        *error = "shared reading of another upstream or key refused (fingerprint " +
                 (out.fingerprint.empty() ? std::string("none") : out.fingerprint) + ")";
        return std::nullopt;
    }
    return out;
}

std::string shared_reading_text(const Json& reading, int64_t wall_micros, double round_trip_sec,
                                const std::string& by) {
    JsonObjectText out;
    out.add_value("reading", reading);
    out.add_integer("wall_micros", wall_micros);
    out.add_double("round_trip_sec", round_trip_sec);
    out.add_text("by", by);
    out.add_text("fingerprint", fleet_fingerprint());
    return out.finish();
}

std::optional<SharedReading> read_shared_reading(std::string* error, bool* turn_taken) {
    // The reading and the turn in one exchange: a txn without conditions runs both ranges.
    // The reading, the turn and the month's count in one exchange: a txn without conditions
    // runs all three ranges.
    std::string key = fleet_key("reading");
    std::optional<std::string> period;
    {
        std::lock_guard guard(_lock);
        maybe_roll_usage_period_unlocked();
        period = _state.usage_period_start;
    }
    Json ranges = Json::array({Json{{"request_range", {{"key", base64_encode(key)}}}},
                               Json{{"request_range", turn_key()}}});
    if (period)
        ranges.push_back(
            Json{{"request_range", {{"key", base64_encode(fleet_counter_key(*period))}}}});
    EtcdAnswer answer = etcd_post("/v3/kv/txn", Json{{"success", ranges}});
    // A cycle that installs the reading may talk to etcd only here: it tells whether etcd answers.
    if (!answer.answered) {
        note_etcd_down(answer.error);
        *error = answer.error;
        return std::nullopt;
    }
    note_etcd_up();
    const Json* reading = txn_range(answer.body, 0);
    const Json* turn = txn_range(answer.body, 1);
    if (!reading || !turn) {
        *error = "etcd's answer to a txn holds no ranges";
        return std::nullopt;
    }
    if (turn_taken) {
        auto kvs = turn->find("kvs");
        *turn_taken = kvs != turn->end() && kvs->is_array() && !kvs->empty();
    }
    if (const Json* counter = period ? txn_range(answer.body, 2) : nullptr)
        note_counter_range(*period, *counter);
    return parse_shared_reading(*reading, key, error);
}

FetchTurn take_fetch_turn(double hold_sec, std::string* error,
                          std::optional<SharedReading>* published, std::string* published_error) {
    int64_t lease = lease_for(hold_sec, error);
    if (lease == 0) return FetchTurn::unknown;
    std::string key = base64_encode(fleet_key("fetch_turn"));
    Json compare = {
        {"key", key}, {"result", "EQUAL"}, {"target", "CREATE"}, {"create_revision", "0"}};
    Json put = {{"key", key},
                {"value", base64_encode(fleet_instance_tag())},
                {"lease", std::to_string(lease)}};
    // Won, the same exchange reads the reading: one published since the look saves the fetch.
    std::string reading_key = fleet_key("reading");
    Json range = {{"request_range", {{"key", base64_encode(reading_key)}}}};
    Json txn = {{"compare", Json::array({compare})},
                {"success", Json::array({Json{{"request_put", put}}, range})}};
    EtcdAnswer answer = etcd_post("/v3/kv/txn", txn);
    if (!answer.answered) {
        *error = answer.error;
        return FetchTurn::unknown;
    }
    auto succeeded = answer.body.find("succeeded");
    bool won = succeeded != answer.body.end() && succeeded->is_boolean() && succeeded->get<bool>();
    if (!won) return FetchTurn::taken;
    if (const Json* reading = txn_range(answer.body, 1))
        *published = parse_shared_reading(*reading, reading_key, published_error);
    else
        *published_error = "shared reading: etcd's answer holds no range";
    return FetchTurn::mine;
}

bool publish_reading(const Json& reading, int64_t wall_micros, double round_trip_sec,
                     std::string* error) {
    std::string text =
        shared_reading_text(reading, wall_micros, round_trip_sec, fleet_instance_tag());
    if (text.size() > kMaxSharedReadingBytes) {
        *error = "reading too large to share";
        return false;
    }
    // No lease: a reader takes it only while younger than its poll interval, so an old one
    // left behind is harmless, and each publish costs one exchange.
    // The reading goes in and the turn comes free in one transaction.
    Json put = {{"key", base64_encode(fleet_key("reading"))}, {"value", base64_encode(text)}};
    Json txn = {{"compare", Json::array({turn_is_mine()})},
                {"success", Json::array({Json{{"request_put", put}},
                                         Json{{"request_delete_range", turn_key()}}})},
                {"failure", Json::array({Json{{"request_put", put}}})}};
    EtcdAnswer answer = etcd_post("/v3/kv/txn", txn);
    if (!answer.answered) {
        *error = answer.error;
        return false;
    }
    return true;
}

void release_fetch_turn() {
    Json txn = {{"compare", Json::array({turn_is_mine()})},
                {"success", Json::array({Json{{"request_delete_range", turn_key()}}})}};
    etcd_post("/v3/kv/txn", txn);
}

}  // namespace vornd
