// The file seam: the system's calls behind the table that saves and loads use.
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include "vornd/frame/detail.h"

namespace vornd {
namespace {

int real_open(const char* path, int flags, mode_t mode) {
    return ::open(path, flags, mode);
}

int real_exchange(const char* a, const char* b) {
    return ::renameat2(AT_FDCWD, a, AT_FDCWD, b, RENAME_EXCHANGE);
}

bool real_list_folder(const char* folder, std::vector<std::string>* names) {
    DIR* listing = ::opendir(folder);
    if (listing == nullptr) return false;
    while (struct dirent* entry = ::readdir(listing)) {
        std::string_view name = entry->d_name;
        if (name != "." && name != "..") names->emplace_back(name);
    }
    ::closedir(listing);
    return true;
}

const FileOperations kRealOperations = {
    real_open, ::close, ::read,  ::write,  ::fsync,       ::fdatasync, ::fstat,
    ::fchmod,  ::stat,  ::lstat, ::rename, real_exchange, ::unlink,    real_list_folder,
};

// Installed while no save or load runs, so a plain pointer read with acquire order is enough.
std::atomic<const FileOperations*> installed{&kRealOperations};

}  // namespace

const FileOperations& file_operations() {
    return *installed.load(std::memory_order_acquire);
}

void set_file_operations(const FileOperations* ops) {
    installed.store(ops != nullptr ? ops : &kRealOperations, std::memory_order_release);
}

}  // namespace vornd
