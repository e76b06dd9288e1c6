// Whole-file reads and atomic whole-file replacement.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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

bool replace_file(const std::string& path, std::string_view content, std::string* error) {
    std::string temporary = path + ".tmp";
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        *error = describe_errno("cannot create", temporary);
        return false;
    }
    size_t done = 0;
    while (done < content.size()) {
        ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *error = describe_errno("cannot write", temporary);
            ::close(fd);
            ::unlink(temporary.c_str());
            return false;
        }
        done += static_cast<size_t>(n);
    }
    if (::close(fd) != 0) {
        *error = describe_errno("cannot write", temporary);
        ::unlink(temporary.c_str());
        return false;
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        *error = describe_errno("cannot replace", path);
        ::unlink(temporary.c_str());
        return false;
    }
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
