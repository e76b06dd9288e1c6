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
};

struct vorn_client {
    _Atomic(struct vorn_mapping*) current;
    pthread_mutex_t remap_lock; /* one thread at a time replaces current */
    char* path;
};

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

/* ---- page_time.c ---- */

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
};

/* The model of a whole copy of a page. */
void vorn_prepare_model(const struct vorn_page* page, struct vorn_model* model);
/* What the daemon's /now would answer at monotonic instant now from a model. */
enum vorn_status vorn_model_time(const struct vorn_model* model, const struct timespec* now,
                                 struct vorn_time* out);
/* Both at once. */
enum vorn_status vorn_page_time(const struct vorn_page* page, const struct timespec* now,
                                struct vorn_time* out);

/* ---- high_water.c ---- */

/* Raises *time to the highest vorn time returned so far in this process (UTC moved by as
 * much), or makes it the new highest. */
void vorn_hold_high_water(struct vorn_time* time);
/* Forgets the highest time: for tests that start over in one process. */
void vorn_reset_high_water(void);

#ifdef __cplusplus
}
#endif

#endif /* VORN_CLIENT_INTERNAL_H */
