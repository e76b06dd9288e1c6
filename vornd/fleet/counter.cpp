// The fleet's counter in etcd: its JSON value, and adding to it with a compare-and-swap
// transaction.
#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <random>

#include "vornd/fleet/detail.h"

namespace vornd {

std::optional<int64_t> etcd_int(const Json& object, const char* name) {
    auto it = object.find(name);
    if (it == object.end()) return int64_t{0};
    if (it->is_number_integer()) return it->get<int64_t>();
    if (!it->is_string()) return std::nullopt;
    const std::string& text = it->get_ref<const std::string&>();
    int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<CounterValue> parse_counter_range(const Json& body, const std::string& key,
                                                std::string* error) {
    CounterValue out;
    auto kvs = body.find("kvs");
    if (kvs == body.end()) return out;  // the gateway leaves out an empty list
    if (!kvs->is_array() || kvs->size() > 1) {
        *error = "range answer: kvs is not a list of at most one key";
        return std::nullopt;
    }
    if (kvs->empty()) return out;
    const Json& kv = kvs->front();
    if (!kv.is_object() || !kv.contains("key") || !kv["key"].is_string()) {
        *error = "range answer: a key without its name";
        return std::nullopt;
    }
    if (base64_decode(kv["key"].get<std::string>()) != key) {
        *error = "range answer: another key than the one asked for";
        return std::nullopt;
    }
    std::optional<int64_t> revision = etcd_int(kv, "mod_revision");
    if (!revision || *revision <= 0) {
        *error = "range answer: no usable mod_revision";
        return std::nullopt;
    }
    std::optional<std::string> value;
    if (auto it = kv.find("value"); it == kv.end()) {
        value = "";
    } else if (it->is_string()) {
        value = base64_decode(it->get<std::string>());
    }
    if (!value) {
        *error = "range answer: the value is not base64";
        return std::nullopt;
    }
    std::optional<Json> parsed = parse_json(*value, error);
    if (!parsed) {
        *error = "counter value: " + *error;
        return std::nullopt;
    }
    auto count = parsed->is_object() ? parsed->find("count") : parsed->end();
    if (!parsed->is_object() || count == parsed->end() || !count->is_number_integer() ||
        count->get<int64_t>() < 0 || count->get<int64_t>() > kMaxCounterCount ||
        (count->is_number_unsigned() &&
         count->get<uint64_t>() > static_cast<uint64_t>(kMaxCounterCount))) {
        *error = "counter value holds no count between 0 and " + std::to_string(kMaxCounterCount);
        return std::nullopt;
    }
    out.exists = true;
    out.mod_revision = *revision;
    out.count = count->get<int64_t>();
    if (auto recent = parsed->find("recent"); recent != parsed->end() && recent->is_array()) {
        for (const Json& tag : *recent) {
            if (tag.is_string() && out.recent.size() < kRecentTags)
                out.recent.push_back(tag.get<std::string>());
        }
    }
    if (auto print = parsed->find("fingerprint"); print != parsed->end() && print->is_string())
        out.fingerprint = print->get<std::string>().substr(0, 128);
    return out;
}

std::string counter_value_text(int64_t count, const CounterValue& read, const std::string& tag) {
    Json recent = Json::array();
    size_t keep = read.recent.size() >= kRecentTags ? kRecentTags - 1 : read.recent.size();
    for (size_t i = read.recent.size() - keep; i < read.recent.size(); ++i)
        recent.push_back(read.recent[i]);
    recent.push_back(tag);
    JsonObjectText out;
    out.add_integer("count", count);
    out.add_value("recent", recent);
    out.add_text("fingerprint", fleet_fingerprint());
    return out.finish();
}

Json counter_txn(const std::string& key, const CounterValue& read, int64_t new_count,
                 const std::string& tag) {
    Json compare = {{"key", base64_encode(key)}, {"result", "EQUAL"}};
    if (read.exists) {
        compare["target"] = "MOD";
        compare["mod_revision"] = std::to_string(read.mod_revision);
    } else {
        compare["target"] = "CREATE";
        compare["create_revision"] = "0";
    }
    Json put = {{"key", base64_encode(key)},
                {"value", base64_encode(counter_value_text(new_count, read, tag))}};
    return Json{{"compare", Json::array({compare})},
                {"success", Json::array({Json{{"request_put", put}}})}};
}

int64_t saturating_add(int64_t a, int64_t b) {
    int64_t sum = 0;
    if (!__builtin_add_overflow(a, b, &sum)) return sum;
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

namespace {

bool holds_tag(const CounterValue& value, const std::string& tag) {
    for (const std::string& seen : value.recent)
        if (seen == tag) return true;
    return false;
}

// A pause after a conflict: random within [pause, 2 pause), so that daemons that collided
// spread out, on the clock seam; a shutdown ends it at once.
void pause_after_conflict(double pause) {
    static std::mutex mutex;
    static std::condition_variable never;
    static std::minstd_rand random{std::random_device{}()};
    std::unique_lock lock(mutex);
    double spread = std::uniform_real_distribution<double>(pause, 2 * pause)(random);
    timed_wait(never, lock, spread, [] { return _shutdown.load(); });
}

}  // namespace

CounterAdd add_to_counter(const std::string& key, int64_t amount, bool check_limit, int64_t limit,
                          const std::string& tag, bool maybe_sent,
                          std::optional<CounterValue> first_read) {
    CounterAdd out;
    out.maybe_sent = maybe_sent;
    bool sent_here = false;  // a write of this call was posted
    Json range = {{"key", base64_encode(key)}};
    double give_up = monotonic_now() + kCounterContentionSec;
    double pause = kConflictPauseMinSec;
    // A read made along with another exchange stands in for the first one, where it can only
    // lead to a write: a count at the limit, or a tag that may be there, is read again.
    if (first_read &&
        (maybe_sent || (check_limit && first_read->count > saturating_add(limit, -amount))))
        first_read.reset();
    for (;;) {
        std::string error;
        std::optional<CounterValue> value = std::move(first_read);
        first_read.reset();
        if (!value) {
            EtcdAnswer read = etcd_post("/v3/kv/range", range);
            if (!read.answered) {
                out.kind = CounterAdd::unreachable;
                out.error = read.error;
                return out;
            }
            value = parse_counter_range(read.body, key, &error);
        }
        if (!value) {
            // A value no daemon wrote: keep away from it rather than overwrite it.
            out.kind = CounterAdd::unreachable;
            out.error = error;
            return out;
        }
        if (!value->fingerprint.empty() && value->fingerprint != fleet_fingerprint()) {
            note_foreign_fingerprint(value->fingerprint);
            out.kind = CounterAdd::foreign;
            out.error = "the fleet's counter is another upstream's or key's (fingerprint " +
                        value->fingerprint + ")";
            return out;
        }
        // The tag is this call's (or a lost earlier call's): found, the write went through,
        // whichever endpoint took it and whatever answer came back.
        if (!tag.empty() && holds_tag(*value, tag)) {
            out.kind = CounterAdd::added;
            out.count = value->count;
            out.earlier = !sent_here;
            return out;
        }
        if (check_limit && value->count > saturating_add(limit, -amount)) {
            out.kind = CounterAdd::at_limit;
            out.count = value->count;
            return out;
        }
        int64_t next = saturating_add(value->count, amount);
        EtcdAnswer txn = etcd_post("/v3/kv/txn", counter_txn(key, *value, next, tag));
        // From here the write may go through without this call hearing of it: an endpoint that
        // failed before the one that answered may still have passed it on.
        out.maybe_sent = true;
        sent_here = true;
        if (!txn.answered) continue;  // the next read tells
        auto succeeded = txn.body.find("succeeded");
        if (succeeded != txn.body.end() && succeeded->is_boolean() && succeeded->get<bool>()) {
            out.kind = CounterAdd::added;
            out.count = next;
            return out;
        }
        // Another daemon wrote first (the gateway leaves out "succeeded": false): etcd answers,
        // so this is no outage. Read again after a pause that grows, spread at random.
        _fleet_metrics.conflicts.fetch_add(1, std::memory_order_relaxed);
        if (_shutdown.load() || monotonic_now() + pause > give_up) {
            out.kind = CounterAdd::contended;
            out.error = "the fleet's counter kept changing for " +
                        std::to_string(static_cast<int>(kCounterContentionSec)) + " s";
            return out;
        }
        pause_after_conflict(pause);
        pause = std::min(pause * 2, kConflictPauseMaxSec);
    }
}

}  // namespace vornd
