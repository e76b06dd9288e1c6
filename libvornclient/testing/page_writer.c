/* The test writer: every member written as a whole word with a relaxed atomic store, between the
 * two stores of the sequence, as the daemon writes. */
#include "page_writer.h"

#include <errno.h>
#include <fcntl.h>
#include <stdatomic.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

/* Member offsets divided by 8 index the mapped page as 64-bit words; end_update writes every word
   from FIRST_MEMBER_WORD through CHECKSUM_WORD, so the members and the checksum lie in that span
   and the sequence word lies outside it. */
#define SEQUENCE_WORD (offsetof(struct vorn_page, sequence) / 8u)
#define FIRST_MEMBER_WORD (offsetof(struct vorn_page, flags) / 8u)
#define CHECKSUM_WORD (offsetof(struct vorn_page, checksum) / 8u)

/* CLOCK_MONOTONIC is the clock whose seconds the _mono members of a page are read against, so
   tests anchor pages with this value. */
double vorn_test_mono_now(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)now.tv_sec + (double)now.tv_nsec * 1e-9;
}

/* The page members as the file holds them: header, members, checksum; sequence left at 0. */
static struct vorn_page whole_page(const struct vorn_page* members) {
    /* The header is overwritten on a copy of the caller's members, and the checksum is computed
       last so that it covers the header, the sequence at 0 and the zeroed unused bytes. */
    struct vorn_page page = *members;
    page.magic = VORN_PAGE_MAGIC;
    page.layout_version = VORN_PAGE_LAYOUT_VERSION;
    page.size = VORN_PAGE_SIZE;
    page.sequence = 0;
    memset(page.unused, 0, sizeof page.unused);
    page.checksum = vorn_page_checksum(&page);
    return page;
}

int vorn_test_page_create(const char* path, const struct vorn_page* members, void** mapped) {
    char fresh[4096];
    /* The page is built at path.new and renamed over path, so a reader opening path finds either
       the old file or the whole new one; a result at or above the buffer size means the name was
       cut short. */
    if (snprintf(fresh, sizeof fresh, "%s.new", path) >= (int)sizeof fresh) return ENAMETOOLONG;
    /* A .new left from an earlier run is removed so that O_EXCL can create it again. */
    unlink(fresh);
    int fd = open(fresh, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return errno;
    struct vorn_page page = whole_page(members);
    int error = 0;
    /* fchmod gives 0644 whatever the umask; a short pwrite may leave errno at 0, so EIO stands in
       for it. */
    if (fchmod(fd, 0644) != 0 || pwrite(fd, &page, sizeof page, 0) != (ssize_t)sizeof page)
        error = errno ? errno : EIO;
    void* map = MAP_FAILED;
    if (!error) map = mmap(NULL, VORN_PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (!error && map == MAP_FAILED) error = errno;
    close(fd);
    /* Renaming after mmap means the returned mapping is of the file that now stands at path. */
    if (!error && rename(fresh, path) != 0) error = errno;
    if (error) {
        if (map != MAP_FAILED) munmap(map, VORN_PAGE_SIZE);
        unlink(fresh);
        return error;
    }
    *mapped = map;
    return 0;
}

void vorn_test_page_begin_update(void* mapped) {
    _Atomic uint64_t* words = mapped;
    uint64_t sequence = atomic_load_explicit(&words[SEQUENCE_WORD], memory_order_relaxed);
    /* An odd sequence marks a write in progress; the seq_cst fence keeps this store ahead of the
       member stores that end_update makes next. */
    atomic_store_explicit(&words[SEQUENCE_WORD], sequence | 1u, memory_order_relaxed);
    atomic_thread_fence(memory_order_seq_cst);
}

void vorn_test_page_end_update(void* mapped, const struct vorn_page* members) {
    _Atomic uint64_t* words = mapped;
    uint64_t sequence = atomic_load_explicit(&words[SEQUENCE_WORD], memory_order_relaxed);
    struct vorn_page page = whole_page(members);
    const uint64_t* from = (const uint64_t*)&page;
    for (size_t i = FIRST_MEMBER_WORD; i <= CHECKSUM_WORD; ++i)
        atomic_store_explicit(&words[i], from[i], memory_order_relaxed);
    /* The release store publishes the relaxed member stores before the even sequence: from 4,
       begin makes 5 and this makes 6; called without begin, 4 still gives 6. */
    atomic_store_explicit(&words[SEQUENCE_WORD], (sequence | 1u) + 1u, memory_order_release);
}

void vorn_test_page_update(void* mapped, const struct vorn_page* members) {
    vorn_test_page_begin_update(mapped);
    vorn_test_page_end_update(mapped, members);
}

void vorn_test_page_unmap(void* mapped) {
    munmap(mapped, VORN_PAGE_SIZE);
}
