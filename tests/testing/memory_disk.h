// The disk of the in-memory file system (memory_files.h): each file's data as written and as
// last synced, each folder's names as they are and as last synced with the changes since, and
// what a power cut leaves of it.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace vornd::testing {

enum class Cut { pessimistic, random, optimistic };

struct MemoryInode {
    int id = 0;
    std::string current, durable;
    std::vector<std::pair<size_t, std::string>> writes;  // since the last sync, in order
    mode_t mode = 0644;
};
using MemoryNames = std::map<std::string, std::shared_ptr<MemoryInode>>;
// One change of a folder's names: create a, rename a to b, exchange a and b, unlink a.
struct NameChange {
    char kind;  // 'c', 'r', 'x', 'u'
    std::string a, b;
    std::shared_ptr<MemoryInode> inode;  // of a create
};
struct MemoryFolder {
    MemoryNames names, durable;
    std::vector<NameChange> unsynced;
};
// The disk: every folder with its names and their files.
using MemoryDisk = std::map<std::string, MemoryFolder>;
// The disk before change number change, and the clocks then.
struct DiskImage {
    MemoryDisk disk;
    size_t change = 0;
    double mono = 0;
    int64_t wall = 0;
};

inline void apply_name_change(MemoryNames& names, const NameChange& change) {
    auto a = names.find(change.a);
    if (change.kind == 'c') {
        if (a == names.end()) names[change.a] = change.inode;
    } else if (a == names.end()) {
        // Its source was undone: the change has nothing to act on.
    } else if (change.kind == 'u') {
        names.erase(a);
    } else if (change.kind == 'r') {
        auto inode = a->second;
        names.erase(a);
        names[change.b] = inode;
    } else if (auto b = names.find(change.b); b != names.end()) {
        std::swap(a->second, b->second);
    }
}

inline std::string torn_content(const MemoryInode& inode, std::mt19937& rng) {
    size_t bytes = 0;
    for (const auto& write : inode.writes) bytes += write.second.size();
    size_t keep = bytes ? rng() % bytes : 0;
    bool zeros = rng() % 2;
    std::string out = inode.durable;
    for (const auto& [offset, data] : inode.writes) {
        std::string part = data.substr(0, std::min(keep, data.size()));
        keep -= part.size();
        if (zeros) part.resize(data.size(), '\0');
        if (part.empty()) continue;
        if (out.size() < offset + part.size()) out.resize(offset + part.size(), '\0');
        out.replace(offset, part.size(), part);
    }
    return out;
}

inline MemoryDisk copy_disk(const MemoryDisk& disk) {
    std::map<const MemoryInode*, std::shared_ptr<MemoryInode>> made;
    auto clone = [&](const std::shared_ptr<MemoryInode>& inode) {
        if (!inode) return inode;
        auto& twin = made[inode.get()];
        if (!twin) twin = std::make_shared<MemoryInode>(*inode);
        return twin;
    };
    MemoryDisk out;
    for (const auto& [path, folder] : disk) {
        MemoryFolder& to = out[path];
        for (const auto& [name, inode] : folder.names) to.names[name] = clone(inode);
        for (const auto& [name, inode] : folder.durable) to.durable[name] = clone(inode);
        for (NameChange change : folder.unsynced) {
            change.inode = clone(change.inode);
            to.unsynced.push_back(std::move(change));
        }
    }
    return out;
}

// What a power cut leaves of the disk, and all of it durable: of what was not synced, nothing
// (pessimistic), all (optimistic), or a random part (seed makes the choices): each unsynced name
// change kept or undone in order (one whose source is gone does nothing), and each file's
// unsynced data lost, kept or torn (a prefix of the bytes kept, the rest zeros or cut off).
inline void cut_disk(MemoryDisk& disk, Cut how, uint32_t seed) {
    std::mt19937 rng(seed);
    auto coin = [&] { return how == Cut::optimistic || (how == Cut::random && rng() % 2); };
    std::map<int, std::shared_ptr<MemoryInode>> reached;  // by id: choices in a fixed order
    for (auto& [path, folder] : disk) {
        MemoryNames names = folder.durable;
        for (const NameChange& change : folder.unsynced)
            if (coin()) apply_name_change(names, change);
        folder.names = folder.durable = names;
        folder.unsynced.clear();
        for (auto& entry : names) reached[entry.second->id] = entry.second;
    }
    for (auto& [id, inode] : reached) {
        if (!inode->writes.empty()) {
            int pick = how == Cut::pessimistic ? 0 : how == Cut::optimistic ? 1 : rng() % 3;
            if (pick == 0) inode->current = inode->durable;
            if (pick == 2) inode->current = torn_content(*inode, rng);
        }
        inode->durable = inode->current;
        inode->writes.clear();
    }
}

// An open descriptor: of a file, or of a folder (to sync it).
struct MemoryOpenFile {
    std::shared_ptr<MemoryInode> inode;  // nullptr for a folder
    std::string folder;
    bool writable = false;
    size_t offset = 0;
};

// Sets errno and returns -1: the form every failed call takes.
inline int failed_call(int error) {
    errno = error;
    return -1;
}

// The calls a test makes fail: by call, the error its next call fails with.
struct MemoryFaults {
    std::map<std::string, int> next;
    // Whether the call fails here (errno set then).
    bool faulted(const std::string& call) {
        auto it = next.find(call);
        if (it == next.end()) return false;
        failed_call(it->second);
        next.erase(it);
        return true;
    }
};

// A path's folder and name.
inline std::pair<std::string, std::string> split_path(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return {".", path};
    return {path.substr(0, slash), path.substr(slash + 1)};
}

// The status of a file (a folder for nullptr) as stat gives it.
inline void describe_inode(const std::shared_ptr<MemoryInode>& inode, struct stat* info) {
    std::memset(info, 0, sizeof *info);
    info->st_mode = inode ? S_IFREG | inode->mode : S_IFDIR | 0755;
    info->st_size = inode ? static_cast<off_t>(inode->current.size()) : 0;
    info->st_ino = inode ? static_cast<ino_t>(inode->id) : 1;
    info->st_uid = ::geteuid();
    info->st_nlink = 1;
}

}  // namespace vornd::testing
