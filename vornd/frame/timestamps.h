// The text forms of instants (timestamps.cpp): the ISO 8601 texts the daemon reads and writes in
// its files, answers and logs, and the range of instants they can name. On the ground: every
// layer stamps or reads times (the quota's month, the model's readings, the fleet's records),
// and the texts need nothing above it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vornd/frame/frame.h"

namespace vornd {

// Every instant the daemon reads, installs, serves, saves and loads lies in the years 0001 to
// 9999 (UTC), the years the four-digit time texts can name: from kFirstEpoch up to, not
// including, kEndEpoch. An instant outside is refused where it arrives, so that a file the
// daemon wrote always loads again.
constexpr double kFirstEpoch = -62135596800.0;  // 0001-01-01T00:00:00Z
constexpr double kEndEpoch = 253402300800.0;    // 10000-01-01T00:00:00Z, the first one outside
bool epoch_in_range(double epoch);
// epoch held within the range (the last double below kEndEpoch at the top); NaN stays NaN.
double clamp_epoch_to_range(double epoch);

// The current UTC wall-clock time to the microsecond: YYYY-MM-DDTHH:MM:SS.ffffff+00:00.
std::string utcnow_iso();

// An instant read from ISO 8601 text: microseconds since the epoch, and whether the text carried
// an offset (a text without one is taken as the host's local time).
struct ParsedInstant {
    int64_t micros;
    bool had_offset;
};
// Reads YYYY-MM-DD, optionally followed by 'T' or ' ' and HH:MM[:SS[.fraction]], and after a
// time optionally +HH:MM or -HH:MM; every "Z" counts as "+00:00". Digits of the fraction beyond
// the sixth are dropped. An instant outside the years 0001 to 9999 in UTC fails, whatever its
// own date says. On failure returns nullopt with a description in *error.
std::optional<ParsedInstant> parse_iso_instant(std::string_view text, std::string* error);
// Epoch seconds of a time text; a value that is not text, or text that can't be read, fails.
// The last microseconds of 9999, which a double rounds up to kEndEpoch, give the last double
// below it.
std::optional<double> parse_iso_epoch(const Json& value, std::string* error);

// YYYY-MM-DDTHH:MM:SS.ffffffZ, the fraction rounded to the microsecond, halves to even.
std::string iso_from_epoch(double epoch);
// Midnight of the first day of the current UTC month: YYYY-MM-01T00:00:00+00:00.
std::string current_period_start_iso();

// The nearest multiple of 0.001, halves to even on the exact binary value.
double round3(double value);

}  // namespace vornd
