// Conversions between epoch seconds and the ISO 8601 text forms the daemon reads and writes.
// The forms are part of the file and answer formats, so they are produced digit by digit here.
#include <cfenv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <mutex>

#include <nlohmann/json.hpp>

#include "vornd/frame/detail.h"
#include "vornd/frame/timestamps.h"

namespace vornd {
namespace {

constexpr int64_t kMicrosPerSecond = 1'000'000;
constexpr int64_t kSecondsPerDay = 86'400;

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's days_from_civil).
int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

struct CivilDate {
    int64_t year;
    int month;
    int day;
};

CivilDate civil_from_days(int64_t z) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    return {yoe + era * 400 + (m <= 2), m, d};
}

int64_t floor_div(int64_t a, int64_t b) {
    return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

bool is_leap(int64_t y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

int days_in_month(int64_t y, int m) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// Writes whole seconds and microseconds since the epoch as YYYY-MM-DDTHH:MM:SS.ffffff + suffix.
std::string format_instant(int64_t seconds, int64_t micros, const char* suffix) {
    int64_t days = floor_div(seconds, kSecondsPerDay);
    int64_t of_day = seconds - days * kSecondsPerDay;
    CivilDate date = civil_from_days(days);
    char text[64];
    std::snprintf(text, sizeof text, "%04lld-%02d-%02dT%02d:%02d:%02d.%06lld%s",
                  static_cast<long long>(date.year), date.month, date.day,
                  static_cast<int>(of_day / 3600), static_cast<int>(of_day / 60 % 60),
                  static_cast<int>(of_day % 60), static_cast<long long>(micros), suffix);
    return text;
}

// A cursor over the text being parsed.
struct Reader {
    std::string_view text;
    size_t pos = 0;

    bool done() const { return pos == text.size(); }
    bool take(char c) {
        if (pos < text.size() && text[pos] == c) {
            ++pos;
            return true;
        }
        return false;
    }
    // Exactly n digits.
    std::optional<int> digits(int n) {
        if (pos + n > text.size()) return std::nullopt;
        int value = 0;
        for (int i = 0; i < n; ++i) {
            char c = text[pos + i];
            if (c < '0' || c > '9') return std::nullopt;
            value = value * 10 + (c - '0');
        }
        pos += n;
        return value;
    }
};

// Seconds since the epoch of a broken-down local time, as the host's zone (TZ) says.
std::optional<int64_t> local_to_epoch(int64_t year, int month, int day, int hour, int minute,
                                      int second) {
    static std::once_flag zone_read;
    std::call_once(zone_read, [] { tzset(); });
    struct tm local = {};
    local.tm_year = static_cast<int>(year - 1900);
    local.tm_mon = month - 1;
    local.tm_mday = day;
    local.tm_hour = hour;
    local.tm_min = minute;
    local.tm_sec = second;
    local.tm_isdst = -1;
    errno = 0;
    time_t result = mktime(&local);
    if (result == static_cast<time_t>(-1) && errno != 0) return std::nullopt;
    return static_cast<int64_t>(result);
}

// The largest epoch in range, written 9999-12-31T23:59:59.999969Z.
const double kLastEpochInRange = std::nextafter(kEndEpoch, 0.0);

}  // namespace

bool epoch_in_range(double epoch) {
    return epoch >= kFirstEpoch && epoch < kEndEpoch;
}

double clamp_epoch_to_range(double epoch) {
    if (epoch < kFirstEpoch) return kFirstEpoch;
    if (epoch > kLastEpochInRange) return kLastEpochInRange;
    return epoch;
}

std::string iso_offset_from_micros(int64_t micros) {
    int64_t seconds = floor_div(micros, kMicrosPerSecond);
    return format_instant(seconds, micros - seconds * kMicrosPerSecond, "+00:00");
}

std::string utcnow_iso() {
    return iso_offset_from_micros(wall_now_micros());
}

std::string iso_from_epoch(double epoch) {
    if (!std::isfinite(epoch) || std::fabs(epoch) > 1e14) return "invalid";
    // The whole seconds are split off first, exactly; only the fraction is scaled and rounded,
    // halves to even (the default rounding mode), so that 0.0000025 gives .000002.
    double whole = std::floor(epoch);
    double fraction = epoch - whole;
    int64_t micros = static_cast<int64_t>(std::nearbyint(fraction * 1e6));
    int64_t seconds = static_cast<int64_t>(whole);
    if (micros >= kMicrosPerSecond) {
        seconds += 1;
        micros -= kMicrosPerSecond;
    }
    return format_instant(seconds, micros, "Z");
}

std::string current_period_start_iso() {
    int64_t days = floor_div(floor_div(wall_now_micros(), kMicrosPerSecond), kSecondsPerDay);
    CivilDate date = civil_from_days(days);
    char text[40];
    std::snprintf(text, sizeof text, "%04lld-%02d-01T00:00:00+00:00",
                  static_cast<long long>(date.year), date.month);
    return text;
}

// An unreadable time text in an error is quoted only when it is made of the characters time
// texts are made of, so that whatever else a sender put there (an echo of a secret, in any
// encoding) is never stored or shown; otherwise only its length is given.
namespace {
std::string quoted_if_time_characters(std::string_view text) {
    constexpr std::string_view kTimeCharacters = "0123456789TtZz:.+- ";
    std::string shown;
    if (text.find_first_not_of(kTimeCharacters) == std::string_view::npos) {
        shown.append(1, '"').append(text.substr(0, 64)).append(1, '"');
    } else {
        shown.append("(").append(std::to_string(text.size()));
        shown.append(" bytes, not shown: not only time characters)");
    }
    return shown;
}
}  // namespace

std::optional<ParsedInstant> parse_iso_instant(std::string_view original, std::string* error) {
    // Every "Z" stands for "+00:00".
    std::string text;
    text.reserve(original.size() + 8);
    for (char c : original) {
        if (c == 'Z')
            text += "+00:00";
        else
            text += c;
    }
    auto fail = [&](const char* why) -> std::optional<ParsedInstant> {
        *error = "invalid ISO 8601 time text " + quoted_if_time_characters(original) + ": " + why;
        return std::nullopt;
    };

    Reader in{text};
    auto year = in.digits(4);
    if (!year || !in.take('-')) return fail("expected YYYY-MM-DD");
    auto month = in.digits(2);
    if (!month || !in.take('-')) return fail("expected YYYY-MM-DD");
    auto day = in.digits(2);
    if (!day) return fail("expected YYYY-MM-DD");
    if (*year < 1 || *month < 1 || *month > 12 || *day < 1 || *day > days_in_month(*year, *month))
        return fail("no such date");

    int hour = 0, minute = 0, second = 0;
    int64_t micros = 0;
    bool had_offset = false;
    int64_t offset_sec = 0;
    if (!in.done()) {
        if (!in.take('T') && !in.take(' ')) return fail("expected 'T' or ' ' after the date");
        auto h = in.digits(2);
        if (!h || !in.take(':')) return fail("expected HH:MM");
        auto m = in.digits(2);
        if (!m) return fail("expected HH:MM");
        hour = *h;
        minute = *m;
        if (in.take(':')) {
            auto s = in.digits(2);
            if (!s) return fail("expected seconds");
            second = *s;
            if (in.take('.')) {
                int count = 0;
                while (in.pos < text.size() && text[in.pos] >= '0' && text[in.pos] <= '9') {
                    // Digits beyond the sixth are dropped, not rounded.
                    if (count < 6) micros = micros * 10 + (text[in.pos] - '0');
                    ++count;
                    ++in.pos;
                }
                if (count == 0) return fail("expected digits after the decimal point");
                for (int i = count; i < 6; ++i) micros *= 10;
            }
        }
        if (hour > 23 || minute > 59 || second > 59) return fail("no such time of day");
        if (!in.done()) {
            int sign = in.take('+') ? 1 : (in.take('-') ? -1 : 0);
            if (sign == 0) return fail("unexpected text after the time");
            auto oh = in.digits(2);
            if (!oh || !in.take(':')) return fail("expected an offset +HH:MM");
            auto om = in.digits(2);
            if (!om || *oh > 23 || *om > 59) return fail("expected an offset +HH:MM");
            if (!in.done()) return fail("unexpected text after the offset");
            had_offset = true;
            offset_sec = sign * (*oh * 3600 + *om * 60);
        }
    }

    int64_t seconds;
    if (had_offset) {
        seconds = days_from_civil(*year, *month, *day) * kSecondsPerDay + hour * 3600 +
                  minute * 60 + second - offset_sec;
    } else {
        auto local = local_to_epoch(*year, *month, *day, hour, minute, second);
        if (!local) return fail("local time out of range");
        seconds = *local;
    }
    // An offset or the host's zone can carry a date of 0001 or 9999 into the year before or
    // after, which no time text the daemon writes can name.
    constexpr int64_t kFirstSecond = static_cast<int64_t>(kFirstEpoch);
    constexpr int64_t kEndSecond = static_cast<int64_t>(kEndEpoch);
    if (seconds < kFirstSecond || seconds >= kEndSecond)
        return fail("the instant in UTC is outside the years 0001 to 9999");
    return ParsedInstant{seconds * kMicrosPerSecond + micros, had_offset};
}

std::optional<double> parse_iso_epoch(const Json& value, std::string* error) {
    if (!value.is_string()) {
        // Its type only: an array or object would quote the sender's bytes.
        *error = std::string("time value is not text but ") + value.type_name();
        return std::nullopt;
    }
    auto instant = parse_iso_instant(value.get_ref<const std::string&>(), error);
    if (!instant) return std::nullopt;
    return clamp_epoch_to_range(static_cast<double>(instant->micros) / 1e6);
}

double round3(double value) {
    // From 1e15 on a double has no digits below 0.1 left to round.
    if (!std::isfinite(value) || std::fabs(value) >= 1e15) return value;
    // printf rounds the exact binary value, halves to even; reading the text back gives the
    // double nearest to that multiple of 0.001.
    char text[64];
    std::snprintf(text, sizeof text, "%.3f", value);
    return std::strtod(text, nullptr);
}

}  // namespace vornd
