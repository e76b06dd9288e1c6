// The model page's file: made fresh under the daemon's temporary naming, mapped shared and
// renamed into place once filled. It stays on the system's calls, not the file seam: a mapping
// needs a real file.
#include <fcntl.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "vornd/frame/detail.h"
#include "vornd/frame/frame.h"

namespace vornd {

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

}  // namespace vornd
