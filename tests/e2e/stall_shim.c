/* An LD_PRELOAD shim that makes a file save stick, for tests of the daemon's deadlines: while
 * the file named by VORND_STALL_CONTROL exists, write, pwrite, fsync and fdatasync on a
 * descriptor whose path matches the fnmatch pattern VORND_STALL_PATTERN wait for it to go. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fnmatch.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

static int matches(int fd) {
    const char* pattern = getenv("VORND_STALL_PATTERN");
    const char* control = getenv("VORND_STALL_CONTROL");
    if (pattern == NULL || control == NULL) return 0;
    char link[64], target[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, target, sizeof target - 1);
    if (n <= 0) return 0;
    target[n] = '\0';
    return fnmatch(pattern, target, 0) == 0;
}

static void stall(int fd) {
    if (!matches(fd)) return;
    const char* control = getenv("VORND_STALL_CONTROL");
    struct stat info;
    struct timespec pause = {0, 10 * 1000 * 1000};
    while (stat(control, &info) == 0) nanosleep(&pause, NULL);
}

/* The real functions, found once when the shim is loaded: the daemon writes from more than one
 * thread (its log writer among them), so a lazy lookup on first call would race. */
static ssize_t (*real_write)(int, const void*, size_t);
static ssize_t (*real_pwrite)(int, const void*, size_t, off_t);
static int (*real_fsync)(int);
static int (*real_fdatasync)(int);

__attribute__((constructor)) static void find_real_functions(void) {
    real_write = (ssize_t(*)(int, const void*, size_t))dlsym(RTLD_NEXT, "write");
    real_pwrite = (ssize_t(*)(int, const void*, size_t, off_t))dlsym(RTLD_NEXT, "pwrite");
    real_fsync = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
    real_fdatasync = (int (*)(int))dlsym(RTLD_NEXT, "fdatasync");
}

ssize_t write(int fd, const void* buf, size_t count) {
    if (!real_write) find_real_functions(); /* a call before the constructor ran */
    stall(fd);
    return real_write(fd, buf, count);
}

ssize_t pwrite(int fd, const void* buf, size_t count, off_t offset) {
    if (!real_pwrite) find_real_functions(); /* a call before the constructor ran */
    stall(fd);
    return real_pwrite(fd, buf, count, offset);
}

int fsync(int fd) {
    if (!real_fsync) find_real_functions(); /* a call before the constructor ran */
    stall(fd);
    return real_fsync(fd);
}

int fdatasync(int fd) {
    if (!real_fdatasync) find_real_functions(); /* a call before the constructor ran */
    stall(fd);
    return real_fdatasync(fd);
}
