// The cache file at start-up: each of the two files (the cache file and its synced copy) read
// and checked without changing anything, the one with the higher floor seeding the model, the
// last reading and the served floor, and what did not load recorded and logged. Saving is
// cache_file.cpp's.
#include <algorithm>
#include <memory>
#include <mutex>

#include "vornd/timekeeping/detail.h"

namespace vornd {
namespace {

// A floor candidate from the file: a number, or null (left out); anything else is unusable. A
// number no time text can name would make every later answer unwritable, so it is refused too.
bool read_floor_candidate(const Json& value, const char* name, std::optional<double>* out,
                          std::string* error) {
    if (value.is_null()) {
        out->reset();
        return true;
    }
    if (!value.is_number()) {
        *error = std::string(name) + " is not a number";
        return false;
    }
    double epoch = value.get<double>();
    if (!epoch_in_range(epoch)) {
        *error = std::string(name) + " is outside the years 0001 to 9999";
        return false;
    }
    *out = epoch;
    return true;
}

// What a parsed cache file would seed, worked out without changing anything.
struct SeedPlan {
    std::shared_ptr<const Reading> data;  // the reading, its file text rendered
    double floor = 0.0;
    double floor_utc = 0.0;
    std::optional<double> live_vorn;
    Json live_utc;
    Json last_ok;
    Json last_error;
};

// false with *error: the payload can't be applied. true with *plan empty: nothing to seed.
bool plan_seed(const Json& payload, std::optional<SeedPlan>* plan, std::string* error) {
    plan->reset();
    if (!payload.is_object()) {
        *error = "cache file is not a JSON object";
        return false;
    }
    // A file holding a bare upstream reading seeds too.
    auto cache_member = payload.find("cache");
    const Json& data = cache_member != payload.end() ? *cache_member : payload;
    if (!data.is_object()) return true;

    auto vorn_member = data.find("vorn_time");
    if (vorn_member == data.end() || is_empty_value(*vorn_member)) return true;
    auto utc_member = data.find("utc_time");
    const Json& utc_text =
        utc_member != data.end() && !is_empty_value(*utc_member) ? *utc_member : *vorn_member;

    std::string why;
    auto vorn = parse_iso_epoch(*vorn_member, &why);
    if (!vorn) {
        *error = "vorn_time: " + why;
        return false;
    }
    auto utc = parse_iso_epoch(utc_text, &why);
    if (!utc) {
        *error = "utc_time: " + why;
        return false;
    }

    auto member_or = [&](const char* name, const Json& fallback) -> Json {
        auto found = payload.find(name);
        return found != payload.end() ? *found : fallback;
    };
    std::optional<double> served, live_vorn, reserved;
    if (!read_floor_candidate(member_or("last_served_epoch", nullptr), "last_served_epoch", &served,
                              error) ||
        !read_floor_candidate(member_or("last_live_vorn_epoch", *vorn), "last_live_vorn_epoch",
                              &live_vorn, error) ||
        !read_floor_candidate(member_or("reserved_floor_epoch", nullptr), "reserved_floor_epoch",
                              &reserved, error))
        return false;

    SeedPlan p;
    p.floor = *vorn;
    if (live_vorn) p.floor = std::max(p.floor, *live_vorn);
    if (served) p.floor = std::max(p.floor, *served);
    // A page reader may have computed up to the reserved floor: nothing below it is served.
    if (reserved) p.floor = std::max(p.floor, *reserved);
    p.floor_utc = p.floor - (*vorn - *utc);
    p.data = std::make_shared<const Reading>(data);
    p.live_vorn = live_vorn;
    p.live_utc = member_or("last_live_utc_epoch", *utc);
    p.last_ok = member_or("last_ok", nullptr);
    p.last_error = member_or("last_error", nullptr);
    // What seeds is saved again as it is, in the file text form, which can be larger than the
    // file it came from: it must fit what the next start-up reads back, as an install must.
    if (!reading_fits_cache_file(*p.data, error)) return false;
    size_t restored =
        json_text(p.live_utc).size() + json_text(p.last_ok).size() + json_text(p.last_error).size();
    if (restored > kMaxRestoredMembersBytes) {
        *error = "last_ok, last_error and last_live_utc_epoch take " + std::to_string(restored) +
                 " bytes as file text, more than " + std::to_string(kMaxRestoredMembersBytes);
        return false;
    }
    *plan = std::move(p);
    return true;
}

void apply_seed_unlocked(SeedPlan plan) {
    _timekeeping.cache = std::move(plan.data);
    _timekeeping.anchor_vorn_epoch = plan.floor;
    _timekeeping.anchor_utc_epoch = plan.floor_utc;
    _timekeeping.anchor_mono = monotonic_now();
    _timekeeping.last_served_epoch = plan.floor;
    set_last_ok_unlocked(std::move(plan.last_ok));
    // Restored as it was, but for a secret that an older daemon let into it.
    _sync.last_error = plan.last_error.is_string()
                           ? Json(scrubbed_error_text(plan.last_error.get<std::string>()))
                           : std::move(plan.last_error);
    _timekeeping.last_live_vorn_epoch = plan.live_vorn;
    _timekeeping.last_live_utc_epoch = std::move(plan.live_utc);
    clear_slew_unlocked();
    note_seeded_model_unlocked(*_timekeeping.anchor_mono);
    publish_model_page_unlocked(*_timekeeping.anchor_mono);
}

// One of the two files as start-up finds it.
struct LoadedCacheFile {
    bool present = false;  // something is at the name (its status could be read)
    bool loaded = false;   // read, parsed and applicable
    std::optional<SeedPlan> plan;
    std::string error;  // why it did not load
};

LoadedCacheFile read_cache_file(const std::string& path) {
    LoadedCacheFile file;
    OwnFileRead read = read_own_file(path, kMaxFileBytes);
    file.present = read.present;
    file.error = std::move(read.error);
    if (!read.content) return file;
    std::optional<Json> payload = parse_json(*read.content, &file.error);
    file.loaded = payload && plan_seed(*payload, &file.plan, &file.error);
    return file;
}

}  // namespace

void load_cache() {
    LoadedCacheFile cache = read_cache_file(config.CACHE_FILE);
    LoadedCacheFile copy = read_cache_file(synced_cache_path());
    bool cache_failed = cache.present && !cache.loaded;
    // The synced copy wins only with a higher floor than the cache file, or when the cache file
    // did not load or had nothing to seed: after a power cut the cache file may be torn, or an
    // older one than the copy.
    bool use_copy = copy.plan && (!cache.plan || copy.plan->floor > cache.plan->floor);
    {
        std::lock_guard guard(_lock);
        if (use_copy)
            apply_seed_unlocked(std::move(*copy.plan));
        else if (cache.plan)
            apply_seed_unlocked(std::move(*cache.plan));
        // A cache file that did not load is recorded even when the copy stands in for it, so
        // that an operator learns of it; the copy is only a stand-in, and its failure is logged.
        if (cache_failed)
            _sync.last_error = scrubbed_error_text("cache_load_error: " + cache.error);
    }
    // Read once, at start-up: each failed load is one line.
    if (cache_failed)
        log_event(LogLevel::error, std::string("cache load failed, ") +
                                       (use_copy ? "starting from the synced copy: "
                                                 : "starting without a reading: ") +
                                       config.CACHE_FILE + ": " + cache.error);
    if (copy.present && !copy.loaded)
        log_event(LogLevel::error,
                  "the synced cache copy did not load: " + synced_cache_path() + ": " + copy.error);
    if (use_copy)
        log_event(
            LogLevel::warning,
            "starting from " + synced_cache_path() + ": " +
                (!cache.present ? std::string("the cache file is missing")
                 : cache_failed ? std::string("the cache file did not load")
                                : std::string("it holds a higher floor than the cache file")));
}

bool seed_from_payload_unlocked(const Json& payload, std::string* error) {
    std::optional<SeedPlan> plan;
    if (!plan_seed(payload, &plan, error)) return false;
    if (plan) apply_seed_unlocked(std::move(*plan));
    return true;
}

}  // namespace vornd
