// Whole-file reads, the daemon's temporary naming, and the removal of files and of what saves
// cut short left behind. Every call goes through the file seam (file_operations.cpp).
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "vornd/frame/detail.h"
#include "vornd/frame/frame.h"

namespace vornd {
namespace {

constexpr std::string_view kTemporaryMark = ".tmp.";
constexpr size_t kRandomHexDigits = 16;

// 64 unpredictable bits for a temporary name. The kernel's generator is the source; should it
// not be ready yet, the clock and a counter still give a name that O_EXCL keeps safe.
uint64_t random_bits() {
    uint64_t bits = 0;
    if (::getrandom(&bits, sizeof bits, GRND_NONBLOCK) == sizeof bits) return bits;
    static std::atomic<uint64_t> counter{0};
    uint64_t x = static_cast<uint64_t>(monotonic_now() * 1e9) ^
                 (static_cast<uint64_t>(::getpid()) << 32) ^ (counter.fetch_add(1) << 48);
    // splitmix64's finaliser spreads every input bit over the whole name.
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

std::string base_name_of(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Reads what is left of an open file, at most max_bytes; closes fd.
std::optional<std::string> read_rest(int fd, const std::string& path, size_t max_bytes,
                                     std::string* error) {
    const FileOperations& ops = file_operations();
    std::string content;
    char buffer[65536];
    for (;;) {
        ssize_t n = ops.read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *error = describe_errno("cannot read", path);
            ops.close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        if (content.size() + static_cast<size_t>(n) > max_bytes) {
            *error = "file larger than " + std::to_string(max_bytes) + " bytes: " + path;
            ops.close(fd);
            return std::nullopt;
        }
        content.append(buffer, static_cast<size_t>(n));
    }
    ops.close(fd);
    return content;
}

}  // namespace

std::string describe_errno(const std::string& what, const std::string& path) {
    return what + " " + path + ": " + std::strerror(errno);
}

std::string temporary_name(const std::string& path) {
    static const char kHex[] = "0123456789abcdef";
    std::string name = path;
    name += kTemporaryMark;
    uint64_t bits = random_bits();
    for (size_t i = 0; i < kRandomHexDigits; ++i) name += kHex[(bits >> (4 * i)) & 0xf];
    return name;
}

std::string folder_of(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

FileProbe probe_file(const std::string& path) {
    struct stat info;
    if (file_operations().stat(path.c_str(), &info) == 0) return FileProbe::present;
    return errno == ENOENT || errno == ENOTDIR ? FileProbe::missing : FileProbe::unknown;
}

std::optional<std::string> read_whole_file(const std::string& path, size_t max_bytes,
                                           std::string* error) {
    const FileOperations& ops = file_operations();
    // O_NONBLOCK keeps a FIFO in the file's place from blocking start-up.
    int fd = ops.open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK, 0);
    if (fd < 0) {
        *error = describe_errno("cannot open", path);
        return std::nullopt;
    }
    struct stat info;
    if (ops.fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        *error = "not a regular file: " + path;
        ops.close(fd);
        return std::nullopt;
    }
    return read_rest(fd, path, max_bytes, error);
}

bool trusted_owner(uid_t owner) {
    // Only root can make a file of root's: a daemon can trust those as it trusts its own.
    return owner == ::geteuid() || owner == 0;
}

OwnFileRead read_own_file(const std::string& path, size_t max_bytes) {
    const FileOperations& ops = file_operations();
    OwnFileRead file;
    // Never through a symlink, never blocked by a FIFO: what loads is the file at this name.
    int fd = ops.open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW, 0);
    if (fd < 0) {
        int why = errno;
        struct stat info;
        // A name whose status can't be read counts as missing, as one that is not there.
        file.present = why != ENOENT && why != ENOTDIR && ops.lstat(path.c_str(), &info) == 0;
        if (file.present) {
            errno = why;
            file.error = why == ELOOP ? path + " is a symlink, which is not followed"
                                      : describe_errno("cannot open", path);
        }
        return file;
    }
    file.present = true;
    struct stat info;
    if (ops.fstat(fd, &info) != 0) {
        file.error = describe_errno("cannot read the status of", path);
        ops.close(fd);
        return file;
    }
    if (!S_ISREG(info.st_mode)) {
        file.error = path + " is not a regular file";
        ops.close(fd);
        return file;
    }
    if (!trusted_owner(info.st_uid)) {
        file.error = path + " is owned by uid " + std::to_string(info.st_uid) +
                     ", neither this daemon's user (uid " + std::to_string(::geteuid()) +
                     ") nor root";
        ops.close(fd);
        return file;
    }
    file.content = read_rest(fd, path, max_bytes, &file.error);
    return file;
}

bool is_temporary_name_of(std::string_view base_name, std::string_view candidate) {
    if (candidate.size() != base_name.size() + kTemporaryMark.size() + kRandomHexDigits)
        return false;
    if (candidate.substr(0, base_name.size()) != base_name) return false;
    candidate.remove_prefix(base_name.size());
    if (candidate.substr(0, kTemporaryMark.size()) != kTemporaryMark) return false;
    candidate.remove_prefix(kTemporaryMark.size());
    for (char c : candidate)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

bool remove_file(const std::string& path, std::string* error) {
    if (file_operations().unlink(path.c_str()) == 0 || errno == ENOENT) return true;
    *error = describe_errno("cannot remove", path);
    return false;
}

void discard_replaced_file(const std::string& name) {
    file_operations().unlink(name.c_str());
}

void remove_leftover_temporaries(const std::string& path) {
    const FileOperations& ops = file_operations();
    std::string folder = folder_of(path);
    std::string base = base_name_of(path);
    std::vector<std::string> names;
    if (!ops.list_folder(folder.c_str(), &names)) return;
    uid_t me = ::geteuid();
    for (const std::string& name : names) {
        if (!is_temporary_name_of(base, name)) continue;
        // Only what this user's saves can have left: a regular file it owns. A symlink is
        // looked at itself, never followed.
        std::string leftover = folder + "/" + name;
        struct stat info;
        if (ops.lstat(leftover.c_str(), &info) != 0) continue;
        if (!S_ISREG(info.st_mode) || info.st_uid != me) continue;
        ops.unlink(leftover.c_str());
    }
}

}  // namespace vornd
