// Whole-file reads and atomic whole-file replacement.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <shared_mutex>

#include "vornd/frame/frame.h"

namespace vornd {
namespace {

std::shared_mutex save_gate;

std::string describe_errno(const std::string& what, const std::string& path) {
    return what + " " + path + ": " + std::strerror(errno);
}

}  // namespace

FileProbe probe_file(const std::string& path) {
    struct stat info;
    if (::stat(path.c_str(), &info) == 0) return FileProbe::present;
    return errno == ENOENT || errno == ENOTDIR ? FileProbe::missing : FileProbe::unknown;
}

std::optional<std::string> read_whole_file(const std::string& path, size_t max_bytes,
                                           std::string* error) {
    // O_NONBLOCK keeps a FIFO in the file's place from blocking start-up.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        *error = describe_errno("cannot open", path);
        return std::nullopt;
    }
    struct stat info;
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        *error = "not a regular file: " + path;
        ::close(fd);
        return std::nullopt;
    }
    std::string content;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *error = describe_errno("cannot read", path);
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        if (content.size() + static_cast<size_t>(n) > max_bytes) {
            *error = "file larger than " + std::to_string(max_bytes) + " bytes: " + path;
            ::close(fd);
            return std::nullopt;
        }
        content.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return content;
}

// The new content is written into a spare file beside the target, which is then swapped with
// the target in one atomic step (RENAME_EXCHANGE): the target always holds one whole snapshot,
// and the previous snapshot becomes the spare that the next save rewrites in place. Rewriting a
// spare and swapping costs a few microseconds on ext4, where creating a file and renaming it
// over the old one costs about a hundred: every /now answer waits for a save.
bool replace_file(const std::string& path, std::string_view content, std::string* error) {
    std::string spare = path + ".tmp";
    int fd = ::open(spare.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        *error = describe_errno("cannot create", spare);
        return false;
    }
    auto fail = [&](const char* what, const std::string& name) {
        *error = describe_errno(what, name);
        if (fd >= 0) ::close(fd);
        ::unlink(spare.c_str());
        return false;
    };
    struct stat info;
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        errno = EINVAL;
        return fail("not a regular file:", spare);
    }
    size_t done = 0;
    while (done < content.size()) {
        ssize_t n =
            ::pwrite(fd, content.data() + done, content.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail("cannot write", spare);
        done += static_cast<size_t>(n);
    }
    if (::ftruncate(fd, static_cast<off_t>(content.size())) != 0)
        return fail("cannot write", spare);
    int closed = ::close(fd);
    fd = -1;
    if (closed != 0) return fail("cannot write", spare);

    // Swap only with a regular file: a directory or anything else in the target's place must
    // make the save fail, not be moved aside.
    if (::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
        ::renameat2(AT_FDCWD, spare.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) == 0)
        return true;
    // No target yet, or a file system without the exchange: a plain rename is just as atomic.
    if (::rename(spare.c_str(), path.c_str()) != 0) return fail("cannot replace", path);
    return true;
}

void begin_file_save() {
    save_gate.lock_shared();
}
void end_file_save() {
    save_gate.unlock_shared();
}
void block_file_saves() {
    save_gate.lock();
}

}  // namespace vornd
