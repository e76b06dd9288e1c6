// An etcd of one process's memory behind the fleet's exchange seams: keys with their create and
// mod revisions, leases that run out on the clock seam, range, txn (compares on MOD, CREATE
// and VALUE; put, delete and range as operations), lease grant and keep-alive, and watch
// streams on a prefix from a revision (replayed from its history, canceled below what was
// compacted), answered the way the v3 JSON gateway answers (int64s as texts, empty members left
// out). Tests set faults on it: an etcd that is away, answers lost after the write, other
// daemons' writes landing just before this one's, streams broken, stalled or sent a message.
// Safe to use from the watch's thread and the test's at once: every member goes through lock.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "vornd/fleet/detail.h"
#include "vornd/frame/detail.h"

namespace vornd::testing {

// Moves the fake clocks on while it lives, 10 ms a real millisecond, and makes timed waits wait
// on them, so that the pauses between tries pass on simulated time.
struct ClockTicker {
    ClockTicker() {
        set_wait_driver([](Event&, double deadline_mono) {
            while (monotonic_now() < deadline_mono)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
        thread = std::thread([this] {
            while (!stop.load()) {
                advance_fake_clock(0.01);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    ~ClockTicker() {
        stop.store(true);
        thread.join();
        set_wait_driver(nullptr);
    }
    std::atomic<bool> stop{false};
    std::thread thread;
};

struct MemoryEtcd {
    struct Kv {
        std::string value;
        int64_t create_revision = 0;
        int64_t mod_revision = 0;
        int64_t lease = 0;
    };
    struct Lease {
        int64_t ttl = 0;
        double expires_mono = 0;
    };

    // One change, as a watch reports it.
    struct Change {
        int64_t revision = 0;
        std::string key;
        std::optional<Kv> kv;  // none: deleted
    };

    std::recursive_mutex lock;
    std::condition_variable_any changed;
    std::map<std::string, Kv> keys;
    std::vector<Change> history;
    int64_t compacted = 0;  // changes up to this revision are gone from history
    std::map<int64_t, Lease> leases;
    int64_t revision = 1;
    int64_t next_lease = 100;

    // Faults.
    bool away = false;           // nothing answers, nothing is applied
    int lose_answers = 0;        // this many next exchanges are applied, their answers lost
    int breaks = 0;              // moves on to end every open stream with an error
    bool stalled = false;        // open streams send nothing while set
    std::vector<Json> injected;  // messages the open stream sends next, as they are
    std::function<void(MemoryEtcd&, const Json& txn)> before_txn;  // another daemon's move

    // What was asked, by path ("/v3/kv/range", ...).
    std::map<std::string, int> requests;
    int total_requests() const {
        int total = 0;
        for (const auto& [path, count] : requests) total += count;
        return total;
    }

    MemoryEtcd() {
        set_etcd_exchange(
            [this](std::string_view path, const Json& request) { return exchange(path, request); });
        set_etcd_stream_exchange(
            [this](std::string_view path, const Json& request, const std::function<bool()>& stop,
                   const EtcdMessageSink& sink) { return stream(path, request, stop, sink); });
    }
    ~MemoryEtcd() {
        set_etcd_exchange(nullptr);
        set_etcd_stream_exchange(nullptr);
    }
    MemoryEtcd(const MemoryEtcd&) = delete;
    MemoryEtcd& operator=(const MemoryEtcd&) = delete;

    void put(const std::string& key, const std::string& value, int64_t lease = 0) {
        std::lock_guard guard(lock);
        Kv& kv = keys[key];
        ++revision;
        if (kv.create_revision == 0) kv.create_revision = revision;
        kv.mod_revision = revision;
        kv.value = value;
        kv.lease = lease;
        history.push_back(Change{revision, key, kv});
        changed.notify_all();
    }
    void erase(const std::string& key) {
        std::lock_guard guard(lock);
        if (keys.erase(key) == 0) return;
        history.push_back(Change{++revision, key, std::nullopt});
        changed.notify_all();
    }
    bool has(const std::string& key) {
        std::lock_guard guard(lock);
        return keys.count(key) > 0;
    }
    int count(const std::string& path) {
        std::lock_guard guard(lock);
        return requests[path];
    }
    void compact() {
        std::lock_guard guard(lock);
        compacted = revision;
        history.clear();
    }
    // Runs change on the members under the lock, and wakes the streams.
    void with_lock(const std::function<void(MemoryEtcd&)>& change) {
        std::lock_guard guard(lock);
        change(*this);
        changed.notify_all();
    }

    EtcdAnswer exchange(std::string_view path, const Json& request) {
        std::lock_guard guard(lock);
        ++requests[std::string(path)];
        EtcdAnswer answer;
        if (away) {
            answer.error = "memory etcd: away";
            return answer;
        }
        expire_leases();
        if (path == "/v3/kv/range") {
            answer.body = range(request);
        } else if (path == "/v3/kv/txn") {
            if (before_txn) before_txn(*this, request);
            answer.body = txn(request);
        } else if (path == "/v3/lease/grant") {
            int64_t id = next_lease++;
            int64_t ttl = std::stoll(request.at("TTL").get<std::string>());
            leases[id] = Lease{ttl, monotonic_now() + ttl};
            answer.body = Json{{"ID", std::to_string(id)}, {"TTL", std::to_string(ttl)}};
        } else if (path == "/v3/lease/keepalive") {
            int64_t id = std::stoll(request.at("ID").get<std::string>());
            Json result = {{"ID", std::to_string(id)}};
            if (auto it = leases.find(id); it != leases.end()) {
                it->second.expires_mono = monotonic_now() + it->second.ttl;
                result["TTL"] = std::to_string(it->second.ttl);
            }
            answer.body = Json{{"result", result}};
        } else {
            answer.error = "memory etcd: no such path";
            return answer;
        }
        if (lose_answers > 0) {
            --lose_answers;
            answer.body = Json();
            answer.error = "memory etcd: answer lost";
            return answer;
        }
        answer.answered = true;
        return answer;
    }

  private:
    static std::string decoded(const Json& member) {
        return base64_decode(member.get<std::string>()).value_or("");
    }

    void expire_leases() {
        for (auto it = leases.begin(); it != leases.end();) {
            if (it->second.expires_mono > monotonic_now()) {
                ++it;
                continue;
            }
            for (auto kv = keys.begin(); kv != keys.end();) {
                if (kv->second.lease != it->first) {
                    ++kv;
                    continue;
                }
                history.push_back(Change{++revision, kv->first, std::nullopt});
                kv = keys.erase(kv);
            }
            it = leases.erase(it);
        }
    }

    Json header() const { return Json{{"revision", std::to_string(revision)}}; }

    Json range(const Json& request) const {
        Json out = {{"header", header()}};
        auto it = keys.find(decoded(request.at("key")));
        if (it == keys.end()) return out;
        out["kvs"] =
            Json::array({Json{{"key", request.at("key")},
                              {"create_revision", std::to_string(it->second.create_revision)},
                              {"mod_revision", std::to_string(it->second.mod_revision)},
                              {"value", base64_encode(it->second.value)}}});
        out["count"] = "1";
        return out;
    }

    bool holds(const Json& compare) const {
        auto it = keys.find(decoded(compare.at("key")));
        const std::string target = compare.at("target");
        if (target == "CREATE")
            return (it == keys.end() ? 0 : it->second.create_revision) ==
                   std::stoll(compare.at("create_revision").get<std::string>());
        if (target == "MOD")
            return it != keys.end() &&
                   it->second.mod_revision ==
                       std::stoll(compare.at("mod_revision").get<std::string>());
        if (target == "VALUE")
            return it != keys.end() && it->second.value == decoded(compare.at("value"));
        return false;
    }

    Json txn(const Json& request) {
        bool ok = true;
        if (auto compares = request.find("compare"); compares != request.end())
            for (const Json& compare : *compares) ok = ok && holds(compare);
        Json responses = Json::array();
        auto ops = request.find(ok ? "success" : "failure");
        if (ops != request.end()) {
            for (const Json& op : *ops) {
                if (op.contains("request_put")) {
                    const Json& put_op = op["request_put"];
                    int64_t lease = put_op.contains("lease")
                                        ? std::stoll(put_op["lease"].get<std::string>())
                                        : 0;
                    put(decoded(put_op["key"]), decoded(put_op["value"]), lease);
                    responses.push_back(Json{{"response_put", {{"header", header()}}}});
                } else if (op.contains("request_delete_range")) {
                    std::string key = decoded(op["request_delete_range"]["key"]);
                    if (keys.erase(key)) history.push_back(Change{++revision, key, std::nullopt});
                    responses.push_back(Json{{"response_delete_range", {{"header", header()}}}});
                } else if (op.contains("request_range")) {
                    responses.push_back(Json{{"response_range", range(op["request_range"])}});
                }
            }
        }
        Json out = {{"header", header()}, {"responses", responses}};
        if (ok) out["succeeded"] = true;  // the gateway leaves out false
        changed.notify_all();
        return out;
    }

  public:
    // A watch stream: created, then the changes under the key's prefix from start_revision on,
    // one message each, until a break, stop() or the sink's refusal.
    EtcdStreamEnd stream(std::string_view path, const Json& request,
                         const std::function<bool()>& stop, const EtcdMessageSink& sink) {
        std::unique_lock guard(lock);
        ++requests[std::string(path)];
        EtcdStreamEnd end;
        if (away || path != "/v3/watch") {
            end.error = "memory etcd: away";
            return end;
        }
        end.opened = true;
        const Json& create = request.at("create_request");
        std::string prefix = decoded(create.at("key"));
        int64_t from = std::stoll(create.at("start_revision").get<std::string>());
        int breaks_then = breaks;
        auto send = [&](const Json& result) {
            guard.unlock();
            bool more = sink(Json{{"result", result}});
            guard.lock();
            return more;
        };
        if (from <= compacted) {
            send(Json{{"header", header()},
                      {"created", true},
                      {"canceled", true},
                      {"compact_revision", std::to_string(compacted)}});
            return end;
        }
        if (!send(Json{{"header", header()}, {"created", true}})) return end;
        int64_t sent = from - 1;
        for (;;) {
            if (breaks != breaks_then) {
                end.error = "memory etcd: stream broken";
                return end;
            }
            if (!injected.empty()) {
                Json message = injected.front();
                injected.erase(injected.begin());
                guard.unlock();
                bool more = sink(message);
                guard.lock();
                if (!more) return end;
                continue;
            }
            if (!stalled) {
                auto next = std::find_if(history.begin(), history.end(), [&](const Change& c) {
                    return c.revision > sent && c.key.rfind(prefix, 0) == 0;
                });
                if (next != history.end()) {
                    Change change = *next;
                    sent = change.revision;
                    Json kv = {{"key", base64_encode(change.key)},
                               {"mod_revision", std::to_string(change.revision)}};
                    Json event = {{"kv", kv}};
                    if (change.kv) {
                        event["kv"]["create_revision"] = std::to_string(change.kv->create_revision);
                        event["kv"]["value"] = base64_encode(change.kv->value);
                    } else {
                        event["type"] = "DELETE";
                    }
                    if (!send(Json{{"header", header()}, {"events", Json::array({event})}}))
                        return end;
                    continue;
                }
            }
            guard.unlock();
            bool stopping = stop();
            guard.lock();
            if (stopping) {
                end.error = "memory etcd: stream stopped";
                return end;
            }
            changed.wait_for(guard, std::chrono::milliseconds(1));
        }
    }
};

}  // namespace vornd::testing
