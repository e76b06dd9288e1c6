/* The time a page gives at a monotonic instant, computed as the daemon's /now computes it.
 *
 * Epoch seconds near 2e9 leave a double a quarter of a microsecond of resolution, so the
 * anchors are split into whole seconds and nanoseconds, and what moves with the clock is
 * worked out in integer nanoseconds: a double only for the rate's and the slew's small
 * products. Integer steps are also the short road from the clock to the result, which is what
 * a call costs (each floating-point step adds its latency). */
#include <math.h>

#include "client_internal.h"

#define NS_PER_SEC INT64_C(1000000000)
/* Nanosecond counts are held within this, so that three of them add up without overflow. */
#define MOST_NS 2e18

static const int64_t kFirstSec = (int64_t)VORN_PAGE_FIRST_EPOCH;
static const int64_t kEndSec = (int64_t)VORN_PAGE_END_EPOCH;

/* An instant or a span as whole seconds and nanoseconds (0 to 999999999 once normalised). */
struct instant {
    int64_t sec;
    int64_t nsec;
};

/* Seconds as nanoseconds, rounded, held within +-MOST_NS (NaN reads as 0). */
static int64_t ns_of(double seconds) {
    double ns = seconds * 1e9;
    if (!(fabs(ns) < MOST_NS)) return ns > 0 ? (int64_t)MOST_NS : ns < 0 ? -(int64_t)MOST_NS : 0;
    return (int64_t)(ns >= 0 ? ns + 0.5 : ns - 0.5);
}

/* Epoch seconds split exactly into whole seconds and nanoseconds, held a little beyond the
 * range (the result is held within it later). */
static struct instant split(double seconds) {
    if (!(seconds >= VORN_PAGE_FIRST_EPOCH - 1.0)) seconds = VORN_PAGE_FIRST_EPOCH - 1.0;
    if (!(seconds <= VORN_PAGE_END_EPOCH + 1.0)) seconds = VORN_PAGE_END_EPOCH + 1.0;
    int64_t whole = (int64_t)seconds;
    if ((double)whole > seconds) whole -= 1;
    struct instant time = {whole, (int64_t)((seconds - (double)whole) * 1e9 + 0.5)};
    return time;
}

/* time + ns, normalised. */
static struct instant add_ns(struct instant time, int64_t ns) {
    int64_t total = time.nsec + ns;
    int64_t carry = total / NS_PER_SEC;
    int64_t rest = total % NS_PER_SEC;
    if (rest < 0) {
        rest += NS_PER_SEC;
        carry -= 1;
    }
    struct instant sum = {time.sec + carry, rest};
    return sum;
}

static int is_before(struct instant a, struct instant b) {
    return a.sec < b.sec || (a.sec == b.sec && a.nsec < b.nsec);
}

/* a - b in seconds. */
static double seconds_between(struct instant a, struct instant b) {
    return (double)(a.sec - b.sec) + (double)(a.nsec - b.nsec) * 1e-9;
}

/* Held within [FIRST, END). */
static struct instant in_range(struct instant time) {
    if (time.sec < kFirstSec) {
        time.sec = kFirstSec;
        time.nsec = 0;
    } else if (time.sec >= kEndSec) {
        time.sec = kEndSec - 1;
        time.nsec = NS_PER_SEC - 1;
    }
    return time;
}

/* The slew worked in by monotonic instant t (now_ns in nanoseconds): none before its start, all
 * of it from its end. */
static int64_t slew_ns(const struct vorn_page* page, double t, int64_t now_ns) {
    if (!(page->flags & VORN_PAGE_HAS_SLEW) || t <= page->slew_start_mono) return 0;
    if (t >= page->slew_end_mono) return ns_of(page->slew_total);
    double into = (double)(now_ns - ns_of(page->slew_start_mono)) * 1e-9;
    return ns_of(into * page->slew_rate);
}

enum vorn_status vorn_page_time(const struct vorn_page* page, const struct timespec* now,
                                struct vorn_time* out) {
    if (!(page->flags & VORN_PAGE_HAS_MODEL)) return VORN_STATUS_WARMING;
    /* Monotonic instants are uptimes, which a double holds to the nanosecond for months (the
     * page's own members are doubles too): good enough for the limits. */
    double t = (double)now->tv_sec + (double)now->tv_nsec * 1e-9;
    if (!(t <= page->valid_until_mono)) return VORN_STATUS_EXPIRED;

    int64_t now_ns = (int64_t)now->tv_sec * NS_PER_SEC + now->tv_nsec;
    int64_t from_anchor_ns = now_ns - ns_of(page->anchor_mono);
    int64_t slew = slew_ns(page, t, now_ns);
    int64_t rate_ns = ns_of((double)from_anchor_ns * 1e-9 * page->rate);
    struct instant model = add_ns(split(page->anchor_vorn), from_anchor_ns + rate_ns + slew);
    struct instant vorn = model;
    if (page->flags & VORN_PAGE_HAS_FLOOR) {
        struct instant floor_vorn = split(page->floor_vorn);
        if (is_before(vorn, floor_vorn)) vorn = floor_vorn;
    }
    vorn = in_range(vorn);
    /* UTC keeps the model's vorn - UTC, also where the floor holds the vorn time up. The two
     * anchors lie within a factor of two of each other, so their difference is exact. */
    struct instant offset = split(page->anchor_vorn - page->anchor_utc);
    struct instant utc = in_range(add_ns(vorn, -(offset.sec * NS_PER_SEC + offset.nsec)));
    out->vorn_sec = vorn.sec;
    out->vorn_nsec = (uint32_t)vorn.nsec;
    out->utc_sec = utc.sec;
    out->utc_nsec = (uint32_t)utc.nsec;

    out->mode = page->mode;
    if (page->mode == VORN_PAGE_LIVE && t > page->live_until_mono) out->mode = VORN_PAGE_HOLDOVER;
    out->quota_grade = page->quota_grade;
    out->has_bound = (page->flags & VORN_PAGE_HAS_BOUND) != 0;
    out->error_bound_sec = 0.0;
    if (out->has_bound) {
        double grown = t - page->bound_since_mono;
        double slew_left =
            (page->flags & VORN_PAGE_HAS_SLEW) ? page->slew_total - (double)slew * 1e-9 : 0.0;
        /* How far the served time stands from the model's: the floor's lift, the range's cut. */
        double bound = page->bound_base_sec + (grown > 0.0 ? grown : 0.0) * page->bound_drift +
                       fabs(slew_left) + fabs(seconds_between(vorn, model));
        /* Up to the microsecond (a product, not a quotient: a division costs a call its latency).
         */
        out->error_bound_sec = ceil(bound * 1e6) * 1e-6;
    }
    return VORN_STATUS_OK;
}
