// Every save of the daemon's files: a fresh file of the daemon's own naming, written whole and
// renamed over the target, through the file seam (file_operations.cpp); and the gate that lets
// process exit wait for the saves under way.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>

#include "vornd/frame/detail.h"
#include "vornd/frame/frame.h"

namespace vornd {
namespace {

bool write_all(int fd, std::string_view content) {
    size_t done = 0;
    while (done < content.size()) {
        ssize_t n = file_operations().write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool sync_folder(const std::string& folder) {
    const FileOperations& ops = file_operations();
    int fd = ops.open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (fd < 0) return false;
    bool synced = ops.fsync(fd) == 0;
    int saved = errno;
    ops.close(fd);
    errno = saved;
    return synced;
}

// Saves in progress, so that process exit can wait for them, for a while.
struct SaveGate {
    std::mutex mutex;
    std::condition_variable changed;
    int in_progress = 0;
    bool stopped = false;
};

SaveGate& gate() {
    // Never destroyed: saving threads may still use it while the process ends.
    static SaveGate* instance = new SaveGate;
    return *instance;
}

}  // namespace

bool replace_file(const std::string& path, std::string_view content, Durability durability,
                  std::string* error, std::string* replaced) {
    const FileOperations& ops = file_operations();
    // A name nobody else can have prepared, and O_EXCL|O_NOFOLLOW in case someone did: the
    // file written is always one this save made itself, so no FIFO, link or foreign file in
    // its place can block the save, be written through or be published.
    std::string temporary;
    int fd = -1;
    for (int attempt = 0; attempt < 4 && fd < 0; ++attempt) {
        temporary = temporary_name(path);
        fd = ops.open(temporary.c_str(),
                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
        *error = describe_errno("cannot create", temporary);
        return false;
    }
    auto fail = [&](const char* what, const std::string& name) {
        *error = describe_errno(what, name);
        if (fd >= 0) ops.close(fd);
        ops.unlink(temporary.c_str());
        return false;
    };
    // A replaced file keeps its read and write bits; a new one has 0666 less the umask from the
    // open above. Only a file of a trusted owner lends its mode: another user's file planted at
    // the name must not make the daemon's own file writable by that user (or set-id).
    struct stat target {};
    if (ops.lstat(path.c_str(), &target) == 0 && S_ISREG(target.st_mode)) {
        if (trusted_owner(target.st_uid) && ops.fchmod(fd, target.st_mode & 0666) != 0)
            return fail("cannot set the mode of", temporary);
    } else {
        target.st_mode = 0;
    }
    if (!write_all(fd, content)) return fail("cannot write", temporary);
    if (durability == Durability::power_cut && ops.fdatasync(fd) != 0)
        return fail("cannot sync", temporary);
    int closed = ops.close(fd);
    fd = -1;
    if (closed != 0) return fail("cannot write", temporary);
    // A regular file in the target's place is swapped with the new one in one step and then
    // unlinked: on ext4 a rename over an existing file starts writeback of the new file at
    // once (auto_da_alloc), which costs a /now answer milliseconds, while an exchange does
    // not. Power-cut saves sync anyway, and use the plain rename.
    if (durability == Durability::process_crash && S_ISREG(target.st_mode) &&
        ops.lstat(path.c_str(), &target) == 0 && S_ISREG(target.st_mode) &&
        ops.exchange(temporary.c_str(), path.c_str()) == 0) {
        // The old file now has the temporary's name: never written again, only unlinked.
        if (replaced != nullptr)
            *replaced = std::move(temporary);
        else
            ops.unlink(temporary.c_str());
        return true;
    }
    // No target yet, or not a regular file: a folder there makes this fail, anything else is
    // replaced, never written through.
    if (ops.rename(temporary.c_str(), path.c_str()) != 0) return fail("cannot replace", path);
    if (durability == Durability::power_cut && !sync_folder(folder_of(path))) {
        *error = describe_errno("cannot sync the folder of", path);
        return false;
    }
    return true;
}

FileSaveGuard::FileSaveGuard() {
    SaveGate& g = gate();
    std::unique_lock guard(g.mutex);
    // Once the process is ending no save begins: not the usage save that would let a request
    // out, nor one that would leave a temporary file behind.
    g.changed.wait(guard, [&] { return !g.stopped; });
    ++g.in_progress;
}

FileSaveGuard::~FileSaveGuard() {
    SaveGate& g = gate();
    {
        std::lock_guard guard(g.mutex);
        --g.in_progress;
    }
    g.changed.notify_all();
}

bool stop_file_saves(double seconds) {
    SaveGate& g = gate();
    std::unique_lock guard(g.mutex);
    g.stopped = true;
    return timed_wait(g.changed, guard, seconds, [&] { return g.in_progress == 0; });
}

}  // namespace vornd
