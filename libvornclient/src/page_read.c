/* A whole copy of the page by its sequence protocol: the words loaded one by one as relaxed
 * atomics between two loads of the sequence that must agree and be even. */
#include <sched.h>
#include <stdatomic.h>
#include <stddef.h>
#include <string.h>

#include "client_internal.h"

/* The members a copy takes: offsets 24 up to and with the checksum word. */
#define FIRST_MEMBER_WORD (offsetof(struct vorn_page, flags) / 8u)
#define END_MEMBER_WORD (offsetof(struct vorn_page, unused) / 8u)
#define VALID_UNTIL_WORD (offsetof(struct vorn_page, valid_until_mono) / 8u)

/* Tries before the reader starts yielding to a writer it may have interrupted, and yields
 * before it gives up on a page that stays mid-write. */
#define TRIES_BEFORE_YIELD 64
#define MOST_YIELDS 10000

static double seconds_of(const struct timespec* instant) {
    return (double)instant->tv_sec + (double)instant->tv_nsec * 1e-9;
}

static int copy_once(const _Atomic uint64_t* words, struct vorn_page* copy) {
    uint64_t before = atomic_load_explicit(&words[VORN_SEQUENCE_WORD], memory_order_acquire);
    if (before & 1u) return 0;
    uint64_t* into = (uint64_t*)copy;
    for (size_t i = FIRST_MEMBER_WORD; i < END_MEMBER_WORD; ++i)
        into[i] = atomic_load_explicit(&words[i], memory_order_relaxed);
    atomic_thread_fence(memory_order_acquire);
    uint64_t after = atomic_load_explicit(&words[VORN_SEQUENCE_WORD], memory_order_relaxed);
    into[VORN_SEQUENCE_WORD] = before;
    return before == after;
}

enum vorn_status vorn_read_page(const void* mapped_page, struct vorn_page* copy,
                                struct timespec* now) {
    const _Atomic uint64_t* words = mapped_page;
    for (int tries = 0; tries < TRIES_BEFORE_YIELD + MOST_YIELDS; ++tries) {
        if (copy_once(words, copy)) return VORN_STATUS_OK;
        if (tries < TRIES_BEFORE_YIELD) continue;
        /* A writer that died mid-write leaves the sequence odd for good: its limit still
         * holds (it renewed nothing past it), so once that is past the page has expired. */
        clock_gettime(CLOCK_MONOTONIC, now);
        uint64_t limit_bits = atomic_load_explicit(&words[VALID_UNTIL_WORD], memory_order_relaxed);
        double limit;
        memcpy(&limit, &limit_bits, sizeof limit);
        if (!(seconds_of(now) <= limit)) return VORN_STATUS_EXPIRED;
        sched_yield();
    }
    return VORN_STATUS_EXPIRED;
}
