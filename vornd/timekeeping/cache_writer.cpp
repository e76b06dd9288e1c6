// The cache writer: one thread that writes the cache file for every caller at once, and the
// companion thread that keeps a synced copy of it.
//
// Every /now answer that carries a time waits until a snapshot holding its served floor is in
// the cache file (or until the save deadline passes). Writing once per answer would cap the
// daemon at the disk's rename rate, so callers queue here instead: while one write is in
// flight, new callers gather, and the next snapshot, taken after all of them asked, releases
// them together. A single writer also means saves never interleave and a snapshot never
// overwrites a newer one.
//
// Those writes are not synced: a sync costs milliseconds, and every answer would wait for it.
// What survives a power cut is the companion file, rewritten and synced off the /now path
// within a fraction of a second of every change.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "vornd/timekeeping/detail.h"

namespace vornd {
namespace {

// The longest a write waits for the callers of the previous one to queue again.
constexpr auto kGatherWait = std::chrono::microseconds(50);
// The pause of the companion after each write: a change waits at most this long (plus a
// write under way) before a synced copy of it begins.
constexpr auto kCompanionPause = std::chrono::milliseconds(250);
// A file save busy longer than this stops the watchdog's pings.
constexpr double kStuckSaveSec = 10.0;

struct Waiter {
    SaveDone done;
    void* arg;
};

struct CacheWriter {
    std::mutex mutex;
    std::condition_variable wanted;
    std::condition_variable written;  // for the companion
    std::vector<Waiter> queued;       // callers whose changes no written snapshot holds yet
    uint64_t writes = 0;              // cache writes done (each one for a change)
    ProgressMark progress{"the cache writer", kStuckSaveSec};
    ProgressMark companion_progress{"the synced cache copy", kStuckSaveSec};
};

void write_loop(CacheWriter* w) {
    std::vector<Waiter> batch;
    size_t last_batch_size = 0;
    for (;;) {
        {
            std::unique_lock guard(w->mutex);
            w->wanted.wait(guard, [w] { return !w->queued.empty(); });
            // The callers just released are most likely about to ask again; a moment's wait
            // for them lets one write serve them all instead of a write each.
            w->wanted.wait_for(guard, kGatherWait,
                               [&] { return w->queued.size() >= last_batch_size; });
            batch.swap(w->queued);
            last_batch_size = batch.size();
        }
        // Every caller in the batch queued after its change, so this snapshot has them.
        w->progress.busy_since.store(monotonic_now());
        std::string replaced;
        write_cache_snapshot(&replaced);
        w->progress.busy_since.store(0.0);
        for (const Waiter& waiter : batch) waiter.done(waiter.arg);
        batch.clear();
        // The previous file goes only once nobody waits for this write any more.
        if (!replaced.empty()) discard_replaced_file(replaced);
        {
            std::lock_guard guard(w->mutex);
            ++w->writes;
        }
        w->written.notify_one();
    }
}

void companion_loop(CacheWriter* w) {
    uint64_t copied = 0;
    for (;;) {
        {
            std::unique_lock guard(w->mutex);
            w->written.wait(guard, [&] { return w->writes != copied; });
            copied = w->writes;
        }
        // The snapshot is taken now, so it holds everything the cache file held until now.
        w->companion_progress.busy_since.store(monotonic_now());
        write_synced_cache_copy();
        w->companion_progress.busy_since.store(0.0);
        std::this_thread::sleep_for(kCompanionPause);
    }
}

// Never destroyed: the writer thread may be waiting on it while the process ends.
CacheWriter& writer() {
    static CacheWriter* instance = [] {
        auto* w = new CacheWriter;
        watch_progress(&w->progress);
        std::thread(write_loop, w).detach();
        return w;
    }();
    return *instance;
}

// The waiting of save_cache: shared with the writer, which may answer after the deadline.
struct SaveFlag {
    std::mutex mutex;
    std::condition_variable set;
    bool done = false;
};

void save_flag_done(void* arg) {
    auto* holder = static_cast<std::shared_ptr<SaveFlag>*>(arg);
    {
        std::lock_guard guard((*holder)->mutex);
        (*holder)->done = true;
    }
    (*holder)->set.notify_one();
    delete holder;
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

bool cancel_cache_save(SaveDone done, void* arg) {
    CacheWriter& w = writer();
    std::lock_guard guard(w.mutex);
    for (auto it = w.queued.begin(); it != w.queued.end(); ++it) {
        if (it->done == done && it->arg == arg) {
            w.queued.erase(it);
            return true;
        }
    }
    return false;
}

void record_save_deadline_passed() {
    record_error("cache_save_error: save did not finish within " +
                 std::to_string(static_cast<int>(kSaveDeadlineSec)) + " s");
}

void save_cache() {
    auto flag = std::make_shared<SaveFlag>();
    auto* holder = new std::shared_ptr<SaveFlag>(flag);
    save_cache_async(save_flag_done, holder);
    std::unique_lock guard(flag->mutex);
    if (flag->set.wait_for(guard, std::chrono::duration<double>(kSaveDeadlineSec),
                           [&] { return flag->done; }))
        return;
    guard.unlock();
    // Withdrawn before the writer took it: nobody will answer it now. A save the writer has
    // taken up is under way, and fails or succeeds on its own.
    if (!cancel_cache_save(save_flag_done, holder)) return;
    delete holder;
    record_save_deadline_passed();
}

void start_synced_cache_copy() {
    CacheWriter& w = writer();
    watch_progress(&w.companion_progress);
    std::thread(companion_loop, &w).detach();
}

}  // namespace vornd
