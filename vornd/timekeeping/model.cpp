// The time model: an anchor (vorn time and UTC at one monotonic instant) plus at most one slew,
// a linear correction that works a new reading in instead of jumping to it.
#include <algorithm>
#include <cmath>

#include "vornd/timekeeping/detail.h"

namespace vornd {
namespace {

// Below this a difference to a reading is no difference at all.
constexpr double kNoDelta = 1e-9;
// The slowest slew rate there is; smaller settings are raised to it.
constexpr double kMinSlewRate = 1e-6;
// No slew is shorter than this.
constexpr double kMinSlewDuration = 1.0;

// True when the reading's file text fits the cache file; else a description in *error.
bool reading_fits_cache_file(const Reading& reading, std::string* error) {
    size_t size = reading.text.size();
    if (size <= kMaxReadingTextBytes) return true;
    *error = "reading of " + std::to_string(size) + " bytes as file text is larger than " +
             std::to_string(kMaxReadingTextBytes);
    return false;
}

}  // namespace

void clear_slew_unlocked() {
    _state.slew_total_sec = 0.0;
    _state.slew_start_mono.reset();
    _state.slew_end_mono.reset();
    _state.slew_rate = 0.0;
}

double slew_correction_unlocked(double t) {
    if (!_state.slew_start_mono || !_state.slew_end_mono) return 0.0;
    if (t <= *_state.slew_start_mono) return 0.0;
    if (t >= *_state.slew_end_mono) return _state.slew_total_sec;
    return (t - *_state.slew_start_mono) * _state.slew_rate;
}

double slew_pending_unlocked(double t) {
    if (!_state.slew_start_mono || !_state.slew_end_mono) return 0.0;
    return _state.slew_total_sec - slew_correction_unlocked(t);
}

std::optional<ModelEpochs> model_epochs_unlocked(double t) {
    if (!_state.anchor_vorn_epoch || !_state.anchor_mono) return std::nullopt;
    double utc_anchor = _state.anchor_utc_epoch.value_or(*_state.anchor_vorn_epoch);
    // Without a frequency estimate in use the rate is exactly 1: elapsed * 1.0 is elapsed.
    double elapsed = (t - *_state.anchor_mono) * (1.0 + _state.model_frequency);
    double correction = slew_correction_unlocked(t);
    return ModelEpochs{*_state.anchor_vorn_epoch + elapsed + correction,
                       utc_anchor + elapsed + correction};
}

void maybe_finalize_slew_unlocked(double t) {
    if (!_state.slew_end_mono || t < *_state.slew_end_mono) return;
    double end = *_state.slew_end_mono;
    auto at_end = model_epochs_unlocked(end);
    if (at_end) {
        // The anchor moves to the end of the slew, not to t: the model's value is unchanged.
        _state.anchor_vorn_epoch = at_end->vorn;
        _state.anchor_utc_epoch = at_end->utc;
        _state.anchor_mono = end;
    }
    clear_slew_unlocked();
}

void set_cache_reading_unlocked(Json reading) {
    _state.cache = std::make_shared<const Reading>(std::move(reading));
}

namespace {

// The two epochs of a reading, read before anything changes.
struct LiveEpochs {
    double vorn;
    double utc;
};

std::optional<LiveEpochs> read_live_epochs(const Json& reading, std::string* error) {
    if (!reading.is_object()) {
        *error = "reading is not a JSON object";
        return std::nullopt;
    }
    auto vorn_member = reading.find("vorn_time");
    if (vorn_member == reading.end()) {
        *error = "reading has no vorn_time";
        return std::nullopt;
    }
    std::string why;
    auto live_vorn = parse_iso_epoch(*vorn_member, &why);
    if (!live_vorn) {
        *error = "vorn_time: " + why;
        return std::nullopt;
    }
    auto utc_member = reading.find("utc_time");
    std::optional<double> live_utc = live_vorn;
    if (utc_member != reading.end() && !is_empty_value(*utc_member)) {
        live_utc = parse_iso_epoch(*utc_member, &why);
        if (!live_utc) {
            *error = "utc_time: " + why;
            return std::nullopt;
        }
    }
    return LiveEpochs{*live_vorn, *live_utc};
}

// Folds the vorn time that a reading gives for t into the model: the first one anchors it,
// a later one becomes a slew from the model's value at t (never below the served floor).
void fold_into_model_unlocked(const LiveEpochs& live, double target_vorn, double t) {
    if (!_state.anchor_vorn_epoch || !_state.anchor_mono) {
        _state.anchor_vorn_epoch = target_vorn;
        _state.anchor_utc_epoch = live.utc + (target_vorn - live.vorn);
        _state.anchor_mono = t;
        _state.last_served_epoch = target_vorn;
        clear_slew_unlocked();
        return;
    }
    maybe_finalize_slew_unlocked(t);
    ModelEpochs current = model_epochs_unlocked(t).value_or(ModelEpochs{target_vorn, live.utc});
    // A new anchor never lies below what has been served.
    if (_state.last_served_epoch && current.vorn < *_state.last_served_epoch) {
        double shift = *_state.last_served_epoch - current.vorn;
        current.vorn += shift;
        current.utc += shift;
    }
    double delta = target_vorn - current.vorn;
    _state.anchor_vorn_epoch = current.vorn;
    _state.anchor_utc_epoch = current.utc;
    _state.anchor_mono = t;
    if (std::fabs(delta) < kNoDelta) {
        clear_slew_unlocked();
    } else {
        double rate = std::max(config.MAX_SLEW_RATE, kMinSlewRate);
        double duration = std::max(std::fabs(delta) / rate, kMinSlewDuration);
        _state.slew_total_sec = delta;
        _state.slew_start_mono = t;
        _state.slew_end_mono = t + duration;
        _state.slew_rate = delta / duration;
    }
}

// The forward step at start: the first reading since start-up that is ahead of the (restored)
// model by more than STEP_AT_START_SEC moves the model to it at once. Never backwards.
bool step_forward_unlocked(double target_vorn, double t, double* stepped_sec) {
    if (!config.STEP_AT_START_SEC || !_state.awaiting_first_reading) return false;
    if (!_state.anchor_vorn_epoch || !_state.anchor_mono) return false;
    maybe_finalize_slew_unlocked(t);
    auto current = model_epochs_unlocked(t);
    if (!current) return false;
    double served = std::max(current->vorn, _state.last_served_epoch.value_or(current->vorn));
    double ahead = target_vorn - served;
    // A setting of 0 or less still steps forward only.
    if (!(ahead > std::max(*config.STEP_AT_START_SEC, 0.0))) return false;
    // The model's vorn - UTC difference is kept, as through every slew.
    double offset = current->vorn - current->utc;
    _state.anchor_vorn_epoch = target_vorn;
    _state.anchor_utc_epoch = target_vorn - offset;
    _state.anchor_mono = t;
    clear_slew_unlocked();
    *stepped_sec = ahead;
    return true;
}

}  // namespace

bool install_reading_unlocked(const Json& reading, const ExchangeTiming& timing, std::string* error,
                              InstallReport* report) {
    auto live = read_live_epochs(reading, error);
    if (!live) return false;
    // The reading's one copy, and its file text, are made here.
    auto stored = std::make_shared<const Reading>(reading);
    if (!reading_fits_cache_file(*stored, error)) return false;

    double t = timing.received;
    ReadingPlacement placed = place_reading(timing, config.DELAY_COMPENSATION);
    // The vorn time the reading gives for t: where it holds, carried forward at the model's rate.
    // Where it holds at t (the rules' way), this is exactly the reading's vorn time.
    double target = live->vorn + (t - placed.holds_mono) * (1.0 + _state.model_frequency);

    check_reading_against_bound_unlocked(target, t, placed);
    double stepped = 0.0;
    bool did_step = step_forward_unlocked(target, t, &stepped);
    if (!did_step) {
        double trusted = trusted_target_unlocked(target, t, placed);
        fold_into_model_unlocked(*live, trusted, t);
        // The model is headed for trusted, which is that much further from the true time.
        placed.error_sec += std::fabs(target - trusted);
    }
    // The model has its new anchor at t at the old rate; the new rate runs from t on, so the
    // model's value does not jump.
    note_frequency_sample_unlocked(
        FrequencySample{placed.holds_mono, live->vorn - placed.holds_mono, placed.round_trip_sec,
                        placed.round_trip_measured});
    note_reading_error_unlocked(placed);
    _state.awaiting_first_reading = false;

    _state.cache = std::move(stored);
    _state.last_live_vorn_epoch = live->vorn;
    _state.last_live_utc_epoch = live->utc;
    if (report) report->stepped_sec = did_step ? std::optional(stepped) : std::nullopt;
    return true;
}

bool install_live_anchor_unlocked(const Json& reading, double t, std::string* error) {
    return install_reading_unlocked(reading, ExchangeTiming{t, t, std::nullopt}, error);
}

}  // namespace vornd
