/* The handle: open, now, close, and the switch to a fresh page when the daemon restarted.
 *
 * Never backwards, at no cost in the common case. One page's time never decreases with the
 * clock (a steep backwards slew aside), and CLOCK_MONOTONIC never decreases across threads, so
 * calls that read one page need nothing shared to stay in order. When the daemon publishes
 * new members it first records as served the highest time the members going out could have
 * given, which the new members' floor then holds; a restarted daemon resumes at or above its
 * durably reserved floor, which lies above any time its page gave. So calls that follow one
 * path from page to page stay in order too, and the process-wide high-water mark is needed
 * only by a page whose time runs backwards, and once the process reads the pages of two
 * paths (two daemons), from then on. */
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "client_internal.h"
#include "fast_time.h"

#define DEFAULT_PAGE_PATH "/run/vornd/page"

/* The handles open now, and the path of the first one ever opened. */
static pthread_mutex_t open_lock = PTHREAD_MUTEX_INITIALIZER;
static struct vorn_client* open_clients;
static char* first_path;
/* Set, for good, once a handle reads a path other than the first. */
static _Atomic int several_paths;

/* The model this thread last took from a page, with the page and the (even) sequence it came
 * from: while the page still shows that sequence nothing in it has changed, and a call needs
 * neither the copy nor the model's preparation. Initial-exec: no lookup call per access. */
struct thread_model {
    uint64_t mapping_id;
    uint64_t sequence;
    struct vorn_model model;
};
static _Thread_local struct thread_model last_model __attribute__((tls_model("initial-exec")));

/* How far from 0 a limit may lie for a time to be computed there (some 126 years; no daemon
 * writes one beyond): the clock's arithmetic stays within 64 bits. */
#define VORN_REACH_NS INT64_C(4000000000000000000)

/* The time a monotone model gives at its limit, as the mark's ticks; 0 when it gives none. */
static uint64_t ticks_at_limit(const struct vorn_model* model) {
    int64_t limit_ns = model->quick.valid_until_ns;
    if (!model->monotone || limit_ns < -VORN_REACH_NS) return 0;
    if (limit_ns > VORN_REACH_NS) limit_ns = VORN_REACH_NS;
    struct timespec limit = {(time_t)(limit_ns / VORN_NS_PER_SEC),
                             (long)(limit_ns % VORN_NS_PER_SEC)};
    struct vorn_time time;
    if (vorn_model_time(model, &limit, &time) != VORN_STATUS_OK) return 0;
    return vorn_high_water_ticks(&time);
}

/* Keeps in the mapping the most that a model taken from its page could give, for the mark to
 * start from should the page become unreadable (a writer killed mid-write leaves it so). Once
 * per change of the page per thread. Sequentially consistent, as the load of several_paths
 * after it: an opener that turns the mark on either sees it or is seen. */
static void note_most_it_gives(struct vorn_mapping* mapping, const struct vorn_model* model) {
    uint64_t ticks = ticks_at_limit(model);
    uint64_t most = atomic_load(&mapping->most_ticks);
    while (most < ticks && !atomic_compare_exchange_weak(&mapping->most_ticks, &most, ticks)) {
    }
}

/* The time from a mapping's page at the clock's instant now; *monotone says whether the page's
 * time never decreases. */
static enum vorn_status time_from(struct vorn_mapping* mapping, struct vorn_time* out,
                                  int* monotone) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    struct thread_model* last = &last_model;
    uint64_t sequence = atomic_load_explicit(
        vorn_after_the_clock(&mapping->words[VORN_SEQUENCE_WORD], &now), memory_order_acquire);
    if (sequence != last->sequence || mapping->id != last->mapping_id) {
        struct vorn_page copy;
        enum vorn_status status = vorn_read_page(mapping->words, &copy, &now);
        if (status != VORN_STATUS_OK) return status;
        vorn_prepare_model(&copy, &last->model);
        last->mapping_id = mapping->id;
        last->sequence = copy.sequence;
        note_most_it_gives(mapping, &last->model);
    }
    const struct vorn_model* model = &last->model;
    *monotone = model->monotone;
    int64_t now_ns = (int64_t)now.tv_sec * VORN_NS_PER_SEC + now.tv_nsec;
    if (model->fast && model->monotone && now_ns <= model->quick.valid_until_ns)
        return vorn_fast_time(model, now_ns, out);
    return vorn_model_time(model, &now, out);
}

/* Raises the high-water mark to the highest time a mapping's page could have given so far: its
 * time now, or at its limit once that is past. A page that runs backwards gives its floor or
 * more, and its floor holds what the members before it gave (which need not have passed the
 * mark). A page that can't be read (left mid-write) or gives no time any more counts with the
 * most that the copies taken from it could give. */
static void mark_what_mapping_gave(struct vorn_mapping* mapping) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    struct vorn_page copy;
    struct vorn_time time;
    if (vorn_read_page(mapping->words, &copy, &now) == VORN_STATUS_OK) {
        struct vorn_model model;
        vorn_prepare_model(&copy, &model);
        int64_t now_ns = (int64_t)now.tv_sec * VORN_NS_PER_SEC + now.tv_nsec;
        if (now_ns > model.quick.valid_until_ns && model.quick.valid_until_ns > -VORN_REACH_NS) {
            now.tv_sec = (time_t)(model.quick.valid_until_ns / VORN_NS_PER_SEC);
            now.tv_nsec = (long)(model.quick.valid_until_ns % VORN_NS_PER_SEC);
        }
        if (vorn_model_time(&model, &now, &time) == VORN_STATUS_OK) {
            vorn_hold_high_water(&time);
            return;
        }
    }
    vorn_raise_high_water(atomic_load(&mapping->most_ticks));
}

/* The same for every page a handle mapped: the one it reads now and those it read before. */
static void mark_what_it_gave(struct vorn_client* client) {
    for (struct vorn_mapping* mapping =
             atomic_load_explicit(&client->current, memory_order_acquire);
         mapping; mapping = mapping->retired)
        mark_what_mapping_gave(mapping);
}

/* Whether a mapping's page may still give a time: its limit is not past. A writer only moves
 * the limit on, so a limit loaded mid-write is the old one or a later one. */
static int may_still_give(const struct vorn_mapping* mapping) {
    uint64_t bits = atomic_load_explicit(
        &mapping->words[offsetof(struct vorn_page, valid_until_mono) / 8u], memory_order_relaxed);
    double limit;
    memcpy(&limit, &bits, sizeof limit);
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)now.tv_sec + (double)now.tv_nsec * 1e-9 <= limit;
}

/* Whether an open handle on the new handle's path still reads another page than the one the new
 * handle mapped, one that may still give a time: the page of a daemon killed under it, while the
 * restarted daemon's fresh page already stands at the path. */
static int another_page_on_the_path(const struct vorn_client* client) {
    const struct vorn_mapping* mapped = atomic_load(&client->current);
    for (struct vorn_client* open = open_clients; open; open = open->next_open) {
        if (strcmp(open->path, client->path) != 0) continue;
        const struct vorn_mapping* theirs = atomic_load(&open->current);
        if ((theirs->device != mapped->device || theirs->inode != mapped->inode) &&
            may_still_give(theirs))
            return 1;
    }
    return 0;
}

/* Enters a new handle among the open ones; the first that reads another page than those open
 * handles may still read (a path other than the first path's, or a fresh page at a handle's
 * path whose old page is still good) turns the mark on, which then starts from what every open
 * handle gave. */
static void enter_open(struct vorn_client* client) {
    pthread_mutex_lock(&open_lock);
    if (!first_path) first_path = strdup(client->path);
    if (!atomic_load(&several_paths) && (!first_path || strcmp(first_path, client->path) != 0 ||
                                         another_page_on_the_path(client))) {
        /* A sequentially consistent store: calls that missed it read their clocks before
         * the reads below do. */
        atomic_store(&several_paths, 1);
        /* The seeds' clock readings come after the store is visible (see the daemon's page
         * writer: a fence orders memory, not the counter's read). */
#if defined(__x86_64__) || defined(__i386__)
        __asm__ volatile("mfence\n\tlfence" ::: "memory");
#elif defined(__aarch64__)
        __asm__ volatile("dsb ish" ::: "memory");
#endif
        for (struct vorn_client* open = open_clients; open; open = open->next_open)
            mark_what_it_gave(open);
    }
    client->next_open = open_clients;
    open_clients = client;
    pthread_mutex_unlock(&open_lock);
}

/* Takes a closing handle out, leaving what it gave in the mark for a later path's handles. */
static void leave_open(struct vorn_client* client) {
    pthread_mutex_lock(&open_lock);
    mark_what_it_gave(client);
    for (struct vorn_client** link = &open_clients; *link; link = &(*link)->next_open) {
        if (*link == client) {
            *link = client->next_open;
            break;
        }
    }
    pthread_mutex_unlock(&open_lock);
}

/* path made absolute against the current folder, so that the handle's path names the same
 * place after the process changes folder: a fresh page is looked for there, and two handles
 * are on one path only when they name one place. NULL when out of memory. */
static char* absolute_path(const char* path) {
    if (path[0] == '/') return strdup(path);
    char* folder = getcwd(NULL, 0);
    if (!folder) return strdup(path);
    size_t length = strlen(folder) + 1 + strlen(path) + 1;
    char* joined = malloc(length);
    if (joined) snprintf(joined, length, "%s/%s", folder, path);
    free(folder);
    return joined;
}

enum vorn_status vorn_client_open(const char* path, struct vorn_client** client) {
    if (!client) return VORN_STATUS_NO_PAGE;
    *client = NULL;
    if (!path) path = getenv("VORN_SHM_FILE");
    if (!path || !*path) path = DEFAULT_PAGE_PATH;
    struct vorn_mapping* mapping = malloc(sizeof *mapping);
    struct vorn_client* opened = malloc(sizeof *opened);
    char* copy = absolute_path(path);
    if (copy) path = copy;
    enum vorn_status status = VORN_STATUS_NO_PAGE;
    if (mapping && opened && copy) status = vorn_map_page(path, mapping);
    if (status != VORN_STATUS_OK) {
        free(mapping);
        free(opened);
        free(copy);
        return status;
    }
    atomic_init(&opened->current, mapping);
    pthread_mutex_init(&opened->remap_lock, NULL);
    opened->path = copy;
    opened->next_open = NULL;
    enter_open(opened);
    *client = opened;
    return VORN_STATUS_OK;
}

/* Maps the file now at the client's path when it is another one than current (and a good
 * page); the old mapping stays until close, as other threads may still be reading it. */
static int switch_to_fresh_page(struct vorn_client* client, struct vorn_mapping* seen) {
    if (!vorn_page_replaced(client->path, seen)) return 0;
    pthread_mutex_lock(&client->remap_lock);
    struct vorn_mapping* current = atomic_load_explicit(&client->current, memory_order_acquire);
    int switched = current != seen;
    if (!switched && vorn_page_replaced(client->path, current)) {
        struct vorn_mapping* fresh = malloc(sizeof *fresh);
        if (fresh && vorn_map_page(client->path, fresh) == VORN_STATUS_OK) {
            fresh->retired = current;
            atomic_store_explicit(&client->current, fresh, memory_order_release);
            switched = 1;
        } else {
            free(fresh);
        }
    }
    pthread_mutex_unlock(&client->remap_lock);
    return switched;
}

enum vorn_status vorn_client_now(struct vorn_client* client, struct vorn_time* out) {
    if (!client || !out) return VORN_STATUS_NO_PAGE;
    struct vorn_mapping* mapping = atomic_load_explicit(&client->current, memory_order_acquire);
    struct vorn_time time;
    int monotone = 1;
    enum vorn_status status = time_from(mapping, &time, &monotone);
    if ((status == VORN_STATUS_EXPIRED || status == VORN_STATUS_WARMING) &&
        switch_to_fresh_page(client, mapping)) {
        mapping = atomic_load_explicit(&client->current, memory_order_acquire);
        status = time_from(mapping, &time, &monotone);
    }
    if (status != VORN_STATUS_OK) return status;
    /* Sequentially consistent (a plain load on x86, a load-acquire on arm64): after the note
     * of the most a page gives, so that an opener that turned the mark on sees that note. */
    if (!monotone || atomic_load(&several_paths)) vorn_hold_high_water(&time);
    *out = time;
    return VORN_STATUS_OK;
}

void vorn_client_close(struct vorn_client* client) {
    if (!client) return;
    leave_open(client);
    struct vorn_mapping* mapping = atomic_load_explicit(&client->current, memory_order_relaxed);
    while (mapping) {
        struct vorn_mapping* older = mapping->retired;
        vorn_unmap_page(mapping);
        free(mapping);
        mapping = older;
    }
    pthread_mutex_destroy(&client->remap_lock);
    free(client->path);
    free(client);
}

void vorn_forget_paths(void) {
    pthread_mutex_lock(&open_lock);
    if (!open_clients) {
        free(first_path);
        first_path = NULL;
        atomic_store(&several_paths, 0);
    }
    pthread_mutex_unlock(&open_lock);
}
