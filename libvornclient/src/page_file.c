/* Opening a page file: the checks that it is the daemon's, then a read-only mapping. */
#include <errno.h>
#include <fcntl.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "client_internal.h"

/* The folder holding path, as a path of its own ("." for a bare name). */
static char* folder_of(const char* path) {
    const char* slash = strrchr(path, '/');
    if (!slash) return strdup(".");
    if (slash == path) return strdup("/");
    return strndup(path, (size_t)(slash - path));
}

/* Whether the file may be the daemon's: a regular file only its owner may write, and that owner
 * root, the caller, or the owner of a folder that no one else may write either (a file another
 * user left in /tmp is none of these). */
static enum vorn_status check_owner(const char* path, const struct stat* file) {
    if (!S_ISREG(file->st_mode)) return VORN_STATUS_NOT_DAEMON_FILE;
    if (file->st_mode & (S_IWGRP | S_IWOTH)) return VORN_STATUS_NOT_DAEMON_FILE;
    if (file->st_uid == 0 || file->st_uid == geteuid()) return VORN_STATUS_OK;
    char* folder = folder_of(path);
    if (!folder) return VORN_STATUS_NO_PAGE;
    struct stat parent;
    int found = stat(folder, &parent) == 0;
    free(folder);
    if (found && parent.st_uid == file->st_uid && !(parent.st_mode & (S_IWGRP | S_IWOTH)))
        return VORN_STATUS_OK;
    return VORN_STATUS_NOT_DAEMON_FILE;
}

/* The header's verdict: magic, a known layout version, and a page as large as that version's. */
static enum vorn_status check_header(const struct vorn_page* page, off_t file_size) {
    if (page->magic != VORN_PAGE_MAGIC) return VORN_STATUS_NOT_DAEMON_FILE;
    if (file_size < (off_t)VORN_PAGE_SIZE) return VORN_STATUS_WRONG_VERSION;
    if (page->layout_version != VORN_PAGE_LAYOUT_VERSION) return VORN_STATUS_WRONG_VERSION;
    if (page->size < VORN_PAGE_SIZE || page->size > (uint64_t)file_size)
        return VORN_STATUS_WRONG_VERSION;
    return VORN_STATUS_OK;
}

static _Atomic uint64_t mappings_made;

enum vorn_status vorn_map_page(const char* path, struct vorn_mapping* mapping) {
    /* O_NONBLOCK: opening a FIFO must not wait for a writer. */
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return errno == ELOOP ? VORN_STATUS_NOT_DAEMON_FILE : VORN_STATUS_NO_PAGE;
    struct stat file;
    enum vorn_status status =
        fstat(fd, &file) == 0 ? check_owner(path, &file) : VORN_STATUS_NO_PAGE;
    /* The magic and the version sit in the first 24 bytes; a file shorter than that is a page
     * cut short. */
    if (status == VORN_STATUS_OK && file.st_size < 24) status = VORN_STATUS_WRONG_VERSION;
    if (status == VORN_STATUS_OK) {
        struct vorn_page header;
        ssize_t got = pread(fd, &header, 24, 0);
        if (got != 24)
            status = VORN_STATUS_WRONG_VERSION;
        else
            status = check_header(&header, file.st_size);
    }
    void* words = MAP_FAILED;
    if (status == VORN_STATUS_OK) {
        words = mmap(NULL, VORN_PAGE_SIZE, PROT_READ, MAP_SHARED, fd, 0);
        if (words == MAP_FAILED) status = VORN_STATUS_NO_PAGE;
    }
    close(fd);
    if (status != VORN_STATUS_OK) return status;
    mapping->words = words;
    mapping->device = file.st_dev;
    mapping->inode = file.st_ino;
    mapping->id = atomic_fetch_add_explicit(&mappings_made, 1, memory_order_relaxed) + 1;
    mapping->retired = NULL;
    atomic_init(&mapping->most_ticks, 0);
    return VORN_STATUS_OK;
}

int vorn_page_replaced(const char* path, const struct vorn_mapping* mapping) {
    struct stat file;
    if (lstat(path, &file) != 0) return 0;
    return file.st_dev != mapping->device || file.st_ino != mapping->inode;
}

void vorn_unmap_page(struct vorn_mapping* mapping) {
    munmap((void*)mapping->words, VORN_PAGE_SIZE);
}
