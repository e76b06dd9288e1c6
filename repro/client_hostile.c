/* Hostile page files against libvornclient: truncation while mapped, NaN/Inf/huge members,
 * time never going back. Build: see client_hostile.sh */
#define _GNU_SOURCE
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <sys/wait.h>
#include "vorn/client.h"
#include "page_writer.h"

/* Members a running daemon would write: valid and live for 100 s from now, vorn 5 s ahead of UTC,
   with a bound and no slew or floor. */
static struct vorn_page good(void) {
    struct vorn_page p; memset(&p, 0, sizeof p);
    double t = vorn_test_mono_now();
    p.flags = VORN_PAGE_HAS_MODEL | VORN_PAGE_HAS_BOUND; p.mode = VORN_PAGE_LIVE;
    p.valid_until_mono = t + 100; p.live_until_mono = t + 100;
    p.anchor_mono = t; p.anchor_vorn = 1.8e9; p.anchor_utc = 1.8e9 - 5;
    p.bound_base_sec = 0.001; p.bound_since_mono = t; p.bound_drift = 1e-5;
    return p;
}

int main(int argc, char** argv) {
    const char* path = argc > 1 ? argv[1] : "/tmp/vorn_hostile_page";
    void* mapped;
    struct vorn_page p = good();
    if (vorn_test_page_create(path, &p, &mapped)) { perror("create"); return 2; }
    struct vorn_client* c; struct vorn_time t;
    printf("open: %d\n", vorn_client_open(path, &c));
    printf("now: %d\n", vorn_client_now(c, &t));
    /* hostile members */
    double bad[] = {NAN, INFINITY, -INFINITY, 1e300, -1e300, 0.0};
    const char* names[] = {"nan", "inf", "-inf", "1e300", "-1e300", "0"};
    /* The vorn second of the last call that returned 0, so that a later successful call giving
       less is marked BACKWARDS. */
    int64_t last = t.vorn_sec;
    for (int f = 0; f < 6; ++f) {
        for (int m = 0; m < 6; ++m) {
            struct vorn_page q = good();
            /* f picks the value and m the member, so each of the six members gets each of the six
               values: 36 updates of the same mapping. */
            double* member = m == 0 ? &q.anchor_vorn : m == 1 ? &q.rate : m == 2 ? &q.anchor_mono
                           : m == 3 ? &q.anchor_utc : m == 4 ? &q.bound_drift : &q.slew_rate;
            *member = bad[f];
            /* For the slew rate the slew flag is set, so members_usable() checks the slew members;
               a start of 0 and an end of 1e300 put every instant inside the slew. */
            if (m == 5) { q.flags |= VORN_PAGE_HAS_SLEW; q.slew_start_mono = 0; q.slew_end_mono = 1e300; q.slew_total = 1; }
            vorn_test_page_update(mapped, &q);
            /* On a failing status t keeps what the previous call wrote, so the printed times are
               read only together with the status. */
            int s = vorn_client_now(c, &t);
            printf("member %d = %s: status %d vorn %lld.%09u utc %lld bound %g%s\n", m, names[f], s,
                   (long long)t.vorn_sec, t.vorn_nsec, (long long)t.utc_sec, t.error_bound_sec,
                   (s == 0 && t.vorn_sec < last) ? "  BACKWARDS" : "");
            if (s == 0) last = t.vorn_sec;
        }
    }
    /* truncate while mapped */
    struct vorn_page q = good();
    /* The good members go back first, so the truncation is the one change the child's read meets. */
    vorn_test_page_update(mapped, &q);
    /* Truncating and reading in a child means a signal raised by reading the shrunken mapping ends
       only the child, and the parent reports it. */
    pid_t child = fork();
    if (child == 0) {
        truncate(path, 0);
        int s = vorn_client_now(c, &t);
        printf("after truncate: status %d\n", s);
        _exit(0);
    }
    int st; waitpid(child, &st, 0);
    if (WIFSIGNALED(st)) printf("after truncate: killed by signal %d (%s)\n", WTERMSIG(st), strsignal(WTERMSIG(st)));
    return 0;
}
