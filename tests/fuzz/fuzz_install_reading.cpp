// Upstream bodies of any bytes installed at a few instants, on a fresh model and on one that
// already runs: the served floor never goes down, and a refused reading says why and changes
// nothing.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "vornd/frame/detail.h"
#include "vornd/timekeeping/detail.h"
#include "vornd/timekeeping/timekeeping.h"

namespace {

constexpr double kMono = 1000.0;
constexpr int64_t kWall = 1'780'000'000'000'000;

struct ModelFields {
    vornd::Json snapshot;  // the cache-file snapshot without saved_at
    std::optional<double> anchor_mono, slew_start_mono, slew_end_mono;
    double slew_total_sec, slew_rate;
    bool operator==(const ModelFields&) const = default;
};

ModelFields model_fields() {
    using vornd::_timekeeping;
    vornd::Json snapshot = vornd::build_cache_snapshot_unlocked();
    snapshot.erase("saved_at");
    return {snapshot,
            _timekeeping.anchor_mono,
            _timekeeping.slew_start_mono,
            _timekeeping.slew_end_mono,
            _timekeeping.slew_total_sec,
            _timekeeping.slew_rate};
}

// What /now does with the model at t: never below the floor, and the floor follows.
void serve_at(double t) {
    using vornd::_timekeeping;
    vornd::maybe_finalize_slew_unlocked(t);
    auto model = vornd::model_epochs_unlocked(t);
    if (!model) return;
    double served = model->vorn;
    if (_timekeeping.last_served_epoch && served < *_timekeeping.last_served_epoch)
        served = *_timekeeping.last_served_epoch;
    _timekeeping.last_served_epoch = served;
}

void install_at(const vornd::Json& reading, double t) {
    using vornd::_timekeeping;
    std::optional<double> floor = _timekeeping.last_served_epoch;
    ModelFields before = model_fields();
    std::string error;
    if (!vornd::install_reading_unlocked(reading, vornd::ExchangeTiming{t, t, std::nullopt},
                                         &error)) {
        if (error.empty() || !(model_fields() == before)) std::abort();
        return;
    }
    if (floor) {
        if (!_timekeeping.last_served_epoch || *_timekeeping.last_served_epoch < *floor)
            std::abort();
        auto model = vornd::model_epochs_unlocked(t);
        if (!model || !(model->vorn >= *floor)) std::abort();
    }
    serve_at(t);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace vornd;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string error;
    auto reading = parse_json(text, &error);
    if (!reading) return 0;

    Config settings = config;
    settings.MAX_SLEW_RATE = 0.25;
    install_config(std::move(settings));
    set_fake_clock(kMono, kWall);
    std::lock_guard guard(_lock);
    const Json good = Json::object({{"vorn_time", "2026-05-28T20:26:00.000000Z"},
                                    {"utc_time", "2026-05-28T20:25:23.000000Z"}});
    const double instants[] = {kMono, kMono + 0.5, kMono + 3600.0, kMono + 3600.0, kMono + 1e6};

    // A fresh model.
    reset_state_unlocked();
    for (double t : instants) install_at(*reading, t);

    // A running model, the fuzzed reading between good ones.
    reset_state_unlocked();
    install_at(good, kMono - 10.0);
    for (double t : instants) {
        install_at(*reading, t);
        install_at(good, t + 0.25);
    }
    return 0;
}
