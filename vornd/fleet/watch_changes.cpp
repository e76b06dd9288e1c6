// How the fleet's watch takes a change: a key's new value, from the read that catches the view
// up or from an event of the stream, and the messages of the stream that carry the events,
// checked like any answer of etcd. The stream itself is fleet_watch.cpp's.
#include <optional>
#include <string>

#include "vornd/fleet/watch.h"
#include "vornd/quota/quota.h"

namespace vornd {
namespace fleet_watch {

void apply_key(const std::string& key, const Json* kv) {
    // Wraps the one kv as a range answer of one entry, or as an empty object for a deletion, so
    // the parsers that read etcd's range answers read events too.
    Json range = kv ? Json{{"kvs", Json::array({*kv})}} : Json::object();
    if (key == fleet_key("reading")) {
        std::string error;
        // Parsed before watch.mutex is taken; a refused reading leaves reading empty and its error
        // set, and both are published under one lock.
        std::optional<SharedReading> reading = parse_shared_reading(range, key, &error);
        std::lock_guard guard(watch.mutex);
        watch.view.reading = std::move(reading);
        watch.view.reading_error = published_reading_error(std::move(error));
        publish_unlocked();
    } else if (key == fleet_key("fetch_turn")) {
        TurnSeen turn = turn_from_range(range);
        std::lock_guard guard(watch.mutex);
        watch.view.turn = turn;
        publish_unlocked();
    } else if (key.rfind(fleet_key("quota/"), 0) == 0) {
        // Only the counter of the current usage period is noted; counter keys of other periods are
        // ignored.
        std::optional<std::string> period;
        {
            // _lock is released before note_counter_range runs, so it is never held together with
            // watch.mutex here.
            std::lock_guard guard(_lock);
            period = _quota.usage_period_start;
        }
        if (period && key == fleet_counter_key(*period)) note_counter_range(*period, range);
    }
}

namespace {

// One event of a watch answer, checked like any answer of etcd.
bool apply_event(const Json& event, const std::string& prefix, StreamOutcome* outcome) {
    // A non-object event is treated like one without kv.
    auto kv = event.is_object() ? event.find("kv") : event.end();
    if (kv == event.end() || !kv->is_object() || !kv->contains("key") ||
        !(*kv)["key"].is_string()) {
        outcome->error = "a watch event without its key";
        return false;
    }
    // Keys come base64-encoded; a key outside the prefix, or a revision that is missing or not
    // above 0, ends the stream.
    std::optional<std::string> key = base64_decode((*kv)["key"].get<std::string>());
    std::optional<int64_t> revision = etcd_int(*kv, "mod_revision");
    if (!key || key->rfind(prefix, 0) != 0 || !revision || *revision <= 0) {
        outcome->error = "a watch event of another key or without a revision";
        return false;
    }
    std::string type = event.contains("type") && event["type"].is_string()
                           ? event["type"].get<std::string>()
                           : "PUT";  // the gateway leaves out the first kind
    {
        std::lock_guard guard(watch.mutex);
        // An equal revision passes, since events of one etcd transaction share their mod_revision;
        // only a step back is refused.
        if (*revision < watch.revision) {
            outcome->error = "a watch event older than the revision already seen";
            return false;
        }
        watch.revision = *revision;
    }
    // watch.mutex is released above because apply_key takes it itself.
    apply_key(*key, type == "DELETE" ? nullptr : &*kv);
    return true;
}

}  // namespace

bool on_message(const Json& message, StreamOutcome* outcome) {
    if (auto error = message.find("error"); error != message.end()) {
        std::string text = json_text(*error);
        // The error text is cut to its first 200 characters.
        outcome->error = "etcd: " + text.substr(0, 200);
        return false;
    }
    auto result = message.find("result");
    if (result == message.end() || !result->is_object()) {
        outcome->error = "a watch message without its result";
        return false;
    }
    auto flag = [&](const char* name) {
        auto it = result->find(name);
        return it != result->end() && it->is_boolean() && it->get<bool>();
    };
    // A cancel naming a compact revision is not an error: the caller catches up with a read. Any
    // other cancel ends the stream with its reason.
    if (flag("canceled")) {
        std::optional<int64_t> compacted = etcd_int(*result, "compact_revision");
        if (compacted && *compacted > 0) {
            outcome->compacted = true;
            return false;
        }
        auto reason = result->find("cancel_reason");
        outcome->error =
            "etcd canceled the watch" + (reason != result->end() && reason->is_string()
                                             ? ": " + reason->get<std::string>().substr(0, 200)
                                             : std::string());
        return false;
    }
    if (flag("created")) {
        outcome->created = true;
        // The view follows the stream again from the creation message on.
        set_synced(true);
        log_recovery(watch_failures);
    }
    // outcome lasts across the messages of one stream, so created stays true after the first; a
    // stream that begins with anything else is refused.
    if (!outcome->created) {
        outcome->error = "watch events before the watch was made";
        return false;
    }
    if (auto events = result->find("events"); events != result->end()) {
        if (!events->is_array()) {
            outcome->error = "watch events that are not a list";
            return false;
        }
        std::string prefix = watched_prefix();
        // Stops at the first bad event; the events before it in the message are already applied.
        for (const Json& event : *events)
            if (!apply_event(event, prefix, outcome)) return false;
    }
    // A progress note moves the revision on: a stream made again starts after it.
    if (auto header = result->find("header"); header != result->end() && header->is_object()) {
        std::optional<int64_t> revision = etcd_int(*header, "revision");
        std::lock_guard guard(watch.mutex);
        // The revision only moves forward, e.g. a header at 40 leaves a watch at 42 as it is.
        if (revision && *revision > watch.revision) watch.revision = *revision;
    }
    std::lock_guard guard(watch.mutex);
    // A stop request or a suspect view ends the stream even after a good message.
    return !watch.suspect && !watch.stop;
}

}  // namespace fleet_watch
}  // namespace vornd
