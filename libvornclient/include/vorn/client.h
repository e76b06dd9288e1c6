/* libvornclient: the time vornd would serve, computed in-process from the page the daemon
 * publishes (vorn/page.h), without asking the daemon.
 *
 *   struct vorn_client* client;
 *   enum vorn_status status = vorn_client_open(NULL, &client);
 *   struct vorn_time now;
 *   if (status == VORN_STATUS_OK) status = vorn_client_now(client, &now);
 *   ...
 *   vorn_client_close(client);
 *
 * Thread-safety: a handle may be shared by any number of threads; vorn_client_now needs no lock.
 * Never backwards: within a process, across threads and handles, no vorn_client_now returns a
 * vorn time below one an earlier call returned. Link with `pkg-config --cflags --libs vornclient`.
 */
#ifndef VORN_CLIENT_H
#define VORN_CLIENT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(VORN_CLIENT_BUILDING) && defined(__GNUC__)
#define VORN_CLIENT_API __attribute__((visibility("default")))
#else
#define VORN_CLIENT_API
#endif

/* What a call found. Only VORN_STATUS_OK comes with a time. */
enum vorn_status {
    VORN_STATUS_OK = 0,
    VORN_STATUS_WARMING = 1,        /* the daemon has no time model yet */
    VORN_STATUS_EXPIRED = 2,        /* the daemon stopped renewing the page (stopped or hung) */
    VORN_STATUS_NO_PAGE = 3,        /* no page at the path (or it can't be opened) */
    VORN_STATUS_WRONG_VERSION = 4,  /* a layout this library does not know, or a short page */
    VORN_STATUS_NOT_DAEMON_FILE = 5 /* not a regular file, wrong owner or mode, wrong magic */
};

/* The daemon's mode, as /health says it. */
enum vorn_mode { VORN_MODE_WARMING = 0, VORN_MODE_LIVE = 1, VORN_MODE_HOLDOVER = 2 };

/* The upstream quota's grade, as /health says it. */
enum vorn_quota_grade {
    VORN_QUOTA_UNLIMITED = 0,
    VORN_QUOTA_OK = 1,
    VORN_QUOTA_WARNING = 2,
    VORN_QUOTA_CRITICAL = 3,
    VORN_QUOTA_EXHAUSTED = 4
};

/* One reading: the instant on both scales as seconds since 1970-01-01T00:00:00Z and
 * nanoseconds (0 to 999999999), with what /now would say about it. */
struct vorn_time {
    int64_t vorn_sec;
    uint32_t vorn_nsec;
    int64_t utc_sec;
    uint32_t utc_nsec;
    uint32_t mode;          /* enum vorn_mode */
    uint32_t quota_grade;   /* enum vorn_quota_grade */
    int has_bound;          /* 1: error_bound_sec holds the daemon's error bound */
    double error_bound_sec; /* seconds, rounded up to the microsecond */
};

struct vorn_client;

/* Opens the page at path (NULL: $VORN_SHM_FILE when set, else /run/vornd/page) after checking
 * that it is the daemon's: a regular file, not writable by group or others, owned by root, by
 * the caller, or by the owner of a folder that only its owner may write. On VORN_STATUS_OK
 * *client is the new handle; on any other status it is NULL, which vorn_client_close takes. */
VORN_CLIENT_API enum vorn_status vorn_client_open(const char* path, struct vorn_client** client);

/* The time now, as the daemon's /now would answer it. *out is written on VORN_STATUS_OK only.
 * A page that has expired or is warming is checked once for a fresh file at its path (a
 * restarted daemon's), which is then used. */
VORN_CLIENT_API enum vorn_status vorn_client_now(struct vorn_client* client, struct vorn_time* out);

/* Releases the handle; no call may use it afterwards. NULL is ignored. */
VORN_CLIENT_API void vorn_client_close(struct vorn_client* client);

/* A status as a short English text ("ok", "warming", ...); never NULL. */
VORN_CLIENT_API const char* vorn_status_text(enum vorn_status status);

#ifdef __cplusplus
}
#endif

#endif /* VORN_CLIENT_H */
