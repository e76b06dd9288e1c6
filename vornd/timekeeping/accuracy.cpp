// How close the model can be to the true vorn time: where a reading holds, the rate of vorn
// time against the monotonic clock, and a bound on the error of every answer.
#include <algorithm>
#include <cmath>

#include "vornd/timekeeping/detail.h"

namespace vornd {
namespace {

// Readings carry microseconds and answers are written to the microsecond: a reading is never
// closer than this to what it stands for.
constexpr double kReadingResolutionSec = 2e-6;
// A sample this far off the window's line (beyond its own round trip, twice) is a new regime.
constexpr double kRegimeChangeSec = 0.010;

double line_at(const FrequencyFit& fit, double mono) {
    return fit.offset_ref + fit.frequency * (mono - fit.mono_ref);
}

// The least round trip among the newest samples: the path as it is now. A path that got
// longer is the new normal after this many readings, not after the whole window.
constexpr size_t kRecentTrips = 8;

// Only this daemon's own measured round trips, when measured_only: a shared reading's figure
// is another host's path. nullopt when there is none.
std::optional<double> least_recent_round_trip(const std::vector<FrequencySample>& samples,
                                              size_t count, bool measured_only) {
    std::optional<double> least;
    size_t from = samples.size() > count ? samples.size() - count : 0;
    for (size_t i = from; i < samples.size(); ++i) {
        if (measured_only && !samples[i].round_trip_measured) continue;
        least = std::min(least.value_or(samples[i].round_trip), samples[i].round_trip);
    }
    return least;
}

}  // namespace

ReadingPlacement place_reading(const ExchangeTiming& timing, bool compensate) {
    double whole = std::max(0.0, timing.received - timing.sent);
    ReadingPlacement placed{timing.received, whole, whole, false};
    if (timing.first_byte) {
        placed.round_trip_sec = std::clamp(*timing.first_byte - timing.sent, 0.0, whole);
        placed.round_trip_measured = true;
    }
    if (compensate && placed.round_trip_measured) {
        // The midpoint of the request and the first byte back is where the reading holds when
        // the upstream read its clock before it began to answer. One that sends its headers
        // first (or a proxy that passes them on) can read it as late as the last byte of the
        // body, which the reading in hand follows: the error covers the whole exchange on both
        // sides of the midpoint.
        placed.holds_mono = timing.sent + placed.round_trip_sec / 2;
        placed.error_sec = std::max(placed.round_trip_sec / 2, timing.received - placed.holds_mono);
    }
    // Taken at its arrival, a reading is late by its way back, which the whole exchange bounds.
    placed.error_sec += kReadingResolutionSec;
    return placed;
}

std::optional<FrequencyFit> fit_frequency(const std::vector<FrequencySample>& samples) {
    if (samples.size() < kMinFitSamples) return std::nullopt;
    if (samples.back().mono - samples.front().mono < 1.0) return std::nullopt;
    auto least_trip = least_recent_round_trip(samples, kRecentTrips, true);
    if (!least_trip) least_trip = least_recent_round_trip(samples, kRecentTrips, false);
    // Sums relative to the newest sample: offsets are epochs (some 1e9 s), their differences
    // are what the line is made of.
    const FrequencySample& ref = samples.back();
    double w_sum = 0, x_sum = 0, y_sum = 0;
    std::vector<double> weights;
    weights.reserve(samples.size());
    for (const FrequencySample& s : samples) {
        double sigma = kSampleNoiseSec + std::max(0.0, s.round_trip - *least_trip) / 2;
        double w = 1.0 / (sigma * sigma);
        weights.push_back(w);
        w_sum += w;
        x_sum += w * (s.mono - ref.mono);
        y_sum += w * (s.offset - ref.offset);
    }
    double x_mean = x_sum / w_sum, y_mean = y_sum / w_sum;
    double sxx = 0, sxy = 0;
    for (size_t i = 0; i < samples.size(); ++i) {
        double dx = samples[i].mono - ref.mono - x_mean;
        double dy = samples[i].offset - ref.offset - y_mean;
        sxx += weights[i] * dx * dx;
        sxy += weights[i] * dx * dy;
    }
    if (!(sxx > 0)) return std::nullopt;
    double slope = sxy / sxx;
    // The weights say how good a sample can be at best; when the samples scatter more than
    // that, the uncertainty grows with them.
    double chi2 = 0;
    for (size_t i = 0; i < samples.size(); ++i) {
        double dx = samples[i].mono - ref.mono - x_mean;
        double dy = samples[i].offset - ref.offset - y_mean;
        double r = dy - slope * dx;
        chi2 += weights[i] * r * r;
    }
    double scale = std::max(1.0, chi2 / static_cast<double>(samples.size() - 2));
    return FrequencyFit{slope, std::sqrt(scale / sxx), ref.mono + x_mean, ref.offset + y_mean};
}

void add_frequency_sample(std::vector<FrequencySample>& window, const FrequencySample& sample) {
    if (auto fit = fit_frequency(window)) {
        double gap = std::fabs(sample.mono - fit->mono_ref);
        double allowed = kRegimeChangeSec + 2 * sample.round_trip + 3 * fit->uncertainty * gap;
        if (std::fabs(sample.offset - line_at(*fit, sample.mono)) > allowed) window.clear();
    }
    window.push_back(sample);
    if (window.size() > kFrequencyWindow)
        window.erase(window.begin(), window.end() - kFrequencyWindow);
}

void check_reading_against_bound_unlocked(double target, double t, const ReadingPlacement& placed) {
    // A restored model's first reading disagrees by the time the daemon was down, not by a rate.
    if (!_timekeeping.bound_since_mono || _timekeeping.awaiting_first_reading) return;
    auto model = model_epochs_unlocked(t);
    if (!model) return;
    double served = std::max(model->vorn, _timekeeping.last_served_epoch.value_or(model->vorn));
    auto bound = error_bound_sec_unlocked(t, served);
    if (!bound) return;
    double disagreement = std::fabs(target - served);
    if (!(disagreement > *bound + placed.error_sec)) return;
    // The bound's other terms are what the daemon measured; the rate is what it assumed. A
    // change of rate shows in one reading only as far as it got beyond the readings' errors,
    // so all of the disagreement is counted as rate, the allowance on top; a step of the
    // upstream's time looks the same, and counts as the largest rate the model believes in.
    double since = t - *_timekeeping.bound_since_mono;
    double shown = since > 0 ? disagreement / since : kMaxModelFrequency;
    _timekeeping.rate_error_shown =
        std::max(_timekeeping.rate_error_shown, std::min(shown, kMaxModelFrequency));
    // Readings from before the change say nothing of the rate after it.
    _timekeeping.frequency_samples.clear();
}

void note_frequency_sample_unlocked(const FrequencySample& sample) {
    add_frequency_sample(_timekeeping.frequency_samples, sample);
    auto fit = fit_frequency(_timekeeping.frequency_samples);
    if (!fit) return;  // the last estimate stands until the window has enough again
    // The window holds only readings since the last one that showed a rate beyond the
    // allowance: their estimate measures the rate as it is now.
    _timekeeping.rate_error_shown = 0.0;
    _timekeeping.frequency_estimate =
        std::clamp(fit->frequency, -kMaxModelFrequency, kMaxModelFrequency);
    _timekeeping.frequency_uncertainty = fit->uncertainty;
    if (config.FREQUENCY_ESTIMATE && fit->uncertainty <= kUsableFrequencyUncertainty)
        _timekeeping.model_frequency = *_timekeeping.frequency_estimate;
}

double discount_slow_reading(double target, double heading, double round_trip,
                             double least_round_trip) {
    double explained = std::max(0.0, round_trip - least_round_trip) / 2;
    double disagreement = target - heading;
    if (!(std::fabs(disagreement) > explained)) return heading;
    return target - std::copysign(explained, disagreement);
}

double trusted_target_unlocked(double target, double t, const ReadingPlacement& placed) {
    if (!config.DELAY_COMPENSATION || !placed.round_trip_measured) return target;
    // The reading itself is the newest of the eight.
    auto before = least_recent_round_trip(_timekeeping.frequency_samples, kRecentTrips - 1, true);
    if (!before) return target;
    auto model = model_epochs_unlocked(t);
    if (!model) return target;
    double least = std::min(placed.round_trip_sec, *before);
    // Where the model is headed: its value with the slew still to go, never below the floor.
    double heading = model->vorn + slew_pending_unlocked(t);
    if (_timekeeping.last_served_epoch)
        heading = std::max(heading, *_timekeeping.last_served_epoch);
    return discount_slow_reading(target, heading, placed.round_trip_sec, least);
}

void note_reading_error_unlocked(const ReadingPlacement& placed) {
    _timekeeping.bound_base_sec = placed.error_sec;
    _timekeeping.bound_since_mono = placed.holds_mono;
    if (placed.round_trip_measured)
        _timekeeping.last_round_trip_sec = placed.round_trip_sec;
    else
        _timekeeping.last_round_trip_sec.reset();
}

void note_seeded_model_unlocked(double t) {
    _timekeeping.model_frequency = 0.0;
    _timekeeping.frequency_samples.clear();
    _timekeeping.frequency_estimate.reset();
    _timekeeping.frequency_uncertainty = 0.0;
    _timekeeping.rate_error_shown = 0.0;
    _timekeeping.last_round_trip_sec.reset();
    _timekeeping.awaiting_first_reading = true;
    // The model resumes from the floor, at least the last reading's vorn time, without the time
    // the daemon was down; the restored last_ok says how long ago that reading was, and the
    // reading itself was off by no more than an exchange can take. A last_ok ahead of the wall
    // clock says the clock is behind: the time down is unknown, and so is the bound.
    auto age = last_ok_wall_age_sec_unlocked();
    if (!age || note_restored_last_ok_ahead_unlocked()) {
        _timekeeping.bound_since_mono.reset();
        return;
    }
    double down = std::max(0.0, *age);
    _timekeeping.bound_base_sec = std::max(config.HTTP_TIMEOUT, 0.0) + down;
    _timekeeping.bound_since_mono = t - down;
}

double bound_drift_unlocked() {
    // The allowance, plus what the daemon has seen of the rate being off: the estimate's
    // distance from the rate the model runs at, widened by twice its standard error. An estimate
    // too uncertain for the model to run at still counts here: 2000 +- 60 ppm says the model is
    // far off, and a bound that ignored it would not hold.
    double seen = 0.0;
    if (_timekeeping.frequency_estimate)
        seen = std::fabs(*_timekeeping.frequency_estimate - _timekeeping.model_frequency) +
               2 * _timekeeping.frequency_uncertainty;
    return std::max(config.MAX_DRIFT_PPM, 0.0) * 1e-6 + seen + _timekeeping.rate_error_shown;
}

std::optional<double> error_bound_sec_unlocked(double t, double served_vorn) {
    if (!_timekeeping.bound_since_mono) return std::nullopt;
    auto model = model_epochs_unlocked(t);
    if (!model) return std::nullopt;
    double drift = bound_drift_unlocked();
    double since = std::max(0.0, t - *_timekeeping.bound_since_mono);
    double bound = _timekeeping.bound_base_sec + since * drift +
                   std::fabs(slew_pending_unlocked(t)) + std::fabs(served_vorn - model->vorn);
    return std::ceil(bound * 1e6) / 1e6;
}

std::optional<double> frequency_estimate_ppm_unlocked() {
    if (!_timekeeping.frequency_estimate) return std::nullopt;
    return *_timekeeping.frequency_estimate * 1e6;
}

}  // namespace vornd
