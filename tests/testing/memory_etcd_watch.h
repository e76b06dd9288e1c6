// The in-memory etcd's watch streams (memory_etcd.h includes this): a stream is created, then
// sends the changes under the key's prefix from start_revision on, one message a change, until a
// break, stop(), the sink's refusal, or a silence longer than the stream's bound while stalled.
#pragma once

#include <chrono>

#include "tests/testing/memory_etcd.h"

namespace vornd::testing {

// The lock is held throughout except around sink and stop, so the test's thread can change keys or
// faults while the stream runs and the next loop sees it.
inline EtcdReply MemoryEtcd::stream(const std::string& endpoint, std::string_view path,
                                    const std::string& body, const std::string& token,
                                    double quiet_sec, const std::function<bool()>& stop,
                                    const EtcdPieceSink& sink) {
    std::unique_lock guard(lock);
    ++requests[std::string(path)];
    ++by_member[endpoint];
    EtcdReply end;
    if (!reachable(endpoint, &end)) return end;
    EtcdReply refused;
    // Each refusal is handed whole to the sink with its status. The body is then cleared because
    // the sink already has it; a later check's refusal replaces an earlier one.
    if (path != "/v3/watch") refused = refusal(404, "Not Found", 5);
    std::optional<Json> request = parse_json(body, &end.error);
    if (!request) refused = refusal(400, "invalid request", 3);
    if (refused.answered || !admitted(token, &refused)) {
        guard.unlock();
        sink(refused.body, refused.status);
        refused.body.clear();
        return refused;
    }
    end.status = 200;
    // Each piece as curl hands it on: false from the sink ends the answer, as a write error.
    auto send = [&](const std::string& piece) {
        guard.unlock();
        bool more = sink(piece, 200);
        guard.lock();
        if (!more) end.error = "Failure writing output to destination";
        return more;
    };
    auto message = [](const Json& result) { return json_text(Json{{"result", result}}) + "\n"; };
    const Json& create = request->at("create_request");
    std::string prefix = decoded(create.at("key"));
    int64_t from = std::stoll(create.at("start_revision").get<std::string>());
    // Any increase of breaks after this point, from this stream's start, ends it with a reset.
    int breaks_then = breaks;
    // With compacted at 5, a start_revision of 5 or lower is canceled with compact_revision 5. The
    // answer counts as complete only if the sink took that message.
    if (from <= compacted) {
        if (send(message(Json{{"header", header()},
                              {"created", true},
                              {"canceled", true},
                              {"compact_revision", std::to_string(compacted)}})))
            end.answered = true;  // etcd ends a canceled watch's answer
        return end;
    }
    if (!send(message(Json{{"header", header()}, {"created", true}}))) return end;
    // One below from, so the change at revision from itself is the first sent.
    int64_t sent = from - 1;
    double quiet_since = monotonic_now();
    for (;;) {
        if (breaks != breaks_then) {
            end.error = "Recv failure: Connection reset by peer";
            return end;
        }
        // Raw bytes go before injected messages, one piece per turn, and stalled does not hold
        // them back; each one restarts the silence count.
        if (!raw.empty() || !injected.empty()) {
            std::string piece = !raw.empty() ? raw.front() : json_text(injected.front()) + "\n";
            if (!raw.empty())
                raw.erase(raw.begin());
            else
                injected.erase(injected.begin());
            if (!send(piece)) return end;
            quiet_since = monotonic_now();
            continue;
        }
        if (!stalled) {
            // Searches from the front each turn for the first change after sent whose key starts
            // with prefix; an empty prefix matches every key.
            auto next = std::find_if(history.begin(), history.end(), [&](const Change& c) {
                return c.revision > sent && c.key.rfind(prefix, 0) == 0;
            });
            if (next != history.end()) {
                Change change = *next;
                sent = change.revision;
                Json event;
                // A put's event has no type member; a delete carries only the key and its revision
                // as mod_revision.
                if (change.kv) {
                    event = {{"kv", kv_json(change.key, *change.kv)}};
                } else {
                    event = {{"type", "DELETE"},
                             {"kv",
                              {{"key", base64_encode(change.key)},
                               {"mod_revision", std::to_string(change.revision)}}}};
                }
                if (!send(message(Json{{"header", header()}, {"events", Json::array({event})}})))
                    return end;
                quiet_since = monotonic_now();
                continue;
            }
        }
        // Silence is measured on monotonic_now, so a stalled stream ends only once that clock has
        // moved quiet_sec past the last piece.
        if (monotonic_now() - quiet_since > quiet_sec) {
            end.error = "Operation too slow";
            return end;
        }
        guard.unlock();
        bool stopping = stop();
        guard.lock();
        if (stopping) {
            end.error = "Callback aborted";
            return end;
        }
        // Wakes on a change notification or after 1 ms, then rechecks everything from the top.
        changed.wait_for(guard, std::chrono::milliseconds(1));
    }
}

}  // namespace vornd::testing
