/* The model page: the file of fixed layout in which vornd publishes its time model, so that a
 * program on the host computes the time /now would answer without asking the daemon. This
 * header is the layout's one definition; the daemon writes by it and libvornclient reads by it.
 *
 * The page is native-endian (the host's own: only programs on the host map it), 256 bytes, every
 * member at its natural alignment. Times are seconds as IEEE doubles: "mono" members are
 * CLOCK_MONOTONIC instants, "vorn" and "utc" members are seconds since 1970-01-01T00:00:00Z on
 * the vorn and UTC scales.
 *
 * Version rule: a reader refuses a page whose magic is not VORN_PAGE_MAGIC, whose
 * layout_version is not one it knows, or whose size is smaller than that version's. A later
 * version only appends members (size grows); a change of meaning takes a new version.
 *
 * Writing (the daemon alone): sequence is made odd, with a release fence after it; the members
 * are written; sequence is made even again (a release store), two more than before. Reading:
 * load sequence (acquire); if odd, try again; copy the members; acquire fence; load sequence
 * again; if it changed, try again. Every member is read and written as a whole 8-byte or 4-byte
 * word (relaxed atomics), so a copy is torn at most between members, never within one, and the
 * sequence tells which copies to drop.
 *
 * What a reader at monotonic instant t computes (as the daemon's /now would):
 *   no VORN_PAGE_HAS_MODEL          -> "warming", no time
 *   t > valid_until_mono            -> "expired", no time (the daemon stopped renewing: a time
 *                                      past this could be undercut by the daemon's restart)
 *   elapsed    = (t - anchor_mono) * (1 + rate)
 *   slew       = 0 if t <= slew_start_mono; slew_total if t >= slew_end_mono;
 *                else (t - slew_start_mono) * slew_rate        (0 without VORN_PAGE_HAS_SLEW)
 *                (libvornclient works in nanoseconds, rounds rate and slew once together, and past
 *                the end holds the slew where it reached, when within 1 us of slew_total, so that
 *                a time that runs forwards never steps back by a rounding)
 *   vorn       = anchor_vorn + elapsed + slew;  utc = anchor_utc + elapsed + slew
 *   if vorn < floor_vorn: utc += floor_vorn - vorn; vorn = floor_vorn   (the offset is kept)
 *   both held within [VORN_PAGE_FIRST_EPOCH, VORN_PAGE_END_EPOCH)
 *   mode       = mode, except that VORN_PAGE_LIVE reads as VORN_PAGE_HOLDOVER past live_until_mono
 *   bound      = bound_base_sec + max(0, t - bound_since_mono) * bound_drift
 *                + |slew_total - slew| + |vorn - model vorn|, rounded up to the microsecond
 *                (none without VORN_PAGE_HAS_BOUND)
 * vorn - UTC is anchor_vorn - anchor_utc.
 */
#ifndef VORN_PAGE_H
#define VORN_PAGE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* "VORNPAGE" as the bytes of a little-endian word. */
#define VORN_PAGE_MAGIC UINT64_C(0x454741504e524f56)
#define VORN_PAGE_LAYOUT_VERSION 1u
#define VORN_PAGE_SIZE 256u

/* The years 0001 to 9999 in UTC: every served instant lies in [FIRST, END). */
#define VORN_PAGE_FIRST_EPOCH (-62135596800.0)
#define VORN_PAGE_END_EPOCH 253402300800.0

/* flags */
#define VORN_PAGE_HAS_MODEL 1u /* the anchor members hold a model */
#define VORN_PAGE_HAS_SLEW 2u  /* the slew members hold a slew (finished or not) */
#define VORN_PAGE_HAS_FLOOR 4u /* floor_vorn holds a served floor */
#define VORN_PAGE_HAS_BOUND 8u /* the bound members hold an error bound */

/* mode: what /health would say when the page was written */
#define VORN_PAGE_WARMING 0u
#define VORN_PAGE_LIVE 1u
#define VORN_PAGE_HOLDOVER 2u

/* quota_grade */
#define VORN_PAGE_QUOTA_UNLIMITED 0u
#define VORN_PAGE_QUOTA_OK 1u
#define VORN_PAGE_QUOTA_WARNING 2u
#define VORN_PAGE_QUOTA_CRITICAL 3u
#define VORN_PAGE_QUOTA_EXHAUSTED 4u

struct vorn_page {
    uint64_t magic;          /*   0 VORN_PAGE_MAGIC */
    uint32_t layout_version; /*   8 VORN_PAGE_LAYOUT_VERSION */
    uint32_t size;           /*  12 bytes of the page: VORN_PAGE_SIZE for version 1 */
    uint64_t sequence;       /*  16 even: the members stand; odd: the daemon is writing them */
    uint32_t flags;          /*  24 VORN_PAGE_HAS_* */
    uint32_t mode;           /*  28 VORN_PAGE_WARMING, _LIVE or _HOLDOVER */
    uint32_t quota_grade;    /*  32 VORN_PAGE_QUOTA_* */
    uint32_t writer_pid;     /*  36 the daemon's process id, for tools */
    double valid_until_mono; /*  40 readers compute no time past this instant */
    double live_until_mono;  /*  48 a live mode reads as holdover past this instant */
    double anchor_mono;      /*  56 the instant at which the anchor holds */
    double anchor_vorn;      /*  64 the model's vorn time at anchor_mono */
    double anchor_utc;       /*  72 the model's UTC at anchor_mono */
    double rate;             /*  80 the model's rate against the monotonic clock, minus 1 */
    double slew_start_mono;  /*  88 start of the slew */
    double slew_end_mono;    /*  96 end of the slew */
    double slew_rate;        /* 104 signed correction per monotonic second */
    double slew_total;       /* 112 signed total correction of the slew */
    double floor_vorn;       /* 120 vorn time below which nothing is served */
    double bound_base_sec;   /* 128 the error of the last reading, seconds */
    double bound_since_mono; /* 136 the instant the bound grows from */
    double bound_drift;      /* 144 growth of the bound, seconds per monotonic second */
    double published_mono;   /* 152 when the daemon wrote these members */
    uint64_t checksum;       /* 160 vorn_page_checksum() of the members at 24..160 */
    uint64_t unused[11];     /* 168 zero; room for later versions */
};

#ifdef __cplusplus
static_assert(sizeof(struct vorn_page) == VORN_PAGE_SIZE, "the page is 256 bytes");
#else
_Static_assert(sizeof(struct vorn_page) == VORN_PAGE_SIZE, "the page is 256 bytes");
#endif

/* FNV-1a over the members at offsets 24 to 160, as the daemon wrote them: what a test compares
 * with checksum to show that a copy is whole. Readers in production need not compute it: the
 * sequence already tells a torn copy. */
static inline uint64_t vorn_page_checksum(const struct vorn_page* page) {
    const unsigned char* bytes = (const unsigned char*)page;
    uint64_t hash = UINT64_C(0xcbf29ce484222325);
    for (unsigned i = 24; i < 160; ++i) {
        hash ^= bytes[i];
        hash *= UINT64_C(0x100000001b3);
    }
    return hash;
}

#ifdef __cplusplus
}
#endif

#endif /* VORN_PAGE_H */
