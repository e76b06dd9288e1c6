/* Reads the model page with libvornclient from many threads until its standard input closes,
 * and tells whether any call returned a vorn time below one an earlier call had returned.
 *
 *   page_reader PATH THREADS
 *
 * Prints "ready" once a call returned a time, and at the end one line: the highest vorn time
 * returned (ns since 1970), the times returned, the calls that went back and by how much at
 * most (ns). Half the threads use the handle opened at start; the others open a handle of
 * their own, read a while with it and close it, again and again, so that handles open on a
 * restarted daemon's fresh page while others still read the old one. */
#include <pthread.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "vorn/client.h"

#define CALLS_PER_HANDLE 2000

static const char* page_path;
static struct vorn_client* shared_handle;
static atomic_int stop;
static _Atomic int64_t finished_highest; /* the highest time a finished call returned */
static atomic_long returned, went_back;
static _Atomic int64_t most_back;
static atomic_int told;

static void raise_to(_Atomic int64_t* word, int64_t value) {
    int64_t seen = atomic_load(word);
    while (seen < value && !atomic_compare_exchange_weak(word, &seen, value)) {
    }
}

/* One call: a time no less than any call that finished before this one began. */
static void call(struct vorn_client* client) {
    int64_t before = atomic_load(&finished_highest);
    struct vorn_time time;
    if (vorn_client_now(client, &time) != VORN_STATUS_OK) return;
    int64_t got = time.vorn_sec * INT64_C(1000000000) + time.vorn_nsec;
    if (got < before) {
        atomic_fetch_add(&went_back, 1);
        raise_to(&most_back, before - got);
    }
    raise_to(&finished_highest, got);
    atomic_fetch_add(&returned, 1);
    if (!atomic_exchange(&told, 1)) {
        printf("ready\n");
        fflush(stdout);
    }
}

static void* read_shared(void* unused) {
    (void)unused;
    while (!atomic_load(&stop)) call(shared_handle);
    return NULL;
}

static void* read_own(void* unused) {
    (void)unused;
    while (!atomic_load(&stop)) {
        struct vorn_client* own = NULL;
        if (vorn_client_open(page_path, &own) != VORN_STATUS_OK) {
            usleep(1000);
            continue;
        }
        for (int n = 0; n < CALLS_PER_HANDLE && !atomic_load(&stop); ++n) call(own);
        vorn_client_close(own);
    }
    return NULL;
}

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: page_reader PATH THREADS\n");
        return 64;
    }
    page_path = argv[1];
    int threads = atoi(argv[2]);
    if (threads < 1 || threads > 64) return 64;
    enum vorn_status status;
    while ((status = vorn_client_open(page_path, &shared_handle)) != VORN_STATUS_OK) usleep(1000);
    pthread_t ids[64];
    for (int i = 0; i < threads; ++i)
        pthread_create(&ids[i], NULL, i % 2 == 0 ? read_shared : read_own, NULL);
    char buffer[64];
    while (fread(buffer, 1, sizeof buffer, stdin) > 0) {
    }
    atomic_store(&stop, 1);
    for (int i = 0; i < threads; ++i) pthread_join(ids[i], NULL);
    vorn_client_close(shared_handle);
    printf("%lld %ld %ld %lld\n", (long long)atomic_load(&finished_highest), atomic_load(&returned),
           atomic_load(&went_back), (long long)atomic_load(&most_back));
    return 0;
}
