// The descriptor limit and the share of it that connections may take.
#include <sys/resource.h>

#include <algorithm>

#include "vornd/frame/frame.h"

namespace vornd {
namespace {

// Everything the daemon can hold at once besides connections, at most:
//   3  stdin, stdout and stderr
//   6  the listener and the io loop's own (epoll, its eventfd, a timerfd, the signal pipe's two)
//   3  the lock files of the cache file, its synced copy and the usage file
//   6  a cache save, a synced-copy save and a usage save under way together: each a temporary
//      file, then the folder for its sync
//   8  one upstream or etcd exchange (they take turns on the refresher thread): two sockets
//      while both address families are tried, curl's wakeup pair, the threaded resolver's pair,
//      and the resolver's socket and the file it reads
//   8  etcd connections kept alive, one per endpoint of a cluster of up to 8 members
//   1  the notify socket of a status line or watchdog ping
//   4  what libraries open on their own now and then (the time zone, a name-service module,
//      the random device)
// That is 39; the rest of 64 is a margin for what this list does not know of. On the common
// limit of 1024 it still leaves 960 connections.
constexpr int kCountedDescriptors = 3 + 6 + 3 + 6 + 8 + 8 + 1 + 4;
static_assert(kCountedDescriptors <= kReservedDescriptors);

}  // namespace

uint64_t raise_descriptor_limit() {
    struct rlimit limit;
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    if (limit.rlim_cur < limit.rlim_max) {
        struct rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    return limit.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<uint64_t>(limit.rlim_cur);
}

int connection_cap(uint64_t descriptor_limit, int wanted) {
    uint64_t reserve = static_cast<uint64_t>(kReservedDescriptors);
    if (descriptor_limit <= reserve + 1) return 1;
    uint64_t room = descriptor_limit - reserve;
    return static_cast<int>(std::min<uint64_t>(room, static_cast<uint64_t>(std::max(wanted, 1))));
}

}  // namespace vornd
