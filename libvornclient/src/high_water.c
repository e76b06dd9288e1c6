/* The process-wide high-water mark that keeps vorn times from going back across threads and
 * handles. It is one atomic word: the highest vorn time returned, rounded up to a tick of 32 ns
 * and counted from the first instant of the range, which the ten thousand years of the range
 * fill to 9.9e18 ticks, within 64 bits (nanoseconds would need 69). */
#include <stdatomic.h>

#include "client_internal.h"

#define TICK_NS 32u
#define TICKS_PER_SEC (1000000000u / TICK_NS)
#define FIRST_SEC ((int64_t)VORN_PAGE_FIRST_EPOCH)

static _Atomic uint64_t high_water_ticks;

/* Moves sec.nsec by delta_sec.delta_nsec, held within the range. */
static void shift(int64_t* sec, uint32_t* nsec, int64_t delta_sec, int64_t delta_nsec) {
    int64_t nanos = (int64_t)*nsec + delta_nsec;
    int64_t whole = *sec + delta_sec;
    while (nanos < 0) {
        nanos += 1000000000;
        whole -= 1;
    }
    while (nanos >= 1000000000) {
        nanos -= 1000000000;
        whole += 1;
    }
    if (whole >= (int64_t)VORN_PAGE_END_EPOCH) {
        whole = (int64_t)VORN_PAGE_END_EPOCH - 1;
        nanos = 999999999;
    }
    *sec = whole;
    *nsec = (uint32_t)nanos;
}

void vorn_hold_high_water(struct vorn_time* time) {
    uint64_t seconds = (uint64_t)(time->vorn_sec - FIRST_SEC);
    uint64_t below = seconds * TICKS_PER_SEC + time->vorn_nsec / TICK_NS;
    uint64_t above = below + (time->vorn_nsec % TICK_NS != 0);
    uint64_t mark = atomic_load_explicit(&high_water_ticks, memory_order_acquire);
    for (;;) {
        if (below < mark) break;
        if (above == mark) return;
        if (atomic_compare_exchange_weak_explicit(&high_water_ticks, &mark, above,
                                                  memory_order_acq_rel, memory_order_acquire))
            return;
    }
    /* Behind a time already returned: the mark instead, UTC moved by as much. */
    int64_t mark_sec = FIRST_SEC + (int64_t)(mark / TICKS_PER_SEC);
    uint32_t mark_nsec = (uint32_t)(mark % TICKS_PER_SEC) * TICK_NS;
    /* A mark rounded up from the range's last nanosecond stands at its end: held within. */
    if (mark_sec >= (int64_t)VORN_PAGE_END_EPOCH) {
        mark_sec = (int64_t)VORN_PAGE_END_EPOCH - 1;
        mark_nsec = 999999999u;
    }
    shift(&time->utc_sec, &time->utc_nsec, mark_sec - time->vorn_sec,
          (int64_t)mark_nsec - (int64_t)time->vorn_nsec);
    time->vorn_sec = mark_sec;
    time->vorn_nsec = mark_nsec;
}

uint64_t vorn_high_water_ticks(const struct vorn_time* time) {
    uint64_t seconds = (uint64_t)(time->vorn_sec - FIRST_SEC);
    return seconds * TICKS_PER_SEC + (time->vorn_nsec + TICK_NS - 1) / TICK_NS;
}

void vorn_raise_high_water(uint64_t ticks) {
    uint64_t mark = atomic_load_explicit(&high_water_ticks, memory_order_acquire);
    while (mark < ticks &&
           !atomic_compare_exchange_weak_explicit(&high_water_ticks, &mark, ticks,
                                                  memory_order_acq_rel, memory_order_acquire)) {
    }
}

void vorn_reset_high_water(void) {
    atomic_store_explicit(&high_water_ticks, 0, memory_order_release);
}
