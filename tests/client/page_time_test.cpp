// The time a page gives at an instant: each case a page and an instant against what the
// daemon's /now would answer. The numbers are binary fractions, so that the expected times are
// exact and a case fails on a nanosecond.
#include <cmath>
#include <functional>

#include "page_fixture.h"

namespace vorn_client_test {
namespace {

// The anchor pair every case measures from. kAnchorVorn is 1.7e9 plus a quarter, a binary fraction
// a double holds exactly.
constexpr double kAnchorMono = 1000.0;
constexpr double kAnchorVorn = 1.7e9 + 0.25;
constexpr double kOffset = 37.0;  // vorn - UTC
// The exclusive upper end of served seconds, as checked by the range test.
constexpr int64_t kEndSec = 253402300800;

// A page anchored at kAnchorMono: no rate, and no slew, floor or bound (their flags clear),
// valid for an hour.
vorn_page plain_page() {
    // The quota grade differs from live_members' OK, so the test can see the grade passed through
    // to the served time.
    vorn_page page = live_members(kAnchorMono, kAnchorVorn);
    page.flags = VORN_PAGE_HAS_MODEL;
    page.quota_grade = VORN_PAGE_QUOTA_WARNING;
    return page;
}

// The slew adds slew_rate per second between its start and end. At 15 s it has added 5 × 2^-7 =
// 0.0390625 s, and from 20 s on it has added the whole 0.078125.
void with_slew(vorn_page& page) {
    page.flags |= VORN_PAGE_HAS_SLEW;
    page.slew_start_mono = kAnchorMono + 10.0;
    page.slew_end_mono = kAnchorMono + 20.0;
    page.slew_rate = 0.0078125;  // 2^-7 s per s
    page.slew_total = 0.078125;  // over the 10 s
}

// The bound grows from its base by drift per second since bound_since_mono: at 10 s, 0.001 +
// 0.0001 × 10 = 0.002.
void with_bound(vorn_page& page) {
    page.flags |= VORN_PAGE_HAS_BOUND;
    page.bound_base_sec = 0.001;
    page.bound_since_mono = kAnchorMono;
    page.bound_drift = 0.0001;
}

// One page and one instant: change spoils or extends plain_page, and status is what
// vorn_model_time must return. The other members give the expected time, mode and bound when the
// status is OK.
struct Case {
    const char* name;
    std::function<void(vorn_page&)> change;
    double after_anchor_sec;  // the instant, as seconds after kAnchorMono
    vorn_status status;
    long double vorn_after_anchor_ns;  // the vorn time, as nanoseconds after kAnchorVorn
    uint32_t mode;
    double bound_sec;  // -1: no bound
};

long double anchor_ns() {
    return 1.7e9L * 1e9L + 250000000.0L;
}

// Rates and slews are powers of two, so each expected time is exact: a rate of 2^-10 over 8 s adds
// 8 × 2^-10 = 0.0078125 s, giving 8.0078125e9 ns. At exactly 5 s, live_until and valid_until still
// give LIVE and a time. At 5.5 s and 5.001 s they give HOLDOVER and EXPIRED. A NaN limit counts as
// expired.
const Case kCases[] = {
    {"at the anchor", [](vorn_page&) {}, 0.0, VORN_STATUS_OK, 0, VORN_MODE_LIVE, -1},
    {"ten seconds on", [](vorn_page&) {}, 10.5, VORN_STATUS_OK, 10.5e9L, VORN_MODE_LIVE, -1},
    {"before the anchor (a page published a little after the reading)", [](vorn_page&) {}, -0.25,
     VORN_STATUS_OK, -0.25e9L, VORN_MODE_LIVE, -1},
    {"seven nanoseconds on, kept to the nanosecond", [](vorn_page&) {}, 7e-9, VORN_STATUS_OK, 7,
     VORN_MODE_LIVE, -1},
    {"a fast rate", [](vorn_page& p) { p.rate = 0.0009765625; }, 8.0, VORN_STATUS_OK, 8.0078125e9L,
     VORN_MODE_LIVE, -1},
    {"a slow rate", [](vorn_page& p) { p.rate = -0.0009765625; }, 8.0, VORN_STATUS_OK, 7.9921875e9L,
     VORN_MODE_LIVE, -1},
    {"before the slew", with_slew, 5.0, VORN_STATUS_OK, 5e9L, VORN_MODE_LIVE, -1},
    {"at the slew's start", with_slew, 10.0, VORN_STATUS_OK, 10e9L, VORN_MODE_LIVE, -1},
    {"half through the slew", with_slew, 15.0, VORN_STATUS_OK, 15.0390625e9L, VORN_MODE_LIVE, -1},
    {"after the slew", with_slew, 30.0, VORN_STATUS_OK, 30.078125e9L, VORN_MODE_LIVE, -1},
    {"slew members without their flag are ignored",
     [](vorn_page& p) {
         with_slew(p);
         // With the flag cleared, the slew members stay set but are not applied, so 30 s after the
         // anchor is exactly 30e9 ns.
         p.flags &= ~VORN_PAGE_HAS_SLEW;
     },
     30.0, VORN_STATUS_OK, 30e9L, VORN_MODE_LIVE, -1},
    {"a floor below the model changes nothing",
     [](vorn_page& p) {
         p.flags |= VORN_PAGE_HAS_FLOOR;
         // At 2 s the model is already 1 s past this floor, so the floor does not move the time.
         p.floor_vorn = kAnchorVorn + 1.0;
     },
     2.0, VORN_STATUS_OK, 2e9L, VORN_MODE_LIVE, -1},
    {"a floor above the model holds the time",
     [](vorn_page& p) {
         p.flags |= VORN_PAGE_HAS_FLOOR;
         // At 2 s the model is 3.5 s below this floor, so the time is held at the floor's +5.5 s.
         p.floor_vorn = kAnchorVorn + 5.5;
     },
     2.0, VORN_STATUS_OK, 5.5e9L, VORN_MODE_LIVE, -1},
    {"a floor without its flag is ignored", [](vorn_page& p) { p.floor_vorn = kAnchorVorn + 5.5; },
     2.0, VORN_STATUS_OK, 2e9L, VORN_MODE_LIVE, -1},
    {"the bound's base and its growth", with_bound, 10.0, VORN_STATUS_OK, 10e9L, VORN_MODE_LIVE,
     0.002},
    {"the bound does not shrink before its start",
     [](vorn_page& p) {
         with_bound(p);
         // At 10 s the bound's start still lies 90 s ahead. The bound stays at its base of 0.001
         // rather than falling by 0.0001 × 90.
         p.bound_since_mono = kAnchorMono + 100.0;
     },
     10.0, VORN_STATUS_OK, 10e9L, VORN_MODE_LIVE, 0.001},
    {"the bound holds the slew still to come",
     [](vorn_page& p) {
         with_bound(p);
         with_slew(p);
         // With no drift, the bound is the base plus the slew still to come. At 15 s, 0.078125 −
         // 0.0390625 = 0.0390625 remains, and 0.001 + 0.0390625 = 0.0400625.
         p.bound_drift = 0.0;
     },
     15.0, VORN_STATUS_OK, 15.0390625e9L, VORN_MODE_LIVE, 0.040063},  // 0.0400625 rounded up
    {"the bound holds the floor's lift",
     [](vorn_page& p) {
         with_bound(p);
         p.bound_drift = 0.0;
         p.flags |= VORN_PAGE_HAS_FLOOR;
         // At 2 s the floor lifts the time 0.5 s above the model, and the bound covers that lift:
         // 0.001 + 0.5 = 0.501.
         p.floor_vorn = kAnchorVorn + 2.5;
     },
     2.0, VORN_STATUS_OK, 2.5e9L, VORN_MODE_LIVE, 0.501},
    {"the bound is rounded up to the microsecond",
     [](vorn_page& p) {
         with_bound(p);
         p.bound_drift = 0.0;
         // 1.2 µs rounds up to 2 µs, not to the nearest microsecond.
         p.bound_base_sec = 0.0000012;
     },
     1.0, VORN_STATUS_OK, 1e9L, VORN_MODE_LIVE, 0.000002},
    {"live until live_until", [](vorn_page& p) { p.live_until_mono = kAnchorMono + 5.0; }, 5.0,
     VORN_STATUS_OK, 5e9L, VORN_MODE_LIVE, -1},
    {"live_until passed: holdover", [](vorn_page& p) { p.live_until_mono = kAnchorMono + 5.0; },
     5.5, VORN_STATUS_OK, 5.5e9L, VORN_MODE_HOLDOVER, -1},
    {"holdover stays holdover", [](vorn_page& p) { p.mode = VORN_PAGE_HOLDOVER; }, 1.0,
     VORN_STATUS_OK, 1e9L, VORN_MODE_HOLDOVER, -1},
    {"at valid_until still a time", [](vorn_page& p) { p.valid_until_mono = kAnchorMono + 5.0; },
     5.0, VORN_STATUS_OK, 5e9L, VORN_MODE_LIVE, -1},
    {"valid_until passed: expired", [](vorn_page& p) { p.valid_until_mono = kAnchorMono + 5.0; },
     5.001, VORN_STATUS_EXPIRED, 0, 0, -1},
    {"a limit that is not a number: expired",
     [](vorn_page& p) { p.valid_until_mono = std::nan(""); }, 1.0, VORN_STATUS_EXPIRED, 0, 0, -1},
    {"no model: warming", [](vorn_page& p) { p.flags = 0; }, 1.0, VORN_STATUS_WARMING, 0, 0, -1},
    {"no model and past the limit: still warming, which has no time to undercut",
     [](vorn_page& p) {
         p.flags = 0;
         // A limit of 0 is long past any uptime, yet the status is WARMING, not EXPIRED.
         p.valid_until_mono = 0;
     },
     1.0, VORN_STATUS_WARMING, 0, 0, -1},
    // Members no daemon writes give no time: a nonsense one would be held by the high-water
    // mark for the rest of the process.
    {"an anchor that is not a number", [](vorn_page& p) { p.anchor_vorn = std::nan(""); }, 1.0,
     VORN_STATUS_NOT_DAEMON_FILE, 0, 0, -1},
    {"a monotonic anchor that is not a number", [](vorn_page& p) { p.anchor_mono = std::nan(""); },
     1.0, VORN_STATUS_NOT_DAEMON_FILE, 0, 0, -1},
    {"a monotonic anchor no uptime reaches", [](vorn_page& p) { p.anchor_mono = -1e300; }, 1.0,
     VORN_STATUS_NOT_DAEMON_FILE, 0, 0, -1},
    {"a UTC anchor past the range", [](vorn_page& p) { p.anchor_utc = HUGE_VAL; }, 1.0,
     VORN_STATUS_NOT_DAEMON_FILE, 0, 0, -1},
    {"vorn - UTC beyond what nanoseconds in 64 bits hold",
     [](vorn_page& p) { p.anchor_utc = p.anchor_vorn - 1e10; }, 1.0, VORN_STATUS_NOT_DAEMON_FILE, 0,
     0, -1},
    {"a rate that is not a number", [](vorn_page& p) { p.rate = std::nan(""); }, 1.0,
     VORN_STATUS_NOT_DAEMON_FILE, 0, 0, -1},
    {"a rate that runs the clock backwards", [](vorn_page& p) { p.rate = -2.0; }, 1.0,
     VORN_STATUS_NOT_DAEMON_FILE, 0, 0, -1},
    {"a slew twice as steep as the clock, backwards (VORN_MAX_SLEW_RATE above 1)",
     [](vorn_page& p) {
         with_slew(p);
         p.slew_rate = -2.0;
         // A slew of −2 s per second over the 10 s slew takes 20 s back. At 15 s the model reads
         // 15 − 2 × 5 = 5 s and is served OK, whereas a rate of −2 is refused.
         p.slew_total = -20.0;
     },
     15.0, VORN_STATUS_OK, 5e9L, VORN_MODE_LIVE, -1},
    {"a slew rate without end",
     [](vorn_page& p) {
         with_slew(p);
         // An infinite slew rate is refused even though the 1 s instant lies before the slew
         // starts.
         p.slew_rate = HUGE_VAL;
     },
     1.0, VORN_STATUS_NOT_DAEMON_FILE, 0, 0, -1},
    {"a floor that is not a number",
     [](vorn_page& p) {
         p.flags |= VORN_PAGE_HAS_FLOOR;
         // A member in use must be a number, so a NaN floor with its flag set is refused as not
         // the daemon's.
         p.floor_vorn = std::nan("");
     },
     1.0, VORN_STATUS_NOT_DAEMON_FILE, 0, 0, -1},
    {"a bound that grows by no number",
     [](vorn_page& p) {
         with_bound(p);
         p.bound_drift = std::nan("");
     },
     1.0, VORN_STATUS_NOT_DAEMON_FILE, 0, 0, -1},
    {"a bound below zero",
     [](vorn_page& p) {
         with_bound(p);
         p.bound_base_sec = -HUGE_VAL;
     },
     1.0, VORN_STATUS_NOT_DAEMON_FILE, 0, 0, -1},
    {"members out of use may hold anything",
     [](vorn_page& p) {
         p.slew_rate = std::nan("");
         p.floor_vorn = HUGE_VAL;
         // plain_page leaves the slew, floor and bound flags clear, so these values are never read
         // and the page serves as usual.
         p.bound_drift = -HUGE_VAL;
     },
     1.0, VORN_STATUS_OK, 1e9L, VORN_MODE_LIVE, -1},
    {"nonsense members past the limit: expired",
     [](vorn_page& p) {
         p.rate = std::nan("");
         // The limit lies 1 s before the instant, so expiry is reported ahead of the NaN rate,
         // which would otherwise give NOT_DAEMON_FILE.
         p.valid_until_mono = kAnchorMono;
     },
     1.0, VORN_STATUS_EXPIRED, 0, 0, -1},
};

class PageTime : public ::testing::TestWithParam<Case> {};

// Each case on both roads: the short one these pages take, and the long one of the extremes.
TEST_P(PageTime, AsTheDaemonWouldServe) {
    const Case& c = GetParam();
    vorn_page page = plain_page();
    c.change(page);
    double instant = kAnchorMono + c.after_anchor_sec;
    // The instant is split into whole seconds and nanoseconds. −0.25 gives 999 s and 750000000 ns,
    // and 7e-9 gives 1000 s and 7 ns.
    timespec now{static_cast<time_t>(std::floor(instant)), 0};
    now.tv_nsec = std::lround((instant - std::floor(instant)) * 1e9);
    vorn_model prepared;
    // The page is prepared once. Normal pages, usable and with a model, must come out with fast
    // set, and every other page with it clear.
    vorn_prepare_model(&page, &prepared);
    bool normal = !prepared.unusable && (page.flags & VORN_PAGE_HAS_MODEL);
    EXPECT_EQ(prepared.fast, normal ? 1 : 0) << "a normal page takes the short road";
    for (int fast : {1, 0}) {
        SCOPED_TRACE(fast ? "the short road" : "the long road");
        vorn_model model = prepared;
        model.fast = model.fast && fast;
        vorn_time time{};
        // -1 is a second that no OK case here gives, so it shows whether a refused call wrote a
        // time.
        time.vorn_sec = -1;
        ASSERT_EQ(vorn_model_time(&model, &now, &time), c.status);
        if (c.status != VORN_STATUS_OK) {
            EXPECT_EQ(time.vorn_sec, -1) << "no time without ok";
            continue;
        }
        EXPECT_EQ(vorn_ns(time) - anchor_ns(), c.vorn_after_anchor_ns);
        // Both scales come from the same instant, so their difference must be the page's 37 s
        // exactly.
        EXPECT_EQ(vorn_ns(time) - utc_ns(time), kOffset * 1e9L) << "vorn - UTC is the model's";
        EXPECT_EQ(time.mode, c.mode);
        EXPECT_EQ(time.quota_grade, VORN_QUOTA_WARNING);
        EXPECT_EQ(time.has_bound, c.bound_sec >= 0);
        if (c.bound_sec >= 0) {
            EXPECT_NEAR(time.error_bound_sec, c.bound_sec, 1e-12);
        }
    }
}

// Pages of every shape a daemon writes near today's time, at instants all over their life:
// both roads give the same time to the nanosecond, and the same bound.
TEST(PageTimeRoads, AgreeOnEveryNormalPage) {
    // next returns the top 53 bits of the xorshift state times 2^-53, a double in [0, 1). The
    // fixed seed gives the same 20000 pages on every run.
    uint64_t state = 88172645463325252u;
    auto next = [&state] {  // xorshift: the same pages on every run
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return static_cast<double>(state >> 11) * 0x1p-53;
    };
    for (int n = 0; n < 20000; ++n) {
        double mono = 1e3 + next() * 1e7;
        vorn_page page = live_members(mono, 1.7e9 + next() * 3e8);
        page.anchor_utc = page.anchor_vorn - 37.0 - next();
        page.rate = (next() - 0.5) * 1e-3;
        page.flags |= VORN_PAGE_HAS_SLEW;
        page.slew_start_mono = mono + (next() - 0.5) * 10;
        page.slew_end_mono = page.slew_start_mono + next() * 100;
        // Every fifth page gets slew rates up to ±2.5 instead of ±0.25, steeper than the clock
        // itself.
        page.slew_rate = (next() - 0.5) * (n % 5 == 0 ? 5.0 : 0.5);
        // The total is the rate times the slew's length, as the daemon keeps them.
        page.slew_total = page.slew_rate * (page.slew_end_mono - page.slew_start_mono);
        page.floor_vorn = page.anchor_vorn + (next() - 0.7) * 10;
        page.bound_drift = next() * 1e-4;
        page.published_mono = mono - next();
        // Instants run from 40 s before the anchor to 160 s after it, so many fall before, inside
        // and past the slew.
        double at = mono + (next() - 0.2) * 200;
        timespec now{static_cast<time_t>(at), 0};
        now.tv_nsec = static_cast<long>((at - std::floor(at)) * 1e9);
        vorn_model model;
        vorn_prepare_model(&page, &model);
        ASSERT_TRUE(model.fast) << "page " << n;
        vorn_time quick{}, slow{};
        ASSERT_EQ(vorn_model_time(&model, &now, &quick), VORN_STATUS_OK) << "page " << n;
        model.fast = 0;
        ASSERT_EQ(vorn_model_time(&model, &now, &slow), VORN_STATUS_OK) << "page " << n;
        ASSERT_EQ(vorn_ns(quick), vorn_ns(slow)) << "page " << n;
        ASSERT_EQ(utc_ns(quick), utc_ns(slow)) << "page " << n;
        ASSERT_EQ(quick.error_bound_sec, slow.error_bound_sec) << "page " << n;
    }
}

// A page whose rate and slew together still run forwards (1 + rate + slew rate >= 0) gives a
// time that never decreases from one nanosecond of the clock to the next, on either road:
// before, at the start of, through and after a slew back, whatever the rate's sign.
TEST(PageTimeRoads, NeverDecreaseFromOneNanosecondToTheNext) {
    struct Shape {
        double rate, slew_rate, slew_start, slew_end, slew_total;
    };
    // Slews over 2.5 s; then slews as the daemon writes them (its rate the total over the
    // duration), whose end and start, rounded to the nanosecond, don't lie exactly where the
    // total says (by tens of nanoseconds at an uptime of years, a double of seconds being 30 ns
    // wide there).
    const double mono = 1e5 + 0.123456;
    // 1 + rate + slew rate is never negative here. {0, −1} and {−0.5, −0.5} reach exactly 0, where
    // the time may stand still but not go back.
    const Shape shapes[] = {
        {-5e-4, -0.9, mono - 0.5, mono + 2.0, -0.9 * 2.5},
        {-0.004, -0.25, mono - 0.5, mono + 2.0, -0.25 * 2.5},
        {-0.3, -0.6, mono - 0.5, mono + 2.0, -0.6 * 2.5},
        {5e-4, -0.99, mono - 0.5, mono + 2.0, -0.99 * 2.5},
        {-0.5, -0.5, mono - 0.5, mono + 2.0, -0.5 * 2.5},
        {0.0, -1.0, mono - 0.5, mono + 2.0, -2.5},
        {-5e-3, 0.25, mono - 0.5, mono + 2.0, 0.25 * 2.5},
        {0.00013570305525086179, -0.46209091014602871, 200000115.56787544, 200000121.64349893,
         -2.8074903841164915},
        {-0.0003797006271528409, -0.069526260270552795, 200000142.47987762, 200000160.09045476,
         -1.2243975703226435},
        {0.00019764606798616037, -0.67476129239922333, 100671.7028769118, 100677.58991897148,
         -3.9723481085962575},
    };
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(testing::Message() << "rate " << shape.rate << ", slew " << shape.slew_rate
                                        << " from " << shape.slew_start);
        // Anchored 10 s before the slew and valid until 100 s past it. The floor is switched off
        // so it cannot hold the time up and hide a step back.
        vorn_page page = live_members(shape.slew_start - 10.0, 1.78e9 + 0.987654);
        page.valid_until_mono = shape.slew_end + 100.0;
        page.flags &= ~VORN_PAGE_HAS_FLOOR;
        page.rate = shape.rate;
        page.flags |= VORN_PAGE_HAS_SLEW;
        page.slew_start_mono = shape.slew_start;
        page.slew_end_mono = shape.slew_end;
        page.slew_rate = shape.slew_rate;
        page.slew_total = shape.slew_total;
        vorn_model model;
        vorn_prepare_model(&page, &model);
        // The shape runs forwards, so vorn_prepare_model must mark the model monotone.
        ASSERT_TRUE(model.monotone);
        for (int fast : {1, 0}) {
            SCOPED_TRACE(fast ? "the short road" : "the long road");
            // Once the long road's pass sets fast to 0 it stays cleared, so the order {1, 0} is
            // what keeps the short road first.
            model.fast = model.fast && fast;
            for (double around :
                 {shape.slew_start, (shape.slew_start + shape.slew_end) / 2, shape.slew_end}) {
                // 100000 consecutive nanoseconds centred on the slew's start, middle and end.
                auto from = static_cast<int64_t>(around * 1e9) - 50000;
                long double last = 0;
                for (int64_t ns = from; ns < from + 100000; ++ns) {
                    timespec now{static_cast<time_t>(ns / 1000000000),
                                 static_cast<long>(ns % 1000000000)};
                    vorn_time time{};
                    ASSERT_EQ(vorn_model_time(&model, &now, &time), VORN_STATUS_OK);
                    ASSERT_GE(vorn_ns(time), last) << "at " << ns << " ns";
                    last = vorn_ns(time);
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, PageTime, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             return "case" + std::to_string(info.index);
                         });

// The range's ends: a served time stays within the years 1 to 9999 on both scales.
TEST(PageTimeRange, HeldWithinTheYears1To9999) {
    vorn_page page = plain_page();
    // One second before kEndSec and 100 s later, the model would pass the end. The time is held at
    // its last nanosecond instead.
    page.anchor_vorn = static_cast<double>(kEndSec) - 1.0;
    page.anchor_utc = page.anchor_vorn - kOffset;
    timespec now{static_cast<time_t>(kAnchorMono) + 100, 0};
    vorn_time time{};
    ASSERT_EQ(vorn_page_time(&page, &now, &time), VORN_STATUS_OK);
    EXPECT_EQ(time.vorn_sec, kEndSec - 1);
    EXPECT_EQ(time.vorn_nsec, 999999999u);
    EXPECT_LT(time.utc_sec, kEndSec);

    page.anchor_vorn = -62135596800.0 + 1.0;
    page.anchor_utc = page.anchor_vorn + 100.0;  // UTC ahead, vorn at the range's start
    // 50 s before the anchor, the model reads 49 s before the range's start. The time is held at
    // the start itself, with 0 ns.
    now.tv_sec = static_cast<time_t>(kAnchorMono) - 50;
    ASSERT_EQ(vorn_page_time(&page, &now, &time), VORN_STATUS_OK);
    EXPECT_EQ(time.vorn_sec, -62135596800);
    EXPECT_EQ(time.vorn_nsec, 0u);
}

}  // namespace
}  // namespace vorn_client_test
