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

/* Tries before the reader starts yielding to a writer it may have interrupted, yields before it
 * sleeps between tries instead, and how long it waits in all for a page that stays mid-write
 * with its limit still ahead: a live daemon renews the limit well within a second, so a page
 * mid-write for that long has a writer that died there (or a limit that makes no sense). */
#define TRIES_BEFORE_YIELD 64
#define YIELDS_BEFORE_SLEEP 1000
#define SLEEP_NS 100000
#define MOST_WAIT_SEC 1.0

static double seconds_of(const struct timespec* instant) {
    return (double)instant->tv_sec + (double)instant->tv_nsec * 1e-9;
}

/* sequence_word is the page's sequence, reached through an address that waits on the latest
 * reading of the clock. */
static int copy_once(const _Atomic uint64_t* words, const _Atomic uint64_t* sequence_word,
                     struct vorn_page* copy) {
    uint64_t before = atomic_load_explicit(sequence_word, memory_order_acquire);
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
    const _Atomic uint64_t* sequence_word = vorn_after_the_clock(&words[VORN_SEQUENCE_WORD], now);
    double waiting_since = 0.0;
    for (int tries = 0;; ++tries) {
        if (copy_once(words, sequence_word, copy)) return VORN_STATUS_OK;
        if (tries < TRIES_BEFORE_YIELD) continue;
        /* A writer that died mid-write leaves the sequence odd for good: its limit still
         * holds (it renewed nothing past it), so once that is past the page has expired. A
         * writer that was only held up mid-write (a busy host) finishes within it. */
        clock_gettime(CLOCK_MONOTONIC, now);
        sequence_word = vorn_after_the_clock(&words[VORN_SEQUENCE_WORD], now);
        double t = seconds_of(now);
        if (tries == TRIES_BEFORE_YIELD) waiting_since = t;
        uint64_t limit_bits = atomic_load_explicit(&words[VALID_UNTIL_WORD], memory_order_relaxed);
        double limit;
        memcpy(&limit, &limit_bits, sizeof limit);
        if (!(t <= limit) || t - waiting_since > MOST_WAIT_SEC) return VORN_STATUS_EXPIRED;
        if (tries < TRIES_BEFORE_YIELD + YIELDS_BEFORE_SLEEP) {
            sched_yield();
        } else {
            struct timespec pause = {0, SLEEP_NS};
            nanosleep(&pause, NULL);
        }
    }
}
