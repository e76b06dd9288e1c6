// Time texts of any bytes: reading never crashes, and an instant read from a text with an offset
// is written back by iso_from_epoch as a text that reads to the same microsecond (as far as a
// double holds microseconds at that distance from the epoch).
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "vornd/frame/timestamps.h"

namespace {

// 0001-01-01T00:00:00Z and 9999-12-31T23:59:59.999999Z: what the four-digit forms can hold.
constexpr int64_t kFirstWritableMicros = -62'135'596'800'000'000;
constexpr int64_t kLastWritableMicros = 253'402'300'799'999'999;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string error;
    auto instant = vornd::parse_iso_instant(text, &error);
    if (!instant) {
        if (error.empty()) std::abort();  // a failure always says why
        return 0;
    }
    // The Json path must agree with the plain one.
    auto epoch = vornd::parse_iso_epoch(vornd::Json(std::string(text)), &error);
    if (!epoch || *epoch != vornd::clamp_epoch_to_range(static_cast<double>(instant->micros) / 1e6))
        std::abort();
    // Whatever the text's own date and offset, the instant lies in the years 0001 to 9999.
    if (!vornd::epoch_in_range(*epoch)) std::abort();

    if (!instant->had_offset || instant->micros < kFirstWritableMicros ||
        instant->micros > kLastWritableMicros)
        return 0;
    std::string written = vornd::iso_from_epoch(*epoch);
    // The last microseconds of year 9999 lie within a double's spacing of year 10000, which the
    // four-digit forms can't write.
    if (written.compare(0, 5, "10000") == 0) return 0;
    auto back = vornd::parse_iso_instant(written, &error);
    if (!back || !back->had_offset) std::abort();
    // Below 2^33 seconds a double holds every microsecond count exactly and resolves the
    // microsecond, so the round trip is exact. Beyond, the count of microseconds and then its
    // quotient by 1e6 are each rounded to a double: up to one spacing of doubles apart.
    double spacing_micros = (std::nextafter(std::fabs(*epoch), INFINITY) - std::fabs(*epoch)) * 1e6;
    int64_t allowed =
        std::fabs(*epoch) < 8589934592.0 ? 0 : static_cast<int64_t>(std::ceil(spacing_micros)) + 1;
    if (std::llabs(back->micros - instant->micros) > allowed) std::abort();
    return 0;
}
