// Telling the service manager (systemd's notify protocol) that the daemon is ready, what it is
// doing, that it is stopping, and that its serving loop is alive. Without NOTIFY_SOCKET nothing
// is sent at all. No message carries a setting, so the API key never leaves this way.
#include <algorithm>
#include <cstdlib>
#include <functional>
#include <mutex>

#include <systemd/sd-daemon.h>

#include "vornd/frame/frame.h"

namespace vornd {
namespace {

// Status texts come from the daemon's own fixed words and timestamps; keep a line one line.
std::string one_line(std::string text) {
    for (char& c : text)
        if (c == '\n' || c == '\r') c = ' ';
    return text;
}

std::mutex sent_mutex;
std::string last_sent_status;                // guarded by sent_mutex
std::function<std::string()> status_source;  // guarded by sent_mutex

// The status line now, made by the source outside sent_mutex (it takes the state's lock).
std::string current_status() {
    std::function<std::string()> source;
    {
        std::lock_guard guard(sent_mutex);
        source = status_source;
    }
    return source ? one_line(source()) : std::string();
}

void send(const std::string& message) {
    if (!notify_enabled()) return;
    // A manager that has gone away is no reason to stop serving: failures are ignored.
    sd_notify(0, message.c_str());
}

}  // namespace

bool notify_enabled() {
    const char* socket = std::getenv("NOTIFY_SOCKET");
    return socket != nullptr && socket[0] != '\0';
}

uint64_t watchdog_interval_usec() {
    if (!notify_enabled()) return 0;
    uint64_t usec = 0;
    // Honours WATCHDOG_PID: a watchdog meant for another process is none of ours.
    if (sd_watchdog_enabled(0, &usec) <= 0) return 0;
    return usec;
}

void set_service_status_source(std::function<std::string()> source) {
    std::lock_guard guard(sent_mutex);
    status_source = std::move(source);
}

void notify_ready() {
    if (!notify_enabled()) return;
    std::string status = current_status();
    {
        std::lock_guard guard(sent_mutex);
        last_sent_status = status;
    }
    send("READY=1\nSTATUS=" + status);
}

void send_status_if_changed() {
    if (!notify_enabled()) return;
    std::string status = current_status();
    {
        std::lock_guard guard(sent_mutex);
        if (status == last_sent_status) return;
        last_sent_status = status;
    }
    send("STATUS=" + status);
}

void notify_stopping() {
    send("STOPPING=1");
}

void notify_watchdog() {
    send("WATCHDOG=1");
}

namespace {
constexpr int kMaxWatched = 8;
std::atomic<ProgressMark*> watched[kMaxWatched];
std::atomic<int> watched_count{0};
}  // namespace

void watch_progress(ProgressMark* mark) {
    int slot = watched_count.fetch_add(1);
    if (slot < kMaxWatched) watched[slot].store(mark);
}

const ProgressMark* stuck_progress(double now) {
    int count = std::min(watched_count.load(), kMaxWatched);
    for (int i = 0; i < count; ++i) {
        const ProgressMark* mark = watched[i].load();
        if (mark == nullptr) continue;
        double since = mark->busy_since.load();
        if (since != 0.0 && now - since > mark->limit_sec) return mark;
    }
    return nullptr;
}

}  // namespace vornd
