// Whole-file reads, and every save of the daemon's files: a fresh file of the daemon's own
// naming, written whole and renamed over the target.
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "vornd/frame/detail.h"
#include "vornd/frame/frame.h"

namespace vornd {
namespace {

std::string describe_errno(const std::string& what, const std::string& path) {
    return what + " " + path + ": " + std::strerror(errno);
}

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

std::string temporary_name(const std::string& path) {
    static const char kHex[] = "0123456789abcdef";
    std::string name = path;
    name += kTemporaryMark;
    uint64_t bits = random_bits();
    for (size_t i = 0; i < kRandomHexDigits; ++i) name += kHex[(bits >> (4 * i)) & 0xf];
    return name;
}

// The folder that holds path, for opening it (to sync it or to list it).
std::string folder_of(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string base_name_of(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool write_all(int fd, std::string_view content) {
    size_t done = 0;
    while (done < content.size()) {
        ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool sync_folder(const std::string& folder) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    bool synced = ::fsync(fd) == 0;
    int saved = errno;
    ::close(fd);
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

FileProbe probe_file(const std::string& path) {
    struct stat info;
    if (::stat(path.c_str(), &info) == 0) return FileProbe::present;
    return errno == ENOENT || errno == ENOTDIR ? FileProbe::missing : FileProbe::unknown;
}

namespace {

// Reads what is left of an open file, at most max_bytes; closes fd.
std::optional<std::string> read_rest(int fd, const std::string& path, size_t max_bytes,
                                     std::string* error) {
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

}  // namespace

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
    return read_rest(fd, path, max_bytes, error);
}

bool trusted_owner(uid_t owner) {
    // Only root can make a file of root's: a daemon can trust those as it trusts its own.
    return owner == ::geteuid() || owner == 0;
}

OwnFileRead read_own_file(const std::string& path, size_t max_bytes) {
    OwnFileRead file;
    // Never through a symlink, never blocked by a FIFO: what loads is the file at this name.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
    if (fd < 0) {
        int why = errno;
        struct stat info;
        // A name whose status can't be read counts as missing, as one that is not there.
        file.present = why != ENOENT && why != ENOTDIR && ::lstat(path.c_str(), &info) == 0;
        if (file.present)
            file.error = why == ELOOP ? path + " is a symlink, which is not followed"
                                      : describe_errno("cannot open", path);
        return file;
    }
    file.present = true;
    struct stat info;
    if (::fstat(fd, &info) != 0) {
        file.error = describe_errno("cannot read the status of", path);
        ::close(fd);
        return file;
    }
    if (!S_ISREG(info.st_mode)) {
        file.error = path + " is not a regular file";
        ::close(fd);
        return file;
    }
    if (!trusted_owner(info.st_uid)) {
        file.error = path + " is owned by uid " + std::to_string(info.st_uid) +
                     ", neither this daemon's user (uid " + std::to_string(::geteuid()) +
                     ") nor root";
        ::close(fd);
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

bool replace_file(const std::string& path, std::string_view content, Durability durability,
                  std::string* error, std::string* replaced) {
    // A name nobody else can have prepared, and O_EXCL|O_NOFOLLOW in case someone did: the
    // file written is always one this save made itself, so no FIFO, link or foreign file in
    // its place can block the save, be written through or be published.
    std::string temporary;
    int fd = -1;
    for (int attempt = 0; attempt < 4 && fd < 0; ++attempt) {
        temporary = temporary_name(path);
        fd = ::open(temporary.c_str(),
                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
        *error = describe_errno("cannot create", temporary);
        return false;
    }
    auto fail = [&](const char* what, const std::string& name) {
        *error = describe_errno(what, name);
        if (fd >= 0) ::close(fd);
        ::unlink(temporary.c_str());
        return false;
    };
    // A replaced file keeps its read and write bits; a new one has 0666 less the umask from the
    // open above. Only a file of a trusted owner lends its mode: another user's file planted at
    // the name must not make the daemon's own file writable by that user (or set-id).
    struct stat target {};
    if (::lstat(path.c_str(), &target) == 0 && S_ISREG(target.st_mode)) {
        if (trusted_owner(target.st_uid) && ::fchmod(fd, target.st_mode & 0666) != 0)
            return fail("cannot set the mode of", temporary);
    } else {
        target.st_mode = 0;
    }
    if (!write_all(fd, content)) return fail("cannot write", temporary);
    if (durability == Durability::power_cut && ::fdatasync(fd) != 0)
        return fail("cannot sync", temporary);
    int closed = ::close(fd);
    fd = -1;
    if (closed != 0) return fail("cannot write", temporary);
    // A regular file in the target's place is swapped with the new one in one step and then
    // unlinked: on ext4 a rename over an existing file starts writeback of the new file at
    // once (auto_da_alloc), which costs a /now answer milliseconds, while an exchange does
    // not. Power-cut saves sync anyway, and use the plain rename.
    if (durability == Durability::process_crash && S_ISREG(target.st_mode) &&
        ::lstat(path.c_str(), &target) == 0 && S_ISREG(target.st_mode) &&
        ::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) == 0) {
        // The old file now has the temporary's name: never written again, only unlinked.
        if (replaced != nullptr)
            *replaced = std::move(temporary);
        else
            ::unlink(temporary.c_str());
        return true;
    }
    // No target yet, or not a regular file: a folder there makes this fail, anything else is
    // replaced, never written through.
    if (::rename(temporary.c_str(), path.c_str()) != 0) return fail("cannot replace", path);
    if (durability == Durability::power_cut && !sync_folder(folder_of(path))) {
        *error = describe_errno("cannot sync the folder of", path);
        return false;
    }
    return true;
}

bool create_mapped_file(const std::string& path, size_t size, mode_t mode, MappedFile* out,
                        std::string* error) {
    std::string temporary;
    int fd = -1;
    for (int attempt = 0; attempt < 4 && fd < 0; ++attempt) {
        temporary = temporary_name(path);
        fd = ::open(temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
        *error = describe_errno("cannot create", temporary);
        return false;
    }
    auto fail = [&](const char* what) {
        *error = describe_errno(what, temporary);
        ::close(fd);
        ::unlink(temporary.c_str());
        return false;
    };
    // The mode readers check, not what the umask leaves of it.
    if (::fchmod(fd, mode) != 0) return fail("cannot set the mode of");
    if (::ftruncate(fd, static_cast<off_t>(size)) != 0) return fail("cannot size");
    void* mapped = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (mapped == MAP_FAILED) return fail("cannot map");
    ::close(fd);  // the mapping keeps the file
    out->data = static_cast<unsigned char*>(mapped);
    out->size = size;
    out->temporary = std::move(temporary);
    return true;
}

bool publish_mapped_file(MappedFile* file, const std::string& path, std::string* error) {
    if (::rename(file->temporary.c_str(), path.c_str()) != 0) {
        *error = describe_errno("cannot replace", path);
        ::unlink(file->temporary.c_str());
        return false;
    }
    file->temporary.clear();
    return true;
}

void unmap_file(MappedFile* file) {
    if (file->data != nullptr) ::munmap(file->data, file->size);
    file->data = nullptr;
    file->size = 0;
}

bool remove_file(const std::string& path, std::string* error) {
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return true;
    *error = describe_errno("cannot remove", path);
    return false;
}

void discard_replaced_file(const std::string& name) {
    ::unlink(name.c_str());
}

void remove_leftover_temporaries(const std::string& path) {
    std::string folder = folder_of(path);
    std::string base = base_name_of(path);
    DIR* listing = ::opendir(folder.c_str());
    if (listing == nullptr) return;
    int folder_fd = ::dirfd(listing);
    uid_t me = ::geteuid();
    while (struct dirent* entry = ::readdir(listing)) {
        if (!is_temporary_name_of(base, entry->d_name)) continue;
        // Only what this user's saves can have left: a regular file it owns. A symlink is
        // looked at itself, never followed.
        struct stat info;
        if (::fstatat(folder_fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISREG(info.st_mode) || info.st_uid != me) continue;
        ::unlinkat(folder_fd, entry->d_name, 0);
    }
    ::closedir(listing);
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
