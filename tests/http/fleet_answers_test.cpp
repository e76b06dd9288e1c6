// What /metrics and /health show of fleet mode, to the byte: monitors and alert rules read these
// texts as they are, so a change in a name, a label's order or a number's form breaks them.
#include <gtest/gtest.h>

#include <string>

#include "tests/testing/fixture.h"
#include "vornd/fleet/detail.h"
#include "vornd/http/http.h"
#include "vornd/quota/quota.h"
#include "vornd/timekeeping/timekeeping.h"

namespace vornd {
namespace {

// Every counter back at 0, as at start-up; other tests of this binary count from there.
void zero_counters() {
    // Each counter is an atomic, so each is stored 0 one at a time. The histograms' buckets, count
    // and sum are all cleared too, so the next test's /metrics text starts from the same zeros.
    for (auto& n : _metrics.upstream_requests) n.store(0);
    // The table is indexed by path, then status: set_counters below stores into [0][0] for /now
    // 200 and [3][0] for /metrics 200.
    for (auto& row : _metrics.http_requests)
        for (auto& n : row) n.store(0);
    // The sum is cleared along with the buckets. Otherwise the _sum line would carry one test's
    // durations into the next.
    for (Histogram* h : {&_metrics.upstream_duration, &_metrics.cache_save_duration}) {
        for (auto& n : h->buckets) n.store(0);
        h->count.store(0);
        h->sum.store(0.0);
    }
    // The fleet's own counters are cleared here too, although they are shown only in fleet mode.
    for (auto* n :
         {&_metrics.cache_saves, &_metrics.cache_save_errors, &_metrics.usage_saves,
          &_metrics.usage_save_errors, &_metrics.log_lines_dropped, &_fleet_metrics.claims,
          &_fleet_metrics.offline_requests, &_fleet_metrics.etcd_errors, &_fleet_metrics.conflicts})
        n->store(0);
}

// A few counters at values whose text is easy to tell apart.
void set_counters() {
    // Starting from zero means only the counters stored below show a value other than 0 in
    // kFleetMetrics.
    zero_counters();
    // Index 0 and index 2 appear as outcome="ok" 12 and outcome="request_error" 3. The other two
    // outcomes stay at 0.
    _metrics.upstream_requests[0].store(12);
    _metrics.upstream_requests[2].store(3);
    _metrics.http_requests[0][0].store(40);  // /now 200
    _metrics.http_requests[3][0].store(2);   // /metrics 200
    // Buckets are stored one by one but written cumulatively. Index 3 is le="0.005", so the text
    // shows 14 from there through le="10". The last index is le="+Inf", which shows 14 + 1 = 15.
    // The expected _count is also 15 though count is left at 0.
    _metrics.upstream_duration.buckets[3].store(14);
    _metrics.upstream_duration.buckets[kHistogramBuckets - 1].store(1);
    // 31.0625 is exact in binary, so the expected text can hold it to the byte.
    _metrics.upstream_duration.sum.store(31.0625);
    _metrics.cache_saves.store(9);
    _metrics.cache_save_errors.store(1);
    _metrics.usage_saves.store(15);
    _metrics.log_lines_dropped.store(4);
    // These four show only in the fleet part of /metrics, as claims 11, offline 2, etcd errors 5
    // and conflicts 7.
    _fleet_metrics.claims.store(11);
    _fleet_metrics.offline_requests.store(2);
    _fleet_metrics.etcd_errors.store(5);
    _fleet_metrics.conflicts.store(7);
}

// The answers of the fleet state above, as this daemon has always written them.
const char* const kFleetMetrics = R"text(# HELP vornd_build_info The running build; always 1.
# TYPE vornd_build_info gauge
vornd_build_info{version="1.0.1-preview"} 1
# HELP vornd_mode 1 for the mode the daemon is in, 0 for the others.
# TYPE vornd_mode gauge
vornd_mode{mode="warming"} 0
vornd_mode{mode="live"} 1
vornd_mode{mode="holdover"} 0
# HELP vornd_quota_requests_used Upstream requests counted in this month.
# TYPE vornd_quota_requests_used gauge
vornd_quota_requests_used 81
# HELP vornd_quota_requests_limit Upstream requests allowed per month (+Inf: no limit).
# TYPE vornd_quota_requests_limit gauge
vornd_quota_requests_limit 100
# HELP vornd_quota_grade 1 for the quota grade in force, 0 for the others.
# TYPE vornd_quota_grade gauge
vornd_quota_grade{grade="unlimited"} 0
vornd_quota_grade{grade="ok"} 0
vornd_quota_grade{grade="warning"} 1
vornd_quota_grade{grade="critical"} 0
vornd_quota_grade{grade="exhausted"} 0
# HELP vornd_last_sync_timestamp_seconds UTC of the last successful upstream fetch, in seconds since the epoch (NaN: none).
# TYPE vornd_last_sync_timestamp_seconds gauge
vornd_last_sync_timestamp_seconds 1780000000
# HELP vornd_cache_age_seconds Seconds since the last successful fetch (NaN: none).
# TYPE vornd_cache_age_seconds gauge
vornd_cache_age_seconds 0
# HELP vornd_slew_remaining_seconds Seconds until the correction in progress ends.
# TYPE vornd_slew_remaining_seconds gauge
vornd_slew_remaining_seconds 0
# HELP vornd_served_floor_seconds The vorn time below which /now never answers, in seconds since the epoch (NaN: none).
# TYPE vornd_served_floor_seconds gauge
vornd_served_floor_seconds 1780000037
# HELP vornd_vorn_minus_utc_seconds Vorn time minus UTC in the daemon's model now (NaN: no model yet).
# TYPE vornd_vorn_minus_utc_seconds gauge
vornd_vorn_minus_utc_seconds 37.25
# HELP vornd_poll_interval_seconds The poll interval in force.
# TYPE vornd_poll_interval_seconds gauge
vornd_poll_interval_seconds 120
# HELP vornd_upstream_requests_total Upstream requests sent, by outcome.
# TYPE vornd_upstream_requests_total counter
vornd_upstream_requests_total{outcome="ok"} 12
vornd_upstream_requests_total{outcome="http_error"} 0
vornd_upstream_requests_total{outcome="request_error"} 3
vornd_upstream_requests_total{outcome="bad_reading"} 0
# HELP vornd_cache_saves_total Cache file saves written.
# TYPE vornd_cache_saves_total counter
vornd_cache_saves_total 9
# HELP vornd_cache_save_errors_total Cache file saves that failed.
# TYPE vornd_cache_save_errors_total counter
vornd_cache_save_errors_total 1
# HELP vornd_usage_saves_total Usage file saves written.
# TYPE vornd_usage_saves_total counter
vornd_usage_saves_total 15
# HELP vornd_usage_save_errors_total Usage file saves that failed.
# TYPE vornd_usage_save_errors_total counter
vornd_usage_save_errors_total 0
# HELP vornd_log_lines_dropped_total Log lines dropped: the log's queue was full, or stderr refused them.
# TYPE vornd_log_lines_dropped_total counter
vornd_log_lines_dropped_total 4
# HELP vornd_upstream_request_duration_seconds Duration of upstream requests, from sending to the whole answer.
# TYPE vornd_upstream_request_duration_seconds histogram
vornd_upstream_request_duration_seconds_bucket{le="0.0005"} 0
vornd_upstream_request_duration_seconds_bucket{le="0.001"} 0
vornd_upstream_request_duration_seconds_bucket{le="0.0025"} 0
vornd_upstream_request_duration_seconds_bucket{le="0.005"} 14
vornd_upstream_request_duration_seconds_bucket{le="0.01"} 14
vornd_upstream_request_duration_seconds_bucket{le="0.025"} 14
vornd_upstream_request_duration_seconds_bucket{le="0.05"} 14
vornd_upstream_request_duration_seconds_bucket{le="0.1"} 14
vornd_upstream_request_duration_seconds_bucket{le="0.25"} 14
vornd_upstream_request_duration_seconds_bucket{le="0.5"} 14
vornd_upstream_request_duration_seconds_bucket{le="1"} 14
vornd_upstream_request_duration_seconds_bucket{le="2.5"} 14
vornd_upstream_request_duration_seconds_bucket{le="5"} 14
vornd_upstream_request_duration_seconds_bucket{le="10"} 14
vornd_upstream_request_duration_seconds_bucket{le="+Inf"} 15
vornd_upstream_request_duration_seconds_sum 31.0625
vornd_upstream_request_duration_seconds_count 15
# HELP vornd_cache_save_duration_seconds Duration of cache file saves.
# TYPE vornd_cache_save_duration_seconds histogram
vornd_cache_save_duration_seconds_bucket{le="0.0005"} 0
vornd_cache_save_duration_seconds_bucket{le="0.001"} 0
vornd_cache_save_duration_seconds_bucket{le="0.0025"} 0
vornd_cache_save_duration_seconds_bucket{le="0.005"} 0
vornd_cache_save_duration_seconds_bucket{le="0.01"} 0
vornd_cache_save_duration_seconds_bucket{le="0.025"} 0
vornd_cache_save_duration_seconds_bucket{le="0.05"} 0
vornd_cache_save_duration_seconds_bucket{le="0.1"} 0
vornd_cache_save_duration_seconds_bucket{le="0.25"} 0
vornd_cache_save_duration_seconds_bucket{le="0.5"} 0
vornd_cache_save_duration_seconds_bucket{le="1"} 0
vornd_cache_save_duration_seconds_bucket{le="2.5"} 0
vornd_cache_save_duration_seconds_bucket{le="5"} 0
vornd_cache_save_duration_seconds_bucket{le="10"} 0
vornd_cache_save_duration_seconds_bucket{le="+Inf"} 0
vornd_cache_save_duration_seconds_sum 0
vornd_cache_save_duration_seconds_count 0
# HELP vornd_http_requests_total Answers of the local interface, by path and status.
# TYPE vornd_http_requests_total counter
vornd_http_requests_total{path="/now",status="200"} 40
vornd_http_requests_total{path="/metrics",status="200"} 2
# HELP vornd_fleet_etcd_up 1 when the last exchange with etcd worked, else 0.
# TYPE vornd_fleet_etcd_up gauge
vornd_fleet_etcd_up 0
# HELP vornd_fleet_pending_requests Requests sent while etcd was away, not yet in the fleet's count.
# TYPE vornd_fleet_pending_requests gauge
vornd_fleet_pending_requests 2
# HELP vornd_fleet_claims_total Requests claimed in the fleet's counter.
# TYPE vornd_fleet_claims_total counter
vornd_fleet_claims_total 11
# HELP vornd_fleet_offline_requests_total Requests sent on the offline allowance.
# TYPE vornd_fleet_offline_requests_total counter
vornd_fleet_offline_requests_total 2
# HELP vornd_fleet_etcd_errors_total Exchanges with etcd that failed on every endpoint.
# TYPE vornd_fleet_etcd_errors_total counter
vornd_fleet_etcd_errors_total 5
# HELP vornd_fleet_claim_conflicts_total Claims read again after another daemon's write.
# TYPE vornd_fleet_claim_conflicts_total counter
vornd_fleet_claim_conflicts_total 7
)text";

// One line of JSON with ", " and ": " between members. Seconds such as 120.0 and 0.0 keep their
// ".0", and 2e-06 is in exponent form, so any change in number formatting breaks the comparison.
const char* const kFleetHealth =
    "{\"service\": \"vornd\", \"status\": \"live\", \"mode\": \"daemon\", "
    "\"last_sync\": \"2026-05-28T20:26:40.000000+00:00\", \"last_error\": null, "
    "\"holdover_since\": null, \"quota_status\": \"warning\", \"requests_used\": 81, "
    "\"requests_limit\": 100, \"poll_interval_seconds\": 120.0, \"backoff_sec\": 30.0, "
    "\"has_cache\": true, \"cache_age_sec\": 0.0, \"holdover_active\": false, "
    "\"slew_active\": false, \"slew_remaining_sec\": 0.0, "
    "\"last_served_epoch\": 1780000037.0, \"now\": \"2026-05-28T20:26:40.000000+00:00\", "
    "\"vorn_minus_utc_sec\": 37.25, \"reading_since_start\": true, "
    "\"error_bound_sec\": 2e-06, \"frequency_estimate_ppm\": null, "
    "\"last_round_trip_sec\": null, \"reading_origin\": \"fleet\", "
    "\"fleet\": {\"name\": \"unit\", \"etcd\": \"unreachable\", \"pending_requests\": 2, "
    "\"pending_period_start\": \"2026-05-01T00:00:00+00:00\", \"offline_allowance\": 3, "
    "\"last_error\": \"etcd: connection refused\", \"shared_readings\": true, "
    "\"reading_error\": null, \"fingerprint\": \"c159a07d905ec2cd5c1afffb19b0fbd8\", "
    "\"foreign_fingerprint\": \"0123456789abcdef0123456789abcdef\"}}";

// SetUp puts the settings in place, resets state and counters, and installs a fetched reading. It
// then writes the model, quota, sync and fleet fields under the lock, over whatever the reset and
// the fetch left. Each test starts from the fleet state that kFleetMetrics and kFleetHealth
// describe.
class FleetAnswersTest : public ::testing::Test {
  protected:
    void SetUp() override {
        testing::use_answer_settings(settings_);
        // An etcd endpoint is what makes this fleet mode. The last test sets it to nullopt and the
        // fleet parts disappear.
        settings_.set(&Config::FLEET_ETCD, std::string("http://127.0.0.1:1"));
        settings_.set(&Config::FLEET_NAME, std::string("unit"));
        // The offline allowance of 3 appears as "offline_allowance": 3 in /health.
        settings_.set(&Config::FLEET_OFFLINE_REQUESTS, 3);
        // With a limit of 100, the 81 requests used below are shown against it, with the warning
        // grade set directly below.
        settings_.set(&Config::REQUESTS_LIMIT, 100);
        // The fingerprint in /health follows these two.
        settings_.set(&Config::API_URL, std::string("https://vorn.example/v1/now"));
        settings_.set(&Config::API_KEY, std::string("k-unit"));
        testing::reset_state();
        set_counters();
        // Live on a reading another daemon of the fleet published, with etcd gone since.
        testing::fetched({{"vorn_time", iso_from_epoch(1780000037.25)},
                          {"utc_time", iso_from_epoch(1780000000.0)},
                          {"source", "vorn"}});
        // These fields are written after testing::fetched, so the answers show these exact values.
        std::lock_guard guard(_lock);
        // The served floor of 1780000037 sits below the reading's vorn time of 1780000037.25. The
        // model's vorn minus UTC is 37.25 - 0 = 37.25, as both answers show.
        _timekeeping.last_served_epoch = 1780000037.0;
        _quota.requests_used = 81;
        _quota.quota_grade = QuotaGrade::warning;
        // The fleet origin appears as "reading_origin": "fleet". The second test sets upstream to
        // show the other form.
        _sync.reading_origin = ReadingOrigin::fleet;
        _fleet.etcd_up = false;
        _fleet.pending = 2;
        // This appears in /health as "pending_period_start". A nullopt value is written as null.
        _fleet.pending_period = "2026-05-01T00:00:00+00:00";
        _fleet.last_error = "etcd: connection refused";
        // A null Json here is written as "reading_error": null.
        _fleet.reading_error = nullptr;
        _fleet.foreign_fingerprint = "0123456789abcdef0123456789abcdef";
    }
    // Both resets are needed so other tests of this binary count from start-up values, not this
    // fixture's.
    void TearDown() override {
        testing::reset_state();
        zero_counters();
    }

    testing::ConfigOverride settings_;
    // Members are built before SetUp runs, so the fake clock is in place for the fetch and for
    // every answer.
    testing::FakeClock clock_{testing::kMono, testing::kWall};
};

// Both comparisons are byte for byte: a changed name, label order or number form fails here.
TEST_F(FleetAnswersTest, MetricsAndHealthInFleetModeKeepTheirText) {
    EXPECT_EQ(metrics(), kFleetMetrics);
    EXPECT_EQ(health(), kFleetHealth);
}

// What follows the local answers' counters in /metrics, and the members after the reading's in
// /health: the fleet's part of each answer.
std::string after(const std::string& text, const std::string& mark) {
    // Returns the text after the first occurrence of mark, for example "x" for after("a b x", "b
    // "). If mark is missing, it returns "(no mark)" instead of calling substr past the end, so
    // the EXPECT_EQ failure names the missing mark.
    size_t at = text.find(mark);
    return at == std::string::npos ? "(no " + mark + ")" : text.substr(at + mark.size());
}
// This is the last line of the local part of /metrics, newline included, so the cut falls right
// before the fleet's # HELP lines.
const char* const kLastLocalAnswers =
    "vornd_http_requests_total{path=\"/metrics\",status=\"200\"} 2\n";
// In /health, reading_origin and the fleet object both come after this member. Both belong to the
// fleet's part, as the last test shows by cutting here.
const char* const kLastReadingMember = "\"last_round_trip_sec\": null";

// The other form of each value: etcd answering, no error, no foreign daemon, a pending count
// beyond what a double holds exactly (a usage file may say so), no shared readings.
TEST_F(FleetAnswersTest, TheOtherFormOfEachFleetValueKeepsItsText) {
    // Turning shared readings off is shown as "shared_readings": false.
    settings_.set(&Config::FLEET_SHARED_READINGS, 0);
    {
        std::lock_guard guard(_lock);
        _sync.reading_origin = ReadingOrigin::upstream;
        _fleet.etcd_up = true;
        // 2^62 + 1 = 4611686018427387905 needs 63 bits, more than a double's 53-bit significand.
        // The expected text keeps the final 5, so the count must be written as an integer, not
        // through a double.
        _fleet.pending = (int64_t{1} << 62) + 1;
        _fleet.pending_period = std::nullopt;
        _fleet.last_error = nullptr;
        // The quotes inside must come out escaped as \" within the JSON string.
        _fleet.reading_error = "a reading of another \"fleet\"";
        // An empty fingerprint is written as null, not as "".
        _fleet.foreign_fingerprint.clear();
    }
    // UINT64_MAX must be written as 18446744073709551615, not as a signed or rounded number.
    _fleet_metrics.claims.store(UINT64_MAX);
    EXPECT_EQ(after(metrics(), kLastLocalAnswers),
              "# HELP vornd_fleet_etcd_up 1 when the last exchange with etcd worked, else 0.\n"
              "# TYPE vornd_fleet_etcd_up gauge\n"
              "vornd_fleet_etcd_up 1\n"
              "# HELP vornd_fleet_pending_requests Requests sent while etcd was away, not yet in "
              "the fleet's count.\n"
              "# TYPE vornd_fleet_pending_requests gauge\n"
              "vornd_fleet_pending_requests 4611686018427387905\n"
              "# HELP vornd_fleet_claims_total Requests claimed in the fleet's counter.\n"
              "# TYPE vornd_fleet_claims_total counter\n"
              "vornd_fleet_claims_total 18446744073709551615\n"
              "# HELP vornd_fleet_offline_requests_total Requests sent on the offline allowance.\n"
              "# TYPE vornd_fleet_offline_requests_total counter\n"
              "vornd_fleet_offline_requests_total 2\n"
              "# HELP vornd_fleet_etcd_errors_total Exchanges with etcd that failed on every "
              "endpoint.\n"
              "# TYPE vornd_fleet_etcd_errors_total counter\n"
              "vornd_fleet_etcd_errors_total 5\n"
              "# HELP vornd_fleet_claim_conflicts_total Claims read again after another daemon's "
              "write.\n"
              "# TYPE vornd_fleet_claim_conflicts_total counter\n"
              "vornd_fleet_claim_conflicts_total 7\n");
    EXPECT_EQ(after(health(), kLastReadingMember),
              ", \"reading_origin\": \"upstream\", \"fleet\": {\"name\": \"unit\", "
              "\"etcd\": \"reachable\", \"pending_requests\": 4611686018427387905, "
              "\"pending_period_start\": null, \"offline_allowance\": 3, \"last_error\": null, "
              "\"shared_readings\": false, "
              "\"reading_error\": \"a reading of another \\\"fleet\\\"\", "
              "\"fingerprint\": \"c159a07d905ec2cd5c1afffb19b0fbd8\", "
              "\"foreign_fingerprint\": null}}");
}

// Without etcd endpoints there is no fleet, whatever the state still holds: each answer is the
// fleet state's without its fleet part.
TEST_F(FleetAnswersTest, WithoutFleetModeNeitherAnswerShowsTheFleet) {
    // With no etcd endpoint, each answer must equal the fleet state's text cut at its mark. For
    // /health the closing brace is then added back.
    settings_.set(&Config::FLEET_ETCD, std::nullopt);
    std::string metrics_text = kFleetMetrics;
    EXPECT_EQ(metrics(), metrics_text.substr(0, metrics_text.find(kLastLocalAnswers) +
                                                    std::string(kLastLocalAnswers).size()));
    std::string health_text = kFleetHealth;
    EXPECT_EQ(health(), health_text.substr(0, health_text.find(kLastReadingMember) +
                                                  std::string(kLastReadingMember).size()) +
                            "}");
}

}  // namespace
}  // namespace vornd
