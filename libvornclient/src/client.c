/* The handle: open, now, close, and the switch to a fresh page when the daemon restarted. */
#include <stdlib.h>
#include <string.h>

#include "client_internal.h"

#define DEFAULT_PAGE_PATH "/run/vornd/page"

enum vorn_status vorn_client_open(const char* path, struct vorn_client** client) {
    if (!client) return VORN_STATUS_NO_PAGE;
    *client = NULL;
    if (!path) path = getenv("VORN_SHM_FILE");
    if (!path || !*path) path = DEFAULT_PAGE_PATH;
    struct vorn_mapping* mapping = malloc(sizeof *mapping);
    struct vorn_client* opened = malloc(sizeof *opened);
    char* copy = strdup(path);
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

/* The model this thread last took from a page, with the page and the (even) sequence it came
 * from: while the page still shows that sequence nothing in it has changed, and a call needs
 * neither the copy nor the model's preparation. Initial-exec: no lookup call per access. */
struct thread_model {
    uint64_t mapping_id;
    uint64_t sequence;
    struct vorn_model model;
};
static _Thread_local struct thread_model last_model __attribute__((tls_model("initial-exec")));

static enum vorn_status time_from(struct vorn_mapping* mapping, struct vorn_time* out) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    struct thread_model* last = &last_model;
    uint64_t sequence =
        atomic_load_explicit(&mapping->words[VORN_SEQUENCE_WORD], memory_order_acquire);
    if (sequence != last->sequence || mapping->id != last->mapping_id) {
        struct vorn_page copy;
        enum vorn_status status = vorn_read_page(mapping->words, &copy, &now);
        if (status != VORN_STATUS_OK) return status;
        vorn_prepare_model(&copy, &last->model);
        last->mapping_id = mapping->id;
        last->sequence = copy.sequence;
    }
    return vorn_model_time(&last->model, &now, out);
}

enum vorn_status vorn_client_now(struct vorn_client* client, struct vorn_time* out) {
    if (!client || !out) return VORN_STATUS_NO_PAGE;
    struct vorn_mapping* mapping = atomic_load_explicit(&client->current, memory_order_acquire);
    struct vorn_time time;
    enum vorn_status status = time_from(mapping, &time);
    if ((status == VORN_STATUS_EXPIRED || status == VORN_STATUS_WARMING) &&
        switch_to_fresh_page(client, mapping)) {
        mapping = atomic_load_explicit(&client->current, memory_order_acquire);
        status = time_from(mapping, &time);
    }
    if (status != VORN_STATUS_OK) return status;
    vorn_hold_high_water(&time);
    *out = time;
    return VORN_STATUS_OK;
}

void vorn_client_close(struct vorn_client* client) {
    if (!client) return;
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
