/* An LD_PRELOAD shim that steps the wall clock, for tests of a daemon whose host clock jumps:
 * CLOCK_REALTIME (and gettimeofday and time) read that many seconds later than the host's, as
 * the whole number in the file named by VORND_CLOCK_OFFSET_FILE says at each reading (no file,
 * or no number in it: 0). The monotonic clocks are left alone. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

static long long offset_sec(void) {
    const char* path = getenv("VORND_CLOCK_OFFSET_FILE");
    if (path == NULL) return 0;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char text[32];
    ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0) return 0;
    text[n] = '\0';
    return strtoll(text, NULL, 10);
}

/* Found when the shim is loaded, before the daemon starts a thread: a lazy lookup on first call
 * would race between its threads. */
static int (*real_clock_gettime)(clockid_t, struct timespec*);

__attribute__((constructor)) static void find_real_clock_gettime(void) {
    real_clock_gettime = (int (*)(clockid_t, struct timespec*))dlsym(RTLD_NEXT, "clock_gettime");
}

int clock_gettime(clockid_t id, struct timespec* tp) {
    if (!real_clock_gettime) find_real_clock_gettime(); /* a call before the constructor ran */
    int result = real_clock_gettime(id, tp);
    if (result == 0 && (id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE))
        tp->tv_sec += offset_sec();
    return result;
}

int gettimeofday(struct timeval* tv, void* tz) {
    (void)tz;
    struct timespec now;
    if (clock_gettime(CLOCK_REALTIME, &now) != 0) return -1;
    if (tv != NULL) {
        tv->tv_sec = now.tv_sec;
        tv->tv_usec = now.tv_nsec / 1000;
    }
    return 0;
}

time_t time(time_t* out) {
    struct timespec now;
    if (clock_gettime(CLOCK_REALTIME, &now) != 0) return (time_t)-1;
    if (out != NULL) *out = now.tv_sec;
    return now.tv_sec;
}
