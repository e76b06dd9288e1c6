// The cache writer: one thread that writes the cache file for every caller at once.
//
// Every /now answer that carries a time must wait until a snapshot holding its served floor is
// on disk. Writing once per answer would cap the daemon at the disk's rename rate, so callers
// queue here instead: while one write is in flight, new callers gather, and the next snapshot,
// taken after all of them asked, releases them together. A single writer also means saves never
// interleave and a snapshot never overwrites a newer one.
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "vornd/timekeeping/timekeeping.h"

namespace vornd {
namespace {

// The longest a write waits for the callers of the previous one to queue again.
constexpr auto kGatherWait = std::chrono::microseconds(50);

struct Waiter {
    SaveDone done;
    void* arg;
};

struct CacheWriter {
    std::mutex mutex;
    std::condition_variable wanted;
    std::vector<Waiter> queued;  // callers whose changes no written snapshot holds yet
};

// Never destroyed: the writer thread may be waiting on it while the process ends.
CacheWriter& writer() {
    static CacheWriter* instance = [] {
        auto* w = new CacheWriter;
        std::thread([w] {
            std::vector<Waiter> batch;
            size_t last_batch_size = 0;
            for (;;) {
                {
                    std::unique_lock guard(w->mutex);
                    w->wanted.wait(guard, [w] { return !w->queued.empty(); });
                    // The callers just released are most likely about to ask again; a moment's
                    // wait for them lets one write serve them all instead of a write each.
                    w->wanted.wait_for(guard, kGatherWait,
                                       [&] { return w->queued.size() >= last_batch_size; });
                    batch.swap(w->queued);
                    last_batch_size = batch.size();
                }
                // Every caller in the batch queued after its change, so this snapshot has them.
                write_cache_snapshot();
                for (const Waiter& waiter : batch) waiter.done(waiter.arg);
                batch.clear();
            }
        }).detach();
        return w;
    }();
    return *instance;
}

}  // namespace

void save_cache_async(SaveDone done, void* arg) {
    CacheWriter& w = writer();
    {
        std::lock_guard guard(w.mutex);
        w.queued.push_back({done, arg});
    }
    w.wanted.notify_one();
}

void save_cache() {
    struct Flag {
        std::mutex mutex;
        std::condition_variable set;
        bool done = false;
    } flag;
    save_cache_async(
        [](void* arg) {
            auto* f = static_cast<Flag*>(arg);
            std::lock_guard guard(f->mutex);
            f->done = true;
            f->set.notify_one();
        },
        &flag);
    std::unique_lock guard(flag.mutex);
    flag.set.wait(guard, [&] { return flag.done; });
}

}  // namespace vornd
