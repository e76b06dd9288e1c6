// The in-memory etcd's keys, their history and its leases, as etcd keeps them: every change
// one revision up, a key's create and mod revisions and version, and the gateway's text forms
// of them. memory_etcd.h puts the members and the faults in front; callers hold its lock.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "vornd/fleet/detail.h"
#include "vornd/frame/detail.h"

namespace vornd::testing {

// Every change to keys moves revision up by exactly one: a put, an erase that found its key, and
// each key a lapsed lease takes with it; history records each one with its own revision.
struct EtcdStore {
    // A key's stored state; create_revision stays 0 only until the first store_put fills it, and
    // version counts the puts since the key was last created.
    struct Kv {
        std::string value;
        int64_t create_revision = 0;
        int64_t mod_revision = 0;
        int64_t version = 0;
        int64_t lease = 0;
    };
    struct Lease {
        int64_t ttl = 0;
        // On the monotonic_now clock; a keepalive in memory_etcd.h moves it to now plus ttl.
        double expires_mono = 0;
    };
    // One change, as a watch reports it.
    struct Change {
        int64_t revision = 0;
        std::string key;
        std::optional<Kv> kv;  // none: deleted
    };

    std::map<std::string, Kv> keys;
    // Appended in rising revision order, so the watch can scan it front to back; compact() empties
    // it.
    std::vector<Change> history;
    int64_t compacted = 0;  // changes up to this revision are gone from history
    std::map<int64_t, Lease> leases;
    // Starts at 1, so the first change on an empty store gets revision 2.
    int64_t revision = 1;
    int64_t next_lease = 100;

    // A fresh key "a" gets revision 2, create 2, mod 2, version 1; a second put gives mod 3,
    // version 2, create still 2. After store_erase the entry is gone, so the next put starts it
    // over at version 1. The lease is overwritten on every put, with 0 when none is given.
    void store_put(const std::string& key, const std::string& value, int64_t lease = 0) {
        Kv& kv = keys[key];
        ++revision;
        if (kv.create_revision == 0) kv.create_revision = revision;
        kv.mod_revision = revision;
        ++kv.version;
        kv.value = value;
        kv.lease = lease;
        history.push_back(Change{revision, key, kv});
    }
    // Erasing a missing key changes nothing and costs no revision.
    bool store_erase(const std::string& key) {
        if (keys.erase(key) == 0) return false;
        history.push_back(Change{++revision, key, std::nullopt});
        return true;
    }

    // Text that is not valid base64 becomes the empty string.
    static std::string decoded(const Json& member) {
        return base64_decode(member.get<std::string>()).value_or("");
    }
    // A lease lapses once expires_mono is no longer after now. Each of its keys is deleted with
    // its own revision, then the lease itself goes. memory_etcd.h runs this at the start of each
    // answer, so expiry happens only when a request comes in.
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

    static Json kv_json(const std::string& key, const Kv& kv) {
        Json out = {{"key", base64_encode(key)},
                    {"create_revision", std::to_string(kv.create_revision)},
                    {"mod_revision", std::to_string(kv.mod_revision)},
                    {"version", std::to_string(kv.version)},
                    {"value", base64_encode(kv.value)}};
        if (kv.lease != 0) out["lease"] = std::to_string(kv.lease);
        return out;
    }

    // Without range_end only the exact key matches; with it, the keys from key up to but not
    // including range_end, in map order.
    Json range(const Json& request) const {
        Json out = {{"header", header()}};
        std::string from = decoded(request.at("key"));
        std::optional<std::string> end;
        if (request.contains("range_end")) end = decoded(request.at("range_end"));
        Json kvs = Json::array();
        for (auto it = keys.lower_bound(from); it != keys.end(); ++it) {
            if (end ? it->first >= *end : it->first != from) break;
            kvs.push_back(kv_json(it->first, it->second));
        }
        if (kvs.empty()) return out;  // the gateway leaves out empty members
        out["count"] = std::to_string(kvs.size());
        out["kvs"] = std::move(kvs);
        return out;
    }

    // A missing key compares as a zeroed Kv, so CREATE EQUAL 0 holds for an absent key. A missing
    // number member counts as 0, and a missing or unrecognised result is treated as EQUAL.
    bool holds(const Json& compare) const {
        auto it = keys.find(decoded(compare.at("key")));
        const std::string target = compare.at("target");
        const std::string result = compare.value("result", "EQUAL");
        if (target == "VALUE" && it == keys.end()) return false;  // as etcd: nothing to compare
        Kv kv = it == keys.end() ? Kv{} : it->second;
        auto number = [&](const char* name) {
            return compare.contains(name) ? std::stoll(compare.at(name).get<std::string>()) : 0;
        };
        int order = 0;
        if (target == "VALUE") {
            std::string theirs = decoded(compare.at("value"));
            order = kv.value < theirs ? -1 : kv.value > theirs ? 1 : 0;
        } else {
            int64_t ours = target == "CREATE" ? kv.create_revision
                           : target == "MOD"  ? kv.mod_revision
                                              : kv.version;
            int64_t theirs = number(target == "CREATE" ? "create_revision"
                                    : target == "MOD"  ? "mod_revision"
                                                       : "version");
            order = ours < theirs ? -1 : ours > theirs ? 1 : 0;
        }
        if (result == "NOT_EQUAL") return order != 0;
        if (result == "GREATER") return order > 0;
        if (result == "LESS") return order < 0;
        return order == 0;
    }
};

}  // namespace vornd::testing
