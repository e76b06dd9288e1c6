/* The short road from the clock to the time, for the normal page (vorn_prepare_fast() says
 * which): anchors in the middle of the range, a floor and vorn - UTC within a few decades of
 * them, a clock within a lifetime of the anchor. Then every sum fits a 64-bit count of
 * nanoseconds from the anchor's second, one division splits it, and no result comes near the
 * range's ends; each step a call leaves out is latency it doesn't pay, which is why it is
 * inline. Any other page takes page_time.c's road, which holds the extremes; both round alike,
 * so they give the same time. */
#ifndef VORN_FAST_TIME_H
#define VORN_FAST_TIME_H

#include "client_internal.h"

#define VORN_NS_PER_SEC INT64_C(1000000000)
/* How far from the anchor the clock may be for the short road: some 31 years. */
#define VORN_FAST_NEAR_NS INT64_C(1000000000000000000)

static inline enum vorn_status vorn_fast_time(const struct vorn_model* model, int64_t now_ns,
                                              struct vorn_time* out) {
    const struct vorn_fast_model* quick = &model->quick;
    int64_t from_anchor_ns = now_ns - model->anchor_mono_ns;
    if (from_anchor_ns > VORN_FAST_NEAR_NS || from_anchor_ns < -VORN_FAST_NEAR_NS) {
        /* A clock a lifetime from the anchor: the long road holds it. */
        struct vorn_model slow = *model;
        slow.fast = 0;
        struct timespec now = {(time_t)(now_ns / VORN_NS_PER_SEC),
                               (long)(now_ns % VORN_NS_PER_SEC)};
        return vorn_model_time(&slow, &now, out);
    }
    int64_t slew = 0;
    int64_t model_ns = quick->anchor_nsec + from_anchor_ns +
                       vorn_rate_and_slew_ns(model, from_anchor_ns, now_ns, &slew);
    int64_t vorn_ns = model_ns < quick->floor_ns ? quick->floor_ns : model_ns;
    /* One division; the remainder is made no less than zero. */
    int64_t carry = vorn_ns / VORN_NS_PER_SEC;
    int64_t nsec = vorn_ns - carry * VORN_NS_PER_SEC;
    if (nsec < 0) {
        nsec += VORN_NS_PER_SEC;
        carry -= 1;
    }
    out->vorn_sec = model->anchor_vorn_sec + carry;
    out->vorn_nsec = (uint32_t)nsec;
    /* UTC keeps the model's vorn - UTC, also where the floor holds the vorn time up. */
    int64_t utc_nsec = nsec - quick->offset_nsec;
    int64_t borrow = utc_nsec < 0;
    out->utc_sec = out->vorn_sec - quick->offset_sec - borrow;
    out->utc_nsec = (uint32_t)(utc_nsec + borrow * VORN_NS_PER_SEC);

    out->mode = model->mode;
    if (model->mode == VORN_PAGE_LIVE && now_ns > quick->live_until_ns)
        out->mode = VORN_PAGE_HOLDOVER;
    out->quota_grade = model->quota_grade;
    out->has_bound = (model->flags & VORN_PAGE_HAS_BOUND) != 0;
    out->error_bound_sec = 0.0;
    if (out->has_bound)
        out->error_bound_sec =
            vorn_bound_seconds(vorn_bound_ns(model, now_ns, slew, (uint64_t)(vorn_ns - model_ns)));
    return VORN_STATUS_OK;
}

#endif /* VORN_FAST_TIME_H */
