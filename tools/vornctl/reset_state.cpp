// reset-state: removes the cache file and its synced copy of a stopped vornd, so that its next
// start has no floor at all. The daemon's own locks are taken first, so it can't run beside a
// daemon that holds them.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "vornctl.h"

namespace vornctl {
namespace {

// Takes the exclusive lock a daemon on path holds for its life, for as long as this process
// lives. kExitOk when taken (or when there is no folder to lock in), kExitNotLive when a
// daemon holds it, kExitUnreachable on anything else.
int take_daemon_lock(const std::string& path) {
    std::string lock = path + ".lock";
    int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0 && errno == ENOENT) return kExitOk;  // no folder: nothing to remove there
    if (fd < 0) {
        std::fprintf(stderr, "vornctl: cannot lock %s: %s\n", lock.c_str(), std::strerror(errno));
        return kExitUnreachable;
    }
    struct stat info;
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        std::fprintf(stderr, "vornctl: the lock file %s is not a regular file\n", lock.c_str());
        return kExitUnreachable;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) {
            std::fprintf(stderr,
                         "vornctl: %s is in use by a running vornd (%s is locked); stop it "
                         "first\n",
                         path.c_str(), lock.c_str());
            return kExitNotLive;
        }
        std::fprintf(stderr, "vornctl: cannot lock %s: %s\n", lock.c_str(), std::strerror(errno));
        return kExitUnreachable;
    }
    return kExitOk;  // held until the process ends
}

}  // namespace

int run_reset_state(const std::string& cache_file) {
    const std::vector<std::string> files = {cache_file, cache_file + ".synced"};
    for (const std::string& file : files)
        if (int status = take_daemon_lock(file); status != kExitOk) return status;
    for (const std::string& file : files) {
        if (::unlink(file.c_str()) == 0) {
            std::printf("removed %s\n", file.c_str());
        } else if (errno != ENOENT) {
            std::fprintf(stderr, "vornctl: cannot remove %s: %s\n", file.c_str(),
                         std::strerror(errno));
            return kExitUnreachable;
        }
    }
    if (std::fflush(stdout) != 0) return kExitUnreachable;
    return kExitOk;
}

}  // namespace vornctl
