// One daemon per file: an exclusive lock on a lock file beside each of the daemon's files, and
// the checks that no two of its names are one file and that no other daemon uses any of them.
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "vornd/frame/detail.h"
#include "vornd/frame/frame.h"

namespace vornd {
namespace {

// The folder's resolved path and the name, for a file that may not exist yet.
std::string resolved(const std::string& path) {
    size_t slash = path.rfind('/');
    std::string folder = folder_of(path);
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    char buffer[PATH_MAX];
    if (::realpath(folder.c_str(), buffer) == nullptr) return path;
    return std::string(buffer) + "/" + name;
}

// Anyone who can write a folder can put files at the daemon's names there before it makes
// them (a sticky bit stops only the replacing of files that are there): loading refuses what
// it does not own, and this says why the folder invites it.
void warn_about_open_folders(const std::vector<StateFile>& files) {
    std::vector<std::string> told;
    for (const StateFile& file : files) {
        std::string folder = folder_of(file.path);
        if (std::find(told.begin(), told.end(), folder) != told.end()) continue;
        told.push_back(folder);
        struct stat info;
        if (::stat(folder.c_str(), &info) != 0) continue;
        // Another user who owns the folder can move the daemon's own files around in it (an
        // older floor back in place, say), whatever its mode.
        bool foreign_owner = !trusted_owner(info.st_uid);
        if ((info.st_mode & (S_IWGRP | S_IWOTH)) == 0 && !foreign_owner) continue;
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
        log_event(LogLevel::warning,
                  "the folder " + folder + " of " + file.label + " (mode " + mode +
                      (foreign_owner ? ", owned by uid " + std::to_string(info.st_uid) : "") +
                      ") can be written by other users: keep the daemon's files in a folder "
                      "only its user can write");
    }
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
        int why = errno;
        struct stat info;
        if (why == ELOOP) {
            *error = "the lock file " + lock + " is a symlink";
            return false;
        }
        if (::lstat(lock.c_str(), &info) == 0) {
            // Something is at the name (a folder, say) and can't be locked: a second daemon
            // would get past it the same way, and share the files.
            *error = S_ISREG(info.st_mode) ? "cannot lock " + lock + ": " + std::strerror(why)
                                           : "the lock file " + lock + " is not a regular file";
            return false;
        }
        // A folder that is missing or can't be written holds no file of this daemon's saves
        // either: they fail and say so in last_error.
        log_event(LogLevel::warning, "cannot lock " + lock + ": " + std::strerror(why) +
                                         "; going on without the lock");
        return true;
    }
    struct stat info;
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        *error = "the lock file " + lock + " is not a regular file";
        return false;
    }
    // Another user's lock file is one that user can remove (in a sticky folder, say) while this
    // daemon holds it, and so let a second daemon in beside it.
    if (!trusted_owner(info.st_uid)) {
        ::close(fd);
        *error = "the lock file " + lock + " is owned by uid " + std::to_string(info.st_uid) +
                 ", neither this daemon's user nor root";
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

bool locked_by_another_process(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat info;
    // A shared lock is refused only while someone holds an exclusive one, as a daemon holds its
    // lock files; closing the descriptor lets go of it at once.
    bool held = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
                ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return held;
}

bool claim_state_files(const std::vector<StateFile>& files, std::string* error) {
    // Every name this daemon writes or locks is its own, each one once.
    std::vector<StateFile> names = files;
    for (const StateFile& file : files)
        names.push_back({"the lock file of " + file.label, file.path + ".lock"});
    for (size_t i = 0; i < names.size(); ++i) {
        for (size_t j = i + 1; j < names.size(); ++j) {
            if (!same_file(names[i].path, names[j].path)) continue;
            *error = names[i].label + " (" + names[i].path + ") and " + names[j].label + " (" +
                     names[j].path + ") name one file";
            return false;
        }
    }
    // A device, folder, FIFO or socket at a file's name would be replaced by the first save.
    for (const StateFile& file : files) {
        struct stat info;
        if (::lstat(file.path.c_str(), &info) == 0 && !S_ISREG(info.st_mode) &&
            !S_ISLNK(info.st_mode)) {
            *error = file.label + " (" + file.path + ") is not a regular file";
            return false;
        }
    }
    for (const StateFile& file : files)
        if (!lock_file_for_this_process(file.path, error)) return false;
    warn_about_open_folders(files);
    // With its own locks held, the daemon looks for another that uses one of them as a file,
    // or whose lock file is one of its files: whichever of two such daemons looks second sees
    // the other.
    for (const StateFile& file : files) {
        if (locked_by_another_process(file.path)) {
            *error = file.label + " (" + file.path + ") is the lock file of another vornd";
            return false;
        }
        if (locked_by_another_process(file.path + ".lock.lock")) {
            *error = "the lock file of " + file.label + " (" + file.path +
                     ".lock) is a file of another vornd (" + file.path + ".lock.lock is locked)";
            return false;
        }
    }
    return true;
}

}  // namespace vornd
