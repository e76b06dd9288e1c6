// The cache file's saves: the model, the last reading and the served floor, carried across
// restarts, in the file text form; the cache file for a process crash, and its synced copy for
// a power cut. What a start-up makes of them is cache_seed.cpp's.
#include <memory>
#include <mutex>

#include "vornd/timekeeping/detail.h"

namespace vornd {

LoggedFailureRun cache_save_failures{"cache save", LogLevel::error, {}, {}};

namespace {

// Save failures of the synced copy, told as a run.
LoggedFailureRun synced_copy_save_failures{"synced cache copy save", LogLevel::error, {}, {}};

// What a cache save writes, copied under _lock so that it is turned into text and written
// after the lock is released. The reading is shared, not copied: it never changes.
struct CacheSnapshot {
    std::string saved_at;
    Json last_ok;
    Json last_error;
    double backoff = 0.0;
    std::shared_ptr<const Reading> cache;
    std::optional<double> anchor_vorn_epoch;
    std::optional<double> anchor_utc_epoch;
    std::optional<double> last_served_epoch;
    std::optional<double> last_live_vorn_epoch;
    Json last_live_utc_epoch;
    std::optional<double> reserved_floor_epoch;
};

CacheSnapshot take_cache_snapshot_unlocked() {
    return {utcnow_iso(),
            _sync.last_ok,
            _sync.last_error,
            _sync.backoff,
            _timekeeping.cache,
            _timekeeping.anchor_vorn_epoch,
            _timekeeping.anchor_utc_epoch,
            _timekeeping.last_served_epoch,
            _timekeeping.last_live_vorn_epoch,
            _timekeeping.last_live_utc_epoch,
            _timekeeping.reserved_floor_epoch};
}

// The snapshot's eleven members, in their order, in the file text form; a reserved floor, when
// there is one, as a twelfth (a file without a reservation is as it always was).
std::string cache_snapshot_text(const CacheSnapshot& s) {
    JsonObjectText out((s.cache ? s.cache->text.size() : 0) + 512);
    out.add_text("schema", kCacheFileSchema);
    out.add_text("saved_at", s.saved_at);
    out.add_value("last_ok", s.last_ok);
    out.add_value("last_error", s.last_error);
    out.add_double("backoff", s.backoff);
    out.add_value_text("cache", s.cache ? std::string_view(s.cache->text) : "null");
    out.add_optional_double("anchor_vorn_epoch", s.anchor_vorn_epoch);
    out.add_optional_double("anchor_utc_epoch", s.anchor_utc_epoch);
    out.add_optional_double("last_served_epoch", s.last_served_epoch);
    out.add_optional_double("last_live_vorn_epoch", s.last_live_vorn_epoch);
    out.add_value("last_live_utc_epoch", s.last_live_utc_epoch);
    if (s.reserved_floor_epoch) out.add_double("reserved_floor_epoch", *s.reserved_floor_epoch);
    return out.finish();
}

}  // namespace

Json build_cache_snapshot_unlocked() {
    std::string ignored;
    return parse_json(cache_snapshot_text(take_cache_snapshot_unlocked()), &ignored)
        .value_or(Json());
}

namespace {

std::string take_snapshot_text() {
    CacheSnapshot snapshot;
    {
        std::lock_guard guard(_lock);
        snapshot = take_cache_snapshot_unlocked();
    }
    return cache_snapshot_text(snapshot);
}

// Saves a snapshot taken now at path, counted with its duration; a failure is recorded in
// last_error and told in failures' run, the recovery after one too.
bool save_snapshot(const std::string& path, Durability durability, LoggedFailureRun& failures,
                   std::string* replaced) {
    std::string text = take_snapshot_text();
    std::string error;
    bool saved;
    double started = monotonic_now();
    {
        FileSaveGuard saving;
        saved = replace_file(path, text, durability, &error, replaced);
    }
    count_cache_save(saved, monotonic_now() - started);
    if (!saved) {
        record_error("cache_save_error: " + error);
        log_failure(failures, error);
    } else {
        log_recovery(failures);
    }
    return saved;
}

}  // namespace

void write_cache_snapshot(std::string* replaced) {
    save_snapshot(config.CACHE_FILE, Durability::process_crash, cache_save_failures, replaced);
}

std::string synced_cache_path() {
    return config.CACHE_FILE + ".synced";
}

bool write_synced_cache_copy() {
    // The companion and the floor reservation both save the copy: one at a time, each from a
    // snapshot taken once the one before it is written, so that none overwrites a newer one.
    static std::mutex* copy_saves = new std::mutex;
    std::lock_guard one_at_a_time(*copy_saves);
    return save_snapshot(synced_cache_path(), Durability::power_cut, synced_copy_save_failures,
                         nullptr);
}

}  // namespace vornd
