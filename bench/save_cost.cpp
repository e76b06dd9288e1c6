// The cost of one save of a cache-sized file, p50 and p99, for the ways a save can be made:
//   spare-swap   rewrite a spare file in place and swap it in (RENAME_EXCHANGE): the old way,
//                kept here only as the figure to beat
//   daemon       replace_file as the cache writer calls it: a fresh file of the daemon's own
//                naming swapped in (RENAME_EXCHANGE), the old one unlinked after (not timed)
//   rename-over  a fresh file renamed over the target (ext4 starts its writeback: auto_da_alloc)
//   precreated   the same, with the new file created ahead of time (its creation not timed)
//   exch+unlink  a fresh file swapped in, the old one unlinked within the timed save
//   synced       replace_file with power-cut durability: fdatasync, rename, fsync of the folder
// Usage: save-cost [FOLDER] [SAVES]   (FOLDER defaults to a new one under /tmp)
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "vornd/frame/frame.h"

namespace {

using Clock = std::chrono::steady_clock;

bool spare_swap(const std::string& path, const std::string& content) {
    std::string spare = path + ".tmp";
    int fd = ::open(spare.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return false;
    if (::pwrite(fd, content.data(), content.size(), 0) != static_cast<ssize_t>(content.size()))
        return false;
    if (::ftruncate(fd, static_cast<off_t>(content.size())) != 0) return false;
    ::close(fd);
    struct stat info;
    if (::lstat(path.c_str(), &info) == 0 &&
        ::renameat2(AT_FDCWD, spare.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) == 0)
        return true;
    return ::rename(spare.c_str(), path.c_str()) == 0;
}

// The next fresh file, opened after the previous save.
struct Prepared {
    std::string name;
    int fd = -1;
};
Prepared prepared;
unsigned counter = 0;

void prepare(const std::string& path) {
    prepared.name = path + ".tmp.pre" + std::to_string(counter++);
    prepared.fd = ::open(prepared.name.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
}

bool precreated(const std::string& path, const std::string& content) {
    struct stat target;
    if (::lstat(path.c_str(), &target) == 0) ::fchmod(prepared.fd, target.st_mode & 07777);
    if (::write(prepared.fd, content.data(), content.size()) !=
        static_cast<ssize_t>(content.size()))
        return false;
    ::close(prepared.fd);
    return ::rename(prepared.name.c_str(), path.c_str()) == 0;
}

// A fresh file swapped with the target in one step, the old one unlinked afterwards: on ext4 a
// rename over an existing file starts writeback of the new one (auto_da_alloc), an exchange
// does not. old_unlink_after: the unlink is not timed (done after the waiters are released).
bool exchange_fresh(const std::string& path, const std::string& content, bool time_unlink,
                    std::string* old_name) {
    std::string name = path + ".tmp.x" + std::to_string(counter++);
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                    0666);
    if (fd < 0) return false;
    struct stat target;
    bool exists = ::lstat(path.c_str(), &target) == 0;
    if (exists) ::fchmod(fd, target.st_mode & 07777);
    if (::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size()))
        return false;
    ::close(fd);
    if (exists && S_ISREG(target.st_mode) &&
        ::renameat2(AT_FDCWD, name.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) == 0) {
        if (time_unlink) return ::unlink(name.c_str()) == 0;
        *old_name = name;
        return true;
    }
    return ::rename(name.c_str(), path.c_str()) == 0;
}

void report(const char* name, std::vector<double> micros) {
    std::sort(micros.begin(), micros.end());
    auto at = [&](double q) { return micros[static_cast<size_t>(q * (micros.size() - 1))]; };
    std::printf("%-18s saves %6zu   p50 %8.1f us   p99 %8.1f us   max %8.1f us\n", name,
                micros.size(), at(0.50), at(0.99), micros.back());
}

template <typename Save, typename After>
void measure(const char* name, const std::string& path, int saves, Save save, After after) {
    std::vector<double> micros;
    micros.reserve(saves);
    std::string content(900, 'x');
    for (int i = 0; i < saves; ++i) {
        content.replace(0, 16, std::to_string(1e9 + i));
        auto start = Clock::now();
        if (!save(path, content)) {
            std::perror(name);
            return;
        }
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        after(path);
    }
    report(name, std::move(micros));
}

}  // namespace

int main(int argc, char** argv) {
    std::string folder;
    if (argc > 1) {
        folder = argv[1];
    } else {
        char pattern[] = "/tmp/vornd-save-cost-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) return 1;
        folder = pattern;
    }
    int saves = argc > 2 ? std::atoi(argv[2]) : 20000;
    auto nothing = [](const std::string&) {};
    std::string error;
    measure("spare-swap", folder + "/a.json", saves, spare_swap, nothing);
    std::string replaced;
    measure(
        "daemon", folder + "/b.json", saves,
        [&](const std::string& p, const std::string& c) {
            return vornd::replace_file(p, c, vornd::Durability::process_crash, &error, &replaced);
        },
        [&](const std::string&) {
            if (!replaced.empty()) vornd::discard_replaced_file(replaced);
            replaced.clear();
        });
    measure(
        "rename-over", folder + "/g.json", saves,
        [&](const std::string& p, const std::string& c) {
            std::string name = p + ".tmp.r" + std::to_string(counter++);
            int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd < 0) return false;
            bool written = ::write(fd, c.data(), c.size()) == static_cast<ssize_t>(c.size());
            ::close(fd);
            return written && ::rename(name.c_str(), p.c_str()) == 0;
        },
        nothing);
    prepare(folder + "/c.json");
    measure("precreated", folder + "/c.json", saves, precreated, prepare);
    ::close(prepared.fd);
    ::unlink(prepared.name.c_str());
    measure(
        "synced", folder + "/d.json", std::max(1, saves / 20),
        [&](const std::string& p, const std::string& c) {
            return vornd::replace_file(p, c, vornd::Durability::power_cut, &error);
        },
        nothing);
    std::string old_name;
    measure(
        "exch+unlink", folder + "/e.json", saves,
        [&](const std::string& p, const std::string& c) {
            return exchange_fresh(p, c, true, &old_name);
        },
        nothing);
    if (argc <= 1) std::filesystem::remove_all(folder);
    return 0;
}
