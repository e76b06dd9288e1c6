// The fleet's members fixture: one daemon's fleet code against an in-memory etcd of three
// members on the fake clock, the test playing the other daemons of the fleet by writing the
// store itself.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/testing/fixture.h"
#include "tests/testing/memory_etcd.h"
#include "vornd/fleet/detail.h"
#include "vornd/fleet/fleet.h"
#include "vornd/quota/quota.h"

namespace vornd::testing {

inline const std::string kMonth = "2026-12-01T00:00:00+00:00";
inline const std::vector<std::string> kMembers = {"http://127.0.0.1:2371", "http://127.0.0.1:2372",
                                                  "http://127.0.0.1:2373"};

class FleetMembers : public ::testing::Test {
  protected:
    void SetUp() override {
        settings_.set(&Config::FLEET_ETCD, kMembers[0] + "," + kMembers[1] + "," + kMembers[2]);
        settings_.set(&Config::FLEET_NAME, std::string("unit"));
        settings_.set(&Config::REQUESTS_LIMIT, 20);
        settings_.set(&Config::FLEET_OFFLINE_REQUESTS, 3);
        settings_.set(&Config::USAGE_FILE, tmp_.path("vorn_usage.json"));
        settings_.set(&Config::API_URL, std::string("https://vorn.example/v1/now"));
        settings_.set(&Config::API_KEY, std::string("site-a-key"));
        ASSERT_TRUE(init_fleet_client().empty());
        reset_state();
        _shutdown.store(false);
        std::lock_guard guard(_lock);
        maybe_roll_usage_period_unlocked();
    }
    void TearDown() override { reset_state(); }

    std::string key() const { return fleet_counter_key(kMonth); }
    // The counter as etcd holds it; -1 when absent or unreadable.
    int64_t stored_count() {
        std::string error;
        Json range = etcd_.answer("/v3/kv/range", Json{{"key", base64_encode(key())}});
        auto value = parse_counter_range(range, key(), &error);
        return value && value->exists ? value->count : -1;
    }
    // Another daemon of the fleet claims one request as a daemon does: read, and write the
    // count one up under its own tag, unless the limit is reached. Under the store's lock.
    bool other_daemon_claims(MemoryEtcd& etcd, int n) {
        std::string error;
        Json range = etcd.answer("/v3/kv/range", Json{{"key", base64_encode(key())}});
        auto read = parse_counter_range(range, key(), &error);
        if (!read || read->count >= config.REQUESTS_LIMIT) return false;
        etcd.put(key(), counter_value_text(read->count + 1, *read, "other#" + std::to_string(n)));
        return true;
    }
    FleetReport report() {
        std::lock_guard guard(_lock);
        return *fleet_report_unlocked();
    }
    int64_t used() {
        std::lock_guard guard(_lock);
        return _quota.requests_used;
    }

    ConfigOverride settings_;
    FakeClock clock_{1000.0, utc_micros(2026, 12, 15, 9)};
    TempDir tmp_{"vornd-members"};
    MemoryEtcd etcd_;
};

}  // namespace vornd::testing
