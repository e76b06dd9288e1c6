// Seeding from a cache-file payload of any bytes on a fresh state: a payload that seeds leaves a
// served floor at or above the reading's vorn time and a model that gives a time; one that fails
// says why and changes nothing.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>

#include "vornd/frame/detail.h"
#include "vornd/timekeeping/detail.h"
#include "vornd/timekeeping/timekeeping.h"

namespace {

constexpr double kMono = 1000.0;
constexpr int64_t kWall = 1'780'000'000'000'000;

vornd::Json snapshot_without_saved_at() {
    vornd::Json snapshot = vornd::build_cache_snapshot_unlocked();
    snapshot.erase("saved_at");
    return snapshot;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace vornd;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string error;
    auto payload = parse_json(text, &error);
    if (!payload) return 0;

    set_fake_clock(kMono, kWall);
    std::lock_guard guard(_lock);
    reset_state_unlocked();
    Json before = snapshot_without_saved_at();
    bool seeded = seed_from_payload_unlocked(*payload, &error);
    if (!seeded) {
        if (error.empty() || snapshot_without_saved_at() != before) std::abort();
        return 0;
    }
    if (!_timekeeping.anchor_vorn_epoch) {
        // A payload without a usable reading seeds nothing, silently.
        if (snapshot_without_saved_at() != before) std::abort();
        return 0;
    }
    if (!_timekeeping.cache || !_timekeeping.cache->value.is_object()) std::abort();
    const Json& reading = _timekeeping.cache->value;
    std::string why;
    auto vorn = parse_iso_epoch(reading.at("vorn_time"), &why);
    if (!vorn || !_timekeeping.last_served_epoch || *_timekeeping.last_served_epoch < *vorn)
        std::abort();
    auto model = model_epochs_unlocked(monotonic_now());
    if (!model || std::isnan(model->vorn) || model->vorn < *_timekeeping.last_served_epoch)
        std::abort();
    // The first fetch after the restart works a good reading in without going below the floor.
    double floor = *_timekeeping.last_served_epoch;
    const Json good = Json::object({{"vorn_time", "2026-05-28T20:26:00.000000Z"}});
    if (!install_reading_unlocked(good, ExchangeTiming{kMono + 10.0, kMono + 10.0, std::nullopt},
                                  &why))
        std::abort();
    for (double t : {kMono + 10.0, kMono + 11.0, kMono + 1e6}) {
        maybe_finalize_slew_unlocked(t);
        auto later = model_epochs_unlocked(t);
        if (!later || std::isnan(later->vorn) || later->vorn < floor) std::abort();
    }
    // The seeded state must also write out.
    std::string written = json_text(build_cache_snapshot_unlocked());
    if (!parse_json(written, &why)) std::abort();
    return 0;
}
