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

ssize_t write(int fd, const void* buf, size_t count) {
    static ssize_t (*real)(int, const void*, size_t);
    if (!real) real = (ssize_t(*)(int, const void*, size_t))dlsym(RTLD_NEXT, "write");
    stall(fd);
    return real(fd, buf, count);
}

ssize_t pwrite(int fd, const void* buf, size_t count, off_t offset) {
    static ssize_t (*real)(int, const void*, size_t, off_t);
    if (!real) real = (ssize_t(*)(int, const void*, size_t, off_t))dlsym(RTLD_NEXT, "pwrite");
    stall(fd);
    return real(fd, buf, count, offset);
}

int fsync(int fd) {
    static int (*real)(int);
    if (!real) real = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
    stall(fd);
    return real(fd);
}

int fdatasync(int fd) {
    static int (*real)(int);
    if (!real) real = (int (*)(int))dlsym(RTLD_NEXT, "fdatasync");
    stall(fd);
    return real(fd);
}
