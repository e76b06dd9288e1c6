// What the log tells of the time model: each change of mode once, and large corrections.
#include <cmath>
#include <cstdio>
#include <utility>

#include "vornd/timekeeping/detail.h"
#include "vornd/timekeeping/timekeeping.h"

namespace vornd {

// Formats into a 64-byte buffer, and snprintf cuts anything longer to 63 characters, so the
// formats stay short: "%+.3f s" with 1.5 gives "+1.500 s".
std::string seconds_text(double seconds, const char* format) {
    char text[64];
    std::snprintf(text, sizeof text, format, seconds);
    return text;
}

namespace {

// Holdover is logged as a warning; live and warming are logged as info.
LogLevel mode_level(Mode mode) {
    return mode == Mode::holdover ? LogLevel::warning : LogLevel::info;
}

}  // namespace

// Holdover names last_ok only when it is a non-empty string, and "none" otherwise. Live adds
// nothing after its name.
std::string mode_text(Mode mode, const Json& last_ok) {
    std::string text = "mode " + std::string(mode_name(mode));
    if (mode == Mode::holdover) {
        text += ", last success ";
        bool known = last_ok.is_string() && !last_ok.get_ref<const std::string&>().empty();
        text += known ? last_ok.get_ref<const std::string&>() : "none";
    } else if (mode == Mode::warming) {
        text += ", no reading yet";
    }
    return text;
}

// The holdover suffix is taken from mode_text by cutting its leading "mode holdover", so both
// texts read the same. A correction is shown only on a return from holdover to live when one is
// given.
std::string mode_change_text(Mode from, Mode to, const Json& last_ok,
                             std::optional<double> correction_sec) {
    std::string text = "mode " + std::string(mode_name(from)) + " -> " + std::string(mode_name(to));
    if (to == Mode::holdover) {
        text += mode_text(to, last_ok).substr(std::string("mode holdover").size());
    } else if (to == Mode::live && from == Mode::holdover && correction_sec) {
        text += ", correction " + seconds_text(*correction_sec, "%+.3f s");
    }
    return text;
}

// Returns a line only when the mode differs from the one last told. told_mode is still updated and
// the page republished for the first, silent change.
std::optional<std::string> note_mode_change_unlocked(double t,
                                                     std::optional<double> correction_sec) {
    Mode mode = current_mode_unlocked(t);
    if (mode == _timekeeping.told_mode) return std::nullopt;
    std::optional<Mode> from = std::exchange(_timekeeping.told_mode, mode);
    publish_model_page_unlocked(t);
    // The first one is the mode at start-up, which the start-up lines name.
    if (!from) return std::nullopt;
    return mode_change_text(*from, mode, _sync.last_ok, correction_sec);
}

void log_mode_change(std::optional<double> correction_sec) {
    std::optional<std::string> line;
    LogLevel level = LogLevel::info;
    {
        std::lock_guard guard(_lock);
        line = note_mode_change_unlocked(monotonic_now(), correction_sec);
        // Takes the level from the mode just noted, or info when none has ever been told.
        level = mode_level(_timekeeping.told_mode.value_or(Mode::warming));
    }
    // Written after _lock is released: a slow stderr must not hold up the answers.
    if (line) log_event(level, *line);
}

std::optional<std::string> correction_text(double correction_sec, double pending_sec,
                                           double slew_sec) {
    // Measures the correction against what is still pending, so 3.0 with 2.5 pending counts as
    // 0.5. The negated test also drops NaN.
    if (!(std::fabs(correction_sec - pending_sec) > kLargeCorrectionSec)) return std::nullopt;
    return "large correction of " + seconds_text(correction_sec, "%+.3f s") +
           " to the upstream reading, worked in over " + seconds_text(slew_sec, "%.1f s");
}

void log_installed_reading(double correction_sec, double pending_sec, double slew_sec) {
    // The mode line goes first, so a return to live carries its correction before any
    // large-correction warning.
    log_mode_change(correction_sec);
    if (auto line = correction_text(correction_sec, pending_sec, slew_sec))
        log_event(LogLevel::warning, *line);
}

std::string forward_step_text(double stepped_sec) {
    return "stepped forward " + seconds_text(stepped_sec, "%+.3f s") +
           " to the first reading since start-up";
}

void log_forward_step(double stepped_sec) {
    log_event(LogLevel::info, forward_step_text(stepped_sec));
}

}  // namespace vornd
