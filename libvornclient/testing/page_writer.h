/* A writer of model pages by the protocol of vorn/page.h, for the library's tests and bench:
 * what the daemon does, in a few lines of C. */
#ifndef VORN_PAGE_WRITER_H
#define VORN_PAGE_WRITER_H

#include "vorn/page.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A fresh page file at path (mode 0644, renamed into place over whatever was there) holding
 * members' flags to published_mono with its header, checksum and an even sequence; then
 * mapped read-write into *mapped. 0 on success, else an errno value. */
int vorn_test_page_create(const char* path, const struct vorn_page* members, void** mapped);

/* One update of a mapped page by the protocol: sequence made odd, the members from flags to
 * published_mono and the checksum written, sequence made even (two more than before). */
void vorn_test_page_update(void* mapped, const struct vorn_page* members);

/* The two halves of an update: the sequence made odd (a writer killed mid-write leaves it so),
 * with a full fence after it; then the members and the sequence made even. */
void vorn_test_page_begin_update(void* mapped);
void vorn_test_page_end_update(void* mapped, const struct vorn_page* members);

void vorn_test_page_unmap(void* mapped);

/* The monotonic clock in seconds. */
double vorn_test_mono_now(void);

#ifdef __cplusplus
}
#endif

#endif /* VORN_PAGE_WRITER_H */
