// The true vorn time and the readings stamped from it.
//
// The true vorn time is a piecewise-linear function of the host's monotonic clock
// (steady_clock, CLOCK_MONOTONIC, which Python's time.monotonic() reads too): at start it is
// the wall clock (UTC) plus the offset, and from then on it advances by 1 + rate_error·1e-6
// seconds per monotonic second. POST /config changes it from the instant of the change on
// (control.cpp): a new rate_error_ppm bends the line there with no jump, a new offset_sec steps
// it by the difference from the old offset, step_sec steps it by that much (and moves
// offset_sec with it). GET /model gives the line in force and the ones before it, so that a
// test can tell the true vorn time at any monotonic instant. A reading's utc_time is the host's
// wall clock, its vorn_time the true vorn time at the instant it is stamped.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "standin.h"

namespace standin {

long long steady_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

long long vorn_at(const Segment& segment, long long mono_ns) {
    return segment.vorn_ns +
           std::llround(static_cast<double>(mono_ns - segment.mono_ns) * segment.rate);
}

double rate_of(double ppm) {
    return 1.0 + ppm * 1e-6;
}

// Starts a new piece at mono_ns, step_ns away from where the old one is then, at a new rate.
// The caller holds g_state.mutex.
void rebase_locked(long long mono_ns, long long step_ns, double rate) {
    long long vorn_ns = vorn_at(g_state.segments.back(), mono_ns) + step_ns;
    if (g_state.segments.size() >= kMaxSegments) {
        g_state.segments.erase(g_state.segments.begin());
    }
    g_state.segments.push_back({mono_ns, vorn_ns, rate});
}

namespace {

// YYYY-MM-DDTHH:MM:SS.ffffffZ for epoch microseconds.
std::string z_form(long long micros) {
    long long seconds = micros >= 0 ? micros / 1000000 : -((-micros + 999999) / 1000000);
    long long fraction = micros - seconds * 1000000;
    std::time_t whole = static_cast<std::time_t>(seconds);
    std::tm parts{};
    gmtime_r(&whole, &parts);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ", parts.tm_year + 1900,
                  parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
                  fraction);
    return text;
}

long long floor_div(long long value, long long divisor) {
    long long quotient = value / divisor;
    return (value % divisor != 0 && value < 0) ? quotient - 1 : quotient;
}

}  // namespace

Stamp stamp_now() {
    long long mono = steady_ns();
    long long utc = std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    return {mono, utc};
}

Json make_reading(const Stamp& stamp) {
    long long index;
    long long vorn_ns;
    size_t padding;
    {
        std::lock_guard guard(g_state.mutex);
        index = ++g_state.readings_served;
        // The piece in force at the stamp: a change that came in since then began later.
        auto piece = std::find_if(g_state.segments.rbegin(), g_state.segments.rend(),
                                  [&](const Segment& s) { return s.mono_ns <= stamp.mono_ns; });
        vorn_ns = vorn_at(piece == g_state.segments.rend() ? g_state.segments.front() : *piece,
                          stamp.mono_ns);
        padding = g_state.padding_bytes;
    }
    Json reading = Json::object();
    reading["vorn_time"] = z_form(floor_div(vorn_ns, 1000));
    reading["utc_time"] = z_form(stamp.utc_micros);
    reading["source"] = "vorn-standin";
    reading["epoch_index"] = index;
    reading["server"] = "vorn-standin/1";
    reading["leap_hint"] = nullptr;
    if (padding > 0) reading["padding"] = std::string(padding, 'p');
    return reading;
}

}  // namespace standin
