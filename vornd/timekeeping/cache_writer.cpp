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
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "vornd/timekeeping/detail.h"

namespace vornd {
namespace {

// The longest a write waits for the callers of the previous one to queue again, seconds.
constexpr double kGatherWaitSec = 50e-6;
// The pause of the companion after each write: a change waits at most this long (plus a
// write under way) before a synced copy of it begins.
constexpr double kCompanionPauseSec = 0.25;
// A file save busy longer than this stops the watchdog's pings.
constexpr double kStuckSaveSec = 10.0;

struct Waiter {
    uint64_t ticket;
    SaveDone done;
};

struct CacheWriter {
    std::mutex mutex;
    std::condition_variable wanted;
    std::condition_variable written;  // for the companion
    std::vector<Waiter> queued;       // callers whose changes no written snapshot holds yet
    uint64_t tickets = 0;             // the last ticket handed out
    uint64_t writes = 0;              // cache writes done (each one for a change)
    bool companion_running = false;
    bool companion_stop = false;  // asks the companion to end after its current step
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
            // for them lets one write serve them all instead of a write each. Its length is a
            // guess at throughput, not a timer the daemon's behaviour depends on, so it stays on
            // the real clock: on simulated time it would wait for a clock that only a thread
            // blocked in this save could move.
            w->wanted.wait_for(guard, std::chrono::duration<double>(kGatherWaitSec),
                               [&] { return w->queued.size() >= last_batch_size; });
            batch.swap(w->queued);
            last_batch_size = batch.size();
        }
        // Every caller in the batch queued after its change, so this snapshot has them.
        w->progress.busy_since.store(monotonic_now());
        std::string replaced;
        write_cache_snapshot(&replaced);
        w->progress.busy_since.store(0.0);
        for (const Waiter& waiter : batch) waiter.done();
        batch.clear();
        // The previous file goes only once nobody waits for this write any more.
        if (!replaced.empty()) discard_replaced_file(replaced);
        {
            std::lock_guard guard(w->mutex);
            ++w->writes;
        }
        w->written.notify_all();
    }
}

void companion_loop(CacheWriter* w) {
    uint64_t copied = 0;
    std::unique_lock guard(w->mutex);
    for (;;) {
        w->written.wait(guard, [&] { return w->writes != copied || w->companion_stop; });
        if (w->companion_stop) break;
        copied = w->writes;
        guard.unlock();
        // The snapshot is taken now, so it holds everything the cache file held until now.
        w->companion_progress.busy_since.store(monotonic_now());
        write_synced_cache_copy();
        w->companion_progress.busy_since.store(0.0);
        guard.lock();
        if (timed_wait(w->written, guard, kCompanionPauseSec, [w] { return w->companion_stop; }))
            break;
    }
    w->companion_running = false;
    guard.unlock();
    w->written.notify_all();
}

// Never destroyed: the writer thread may be waiting on it while the process ends.
CacheWriter& writer() {
    static CacheWriter* instance = [] {
        auto* w = new CacheWriter;
        watch_progress(&w->progress);
        watch_progress(&w->companion_progress);  // idle, and so never stuck, until it starts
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

}  // namespace

SaveTicket save_cache_async(SaveDone done) {
    CacheWriter& w = writer();
    SaveTicket ticket;
    {
        std::lock_guard guard(w.mutex);
        ticket.number = ++w.tickets;
        w.queued.push_back({ticket.number, std::move(done)});
    }
    w.wanted.notify_one();
    return ticket;
}

bool cancel_cache_save(SaveTicket ticket) {
    CacheWriter& w = writer();
    SaveDone withdrawn;  // let go of outside the writer's lock: it may hold the last of a session
    std::lock_guard guard(w.mutex);
    for (auto it = w.queued.begin(); it != w.queued.end(); ++it) {
        if (it->ticket == ticket.number && ticket.number != 0) {
            withdrawn = std::move(it->done);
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
    SaveTicket ticket = save_cache_async([flag] {
        {
            std::lock_guard guard(flag->mutex);
            flag->done = true;
        }
        flag->set.notify_one();
    });
    std::unique_lock guard(flag->mutex);
    if (timed_wait(flag->set, guard, kSaveDeadlineSec, [&] { return flag->done; })) return;
    guard.unlock();
    // Withdrawn before the writer took it: nobody will answer it now. A save the writer has
    // taken up is under way, and fails or succeeds on its own.
    if (cancel_cache_save(ticket)) record_save_deadline_passed();
}

void start_synced_cache_copy() {
    CacheWriter& w = writer();
    std::lock_guard guard(w.mutex);
    if (w.companion_running) return;
    w.companion_running = true;
    w.companion_stop = false;
    std::thread(companion_loop, &w).detach();
}

void stop_synced_cache_copy() {
    CacheWriter& w = writer();
    std::unique_lock guard(w.mutex);
    w.companion_stop = true;
    w.written.notify_all();
    w.written.wait(guard, [&w] { return !w.companion_running; });
    w.companion_stop = false;
}

}  // namespace vornd
