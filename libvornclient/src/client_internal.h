/* libvornclient's parts, for its own files and its tests (linked against the static library):
 * nothing here is exported from the shared one. */
#ifndef VORN_CLIENT_INTERNAL_H
#define VORN_CLIENT_INTERNAL_H

#include <stddef.h>
#include <time.h>

#include "vorn/client.h"
#include "vorn/page.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VORN_PAGE_WORDS (VORN_PAGE_SIZE / 8u)
#define VORN_SEQUENCE_WORD (offsetof(struct vorn_page, sequence) / 8u)

#ifndef __cplusplus /* the handle's parts are C11 atomics */
#include <pthread.h>
#include <stdatomic.h>
#include <sys/types.h>

/* One mapped page file. */
struct vorn_mapping {
    const _Atomic uint64_t* words; /* the page, read-only, VORN_PAGE_WORDS words */
    dev_t device;                  /* which file it is, to tell a replaced one */
    ino_t inode;
    uint64_t id; /* unique in the process, for what a thread keeps of the page it read */
    struct vorn_mapping* retired; /* the mapping used before this one, unmapped at close */
    /* The highest time any copy a call took of this page could give (its time at its limit),
     * as high-water ticks: what the mark starts from when the page can't be read any more. */
    _Atomic uint64_t most_ticks;
};

struct vorn_client {
    _Atomic(struct vorn_mapping*) current;
    pthread_mutex_t remap_lock; /* one thread at a time replaces current */
    char* path;
    struct vorn_client* next_open; /* the open handles, for the high-water mark's start */
};

/* The clock is read before the page, and no load of the page may run ahead of the clock's
 * read: a reader that saw the members the daemon was about to replace must have read the clock
 * before the daemon's own read for the replacement. Processors may run a later load before a
 * counter read, but not one whose address waits on the counter's value; so the address of the
 * sequence's load takes a zero computed from the clock's result (the arm64 kernel orders its
 * own counter reads so), which costs a cycle where a fence (LFENCE on x86) costs eight
 * nanoseconds. The zero is made inside asm, where the compiler can't fold it away, by an
 * instruction that no processor takes as a zeroing idiom that would drop the dependency. */
static inline const _Atomic uint64_t* vorn_after_the_clock(const _Atomic uint64_t* word,
                                                           const struct timespec* now) {
    uintptr_t zero = (uintptr_t)now->tv_nsec;
#if defined(__GNUC__) && defined(__x86_64__)
    __asm__("andq $0, %0" : "+r"(zero));
#elif defined(__GNUC__) && defined(__aarch64__)
    __asm__("eor %0, %0, %0" : "+r"(zero));
#else
    atomic_thread_fence(memory_order_seq_cst);
    zero = 0;
#endif
    return (const _Atomic uint64_t*)((uintptr_t)word + zero);
}

/* ---- page_file.c ---- */

/* Opens, checks and maps the page at path into *mapping (words, device, inode). */
enum vorn_status vorn_map_page(const char* path, struct vorn_mapping* mapping);
/* Whether path now names another file than the mapping's (a page renamed into place). */
int vorn_page_replaced(const char* path, const struct vorn_mapping* mapping);
void vorn_unmap_page(struct vorn_mapping* mapping);

#endif

/* ---- page_read.c ---- */

/* A whole copy of the page's members into *copy by the sequence protocol, with *now the
 * monotonic instant read just before it (read again while the copy is retried). EXPIRED when
 * the page stays mid-write until its validity limit is past, or for a second. */
enum vorn_status vorn_read_page(const void* mapped_page, struct vorn_page* copy,
                                struct timespec* now);

/* ---- page_time.c, fast_model.c, fast_time.h ---- */

/* A count of nanoseconds rounded to the nearest whole one (halves away from zero); the
 * caller keeps it within 64 bits. */
static inline int64_t vorn_round_ns(double ns) {
    return (int64_t)(ns >= 0 ? ns + 0.5 : ns - 0.5);
}

/* Rates (a number near zero, seconds per second) as integers scaled by 2^62, so that a rate
 * times a count of nanoseconds is one 128-bit integer product: the short road a call takes,
 * exact to a fraction of a nanosecond over centuries. Rates lie within +-1.9. */
#define VORN_RATE_SHIFT 62
__extension__ typedef __int128 vorn_wide;
static inline int64_t vorn_scaled_rate(double rate) {
    return (int64_t)(rate * 0x1p62);
}
/* ns times a scaled rate, rounded to the nearest nanosecond; |ns| <= 4e18. */
static inline int64_t vorn_times_rate(int64_t ns, int64_t scaled) {
    return (int64_t)(((vorn_wide)ns * scaled + ((vorn_wide)1 << (VORN_RATE_SHIFT - 1))) >>
                     VORN_RATE_SHIFT);
}

/* A bound of so many nanoseconds, in seconds rounded up to the microsecond. */
static inline double vorn_bound_seconds(uint64_t ns) {
    return (double)((ns + 999u) / 1000u) * 1e-6;
}

/* A page's model in the form the clock's arithmetic takes: anchors split into whole seconds
 * and nanoseconds, monotonic instants also as nanoseconds. */
struct vorn_model {
    uint32_t flags; /* VORN_PAGE_HAS_* */
    int unusable;   /* members no daemon writes: not finite, or out of the range */
    uint32_t mode;
    uint32_t quota_grade;
    double valid_until_mono;
    double live_until_mono;
    int64_t anchor_mono_ns;
    int64_t anchor_vorn_sec;
    int64_t anchor_vorn_nsec;
    int64_t vorn_minus_utc_ns;
    double rate;
    double slew_start_mono;
    double slew_end_mono;
    int64_t slew_start_ns;
    double slew_rate;
    int64_t slew_total_ns;
    double slew_total;
    int64_t floor_vorn_sec;
    int64_t floor_vorn_nsec;
    double bound_base_sec;
    double bound_since_mono;
    double bound_drift;
    double published_mono;
    /* The time never decreases with the clock: no slew steep enough to run it backwards. */
    int monotone;
    /* The page lies where every sum fits 64 bits and nothing reaches the range's ends, the
     * normal case: its time comes from the short integer road below. */
    int fast;
    struct vorn_fast_model {
        int64_t valid_until_ns;
        int64_t live_until_ns;
        int64_t anchor_nsec;   /* anchor_vorn's nanoseconds; its seconds are anchor_vorn_sec */
        int64_t slew_start_ns; /* INT64_MAX without a slew */
        int64_t slew_end_ns;
        int64_t floor_ns;   /* from anchor_vorn_sec's start; INT64_MIN without a floor */
        int64_t offset_sec; /* vorn - UTC split, 0 <= offset_nsec < 1e9 */
        int64_t offset_nsec;
        int64_t bound_since_ns;
        int64_t bound_base_ns;
        int64_t bound_drift; /* scaled by 2^62 */
        int64_t rate;        /* scaled by 2^62 */
        int64_t slew_rate;   /* scaled by 2^62 when slew_scaled */
        int slew_scaled;     /* the slew rate lies within +-1.9 */
        int64_t published_ns;
    } quick;
};

/* The slew's part d nanoseconds into it, to the 2^-62 ns, with *rounded the nanosecond nearest. */
static inline vorn_wide vorn_slew_part(const struct vorn_model* model, int64_t d,
                                       int64_t* rounded) {
    const vorn_wide unit = (vorn_wide)1 << VORN_RATE_SHIFT;
    if (model->quick.slew_scaled) {
        /* d is below the span of two uptimes. */
        vorn_wide part = (vorn_wide)d * model->quick.slew_rate;
        *rounded = (int64_t)((part + unit / 2) >> VORN_RATE_SHIFT);
        return part;
    }
    double ns = (double)d * model->slew_rate;
    *rounded = !(ns < 2e18)    ? INT64_C(2000000000000000000)
               : !(ns > -2e18) ? -INT64_C(2000000000000000000)
                               : vorn_round_ns(ns);
    return (vorn_wide)*rounded * unit;
}

/* What the rate and the slew add to the clock's nanoseconds by monotonic instant now_ns,
 * from_anchor_ns after the anchor (within +-2e18), with *slew the slew's own part. Where
 * 1 + rate + slew rate >= 0 the time must never decrease with the clock, so:
 * - The two products are summed exactly and rounded once: rounded apart, each may drop by a
 *   nanosecond at the same tick of the clock. Rounded once, the sum moves by at least -1 a
 *   tick, which the tick makes up.
 * - Past its end the slew holds what it reached there, when that is within a microsecond of
 *   its total (as on every page a daemon writes: the total is the rate times the duration,
 *   which the ends rounded to the nanosecond miss by a few, tens at an uptime of years), so
 *   that the time doesn't jump back at the end; the bound still counts the total as done. */
static inline int64_t vorn_rate_and_slew_ns(const struct vorn_model* model, int64_t from_anchor_ns,
                                            int64_t now_ns, int64_t* slew) {
    const vorn_wide unit = (vorn_wide)1 << VORN_RATE_SHIFT;
    vorn_wide sum = (vorn_wide)from_anchor_ns * model->quick.rate;
    *slew = 0;
    if (now_ns > model->quick.slew_start_ns) {
        if (now_ns < model->quick.slew_end_ns) {
            sum += vorn_slew_part(model, now_ns - model->quick.slew_start_ns, slew);
        } else {
            int64_t span = model->quick.slew_end_ns - model->quick.slew_start_ns, reached = 0;
            vorn_wide part = vorn_slew_part(model, span, &reached);
            int64_t apart = reached - model->slew_total_ns;
            *slew = model->slew_total_ns;
            sum += apart >= -1000 && apart <= 1000 ? part : (vorn_wide)*slew * unit;
        }
    }
    return (int64_t)((sum + unit / 2) >> VORN_RATE_SHIFT);
}

/* The model of a whole copy of a page. */
void vorn_prepare_model(const struct vorn_page* page, struct vorn_model* model);
/* What the daemon's /now would answer at monotonic instant now from a model. */
enum vorn_status vorn_model_time(const struct vorn_model* model, const struct timespec* now,
                                 struct vorn_time* out);
/* Sets fast when the page takes the short road (fast_time.h). */
void vorn_prepare_fast(const struct vorn_page* page, struct vorn_model* model);
/* The error bound at now_ns, in nanoseconds, of a time lifted lift_ns above the model's and
 * slew_ns into its slew. */
static inline uint64_t vorn_bound_ns(const struct vorn_model* model, int64_t now_ns,
                                     int64_t slew_ns, uint64_t lift_ns) {
    int64_t grown_ns = now_ns - model->quick.bound_since_ns;
    int64_t slew_left = model->slew_total_ns - slew_ns;
    /* Each term within 4e18: the sum fits 64 unsigned bits. */
    return (uint64_t)model->quick.bound_base_ns +
           (uint64_t)vorn_times_rate(grown_ns > 0 ? grown_ns : 0, model->quick.bound_drift) +
           (uint64_t)(slew_left < 0 ? -slew_left : slew_left) + lift_ns;
}
/* Both at once. */
enum vorn_status vorn_page_time(const struct vorn_page* page, const struct timespec* now,
                                struct vorn_time* out);

/* ---- high_water.c ---- */

/* Raises *time to the highest vorn time returned so far in this process (UTC moved by as
 * much), or makes it the new highest. Only times that need it pass here: see client.c. */
void vorn_hold_high_water(struct vorn_time* time);
/* Forgets the highest time: for tests that start over in one process. */
void vorn_reset_high_water(void);
/* A vorn time as the mark's ticks, rounded up; and the mark raised to so many ticks. */
uint64_t vorn_high_water_ticks(const struct vorn_time* time);
void vorn_raise_high_water(uint64_t ticks);

/* ---- client.c ---- */

/* Forgets the paths read so far (the mark is off again): for tests that start over in one
 * process, with no handle open. */
void vorn_forget_paths(void);

#ifdef __cplusplus
}
#endif

#endif /* VORN_CLIENT_INTERNAL_H */
