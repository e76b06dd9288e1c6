/* The time a page gives at a monotonic instant, computed as the daemon's /now computes it.
 *
 * Epoch seconds near 2e9 leave a double a quarter of a microsecond of resolution, so each time
 * is carried as a whole number of seconds and a small part beside it: the anchors are split
 * exactly, and only the small parts take the model's arithmetic. */
#include <math.h>

#include "client_internal.h"

/* whole + part seconds; whole is an integer. */
struct split_time {
    double whole;
    double part;
};

/* floor() without the call that baseline x86-64 makes of it (no rounding instruction before
 * SSE4.1): the hot path takes several. */
static double floor_of(double seconds) {
    if (!(fabs(seconds) < 4e15)) return floor(seconds);
    double whole = (double)(int64_t)seconds;
    return whole > seconds ? whole - 1.0 : whole;
}

static struct split_time split(double seconds) {
    struct split_time time = {floor_of(seconds), 0.0};
    time.part = seconds - time.whole;
    return time;
}


/* a - b in seconds. */
static double difference(struct split_time a, struct split_time b) {
    return (a.whole - b.whole) + (a.part - b.part);
}

static const double kFirstSec = VORN_PAGE_FIRST_EPOCH;
static const double kEndSec = VORN_PAGE_END_EPOCH;

/* Held within [FIRST, END), as whole seconds and nanoseconds: 1 when it had to be held. */
static int to_instant(struct split_time time, int64_t* sec, uint32_t* nsec) {
    double carry = floor_of(time.part);
    double whole = time.whole + carry;
    double fraction = time.part - carry;
    /* NaN goes to the start, as it compares false. */
    if (!(whole >= kFirstSec)) {
        *sec = (int64_t)kFirstSec;
        *nsec = 0;
        return 1;
    }
    if (whole >= kEndSec) {
        *sec = (int64_t)kEndSec - 1;
        *nsec = 999999999u;
        return 1;
    }
    int64_t nanos = (int64_t)(fraction * 1e9 + 0.5);
    *sec = (int64_t)whole;
    if (nanos >= 1000000000) {
        *sec += 1;
        nanos -= 1000000000;
    }
    *nsec = (uint32_t)nanos;
    if (*sec >= (int64_t)kEndSec) {
        *sec = (int64_t)kEndSec - 1;
        *nsec = 999999999u;
        return 1;
    }
    return 0;
}

static struct split_time from_instant(int64_t sec, uint32_t nsec) {
    struct split_time time = {(double)sec, (double)nsec * 1e-9};
    return time;
}

/* out's UTC: its vorn time less vorn - UTC, held within the range. */
static void utc_of(struct vorn_time* out, int64_t offset_sec, uint32_t offset_nsec) {
    int64_t sec = out->vorn_sec - offset_sec;
    int64_t nsec = (int64_t)out->vorn_nsec - (int64_t)offset_nsec;
    if (nsec < 0) {
        nsec += 1000000000;
        sec -= 1;
    }
    if (sec < (int64_t)kFirstSec) {
        sec = (int64_t)kFirstSec;
        nsec = 0;
    } else if (sec >= (int64_t)kEndSec) {
        sec = (int64_t)kEndSec - 1;
        nsec = 999999999;
    }
    out->utc_sec = sec;
    out->utc_nsec = (uint32_t)nsec;
}

/* The slew worked in by now: none before its start, all of it from its end. */
static double slew_done(const struct vorn_page* page, double now) {
    if (!(page->flags & VORN_PAGE_HAS_SLEW)) return 0.0;
    if (now <= page->slew_start_mono) return 0.0;
    if (now >= page->slew_end_mono) return page->slew_total;
    return (now - page->slew_start_mono) * page->slew_rate;
}

enum vorn_status vorn_page_time(const struct vorn_page* page, const struct timespec* now,
                                struct vorn_time* out) {
    if (!(page->flags & VORN_PAGE_HAS_MODEL)) return VORN_STATUS_WARMING;
    /* Monotonic instants are uptimes, which a double holds to the nanosecond for months (the
     * page's own members are doubles too). */
    double t = (double)now->tv_sec + (double)now->tv_nsec * 1e-9;
    if (!(t <= page->valid_until_mono)) return VORN_STATUS_EXPIRED;

    int64_t offset_sec;
    uint32_t offset_nsec;
    double from_anchor = t - page->anchor_mono;
    double slew = slew_done(page, t);
    double moved = from_anchor + from_anchor * page->rate + slew;
    struct split_time model = split(page->anchor_vorn);
    model.part += moved;
    struct split_time vorn = model;
    if (page->flags & VORN_PAGE_HAS_FLOOR) {
        struct split_time floor_vorn = split(page->floor_vorn);
        if (difference(floor_vorn, vorn) > 0.0) vorn = floor_vorn;
    }
    int held = to_instant(vorn, &out->vorn_sec, &out->vorn_nsec);
    /* UTC keeps the model's vorn - UTC, also where the floor holds the vorn time up. The two
     * anchors lie within a factor of two of each other, so their difference is exact. */
    to_instant(split(page->anchor_vorn - page->anchor_utc), &offset_sec, &offset_nsec);
    utc_of(out, offset_sec, offset_nsec);

    out->mode = page->mode;
    if (page->mode == VORN_PAGE_LIVE && t > page->live_until_mono)
        out->mode = VORN_PAGE_HOLDOVER;
    out->quota_grade = page->quota_grade;
    out->has_bound = (page->flags & VORN_PAGE_HAS_BOUND) != 0;
    out->error_bound_sec = 0.0;
    if (out->has_bound) {
        double grown = t - page->bound_since_mono;
        /* How far the served time stands from the model's: the floor's lift, the range's cut
         * (the nanosecond rounding is not an error of the model's). */
        double served_off = held ? difference(from_instant(out->vorn_sec, out->vorn_nsec), model)
                                 : difference(vorn, model);
        double slew_left = (page->flags & VORN_PAGE_HAS_SLEW) ? page->slew_total - slew : 0.0;
        double bound = page->bound_base_sec + (grown > 0.0 ? grown : 0.0) * page->bound_drift +
                       fabs(slew_left) + fabs(served_off);
        out->error_bound_sec = -floor_of(-bound * 1e6) / 1e6; /* up to the microsecond */
    }
    return VORN_STATUS_OK;
}
