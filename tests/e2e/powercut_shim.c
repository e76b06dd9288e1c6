/* An LD_PRELOAD shim for the power-cut test: it records what the daemon does to the files under
 * one folder, so that the test can rebuild the states a power cut could have left behind.
 *
 *   POWERCUT_SHIM_DIR  the folder to watch (an absolute path without symbolic links)
 *   POWERCUT_SHIM_LOG  the log file, appended to
 *
 * Each record is one text line "op key=value ...\n", followed by len=N raw bytes when the
 * record carries data (what a write wrote). Paths are absolute, with the bytes <= ' ', '%' and
 * >= 0x7f written as %XX. One mutex is held around each real call and its record, and each
 * record goes out in one write() on an O_APPEND descriptor: the log order is the order of the
 * calls, and a record is in the log before the call returns to the daemon. A SIGKILL can still
 * leave the last record torn; the reader drops it.
 */
#undef _FORTIFY_SOURCE /* the shim defines open() and friends itself */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#define MAX_FDS 65536

static pthread_mutex_t log_mutex = PTHREAD_MUTEX_INITIALIZER;
static int log_fd = -1;
static char watched[PATH_MAX];
static size_t watched_len;
static int configured; /* 0: not yet read, 1: watching, -1: nothing to watch */

/* Descriptors of watched files, with the file they were opened on: a descriptor closed behind
 * the shim's back (and reused for a socket) is noticed by the changed file. */
static atomic_uchar tracked[MAX_FDS];
static dev_t tracked_dev[MAX_FDS];
static ino_t tracked_ino[MAX_FDS];

#define REAL(name) real_##name
#define RESOLVE(name)                                                            \
    do {                                                                         \
        if (!REAL(name)) *(void**)(&REAL(name)) = dlsym(RTLD_NEXT, #name);     \
    } while (0)

static int (*real_open)(const char*, int, ...);
static int (*real_openat)(int, const char*, int, ...);
static ssize_t (*real_write)(int, const void*, size_t);
static ssize_t (*real_pwrite)(int, const void*, size_t, off_t);
static ssize_t (*real_writev)(int, const struct iovec*, int);
static ssize_t (*real_pwritev)(int, const struct iovec*, int, off_t);
static int (*real_ftruncate)(int, off_t);
static int (*real_fsync)(int);
static int (*real_fdatasync)(int);
static int (*real_renameat2)(int, const char*, int, const char*, unsigned int);
static int (*real_unlinkat)(int, const char*, int);
static int (*real_linkat)(int, const char*, int, const char*, int);
static int (*real_fchmod)(int, mode_t);
static int (*real_close)(int);

static void configure(void) {
    if (configured) return;
    const char* dir = getenv("POWERCUT_SHIM_DIR");
    const char* log = getenv("POWERCUT_SHIM_LOG");
    RESOLVE(open);
    if (!dir || !*dir || !log || !*log || strlen(dir) >= sizeof watched) {
        configured = -1;
        return;
    }
    strcpy(watched, dir);
    watched_len = strlen(watched);
    while (watched_len > 1 && watched[watched_len - 1] == '/') watched[--watched_len] = 0;
    log_fd = real_open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    configured = log_fd >= 0 ? 1 : -1;
}

/* Every real function is found here, while the process has one thread: the lookups on each call
 * then only read what is already set, and never race between the daemon's threads. */
__attribute__((constructor)) static void shim_start(void) {
    RESOLVE(open);
    RESOLVE(openat);
    RESOLVE(write);
    RESOLVE(pwrite);
    RESOLVE(writev);
    RESOLVE(pwritev);
    RESOLVE(ftruncate);
    RESOLVE(fsync);
    RESOLVE(fdatasync);
    RESOLVE(renameat2);
    RESOLVE(unlinkat);
    RESOLVE(linkat);
    RESOLVE(fchmod);
    RESOLVE(close);
    pthread_mutex_lock(&log_mutex);
    configure();
    pthread_mutex_unlock(&log_mutex);
}

/* ---- paths ---------------------------------------------------------------------------------- */

/* Removes ".", ".." and repeated slashes from an absolute path, in place (no symlinks read). */
static void normalize(char* path) {
    char* out = path;
    const char* in = path;
    while (*in) {
        while (*in == '/') in++;
        if (!*in) break;
        const char* end = strchr(in, '/');
        size_t n = end ? (size_t)(end - in) : strlen(in);
        if (n == 1 && in[0] == '.') {
        } else if (n == 2 && in[0] == '.' && in[1] == '.') {
            while (out > path && *--out != '/') {
            }
        } else {
            *out++ = '/';
            memmove(out, in, n);
            out += n;
        }
        in += n;
    }
    if (out == path) *out++ = '/';
    *out = 0;
}

/* The absolute path of (dirfd, path); false when it can't be told. */
static int absolute(int dirfd, const char* path, char* out) {
    if (!path) return 0;
    char base[PATH_MAX];
    if (path[0] == '/') {
        base[0] = 0;
    } else if (dirfd == AT_FDCWD) {
        if (!getcwd(base, sizeof base)) return 0;
    } else {
        char link[64];
        snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
        ssize_t n = readlink(link, base, sizeof base - 1);
        if (n < 0) return 0;
        base[n] = 0;
    }
    size_t a = strlen(base), b = strlen(path);
    if (a + b + 2 > PATH_MAX) return 0;
    memcpy(out, base, a);
    out[a] = '/';
    memcpy(out + a + 1, path, b + 1);
    normalize(out);
    return 1;
}

static int watched_path(const char* abs) {
    return strncmp(abs, watched, watched_len) == 0 &&
           (abs[watched_len] == 0 || abs[watched_len] == '/');
}

/* A path resolved and under the watched folder: fills abs and says yes. */
static int wanted(int dirfd, const char* path, char* abs) {
    configure();
    return configured == 1 && absolute(dirfd, path, abs) && watched_path(abs);
}

static void escape(char* out, size_t room, const char* in) {
    static const char hex[] = "0123456789ABCDEF";
    size_t o = 0;
    for (; *in && o + 4 < room; in++) {
        unsigned char c = (unsigned char)*in;
        if (c <= ' ' || c == '%' || c >= 0x7f) {
            out[o++] = '%';
            out[o++] = hex[c >> 4];
            out[o++] = hex[c & 15];
        } else {
            out[o++] = (char)c;
        }
    }
    out[o] = 0;
}

/* ---- records -------------------------------------------------------------------------------- */

/* Writes one record: the header line (len= added when data goes with it) and the data. The
 * caller holds log_mutex. */
static void emit(const char* header, const void* data, size_t len) {
    char line[3 * PATH_MAX + 512];
    int n = data ? snprintf(line, sizeof line, "%s len=%zu\n", header, len)
                 : snprintf(line, sizeof line, "%s\n", header);
    if (n < 0 || (size_t)n >= sizeof line) return;
    size_t total = (size_t)n + (data ? len : 0);
    char* record = malloc(total);
    if (!record) return;
    memcpy(record, line, (size_t)n);
    if (data) memcpy(record + n, data, len);
    RESOLVE(write);
    size_t done = 0;
    while (done < total) {
        ssize_t w = real_write(log_fd, record + done, total - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break;
        done += (size_t)w;
    }
    free(record);
}

static const char* kind(mode_t mode) {
    return S_ISREG(mode) ? "reg" : S_ISDIR(mode) ? "dir" : "other";
}

/* Whether fd is a watched descriptor still open on the file it was opened on. */
static int is_tracked(int fd) {
    if (fd < 0 || fd >= MAX_FDS || !atomic_load(&tracked[fd])) return 0;
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_dev != tracked_dev[fd] || st.st_ino != tracked_ino[fd]) {
        atomic_store(&tracked[fd], 0);
        return 0;
    }
    return 1;
}

/* ---- open ----------------------------------------------------------------------------------- */

static int logged_open(int dirfd, const char* path, int flags, mode_t mode, const char* abs) {
    int saved;
    pthread_mutex_lock(&log_mutex);
    struct stat before;
    int existed = lstat(abs, &before) == 0;
    RESOLVE(openat);
    int fd = real_openat(dirfd, path, flags, mode);
    saved = errno;
    char esc[3 * PATH_MAX], header[3 * PATH_MAX + 256];
    escape(esc, sizeof esc, abs);
    struct stat st;
    if (fd >= 0 && fstat(fd, &st) == 0) {
        /* A new file: created by this call (O_TMPFILE makes one without a name). */
        int created = (flags & O_TMPFILE) == O_TMPFILE || ((flags & O_CREAT) && !existed);
        snprintf(header, sizeof header,
                 "open fd=%d flags=0x%x mode=0%o path=%s dev=%llu ino=%llu type=%s size=%lld "
                 "created=%d ret=%d",
                 fd, (unsigned)flags, (unsigned)mode, esc, (unsigned long long)st.st_dev,
                 (unsigned long long)st.st_ino, kind(st.st_mode), (long long)st.st_size, created,
                 fd);
        if (fd < MAX_FDS) {
            tracked_dev[fd] = st.st_dev;
            tracked_ino[fd] = st.st_ino;
            atomic_store(&tracked[fd], 1);
        }
    } else {
        snprintf(header, sizeof header, "open fd=%d flags=0x%x path=%s ret=%d errno=%d", fd,
                 (unsigned)flags, esc, fd, fd < 0 ? saved : 0);
    }
    emit(header, NULL, 0);
    pthread_mutex_unlock(&log_mutex);
    errno = saved;
    return fd;
}

static mode_t mode_arg(int flags, va_list ap) {
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? (mode_t)va_arg(ap, int) : 0;
}

int openat(int dirfd, const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    mode_t mode = mode_arg(flags, ap);
    va_end(ap);
    char abs[PATH_MAX];
    if (wanted(dirfd, path, abs)) return logged_open(dirfd, path, flags, mode, abs);
    RESOLVE(openat);
    return real_openat(dirfd, path, flags, mode);
}

int open(const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    mode_t mode = mode_arg(flags, ap);
    va_end(ap);
    return openat(AT_FDCWD, path, flags, mode);
}

int open64(const char* path, int flags, ...) __attribute__((alias("open")));
int openat64(int dirfd, const char* path, int flags, ...) __attribute__((alias("openat")));
int __open_2(const char* path, int flags) {
    return openat(AT_FDCWD, path, flags, 0);
}
int __open64_2(const char* path, int flags) __attribute__((alias("__open_2")));
int __openat_2(int dirfd, const char* path, int flags) {
    return openat(dirfd, path, flags, 0);
}
int __openat64_2(int dirfd, const char* path, int flags) __attribute__((alias("__openat_2")));
int creat(const char* path, mode_t mode) {
    return openat(AT_FDCWD, path, O_CREAT | O_WRONLY | O_TRUNC, mode);
}
int creat64(const char* path, mode_t mode) __attribute__((alias("creat")));

/* ---- data ----------------------------------------------------------------------------------- */

/* Records what a write of ret bytes at offset put into the file (the bytes gathered from iov). */
static void log_write(int fd, long long offset, ssize_t ret, int saved, const struct iovec* iov,
                      int iovcnt) {
    char header[256];
    if (ret < 0) {
        snprintf(header, sizeof header, "write fd=%d off=%lld ret=-1 errno=%d", fd, offset, saved);
        emit(header, NULL, 0);
        return;
    }
    char* data = malloc((size_t)ret + 1);
    if (!data) return;
    size_t have = 0;
    for (int i = 0; i < iovcnt && have < (size_t)ret; i++) {
        size_t take = iov[i].iov_len < (size_t)ret - have ? iov[i].iov_len : (size_t)ret - have;
        memcpy(data + have, iov[i].iov_base, take);
        have += take;
    }
    snprintf(header, sizeof header, "write fd=%d off=%lld ret=%zd", fd, offset, ret);
    emit(header, data, have);
    free(data);
}

/* The offset a write at the file position is about to write at. */
static long long position_of(int fd) {
    if (fcntl(fd, F_GETFL) & O_APPEND) {
        struct stat st;
        return fstat(fd, &st) == 0 ? (long long)st.st_size : -1;
    }
    return (long long)lseek(fd, 0, SEEK_CUR);
}

ssize_t write(int fd, const void* buf, size_t count) {
    RESOLVE(write);
    if (!is_tracked(fd)) return real_write(fd, buf, count);
    pthread_mutex_lock(&log_mutex);
    long long offset = position_of(fd);
    ssize_t ret = real_write(fd, buf, count);
    int saved = errno;
    struct iovec iov = {(void*)buf, count};
    log_write(fd, offset, ret, saved, &iov, 1);
    pthread_mutex_unlock(&log_mutex);
    errno = saved;
    return ret;
}

ssize_t pwrite(int fd, const void* buf, size_t count, off_t offset) {
    RESOLVE(pwrite);
    if (!is_tracked(fd)) return real_pwrite(fd, buf, count, offset);
    pthread_mutex_lock(&log_mutex);
    ssize_t ret = real_pwrite(fd, buf, count, offset);
    int saved = errno;
    struct iovec iov = {(void*)buf, count};
    log_write(fd, (long long)offset, ret, saved, &iov, 1);
    pthread_mutex_unlock(&log_mutex);
    errno = saved;
    return ret;
}
ssize_t pwrite64(int fd, const void* buf, size_t count, off_t offset)
    __attribute__((alias("pwrite")));

ssize_t writev(int fd, const struct iovec* iov, int iovcnt) {
    RESOLVE(writev);
    if (!is_tracked(fd)) return real_writev(fd, iov, iovcnt);
    pthread_mutex_lock(&log_mutex);
    long long offset = position_of(fd);
    ssize_t ret = real_writev(fd, iov, iovcnt);
    int saved = errno;
    log_write(fd, offset, ret, saved, iov, iovcnt);
    pthread_mutex_unlock(&log_mutex);
    errno = saved;
    return ret;
}

ssize_t pwritev(int fd, const struct iovec* iov, int iovcnt, off_t offset) {
    RESOLVE(pwritev);
    if (!is_tracked(fd)) return real_pwritev(fd, iov, iovcnt, offset);
    pthread_mutex_lock(&log_mutex);
    ssize_t ret = real_pwritev(fd, iov, iovcnt, offset);
    int saved = errno;
    log_write(fd, (long long)offset, ret, saved, iov, iovcnt);
    pthread_mutex_unlock(&log_mutex);
    errno = saved;
    return ret;
}
ssize_t pwritev64(int fd, const struct iovec* iov, int iovcnt, off_t offset)
    __attribute__((alias("pwritev")));

/* Calls that take a descriptor and return an int, recorded as "op fd=N <extra> ret=R". */
#define FD_CALL(name, op, call, extra_fmt, extra)                                       \
    RESOLVE(name);                                                                      \
    if (!is_tracked(fd)) return call;                                                   \
    pthread_mutex_lock(&log_mutex);                                                     \
    int ret = call;                                                                     \
    int saved = errno;                                                                  \
    char header[256];                                                                   \
    snprintf(header, sizeof header, op " fd=%d" extra_fmt " ret=%d errno=%d", fd, extra, \
             ret, ret < 0 ? saved : 0);                                                 \
    emit(header, NULL, 0);                                                              \
    pthread_mutex_unlock(&log_mutex);                                                   \
    errno = saved;                                                                      \
    return ret;

int ftruncate(int fd, off_t length) {
    FD_CALL(ftruncate, "truncate", real_ftruncate(fd, length), " length=%lld", (long long)length)
}
int ftruncate64(int fd, off_t length) __attribute__((alias("ftruncate")));
int fsync(int fd) {
    FD_CALL(fsync, "fsync", real_fsync(fd), "%s", "")
}
int fdatasync(int fd) {
    FD_CALL(fdatasync, "fdatasync", real_fdatasync(fd), "%s", "")
}
int fchmod(int fd, mode_t mode) {
    FD_CALL(fchmod, "fchmod", real_fchmod(fd, mode), " mode=0%o", (unsigned)mode)
}

int close(int fd) {
    RESOLVE(close);
    if (fd < 0 || fd >= MAX_FDS || !atomic_load(&tracked[fd])) return real_close(fd);
    pthread_mutex_lock(&log_mutex);
    int was = is_tracked(fd);
    atomic_store(&tracked[fd], 0);
    int ret = real_close(fd);
    int saved = errno;
    if (was) {
        char header[128];
        snprintf(header, sizeof header, "close fd=%d ret=%d", fd, ret);
        emit(header, NULL, 0);
    }
    pthread_mutex_unlock(&log_mutex);
    errno = saved;
    return ret;
}

/* ---- names ---------------------------------------------------------------------------------- */

/* Records a call on two names ("rename", "link"): from, to, flags, and the file now at "to". */
static void log_two(const char* op, const char* from, const char* to, int flags, int ret,
                    int saved) {
    char a[3 * PATH_MAX], b[3 * PATH_MAX], header[6 * PATH_MAX + 256];
    escape(a, sizeof a, from);
    escape(b, sizeof b, to);
    struct stat st;
    if (ret == 0 && lstat(to, &st) == 0)
        snprintf(header, sizeof header, "%s from=%s to=%s flags=0x%x dev=%llu ino=%llu ret=0", op,
                 a, b, (unsigned)flags, (unsigned long long)st.st_dev,
                 (unsigned long long)st.st_ino);
    else
        snprintf(header, sizeof header, "%s from=%s to=%s flags=0x%x ret=%d errno=%d", op, a, b,
                 (unsigned)flags, ret, ret < 0 ? saved : 0);
    emit(header, NULL, 0);
}

int renameat2(int olddirfd, const char* oldpath, int newdirfd, const char* newpath,
              unsigned int flags) {
    RESOLVE(renameat2);
    char from[PATH_MAX], to[PATH_MAX];
    int a = wanted(olddirfd, oldpath, from), b = wanted(newdirfd, newpath, to);
    if (!a && !b) return real_renameat2(olddirfd, oldpath, newdirfd, newpath, flags);
    pthread_mutex_lock(&log_mutex);
    int ret = real_renameat2(olddirfd, oldpath, newdirfd, newpath, flags);
    int saved = errno;
    log_two("rename", from, to, (int)flags, ret, saved);
    pthread_mutex_unlock(&log_mutex);
    errno = saved;
    return ret;
}

int renameat(int olddirfd, const char* oldpath, int newdirfd, const char* newpath) {
    return renameat2(olddirfd, oldpath, newdirfd, newpath, 0);
}

int rename(const char* oldpath, const char* newpath) {
    return renameat2(AT_FDCWD, oldpath, AT_FDCWD, newpath, 0);
}

int linkat(int olddirfd, const char* oldpath, int newdirfd, const char* newpath, int flags) {
    RESOLVE(linkat);
    char from[PATH_MAX], to[PATH_MAX];
    int a = wanted(olddirfd, oldpath, from), b = wanted(newdirfd, newpath, to);
    if ((flags & AT_EMPTY_PATH) && !*oldpath) {
        snprintf(from, sizeof from, "fd:%d", olddirfd);
        a = is_tracked(olddirfd);
    }
    if (!a && !b) return real_linkat(olddirfd, oldpath, newdirfd, newpath, flags);
    pthread_mutex_lock(&log_mutex);
    int ret = real_linkat(olddirfd, oldpath, newdirfd, newpath, flags);
    int saved = errno;
    log_two("link", from, to, flags, ret, saved);
    pthread_mutex_unlock(&log_mutex);
    errno = saved;
    return ret;
}

int link(const char* oldpath, const char* newpath) {
    return linkat(AT_FDCWD, oldpath, AT_FDCWD, newpath, 0);
}

int unlinkat(int dirfd, const char* path, int flags) {
    RESOLVE(unlinkat);
    char abs[PATH_MAX];
    if (!wanted(dirfd, path, abs)) return real_unlinkat(dirfd, path, flags);
    pthread_mutex_lock(&log_mutex);
    int ret = real_unlinkat(dirfd, path, flags);
    int saved = errno;
    char esc[3 * PATH_MAX], header[3 * PATH_MAX + 128];
    escape(esc, sizeof esc, abs);
    snprintf(header, sizeof header, "unlink path=%s flags=0x%x ret=%d errno=%d", esc,
             (unsigned)flags, ret, ret < 0 ? saved : 0);
    emit(header, NULL, 0);
    pthread_mutex_unlock(&log_mutex);
    errno = saved;
    return ret;
}

int unlink(const char* path) {
    return unlinkat(AT_FDCWD, path, 0);
}
