// The log's one writer: lines wait in a bounded queue and one thread writes them to stderr, so
// that a stderr nobody reads holds up only that thread, never one that serves, fetches, saves
// or exits.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <deque>
#include <thread>

#include "vornd/frame/detail.h"
#include "vornd/frame/frame.h"

namespace vornd {
namespace {

// The room a gap's line takes in the queue: every line is let in only while this much stays
// free, so that the line telling of the lines dropped after it always fits.
constexpr size_t kGapEntryBytes = 128;

struct LogEntry {
    std::string line;      // empty for a gap
    uint64_t dropped = 0;  // a gap: the lines dropped here while the queue was full
    bool journal = false;  // the form the gap's line takes
};

struct LogQueue {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<LogEntry> entries;
    size_t bytes = 0;
    bool writing = false;    // the writer holds a line it has taken from the queue
    uint64_t unwritten = 0;  // lines whose write failed, not yet told
    std::atomic<int> fd{STDERR_FILENO};
};

// Never destroyed: the writer may still be in a write when the process ends.
LogQueue& the_queue() {
    static LogQueue* queue = new LogQueue;
    return *queue;
}

size_t entry_bytes(const LogEntry& entry) {
    return entry.line.empty() ? kGapEntryBytes : entry.line.size();
}

// The whole text in as many writes as it takes, straight to the descriptor (the log is no
// file the file seam stands for); false when stderr refuses it.
bool write_log_text(int fd, const std::string& text) {
    const char* data = text.data();
    size_t left = text.size();
    while (left > 0) {
        ssize_t written = ::write(fd, data, left);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        data += written;
        left -= static_cast<size_t>(written);
    }
    return true;
}

std::string dropped_line(uint64_t count, const char* why, bool journal) {
    return log_line(LogLevel::warning,
                    "log: " + std::to_string(count) + (count == 1 ? " line " : " lines ") + why,
                    journal, wall_now_micros());
}

void write_lines() {
    LogQueue& q = the_queue();
    std::unique_lock lock(q.mutex);
    for (;;) {
        q.changed.wait(lock, [&] { return !q.entries.empty(); });
        LogEntry entry = std::move(q.entries.front());
        q.entries.pop_front();
        q.bytes -= entry_bytes(entry);
        q.writing = true;
        lock.unlock();
        bool gap = entry.line.empty();
        std::string text =
            gap ? dropped_line(entry.dropped, "dropped: stderr took no more", entry.journal)
                : std::move(entry.line);
        int fd = q.fd.load();
        bool written = write_log_text(fd, text);
        lock.lock();
        if (!written) {
            // A gap's own line is no logged line: its lines are counted already.
            if (!gap) {
                ++q.unwritten;
                _metrics.log_lines_dropped.fetch_add(1, std::memory_order_relaxed);
            }
        } else if (q.unwritten > 0) {
            // Writing works again: say what was lost while it did not.
            uint64_t lost = q.unwritten;
            q.unwritten = 0;
            lock.unlock();
            write_log_text(fd, dropped_line(lost, "dropped: stderr refused them", entry.journal));
            lock.lock();
        }
        q.writing = false;
        q.changed.notify_all();
    }
}

void start_writer_once() {
    static std::once_flag once;
    std::call_once(once, [] { std::thread(write_lines).detach(); });
}

}  // namespace

void queue_log_line(std::string line, bool journal) {
    start_writer_once();
    LogQueue& q = the_queue();
    {
        std::lock_guard guard(q.mutex);
        bool after_gap = !q.entries.empty() && q.entries.back().line.empty();
        if (q.bytes + line.size() + kGapEntryBytes <= kLogQueueBytes) {
            q.bytes += line.size();
            q.entries.push_back(LogEntry{std::move(line), 0, journal});
        } else if (after_gap) {
            ++q.entries.back().dropped;
            _metrics.log_lines_dropped.fetch_add(1, std::memory_order_relaxed);
            return;
        } else {
            // The room kept free takes the gap.
            q.bytes += kGapEntryBytes;
            q.entries.push_back(LogEntry{std::string(), 1, journal});
            _metrics.log_lines_dropped.fetch_add(1, std::memory_order_relaxed);
            return;
        }
    }
    q.changed.notify_all();
}

bool flush_log(double seconds) {
    LogQueue& q = the_queue();
    std::unique_lock lock(q.mutex);
    return timed_wait(q.changed, lock, seconds, [&] { return q.entries.empty() && !q.writing; });
}

void set_log_output(int fd) {
    the_queue().fd.store(fd);
}

}  // namespace vornd
