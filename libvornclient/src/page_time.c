/* The time a page gives at a monotonic instant, computed as the daemon's /now computes it.
 *
 * Epoch seconds near 2e9 leave a double a quarter of a microsecond of resolution, so the
 * anchors are split into whole seconds and nanoseconds, and what moves with the clock is
 * worked out in integer nanoseconds: a double only for the rate's and the slew's small
 * products. Integer steps are also the short road from the clock to the result, which is what
 * a call costs (each floating-point step adds its latency). */
#include <math.h>

#include "client_internal.h"
#include "fast_time.h"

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

/* Nanoseconds rounded to a whole count, held within +-MOST_NS (NaN reads as 0). */
static int64_t whole_ns(double ns) {
    if (!(fabs(ns) < MOST_NS)) return ns > 0 ? (int64_t)MOST_NS : ns < 0 ? -(int64_t)MOST_NS : 0;
    return vorn_round_ns(ns);
}

/* Seconds as nanoseconds, rounded, held within +-MOST_NS. */
static int64_t ns_of(double seconds) {
    return whole_ns(seconds * 1e9);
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

static int finite_within(double value, double low, double high) {
    return value >= low && value <= high; /* false for NaN */
}

/* Whether the members the flags put in use are ones a daemon writes: finite, the anchors and
 * the floor within the range, monotonic instants within an uptime's, a rate within a half of
 * the clock's, a bound that is no less than zero. A page of other members would give nonsense
 * that the high-water mark then holds for the rest of the process. */
static int members_usable(const struct vorn_page* page) {
    /* Monotonic instants are uptimes: within 1e9 s (31 years), which ns_of() holds. */
    const double first = VORN_PAGE_FIRST_EPOCH, end = VORN_PAGE_END_EPOCH, uptime = 1e9;
    if (!finite_within(page->anchor_mono, -uptime, uptime) ||
        !finite_within(page->anchor_vorn, first, end) ||
        !finite_within(page->anchor_utc, first, end) || !finite_within(page->rate, -0.5, 0.5))
        return 0;
    /* vorn - UTC is kept in nanoseconds, which 64 bits hold for some 292 years either way. */
    if (!finite_within(page->anchor_vorn - page->anchor_utc, -9e9, 9e9)) return 0;
    if ((page->flags & VORN_PAGE_HAS_SLEW) &&
        (!finite_within(page->slew_start_mono, -uptime, uptime) ||
         !finite_within(page->slew_end_mono, -uptime, uptime) ||
         !finite_within(page->slew_rate, -1e9, 1e9) || !finite_within(page->slew_total, -1e9, 1e9)))
        return 0;
    if ((page->flags & VORN_PAGE_HAS_FLOOR) && !finite_within(page->floor_vorn, first, end))
        return 0;
    if ((page->flags & VORN_PAGE_HAS_BOUND) &&
        (!finite_within(page->bound_base_sec, 0.0, 1e9) ||
         !finite_within(page->bound_since_mono, -uptime, uptime) ||
         !finite_within(page->bound_drift, 0.0, 1.0)))
        return 0;
    return 1;
}

/* A monotonic instant as nanoseconds, rounded down, so that "at or before the limit" reads the
 * same in nanoseconds as in seconds; +-infinity (a limit that never comes) held at the ends. */
static int64_t limit_ns(double mono) {
    double ns = floor(mono * 1e9);
    if (!(ns < 9e18)) return ns > 0 ? INT64_MAX : INT64_MIN; /* NaN: never valid */
    if (!(ns > -9e18)) return INT64_MIN;
    return (int64_t)ns;
}

void vorn_prepare_model(const struct vorn_page* page, struct vorn_model* model) {
    model->flags = page->flags;
    model->unusable = !members_usable(page);
    model->mode = page->mode;
    model->quota_grade = page->quota_grade;
    model->valid_until_mono = page->valid_until_mono;
    model->live_until_mono = page->live_until_mono;
    model->fast = 0;
    model->monotone = 1;
    model->quick.valid_until_ns = limit_ns(page->valid_until_mono);
    model->quick.live_until_ns = limit_ns(page->live_until_mono);
    /* Nothing is computed from members no daemon writes: the status says so first. */
    if (model->unusable) return;
    model->anchor_mono_ns = ns_of(page->anchor_mono);
    struct instant anchor = split(page->anchor_vorn);
    model->anchor_vorn_sec = anchor.sec;
    model->anchor_vorn_nsec = anchor.nsec;
    /* The two anchors lie within a factor of two of each other, so their difference is exact. */
    struct instant offset = split(page->anchor_vorn - page->anchor_utc);
    model->vorn_minus_utc_ns = offset.sec * NS_PER_SEC + offset.nsec;
    model->rate = page->rate;
    int has_slew = (page->flags & VORN_PAGE_HAS_SLEW) != 0;
    model->slew_start_mono = page->slew_start_mono;
    model->slew_end_mono = page->slew_end_mono;
    model->slew_start_ns = has_slew ? ns_of(page->slew_start_mono) : INT64_MAX;
    model->quick.slew_start_ns = model->slew_start_ns;
    model->quick.slew_end_ns = has_slew ? ns_of(page->slew_end_mono) : INT64_MAX;
    model->slew_rate = page->slew_rate;
    model->slew_total_ns = has_slew ? ns_of(page->slew_total) : 0;
    model->slew_total = page->slew_total;
    struct instant floor_vorn = split(page->floor_vorn);
    model->floor_vorn_sec = floor_vorn.sec;
    model->floor_vorn_nsec = floor_vorn.nsec;
    model->bound_base_sec = page->bound_base_sec;
    model->bound_since_mono = page->bound_since_mono;
    model->bound_drift = page->bound_drift;
    model->quick.bound_since_ns = ns_of(page->bound_since_mono);
    model->quick.bound_base_ns = ns_of(page->bound_base_sec);
    model->quick.bound_drift = vorn_scaled_rate(page->bound_drift);
    model->quick.rate = vorn_scaled_rate(page->rate);
    model->quick.slew_scaled = has_slew && page->slew_rate >= -1.9 && page->slew_rate <= 1.9;
    model->quick.slew_rate = model->quick.slew_scaled ? vorn_scaled_rate(page->slew_rate) : 0;
    model->published_mono = page->published_mono;
    model->quick.published_ns = ns_of(page->published_mono);
    /* A slew steeper than the clock runs the time backwards while it lasts (the floor holds
     * what was served); the rate alone can't, members_usable() holds it within +-0.5. */
    model->monotone = !has_slew || 1.0 + page->rate + page->slew_rate >= 0.0;
    vorn_prepare_fast(page, model);
}

enum vorn_status vorn_model_time(const struct vorn_model* model, const struct timespec* now,
                                 struct vorn_time* out) {
    if (!(model->flags & VORN_PAGE_HAS_MODEL)) return VORN_STATUS_WARMING;
    int64_t now_ns = (int64_t)now->tv_sec * NS_PER_SEC + now->tv_nsec;
    if (now_ns > model->quick.valid_until_ns) return VORN_STATUS_EXPIRED;
    if (model->unusable) return VORN_STATUS_NOT_DAEMON_FILE;
    /* A time that runs backwards is highest where the page starts: a clock read before it
     * (a reader held up between the clock and the page) counts from there, so that what the
     * daemon takes as the page's highest covers every time read from it. */
    if (!model->monotone && now_ns < model->quick.published_ns) now_ns = model->quick.published_ns;
    if (model->fast) return vorn_fast_time(model, now_ns, out);

    int64_t from_anchor_ns = now_ns - model->anchor_mono_ns;
    if (from_anchor_ns > (int64_t)MOST_NS) from_anchor_ns = (int64_t)MOST_NS;
    if (from_anchor_ns < -(int64_t)MOST_NS) from_anchor_ns = -(int64_t)MOST_NS;
    int64_t slew = 0;
    int64_t moved_ns = vorn_rate_and_slew_ns(model, from_anchor_ns, now_ns, &slew);
    struct instant anchor = {model->anchor_vorn_sec, model->anchor_vorn_nsec};
    struct instant model_vorn = add_ns(anchor, from_anchor_ns + moved_ns);
    struct instant vorn = model_vorn;
    if (model->flags & VORN_PAGE_HAS_FLOOR) {
        struct instant floor_vorn = {model->floor_vorn_sec, model->floor_vorn_nsec};
        if (is_before(vorn, floor_vorn)) vorn = floor_vorn;
    }
    vorn = in_range(vorn);
    /* UTC keeps the model's vorn - UTC, also where the floor holds the vorn time up. */
    struct instant utc = in_range(add_ns(vorn, -model->vorn_minus_utc_ns));
    out->vorn_sec = vorn.sec;
    out->vorn_nsec = (uint32_t)vorn.nsec;
    out->utc_sec = utc.sec;
    out->utc_nsec = (uint32_t)utc.nsec;

    out->mode = model->mode;
    if (model->mode == VORN_PAGE_LIVE && now_ns > model->quick.live_until_ns)
        out->mode = VORN_PAGE_HOLDOVER;
    out->quota_grade = model->quota_grade;
    out->has_bound = (model->flags & VORN_PAGE_HAS_BOUND) != 0;
    out->error_bound_sec = 0.0;
    if (out->has_bound) {
        /* How far the served time stands from the model's: the floor's lift, the range's cut. */
        int64_t apart_sec = vorn.sec - model_vorn.sec;
        if (apart_sec < 0) apart_sec = -apart_sec;
        int64_t apart_ns = (vorn.sec - model_vorn.sec) * NS_PER_SEC + (vorn.nsec - model_vorn.nsec);
        uint64_t lift_ns = apart_sec >= INT64_C(4000000000)
                               ? UINT64_C(4000000000000000000)
                               : (uint64_t)(apart_ns < 0 ? -apart_ns : apart_ns);
        out->error_bound_sec = vorn_bound_seconds(vorn_bound_ns(model, now_ns, slew, lift_ns));
    }
    return VORN_STATUS_OK;
}

enum vorn_status vorn_page_time(const struct vorn_page* page, const struct timespec* now,
                                struct vorn_time* out) {
    struct vorn_model model;
    vorn_prepare_model(page, &model);
    return vorn_model_time(&model, now, out);
}
