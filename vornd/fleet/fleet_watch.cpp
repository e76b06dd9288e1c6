// The fleet's watch: one long-lived etcd watch stream on the fleet's keys, so that a daemon that
// does not fetch learns of a new shared reading, of the turn and of the count without reading
// them. A stream that breaks is made again after a randomized pause from the revision it had
// (etcd replays what was missed); one whose revision was compacted away costs one read.
// How the view takes each change is watch_changes.cpp's.
#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>

#include "vornd/fleet/watch.h"

namespace vornd {
namespace fleet_watch {

Watch watch;
LoggedFailureRun watch_failures{"fleet watch", LogLevel::info, {}, {}};

std::string watched_prefix() {
    return fleet_key("");
}

void publish_unlocked() {
    ++watch.view.changes;
    watch.changed.notify_all();
}

void set_synced(bool synced) {
    std::lock_guard guard(watch.mutex);
    if (watch.view.synced == synced) return;
    watch.view.synced = synced;
    publish_unlocked();
}

namespace {

constexpr double kWatchRetryMinSec = 0.5;
constexpr double kWatchRetryMaxSec = 30.0;

// etcd's range end for every key under prefix: the prefix with its last byte one up.
std::string end_of_prefix(std::string prefix) {
    prefix.back() = static_cast<char>(prefix.back() + 1);
    return prefix;
}

// A silent stream is taken as stalled after this long. Every fetch of the fleet moves the keys,
// at least once per poll interval while any daemon is busy, so a quiet fleet costs a new stream
// only every few intervals.
double quiet_bound_sec() {
    return std::max(60.0, 3 * std::max(config.ACTIVE_REFRESH_SEC, config.IDLE_REFRESH_SEC));
}

bool stopping() {
    std::lock_guard guard(watch.mutex);
    return watch.stop || _shutdown.load();
}

// Catches the view up with one read; false when etcd did not answer it.
bool catch_up_by_reading() {
    std::string error;
    std::optional<FleetKeysRead> read = read_fleet_keys(&error);
    if (!read) {
        log_failure(watch_failures, "catching up: " + error);
        return false;
    }
    for (const auto& [leaf, range] :
         {std::pair{"reading", &read->reading}, std::pair{"fetch_turn", &read->turn}}) {
        auto kvs = range->find("kvs");
        bool present = kvs != range->end() && kvs->is_array() && !kvs->empty();
        apply_key(fleet_key(leaf), present ? &kvs->front() : nullptr);
    }
    std::lock_guard guard(watch.mutex);
    watch.revision = read->revision;
    return true;
}

// A pause on the clock seam, spread at random; a stop or a shutdown ends it at once.
void pause_watch(double pause) {
    static std::minstd_rand random{std::random_device{}()};
    double spread = std::uniform_real_distribution<double>(pause, 2 * pause)(random);
    std::unique_lock lock(watch.mutex);
    timed_wait(watch.changed, lock, spread, [] { return watch.stop || _shutdown.load(); });
}

void run_watch() {
    std::string prefix = watched_prefix();
    double pause = kWatchRetryMinSec;
    bool need_read = true;
    bool just_read = false;  // the stream to come starts from a revision just read
    auto stop = [] {
        std::lock_guard guard(watch.mutex);
        return watch.stop || watch.suspect || _shutdown.load();
    };
    while (!stopping()) {
        if (need_read) {
            if (!catch_up_by_reading()) {
                pause_watch(pause);
                pause = std::min(pause * 2, kWatchRetryMaxSec);
                continue;
            }
            need_read = false;
            just_read = true;
        }
        int64_t from = 0;
        {
            std::lock_guard guard(watch.mutex);
            from = watch.revision + 1;
        }
        Json request = {{"create_request",
                         {{"key", base64_encode(prefix)},
                          {"range_end", base64_encode(end_of_prefix(prefix))},
                          {"start_revision", std::to_string(from)},
                          {"progress_notify", true}}}};
        StreamOutcome outcome;
        EtcdStreamEnd end =
            etcd_stream("/v3/watch", request, quiet_bound_sec(), stop,
                        [&outcome](const Json& message) { return on_message(message, &outcome); });
        // From here until the next stream is made, the view may miss changes.
        set_synced(false);
        if (stopping()) break;
        bool suspected = false;
        {
            std::lock_guard guard(watch.mutex);
            suspected = watch.suspect;
            watch.suspect = false;
        }
        bool from_a_read = just_read;
        just_read = false;
        if (suspected || outcome.compacted) {
            need_read = true;
            // Compacted past a revision just read: an etcd (or a proxy before it) that answers
            // so every time would have the read and the stream made again without end.
            if (outcome.compacted && from_a_read) {
                log_failure(watch_failures, "the revision just read was compacted away");
                pause_watch(pause);
                pause = std::min(pause * 2, kWatchRetryMaxSec);
            }
            continue;
        }
        log_failure(watch_failures, !outcome.error.empty() ? outcome.error : end.error);
        if (outcome.created) pause = kWatchRetryMinSec;
        pause_watch(pause);
        pause = std::min(pause * 2, kWatchRetryMaxSec);
    }
    set_synced(false);
}

}  // namespace
}  // namespace fleet_watch

// Each function below names fleet_watch in its own body, never at namespace scope, where the
// directive would reach every file a unity build puts after this one.
void start_fleet_watch() {
    using namespace fleet_watch;
    if (!fleet_shares_readings()) return;
    std::lock_guard guard(watch.mutex);
    if (watch.thread.joinable()) return;
    watch.stop = false;
    watch.suspect = false;
    watch.revision = 0;
    watch.view = FleetView{};
    watch.thread = std::thread(run_watch);
}

void stop_fleet_watch() {
    using namespace fleet_watch;
    std::thread thread;
    {
        std::lock_guard guard(watch.mutex);
        watch.stop = true;
        watch.changed.notify_all();
        thread = std::move(watch.thread);
    }
    if (thread.joinable()) thread.join();
    std::lock_guard guard(watch.mutex);
    watch.view = FleetView{};
}

FleetView fleet_view() {
    using namespace fleet_watch;
    std::lock_guard guard(watch.mutex);
    return watch.view;
}

FleetView wait_for_fleet_change(uint64_t since_changes, double seconds) {
    using namespace fleet_watch;
    std::unique_lock lock(watch.mutex);
    timed_wait(watch.changed, lock, seconds, [since_changes] {
        return watch.view.changes != since_changes || watch.stop || _shutdown.load();
    });
    return watch.view;
}

void suspect_fleet_watch() {
    using namespace fleet_watch;
    std::lock_guard guard(watch.mutex);
    if (!watch.thread.joinable()) return;
    watch.suspect = true;
    watch.view.synced = false;
    publish_unlocked();
}

}  // namespace vornd
