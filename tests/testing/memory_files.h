// A file system in the test's memory behind the file seam (FileOperations) that knows what a
// power cut may take: a file's data is what its last fsync or fdatasync made durable, a folder's
// names (creates, renames, exchanges, unlinks) what its last fsync made durable; cut() drops the
// rest as memory_disk.h says. Only the folders it is made with exist, holding files only. While
// images are kept the disk is copied aside before every change (a write, a sync, a create, a
// name change): cutting power before change k is restoring image k and cutting.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/testing/memory_disk.h"
#include "vornd/frame/detail.h"

namespace vornd::testing {

class MemoryFiles {
  public:
    using Cut = testing::Cut;
    using Inode = MemoryInode;
    using Folder = MemoryFolder;
    using Image = DiskImage;

    explicit MemoryFiles(const std::vector<std::string>& folders) {
        for (const std::string& folder : folders) disk_[folder];
        installed() = this;
        set_file_operations(&kOperations);
    }
    ~MemoryFiles() {
        set_file_operations(nullptr);
        installed() = nullptr;
    }
    MemoryFiles(const MemoryFiles&) = delete;
    MemoryFiles& operator=(const MemoryFiles&) = delete;

    // Puts a file at path, durable, as if written and synced long ago.
    void put(const std::string& path, const std::string& text) {
        std::lock_guard guard(lock_);
        auto [folder, name] = split_path(path);
        auto inode = std::make_shared<Inode>(Inode{++inodes_, text, text, {}, 0644});
        disk_.at(folder).names[name] = disk_.at(folder).durable[name] = inode;
    }
    // The file's content as the running process sees it, or nullopt when there is none.
    std::optional<std::string> content(const std::string& path) {
        std::lock_guard guard(lock_);
        auto inode = find(path);
        return inode ? std::optional(inode->current) : std::nullopt;
    }
    std::vector<std::string> names(const std::string& folder) {
        std::lock_guard guard(lock_);
        std::vector<std::string> out;
        for (const auto& entry : disk_.at(folder).names) out.push_back(entry.first);
        return out;
    }
    // Changes made so far (the number of the next one).
    size_t changes() {
        std::lock_guard guard(lock_);
        return changes_;
    }
    // From now on, copies the disk aside before every change.
    void keep_images() {
        std::lock_guard guard(lock_);
        keeping_ = true;
    }
    // Stops keeping images and hands over those kept: the disk before each change, in order.
    std::vector<Image> take_images() {
        std::lock_guard guard(lock_);
        keeping_ = false;
        std::vector<Image> kept;
        kept.swap(images_);
        return kept;
    }
    // The disk as it is now.
    Image image() {
        std::lock_guard guard(lock_);
        return {copy_disk(disk_), changes_, monotonic_now(), wall_now_micros()};
    }
    void restore(const Image& image) {
        std::lock_guard guard(lock_);
        disk_ = copy_disk(image.disk);
        files_.clear();
    }

    // The power goes and comes back (cut_disk), and every descriptor is gone.
    void cut(Cut how, uint32_t seed = 0) {
        std::lock_guard guard(lock_);
        cut_disk(disk_, how, seed);
        files_.clear();
    }

    // The next call named (create, write, fdatasync, fsync, rename, exchange, unlink) fails
    // with error, changing nothing.
    void fail_next(const std::string& call, int error) {
        std::lock_guard guard(lock_);
        faults_.next[call] = error;
    }

  private:
    using Open = MemoryOpenFile;

    std::mutex lock_;
    MemoryDisk disk_;
    std::map<int, Open> files_;
    int next_fd_ = 1'000'000;  // far from the process's real descriptors
    int inodes_ = 0;
    size_t changes_ = 0;
    bool keeping_ = false;
    std::vector<Image> images_;
    MemoryFaults faults_;

    static MemoryFiles*& installed() {
        static MemoryFiles* files = nullptr;
        return files;
    }

    // Before a change: its image, when kept, and its number.
    void changing() {
        if (keeping_)
            images_.push_back({copy_disk(disk_), changes_, monotonic_now(), wall_now_micros()});
        ++changes_;
    }

    // The file at path, or nullptr with errno (ENOENT; EISDIR for a folder).
    std::shared_ptr<Inode> find(const std::string& path, Folder** in = nullptr,
                                std::string* name = nullptr) {
        auto [folder, base] = split_path(path);
        if (disk_.count(path)) return failed_call(EISDIR), nullptr;
        auto it = disk_.find(folder);
        if (it == disk_.end()) return failed_call(ENOENT), nullptr;
        if (in) *in = &it->second;
        if (name) *name = base;
        auto file = it->second.names.find(base);
        if (file == it->second.names.end()) return failed_call(ENOENT), nullptr;
        return file->second;
    }

    Open* descriptor(int fd) {
        auto it = files_.find(fd);
        return it == files_.end() ? (failed_call(EBADF), nullptr) : &it->second;
    }

    int open_file(const char* path, int flags, mode_t mode) {
        std::lock_guard guard(lock_);
        if (disk_.count(path)) {
            if ((flags & O_ACCMODE) != O_RDONLY) return failed_call(EISDIR);
            files_[next_fd_] = Open{nullptr, path, false, 0};
            return next_fd_++;
        }
        if (flags & O_TRUNC) return failed_call(EINVAL);  // the daemon never truncates in place
        Folder* folder = nullptr;
        std::string name;
        auto inode = find(path, &folder, &name);
        if (inode && (flags & O_CREAT) && (flags & O_EXCL)) return failed_call(EEXIST);
        if (!inode && !(folder && (flags & O_CREAT))) return -1;
        if (inode && (flags & O_DIRECTORY)) return failed_call(ENOTDIR);
        if (!inode) {
            if (faults_.faulted("create")) return -1;
            changing();
            inode = std::make_shared<Inode>(Inode{++inodes_, "", "", {}, mode & 0666});
            folder->names[name] = inode;
            folder->unsynced.push_back({'c', name, "", inode});
        }
        files_[next_fd_] = Open{inode, "", (flags & O_ACCMODE) != O_RDONLY, 0};
        return next_fd_++;
    }

    ssize_t read_file(int fd, void* buffer, size_t size) {
        std::lock_guard guard(lock_);
        Open* file = descriptor(fd);
        if (!file) return -1;
        if (!file->inode) return failed_call(EISDIR);
        const std::string& data = file->inode->current;
        size_t n = file->offset < data.size() ? std::min(size, data.size() - file->offset) : 0;
        std::memcpy(buffer, data.data() + file->offset, n);
        file->offset += n;
        return static_cast<ssize_t>(n);
    }

    ssize_t write_file(int fd, const void* data, size_t size) {
        std::lock_guard guard(lock_);
        Open* file = descriptor(fd);
        if (!file) return -1;
        if (!file->inode || !file->writable) return failed_call(EBADF);
        if (faults_.faulted("write")) return -1;
        changing();
        std::string text(static_cast<const char*>(data), size);
        std::string& current = file->inode->current;
        if (current.size() < file->offset + size) current.resize(file->offset + size, '\0');
        current.replace(file->offset, size, text);
        file->inode->writes.emplace_back(file->offset, std::move(text));
        file->offset += size;
        return static_cast<ssize_t>(size);
    }

    int sync(int fd, const char* call) {
        std::lock_guard guard(lock_);
        Open* file = descriptor(fd);
        if (!file || faults_.faulted(call)) return -1;
        changing();
        if (file->inode) {
            file->inode->durable = file->inode->current;
            file->inode->writes.clear();
        } else {
            Folder& folder = disk_.at(file->folder);
            folder.durable = folder.names;
            folder.unsynced.clear();
        }
        return 0;
    }

    // Renames a to b (exchange: swaps them) in one folder.
    int move(const char* a, const char* b, bool exchange) {
        std::lock_guard guard(lock_);
        Folder* folder = nullptr;
        std::string from, to;
        auto source = find(a, &folder, &from);
        if (!source) return -1;
        Folder* target_folder = nullptr;
        auto target = find(b, &target_folder, &to);
        if (errno == EISDIR && !target) return -1;
        if (target_folder != folder) return failed_call(EXDEV);
        if (exchange && !target) return failed_call(ENOENT);
        if (source == target) return 0;
        if (faults_.faulted(exchange ? "exchange" : "rename")) return -1;
        changing();
        NameChange change{exchange ? 'x' : 'r', from, to, nullptr};
        apply_name_change(folder->names, change);
        folder->unsynced.push_back(std::move(change));
        return 0;
    }

    int remove(const char* path) {
        std::lock_guard guard(lock_);
        Folder* folder = nullptr;
        std::string name;
        if (!find(path, &folder, &name) || faults_.faulted("unlink")) return -1;
        changing();
        folder->names.erase(name);
        folder->unsynced.push_back({'u', name, "", nullptr});
        return 0;
    }

    int status(const char* path, struct stat* info) {
        std::lock_guard guard(lock_);
        if (disk_.count(path)) return describe_inode(nullptr, info), 0;
        auto inode = find(path);
        if (!inode) return -1;
        describe_inode(inode, info);
        return 0;
    }

    static MemoryFiles& self() { return *installed(); }

    static constexpr FileOperations kOperations = {
        [](const char* p, int f, mode_t m) { return self().open_file(p, f, m); },
        [](int fd) {
            std::lock_guard guard(self().lock_);
            return self().files_.erase(fd) ? 0 : failed_call(EBADF);
        },
        [](int fd, void* b, size_t n) { return self().read_file(fd, b, n); },
        [](int fd, const void* d, size_t n) { return self().write_file(fd, d, n); },
        [](int fd) { return self().sync(fd, "fsync"); },
        [](int fd) { return self().sync(fd, "fdatasync"); },
        [](int fd, struct stat* info) {
            std::lock_guard guard(self().lock_);
            Open* file = self().descriptor(fd);
            return file ? (describe_inode(file->inode, info), 0) : -1;
        },
        [](int fd, mode_t mode) {
            std::lock_guard guard(self().lock_);
            Open* file = self().descriptor(fd);
            if (!file) return -1;
            if (file->inode) file->inode->mode = mode & 07777;
            return 0;
        },
        [](const char* p, struct stat* info) { return self().status(p, info); },
        [](const char* p, struct stat* info) { return self().status(p, info); },
        [](const char* a, const char* b) { return self().move(a, b, false); },
        [](const char* a, const char* b) { return self().move(a, b, true); },
        [](const char* p) { return self().remove(p); },
        [](const char* folder, std::vector<std::string>* out) {
            std::lock_guard guard(self().lock_);
            auto it = self().disk_.find(folder);
            if (it == self().disk_.end()) return failed_call(ENOENT), false;
            for (const auto& entry : it->second.names) out->push_back(entry.first);
            return true;
        },
    };
};

}  // namespace vornd::testing
