/* Which pages take the short road of fast_time.h, and its members. */
#include "client_internal.h"
#include "fast_time.h"

/* How far the anchors stay inside the range, and how far the floor, vorn - UTC and the slew
 * may lie from them (the clock's own reach is VORN_FAST_NEAR_NS): the sums stay within 4e18 ns,
 * in 64 bits, and the results within the margin. */
#define MARGIN_SEC 5e9
#define NEAR_SEC 1e9
#define FLOOR_BELOW_SEC 3e9

static int within(double value, double low, double high) {
    return value >= low && value <= high;
}

void vorn_prepare_fast(const struct vorn_page* page, struct vorn_model* model) {
    const double first = VORN_PAGE_FIRST_EPOCH + MARGIN_SEC, end = VORN_PAGE_END_EPOCH - MARGIN_SEC;
    struct vorn_fast_model* quick = &model->quick;
    if (!(page->flags & VORN_PAGE_HAS_MODEL)) return;
    if (!within(page->anchor_vorn, first, end) || !within(page->anchor_utc, first, end)) return;
    double offset = page->anchor_vorn - page->anchor_utc;
    if (!within(offset, -NEAR_SEC, NEAR_SEC)) return;
    if (page->flags & VORN_PAGE_HAS_SLEW) {
        /* What the slew adds while it runs stays within its reach. */
        double reach = page->slew_rate * (page->slew_end_mono - page->slew_start_mono);
        if (!within(reach, -NEAR_SEC, NEAR_SEC)) return;
    }
    quick->floor_ns = INT64_MIN;
    if (page->flags & VORN_PAGE_HAS_FLOOR) {
        int64_t seconds = model->floor_vorn_sec - model->anchor_vorn_sec;
        /* One far above is no normal page; one further below than the model reaches (the
         * clock, the rate and the slew 2.5e9 s down at the most) never holds. */
        if (seconds > (int64_t)NEAR_SEC) return;
        if (seconds >= -(int64_t)FLOOR_BELOW_SEC)
            quick->floor_ns = seconds * VORN_NS_PER_SEC + model->floor_vorn_nsec;
    }
    quick->anchor_nsec = model->anchor_vorn_nsec;
    int64_t offset_ns = model->vorn_minus_utc_ns;
    quick->offset_sec = offset_ns / VORN_NS_PER_SEC;
    quick->offset_nsec = offset_ns % VORN_NS_PER_SEC;
    if (quick->offset_nsec < 0) {
        quick->offset_nsec += VORN_NS_PER_SEC;
        quick->offset_sec -= 1;
    }
    model->fast = 1;
}
