/* The statuses as texts, for messages. */
#include "client_internal.h"

/* Each status has a fixed string literal for messages, so the caller gets a pointer it never frees
   and the text never changes between calls. */
const char* vorn_status_text(enum vorn_status status) {
    switch (status) {
        case VORN_STATUS_OK:
            return "ok";
        case VORN_STATUS_WARMING:
            return "warming: the daemon has no time yet";
        case VORN_STATUS_EXPIRED:
            return "expired: the daemon stopped renewing the page (stopped or hung)";
        case VORN_STATUS_NO_PAGE:
            return "no page: nothing to open at the path";
        case VORN_STATUS_WRONG_VERSION:
            return "wrong version: a page layout this library does not know, or a short page";
        case VORN_STATUS_NOT_DAEMON_FILE:
            return "not the daemon's file: not a regular file, a wrong owner or mode, or no "
                   "page's magic";
    }
    /* Reached only for a value outside the listed cases, such as an integer cast to the enum, so
       every input still gets a text. */
    return "unknown status";
}
