// The cache file: the model, the last reading and the served floor, carried across restarts.
#include <algorithm>

#include "vornd/timekeeping/timekeeping.h"

namespace vornd {
namespace {

// Instants the time texts can name: years 0001 to 9999.
constexpr double kFirstEpoch = -62135596800.0;  // 0001-01-01T00:00:00Z
constexpr double kLastEpoch = 253402300799.0;   // 9999-12-31T23:59:59Z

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
    if (!(epoch >= kFirstEpoch && epoch <= kLastEpoch)) {
        *error = std::string(name) + " is outside the years 0001 to 9999";
        return false;
    }
    *out = epoch;
    return true;
}

}  // namespace

namespace {

// What a cache save writes, copied under _lock so that it is turned into text and written
// after the lock is released.
struct CacheSnapshot {
    std::string saved_at;
    Json last_ok;
    Json last_error;
    double backoff = 0.0;
    std::string cache_text;
    std::optional<double> anchor_vorn_epoch;
    std::optional<double> anchor_utc_epoch;
    std::optional<double> last_served_epoch;
    std::optional<double> last_live_vorn_epoch;
    Json last_live_utc_epoch;
};

CacheSnapshot take_cache_snapshot_unlocked() {
    return {utcnow_iso(),
            _state.last_ok,
            _state.last_error,
            _state.backoff,
            _state.cache_text,
            _state.anchor_vorn_epoch,
            _state.anchor_utc_epoch,
            _state.last_served_epoch,
            _state.last_live_vorn_epoch,
            _state.last_live_utc_epoch};
}

void append_member(std::string& out, std::string_view key) {
    if (out.size() > 1) out += ", ";
    append_json_string(out, key);
    out += ": ";
}

void append_optional(std::string& out, std::string_view key, const std::optional<double>& v) {
    append_member(out, key);
    if (v)
        append_json_double(out, *v);
    else
        out += "null";
}

// The snapshot's eleven members, in their order, in the file text form.
std::string cache_snapshot_text(const CacheSnapshot& s) {
    std::string out = "{";
    out.reserve(s.cache_text.size() + 512);
    append_member(out, "schema");
    out += "\"vornd_v2_test\"";
    append_member(out, "saved_at");
    append_json_string(out, s.saved_at);
    append_member(out, "last_ok");
    append_json_text(out, s.last_ok);
    append_member(out, "last_error");
    append_json_text(out, s.last_error);
    append_member(out, "backoff");
    append_json_double(out, s.backoff);
    append_member(out, "cache");
    out += s.cache_text;
    append_optional(out, "anchor_vorn_epoch", s.anchor_vorn_epoch);
    append_optional(out, "anchor_utc_epoch", s.anchor_utc_epoch);
    append_optional(out, "last_served_epoch", s.last_served_epoch);
    append_optional(out, "last_live_vorn_epoch", s.last_live_vorn_epoch);
    append_member(out, "last_live_utc_epoch");
    append_json_text(out, s.last_live_utc_epoch);
    out += '}';
    return out;
}

}  // namespace

Json build_cache_snapshot_unlocked() {
    std::string ignored;
    return parse_json(cache_snapshot_text(take_cache_snapshot_unlocked()), &ignored)
        .value_or(Json());
}

void write_cache_snapshot() {
    CacheSnapshot snapshot;
    {
        std::lock_guard guard(_lock);
        snapshot = take_cache_snapshot_unlocked();
    }
    std::string text = cache_snapshot_text(snapshot);
    std::string error;
    begin_file_save();
    bool saved = replace_file(config.CACHE_FILE, text, &error);
    end_file_save();
    if (!saved) record_error("cache_save_error: " + error);
}

void load_cache() {
    if (probe_file(config.CACHE_FILE) != FileProbe::present) return;
    std::string error;
    std::optional<Json> payload;
    if (auto text = read_whole_file(config.CACHE_FILE, kMaxFileBytes, &error))
        payload = parse_json(*text, &error);
    std::lock_guard guard(_lock);
    if (!payload || !seed_from_payload_unlocked(*payload, &error))
        _state.last_error = "cache_load_error: " + error;
}

bool seed_from_payload_unlocked(const Json& payload, std::string* error) {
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
    std::optional<double> served, live_vorn;
    if (!read_floor_candidate(member_or("last_served_epoch", nullptr), "last_served_epoch", &served,
                              error) ||
        !read_floor_candidate(member_or("last_live_vorn_epoch", *vorn), "last_live_vorn_epoch",
                              &live_vorn, error))
        return false;
    Json live_utc = member_or("last_live_utc_epoch", *utc);

    double floor = *vorn;
    if (live_vorn) floor = std::max(floor, *live_vorn);
    if (served) floor = std::max(floor, *served);
    double floor_utc = floor - (*vorn - *utc);

    set_cache_reading_unlocked(data);
    _state.anchor_vorn_epoch = floor;
    _state.anchor_utc_epoch = floor_utc;
    _state.anchor_mono = monotonic_now();
    _state.last_served_epoch = floor;
    _state.last_ok = member_or("last_ok", nullptr);
    _state.last_error = member_or("last_error", nullptr);
    _state.last_live_vorn_epoch = live_vorn;
    _state.last_live_utc_epoch = std::move(live_utc);
    clear_slew_unlocked();
    return true;
}

}  // namespace vornd
