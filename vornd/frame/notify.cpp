// Telling the service manager (systemd's notify protocol) that the daemon is ready, what it is
// doing, that it is stopping, and that its serving loop is alive. Without NOTIFY_SOCKET nothing
// is sent at all. No message carries a setting, so the API key never leaves this way.
#include <algorithm>
#include <cstdlib>
#include <mutex>

#include <systemd/sd-daemon.h>

#include "vornd/frame/frame.h"
#include "vornd/timekeeping/timekeeping.h"

namespace vornd {
namespace {

std::mutex sent_mutex;
std::string last_sent_status;  // guarded by sent_mutex

void send(const std::string& message) {
    if (!notify_enabled()) return;
    // A manager that has gone away is no reason to stop serving: failures are ignored.
    sd_notify(0, message.c_str());
}

// Status texts come from the daemon's own fixed words and timestamps; keep a line one line.
std::string one_line(std::string text) {
    for (char& c : text)
        if (c == '\n' || c == '\r') c = ' ';
    return text;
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

std::string service_status_text(std::string_view mode, const Json& last_ok,
                                std::string_view quota_status) {
    std::string text;
    if (mode == "warming") {
        text = "warming: no reading yet";
    } else if (mode == "holdover") {
        text = "holdover since ";
        if (last_ok.is_string() && !last_ok.get_ref<const std::string&>().empty())
            text += last_ok.get_ref<const std::string&>();
        else
            text += "no successful fetch";
    } else {
        text = std::string(mode);
    }
    if (quota_status == "exhausted" || quota_status == "critical" || quota_status == "warning")
        text += "; quota " + std::string(quota_status);
    return one_line(std::move(text));
}

std::string current_service_status() {
    std::string mode;
    Json last_ok;
    std::string quota_status;
    {
        std::lock_guard guard(_lock);
        mode = std::string(mode_unlocked(monotonic_now()));
        last_ok = _state.last_ok;
        quota_status = _state.quota_status;
    }
    return service_status_text(mode, last_ok, quota_status);
}

void notify_ready() {
    if (!notify_enabled()) return;
    std::string status = current_service_status();
    {
        std::lock_guard guard(sent_mutex);
        last_sent_status = status;
    }
    send("READY=1\nSTATUS=" + status);
}

void send_status_if_changed() {
    if (!notify_enabled()) return;
    std::string status = current_service_status();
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
