// An etcd of one process's memory behind the fleet's transport seam, answering the v3 JSON
// gateway's texts per member the way etcd does (int64s as texts, empty members left out): keys
// with their create and mod revisions and versions, range (one key or a range end), txn
// (compares on CREATE, MOD, VERSION and VALUE; put, delete and range as operations), leases
// that run out on the clock seam taking their keys along, users with tokens, and watch streams
// on a prefix from a revision (replayed from its history, canceled below what was compacted).
// Tests set faults on it: members down or hanging until the time-out, all of it away, answers
// lost after the write, other daemons' writes landing just before this one's, answers spoiled,
// streams broken, stalled or sent messages and raw bytes. Safe to use from the watch's thread
// and the test's at once: every member goes through lock.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tests/testing/clock_ticker.h"
#include "tests/testing/memory_etcd_store.h"
#include "vornd/fleet/detail.h"
#include "vornd/frame/detail.h"
#include "vornd/frame/frame.h"

namespace vornd::testing {

struct MemoryEtcd : EtcdStore {
    std::recursive_mutex lock;
    std::condition_variable_any changed;

    // Faults.
    bool away = false;              // no member answers, nothing is applied
    std::set<std::string> down;     // these members refuse the connection
    std::set<std::string> hanging;  // these take the whole time-out and answer nothing
    int lose_answers = 0;           // this many next exchanges are applied, their answers lost
    int breaks = 0;                 // moves on to end every open stream with an error
    bool stalled = false;           // open streams send nothing while set
    std::vector<Json> injected;     // messages the open stream sends next, as they are
    std::vector<std::string> raw;   // bytes the open stream sends next, as they are
    std::function<void(MemoryEtcd&, const Json& txn)> before_txn;  // another daemon's move
    // Answers in etcd's place (nothing applied) when it gives one: a proxy gone wrong.
    std::function<std::optional<EtcdReply>(std::string_view path)> spoil;

    // Users: authentication is on while any is set. Tokens stay good until expire_tokens().
    std::map<std::string, std::string> users;
    std::set<std::string> tokens;
    int64_t next_token = 1;

    // What was asked, by path ("/v3/kv/range", ...) and by member.
    std::map<std::string, int> requests;
    std::map<std::string, int> by_member;
    int total_requests() {
        std::lock_guard guard(lock);
        int total = 0;
        for (const auto& [path, count] : requests) total += count;
        return total;
    }

    MemoryEtcd() {
        EtcdTransport transport;
        transport.post = [this](const std::string& endpoint, std::string_view path,
                                const std::string& body, const std::string& token) {
            return post(endpoint, path, body, token);
        };
        transport.stream = [this](const std::string& endpoint, std::string_view path,
                                  const std::string& body, const std::string& token, double quiet,
                                  const std::function<bool()>& stop, const EtcdPieceSink& sink) {
            return stream(endpoint, path, body, token, quiet, stop, sink);
        };
        set_etcd_transport(std::move(transport));
    }
    ~MemoryEtcd() { set_etcd_transport({}); }
    MemoryEtcd(const MemoryEtcd&) = delete;
    MemoryEtcd& operator=(const MemoryEtcd&) = delete;

    void put(const std::string& key, const std::string& value, int64_t lease = 0) {
        std::lock_guard guard(lock);
        store_put(key, value, lease);
        changed.notify_all();
    }
    void erase(const std::string& key) {
        std::lock_guard guard(lock);
        if (store_erase(key)) changed.notify_all();
    }
    bool has(const std::string& key) {
        std::lock_guard guard(lock);
        return keys.count(key) > 0;
    }
    std::optional<std::string> value(const std::string& key) {
        std::lock_guard guard(lock);
        auto it = keys.find(key);
        return it == keys.end() ? std::nullopt : std::optional(it->second.value);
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
    void expire_tokens() {
        std::lock_guard guard(lock);
        tokens.clear();
    }
    // Runs change on the members under the lock, and wakes the streams.
    void with_lock(const std::function<void(MemoryEtcd&)>& change) {
        std::lock_guard guard(lock);
        change(*this);
        changed.notify_all();
    }

    // etcd's answer to request at path as the gateway writes it, with no fault in the way; null
    // for a path it does not serve.
    Json answer(std::string_view path, const Json& request) {
        std::lock_guard guard(lock);
        expire_leases();
        if (path == "/v3/kv/range") return range(request);
        if (path == "/v3/kv/txn") return txn(request);
        if (path == "/v3/lease/grant") {
            int64_t id = next_lease++;
            int64_t ttl = std::stoll(request.at("TTL").get<std::string>());
            leases[id] = Lease{ttl, monotonic_now() + ttl};
            return Json{
                {"header", header()}, {"ID", std::to_string(id)}, {"TTL", std::to_string(ttl)}};
        }
        if (path == "/v3/lease/keepalive") {
            int64_t id = std::stoll(request.at("ID").get<std::string>());
            Json result = {{"header", header()}, {"ID", std::to_string(id)}};
            if (auto it = leases.find(id); it != leases.end()) {
                it->second.expires_mono = monotonic_now() + it->second.ttl;
                result["TTL"] = std::to_string(it->second.ttl);
            }
            return Json{{"result", result}};
        }
        return Json();
    }

    EtcdReply post(const std::string& endpoint, std::string_view path, const std::string& body,
                   const std::string& token) {
        std::lock_guard guard(lock);
        ++requests[std::string(path)];
        ++by_member[endpoint];
        EtcdReply reply;
        if (!reachable(endpoint, &reply)) return reply;
        if (spoil)
            if (std::optional<EtcdReply> spoiled = spoil(path)) return *spoiled;
        std::string error;
        std::optional<Json> request = parse_json(body, &error);
        if (!request) return refusal(400, "invalid request: " + error, 3);
        if (path == "/v3/auth/authenticate") return authenticate(*request);
        if (!admitted(token, &reply)) return reply;
        Json out = answer(path, *request);
        if (out.is_null()) return refusal(404, "Not Found", 5);
        changed.notify_all();
        if (lose_answers > 0) {
            --lose_answers;
            reply.error = "Empty reply from server";
            return reply;
        }
        reply.answered = true;
        reply.status = 200;
        reply.body = json_text(out);
        return reply;
    }

    EtcdReply stream(const std::string& endpoint, std::string_view path, const std::string& body,
                     const std::string& token, double quiet_sec, const std::function<bool()>& stop,
                     const EtcdPieceSink& sink);

  private:
    static EtcdReply refusal(long status, const std::string& message, int code) {
        EtcdReply reply;
        reply.answered = true;
        reply.status = status;
        reply.body = json_text(Json{{"error", message}, {"message", message}, {"code", code}});
        return reply;
    }

    bool reachable(const std::string& endpoint, EtcdReply* reply) {
        if (away || down.count(endpoint)) {
            reply->error = "Couldn't connect to server";
            return false;
        }
        if (hanging.count(endpoint)) {
            advance_fake_clock(kEtcdRequestTimeoutSec);
            reply->error = "Timeout was reached";
            return false;
        }
        return true;
    }
    bool admitted(const std::string& token, EtcdReply* reply) {
        if (users.empty()) return true;
        if (token.empty()) {
            *reply = refusal(400, "etcdserver: user name is empty", 3);
            return false;
        }
        if (!tokens.count(token)) {
            *reply = refusal(401, "etcdserver: invalid auth token", 16);
            return false;
        }
        return true;
    }
    EtcdReply authenticate(const Json& request) {
        auto user = users.find(request.value("name", ""));
        if (user == users.end() || user->second != request.value("password", ""))
            return refusal(400, "etcdserver: authentication failed, invalid user ID or password",
                           3);
        std::string token = "token." + std::to_string(next_token++);
        tokens.insert(token);
        EtcdReply reply;
        reply.answered = true;
        reply.status = 200;
        reply.body = json_text(Json{{"header", header()}, {"token", token}});
        return reply;
    }

    Json txn(const Json& request) {
        if (before_txn) before_txn(*this, request);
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
                    store_erase(key);
                    responses.push_back(Json{{"response_delete_range", {{"header", header()}}}});
                } else if (op.contains("request_range")) {
                    responses.push_back(Json{{"response_range", range(op["request_range"])}});
                }
            }
        }
        Json out = {{"header", header()}, {"responses", responses}};
        if (ok) out["succeeded"] = true;  // the gateway leaves out false
        return out;
    }
};

}  // namespace vornd::testing

#include "tests/testing/memory_etcd_watch.h"
