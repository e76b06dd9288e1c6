// What a page's members could have given its readers, worked out with the readers' own
// arithmetic (libvornclient's), so that the floor the daemon takes from it is no hair below
// what any reader computed.
#include <algorithm>
#include <cmath>

// libvornclient's own parts, from its static library: the readers' arithmetic itself.
#include <client_internal.h>
#include "vornd/timekeeping/detail.h"

namespace vornd {
namespace {

constexpr int64_t kNsPerSec = 1000000000;
// How much later than a double of monotonic seconds the clock's own count of nanoseconds may
// have been: half the double's width (60 ns below 2^30 s of uptime) and the rounding of its
// product with 1e9 (64 ns near 1e18). A reader that read the clock that much after the double's
// value, and still before the daemon, may have used the members going out.
constexpr int64_t kClockReadingSlackNs = 256;

// A monotonic instant as whole nanoseconds, rounded down as readers take their limits.
int64_t floor_ns(double mono) {
    double ns = std::floor(mono * 1e9);
    return ns >= 9e18 ? INT64_MAX : ns <= -9e18 ? INT64_MIN : static_cast<int64_t>(ns);
}

// sec.nsec as readers split an epoch double: whole seconds, then the rest rounded to the
// nanosecond.
bool reads_at_or_above(double epoch, int64_t sec, int64_t nsec) {
    auto whole = static_cast<int64_t>(epoch);
    if (static_cast<double>(whole) > epoch) whole -= 1;
    auto ns = static_cast<int64_t>((epoch - static_cast<double>(whole)) * 1e9 + 0.5);
    if (ns >= kNsPerSec) {
        whole += 1;
        ns -= kNsPerSec;
    }
    return whole > sec || (whole == sec && ns >= nsec);
}

}  // namespace

std::optional<double> highest_time_given(const vorn_page& members, double t) {
    // Readers use the members from the instant they read them until their limit; a time that
    // runs backwards is highest at a corner: where the page starts, where its slew starts or
    // ends, or at the end.
    int64_t read_at = floor_ns(t);
    if (read_at < INT64_MAX - kClockReadingSlackNs) read_at += kClockReadingSlackNs;
    int64_t to = std::min(read_at, floor_ns(members.valid_until_mono));
    const double corners[] = {members.published_mono, members.slew_start_mono,
                              members.slew_end_mono};
    std::optional<vorn_time> highest;
    auto consider = [&](int64_t at) {
        timespec instant{static_cast<time_t>(at / kNsPerSec), static_cast<long>(at % kNsPerSec)};
        if (instant.tv_nsec < 0) {
            instant.tv_nsec += kNsPerSec;
            instant.tv_sec -= 1;
        }
        vorn_time time;
        if (vorn_page_time(&members, &instant, &time) != VORN_STATUS_OK) return;
        if (!highest || time.vorn_sec > highest->vorn_sec ||
            (time.vorn_sec == highest->vorn_sec && time.vorn_nsec > highest->vorn_nsec))
            highest = time;
    };
    consider(to);
    for (double corner : corners)
        if (std::isfinite(corner)) consider(std::min(floor_ns(corner), to));
    if (!highest) return std::nullopt;
    double epoch = static_cast<double>(highest->vorn_sec) + highest->vorn_nsec * 1e-9;
    for (int i = 0; i < 4 && !reads_at_or_above(epoch, highest->vorn_sec, highest->vorn_nsec); ++i)
        epoch = std::nextafter(epoch, HUGE_VAL);
    return epoch;
}

}  // namespace vornd
