/* The cost of one vorn_client_now against one clock_gettime(CLOCK_MONOTONIC), in the same run,
 * in one thread and in four, over a live-looking page this program writes in a temporary
 * folder. Usage: client-cost [CALLS_PER_ROUND] [ROUNDS]. The last line is
 * "client/clock = R", R the one-thread ratio of the medians. */
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "page_writer.h"
#include "vorn/client.h"

#define THREADS 4
/* Caps ROUNDS so that each figures array has a fixed size; main refuses any count above it. */
#define MOST_ROUNDS 64

static long calls_per_round = 2000000;
static int rounds = 7;
static struct vorn_client* client;
static volatile int64_t sink; /* keeps the loops from being optimised away */

/* Whole seconds and nanoseconds are subtracted apart, and the nanosecond part may be negative:
   from 1.9 s to 2.1 s gives 1e9 + (-8e8) = 2e8 ns. */
static double elapsed_ns(const struct timespec* from, const struct timespec* to) {
    return (double)(to->tv_sec - from->tv_sec) * 1e9 + (double)(to->tv_nsec - from->tv_nsec);
}

static double ns_per_clock(void) {
    struct timespec start, end, now;
    int64_t total = 0;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (long i = 0; i < calls_per_round; ++i) {
        clock_gettime(CLOCK_MONOTONIC, &now);
        /* Each reading is added in and the sum is stored in sink, so that no call can be dropped
           as unused. */
        total += now.tv_nsec;
    }
    clock_gettime(CLOCK_MONOTONIC, &end);
    sink = total;
    /* The average per call includes the loop and the addition, as ns_per_client's does, so the
       ratio compares like with like. */
    return elapsed_ns(&start, &end) / (double)calls_per_round;
}

static double ns_per_client(void) {
    struct timespec start, end;
    struct vorn_time time;
    int64_t total = 0;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (long i = 0; i < calls_per_round; ++i) {
        /* Any status other than OK ends the whole process, even when it comes from a worker
           thread. */
        if (vorn_client_now(client, &time) != VORN_STATUS_OK) {
            fprintf(stderr, "client-cost: vorn_client_now failed\n");
            exit(1);
        }
        total += time.vorn_nsec;
    }
    clock_gettime(CLOCK_MONOTONIC, &end);
    sink = total;
    return elapsed_ns(&start, &end) / (double)calls_per_round;
}

static int by_value(const void* a, const void* b) {
    double x = *(const double*)a, y = *(const double*)b;
    /* Gives -1, 0 or 1 by comparison, since a double difference cast to int would truncate. */
    return (x > y) - (x < y);
}

/* Sorts the caller's array in place and takes index count/2, the upper median for even counts: 4
   values give the third smallest. */
static double median(double* values, int count) {
    qsort(values, (size_t)count, sizeof *values, by_value);
    return values[count / 2];
}

/* Rounds of the clock and of the client, interleaved, so that both meet the same machine. */
struct figures {
    double clock_ns[MOST_ROUNDS];
    double client_ns[MOST_ROUNDS];
};

static void* measure(void* into) {
    struct figures* figures = into;
    /* Each round times the clock and then the client, one after the other, so a slow spell of the
       machine tends to touch both. */
    for (int round = 0; round < rounds; ++round) {
        figures->clock_ns[round] = ns_per_clock();
        figures->client_ns[round] = ns_per_client();
    }
    return NULL;
}

/* A model as the daemon publishes it when live: anchored now at the wall clock plus 37 s, a
 * rate, a slew under way, a floor below the model, a growing bound, renewed far ahead. */
static struct vorn_page live_page(void) {
    struct timespec wall;
    clock_gettime(CLOCK_REALTIME, &wall);
    double mono = vorn_test_mono_now();
    struct vorn_page page;
    memset(&page, 0, sizeof page);
    page.flags =
        VORN_PAGE_HAS_MODEL | VORN_PAGE_HAS_SLEW | VORN_PAGE_HAS_FLOOR | VORN_PAGE_HAS_BOUND;
    page.mode = VORN_PAGE_LIVE;
    page.quota_grade = VORN_PAGE_QUOTA_OK;
    page.writer_pid = (uint32_t)getpid();
    /* An hour ahead, so the page neither expires nor leaves live mode during a run. */
    page.valid_until_mono = mono + 3600.0;
    page.live_until_mono = mono + 3600.0;
    page.anchor_mono = mono;
    page.anchor_utc = (double)wall.tv_sec + (double)wall.tv_nsec * 1e-9;
    page.anchor_vorn = page.anchor_utc + 37.0;
    page.rate = 2.5e-6;
    page.slew_start_mono = mono;
    /* slew_rate 1e-4 over the 3600 s of the slew gives exactly slew_total 0.36. */
    page.slew_end_mono = mono + 3600.0;
    page.slew_rate = 1e-4;
    page.slew_total = 0.36;
    /* One second below the anchor, so the floor does not clamp the model's time during the run. */
    page.floor_vorn = page.anchor_vorn - 1.0;
    page.bound_base_sec = 0.002;
    page.bound_since_mono = mono;
    page.bound_drift = 1e-5;
    page.published_mono = mono;
    return page;
}

int main(int argc, char** argv) {
    if (argc > 1) calls_per_round = atol(argv[1]);
    /* atol and atoi give 0 on text that is not a number, which the check below refuses. */
    if (argc > 2) rounds = atoi(argv[2]);
    if (calls_per_round < 1 || rounds < 1 || rounds > MOST_ROUNDS) {
        fprintf(stderr, "usage: client-cost [CALLS_PER_ROUND] [ROUNDS (1-%d)]\n", MOST_ROUNDS);
        return 2;
    }
    char folder[] = "/tmp/vorn-client-bench.XXXXXX";
    if (!mkdtemp(folder)) {
        perror("client-cost: mkdtemp");
        return 1;
    }
    /* The folder's size counts its terminating byte, and 8 more bytes leave room for the 5
       characters of "/page". */
    char path[sizeof folder + 8];
    snprintf(path, sizeof path, "%s/page", folder);
    struct vorn_page page = live_page();
    void* mapped = NULL;
    int error = vorn_test_page_create(path, &page, &mapped);
    /* The client is opened only when the page was created; when creation fails, the message below
       reports the creation error. */
    enum vorn_status status = error ? VORN_STATUS_NO_PAGE : vorn_client_open(path, &client);
    if (error || status != VORN_STATUS_OK) {
        fprintf(stderr, "client-cost: no page to read: %s\n",
                error ? strerror(error) : vorn_status_text(status));
        return 1;
    }
    printf("page: %s (%ld calls per round, %d rounds, medians)\n", path, calls_per_round, rounds);

    struct figures one;
    measure(&one);
    double clock_one = median(one.clock_ns, rounds);
    double client_one = median(one.client_ns, rounds);
    printf("1 thread:  clock_gettime %.1f ns, vorn_client_now %.1f ns, ratio %.2f\n", clock_one,
           client_one, client_one / clock_one);

    static struct figures each[THREADS];
    pthread_t threads[THREADS];
    /* Each thread writes only its own figures entry, so the threads share nothing but the client. */
    for (int i = 0; i < THREADS; ++i) pthread_create(&threads[i], NULL, measure, &each[i]);
    for (int i = 0; i < THREADS; ++i) pthread_join(threads[i], NULL);
    double clock_all[THREADS * MOST_ROUNDS], client_all[THREADS * MOST_ROUNDS];
    for (int i = 0; i < THREADS; ++i) {
        /* Thread i's rounds go to index i*rounds onwards: 4 threads of 7 rounds make 28 values,
           whose median is at index 14. */
        memcpy(clock_all + i * rounds, each[i].clock_ns, sizeof(double) * (size_t)rounds);
        memcpy(client_all + i * rounds, each[i].client_ns, sizeof(double) * (size_t)rounds);
    }
    double clock_four = median(clock_all, THREADS * rounds);
    double client_four = median(client_all, THREADS * rounds);
    printf(
        "%d threads: clock_gettime %.1f ns, vorn_client_now %.1f ns, ratio %.2f (per call, "
        "per thread)\n",
        THREADS, clock_four, client_four, client_four / clock_four);

    /* The folder is removed last, since rmdir needs it empty. */
    vorn_client_close(client);
    vorn_test_page_unmap(mapped);
    unlink(path);
    rmdir(folder);
    /* The last line is the one-thread ratio again, on its own. */
    printf("client/clock = %.2f\n", client_one / clock_one);
    return 0;
}
