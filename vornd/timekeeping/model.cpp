// The time model: an anchor (vorn time and UTC at one monotonic instant) plus at most one slew,
// a linear correction that works a new reading in instead of jumping to it.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "vornd/frame/settings.h"
#include "vornd/timekeeping/detail.h"

namespace vornd {
namespace {

// Below this a difference to a reading is no difference at all.
constexpr double kNoDelta = 1e-9;
// No slew is shorter than this.
constexpr double kMinSlewDuration = 1.0;

}  // namespace

bool reading_fits_cache_file(const Reading& reading, std::string* error) {
    size_t size = reading.text.size();
    if (size <= kMaxReadingTextBytes) return true;
    *error = "reading of " + std::to_string(size) + " bytes as file text is larger than " +
             std::to_string(kMaxReadingTextBytes);
    return false;
}

void clear_slew_unlocked() {
    _timekeeping.slew_total_sec = 0.0;
    _timekeeping.slew_start_mono.reset();
    _timekeeping.slew_end_mono.reset();
    _timekeeping.slew_rate = 0.0;
}

double slew_correction_unlocked(double t) {
    if (!_timekeeping.slew_start_mono || !_timekeeping.slew_end_mono) return 0.0;
    if (t <= *_timekeeping.slew_start_mono) return 0.0;
    if (t >= *_timekeeping.slew_end_mono) return _timekeeping.slew_total_sec;
    return (t - *_timekeeping.slew_start_mono) * _timekeeping.slew_rate;
}

double slew_pending_unlocked(double t) {
    if (!_timekeeping.slew_start_mono || !_timekeeping.slew_end_mono) return 0.0;
    return _timekeeping.slew_total_sec - slew_correction_unlocked(t);
}

std::optional<ModelEpochs> model_epochs_unlocked(double t) {
    if (!_timekeeping.anchor_vorn_epoch || !_timekeeping.anchor_mono) return std::nullopt;
    double utc_anchor = _timekeeping.anchor_utc_epoch.value_or(*_timekeeping.anchor_vorn_epoch);
    // Without a frequency estimate in use the rate is exactly 1: elapsed * 1.0 is elapsed.
    double elapsed = (t - *_timekeeping.anchor_mono) * (1.0 + _timekeeping.model_frequency);
    double correction = slew_correction_unlocked(t);
    return ModelEpochs{*_timekeeping.anchor_vorn_epoch + elapsed + correction,
                       utc_anchor + elapsed + correction};
}

std::optional<ModelEpochs> served_epochs_unlocked(double t) {
    auto model = model_epochs_unlocked(t);
    if (!model) return std::nullopt;
    ModelEpochs served = *model;
    if (_timekeeping.last_served_epoch && served.vorn < *_timekeeping.last_served_epoch) {
        double offset = served.vorn - served.utc;
        served.vorn = *_timekeeping.last_served_epoch;
        served.utc = served.vorn - offset;
    }
    // A model that runs past the end of 9999 holds there: a later instant has no text, and a
    // floor beyond it would never load again. The floor itself is always in range.
    served.vorn = clamp_epoch_to_range(served.vorn);
    served.utc = clamp_epoch_to_range(served.utc);
    return served;
}

void maybe_finalize_slew_unlocked(double t) {
    if (!_timekeeping.slew_end_mono || t < *_timekeeping.slew_end_mono) return;
    double end = *_timekeeping.slew_end_mono;
    auto at_end = model_epochs_unlocked(end);
    if (at_end) {
        // The anchor moves to the end of the slew, not to t: the model's value is unchanged.
        _timekeeping.anchor_vorn_epoch = at_end->vorn;
        _timekeeping.anchor_utc_epoch = at_end->utc;
        _timekeeping.anchor_mono = end;
    }
    clear_slew_unlocked();
    publish_model_page_unlocked(t);
}

void set_cache_reading_unlocked(Json reading) {
    _timekeeping.cache = std::make_shared<const Reading>(std::move(reading));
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
    if (!_timekeeping.anchor_vorn_epoch || !_timekeeping.anchor_mono) {
        _timekeeping.anchor_vorn_epoch = target_vorn;
        _timekeeping.anchor_utc_epoch = live.utc + (target_vorn - live.vorn);
        _timekeeping.anchor_mono = t;
        // Carried forward to t, a reading from the last moments of 9999 can run past them.
        _timekeeping.last_served_epoch = clamp_epoch_to_range(target_vorn);
        clear_slew_unlocked();
        return;
    }
    maybe_finalize_slew_unlocked(t);
    ModelEpochs current = model_epochs_unlocked(t).value_or(ModelEpochs{target_vorn, live.utc});
    // A new anchor never lies below what has been served.
    if (_timekeeping.last_served_epoch && current.vorn < *_timekeeping.last_served_epoch) {
        double shift = *_timekeeping.last_served_epoch - current.vorn;
        current.vorn += shift;
        current.utc += shift;
    }
    double delta = target_vorn - current.vorn;
    _timekeeping.anchor_vorn_epoch = current.vorn;
    _timekeeping.anchor_utc_epoch = current.utc;
    _timekeeping.anchor_mono = t;
    if (std::fabs(delta) < kNoDelta) {
        clear_slew_unlocked();
    } else {
        double rate = std::max(config.MAX_SLEW_RATE, kSlowestSlewRate);
        double duration = std::max(std::fabs(delta) / rate, kMinSlewDuration);
        _timekeeping.slew_total_sec = delta;
        _timekeeping.slew_start_mono = t;
        _timekeeping.slew_end_mono = t + duration;
        _timekeeping.slew_rate = delta / duration;
    }
}

// The readings of a run held for confirmation: the first and two more.
constexpr size_t kConfirmingReadings = 3;

// How far ahead of the model a reading may be without confirmation: MAX_CORRECTION_SEC, and for
// the first reading since the cache file seeded the model also the time since the restored
// last_ok, which the restored model left out (none when that time is unknown).
double allowed_ahead_unlocked() {
    double most = std::max(*config.MAX_CORRECTION_SEC, 0.0);
    if (!_timekeeping.awaiting_first_reading || _timekeeping.restored_last_ok_ahead) return most;
    return most + std::max(0.0, cache_age_sec_unlocked().value_or(0.0));
}

// With MAX_CORRECTION_SEC: true when the reading that gives target_vorn at t may go in; false,
// with *error, while it is held. What a reading says the model is off by is measured against
// where the model is headed (its value with the slew still to go), which runs at the model's
// own rate: readings seconds apart that tell the same truth say the same. A reading goes in
// when it and the two held just before it agree within kConfirmWithinSec.
bool confirmed_correction_unlocked(double target_vorn, double t, std::string* error) {
    std::vector<double>& held = _timekeeping.held_offsets_sec;
    if (!config.MAX_CORRECTION_SEC || !_timekeeping.anchor_vorn_epoch ||
        !_timekeeping.anchor_mono) {
        held.clear();
        return true;
    }
    auto model = model_epochs_unlocked(t);
    if (!model) return true;
    double pending = slew_pending_unlocked(t);
    double off = target_vorn - (model->vorn + pending);
    double most = std::max(*config.MAX_CORRECTION_SEC, 0.0);
    // The part of the slew still to go that earlier readings put there unconfirmed counts with
    // this one: readings each a little further than the last must not walk the model past the
    // setting without confirmation.
    double unconfirmed = _timekeeping.unconfirmed_correction_sec;
    double carried =
        unconfirmed * pending > 0.0
            ? std::copysign(std::min(std::fabs(unconfirmed), std::fabs(pending)), pending)
            : 0.0;
    double correction = off + carried;
    if (correction >= -most && correction <= allowed_ahead_unlocked()) {
        held.clear();  // a reading in agreement ends a run
        _timekeeping.unconfirmed_correction_sec = correction;
        return true;
    }
    held.push_back(off);
    // The run is the newest readings that all agree: an older one that tells another story
    // leaves it.
    auto spread = [&] {
        auto [least, highest] = std::minmax_element(held.begin(), held.end());
        return *highest - *least;
    };
    while (held.size() > 1 && spread() > kConfirmWithinSec) held.erase(held.begin());
    if (held.size() >= kConfirmingReadings) {
        held.clear();
        _timekeeping.unconfirmed_correction_sec = 0.0;  // the whole slew to go is confirmed now
        return true;
    }
    size_t still = kConfirmingReadings - held.size();
    *error = seconds_text(off, "reading %+.3f s off the model") +
             seconds_text(most, ", beyond VORN_MAX_CORRECTION_SEC (%g s)") + ": held until " +
             std::to_string(still) + (still == 1 ? " more reading" : " more readings") +
             " in a row agree with it within 1 s";
    return false;
}

// The forward step at start: the first reading since start-up that is ahead of the (restored)
// model by more than STEP_AT_START_SEC moves the model to it at once. Never backwards, and with
// MAX_CORRECTION_SEC never further than a reading may be ahead without confirmation: the rest
// is then worked in by a slew. *capped: the step fell short of the reading.
bool step_forward_unlocked(double target_vorn, double t, double* stepped_sec, bool* capped) {
    if (!config.STEP_AT_START_SEC || !_timekeeping.awaiting_first_reading) return false;
    if (!_timekeeping.anchor_vorn_epoch || !_timekeeping.anchor_mono) return false;
    maybe_finalize_slew_unlocked(t);
    auto current = model_epochs_unlocked(t);
    if (!current) return false;
    double served = std::max(current->vorn, _timekeeping.last_served_epoch.value_or(current->vorn));
    double ahead = target_vorn - served;
    // A setting of 0 or less still steps forward only.
    if (!(ahead > std::max(*config.STEP_AT_START_SEC, 0.0))) return false;
    double step = ahead;
    if (config.MAX_CORRECTION_SEC) step = std::min(ahead, allowed_ahead_unlocked());
    if (!(step > 0.0)) return false;
    *capped = step < ahead;
    double to = *capped ? served + step : target_vorn;
    // The model's vorn - UTC difference is kept, as through every slew.
    double offset = current->vorn - current->utc;
    _timekeeping.anchor_vorn_epoch = to;
    _timekeeping.anchor_utc_epoch = to - offset;
    _timekeeping.anchor_mono = t;
    clear_slew_unlocked();
    *stepped_sec = step;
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

    // Answers served while the reading was parsed, or while this waited for the lock, moved
    // the floor on the old model: an anchor placed before them would make the served time jump
    // by the gap. The reading is carried forward to the install instead. The first reading has
    // no model to keep up with, and anchors where it arrived.
    double t = timing.received;
    if (_timekeeping.anchor_vorn_epoch && _timekeeping.anchor_mono && timing.installed)
        t = std::max(t, *timing.installed);
    ReadingPlacement placed = place_reading(timing, config.DELAY_COMPENSATION);
    // The vorn time the reading gives for t: where it holds, carried forward at the model's rate.
    // Where it holds at t (the rules' way), this is exactly the reading's vorn time.
    double target = live->vorn + (t - placed.holds_mono) * (1.0 + _timekeeping.model_frequency);

    if (!confirmed_correction_unlocked(target, t, error)) {
        if (report) report->held = true;
        return false;
    }

    check_reading_against_bound_unlocked(target, t, placed);
    double stepped = 0.0;
    bool capped = false;
    bool did_step = step_forward_unlocked(target, t, &stepped, &capped);
    if (!did_step) {
        double trusted = trusted_target_unlocked(target, t, placed);
        fold_into_model_unlocked(*live, trusted, t);
        // The model is headed for trusted, which is that much further from the true time.
        placed.error_sec += std::fabs(target - trusted);
    } else if (capped) {
        fold_into_model_unlocked(*live, target, t);  // the rest of the way as a slew
    }
    // The model has its new anchor at t at the old rate; the new rate runs from t on, so the
    // model's value does not jump.
    note_frequency_sample_unlocked(
        FrequencySample{placed.holds_mono, live->vorn - placed.holds_mono, placed.round_trip_sec,
                        placed.round_trip_measured});
    note_reading_error_unlocked(placed);
    _timekeeping.awaiting_first_reading = false;
    _timekeeping.restored_last_ok_ahead = false;

    _timekeeping.cache = std::move(stored);
    _timekeeping.last_live_vorn_epoch = live->vorn;
    _timekeeping.last_live_utc_epoch = live->utc;
    if (report) report->stepped_sec = did_step ? std::optional(stepped) : std::nullopt;
    publish_model_page_unlocked(t);
    return true;
}

}  // namespace vornd
