// One daemon per file: an exclusive lock on a lock file beside each of the daemon's files, and
// the check that the two settings do not name one file.
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "vornd/frame/frame.h"

namespace vornd {
namespace {

// The folder's resolved path and the name, for a file that may not exist yet.
std::string resolved(const std::string& path) {
    size_t slash = path.rfind('/');
    std::string folder = slash == std::string::npos ? "."
                         : slash == 0               ? "/"
                                                    : path.substr(0, slash);
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    char buffer[PATH_MAX];
    if (::realpath(folder.c_str(), buffer) == nullptr) return path;
    return std::string(buffer) + "/" + name;
}

}  // namespace

bool same_file(const std::string& a, const std::string& b) {
    if (a == b) return true;
    struct stat sa, sb;
    if (::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
        sa.st_ino == sb.st_ino)
        return true;
    return resolved(a) == resolved(b);
}

bool lock_file_for_this_process(const std::string& path, std::string* error) {
    std::string lock = path + ".lock";
    // O_NONBLOCK: a FIFO put there can't block start-up; O_NOFOLLOW: nor a symlink lead away.
    constexpr int kFlags = O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    int fd = ::open(lock.c_str(), O_RDWR | kFlags, 0666);
    if (fd < 0 && (errno == EACCES || errno == EROFS))
        fd = ::open(lock.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ELOOP) {
            *error = "the lock file " + lock + " is a symlink";
            return false;
        }
        // A folder that is missing or can't be written holds no file of this daemon's saves
        // either: they fail and say so in last_error.
        log_event(LogLevel::warning, "cannot lock " + lock + ": " + std::strerror(errno) +
                                         "; going on without the lock");
        return true;
    }
    struct stat info;
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        *error = "the lock file " + lock + " is not a regular file";
        return false;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int why = errno;
        ::close(fd);
        *error = why == EWOULDBLOCK ? path + " is in use by another vornd (" + lock + " is locked)"
                                    : "cannot lock " + lock + ": " + std::strerror(why);
        return false;
    }
    // Held, and never closed: the lock lasts as long as the process. The file stays in place,
    // so that the next daemon locks the same file.
    return true;
}

}  // namespace vornd
